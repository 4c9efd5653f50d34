/*
 * Implements the legacy cursor and logon calls over one process-wide state reached through S(),
 * answering each from the database the test scripted. Each call appends a line to the log, checks
 * the LDA or cursor record, updates the shared state (current statement, defines, row position,
 * return area) and writes its outcome into the record through status_copy, set_error or
 * lda_result. The calls expect the order olog, oopen, oparse, then odescr/odefin, oexec, ofetch
 * (with oflng on the fetched row), and finally oclose and ologof; a call made out of order reports
 * an error code. There is one state, so one current statement at a time, and reset() returns it
 * all to defaults.
 */
#include "support/fake_oci.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace redori::test::fake {

namespace {

// What odefin registered for one column, keyed by position in state::defines; ofetch writes each
// row's value through these caller-owned pointers, so they have to stay valid while fetches go on.
struct define {
  unsigned char* buf;
  std::int32_t len;
  std::int32_t type;
  std::int16_t* indicator;
  std::uint16_t* returned_len;
  std::uint16_t* column_rc;
};

// What the user program interface would leave behind after a call.
struct return_area {
  // Rows counted by the last oexec or by fetches so far; status_copy copies it into rowcount.
  std::uint32_t rows = 0;
  int code = 0;
  // Statement type from which status_copy derives the cursor's fntype.
  int stmt_type = 0;
};

struct state {
  database data;
  std::vector<std::string> log;
  int sessions = 0;
  return_area ret;
  std::optional<statement> current;  // parsed on the cursor
  // A deferred parse's error, met by the call that carries the parse out.
  int pending_parse_error = 0;
  // Set by a successful oexec and cleared by oparse; ofetch and oflng refuse to work without it.
  bool executed = false;
  // Set by ocan; ofetch fails with 1002 until the next successful oexec clears it.
  bool cancelled = false;
  // Index of the next row ofetch returns; oflng reads row next_row - 1, the one fetched last.
  std::size_t next_row = 0;
  // Fetches since the last oexec, compared with the statement's fail_from_fetch.
  int fetches = 0;
  std::map<int, define> defines;
};

// A function-local static, so the state exists on first use from any call.
state& S() {
  static state s;
  return s;
}

void record_call(std::string line) {
  S().log.push_back(std::move(line));
}

// A negative length means NUL-terminated text and a null pointer gives "": ("abc", 2) is "ab",
// ("abc", -1) is "abc".
std::string text(const char* s, std::int32_t len) {
  if (s == nullptr) return "";
  return len < 0 ? std::string(s) : std::string(s, static_cast<std::size_t>(len));
}

// Zeroes only the first OCI_CLEARED_BYTES of the record.
void clear(oci_record* r) {
  std::memset(r, 0, OCI_CLEARED_BYTES);
}

// Cursor calls return v2rc, the translated form of err, while retcode keeps err itself.
int set_error(oci_record* r, int err) {
  r->os_error = 0;
  r->retcode = static_cast<std::uint16_t>(err);
  r->v2rc = static_cast<std::int16_t>(oci_v2_code(err));
  return r->v2rc;
}

// The guard of every cursor call: true when the call may go on.
bool guard(oci_cda* cda, int* rc) {
  // A record flagged as foreign passes even without the check bytes.
  if (cda->check == OCI_CDA_CHECK || (cda->cursor_flags & OCI_CF_FOREIGN) != 0) return true;
  *rc = set_error(cda, OCI_ERR_INVALID_CURSOR);
  return false;
}

// Copies the return area into the cursor record after a call with outcome `code`.
int status_copy(oci_cda* cda, int code) {
  return_area& ra = S().ret;
  ra.code = code;
  cda->fntype = static_cast<std::uint16_t>(ocigft_getFcnType(ra.stmt_type));
  cda->rowcount = ra.rows;
  cda->parse_offset = 0;
  // On success the error fields are zeroed explicitly, so a code left by an earlier failing call
  // does not linger.
  if (code == 0) {
    cda->os_error = 0;
    cda->retcode = 0;
    cda->v2rc = 0;
    return 0;
  }
  return set_error(cda, code);
}

// LDA calls skip the code translation: v2rc and the return value are the negated error, so 1017
// gives retcode 1017 and returns -1017.
int lda_result(oci_lda* lda, int err) {
  lda->retcode = static_cast<std::uint16_t>(err);
  lda->v2rc = static_cast<std::int16_t>(-err);
  return -err;
}

// Exact text wins, then prefixes in listed order; an unmatched text yields one shared static
// statement rebuilt on each miss, so callers copy it before the next lookup.
const statement& lookup(const std::string& sql) {
  static statement unknown;
  database& d = S().data;
  if (auto it = d.exact.find(sql); it != d.exact.end()) return it->second;
  for (const auto& [prefix, st] : d.prefixes) {
    if (sql.starts_with(prefix)) return st;
  }
  unknown = bad_parse(d.unknown_error);
  return unknown;
}

// A statement counts as a query only when it has columns, whatever its stmt_type.
bool is_query() {
  return S().current && !S().current->columns.empty();
}

}  // namespace

