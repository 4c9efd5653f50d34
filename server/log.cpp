/*
 * Log lines are formatted into a fixed buffer behind a UTC timestamp and written under one mutex
 * to a descriptor that starts as standard error and can be switched to an appended file. On the
 * first line, standard error is made non-blocking if it is a pipe. A line that cannot be written
 * whole is counted as lost, and a line giving that count goes out ahead of the next line that can
 * be written. message_text looks a number up through the lms message calls.
 */
#include "server/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/lms/lms.h"

namespace redori_server {
namespace {

std::mutex g_mu;
int g_fd = STDERR_FILENO;
bool g_quiet = false;
bool g_nonblocking = false;
unsigned long g_lost = 0;

// A server must not stall its sessions because no one reads its log: on a pipe or
// socket the writes do not wait, and lines that find it full are counted and
// reported with the next line that gets through.
void make_nonblocking() {
  if (g_nonblocking) return;
  g_nonblocking = true;
  struct stat st {};
  // Only a FIFO (pipe) is switched; a terminal, a regular file or anything fstat cannot read keeps
  // blocking writes. The flag above is set first, so the check runs once.
  if (fstat(g_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;  // a terminal is shared: leave it
  const int fl = fcntl(g_fd, F_GETFL);
  if (fl >= 0) fcntl(g_fd, F_SETFL, fl | O_NONBLOCK);
}

bool write_all(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(g_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero write, or EAGAIN on a full non-blocking pipe, gives up; any part already written
    // stays out, and the caller counts the line as lost.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::size_t stamp(char* buf, std::size_t len) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int n = std::snprintf(buf, len, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(ms));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

int log_to_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::lock_guard lk(g_mu);
  g_fd = fd;
  return 0;
}

void log_quiet() {
  std::lock_guard lk(g_mu);
  g_quiet = true;
}

void logf(const char* fmt, ...) {
  char line[1024];
  std::size_t n = stamp(line, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  const int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the text would have had, so the count is clamped to what it
  // wrote: with a 25-byte stamp it gets 998 bytes, writes at most 997 characters, and 1024-25-2 =
  // 997 leaves index 1022 for the newline.
  if (m > 0) n += std::min(static_cast<std::size_t>(m), sizeof line - n - 2);
  line[n++] = '\n';
  std::lock_guard lk(g_mu);
  if (g_quiet) return;
  if (g_fd == STDERR_FILENO) make_nonblocking();
  if (g_lost > 0) {
    char note[96];
    const std::size_t k = stamp(note, sizeof note);
    const int j =
        std::snprintf(note + k, sizeof note - k, "%lu log lines lost (log not read)\n", g_lost);
    // When the lost-count line cannot go out, this line is dropped too and added to the count, so
    // the count always comes before any newer line.
    if (j <= 0 || !write_all(note, k + static_cast<std::size_t>(j))) {
      ++g_lost;
      return;
    }
    g_lost = 0;
  }
  if (!write_all(line, n)) ++g_lost;
}

}  // namespace redori_server

namespace redori_server {

std::string message_text(const char* product, const char* facility, int num) {
  lmshd mh;
  lmsaicmt(&mh, product, facility, "us", "US7ASCII", nullptr, false, nullptr, nullptr, nullptr,
           nullptr, nullptr);
  char buf[512];
  lmsagbf(&mh, static_cast<std::uint32_t>(num), buf, sizeof buf);
  // The buffer is used only when the lookup reports the message found; any other status gives an
  // empty string.
  std::string t = mh.status == LMSFOUND ? buf : "";
  lmsatrm(&mh);
  return t;
}

}  // namespace redori_server
