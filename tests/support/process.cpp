/*
 * Runs a program as a child with pipes on its three standard streams so a test can talk to it:
 * write to stdin, read stdout up to the "REDORI>" prompt line, by line or to the end, and collect
 * stderr alongside. Every read goes through pump, which polls both output pipes until a deadline
 * stretched by the timeout scale, so a child filling stderr cannot stall stdout. wait reaps the
 * child and keeps its exit status, and the destructor kills and reaps any child not yet reaped.
 * temp_dir gives a test a fresh directory removed with its contents on destruction.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace redori::test {

namespace {

using clock = std::chrono::steady_clock;
constexpr std::string_view PROMPT_LINE = "REDORI>\n";

// Starts from opts.env when given, else this process's environment; each change first removes
// every NAME= entry, then adds one if a value is set, so nullopt unsets the variable.
std::vector<std::string> build_env(const spawn_options& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : opts.env_changes) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The pointers point into v's strings, so v has to outlive them unchanged; the trailing nullptr is
// what execve expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Where every program runs several times slower (under an emulator), the whole
// number in REDORI_TEST_TIMEOUT_SCALE stretches every wait; a hang still ends.
clock::time_point deadline_after(milliseconds timeout) {
  // Read once; a missing value, or one that parses to below 1, gives 1, and "3" turns a 5 s wait
  // into 15 s.
  static const long scale = [] {
    const char* s = std::getenv("REDORI_TEST_TIMEOUT_SCALE");
    return s != nullptr ? std::max(1L, std::strtol(s, nullptr, 10)) : 1L;
  }();
  return clock::now() + timeout * scale;
}

void set_nonblocking(int fd) {
  // Non-blocking reads let pump and drain_stderr stop on EAGAIN instead of hanging on a quiet
  // pipe.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string bin_path(std::string_view name) {
  // A cross build's programs need an emulator, and a mixed pair takes each
  // program from another build: the caller then points here at a folder of
  // programs or scripts that start them.
  const char* dir = std::getenv("REDORI_TEST_PROGRAMS");
  // An empty REDORI_TEST_PROGRAMS counts as unset.
  std::string path = dir != nullptr && *dir != '\0' ? dir : REDORI_BIN_DIR;
  return (path += '/') += name;
}
std::string home_path() {
  return REDORI_HOME;
}

process::process(const std::string& path, const spawn_options& opts) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = build_env(opts);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the started program; dup2 onto 0, 1 and 2 gives
  // the child copies without the flag.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    throw std::runtime_error("pipe");
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    throw std::runtime_error("pipe");
  }
  // A failed exec is reported through this pipe, closed by a successful one.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error("pipe");
  }

  // The test process must see EPIPE, not die of SIGPIPE, when a child is gone.
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) {
    // The child starts with default signal handling whatever the test set up.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so it is emptied before starting the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    int e = 0;
    if (cwd != nullptr && chdir(cwd) != 0) {
      e = errno;
    } else {
      execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    if (::write(status_pipe[1], &e, sizeof e) < 0) {
    }
    // 127 is reached only when chdir or execve failed; errno has already gone through the status
    // pipe.
    _exit(127);
  }
  // The parent closes the child's ends, so EOF arrives on stdout and stderr once the child and its
  // heirs exit.
  for (int fd : {in[0], out[1], err[1], status_pipe[1]}) close(fd);
  if (pid_ < 0) {
    for (int fd : {in[1], out[0], err[0], status_pipe[0]}) close(fd);
    throw std::runtime_error("fork");
  }
  int e = 0;
  ssize_t got;
  // A read of 0 means exec closed the pipe and succeeded; a full int means the child sent errno.
  do {
    got = ::read(status_pipe[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  // The failed child is reaped and status_ set, so the destructor does not kill a pid that is
  // already gone.
  if (got > 0) {
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = exit_status{};
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(e));
  }
}

process::~process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Loops over partial writes; false once stdin is closed or a write fails, such as EPIPE after the
// child exits.
bool process::write(std::string_view bytes) {
  if (in_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void process::close_stdin() {
  close_fd(in_);
}

void process::close_stdout() {
  close_fd(out_fd_);
  out_eof_ = true;
}

void process::drain_stderr() {
  char buf[4096];
  while (err_fd_ >= 0) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n > 0) {
      err_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // EOF or a real error closes the pipe; EAGAIN just ends this drain with the pipe left open.
      if (n == 0 || errno != EAGAIN) close_fd(err_fd_);
      return;
    }
  }
}

// Returns true after one chunk of stdout or on stdout EOF, draining stderr along the way; false
// only at the deadline or on a poll error. Each poll waits at most one second.
bool process::pump(clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    if (left < 0) return false;
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents != 0) drain_stderr();
    if (fds[0].revents != 0) {
      char buf[65536];
      ssize_t got = ::read(out_fd_, buf, sizeof buf);
      if (got > 0) {
        out_.append(buf, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_eof_ = true;
        close_fd(out_fd_);
        return true;
      }
    }
  }
}

std::optional<std::string> process::read_until_prompt(milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    // The prompt is a whole line: at the start of what is unread (which always
    // starts a line) or right after a newline.
    std::size_t at = out_.starts_with(PROMPT_LINE) ? 0 : out_.find("\nREDORI>\n");
    if (at != std::string::npos) {
      // The returned text keeps the newline before the prompt: "a\nREDORI>\nb" returns "a\n" and
      // leaves "b".
      std::size_t text_len = at == 0 && out_.starts_with(PROMPT_LINE) ? 0 : at + 1;
      std::string text = out_.substr(0, text_len);
      out_.erase(0, text_len + PROMPT_LINE.size());
      return text;
    }
    if (out_eof_ || !pump(deadline)) return std::nullopt;
  }
}

std::optional<std::string> process::command(std::string_view command, milliseconds timeout) {
  if (!write(std::string(command) + "\n")) return std::nullopt;
  return read_until_prompt(timeout);
}

// The newline is stripped, and a final line without one is never returned; at EOF that yields
// nullopt.
std::optional<std::string> process::read_line(milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    std::size_t nl = out_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    if (out_eof_ || !pump(deadline)) return std::nullopt;
  }
}

std::optional<std::string> process::read_to_end(milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  while (!out_eof_) {
    if (!pump(deadline)) return std::nullopt;
  }
  // Returns all buffered stdout, including anything read earlier and not yet consumed.
  return std::exchange(out_, {});
}

bool process::signal(int sig) {
  // No signal is sent once the child is reaped, since its pid may belong to another process by
  // then.
  return !status_ && kill(pid_, sig) == 0;
}

std::optional<exit_status> process::wait(milliseconds timeout) {
  if (status_) return status_;
  auto deadline = deadline_after(timeout);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_status s;
      s.exited = WIFEXITED(st);
      // A child killed by a signal gets code -1 and the signal number.
      s.code = s.exited ? WEXITSTATUS(st) : -1;
      s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      status_ = s;
      // Whatever the child left on stderr is complete now (unless it passed the
      // pipe on to a process of its own).
      if (err_fd_ >= 0) {
        pollfd p{err_fd_, POLLIN, 0};
        while (err_fd_ >= 0 && poll(&p, 1, 0) > 0) drain_stderr();
      }
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (clock::now() >= deadline) return std::nullopt;
    // Polls with WNOHANG every 2 ms until the deadline.
    std::this_thread::sleep_for(milliseconds(2));
  }
}

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "redori-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory readable only by its owner.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Returns bare file names, sorted, not full paths.
std::vector<std::string> temp_dir::list() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace redori::test