statement query(std::vector<column> columns, std::vector<row> data) {
  statement s;
  s.stmt_type = ST_SELECT;
  s.columns = std::move(columns);
  s.data = std::move(data);
  return s;
}

statement dml(int stmt_type, unsigned rows) {
  statement s;
  s.stmt_type = stmt_type;
  s.rows = rows;
  return s;
}

statement ddl() {
  return dml(ST_CREATE_TABLE, 0);
}

statement bad_parse(int error) {
  statement s;
  s.parse_error = error;
  return s;
}

statement bad_exec(int stmt_type, int error) {
  statement s = dml(stmt_type, 0);
  s.exec_error = error;
  return s;
}

database& db() {
  return S().data;
}

// Replaces the whole state, including the database, log and session count; the wait hook is kept
// apart and is not cleared.
void reset() {
  S() = state{};
}

const std::vector<std::string>& calls() {
  return S().log;
}

std::vector<std::string> calls_of(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : S().log) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

void clear_calls() {
  S().log.clear();
}

int open_sessions() {
  return S().sessions;
}

}  // namespace redori::test::fake

using namespace redori::test::fake;

// The alias is checked before the credentials, so an unknown alias yields alias_error even for a
// valid user; the default alias list holds "", so an empty connect string is reachable.
int olog(oci_lda* lda, unsigned char* hda, const char* user, std::int32_t user_len,
         const char* password, std::int32_t password_len, const char* conn, std::int32_t conn_len,
         std::uint32_t mode) {
  const std::string u = text(user, user_len);
  const std::string p = text(password, password_len);
  const std::string a = text(conn, conn_len);
  record_call("olog " + u + "/" + p + "@" + a + " mode=" + std::to_string(mode));
  // An LDA without the check bytes is zeroed before use.
  if (lda->check != OCI_LDA_CHECK) clear(lda);
  database& d = S().data;
  int err = 0;
  if (std::find(d.aliases.begin(), d.aliases.end(), a) == d.aliases.end()) {
    err = d.alias_error;
  } else if (auto it = d.users.find(u); it == d.users.end() || it->second != p) {
    err = d.logon_error;
  }
  // The host context is stored even when the logon fails.
  lda->host_ctx = hda;
  if (err != 0) return lda_result(lda, err);
  lda_result(lda, 0);
  // Check bytes and the session count change only on success.
  lda->check = OCI_LDA_CHECK;
  lda->logon_state = OCI_LOGON_DONE;
  ++S().sessions;
  return 0;
}

int oopen(oci_cda* cda, oci_lda* lda, const char*, std::int32_t, std::int32_t, const char*,
          std::int32_t) {
  record_call("oopen");
  // The logon state is checked before the check bytes, and that failure is written into the
  // cursor, not the LDA.
  if (lda->logon_state != OCI_LOGON_DEFERRED && lda->logon_state != OCI_LOGON_DONE) {
    return set_error(cda, OCI_ERR_NOT_LOGGED_ON);
  }
  if (lda->check != OCI_LDA_CHECK) return lda_result(lda, OCI_ERR_INVALID_CURSOR);
  clear(cda);
  cda->fncode = 14;
  cda->host_ctx = lda->host_ctx;
  // Opening drops any statement parsed before, so a new cursor starts with nothing to execute.
  S().ret = {};
  S().current.reset();
  int rc = status_copy(cda, S().data.open_error);
  if (rc == 0) cda->check = OCI_CDA_CHECK;
  return rc;
}

