#include "app/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/redori.h"

namespace app {

void line_splitter::feed(std::string_view bytes) {
  // Drop consumed bytes before growing, so the buffer stays near one read's size.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

bool line_splitter::take(std::span<char> out, bool at_end) {
  const std::size_t room = out.size() - 1;
  const std::size_t have = pending();
  const char* begin = data_.data() + start_;
  const char* limit = begin + std::min(have, room);
  const char* nl = std::find(begin, limit, '\n');
  std::size_t len;
  if (nl != limit) {
    len = static_cast<std::size_t>(nl - begin) + 1;
  } else if (have >= room || (at_end && have > 0)) {
    len = std::min(have, room);
  } else {
    return false;
  }
  std::memcpy(out.data(), begin, len);
  out[len] = '\0';
  start_ += len;
  return true;
}

read_status line_reader::next(std::span<char> out) {
  out[0] = '\0';
  char chunk[65536];
  for (;;) {
    // A signal ends the turn even when more commands are already buffered.
    if (interrupted() != 0) return read_status::interrupted;
    if (split_.take(out, at_end_)) return read_status::line;
    if (at_end_) return read_status::end;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {intr_fd_, POLLIN, 0}};
    int n = poll(fds, intr_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      at_end_ = true;
      continue;
    }
    if (intr_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) return read_status::interrupted;
    if (fds[0].revents == 0) continue;
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      split_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      at_end_ = true;
    }
  }
}

}  // namespace app
