#include "app/trace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>

#include "app/redori.h"

int infotrace = 0;
int tracedata = 1;
std::FILE* tracefile = nullptr;
std::int64_t starttick = 0;
bool trace_copy_open = false;

std::int64_t gethrtime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace app {

trace_mode trace_mode_of(const char* kestravin, const char* selvanto) {
  const char* value = kestravin != nullptr ? kestravin : selvanto;
  if (value == nullptr) return {false, true};
  return {true, strcasecmp(value, "nodata") != 0};
}

std::string trace_file_name(long pid, long random, long long seconds) {
  return "selvanto_" + std::to_string(std::labs(pid)) + "_" + std::to_string(std::labs(random)) +
         std::to_string(seconds) + ".log";
}

std::FILE* open_trace_file(const char* name) {
  // Only a file made here and now: an existing name, whatever it is (a link to
  // another file, a hard link, a FIFO), is never opened. Non-blocking only for the
  // open itself.
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  int flags = fcntl(fd, F_GETFL);
  // The mode asked for is narrowed by the umask only; the log may hold SQL texts and
  // result data, so it is the owner's alone.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

long trace_random() {
  std::uint32_t r = 0;
  // The kernel's generator: a name nobody can foresee, unlike one drawn from the
  // start time. Kept non-negative, as the name's digits are.
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<std::uint32_t>(std::random_device{}());
  }
  return static_cast<long>(r & 0x7fffffffu);
}

std::FILE* create_trace_file(long pid, long long seconds, const char* dir) {
  const std::string prefix = dir != nullptr && *dir != '\0' ? std::string(dir) + "/" : "";
  // A clash with an existing name (planted or by chance) takes a new number.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = prefix + trace_file_name(pid, trace_random(), seconds);
    std::FILE* f = open_trace_file(name.c_str());
    if (f != nullptr || errno != EEXIST) return f;
  }
  return nullptr;
}

namespace {

constexpr std::string_view MASK = "********";

// The connect string's password hidden, split as the logon splits it: the alias
// follows the first "@", the password the first "/" before it.
std::string mask_connect_string(std::string_view arg) {
  const std::size_t at = arg.find('@');
  const std::size_t slash = arg.substr(0, at).find('/');
  if (slash == std::string_view::npos) return std::string(arg);
  std::string out(arg.substr(0, slash + 1));
  out += MASK;
  if (at != std::string_view::npos) out += arg.substr(at);
  return out;
}

// Every blank-separated word that looks like user/password@alias gets its
// password hidden.
std::string mask_logons(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t end = std::min(line.find_first_of(" \t", i), line.size());
    const std::string_view word = line.substr(i, end - i);
    const std::size_t at = word.find('@');
    const std::size_t slash = word.substr(0, at).find('/');
    if (at != std::string_view::npos && slash != std::string_view::npos && slash > 0) {
      out += word.substr(0, slash + 1);
      out += MASK;
      out += word.substr(at);
    } else {
      out += word;
    }
    if (end < line.size()) out += line[end];
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string trace_text(std::string_view line) {
  constexpr std::string_view keyword = "connect";
  // A connect in any letter case: the one the table takes, and the ones a parent
  // meant as one. The connect string starts after the keyword and one separator.
  constexpr std::size_t arg_at = keyword.size() + 1;
  if (line.size() >= keyword.size() &&
      strncasecmp(line.data(), keyword.data(), keyword.size()) == 0) {
    if (line.size() < arg_at) return std::string(line);
    return std::string(line.substr(0, arg_at)) + mask_connect_string(line.substr(arg_at));
  }
  // A line that is not understood may be a mistyped logon.
  if (find_command(std::string(line).c_str()) == nullptr) return mask_logons(line);
  return std::string(line);
}

}  // namespace app

void setinfotrace() {
  tzset();
  std::time_t now = std::time(nullptr);
  app::trace_mode mode =
      app::trace_mode_of(std::getenv("KESTRAVIN_TRACE"), std::getenv("SELVANTO_TRACE"));
  infotrace = mode.on ? 1 : 0;
  tracedata = mode.data ? 1 : 0;
  if (infotrace != 0) {
    tracefile = app::create_trace_file(getpid(), static_cast<long long>(now),
                                       std::getenv("KESTRAVIN_TRACE_DIR"));
  }
}

namespace {

// Lines that came while a data copy was open, complete with their time.
std::string held_lines;

std::string trace_line(const char* func, const char* cmd, const char* res, int rc, long long msec) {
  const std::string code = rc == DBG_NORC ? "norc" : std::to_string(rc);
  return std::string("func=") + func + " :cmd=" + cmd + " :rc=" + code + " :res=>>" + res +
         "<<<END TM " + std::to_string(msec) + " msec\n";
}

}  // namespace

void DBG_LATER(const char* func, const char* cmd, const char* res, int rc) {
  if (!trace_copy_open) {
    DBG(func, cmd, res, rc);
    return;
  }
  const long long msec = (gethrtime() - starttick) / 1'000'000;
  if (infotrace == 0 || tracefile == nullptr) return;
  held_lines += trace_line(func, cmd, res, rc, msec);
}

void DBG(const char* func, const char* cmd, const char* res, int rc) {
  if (infotrace == 0 || tracefile == nullptr) return;
  long long msec = (gethrtime() - starttick) / 1'000'000;
  if (!held_lines.empty()) {
    std::fputs(held_lines.c_str(), tracefile);
    held_lines.clear();
  }
  if (rc == DBG_NORC) {
    std::fprintf(tracefile, "func=%s :cmd=%s :rc=norc :res=>>%s<<<END TM %lld msec\n", func, cmd,
                 res, msec);
  } else {
    std::fprintf(tracefile, "func=%s :cmd=%s :rc=%d :res=>>%s<<<END TM %lld msec\n", func, cmd, rc,
                 res, msec);
  }
  std::fflush(tracefile);
}