int oparse(oci_cda* cda, const char* sql, std::int32_t sql_len, std::int32_t deferred,
           std::uint32_t language) {
  const std::string s = text(sql, sql_len);
  // A language other than 2 is tagged "(flags)" in the log, taking precedence over the deferred
  // tag.
  const char* flags = language != 2 ? " (flags)" : deferred != 0 ? " (deferred)" : "";
  record_call("oparse " + s + flags);
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 54;
  cda->cursor_flags &= static_cast<std::uint8_t>(~OCI_CF_CURVAR);
  state& st = S();
  const statement& found = lookup(s);
  // Per-statement state is reset before the outcome is known, so even a failing parse drops the
  // defines and any earlier execution.
  st.defines.clear();
  st.executed = false;
  st.cancelled = false;
  st.ret.rows = 0;
  st.pending_parse_error = 0;
  // A deferred parse only keeps the text: the statement's kind is known, a parse
  // error waits for the execute (or describe) that sends the parse.
  if (deferred != 0 && language == 2) {
    st.current = found;
    st.pending_parse_error = found.parse_error;
    st.ret.stmt_type = found.stmt_type;
    return status_copy(cda, 0);
  }
  // An immediate parse failure leaves no current statement, so a following oexec reports 1003.
  if (found.parse_error != 0) {
    st.current.reset();
    st.ret.stmt_type = 0;
    return status_copy(cda, found.parse_error);
  }
  st.current = found;
  st.ret.stmt_type = found.stmt_type;
  return status_copy(cda, 0);
}

int oexec(oci_cda* cda) {
  record_call("oexec");
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 4;
  cda->rowcount = 0;
  state& st = S();
  st.ret.rows = 0;
  if (!st.current) return status_copy(cda, 1003);  // no statement parsed
  // A deferred parse error surfaces once, here or in odescr, and drops the statement like an
  // immediate one.
  if (int e = st.pending_parse_error; e != 0) {
    st.pending_parse_error = 0;
    st.current.reset();
    st.ret.stmt_type = 0;
    return status_copy(cda, e);
  }
  // An execute error keeps the statement, so a repeated oexec fails the same way.
  if (st.current->exec_error != 0) return status_copy(cda, st.current->exec_error);
  st.executed = true;
  st.cancelled = false;
  st.next_row = 0;
  st.fetches = 0;
  // A DML statement reports its scripted row count at once; a query starts at 0 and counts up with
  // each fetch.
  if (!is_query()) st.ret.rows = st.current->rows;
  return status_copy(cda, 0);
}

int odescr(oci_cda* cda, std::int32_t pos, std::int32_t* size, std::int16_t* type, char* name,
           std::int32_t* name_len, std::int32_t* display_size, std::int16_t* precision,
           std::int16_t* scale, std::int16_t* null_ok) {
  record_call("odescr " + std::to_string(pos));
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 60;
  state& st = S();
  if (int e = st.pending_parse_error; e != 0) {
    st.pending_parse_error = 0;
    st.current.reset();
    st.ret.stmt_type = 0;
    return status_copy(cda, e);
  }
  // A position past the last column, or any position on a non-query, ends a describe loop with
  // OCI_ERR_END_OF_LIST.
  if (!is_query() || pos < 1 || static_cast<std::size_t>(pos) > st.current->columns.size()) {
    return status_copy(cda, OCI_ERR_END_OF_LIST);
  }
  const column& c = st.current->columns[static_cast<std::size_t>(pos - 1)];
  if (size != nullptr) *size = c.size;
  if (type != nullptr) *type = static_cast<std::int16_t>(c.type);
  if (name != nullptr && name_len != nullptr) {
    // name_len is in and out: the name is cut to the caller's room with no terminator, so room 4
    // for "EMPNO" gives "EMPN" and 4.
    std::int32_t n = std::min<std::int32_t>(*name_len, static_cast<std::int32_t>(c.name.size()));
    std::memcpy(name, c.name.data(), static_cast<std::size_t>(n));
    *name_len = n;
  }
  if (display_size != nullptr) {
    // What the library derives from type and size.
    switch (c.type) {
      case OCI_T_NUMBER:
        *display_size = 40;
        break;
      case OCI_T_DATE:
        *display_size = 75;
        break;
      case OCI_T_ROWID:
        *display_size = 18;
        break;
      case OCI_T_RAW:
        *display_size = std::min(2 * c.size, 255);
        break;
      default:
        *display_size = c.size;
    }
  }
  if (precision != nullptr) *precision = 0;
  if (scale != nullptr) *scale = 0;
  if (null_ok != nullptr) *null_ok = 1;
  return status_copy(cda, 0);
}

