// The two result layouts and the fetch loop. A row is assembled in a fixed area and
// handed to standard output's buffer in one piece; that buffer reaches the parent
// before every wait for the server or for a command (the wait hook), and when it fills,
// so rows are never held while Redori waits and no row costs a system call.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/redori.h"
#include "app/trace.h"

namespace {

bool copying() {
  return infotrace != 0 && tracefile != nullptr && tracedata != 0;
}

// Room of the row area: most rows fit whole; a longer one goes out in pieces.
constexpr std::size_t ROW_AREA = 16384;

// The text of the row being printed, before it goes to standard output's buffer.
// Emptied before every wait for the server (the wait hook), so nothing of it
// waits there while Redori waits.
class row_area {
 public:
  void put(const char* text, std::size_t len) {
    if (len > sizeof buf_ - used_) {
      spill();
      if (len >= sizeof buf_) {
        std::fwrite(text, 1, len, stdout);
        return;
      }
    }
    std::memcpy(buf_ + used_, text, len);
    used_ += len;
  }
  void blanks(std::size_t n) {
    while (n > 0) {
      if (used_ == sizeof buf_) spill();
      const std::size_t k = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
      std::memset(buf_ + used_, ' ', k);
      used_ += k;
      n -= k;
    }
  }
  void spill() {
    if (used_ > 0) std::fwrite(buf_, 1, used_, stdout);
    used_ = 0;
  }

