// The optional trace log of the command processor: one file per process, switched on
// by KESTRAVIN_TRACE or SELVANTO_TRACE, one flushed line per DBG call.
#ifndef REDORI_APP_TRACE_H
#define REDORI_APP_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

extern int infotrace;           // 1 when a trace variable was set at start-up
extern int tracedata;           // 1 when printed result data is copied to the log
extern std::FILE* tracefile;    // the log, or null: then no line is written
extern std::int64_t starttick;  // gethrtime() when the current command was read

// Nanoseconds of the monotonic clock.
std::int64_t gethrtime();

// Switches the log on when the environment asks for it; called once, first in main.
void setinfotrace();

// Rc value that selects the line form without a return code.
inline constexpr int DBG_NORC = -2;

// Writes one line with the time since starttick. The texts are data, never a format.
void DBG(const char* func, const char* cmd, const char* res, int rc);

namespace app {

struct trace_mode {
  bool on;
  bool data;
};
// What the two variables' values (null: unset) ask for; only the value of the
// variable that switched the log on is tested for "nodata".
trace_mode trace_mode_of(const char* kestravin, const char* selvanto);

// "selvanto_<pid>_<random><seconds>.log"
std::string trace_file_name(long pid, long random, long long seconds);

// Opens `name` for writing, truncated, readable by its owner only. Refuses a
// symbolic link and anything but a regular file; null on failure.
std::FILE* open_trace_file(const char* name);

// The line as the log may show it: a "connect" command's password becomes a fixed
// mask, so neither it nor its length reaches the file.
std::string trace_text(std::string_view line);

}  // namespace app

#endif
