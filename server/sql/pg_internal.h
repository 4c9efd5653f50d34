// Records shared by the PostgreSQL engine's sources. Each session is one libpq
// connection; the dialect is translated to PostgreSQL's SQL (pg_dialect.cpp)
// with the help of the objects `init` makes in the schema "redori".
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines.h"
#include "lexer.h"
#include "statement.h"
#include "values.h"

namespace srvsql::detail {

// The hidden column that gives every table's rows their stable ROWID.
inline constexpr const char* kPgRowidColumn = "redori$rowid";

// A statement of the dialect as PostgreSQL runs it.
struct PgStatement : Statement {
  std::string sql;                   // the client's text
  Rewrite rw;                        // PostgreSQL's text, with the way back to the client's offsets
  int binds = 0;                     // $1..$binds
  bool query = false;                // returns rows through a cursor
  bool for_update = false;           // locks the rows it reads
  bool dml = false;                  // INSERT, UPDATE, DELETE: RETURNING the rowid
  bool adds_rowid = false;           // CREATE TABLE: the table gets its rowid column after
  std::string table_ident;           // CREATE, ALTER TABLE: the table's name as PostgreSQL reads it
  std::string savepoint;             // SAVEPOINT, ROLLBACK TO, RELEASE: the name (folded)
  int deferred_error = 0;            // a date the statement stores cannot be read: it fails to run
  std::vector<std::string> domains;  // "varchar2_N", "raw_N" the DDL needs first
};

// The declared type of a column of a table (see pg_decl; "" when unknown): by
// name, else (-1 for none) by its position from 0 among the table's columns.
using PgColumnDecl =
    std::function<std::string(std::string_view table, std::string_view column, int position)>;

// What the translation needs of the session: its date format (written into
// the text for a TO_DATE of a column), the declared types of the columns that
// literals are stored into, and its date reader, which reads a text stored
// into a DATE, or a TO_DATE of literals, as the dialect does.
struct PgContext {
  std::string_view date_format;
  PgColumnDecl decl_of;
  DateParser read_date;
};

// Translates a classified statement; 0 or an error number with the offset.
int pg_translate(std::string_view sql, const std::vector<Token>& toks, const PgContext& cx,
                 PgStatement& out, uint16_t& offset);

// The objects of the schema "redori", made idempotently by init and checked
// by open.
extern const char* const kPgSchemaSql;

// The dialect counts days before 15 October 1582 in the Julian calendar,
// PostgreSQL in the Gregorian one throughout. A date goes to PostgreSQL as the
// same day (the same Julian day number) in its calendar and comes back the same
// way, so that order and day arithmetic agree and 29 February 1500 exists.
DateFields pg_calendar_in(const DateFields& d);
DateFields pg_calendar_out(const DateFields& d);

// Database error number for a failed PostgreSQL result (its SQLSTATE and, for
// a few, the constraint); detail gets PostgreSQL's own message.
int map_pg(const PGresult* res, const PGconn* conn, std::string& detail);

// What describe reports for a column PostgreSQL types as typname (the domain's
// name for ours) with its type modifier; the type is written the way the
// SQLite engine keeps it, so that both describe through type_from_decltype.
std::string pg_decl(std::string_view typname, std::string_view schema, int typmod);

struct PgShared {
  std::filesystem::path dir;
  std::string dsn;
  Limits limits;
  std::atomic<int> sessions{0};
  // The engine's own connection for the users' table, under the mutex.
  PGconn* users = nullptr;
  std::mutex users_mutex;
  std::atomic<uint64_t> schema_generation{0};
  ~PgShared() { PQfinish(users); }
};

// One column of a table as describe needs it.
struct PgColumn {
  std::string name;  // "" for a dropped column
  std::string decl;
  bool notnull = false;
};

struct PgConn {
  std::shared_ptr<PgShared> shared;
  PGconn* pg = nullptr;
  PGcancel* cancel = nullptr;  // for interrupt() from another thread
  std::mutex cancel_mutex;
  Limits limits;
  bool autocommit = false;
  bool dirty = false;  // wrote since the transaction began
  std::map<std::string, std::string, std::less<>> settings;
  std::string user;
  DateParser date_parser = default_date_parser;
  int cursors = 0;
  int open_queries = 0;  // declared PostgreSQL cursors not yet closed
  uint64_t next_name = 0;
  // Counts transaction blocks: a cursor declared in an earlier one is gone.
  uint64_t block = 0;
  // The savepoints the client made in the open block, so that one it names
  // that does not exist is refused before it would abort the block.
  std::vector<std::string> savepoints;
  uint64_t schema_seen = 0;
  // Columns of the tables describe has met, by table oid, until the next DDL.
  std::map<unsigned, std::vector<PgColumn>> tables;
  // The next FETCH of one query, sent before the rows of the last are handed
  // on, so that PostgreSQL reads them while this server converts. Anything else
  // that uses the connection first takes its results in (settle); they wait
  // there for the query's next batch.
  const void* ahead_for = nullptr;  // the cursor it was sent for
  bool ahead_sent = false;
  std::vector<PGresult*> ahead;
  void settle();
  void drop_ahead();

