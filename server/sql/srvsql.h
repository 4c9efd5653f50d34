// srvsql: the SQL engine of redori-server. It owns the database directory and,
// behind one interface, the engine that holds the data and the users'
// verifiers: SQLite (a file in the directory) or PostgreSQL (reached with
// libpq), with one connection per session and its transaction and settings,
// and the cursors that parse, describe, execute and fetch statements of the
// server's dialect. Values leave raw and
// typed; converting them to a client's external types is the protocol half's
// job. Every entry returns a database error number (0 for success).
//
// Threads: a Database may be shared by any number of threads; a Session and its
// cursors are used by one thread at a time, except Session::interrupt().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace srvsql {

// Database error numbers the engine answers with (the texts: error_text()).
enum Err : int {
  kOk = 0,
  kUniqueViolated = 1,
  kMaxSessions = 18,
  kResourceBusy = 54,
  kDeadlock = 60,
  kInternal = 600,
  kInvalidSql = 900,
  kInvalidIdentifier = 904,
  kInvalidCharacter = 911,
  kTooManyValues = 913,
  kColumnAmbiguous = 918,
  kInvalidOption = 922,
  kInconsistentTypes = 932,
  kTableNotFound = 942,
  kNotEnoughValues = 947,
  kNameInUse = 955,
  kMaxCursors = 1000,
  kFetchOutOfSequence = 1002,
  kBindNotFound = 1006,
  kNotAllBound = 1008,
  kNotInSelectList = 1007,
  kCancelled = 1013,
  kInvalidLogon = 1017,
  kInsufficientPrivileges = 1031,
  kNoStatement = 1003,
  kNoDataFound = 1403,
  kNumericOverflow = 1426,
  kNullNotAllowed = 1400,
  kPrecisionTooLarge = 1438,
  kInvalidHex = 1465,
  kTooLong = 1704,
  kInvalidNumber = 1722,
  kTooManyColumns = 1792,
  kBadYear = 1841,
  kBadMonth = 1843,
  kBadDay = 1847,
  kBadHour = 1850,
  kBadMinute = 1851,
  kBadSecond = 1852,
  kDateFormatMismatch = 1861,
  kCheckViolated = 2290,
  kParentKeyNotFound = 2291,
  kChildRowsExist = 2292,
  kBadSessionOption = 2248,
  kOutOfMemory = 4030,
  kValueTooLarge = 12899,
  kIoError = 1115,
};

// Our message text for a database error number ("" when it is not ours).
std::string_view error_text(int code);

// Internal type codes of describe.
enum ColType : uint8_t {
  kVarchar2 = 1,
  kNumber = 2,
  kLong = 8,
  kRowid = 11,
  kDate = 12,
  kRaw = 23,
  kChar = 96,
};

// Statement type codes reported with every call (the SQL command code).
enum StmtType : uint8_t {
  kStmtNone = 0,
  kStmtCreateTable = 1,
  kStmtInsert = 2,
  kStmtSelect = 3,
  kStmtUpdate = 6,
  kStmtDelete = 7,
  kStmtCreateIndex = 9,
  kStmtDropIndex = 10,
  kStmtDropTable = 12,
  kStmtAlterTable = 15,
  kStmtCreateView = 21,
  kStmtDropView = 22,
  kStmtAlterSession = 42,
  kStmtCommit = 44,
  kStmtRollback = 45,
  kStmtSavepoint = 46,
  kStmtCreateTrigger = 59,
  kStmtDropTrigger = 61,
  kStmtTruncate = 85,
};

