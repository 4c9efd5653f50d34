// "exec=" and "sexec=": parse, describe and define, execute, then the rows through
// the result layouts. Both commands work on the one cursor of the logon.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/redori.h"
#include "app/trace.h"

namespace {

void print(const char* text) {
  std::fputs(text, stdout);
}

// A failed parse or execute shows the statement (from message level 1), never the
// database's own message.
int statement_failed(dbstr* db, const char* sql, int msglevel) {
  // A call cut short by a termination signal is no failure of the statement: the
  // command loop closes the logon and prints what it prints for a signal.
  if (interrupted() != 0) return -1;
  if (msglevel > 0) std::printf("\nsql=%s\n", sql);
  oci_error(&db->lda, &db->cda, msglevel);
  return -1;
}

constexpr int PARSE_FAILED = -2;

// sdescribe_define; with `parses`, the first describe sends the deferred parse (and
// may run the query with it), so its failure is the parse's: PARSE_FAILED, with
// nothing said yet.
int describe_define(oci_lda* lda, oci_cda* cda, column_desc* desc, column_buffer* buf, int msglevel,
                    bool parses);

// Parse, describe and define when it is a query, execute. The number of columns
// (0 for any other statement), or -1 after a failure.
//
// The parse waits and travels with the first request the statement needs: the
// execute of a statement that is no query, the first describe of a query (which,
// for the text defines this program makes, also runs the query and brings its
// first rows). Either way one round trip, and a parse error stays one.
int run_statement(dbstr* db, const char* sql, int msglevel, column_desc* desc, column_buffer* buf) {
  if (oparse(&db->cda, sql, -1, 1, 2) != 0) return statement_failed(db, sql, msglevel);
  int ncols = -1;  // not described yet
  if (db->cda.fntype == OCI_FT_SELECT) {
    ncols = describe_define(&db->lda, &db->cda, desc, buf, msglevel, true);
    if (ncols == PARSE_FAILED) return statement_failed(db, sql, msglevel);
    if (ncols < 0) return -1;
  }
  if (oexec(&db->cda) != 0) return statement_failed(db, sql, msglevel);
  // A query that its text did not show (behind a comment, say) was executed with
  // its description at hand: its columns are defined before the first fetch.
  if (ncols < 0 && db->cda.fntype == OCI_FT_SELECT) {
    ncols = describe_define(&db->lda, &db->cda, desc, buf, msglevel, false);
    if (ncols < 0) return -1;
  }
  return ncols < 0 ? 0 : ncols;
}

// The longest text of a NUMBER: the server writes a value whose 40 significant
// digits the 40-position field would round from its stored digits, and those
// run from "-." with 129 zeros before 40 digits (near 1E-130) to a minus and
// 126 digits (near 1E126).
constexpr std::int32_t NUMBER_TEXT_MAX = 171;

// Bytes of the text buffer of a column that is fetched as text. Its size is the
// column's width in the plain layout, not the length of its text: a NUMBER (22)
// shows up to 40 characters, or its stored digits, a DATE (9 wide) as many as the
// session's date format gives, a RAW twice its bytes in hexadecimal. The display
// size holds every value a column can show; a size of 0 or less means the server
// could not tell, and a value must never be lost for that, so it gets the whole
// buffer.
std::int32_t text_room(const column_desc& d) {
  std::int32_t chars = d.size > d.display_size ? d.size : d.display_size;
  if (d.type == OCI_T_NUMBER) chars = std::max(chars, NUMBER_TEXT_MAX);
  if (d.type == OCI_T_RAW && d.size > 0 && d.size <= VALUE_SIZE)
    chars = std::max(chars, 2 * d.size);
  if (d.size <= 0 || chars <= 0 || chars >= VALUE_SIZE) return VALUE_SIZE;
  return chars + 1;
}

void fetch_failed() {
  if (interrupted() == 0) print("Error: fetch failed.\n");
}

// One number of the fetch window: at most 31 digits ended by ";". Returns the
// position after the ";", or null after printing `not_numeric` or `too_long`.
char* window_number(char* p, int* value, const char* not_numeric, const char* too_long) {
  char digits[32];
  std::size_t n = 0;
  while (n < sizeof digits && std::isdigit(static_cast<unsigned char>(p[n]))) {
    digits[n] = p[n];
    ++n;
  }
  if (n == sizeof digits) {
    print(too_long);
    return nullptr;
  }
  if (p[n] != ';') {
    print(not_numeric);
    return nullptr;
  }
  digits[n] = '\0';
  // 31 digits do not fit an int: a larger number means "all of them" anyway.
  long long v = std::strtoll(digits, nullptr, 10);
  *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  return p + n + 1;
}

}  // namespace

int validate_select(const char* sql) {
  return strncasecmp(sql, "SELECT", 6) == 0 ? 0 : -1;
}

char* remove_white(const char* src, char* dst) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (white(*src)) ++src;
  std::size_t len = std::strlen(src);
  while (len > 0 && white(src[len - 1])) --len;
  std::memmove(dst, src, len);
  dst[len] = '\0';
  return dst;
}

int sdescribe_define(oci_lda* lda, oci_cda* cda, column_desc* desc, column_buffer* buf,
                     int msglevel) {
  return describe_define(lda, cda, desc, buf, msglevel, false);
}