  ~PgConn();
  // Runs the engine's own SQL; the result (null when the connection is lost).
  PGresult* run(const std::string& sql);
  // Runs it and answers 0 or the error number (detail: PostgreSQL's message).
  int exec(const std::string& sql, std::string* detail = nullptr);
  bool in_block() {
    settle();
    return PQtransactionStatus(pg) != PQTRANS_IDLE;
  }
  // Opens the transaction block the dialect's implicit transaction lives in.
  int begin();
  int commit();
  int rollback();
  // A block with nothing in it that holds no cursor is ended, so that its
  // snapshot is not kept.
  void end_idle_block();
  // Runs one statement so that its failure undoes only itself: under a
  // savepoint when the block holds work or cursors, else by rolling the
  // (empty) block back. f returns a PGresult the caller owns.
  template <class F>
  int guarded(F&& f, PGresult*& res, std::string& detail);
  // The columns of a table for describe.
  const std::vector<PgColumn>* table_columns(unsigned oid);
  // The same by the table's name as the client wrote it (null: no such table).
  const std::vector<PgColumn>* table_columns(std::string_view name);
  std::string fresh_name(const char* prefix) { return prefix + std::to_string(++next_name); }
};

template <class F>
int PgConn::guarded(F&& f, PGresult*& res, std::string& detail) {
  const bool block = in_block();
  const bool keep = block && (dirty || open_queries > 0);
  if (keep)
    if (const int rc = exec("SAVEPOINT redori_stmt", &detail)) return rc;
  res = f();
  const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    if (keep) return exec("RELEASE SAVEPOINT redori_stmt", &detail);
    return kOk;
  }
  const int code = map_pg(res, pg, detail);
  if (keep)
    exec("ROLLBACK TO SAVEPOINT redori_stmt; RELEASE SAVEPOINT redori_stmt");
  else if (in_block())
    rollback();
  return code;
}

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::shared_ptr<PgShared> db) : db_(std::move(db)) {}
  const std::filesystem::path& dir() const override { return db_->dir; }
  const Limits& limits() const override { return db_->limits; }
  int store_verifier(std::string_view user, std::span<const uint8_t> verifier, Store mode) override;
  int drop_user(std::string_view user) override;
  int read_verifier(std::string_view user, std::vector<uint8_t>& out) const override;
  int open_session(std::unique_ptr<Session>& out) override;

 private:
  std::shared_ptr<PgShared> db_;
};

class PgSession final : public Session {
 public:
  explicit PgSession(std::shared_ptr<PgConn> conn) : conn_(std::move(conn)) {}
  ~PgSession() override;
  bool autocommit() const override { return conn_->autocommit; }
  int set_autocommit(bool on) override;
  int commit() override;
  int rollback() override;
  bool in_transaction() const override;
  void interrupt() override;
  void set_setting(std::string_view name, std::string_view value) override;
  std::string_view setting(std::string_view name) const override;
  void set_date_parser(DateParser parser) override;
  void set_user(std::string_view name) override;
  void set_busy_timeout(int ms) override;
  int open_cursor(std::unique_ptr<Cursor>& out) override;
  int open_cursors() const override { return conn_->cursors; }

 private:
  std::shared_ptr<PgConn> conn_;
};

class PgCursor final : public Cursor {
 public:
  explicit PgCursor(std::shared_ptr<PgConn> conn);
  ~PgCursor() override;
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
  struct State;
  int fail(int code, std::string detail);
  int bind_check(int position);
  int bind(int position, std::string value, bool binary, bool null);
  void close_query();
  int describe_query(PGresult* desc);
  int run_ddl();
  int run_dml();
  int open_query();
  int next_batch();
  int take_ahead(PGresult*& batch, std::string& detail);

  std::shared_ptr<PgConn> conn_;
  std::unique_ptr<State> st_;
};

// Opens and configures a session's connection.
int pg_connect(const std::shared_ptr<PgShared>& shared, std::shared_ptr<PgConn>& out);

}  // namespace srvsql::detail