// Broken-down date: year negative before Christ (no year 0), hour 0..23.
struct DateFields {
  int year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads a client's date text under a format model into fields; returns 0 or a
// database error number. The format is TO_DATE's second argument, else the
// session's NLS_DATE_FORMAT (empty when none was set). It runs inside SQLite
// (triggers, comparisons) and must not throw.
using DateParser =
    std::function<int(std::string_view text, std::string_view format, DateFields& out)>;

// The built-in parser: reads only "YYYY-MM-DD HH24:MI:SS" (the time part may be
// left out), whatever format it is given.
int default_date_parser(std::string_view text, std::string_view format, DateFields& out);

// The 18-character text form of a row identifier, and back.
void rowid_text(int64_t rowid, char out[18]);
bool rowid_parse(std::string_view text, int64_t& out);

// Bounds on what one client can make the engine do.
struct Limits {
  std::size_t max_statement = 64 * 1024;  // bytes of SQL text
  int max_columns = 1000;                 // per table, select list, index
  int max_binds = 1000;                   // bind variables per statement
  int max_sessions = 64;                  // open sessions per database
  int max_cursors = 256;                  // open cursors per session
  int max_value = 16 * 1024 * 1024;       // bytes of one value or row
  int busy_timeout_ms = 5000;             // waiting for another session's lock
  int statement_cache = 32;               // prepared statements kept per session
  int max_call_ms = 0;                    // one execute or fetch may run; 0: no bound
};

// One column of a select list, as describe reports it.
struct ColumnInfo {
  std::string name;
  uint8_t type = kVarchar2;
  uint32_t max_size = 0;
  uint8_t precision = 0;
  int8_t scale = 0;
  bool nullable = true;
};

// The display size a describe reports beside the column: 40 for NUMBER, 18
// for ROWID, 75 for DATE, twice the size (at most 255) for RAW, else the
// maximum size.
uint32_t display_size(const ColumnInfo& column);

enum class Kind : uint8_t { Null, Integer, Real, Decimal, Text, Bytes, Date, Rowid };

// One fetched value. Text and bytes point into the engine and stay valid until
// the next fetch, cancel or parse on the cursor.
struct Value {
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;  // Decimal, Text, Rowid (18 characters)
  std::span<const uint8_t> bytes;
  DateFields date;
};

// What the last call did, for the reply's error record.
struct Outcome {
  int code = 0;
  uint32_t rows = 0;
  uint8_t stmt_type = kStmtNone;
  uint16_t parse_offset = 0;
  bool has_rowid = false;
  char rowid[18] = {};      // the rowid's text form
  int64_t rowid_value = 0;  // and its number
  std::string detail;       // the engine's own wording, for logs only
};

class Session;
class Cursor;

// Which engine a database directory is served by, as `init` records it.
struct EngineChoice {
  enum class Kind : uint8_t { Sqlite, Postgresql };
  Kind kind = Kind::Sqlite;
  // PostgreSQL: libpq's connection string. A password in it is never kept in
  // the directory's files as given: it goes to a password file of mode 0600.
  std::string dsn;
};

// Whether this build serves PostgreSQL (libpq was found at build time).
bool postgresql_built();

// A database: one engine behind one interface, chosen when the directory is
// opened. Each engine's code stays in its own sources.
class Database {
 public:
  // Creates the directory (mode 0700 when it makes it) and what the engine
  // needs there: for SQLite the database in WAL mode with DUAL and an empty
  // users' table; for PostgreSQL the directory's engine file and, in the
  // database the DSN names, the engine's own schema. Fails with 955 when the
  // directory already holds a database or an older users file.
  static int create(const std::filesystem::path& dir, const Limits& limits,
                    std::unique_ptr<Database>& out);
  static int create(const std::filesystem::path& dir, const Limits& limits,
                    const EngineChoice& engine, std::unique_ptr<Database>& out);
  // Opens with the engine the directory records (SQLite when it records none).
  static int open(const std::filesystem::path& dir, const Limits& limits,
                  std::unique_ptr<Database>& out);
  virtual ~Database();

  virtual const std::filesystem::path& dir() const = 0;
  virtual const Limits& limits() const = 0;
  // The engine's own words on the last failure to create or open, for the
  // operator ("" when there is nothing to add).
  static std::string last_open_detail();

  // Opening also brings the users of an older folder's "users" file into the
  // database once and renames the file to "users.migrated".
  //
  // User name (case-insensitive: kept upper-case) to password verifier bytes,
  // in a table of the database that no client statement can reach; each change
  // is one committed statement. Names are letters, digits, "_", "$" and "#", at
  // most 30 of them.
  static bool valid_user_name(std::string_view user);
  enum class Store { Any, New, Existing };
  // New fails with 955 for a user that exists, Existing with 1017 for one that
  // does not.
  virtual int store_verifier(std::string_view user, std::span<const uint8_t> verifier,
                             Store mode = Store::Any) = 0;
  virtual int drop_user(std::string_view user) = 0;  // 1017 unknown
  virtual int read_verifier(std::string_view user,
                            std::vector<uint8_t>& out) const = 0;  // 1017 unknown

