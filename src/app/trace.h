// The optional trace log of the command processor: one file per process, switched on
// by KESTRAVIN_TRACE or SELVANTO_TRACE, one flushed line per DBG call, made in the
// folder KESTRAVIN_TRACE_DIR names (the working directory when it is unset).
#pragma once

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

// True while the result printer copies rows into the log: a line written then
// would land inside the copy, so it waits (see DBG_LATER).
extern bool trace_copy_open;

// Writes one line with the time since starttick. The texts are data, never a format.
// Lines held back by DBG_LATER go first.
void DBG(const char* func, const char* cmd, const char* res, int rc);

// DBG, or, while a data copy is open, the same line held back until the next DBG.
void DBG_LATER(const char* func, const char* cmd, const char* res, int rc);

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

// Creates `name` for writing, readable by its owner only. Any existing file under
// the name (a link included) is refused: null, errno EEXIST. Null on any failure.
std::FILE* open_trace_file(const char* name);

// A random number for the log's name, from the kernel's generator.
long trace_random();

// Creates the log under trace_file_name(pid, trace_random(), seconds), drawing a
// new number when the name is taken; null when no log could be made. The file is
// made in `dir` when it is given and not empty, else in the working directory.
std::FILE* create_trace_file(long pid, long long seconds, const char* dir = nullptr);

// The line as the log may show it: the password of a connect, in any letter case,
// and of every user/password@alias word of a line that is no command becomes a
// fixed mask, so neither it nor its length reaches the file.
std::string trace_text(std::string_view line);

}  // namespace app
