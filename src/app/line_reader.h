// Reading command lines from standard input without losing what the parent sent
// ahead: bytes past the current line stay buffered for the next turn.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace app {

// What one attempt to take a line gave.
enum class take_status { none, line, too_long };

// Splits a byte stream into lines ended by a newline. A line longer than `max_chars`
// (not counting its line end, a newline or a carriage return and a newline) is
// refused whole: it is reported once as too long and every byte of it up to and
// including its newline is dropped, so that no piece of it ever becomes a command.
// No I/O: bytes are fed in as they arrive.
class line_splitter {
 public:
  explicit line_splitter(std::size_t max_chars) : max_(max_chars) {}
  void feed(std::string_view bytes);
  // On `line` copies the next line, with its newline when it has one, into `out`
  // (size at least max_chars + 3) with a terminating NUL. `none` when more bytes are
  // needed; with `at_end` a last line without newline is complete.
  take_status take(std::span<char> out, bool at_end);
  std::size_t pending() const { return data_.size() - start_; }

 private:
  std::size_t max_;
  std::vector<char> data_;
  std::size_t start_ = 0;
  bool dropping_ = false;  // inside a refused line whose newline has not come yet
};

// The outcome of one read.
enum class read_status { line, too_long, end, interrupted };

// Reads lines from `fd`, waiting with poll on `fd` and `intr_fd` together, so that a
// signal noticed through the self-pipe ends the wait at once. `before_wait` (when
// given) runs before every wait for more input. End of input and read errors are
// final: every later read is `end` again.
class line_reader {
 public:
  line_reader(int fd, int intr_fd, std::size_t max_chars, void (*before_wait)() = nullptr)
      : split_(max_chars), fd_(fd), intr_fd_(intr_fd), before_wait_(before_wait) {}
  // On `line` the line is in `out` (NUL-terminated); otherwise out[0] is NUL.
  read_status next(std::span<char> out);

 private:
  line_splitter split_;
  int fd_;
  int intr_fd_;
  void (*before_wait_)();
  bool at_end_ = false;
};

}  // namespace app
