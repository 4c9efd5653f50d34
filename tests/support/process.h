// End-to-end test harness: runs an executable with pipes on its standard streams,
// the way a parent program drives redori (or starts redori-server), and reads its
// output with timeouts so that a hung child fails a test instead of stalling it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redori::test {

using std::chrono::milliseconds;

// Long enough for a sanitizer build on a busy machine; a hang still ends the test.
inline constexpr milliseconds DEFAULT_TIMEOUT{20000};

// Full path of an executable of this build, such as bin_path("redori"); with
// REDORI_TEST_PROGRAMS set, of the one of that name in the folder it names.
std::string bin_path(std::string_view name);
// The installation home of this build (what ARDEN_HOME points at).
std::string home_path();

struct spawn_options {
  std::vector<std::string> args;  // argv[1..]
  // The whole environment ("NAME=value"); unset: the test's own environment.
  std::optional<std::vector<std::string>> env;
  // Applied on top of that: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env_changes;
  std::string cwd;  // empty: the test's own
};

struct exit_status {
  bool exited = false;  // ended by exit/return from main
  int code = -1;        // the exit status when `exited`
  int signal = 0;       // the terminating signal otherwise
};

class process {
 public:
  // Starts `path`; throws std::runtime_error when it cannot be started.
  process(const std::string& path, const spawn_options& opts = {});
  ~process();  // kills and reaps a child that is still running
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input; false when it is closed.
  bool write(std::string_view bytes);
  void close_stdin();
  // Stops reading standard output, so the child's next write there breaks the pipe.
  void close_stdout();

  // Everything before the next line "REDORI>" (exactly those bytes), and consumes
  // that line; nullopt on timeout or when output ends first.
  std::optional<std::string> read_until_prompt(milliseconds timeout = DEFAULT_TIMEOUT);
  // Writes `command` and a newline, then reads up to the next prompt.
  std::optional<std::string> command(std::string_view command,
                                     milliseconds timeout = DEFAULT_TIMEOUT);
  // The next output line without its newline; nullopt on timeout or end of output.
  std::optional<std::string> read_line(milliseconds timeout = DEFAULT_TIMEOUT);
  // The rest of standard output once the child closes it; nullopt on timeout.
  std::optional<std::string> read_to_end(milliseconds timeout = DEFAULT_TIMEOUT);
  // What the child wrote to standard error so far (collected while reading stdout);
  // after wait() everything it wrote.
  const std::string& stderr_text() const { return err_; }

  bool signal(int sig);
  // Waits for the child to end; nullopt on timeout. Later calls return the same.
  std::optional<exit_status> wait(milliseconds timeout = DEFAULT_TIMEOUT);

 private:
  // Reads what is available from stdout and stderr, waiting until `deadline` for
  // anything at all; false on timeout.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void drain_stderr();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_eof_ = false;
  std::string out_;  // stdout read but not yet returned
  std::string err_;
  std::optional<exit_status> status_;
};

// A fresh directory below the system's temporary directory, removed with its
// contents when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // Names of the entries, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

}  // namespace redori::test
