// Records shared by the SQLite engine's sources.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines.h"
#include "lexer.h"
#include "server/sql/srvsql.h"
#include "statement.h"
#include "values.h"

namespace srvsql::detail {

// Marks an error raised by one of the engine's SQL functions: "redori:NNNNN".
inline constexpr const char* kFunctionErrorTag = "redori:";

// Database error number for a SQLite failure; syntax is set for syntax errors.
int map_sqlite(sqlite3* db, int rc, std::string& detail, bool& syntax);

// The write lock, handed out in the order the writers asked for it. SQLite's own
// busy wait lets a newcomer overtake those that have waited longer, so that with
// many writers some wait out the busy timeout while others pass them again and
// again; here a writer waits only for those ahead of it.
class WriteQueue {
 public:
  // Waits until the writers ahead have had their turn and the lock is free, then
  // holds it for who. False after ms, or at once when *stop is set.
  // probe, when given, is asked between short waits whether to stop too.
  bool enter(const void* who, int ms, const std::atomic<bool>& stop,
             const std::function<bool()>* probe = nullptr);
  // Gives the lock up; nothing when who does not hold it.
  void leave(const void* who);
  // Lets the waiters look at their stop flags again.
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<const void*> line_;
  const void* holder_ = nullptr;
};

struct SharedDb {
  std::filesystem::path dir;
  std::filesystem::path file;
  Limits limits;
  // The engine's own connection for the users' table (read at logon, written by
  // the administration commands), under the mutex.
  sqlite3* users_db = nullptr;
  std::mutex users_mutex;
  std::atomic<int> sessions{0};
  // Bumped by every DDL of any session, so that the others reload their
  // schema and describe their statements afresh.
  std::atomic<uint64_t> schema_generation{0};
  WriteQueue writers;

  ~SharedDb() { sqlite3_close_v2(users_db); }
};

// A parsed statement, kept in the session's cache between uses.
struct Prepared : Statement {
  // The cache key: the client's text as rewritten, with its literals as
  // parameters, so that statements differing only in those share it.
  std::string sql;
  // The client's text it was last parsed from and the values of that text's
  // literals: the same text again is served without lexing or rewriting it.
  std::string source;
  std::vector<Literal> source_literals;
  sqlite3_stmt* stmt = nullptr;
  bool query = false;
  bool for_update = false;  // takes the write lock when executed
  // Every value it stores passes through the conversion of its column in the
  // statement itself, so the tables' conversion triggers may stand aside.
  bool converted = false;
  std::vector<int> params;    // the client's bind positions from 1: SQLite's numbers
  std::vector<int> literals;  // the rewrite's literal k: SQLite's number
  std::vector<ColumnInfo> columns;
  std::vector<uint8_t> col_types;
  int reprepares = 0;

  ~Prepared() { sqlite3_finalize(stmt); }
};

struct Conn {
  std::shared_ptr<SharedDb> shared;
  sqlite3* db = nullptr;
  Limits limits;
  bool autocommit = false;
  bool internal = false;  // the engine's own SQL: the authorizer lets it through
  std::map<std::string, std::string, std::less<>> settings;
  std::string user;  // the logged-on user, for USER
  DateParser date_parser = default_date_parser;
  std::list<std::unique_ptr<Prepared>> cache;  // most recent first
  int cursors = 0;
  uint64_t schema_seen = 0;  // the schema generation this connection has loaded
  int64_t last_rowid = 0;    // from the update hook, for DML
  // End of the running call under Limits::max_call_ms (none when unset).
  std::chrono::steady_clock::time_point deadline{};
  bool touched = false;
  // The table a DROP TABLE being prepared removes: its own conversion
  // triggers go with it, which the authorizer refuses to anyone else.
  std::string dropping_table;
  std::atomic<bool> stop_wait{false};  // Session::interrupt() during a wait for the write lock
  // Asked by the progress handler whether the client broke in (may be empty).
  Session::BreakProbe break_probe;
  // A converted statement runs: the conversion triggers have nothing to do.
  bool converting = false;
  // Whether the schema lets a statement write rows beyond its own (a client's
  // trigger, a foreign key's cascade): -1 not looked at since the last DDL.
  int nested_writes = -1;