namespace {

int describe_define(oci_lda* lda, oci_cda* cda, column_desc* desc, column_buffer* buf, int msglevel,
                    bool parses) {
  for (int i = 0; i < MAX_COLUMNS; ++i) {
    column_desc& d = desc[i];
    column_buffer& b = buf[i];
    d.name_len = NAME_SIZE;
    if (odescr(cda, i + 1, &d.size, &d.type, d.name, &d.name_len, &d.display_size, &d.precision,
               &d.scale, &d.null_ok) != 0) {
      if (cda->retcode == OCI_ERR_END_OF_LIST) return i;
      if (parses && i == 0) return PARSE_FAILED;
      oci_error(lda, cda, msglevel);
      return -1;
    }
    // The name length comes from the library; never trust it past the buffer.
    if (d.name_len < 0) d.name_len = 0;
    if (d.name_len > NAME_SIZE) d.name_len = NAME_SIZE;
    std::int32_t ext_type;
    std::int32_t len;
    if (d.type == OCI_T_LONG) {
      ext_type = OCI_T_LONG;
      len = LONG_PIECE;
    } else {
      if (d.type == OCI_T_DATE) d.size = 9;
      if (d.type == OCI_T_ROWID) d.size = 18;
      len = text_room(d);
      ext_type = OCI_T_STRING;
    }
    std::memset(b.value, 0, sizeof b.value);
    if (odefin(cda, i + 1, b.value, len, ext_type, -1, &b.indicator, nullptr, -1, -1,
               &b.returned_len, &b.column_rc) != 0) {
      oci_error(lda, cda, msglevel);
      return -1;
    }
  }
  return MAX_COLUMNS;
}

}  // namespace

int exec_db_sql(dbstr* db, const char* sql) {
  const int msglevel = db->msglevel;
  DBG("exec_db_sql", "enter", "NA", DBG_NORC);
  if (db->connected == 0) {
    print("Error: database is not connected.\n");
    DBG("exec_db_sql", "db not connect, return rc=-1", "NA", -1);
    return -1;
  }
  DBG("exec_db_sql:SQL:", sql, "NA", DBG_NORC);
  column_desc desc[MAX_COLUMNS];
  column_buffer buf[MAX_COLUMNS];
  const int ncols = run_statement(db, sql, msglevel, desc, buf);
  if (ncols < 0) return -1;
  const int fntype = db->cda.fntype;
  if (fntype == OCI_FT_SELECT) {
    print_header(ncols, desc, LAYOUT_PLAIN, db);
    int rc =
        print_rows(&db->lda, &db->cda, ncols, desc, buf, msglevel, LAYOUT_PLAIN, 0, db, -1, -1);
    if (rc < 0) {
      fetch_failed();
      return -1;
    }
  }
  if (msglevel > 1) {
    if (fntype == OCI_FT_SELECT || fntype == OCI_FT_UPDATE || fntype == OCI_FT_DELETE ||
        fntype == OCI_FT_INSERT) {
      const unsigned rows = db->cda.rowcount;
      std::printf(rows == 1 ? "\n%u row processed.\n" : "\n%u rows processed.\n", rows);
    } else {
      std::fputs("\nStatement processed.\n", stdout);
    }
  }
  DBG("exec_db_sql:OK", sql, "NA", 0);
  return 0;
}

int sexec_db_sql(dbstr* db, char* arg) {
  const int msglevel = db->msglevel;
  const int flushcount = db->flushcount;
  const int echo = db->echo;
  DBG("sexec_db_sql", "enter", "NA", DBG_NORC);
  int start = -1;
  int count = -1;
  if (db->connected == 0) {
    print("Error: database is not connected.\n");
    return -1;
  }
  char* sql = arg;
  if (std::isdigit(static_cast<unsigned char>(*arg))) {
    char* p = window_number(arg, &start, "Error: start fetch count parameter not numeric value\n",
                            "Error: start fetch count more than 31 digits\n");
    if (p == nullptr) return -1;
    p = window_number(p, &count, "Error: number of fetch row parameter  not numeric value\n",
                      "Error: number of fetch row more that 31 digits\n");
    if (p == nullptr) return -1;
    sql = p;
  }
  remove_white(sql, sql);
  if (validate_select(sql) != 0) {
    print("Error: This function can only handle SELECT statement\n");
    return -1;
  }
  DBG("sexec_db_sql:SQL", sql, "NA", DBG_NORC);
  column_desc desc[MAX_COLUMNS];
  column_buffer buf[MAX_COLUMNS];
  const int ncols = run_statement(db, sql, msglevel, desc, buf);
  if (ncols < 0) return -1;
  int rc = 0;
  if (db->cda.fntype == OCI_FT_SELECT) {
    if (echo == 1) print_header(ncols, desc, LAYOUT_DELIMITED, db);
    rc = print_rows(&db->lda, &db->cda, ncols, desc, buf, msglevel, LAYOUT_DELIMITED, flushcount,
                    db, start, count);
  }
  if (interrupted() != 0) return -1;
  print("\n");
  if (rc < 0) {
    fetch_failed();
    return -1;
  }
  DBG("sexec_db_sql:OK", sql, "NA", 0);
  return 0;
}
