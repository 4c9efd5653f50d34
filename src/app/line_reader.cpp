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

take_status line_splitter::take(std::span<char> out, bool at_end) {
  if (dropping_) {
    const char* begin = data_.data() + start_;
    const char* end = data_.data() + data_.size();
    const char* nl = std::find(begin, end, '\n');
    if (nl == end) {
      start_ = data_.size();
      return take_status::none;
    }
    start_ += static_cast<std::size_t>(nl - begin) + 1;
    dropping_ = false;
  }
  const std::size_t have = pending();
  const char* begin = data_.data() + start_;
  // The longest line that may still be taken, with a carriage return and newline.
  const std::size_t whole = max_ + 2;
  const char* limit = begin + std::min(have, whole);
  const char* nl = std::find(begin, limit, '\n');
  std::size_t len;
  if (nl != limit) {
    len = static_cast<std::size_t>(nl - begin) + 1;
  } else if (have >= whole) {
    // No newline in reach: the line is too long whatever follows. It goes up to its
    // newline, now when that is here already, else as the rest arrives.
    start_ += whole;
    dropping_ = true;
    return take_status::too_long;
  } else if (at_end && have > 0) {
    len = have;
  } else {
    return take_status::none;
  }
  std::size_t chars = len;
  if (chars > 0 && begin[chars - 1] == '\n') --chars;
  if (chars > 0 && begin[chars - 1] == '\r') --chars;
  if (chars > max_) {
    start_ += len;
    return take_status::too_long;
  }
  std::memcpy(out.data(), begin, len);
  out[len] = '\0';
  start_ += len;
  return take_status::line;
}

read_status line_reader::next(std::span<char> out) {
  out[0] = '\0';
  char chunk[65536];
  for (;;) {
    // A signal ends the turn even when more commands are already buffered.
    if (interrupted() != 0) return read_status::interrupted;
    switch (split_.take(out, at_end_)) {
      case take_status::line:
        return read_status::line;
      case take_status::too_long:
        out[0] = '\0';
        return read_status::too_long;
      case take_status::none:
        break;
    }
    if (at_end_) return read_status::end;
    if (before_wait_ != nullptr) before_wait_();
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
