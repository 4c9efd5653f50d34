#include "app/trace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

int infotrace = 0;
int tracedata = 1;
std::FILE* tracefile = nullptr;
std::int64_t starttick = 0;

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
  // Non-blocking only for the open itself: a FIFO planted under the name must not
  // hang the process before its first prompt.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  int flags = fcntl(fd, F_GETFL);
  // A file that already existed keeps its old mode through O_TRUNC; the log may hold
  // SQL texts and result data, so it is the owner's alone either way.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

std::string trace_text(std::string_view line) {
  constexpr std::string_view keyword = "connect";
  // The connect string starts after the keyword and one separator character.
  constexpr std::size_t arg_at = keyword.size() + 1;
  if (!line.starts_with(keyword) || line.size() < arg_at) return std::string(line);
  std::string_view arg = line.substr(arg_at);
  // Same split as the logon: the alias follows the first "@", the password the
  // first "/" before it.
  std::size_t at = arg.find('@');
  std::size_t slash = arg.substr(0, at).find('/');
  if (slash == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, arg_at + slash + 1));
  out += "********";
  if (at != std::string_view::npos) out += arg.substr(at);
  return out;
}

}  // namespace app

void setinfotrace() {
  tzset();
  std::time_t now = std::time(nullptr);
  std::srand(static_cast<unsigned>(now));
  app::trace_mode mode =
      app::trace_mode_of(std::getenv("KESTRAVIN_TRACE"), std::getenv("SELVANTO_TRACE"));
  infotrace = mode.on ? 1 : 0;
  tracedata = mode.data ? 1 : 0;
  std::string name = app::trace_file_name(getpid(), std::rand(), static_cast<long long>(now));
  if (infotrace != 0) tracefile = app::open_trace_file(name.c_str());
}

void DBG(const char* func, const char* cmd, const char* res, int rc) {
  long long msec = (gethrtime() - starttick) / 1'000'000;
  if (infotrace == 0 || tracefile == nullptr) return;
  if (rc == DBG_NORC) {
    std::fprintf(tracefile, "func=%s :cmd=%s :rc=norc :res=>>%s<<<END TM %lld msec\n", func, cmd,
                 res, msec);
  } else {
    std::fprintf(tracefile, "func=%s :cmd=%s :rc=%d :res=>>%s<<<END TM %lld msec\n", func, cmd, rc,
                 res, msec);
  }
  std::fflush(tracefile);
}