int odefin(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
           std::int32_t ext_type, std::int32_t scale, std::int16_t* indicator, const char* fmt,
           std::int32_t fmt_len, std::int32_t fmt_type, std::uint16_t* returned_len,
           std::uint16_t* column_rc) {
  record_call(
      "odefin " + std::to_string(pos) + " type=" + std::to_string(ext_type) +
      " len=" + std::to_string(buf_len) +
      (scale != -1 || fmt != nullptr || fmt_len != -1 || fmt_type != -1 ? " (format)" : ""));
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 8;
  state& st = S();
  // Errors here go through set_error, leaving rowcount and fntype as the last call set them.
  if (!is_query() || pos < 1 || static_cast<std::size_t>(pos) > st.current->columns.size()) {
    return set_error(cda, OCI_ERR_END_OF_LIST);
  }
  // Defining a position again replaces the earlier buffers.
  st.defines[pos] = {buf, buf_len, ext_type, indicator, returned_len, column_rc};
  return set_error(cda, 0);
}

namespace {
void (*wait_hook)() = nullptr;
}  // namespace

// The real library calls the hook before it waits for the server; any fetch
// here could have waited, so it runs before each.
void ocisetwaithook(void (*hook)()) {
  wait_hook = hook;
}

int ofetch(oci_cda* cda) {
  record_call("ofetch");
  // The hook runs before the cursor guard, so it fires even for a call that then fails.
  if (wait_hook) wait_hook();
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 12;
  state& st = S();
  if (!st.executed || st.cancelled || !is_query()) return status_copy(cda, 1002);
  const statement& q = *st.current;
  ++st.fetches;
  // Counting starts at 1, so fail_from_fetch 3 lets fetches 1 and 2 return rows and fails every
  // fetch from the third on.
  if (q.fail_from_fetch > 0 && st.fetches >= q.fail_from_fetch) {
    return status_copy(cda, q.fail_error);
  }
  // Past the last row the position does not move, so each later fetch also reports no data.
  if (st.next_row >= q.data.size()) return status_copy(cda, OCI_ERR_NO_DATA);
  const row& r = q.data[st.next_row++];
  int outcome = 0;
  for (auto& [pos, d] : st.defines) {
    const std::size_t i = static_cast<std::size_t>(pos - 1);
    // A row shorter than the column list reads as NULL in the missing columns; columns without a
    // define are never written.
    const value v = i < r.size() ? r[i] : std::nullopt;
    if (!v) {
      *d.indicator = -1;
      *d.returned_len = 0;
      *d.column_rc = OCI_ERR_NULL_VALUE;
      // A NULL sets the outcome only if nothing came before, while truncation always overrides, so
      // a row holding both reports truncation.
      if (outcome == 0) outcome = OCI_ERR_NULL_VALUE;
      continue;
    }
    const std::size_t room = static_cast<std::size_t>(d.len);
    // A value cut to its buffer has its length in the indicator, or -2 when the
    // length does not fit there.
    const auto cut = [&, &d = d](std::size_t full) {
      *d.indicator = full > 32767 ? OCI_IND_TOO_LONG : static_cast<std::int16_t>(full);
      *d.column_rc = OCI_ERR_TRUNCATED;
      outcome = OCI_ERR_TRUNCATED;
    };
    // LONG values get no terminator and may fill the whole buffer.
    if (d.type == OCI_T_LONG) {
      const std::size_t n = std::min(room, v->size());
      std::memcpy(d.buf, v->data(), n);
      *d.indicator = 0;
      *d.returned_len = static_cast<std::uint16_t>(n);
      *d.column_rc = 0;
      if (n < v->size()) cut(v->size());
      continue;
    }
    // NUL-terminated text: a value that does not fit is cut and flagged.
    if (room == 0) continue;
    // One byte is kept for the NUL: a 5-byte buffer and "ABCDEFG" give "ABCD", returned length 4,
    // indicator 7 and OCI_ERR_TRUNCATED.
    const std::size_t n = std::min(room - 1, v->size());
    std::memcpy(d.buf, v->data(), n);
    d.buf[n] = '\0';
    *d.returned_len = static_cast<std::uint16_t>(n);
    if (n < v->size()) {
      cut(v->size());
    } else {
      *d.indicator = 0;
      *d.column_rc = 0;
    }
  }
  // Rows with NULL or truncated columns still count as fetched.
  ++st.ret.rows;
  return status_copy(cda, outcome);
}