 private:
  char buf_[ROW_AREA];
  std::size_t used_ = 0;
};

row_area& row_text() {
  static row_area area;
  return area;
}

// The wait hook while rows are printed: the rows assembled so far reach the
// parent before Redori waits, and only then, so a row costs no call into the
// C library's output.
void hand_over_rows() {
  row_text().spill();
  flush_output();
}

// The row's text, and the same in the trace while data is copied there.
// Inline: it runs twice for every value printed.
inline void out(row_area& row, const char* text, std::size_t len, bool copy) {
  row.put(text, len);
  if (copy) std::fwrite(text, 1, len, tracefile);
}
void out(row_area& row, const char* text, bool copy) {
  out(row, text, std::strlen(text), copy);
}

void blanks(std::size_t n, FILE* f) {
  static const char run[] = "                                                                ";
  while (n > 0) {
    std::size_t k = n < sizeof run - 1 ? n : sizeof run - 1;
    std::fwrite(run, 1, k, f);
    n -= k;
  }
}

std::size_t width(std::int32_t size) {
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The value of a non-LONG column as text: NUL-terminated within its buffer.
std::size_t text_len(const column_buffer& b) {
  return strnlen(reinterpret_cast<const char*>(b.value), VALUE_SIZE);
}

// A LONG piece's length, never past what the buffer was defined with.
std::size_t long_len(const column_buffer& b) {
  return b.returned_len < LONG_PIECE ? b.returned_len : LONG_PIECE;
}

// Only -1 is NULL: any other negative indicator comes with a value (a LONG too
// long for the indicator to count).
bool is_null(const column_buffer& b) {
  return b.indicator == OCI_IND_NULL;
}

// A fetch failure that the row loop goes on after: the row is delivered (with a
// NULL or a value cut to its buffer). Any other failure means no row came, and it
// will not come by asking again.
bool row_delivered(int retcode) {
  return retcode == OCI_ERR_NULL_VALUE || retcode == OCI_ERR_TRUNCATED;
}

// Returns the characters written to standard output, for the trace statistic.
long plain_row(row_area& row, int ncols, const column_desc* desc, const column_buffer* buf,
               bool copy) {
  long written = 0;
  for (int i = 0; i < ncols; ++i) {
    const column_desc& d = desc[i];
    const column_buffer& b = buf[i];
    const std::size_t w = width(d.size);
    if (is_null(b)) {
      const std::size_t n = w > 0 ? w : 1;
      row.blanks(n);
      if (copy) blanks(n, tracefile);
    } else {
      const char* text = reinterpret_cast<const char*>(b.value);
      const std::size_t len = d.type == OCI_T_LONG ? long_len(b) : text_len(b);
      out(row, text, len, copy);
      if (len < w) row.blanks(w - len);
    }
    out(row, " ", 1, copy);
    written += static_cast<long>(w) + 1;
  }
  return written;
}

long delimited_row(row_area& row, oci_lda* lda, oci_cda* cda, int ncols, column_desc* desc,
                   column_buffer* buf, int msglevel, dbstr* db, bool copy) {
  const std::size_t cd = std::strlen(db->col_delim);
  long written = 0;
  for (int i = 0; i < ncols; ++i) {
    column_desc& d = desc[i];
    column_buffer& b = buf[i];
    if (is_null(b)) {
      out(row, db->col_delim, cd, copy);
      written += static_cast<long>(cd);
    } else if (d.type == OCI_T_LONG) {
      out(row, reinterpret_cast<const char*>(b.value), long_len(b), copy);
      // The rest of the value comes piece by piece from the server, each piece
      // straight to standard output after what the row holds so far.
      row.spill();
      fetch_long(lda, cda, i + 1, &d, &b, msglevel, db);
      // A value cut short by a signal must not look whole to the parent.
      if (interrupted() != 0) return written;
      out(row, db->col_delim, cd, copy);
      written += static_cast<long>(cd) + d.size;
    } else {
      const std::size_t len = text_len(b);
      out(row, reinterpret_cast<const char*>(b.value), len, copy);
      out(row, db->col_delim, cd, copy);
      written += static_cast<long>(cd + len);
    }
  }
  out(row, db->row_delim, copy);
  return written + static_cast<long>(cd);
}

}  // namespace

void print_header(int ncols, const column_desc* desc, int layout, dbstr* db) {
  if (layout != LAYOUT_PLAIN) {
    for (int i = 0; i < ncols; ++i) {
      std::fwrite(desc[i].name, 1, static_cast<std::size_t>(desc[i].name_len), stdout);
      std::fputs(db->col_delim, stdout);
    }
    std::fputs(db->row_delim, stdout);
    return;
  }
  std::fputc('\n', stdout);
  for (int i = 0; i < ncols; ++i) {
    const column_desc& d = desc[i];
    std::fwrite(d.name, 1, static_cast<std::size_t>(d.name_len), stdout);
    long gap = static_cast<long>(d.size) - d.name_len;
    if (gap < 0) gap = -gap;
    blanks(gap > 0 ? static_cast<std::size_t>(gap) : 1, stdout);
    std::fputc(' ', stdout);
  }
  std::fputc('\n', stdout);
  static const char dashes[] = "----------------------------------------------------------------";
  for (int i = 0; i < ncols; ++i) {
    for (std::size_t w = width(desc[i].size); w > 0;) {
      const std::size_t k = w < sizeof dashes - 1 ? w : sizeof dashes - 1;
      std::fwrite(dashes, 1, k, stdout);
      w -= k;
    }
    std::fputc(' ', stdout);
  }
  std::fputc('\n', stdout);
}

int print_rows(oci_lda* lda, oci_cda* cda, int ncols, column_desc* desc, column_buffer* buf,
               int msglevel, int layout, int flushcount, dbstr* db, int start, int count) {
  const bool copy = copying();
  if (copy) {
    std::fputs("print_rows:", tracefile);
    trace_copy_open = true;
  }
  row_area& row = row_text();
  ocisetwaithook(hand_over_rows);
  long written = 0;
  int rc = 0;
  for (int n = 1;; ++n) {
    // A termination signal ends the rows where they stand: the command loop
    // closes the logon, and nothing more of this result is asked for or shown.
    if (interrupted() != 0) {
      rc = -1;
      break;
    }
    if (layout == LAYOUT_PLAIN) {
      out(row, "\n", 1, copy);
      ++written;
    }
    if (written > 2048) {
      if (copy) std::fprintf(tracefile, "print_rows: stdoutsize=%ld\n", written);
      written = 0;
    }
    if (n == 1 && start > 0) {
      bool ended = false;
      for (int skipped = 0; skipped < start && !ended; ++skipped) {
        if (ofetch(cda) == 0) continue;
        if (cda->retcode == OCI_ERR_NO_DATA) {
          ended = true;
        } else if (!row_delivered(cda->retcode)) {
          oci_error(lda, cda, msglevel);
          rc = -1;
          ended = true;
        }
      }
      if (ended) break;
    }
    if (count > 0 && n > count) {
      ocan(cda);
      break;
    }
    if (ofetch(cda) != 0) {
      if (cda->retcode == OCI_ERR_NO_DATA) break;
      if (cda->retcode != OCI_ERR_NULL_VALUE) oci_error(lda, cda, msglevel);
      if (!row_delivered(cda->retcode)) {
        rc = -1;
        break;
      }
    }
    if (layout == LAYOUT_PLAIN) {
      written += plain_row(row, ncols, desc, buf, copy);
    } else {
      written += delimited_row(row, lda, cda, ncols, desc, buf, msglevel, db, copy);
      if (interrupted() != 0) {
        rc = -1;
        break;
      }
      if (flushcount > 0 && n % flushcount == 0) out(row, "\n", 1, copy);
    }
  }
  row.spill();
  ocisetwaithook(flush_output);
  if (copy) {
    std::fputc('\n', tracefile);
    trace_copy_open = false;
  }
  return rc;
}

void fetch_long(oci_lda* lda, oci_cda* cda, int pos, column_desc*, column_buffer* buf, int msglevel,
                dbstr*) {
  const bool copy = copying();
  std::int32_t offset = static_cast<std::int32_t>(long_len(*buf));
  std::uint32_t got = 0;
  do {
    std::memset(buf->value, 0, VALUE_SIZE);
    got = 0;
    if (oflng(cda, pos, buf->value, LONG_PIECE, OCI_T_LONG, &got, offset) != 0) {
      oci_error(lda, cda, msglevel);
      return;
    }
    // Never more than was asked for, whatever the library says.
    if (got > static_cast<std::uint32_t>(LONG_PIECE)) got = LONG_PIECE;
    if (got > 0) {
      std::fwrite(buf->value, 1, got, stdout);
      if (copy) std::fwrite(buf->value, 1, got, tracefile);
    }
    if (offset > INT32_MAX - LONG_PIECE) return;  // the offset cannot count further
    offset += static_cast<std::int32_t>(got);
  } while (got == static_cast<std::uint32_t>(LONG_PIECE));
}