  // A new session: its own connection, auto-commit off. Fails with 18 when
  // max_sessions are open.
  virtual int open_session(std::unique_ptr<Session>& out) = 0;

 protected:
  Database() = default;
};

class Session {
 public:
  virtual ~Session();  // rolls back the open transaction

  virtual bool autocommit() const = 0;
  virtual int set_autocommit(bool on) = 0;  // switching on commits what is open
  virtual int commit() = 0;
  virtual int rollback() = 0;
  virtual bool in_transaction() const = 0;

  // Asks the running statement of this session to stop; it ends with 1013.
  // Any thread may call it while the Session exists.
  virtual void interrupt() = 0;

  // Settings handed in by the protocol half or by ALTER SESSION SET NAME =
  // 'value'. Names are upper-case; the engine itself uses NLS_DATE_FORMAT
  // (handed to the date parser).
  virtual void set_setting(std::string_view name, std::string_view value) = 0;
  virtual std::string_view setting(std::string_view name) const = 0;
  std::string_view date_format() const { return setting("NLS_DATE_FORMAT"); }
  std::string_view numeric_characters() const { return setting("NLS_NUMERIC_CHARACTERS"); }
  std::string_view language() const { return setting("NLS_LANGUAGE"); }

  // A client's break, seen by the engine itself: while a statement runs, the
  // engine asks probe now and then (not on every row of a short call) whether
  // the client broke in, and when it answers true the statement ends with
  // 1013. False when this engine cannot look while it runs: the caller then
  // watches from a thread of its own and calls interrupt().
  using BreakProbe = std::function<bool()>;
  virtual bool set_break_probe(BreakProbe probe) {
    (void)probe;
    return false;
  }

  virtual void set_date_parser(DateParser parser) = 0;
  // The logged-on user, as the USER pseudo-column gives it (upper-case).
  virtual void set_user(std::string_view name) = 0;
  virtual void set_busy_timeout(int ms) = 0;

  // A new cursor; fails with 1000 when max_cursors are open. A cursor keeps
  // the session's connection alive until it is destroyed.
  virtual int open_cursor(std::unique_ptr<Cursor>& out) = 0;
  virtual int open_cursors() const = 0;

  const Outcome& outcome() const { return last_; }

 protected:
  Session() = default;
  Outcome last_;
};

class Cursor {
 public:
  virtual ~Cursor();

  // Prepares one statement (a trailing ";" is allowed, a second statement is
  // 911). Sets the statement type and, for a syntax error, the offset.
  virtual int parse(std::string_view sql) = 0;
  virtual uint8_t stmt_type() const = 0;

  // Select list: count and the column at position 1..count (1007 beyond).
  virtual int column_count() const = 0;
  virtual int describe(int position, ColumnInfo& out) const = 0;

  // Bind variables (":name", ":1" or "?"), by position from 1 in order of first
  // appearance. Values stay until the next parse.
  virtual int bind_count() const = 0;
  virtual int bind_null(int position) = 0;
  virtual int bind_integer(int position, int64_t v) = 0;
  virtual int bind_real(int position, double v) = 0;
  virtual int bind_text(int position, std::string_view v) = 0;  // also decimal text
  virtual int bind_bytes(int position, std::span<const uint8_t> v) = 0;
  virtual int bind_date(int position, const DateFields& v) = 0;

  // Runs the statement. A query is only positioned: rows come from fetch().
  // For DML, rows processed and the rowid of the last row touched. A
  // statement with a bind variable that has no value runs nothing: 1008.
  virtual int execute() = 0;

  // Next row: 0, or 1403 after the last. Rows processed counts rows fetched.
  virtual int fetch() = 0;
  // Column 0..count-1 of the current row.
  virtual Value value(int column) const = 0;

  // Ends the query; the next fetch answers 1002 until the next execute.
  virtual int cancel() = 0;

  const Outcome& outcome() const { return last_; }

 protected:
  Cursor() = default;
  Outcome last_;
};

}  // namespace srvsql