  ~Conn();
  // Runs the engine's own statement(s); returns SQLite's result code.
  int exec(const std::string& sql);
  // The write lock in turn (SQLITE_BUSY after the busy timeout, SQLITE_INTERRUPT when
  // interrupted), then BEGIN IMMEDIATE.
  int begin_write();
  // The turn for one statement of its own in auto-commit mode; leave_write() after it.
  int enter_write();
  void leave_write();
  int begin_if_needed();
  int commit();
  int rollback();
  // The cached statement of that rewritten text, or of that client's text.
  std::unique_ptr<Prepared> take(std::string_view sql);
  std::unique_ptr<Prepared> take_source(std::string_view text);
  void give_back(std::unique_ptr<Prepared> p);
  void clear_cache();
  // Recreates the conversion triggers of a table from its declared columns.
  int refresh_triggers(const std::string& table);
  // After another session's DDL: reloads the schema and forgets the cache.
  void catch_up_schema();
  // Makes the session's own copy of DUAL, once.
  void own_dual();
  bool dual_made = false;
  int drop_triggers(const std::string& table);
  // A table's columns in order with their types (false for a view or no table).
  struct Column {
    std::string name;
    TypeInfo type;
    bool has_default = false;
  };
  bool columns_of(const std::string& table, std::vector<Column>& out);
  bool writes_nested();
};

// Replaces conversion triggers made by an older version, which convert every
// stored row a second time, by the current ones.
int upgrade_triggers(Conn& c);

// Opens and configures a session connection.
int open_conn(const std::shared_ptr<SharedDb>& shared, std::shared_ptr<Conn>& out);

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::shared_ptr<SharedDb> db) : db_(std::move(db)) {}
  const std::filesystem::path& dir() const override;
  const Limits& limits() const override;
  int store_verifier(std::string_view user, std::span<const uint8_t> verifier, Store mode) override;
  int drop_user(std::string_view user) override;
  int read_verifier(std::string_view user, std::vector<uint8_t>& out) const override;
  int open_session(std::unique_ptr<Session>& out) override;

 private:
  std::shared_ptr<SharedDb> db_;
};

class SqliteSession final : public Session {
 public:
  explicit SqliteSession(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~SqliteSession() override;
  bool autocommit() const override;
  int set_autocommit(bool on) override;
  int commit() override;
  int rollback() override;
  bool in_transaction() const override;
  void interrupt() override;
  void set_setting(std::string_view name, std::string_view value) override;
  std::string_view setting(std::string_view name) const override;
  bool set_break_probe(BreakProbe probe) override;
  void set_date_parser(DateParser parser) override;
  void set_user(std::string_view name) override;
  void set_busy_timeout(int ms) override;
  int open_cursor(std::unique_ptr<Cursor>& out) override;
  int open_cursors() const override;

 private:
  std::shared_ptr<Conn> conn_;
};

class SqliteCursor final : public Cursor {
 public:
  explicit SqliteCursor(std::shared_ptr<Conn> conn);
  ~SqliteCursor() override;
  int parse(std::string_view sql) override;
  uint8_t stmt_type() const override;
  int column_count() const override;
  int describe(int position, ColumnInfo& out) const override;
  int bind_count() const override;
  int bind_null(int position) override;
  int bind_integer(int position, int64_t v) override;
  int bind_real(int position, double v) override;
  int bind_text(int position, std::string_view v) override;
  int bind_bytes(int position, std::span<const uint8_t> v) override;
  int bind_date(int position, const DateFields& v) override;
  int execute() override;
  int fetch() override;
  Value value(int column) const override;
  int cancel() override;

 private:
  int fail(int code, std::string detail);
  int finish(int code);
  int sqlite_fail(int rc);
  void release();
  int bind_check(int position);
  int bind_literals();

  std::shared_ptr<Conn> conn_;
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace srvsql::detail
