// Reading command lines from standard input without losing what the parent sent
// ahead: bytes past the current line stay buffered for the next turn.
#ifndef REDORI_APP_LINE_READER_H
#define REDORI_APP_LINE_READER_H

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace app {

// Splits a byte stream into lines the way a line read into a fixed buffer does: a
// line ends after its newline, or after cap-1 bytes when no newline comes first
// (the rest is the next line). No I/O: bytes are fed in as they arrive.
class line_splitter {
 public:
  void feed(std::string_view bytes);
  // Copies the next line into `out` (size cap >= 2) with a terminating NUL and
  // returns true; false when more bytes are needed. With `at_end` a last line
  // without newline is complete; with nothing left it stays false.
  bool take(std::span<char> out, bool at_end);
  std::size_t pending() const { return data_.size() - start_; }

 private:
  std::vector<char> data_;
  std::size_t start_ = 0;
};

// The outcome of one read.
enum class read_status { line, end, interrupted };

// Reads lines from `fd`, waiting with poll on `fd` and `intr_fd` together, so that a
// signal noticed through the self-pipe ends the wait at once. End of input and read
// errors are final: every later read is `end` again.
class line_reader {
 public:
  line_reader(int fd, int intr_fd) : fd_(fd), intr_fd_(intr_fd) {}
  // On `line` the line is in `out` (NUL-terminated); otherwise out[0] is NUL.
  read_status next(std::span<char> out);

 private:
  line_splitter split_;
  int fd_;
  int intr_fd_;
  bool at_end_ = false;
};

}  // namespace app

#endif