int oflng(oci_cda* cda, std::int32_t pos, unsigned char* buf, std::int32_t buf_len,
          std::int32_t ext_type, std::uint32_t* returned_len, std::int32_t offset) {
  record_call("oflng " + std::to_string(pos) + " len=" + std::to_string(buf_len) +
              " off=" + std::to_string(offset) + (ext_type != OCI_T_LONG ? " (type)" : ""));
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 58;
  state& st = S();
  // Works only on the row ofetch returned last, so it fails with 1002 before the first fetch.
  if (!st.executed || !is_query() || st.next_row == 0) return status_copy(cda, 1002);
  const row& r = st.current->data[st.next_row - 1];
  const std::size_t i = static_cast<std::size_t>(pos - 1);
  // 1007 covers a bad position, a NULL value and a negative offset alike; ext_type only changes
  // the log line.
  if (pos < 1 || i >= r.size() || !r[i] || offset < 0) return status_copy(cda, 1007);
  const std::string& v = *r[i];
  // An offset past the end yields zero bytes; a 10-byte value at offset 8 with a 5-byte buffer
  // gives 2 bytes.
  const std::size_t from = std::min(v.size(), static_cast<std::size_t>(offset));
  const std::size_t n = std::min(v.size() - from, static_cast<std::size_t>(buf_len));
  std::memcpy(buf, v.data() + from, n);
  *returned_len = static_cast<std::uint32_t>(n);
  return status_copy(cda, 0);
}

int ocan(oci_cda* cda) {
  record_call("ocan");
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 52;
  cda->rowcount = 0;
  // Defines and row position stay; only fetching stops until the next oexec.
  S().cancelled = true;
  return status_copy(cda, 0);
}

int oclose(oci_cda* cda) {
  record_call("oclose");
  int rc;
  if (!guard(cda, &rc)) return rc;
  cda->fncode = 16;
  // A failing close keeps the statement and the record as they were.
  if (S().data.close_error != 0) return set_error(cda, S().data.close_error);
  S().current.reset();
  clear(cda);
  return 0;
}

namespace {

int lda_call(oci_lda* lda, const char* name, int err) {
  record_call(name);
  // A record without the LDA check bytes gets the cursor error code.
  if (lda->check != OCI_LDA_CHECK) return lda_result(lda, OCI_ERR_INVALID_CURSOR);
  return lda_result(lda, err);
}

}  // namespace

int ocom(oci_lda* lda) {
  return lda_call(lda, "ocom", S().data.commit_error);
}

int orol(oci_lda* lda) {
  return lda_call(lda, "orol", S().data.rollback_error);
}

int ologof(oci_lda* lda) {
  bool was_on = lda->check == OCI_LDA_CHECK;
  int rc = lda_call(lda, "ologof", S().data.logoff_error);
  // Sessions drop only when the LDA was logged on and the logoff succeeded.
  if (rc == 0 && was_on) {
    clear(lda);
    --S().sessions;
  }
  return rc;
}

// Only logs the mode and always succeeds.
int opinit(std::uint32_t mode) {
  record_call("opinit " + std::to_string(mode));
  return 0;
}

// No message files behind the scripted interface: a text of the real form will do.
// The library's offer to run a query with its parse changes no record here: the
// calls report what they would report without it.
int ocitextrows(oci_cda* cda) {
  // Writes no log line and, past the guard, leaves the record untouched.
  int rc;
  if (!guard(cda, &rc)) return rc;
  return 0;
}

int ocilem(int err, char* buf, std::size_t size) {
  if (size == 0) return 0;
  const int n = std::snprintf(buf, size, "ARD-%05d: scripted error\n", err);
  // Returns the characters written without the NUL: size 8 gives 7 whatever the full message
  // length.
  return std::min(n, static_cast<int>(size) - 1);
}
