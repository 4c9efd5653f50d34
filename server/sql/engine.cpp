/*
 * Binds a database dialect onto SQLite: each session gets its own connection, set up with dialect
 * functions, collations, an authorizer and hooks, while a shared SharedDb holds the file path,
 * limits, session count, schema generation, write queue and a separate connection for user
 * verifiers. sqlite_create writes a new file and then calls sqlite_open, which checks the file
 * with a first connection, upgrades old conversion triggers, opens the users' connection and
 * migrates any legacy users file. open_session then counts and opens one Conn per client. A write
 * transaction starts only after the Conn has a turn in the shared WriteQueue. The turn ends
 * through commit, rollback or the rollback hook, so only one session writes at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sstream>

#include "core/kgd/kgd.h"
#include "decimal.h"
#include "internal.h"

namespace srvsql {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// sqlite_create refuses a folder that already holds either this file or kUsersFile.
constexpr const char* kDbFile = "redori.db";
constexpr const char* kUsersFile = "users";
// read_users stops reading once this many bytes have gathered and then rejects the whole file.
constexpr std::size_t kUsersFileMax = 1 << 20;

// Doubles each double quote inside the name, so a"b becomes "a""b". Trigger and table names can
// then be spliced into generated SQL.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The message is kFunctionErrorTag, the code zero-padded to five digits, a space and
// error_text(code). For example, code 1722 gives the tag followed by "01722 ". snprintf cuts
// anything past 95 bytes.
void raise(sqlite3_context* ctx, int code) {
  char msg[96];
  std::snprintf(msg, sizeof msg, "%s%05d %.*s", kFunctionErrorTag, code,
                static_cast<int>(error_text(code).size()), error_text(code).data());
  sqlite3_result_error(ctx, msg, -1);
}

// open_conn registers every function with the Conn pointer as user data, so this recovers the
// session's connection.
Conn* conn_of(sqlite3_context* ctx) {
  return static_cast<Conn*>(sqlite3_user_data(ctx));
}

// sqlite3_value_text is called before sqlite3_value_bytes so the length is that of the text form,
// including for numbers converted to text. A NULL value gives an empty view.
std::string_view text_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

// date_to_text returns the length it wrote into the 20-byte buffer. The buffer is local, so SQLite
// must copy it (SQLITE_TRANSIENT).
void result_date(sqlite3_context* ctx, const DateFields& d) {
  char buf[20];
  const std::size_t n = date_to_text(d, buf);
  sqlite3_result_text(ctx, buf, static_cast<int>(n), SQLITE_TRANSIENT);
}

// Reads a client's date text: the stored form as it stands, anything else
// through the session's parser.
int read_date(Conn* c, std::string_view text, std::string_view format, DateFields& out) {
  // Text already in the stored form is accepted only when no explicit format is given. With a
  // format, the session's parser always decides.
  if (format.empty() && date_from_text(text, out)) return kOk;
  // With no format from the caller, the session's NLS_DATE_FORMAT is used if set; otherwise the
  // parser gets an empty format.
  if (format.empty()) {
    const auto it = c->settings.find("NLS_DATE_FORMAT");
    if (it != c->settings.end()) format = it->second;
  }
  const int rc = c->date_parser(text, format, out);
  // The parser may report success for fields that date_valid rejects; those become kBadYear.
  if (rc == kOk && !date_valid(out)) return kBadYear;
  return rc;
}

// Uses the server process's local time. tm_year counts from 1900 and tm_mon from zero, hence the
// two adjustments.
void fn_sysdate(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  result_date(ctx, DateFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec});
}

void fn_user(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::string& user = conn_of(ctx)->user;
  sqlite3_result_text(ctx, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
}

// Only an integer rowid is turned into its 18-character text; any other type gives NULL.
void fn_rowid(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) return sqlite3_result_null(ctx);
  char buf[18];
  rowid_text(sqlite3_value_int64(argv[0]), buf);
  sqlite3_result_text(ctx, buf, 18, SQLITE_TRANSIENT);
}

// Text that rowid_parse accepts becomes the integer rowid. Anything else becomes NULL, which
// compares equal to no row.
void fn_rowid_in(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int64_t v = 0;
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT && rowid_parse(text_arg(argv[0]), v))
    return sqlite3_result_int64(ctx, v);
  sqlite3_result_null(ctx);  // matches no row
}

// A NULL date is NULL, and a number raises kInconsistentTypes. The one-argument form passes an
// empty format, so read_date falls back to the stored form and then the session format.
void fn_to_date(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return raise(ctx, kInconsistentTypes);
  const std::string_view fmt = argc > 1 ? text_arg(argv[1]) : std::string_view();
  DateFields d;
  if (const int rc = read_date(conn_of(ctx), text_arg(argv[0]), fmt, d)) return raise(ctx, rc);
  result_date(ctx, d);
}

// The second argument is returned as is, so NVL(NULL, NULL) is NULL.
void fn_nvl(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_value(ctx, sqlite3_value_type(argv[0]) == SQLITE_NULL ? argv[1] : argv[0]);
}

// LPAD/RPAD(text, n [, pad]): text cut or padded to n characters (bytes here).
void pad(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool left) {
  // A NULL text or length gives NULL, and so does a length of zero or less.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
    return sqlite3_result_null(ctx);
  const int64_t n = sqlite3_value_int64(argv[1]);
  if (n <= 0) return sqlite3_result_null(ctx);
  // The requested length is checked against the connection's max_value before any memory is
  // reserved.
  if (n > conn_of(ctx)->limits.max_value) return raise(ctx, kTooLong);
  const std::string_view text = text_arg(argv[0]);
  const std::string_view fill = argc > 2 ? text_arg(argv[2]) : std::string_view(" ");
  const auto len = static_cast<std::size_t>(n);
  std::string out;
  // Text at least n bytes long is cut to n. An empty fill returns the shorter text unpadded.
  if (text.size() >= len || fill.empty()) {
    out = text.substr(0, len);
  } else {
    // The fill repeats and is cut to the exact gap. For example, LPAD('ab', 5, 'xy') needs 3
    // bytes, takes "xy" then "x", and gives "xyxab".
    std::string padding;
    padding.reserve(len - text.size());
    while (padding.size() < len - text.size())
      padding.append(fill.substr(0, len - text.size() - padding.size()));
    out = left ? padding + std::string(text) : std::string(text) + padding;
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void fn_lpad(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  pad(ctx, argc, argv, true);
}
void fn_rpad(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  pad(ctx, argc, argv, false);
}

// TO_NUMBER(text): the exact decimal text of a number.
void fn_to_number(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Integers and floats pass through unchanged. Text is normalised with no precision and no scale,
  // so " 012.50 " becomes "12.5".
  const int type = sqlite3_value_type(argv[0]);
  if (type == SQLITE_NULL || type == SQLITE_INTEGER || type == SQLITE_FLOAT)
    return sqlite3_result_value(ctx, argv[0]);
  std::string out;
  if (const int rc = decimal_normalize(text_arg(argv[0]), 0, kNoScale, out)) return raise(ctx, rc);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// DECODE(expr, search, result [, search, result]... [, default]); a NULL
// search matches a NULL expression.
void fn_decode(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A value is matched by the lambda below. Search and result arguments come in pairs from index
  // 1; an odd argument left over is the default.
  sqlite3_value* e = argv[0];
  auto same = [&](sqlite3_value* v) {
    const int te = sqlite3_value_type(e), tv = sqlite3_value_type(v);
    // NULL matches only NULL, unlike SQL's =.
    if (te == SQLITE_NULL || tv == SQLITE_NULL) return te == tv;
    const bool ne = te == SQLITE_INTEGER || te == SQLITE_FLOAT;
    const bool nv = tv == SQLITE_INTEGER || tv == SQLITE_FLOAT;
    // When either side is a number, both are compared by value as decimal text, so 1 matches
    // '1.0'. Text that is not a number never matches a number.
    if (ne || nv) {
      const std::string_view a = text_arg(e), b = text_arg(v);
      return is_decimal(a) && is_decimal(b) && decimal_compare(a, b) == 0;
    }
    // Two non-numeric values compare bytewise as text.
    return text_arg(e) == text_arg(v);
  };
  int i = 1;
  for (; i + 1 < argc; i += 2)
    if (same(argv[i])) return sqlite3_result_value(ctx, argv[i + 1]);
  // For DECODE(x, 1, 'a', 'b'), argc is 4, so the loop stops at i = 3 and argv[3] is the default.
  if (i < argc) return sqlite3_result_value(ctx, argv[i]);
  sqlite3_result_null(ctx);
}

// redori_in(value, kind, a, b): the check and conversion of a value stored in
// a column of the dialect's types (see values.h). Errors abort the statement.
void fn_in(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  const int type = sqlite3_value_type(v);
  // The empty text is stored as NULL, as clients of the dialect expect.
  if (type == SQLITE_NULL || (type == SQLITE_TEXT && sqlite3_value_bytes(v) == 0))
    return sqlite3_result_null(ctx);
  // The first character of kind picks the conversion, and a and b are its two numeric parameters.
  // An unknown or empty kind stores the value unchanged.
  const std::string_view kind = text_arg(argv[1]);
  const int a = sqlite3_value_int(argv[2]), b = sqlite3_value_int(argv[3]);
  switch (kind.empty() ? 0 : kind[0]) {
    case 'V': {
      // The limit a counts bytes of the value's text or blob form.
      if (sqlite3_value_bytes(v) > a) return raise(ctx, kValueTooLarge);
      return sqlite3_result_value(ctx, v);
    }
    case 'C': {
      const std::string_view s = text_arg(v);
      // Text longer than a is kept only if everything past a is blanks, and it is then cut to a.
      // For a = 3, "ab  " has its last non-blank at index 1 and becomes "ab ". An all-blank text
      // has npos from find_last_not_of, which wraps to 0, so it is also cut.
      if (static_cast<int>(s.size()) > a) {
        // Trailing blanks beyond the size are dropped, like the padding itself.
        if (s.find_last_not_of(' ') + 1 > static_cast<std::size_t>(a))
          return raise(ctx, kValueTooLarge);
        return sqlite3_result_text(ctx, s.data(), a, SQLITE_TRANSIENT);
      }
      // Shorter text is padded with blanks to exactly a bytes.
      std::string padded(s);
      padded.resize(static_cast<std::size_t>(a), ' ');
      return sqlite3_result_text(ctx, padded.data(), a, SQLITE_TRANSIENT);
    }
    case 'N': {
      char buf[64];
      std::string_view in;
      // An integer is written with to_chars so all its digits reach decimal_normalize. Blobs are
      // rejected.
      if (type == SQLITE_INTEGER) {
        const auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_value_int64(v));
        in = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
      } else if (type == SQLITE_FLOAT || type == SQLITE_TEXT) {
        // A double as the column's text affinity writes it (15 digits), as
        // it is stored when it reaches the column unconverted.
        in = text_arg(v);
      } else {
        return raise(ctx, kInvalidNumber);
      }
      std::string out;
      // a and b go to decimal_normalize as precision and scale. Its error codes become the
      // statement's error.
      if (const int rc = decimal_normalize(in, a, b, out)) return raise(ctx, rc);
      return sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
    }
    case 'D': {
      // The column's numeric affinity makes a number of a text that reads as
      // one, and a number is no date.
      if (type != SQLITE_TEXT || sqlite3_value_numeric_type(v) != SQLITE_TEXT)
        return raise(ctx, kInconsistentTypes);
      DateFields d;
      if (const int rc = read_date(conn_of(ctx), text_arg(v), {}, d)) return raise(ctx, rc);
      return result_date(ctx, d);
    }
    case 'R': {
      // A blob is only checked against a bytes.
      if (type == SQLITE_BLOB) {
        if (sqlite3_value_bytes(v) > a) return raise(ctx, kValueTooLarge);
        return sqlite3_result_value(ctx, v);
      }
      if (type != SQLITE_TEXT) return raise(ctx, kInconsistentTypes);
      const std::string_view s = text_arg(v);
      // Hex text: an odd count of digits has an implied leading zero.
      const std::size_t n = (s.size() + 1) / 2;
      if (n > static_cast<std::size_t>(a)) return raise(ctx, kValueTooLarge);
      std::string bytes(n, '\0');
      std::size_t at = s.size() % 2;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const int h = kgdhexdig(s[i]);
        if (h < 0) return raise(ctx, kInvalidHex);
        const std::size_t pos = (i + at) / 2;
        // Even positions (after the shift) set the high nibble of a fresh byte; odd positions OR
        // the low nibble into it.
        bytes[pos] =
            static_cast<char>(((i + at) % 2 ? bytes[pos] : 0) | (h << ((i + at) % 2 ? 0 : 4)));
      }
      return sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(n), SQLITE_TRANSIENT);
    }
    default:
      return sqlite3_result_value(ctx, v);
  }
}

// Whether the conversion triggers have work: not while a statement runs that
// converted what it stores itself.
void fn_net(sqlite3_context* ctx, int, sqlite3_value**) {
  // refresh_triggers puts redori_net() in every conversion trigger's WHEN clause, so setting
  // converting switches those triggers off for this connection.
  sqlite3_result_int(ctx, conn_of(ctx)->converting ? 0 : 1);
}

// decimal_compare puts every number before every non-number, orders numbers by value and orders
// non-numbers bytewise.
int collate_number(void*, int la, const void* a, int lb, const void* b) {
  return decimal_compare(
      std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(la)),
      std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(lb)));
}

// Stored dates are all in the stored form, which orders by itself; a client's
// text compared with a DATE column is read like text stored into one, so that
// "d = '13.12.2026'" means the date under the session's format.
int collate_date(void* arg, int la, const void* a, int lb, const void* b) {
  // The Conn comes from open_conn's registration and supplies the session's date format and
  // parser.
  Conn* c = static_cast<Conn*>(arg);
  const std::string_view x(static_cast<const char*>(a), static_cast<std::size_t>(la));
  const std::string_view y(static_cast<const char*>(b), static_cast<std::size_t>(lb));
  DateFields dx, dy;
  // If either side does not read as a date, the two texts are compared as bytes.
  if (read_date(c, x, {}, dx) != kOk || read_date(c, y, {}, dy) != kOk) {
    const int r = x.compare(y);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  // Fields are compared from year down to second, so the first difference decides.
  const int kx[] = {dx.year, dx.month, dx.day, dx.hour, dx.minute, dx.second};
  const int ky[] = {dy.year, dy.month, dy.day, dy.hour, dy.minute, dy.second};
  for (int i = 0; i < 6; ++i)
    if (kx[i] != ky[i]) return kx[i] < ky[i] ? -1 : 1;
  return 0;
}

bool named(const char* a, std::string_view name) {
  return a != nullptr && ieq(a, name);
}

// Whether trigger is one of the conversion triggers of table.
bool conversion_trigger_of(const char* trigger, const char* table) {
  if (trigger == nullptr || table == nullptr) return false;
  const std::string_view t(trigger);
  for (const std::string_view prefix : {"redori$ins$", "redori$upd$"})
    if (t.size() > prefix.size() && ieq(t.substr(0, prefix.size()), prefix) &&
        ieq(t.substr(prefix.size()), table))
      return true;
  return false;
}

// Whether a table is one of the engine's own ("redori$..."), such as the users'.
bool engine_table(const char* table) {
  // The name must be longer than the seven-character prefix, so "redori$" alone is not an engine
  // table.
  return table != nullptr && std::strlen(table) > 7 && ieq(std::string_view(table, 7), "redori$");
}

int authorize(void* arg, int action, const char* a1, const char* a2, const char*, const char*) {
  Conn* c = static_cast<Conn*>(arg);
  // Statements run through exec, each_row, refresh_triggers and own_dual set internal, which skips
  // every check below.
  if (c->internal) return SQLITE_OK;
  // The engine's own tables are neither read nor changed by a client, in any way.
  switch (action) {
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_ANALYZE:
      if (engine_table(a1)) return SQLITE_DENY;
      break;
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
      if (engine_table(a2)) return SQLITE_DENY;
      break;
    default:
      break;
  }
  // Checks that apply whatever the table: the actions denied outright, banned functions, trigger
  // names and the DUAL table.
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return named(a2, "load_extension") || named(a2, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
      // Dropping a table drops its triggers after the table itself was
      // authorized; the conversion triggers of that table may go with it.
      if (!c->dropping_table.empty() && named(a2, c->dropping_table) &&
          conversion_trigger_of(a1, a2))
        return SQLITE_OK;
      // Any other trigger whose name starts with "redori$" cannot be created or dropped by a
      // client.
      return a1 != nullptr && std::strncmp(a1, "redori$", 7) == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
      // DUAL cannot be dropped, and its rows cannot be inserted, updated or deleted; reading it
      // stays allowed.
      if (named(a1, "DUAL")) return SQLITE_DENY;
      c->dropping_table = a1 != nullptr ? a1 : "";
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return named(a1, "DUAL") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      return named(a2, "DUAL") ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// SQLite rolled the transaction back (also after an error): the write lock's turn
// is over.
void on_rollback(void* arg) {
  // WriteQueue::leave does nothing unless this connection holds the turn, so a rollback without a
  // turn is harmless.
  static_cast<Conn*>(arg)->leave_write();
}

// Runs every kProgressSteps steps of a statement, so a short call never
// reaches it: the call's time bound and the client's break.
constexpr int kProgressSteps = 10000;
// A zero time point means no deadline. A nonzero return makes SQLite stop the running statement
// with SQLITE_INTERRUPT.
int on_progress(void* arg) {
  const Conn* c = static_cast<const Conn*>(arg);
  if (c->deadline != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() > c->deadline)
    return 1;
  return c->break_probe && c->break_probe() ? 1 : 0;
}

// Records the last changed rowid and that some row changed. own_dual saves and restores both
// around its own insert.
void on_update(void* arg, int, const char*, const char*, sqlite3_int64 rowid) {
  Conn* c = static_cast<Conn*>(arg);
  c->last_rowid = rowid;
  c->touched = true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

using UserMap = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// O_NOFOLLOW makes the open fail on a symbolic link, and that failure is kIoError.
int read_users(const fs::path& path, UserMap& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kIoError;
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < kUsersFileMax)
    data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A read error, or a file that reached kUsersFileMax bytes, rejects the file as a whole.
  if (n < 0 || data.size() >= kUsersFileMax) return kIoError;
  std::istringstream in(data);
  std::string name, hex;
  // Reads whitespace-separated pairs of name and hex verifier. Invalid names, odd-length hex and
  // bad hex digits skip only that pair, and a later duplicate name replaces an earlier one.
  while (in >> name >> hex) {
    if (!Database::valid_user_name(name) || hex.size() % 2) continue;
    std::vector<uint8_t> bytes;
    bool ok = true;
    for (std::size_t i = 0; i < hex.size() && ok; i += 2) {
      const int h = kgdhexdig(hex[i]), l = kgdhexdig(hex[i + 1]);
      ok = h >= 0 && l >= 0;
      bytes.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    if (ok) out[name] = std::move(bytes);
  }
  return kOk;
}

// The users' table: only the engine's own connection reaches it, through the
// statements below; the authorizer keeps every client away from "redori$" tables.
constexpr const char* kUsersTable =
    "CREATE TABLE IF NOT EXISTS \"redori$users\" "
    "(NAME TEXT PRIMARY KEY, VERIFIER BLOB NOT NULL) WITHOUT ROWID";

// Runs one statement on the users' connection with the name (and verifier) bound;
// returns SQLite's result code and, through changes, the rows it touched.
int users_stmt(sqlite3* db, const char* sql, std::string_view name,
               std::span<const uint8_t> verifier, std::vector<uint8_t>* out, int* changes) {
  // Always binds the name to ?1. The verifier goes to ?2 only when the statement has one, so
  // SELECT and DELETE ignore it.
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st) >= 2)
    rc = sqlite3_bind_blob(st, 2, verifier.data(), static_cast<int>(verifier.size()),
                           SQLITE_TRANSIENT);
  // Steps once. The result is SQLITE_ROW, SQLITE_DONE or an error, and callers tell success apart
  // by that code.
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW && out != nullptr) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    // The blob is copied before finalize, because its pointer is invalid once the statement is
    // gone.
    out->assign(p, p + sqlite3_column_bytes(st, 0));
  }
  if (changes != nullptr) *changes = sqlite3_changes(db);
  sqlite3_finalize(st);
  return rc;
}

// Brings the users of an older data folder's "users" file into the table, all in
// one transaction with the table's creation, then sets the file aside as
// "users.migrated". Rows already there win: after a crash before the rename, the
// file is read again and nothing changed since is undone.
int migrate_users(sqlite3* db, const fs::path& dir) {
  // symlink_status counts a link as present, so a linked users file reaches read_users and fails
  // there rather than being skipped.
  const fs::path file = dir / kUsersFile;
  std::error_code ec;
  const bool have_file = fs::exists(fs::symlink_status(file, ec));
  UserMap users;
  if (have_file)
    if (const int rc = read_users(file, users)) return rc;
  // BEGIN IMMEDIATE takes the write lock, so table creation and every insert commit or roll back
  // together.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kUsersTable, nullptr, nullptr, nullptr);
  for (auto it = users.begin(); rc == SQLITE_OK && it != users.end(); ++it) {
    rc = users_stmt(db, "INSERT OR IGNORE INTO \"redori$users\" VALUES (?1, ?2)", it->first,
                    it->second, nullptr, nullptr);
    // INSERT OR IGNORE returns SQLITE_DONE for both new and already-present names.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return kIoError;
  }
  // The rename comes only after the commit, so the file is set aside only once its users are in
  // the table.
  if (have_file && ::rename(file.c_str(), (dir / "users.migrated").c_str()) != 0) return kIoError;
  return kOk;
}

}  // namespace

// ---- connection ----------------------------------------------------------

namespace detail {

bool WriteQueue::enter(const void* who, int ms, const std::atomic<bool>& stop,
                       const std::function<bool()>* probe) {
  std::unique_lock lk(mu_);
  // The current holder re-enters without waiting. Others queue in arrival order and go only when
  // nobody holds the turn and they are first in line.
  if (holder_ == who) return true;
  line_.push_back(who);
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as zero, so the wait ends at the first check that fails.
  const auto until = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  bool stopped = false;
  auto go = [&] { return stop || (holder_ == nullptr && line_.front() == who); };
  bool mine = go();
  // With a probe, the wait is cut in slices so that a break ends it.
  while (!mine && !stopped) {
    // Each slice is at most 20 ms with a probe, otherwise the whole wait. A slice that reaches the
    // deadline ends the loop.
    const auto slice =
        probe ? std::min(until, Clock::now() + std::chrono::milliseconds(20)) : until;
    mine = cv_.wait_until(lk, slice, go);
    if (mine || slice >= until) break;
    // The lock is released while the probe runs, so a slow probe does not hold up leave or other
    // waiters.
    lk.unlock();
    stopped = (*probe)();
    lk.lock();
  }
  // The waiter always leaves the line, whether it won or gave up.
  line_.erase(std::find(line_.begin(), line_.end(), who));
  // When stop is set the caller loses even if the turn was free. A waiter that gives up wakes the
  // rest, because the next in line may now be at the front.
  if (!mine || stop || stopped) {
    cv_.notify_all();  // the next in line may be free to go now
    return false;
  }
  holder_ = who;
  return true;
}

// Only the holder can release the turn; a stray leave from another connection is ignored.
void WriteQueue::leave(const void* who) {
  {
    std::lock_guard lk(mu_);
    if (holder_ != who) return;
    holder_ = nullptr;
  }
  cv_.notify_all();
}

void WriteQueue::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

Conn::~Conn() {
  if (db != nullptr) {
    // The transaction is rolled back and the statement cache emptied before the connection is
    // closed.
    rollback();
    cache.clear();
    sqlite3_close_v2(db);
  }
  // shared is set in open_conn even when opening fails, so every counted session is given back
  // here along with any write turn.
  if (shared) {
    shared->writers.leave(this);
    shared->sessions.fetch_sub(1);
  }
}

int Conn::exec(const std::string& sql) {
  // The previous internal value is restored, so an exec nested inside internal work leaves the
  // outer state intact.
  const bool was = internal;
  internal = true;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  internal = was;
  return rc;
}

int Conn::enter_write() {
  // stop_wait is reset for each wait. The probe records whether the client's break ended the wait,
  // so a break or interrupt gives SQLITE_INTERRUPT and a timeout gives SQLITE_BUSY.
  stop_wait = false;
  bool broken = false;
  const std::function<bool()> probe = [&] { return broken = break_probe && break_probe(); };
  if (!shared->writers.enter(this, limits.busy_timeout_ms, stop_wait, &probe))
    return stop_wait || broken ? SQLITE_INTERRUPT : SQLITE_BUSY;
  return SQLITE_OK;
}

void Conn::leave_write() {
  shared->writers.leave(this);
}

int Conn::begin_write() {
  // The queue turn comes first so that BEGIN IMMEDIATE does not contend in SQLite. If BEGIN fails,
  // the turn is handed back.
  if (const int rc = enter_write(); rc != SQLITE_OK) return rc;
  const int rc = exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) leave_write();
  return rc;
}

int Conn::begin_if_needed() {
  // Opens a transaction only when autocommit is off and none is open yet.
  if (autocommit || !sqlite3_get_autocommit(db)) return SQLITE_OK;
  return begin_write();
}

// The turn ends with the transaction, however it ends: by the engine's own
// COMMIT or ROLLBACK, or by SQLite rolling back after an error.
int Conn::commit() {
  // The turn is released only when the transaction really ended. A failed COMMIT that leaves it
  // open keeps the turn.
  const int rc = sqlite3_get_autocommit(db) ? SQLITE_OK : exec("COMMIT");
  if (sqlite3_get_autocommit(db)) leave_write();
  return rc;
}

int Conn::rollback() {
  const int rc = sqlite3_get_autocommit(db) ? SQLITE_OK : exec("ROLLBACK");
  if (sqlite3_get_autocommit(db)) leave_write();
  return rc;
}

namespace {
// Linear search that removes the match from the list, so a cached statement is held by one user at
// a time.
template <typename Key>
std::unique_ptr<Prepared> take_by(std::list<std::unique_ptr<Prepared>>& cache, Key key) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (key(**it)) {
      auto p = std::move(*it);
      cache.erase(it);
      return p;
    }
  }
  return nullptr;
}
}  // namespace

std::unique_ptr<Prepared> Conn::take(std::string_view sql) {
  return take_by(cache, [&](const Prepared& p) { return p.sql == sql; });
}

std::unique_ptr<Prepared> Conn::take_source(std::string_view text) {
  return take_by(cache, [&](const Prepared& p) { return p.source == text; });
}

void Conn::give_back(std::unique_ptr<Prepared> p) {
  // Only prepared SQL statements are kept. The newest goes to the front, and the oldest are
  // dropped from the back until the count fits statement_cache; a limit of zero keeps none.
  if (!p || p->stmt == nullptr || p->op != Op::Sql) return;
  sqlite3_reset(p->stmt);
  sqlite3_clear_bindings(p->stmt);
  cache.push_front(std::move(p));
  while (static_cast<int>(cache.size()) > limits.statement_cache) cache.pop_back();
}

void Conn::catch_up_schema() {
  // schema_generation is shared by all connections, so one load tells whether another session
  // changed the schema since this one last looked.
  const uint64_t now = shared->schema_generation.load();
  if (now == schema_seen) return;
  // SQLite reloads a changed schema when a statement starts reading; a
  // statement merely prepared would still be described from the old one.
  exec("SELECT count(*) FROM sqlite_master");
  // Cached statements were prepared against the old schema, so they are dropped.
  clear_cache();
  schema_seen = now;
}

// The session's own DUAL, found before the file's: a query of DUAL alone (the
// commonest round trip) then takes no read transaction of the file, and with
// it no lock calls into the system. Made with the first statement that names
// it rather than at the logon, which so reads no schema; where it cannot be
// made, the file's DUAL answers as before.
void Conn::own_dual() {
  // dual_made is set before trying, so a failed creation is not retried and the file's DUAL keeps
  // answering.
  if (dual_made) return;
  dual_made = true;
  // The insert fires on_update, so touched and last_rowid are saved first and restored afterwards.
  const bool was = internal, wrote = touched;
  const int64_t rowid = last_rowid;
  internal = true;
  exec("CREATE TEMP TABLE DUAL (DUMMY VARCHAR2(1)); INSERT INTO temp.DUAL VALUES ('X');");
  internal = was;
  touched = wrote;
  last_rowid = rowid;
}

void Conn::clear_cache() {
  cache.clear();
  // -1 makes the next writes_nested count again against the new schema.
  nested_writes = -1;
}

namespace {
// Runs an engine's own query with one text bound, row by row.
template <typename Row>
int each_row(Conn& c, const char* sql, const std::string& arg, Row row) {
  // Runs with internal set so the authorizer lets the engine's own queries through. SQLITE_STATIC
  // is enough because arg outlives the statement.
  const bool was = c.internal;
  c.internal = true;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st) > 0)
    sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_STATIC);
  // Each row goes to the callback, and a finished query reports SQLITE_OK. A failed prepare leaves
  // st null, and finalizing null does nothing.
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    row(st);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  c.internal = was;
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A NULL column reads as an empty string, so callers never get a null pointer.
const char* column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? p : "";
}
}  // namespace

bool Conn::columns_of(const std::string& table, std::vector<Column>& out) {
  out.clear();
  // The EXISTS clause restricts the result to tables in main or temp, matching the name without
  // regard to case. Views and unknown names give no rows, and so a false result.
  const int rc = each_row(
      *this,
      "SELECT name, type, dflt_value IS NOT NULL FROM pragma_table_info(?1) WHERE EXISTS "
      "(SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE "
      "UNION ALL SELECT 1 FROM temp.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE "
      "NOCASE)",
      table, [&](sqlite3_stmt* st) {
        Column col;
        col.name = column_text(st, 0);
        // A declared type that type_from_decltype cannot read leaves the column with a default
        // TypeInfo.
        if (!type_from_decltype(column_text(st, 1), col.type)) col.type = TypeInfo{};
        col.has_default = sqlite3_column_int(st, 2) != 0;
        out.push_back(std::move(col));
      });
  return rc == SQLITE_OK && !out.empty();
}

// A client's trigger, or a foreign key that cascades or sets a default,
// writes rows that no statement of the client names: there the conversion
// triggers keep doing the work.
bool Conn::writes_nested() {
  if (nested_writes < 0) {
    // n starts at 1, so a failed count also reports nested writes and keeps the triggers doing the
    // conversion.
    int n = 1;
    const int rc = each_row(
        *this,
        "SELECT count(*) FROM (SELECT type, name, sql FROM main.sqlite_master UNION ALL "
        "SELECT type, name, sql FROM temp.sqlite_master) WHERE (type = 'trigger' AND name NOT "
        "LIKE 'redori$%') OR (type = 'table' AND sql LIKE '%REFERENCES%' AND (sql LIKE "
        "'%CASCADE%' OR sql LIKE '%SET%DEFAULT%'))",
        {}, [&](sqlite3_stmt* st) { n = sqlite3_column_int(st, 0); });
    nested_writes = rc == SQLITE_OK && n == 0 ? 0 : 1;
  }
  return nested_writes != 0;
}

// Finds tables whose insert conversion trigger lacks the redori_net() gate. Both triggers of each
// are rebuilt in one transaction, all or none.
int upgrade_triggers(Conn& c) {
  std::vector<std::string> tables;
  int rc = each_row(c,
                    "SELECT tbl_name FROM main.sqlite_master WHERE type = 'trigger' AND name "
                    "LIKE 'redori$ins$%' AND sql NOT LIKE '%redori_net()%'",
                    {}, [&](sqlite3_stmt* st) { tables.emplace_back(column_text(st, 0)); });
  if (rc != SQLITE_OK || tables.empty()) return rc;
  rc = c.exec("BEGIN IMMEDIATE");
  for (const std::string& t : tables)
    if (rc == SQLITE_OK) rc = c.refresh_triggers(t);
  if (rc == SQLITE_OK) return c.exec("COMMIT");
  c.exec("ROLLBACK");
  return rc;
}

// Drops both conversion triggers of the table, whether or not they exist.
int Conn::drop_triggers(const std::string& table) {
  return exec("DROP TRIGGER IF EXISTS " + quote_ident("redori$ins$" + table) +
              "; DROP TRIGGER IF EXISTS " + quote_ident("redori$upd$" + table) + ";");
}

// Rebuilds the triggers from the table's current columns, after dropping the old ones.
int Conn::refresh_triggers(const std::string& table) {
  int rc = drop_triggers(table);
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* st = nullptr;
  // The table-valued pragma prepares its own statement while it runs.
  struct Internal {
    bool& flag;
    explicit Internal(bool& f) : flag(f) { flag = true; }
    ~Internal() { flag = false; }
  } guard(internal);
  // The third column tells whether a temp table of that name exists, which decides between CREATE
  // TEMP TRIGGER and CREATE TRIGGER.
  rc = sqlite3_prepare_v2(db,
                          "SELECT name, type, (SELECT count(*) FROM temp.sqlite_master "
                          "WHERE type = 'table' AND name = ?1) FROM pragma_table_info(?1)",
                          -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  std::string when, set, cols;
  bool temp = false;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto* decl = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    temp = sqlite3_column_int(st, 2) > 0;
    TypeInfo ti;
    // Columns with no name, an unreadable type or a conversion kind of 0 get no conversion.
    if (name == nullptr || !type_from_decltype(decl, ti) || ti.conv == 0) continue;
    const std::string col = quote_ident(name);
    char args[64];
    // For a column with conv 'N', arg1 10 and arg2 2, args is ",'N',10,2)", which closes the call
    // started in conv.
    std::snprintf(args, sizeof args, ",'%c',%d,%d)", ti.conv, ti.arg1, ti.arg2);
    const std::string conv = "redori_in(NEW." + col + args;
    // The trigger fires only when converting would change a stored value. COLLATE BINARY makes the
    // comparison exact even where the column declares redori_number or redori_date.
    when += (when.empty() ? "" : " OR ") + conv + " IS NOT NEW." + col + " COLLATE BINARY";
    cols += (cols.empty() ? "" : ", ") + col;
    set += (set.empty() ? "" : ", ") + col + " = " + conv;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return rc;
  // A table with no convertible columns gets no triggers.
  if (when.empty()) return SQLITE_OK;
  when = "redori_net() AND (" + when + ")";
  const std::string t = quote_ident(table);
  // The row is rewritten in place by rowid. recursive_triggers is off, so this UPDATE does not
  // fire the update trigger again, which is itself limited to the converted columns.
  const std::string body = " BEGIN UPDATE " + t + " SET " + set + " WHERE rowid = NEW.rowid; END;";
  const std::string create = temp ? "CREATE TEMP TRIGGER " : "CREATE TRIGGER ";
  return exec(create + quote_ident("redori$ins$" + table) + " AFTER INSERT ON " + t + " WHEN " +
              when + body + create + quote_ident("redori$upd$" + table) + " AFTER UPDATE OF " +
              cols + " ON " + t + " WHEN " + when + body);
}

int open_conn(const std::shared_ptr<SharedDb>& shared, std::shared_ptr<Conn>& out) {
  auto c = std::make_shared<Conn>();
  c->limits = shared->limits;
  // Recording the current generation means the first catch_up_schema does nothing.
  c->schema_seen = shared->schema_generation.load();
  // A session's connection serves one thread at a time; the one call from
  // another thread, sqlite3_interrupt, needs no lock. Without SQLite's own
  // mutex, reading a fetched row's columns takes none per value.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(shared->file.c_str(), &c->db, flags, nullptr);
  // The caller has already counted this session, so the destructor gives the count back even when
  // the open fails.
  c->shared = shared;  // counted from here: the destructor gives the slot back
  std::string detail;
  bool syntax;
  if (rc != SQLITE_OK) return map_sqlite(c->db, rc, detail, syntax);
  sqlite3* db = c->db;
  // Extended result codes give map_sqlite the detailed error codes.
  sqlite3_extended_result_codes(db, 1);
  int ignored;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &ignored);
  // With double-quoted string literals off, a double-quoted name is always an identifier, as
  // quote_ident expects.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, &ignored);
  const Limits& l = shared->limits;
  // Allowing no attached databases keeps every statement on this one file.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // Rewriting may lengthen a statement a little; the client's text was bounded.
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH,
                static_cast<int>(std::min<std::size_t>(l.max_statement * 2 + 65536, 1 << 30)));
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, l.max_columns);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, l.max_binds);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, l.max_value);
  sqlite3_busy_timeout(db, l.busy_timeout_ms);
  Conn* self = c.get();
  // Functions whose result depends on time, the session or its settings are registered without
  // SQLITE_DETERMINISTIC. SQLITE_INNOCUOUS lets all of them run under the untrusted-schema
  // setting.
  const int det = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  const int nondet = SQLITE_UTF8 | SQLITE_INNOCUOUS;
  rc = sqlite3_create_function(db, "redori_in", 4, nondet, self, fn_in, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "redori_sysdate", 0, nondet, self, fn_sysdate, nullptr,
                                 nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "redori_net", 0, nondet, self, fn_net, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "redori_user", 0, nondet, self, fn_user, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "redori_rowid", 1, det, self, fn_rowid, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc =
        sqlite3_create_function(db, "redori_rowid_in", 1, det, self, fn_rowid_in, nullptr, nullptr);
  // to_date is registered for one and two arguments, lpad and rpad for two and three, and decode
  // for any count.
  for (int n = 1; n <= 2 && rc == SQLITE_OK; ++n)
    rc = sqlite3_create_function(db, "to_date", n, nondet, self, fn_to_date, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "nvl", 2, det, self, fn_nvl, nullptr, nullptr);
  for (int n = 2; n <= 3 && rc == SQLITE_OK; ++n) {
    rc = sqlite3_create_function(db, "lpad", n, det, self, fn_lpad, nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function(db, "rpad", n, det, self, fn_rpad, nullptr, nullptr);
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "to_number", 1, det, self, fn_to_number, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "decode", -1, det, self, fn_decode, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_collation(db, "redori_number", SQLITE_UTF8, nullptr, collate_number);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_collation(db, "redori_date", SQLITE_UTF8, self, collate_date);
  // Recursive triggers stay off so the conversion trigger's UPDATE does not fire itself. Foreign
  // keys are enforced.
  if (rc == SQLITE_OK) rc = c->exec("PRAGMA recursive_triggers = OFF; PRAGMA foreign_keys = ON;");
  if (rc != SQLITE_OK) return map_sqlite(db, rc, detail, syntax);
  // Hooks are set only once setup succeeded; on failure the Conn is destroyed and out is left
  // untouched.
  sqlite3_set_authorizer(db, authorize, self);
  sqlite3_update_hook(db, on_update, self);
  sqlite3_rollback_hook(db, on_rollback, self);
  sqlite3_progress_handler(db, kProgressSteps, on_progress, self);
  out = std::move(c);
  return kOk;
}

}  // namespace detail

// ---- database ------------------------------------------------------------

const fs::path& SqliteDatabase::dir() const {
  return db_->dir;
}
const Limits& SqliteDatabase::limits() const {
  return db_->limits;
}

int detail::sqlite_create(const fs::path& dir, const Limits& limits,
                          std::unique_ptr<Database>& out) {
  // An existing database or a legacy users file means the folder is already in use.
  std::error_code ec;
  if (fs::exists(dir / kDbFile, ec) || fs::exists(dir / kUsersFile, ec)) return kNameInUse;
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec)) return kIoError;
    // A newly made folder is restricted to its owner.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  sqlite3* db = nullptr;
  const fs::path file = fs::absolute(dir / kDbFile, ec);
  if (ec) return kIoError;
  int rc =
      sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // WAL mode is set once in the file. The file's DUAL table gets its single row 'X'.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db,
                      "PRAGMA journal_mode = WAL;"
                      "CREATE TABLE DUAL (DUMMY VARCHAR2(1));"
                      "INSERT INTO DUAL VALUES ('X');",
                      nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return kIoError;
  ::chmod(file.c_str(), 0600);
  // The file is closed and then opened like any existing one, so both paths share the same checks.
  return sqlite_open(dir, limits, out);  // which makes the users' table
}

int detail::sqlite_open(const fs::path& dir, const Limits& limits, std::unique_ptr<Database>& out) {
  auto shared = std::make_shared<SharedDb>();
  std::error_code ec;
  // Absolute, so that SQLite never reads the name as a "file:" URI.
  shared->dir = fs::absolute(dir, ec);
  if (ec) return kIoError;
  shared->file = shared->dir / kDbFile;
  shared->limits = limits;
  // The database must already exist as a regular file; sqlite_open creates nothing.
  if (!fs::is_regular_file(shared->file, ec)) return kIoError;
  {
    // A first connection proves the file is a database of ours.
    shared->sessions.fetch_add(1);
    std::shared_ptr<Conn> probe;
    const int rc = open_conn(shared, probe);
    if (rc != kOk) return rc;
    sqlite3_stmt* st = nullptr;
    probe->internal = true;
    // Preparing a query of DUAL checks that the file is a readable database with that table;
    // internal lets it past the authorizer.
    const int prc = sqlite3_prepare_v2(probe->db, "SELECT DUMMY FROM DUAL", -1, &st, nullptr);
    sqlite3_finalize(st);
    if (prc != SQLITE_OK) return kIoError;
    if (upgrade_triggers(*probe) != SQLITE_OK) return kIoError;
  }
  // The users' own connection, outside the authorizer's reach of clients.
  const int uflags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(shared->file.c_str(), &shared->users_db, uflags, nullptr) != SQLITE_OK)
    return kIoError;
  sqlite3_busy_timeout(shared->users_db, limits.busy_timeout_ms);
  if (const int rc = migrate_users(shared->users_db, shared->dir)) return rc;
  out = std::make_unique<SqliteDatabase>(std::move(shared));
  return kOk;
}

int SqliteDatabase::store_verifier(std::string_view user, std::span<const uint8_t> verifier,
                                   Store mode) {
  // Verifiers must be between 1 and 1024 bytes.
  if (!Database::valid_user_name(user)) return kInvalidLogon;
  if (verifier.empty() || verifier.size() > 1024) return kTooLong;
  // Store::New inserts only if the name is absent, Store::Existing updates only if present, and
  // any other mode inserts or replaces.
  const char* sql = mode == Store::New ? "INSERT OR IGNORE INTO \"redori$users\" VALUES (?1, ?2)"
                    : mode == Store::Existing
                        ? "UPDATE \"redori$users\" SET VERIFIER = ?2 WHERE NAME = ?1"
                        : "INSERT OR REPLACE INTO \"redori$users\" VALUES (?1, ?2)";
  std::lock_guard lock(db_->users_mutex);
  int changes = 0;
  if (users_stmt(db_->users_db, sql, upper(user), verifier, nullptr, &changes) != SQLITE_DONE)
    return kIoError;
  // No change means the name already existed for New and was missing for Existing.
  if (changes == 0) return mode == Store::New ? kNameInUse : kInvalidLogon;
  return kOk;
}

int SqliteDatabase::drop_user(std::string_view user) {
  if (!Database::valid_user_name(user)) return kInvalidLogon;
  std::lock_guard lock(db_->users_mutex);
  int changes = 0;
  // Names are stored upper-case, so the lookup uses the upper-cased name too.
  if (users_stmt(db_->users_db, "DELETE FROM \"redori$users\" WHERE NAME = ?1", upper(user), {},
                 nullptr, &changes) != SQLITE_DONE)
    return kIoError;
  return changes == 0 ? kInvalidLogon : kOk;
}

int SqliteDatabase::read_verifier(std::string_view user, std::vector<uint8_t>& out) const {
  if (!Database::valid_user_name(user)) return kInvalidLogon;
  std::lock_guard lock(db_->users_mutex);
  const int rc = users_stmt(db_->users_db, "SELECT VERIFIER FROM \"redori$users\" WHERE NAME = ?1",
                            upper(user), {}, &out, nullptr);
  // A row means found. SQLITE_DONE means no such user, and anything else is an I/O error.
  if (rc == SQLITE_ROW) return kOk;
  return rc == SQLITE_DONE ? kInvalidLogon : kIoError;
}

int SqliteDatabase::open_session(std::unique_ptr<Session>& out) {
  // fetch_add returns the count before this session. With max_sessions 10 and 10 open, it returns
  // 10, so the session is refused and the count undone.
  if (db_->sessions.fetch_add(1) >= db_->limits.max_sessions) {
    db_->sessions.fetch_sub(1);
    return kMaxSessions;
  }
  std::shared_ptr<Conn> conn;
  // If opening fails, the Conn's destructor has already undone the count.
  if (const int rc = open_conn(db_, conn)) return rc;
  out = std::make_unique<SqliteSession>(std::move(conn));
  return kOk;
}

// ---- session -------------------------------------------------------------

SqliteSession::~SqliteSession() {
  // Any open transaction is rolled back when the session ends.
  conn_->rollback();
}

bool SqliteSession::autocommit() const {
  return conn_->autocommit;
}

bool SqliteSession::in_transaction() const {
  return !sqlite3_get_autocommit(conn_->db);
}

namespace {
// last_ is cleared on every call, so it describes only the latest outcome.
int outcome_of(Conn& c, int rc, Outcome& last) {
  last = Outcome{};
  if (rc == SQLITE_OK) return kOk;
  bool syntax;
  last.code = map_sqlite(c.db, rc, last.detail, syntax);
  return last.code;
}
}  // namespace

int SqliteSession::set_autocommit(bool on) {
  // Turning autocommit on commits any open transaction first; if that fails, the mode stays as it
  // was. Turning it off commits nothing.
  const int rc = on ? outcome_of(*conn_, conn_->commit(), last_) : kOk;
  if (rc == kOk) conn_->autocommit = on;
  return rc;
}

int SqliteSession::commit() {
  return outcome_of(*conn_, conn_->commit(), last_);
}

int SqliteSession::rollback() {
  return outcome_of(*conn_, conn_->rollback(), last_);
}

// May run from another thread: it stops a wait in the write queue, wakes the waiters to see that,
// and stops a running statement.
void SqliteSession::interrupt() {
  conn_->stop_wait = true;
  conn_->shared->writers.wake();
  sqlite3_interrupt(conn_->db);
}

void SqliteSession::set_setting(std::string_view name, std::string_view value) {
  // Keys are stored upper-case, so lookups through setting match any spelling.
  conn_->settings[upper(name)] = std::string(value);
}

std::string_view SqliteSession::setting(std::string_view name) const {
  // Names are kept upper-case and asked for so: only another spelling is
  // turned into a new string.
  auto it = conn_->settings.find(name);
  if (it == conn_->settings.end() &&
      std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    it = conn_->settings.find(upper(name));
  return it == conn_->settings.end() ? std::string_view() : std::string_view(it->second);
}

bool SqliteSession::set_break_probe(BreakProbe probe) {
  conn_->break_probe = std::move(probe);
  return true;
}

void SqliteSession::set_date_parser(DateParser parser) {
  // An empty parser falls back to default_date_parser, so date_parser is never empty.
  conn_->date_parser = parser ? std::move(parser) : DateParser(default_date_parser);
}

void SqliteSession::set_user(std::string_view name) {
  conn_->user = upper(name);
}

void SqliteSession::set_busy_timeout(int ms) {
  // The timeout bounds both SQLite's own busy waits and the wait for a turn in the write queue in
  // enter_write.
  conn_->limits.busy_timeout_ms = ms;
  sqlite3_busy_timeout(conn_->db, ms);
}

int SqliteSession::open_cursor(std::unique_ptr<Cursor>& out) {
  last_ = Outcome{};
  // Refuses a new cursor once the connection's count reaches max_cursors, and records kMaxCursors
  // in last_.
  if (conn_->cursors >= conn_->limits.max_cursors) return last_.code = kMaxCursors;
  out = std::make_unique<SqliteCursor>(conn_);
  return kOk;
}

int SqliteSession::open_cursors() const {
  return conn_->cursors;
}

}  // namespace srvsql
