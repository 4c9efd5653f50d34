// The PostgreSQL engine: the directory's engine file, the users' table of the
// schema "redori", one libpq connection per session and its transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pg_internal.h"

namespace srvsql {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// The engine file holds "postgresql" on its first line and the kept DSN on its second, as
// pg_create writes it.
constexpr const char* kEngineFile = "engine";
constexpr const char* kPassFile = "pgpass";

// Upper-cases byte by byte, going through unsigned char so that bytes above 127 are valid for
// toupper; "scott" becomes "SCOTT", which makes user and setting names case-insensitive keys.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A file only its owner reads, written whole or not at all.
bool write_private(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + ".new";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link; mode 0600 applies
  // only when open creates the file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and fsync must succeed before the rename, so the name never
  // points to contents that are not yet on disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is removed and the existing file is left as it was.
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A value of a connection string, quoted so that libpq reads it back as it is.
std::string conninfo_value(std::string_view v) {
  // Each value is single-quoted, with quotes and backslashes escaped: a b'c becomes 'a b\'c', so
  // spaces and quotes survive libpq's parsing.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The DSN as the engine file keeps it: a password moves to the password file
// (mode 0600) that the kept DSN names, so no file holds it in a connection string.
int keep_dsn(const fs::path& dir, const std::string& dsn, std::string& kept) {
  // For "host=db password=s:e" the kept DSN becomes "host='db' passfile='/abs/dir/pgpass'" and the
  // password file gets the line "*:*:*:*:s\:e".
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    set_open_detail(err ? err : "the DSN is not a connection string");
    PQfreemem(err);
    return kInvalidOption;
  }
  std::string password;
  kept.clear();
  // Each keyword whose value is set and not empty is rewritten quoted; only "password" is held
  // back.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    if (std::strcmp(o->keyword, "password") == 0) {
      password = o->val;
      continue;
    }
    kept += (kept.empty() ? "" : " ") + std::string(o->keyword) + "=" + conninfo_value(o->val);
  }
  PQconninfoFree(opts);
  if (password.empty()) return kOk;
  // A newline would split the password-file line, so such a password is refused rather than
  // written.
  if (password.find('\n') != std::string::npos) return kInvalidOption;
  // Four wildcards match any host, port, database and user; ':' and '\' are escaped as the
  // password file's fields need.
  std::string line = "*:*:*:*:";
  for (char c : password) {
    if (c == ':' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  // The path is made absolute so that the kept DSN names the file whatever the working directory
  // is when it is later read.
  const fs::path file = fs::absolute(dir / kPassFile);
  if (!write_private(file, line + "\n")) return kIoError;
  kept += " passfile=" + conninfo_value(file.string());
  return kOk;
}

// PQconnectdb returns a connection object even when it fails, so a failed one is finished here,
// and libpq's message, minus its trailing newlines, becomes the open detail; the caller gets null.
PGconn* connect(const std::string& dsn) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    set_open_detail("PostgreSQL: " + msg);
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Runs the engine's own statement on the users' connection.
PGresult* users_exec(PGconn* c, const char* sql, std::string_view name,
                     std::span<const uint8_t> verifier) {
  // The name is copied because a string_view need not end in a NUL. $1 goes as text and $2 as
  // binary, and only the name is sent when the verifier is empty. Result format 1 returns binary,
  // so a verifier comes back as raw bytes.
  const std::string n(name);
  const char* values[2] = {n.c_str(), reinterpret_cast<const char*>(verifier.data())};
  const int lengths[2] = {static_cast<int>(n.size()), static_cast<int>(verifier.size())};
  const int formats[2] = {0, 1};
  const int count = verifier.empty() ? 1 : 2;
  return PQexecParams(c, sql, count, nullptr, values, lengths, formats, 1);
}

// Both the create and the open path end in the same probe of redori.dual. On an early return the
// PgShared is released, and its destructor finishes the users' connection.
int open_shared(const fs::path& dir, const Limits& limits, const std::string& dsn, bool create,
                std::unique_ptr<Database>& out) {
  auto shared = std::make_shared<PgShared>();
  std::error_code ec;
  shared->dir = fs::absolute(dir, ec);
  shared->dsn = dsn;
  shared->limits = limits;
  shared->users = connect(dsn);
  if (shared->users == nullptr) return kIoError;
  if (create) {
    PGresult* r = PQexec(shared->users, kPgSchemaSql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) set_open_detail(std::string("PostgreSQL: ") + PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) return kIoError;
  }
  // A database that accepts the connection but lacks the schema fails here, so open refuses any
  // PostgreSQL database not made by create.
  PGresult* r = PQexec(shared->users, "SELECT count(*) FROM redori.dual");
  const bool ours = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  if (!ours) {
    set_open_detail("the PostgreSQL database has no schema \"redori\" of redori-server");
    return kIoError;
  }
  out = std::make_unique<PgDatabase>(std::move(shared));
  return kOk;
}

}  // namespace

namespace detail {

// Refuses with 955 when the directory already holds a SQLite database or an older users file.
int pg_create(const fs::path& dir, const Limits& limits, const std::string& dsn,
              std::unique_ptr<Database>& out) {
  std::error_code ec;
  if (fs::exists(dir / "redori.db", ec) || fs::exists(dir / "users", ec)) return kNameInUse;
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec)) return kIoError;
    // Owner-only permissions (0700) are set only on a directory made here.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  std::string kept;
  if (const int rc = keep_dsn(dir, dsn, kept)) return rc;
  // The connection uses the kept DSN, so the password file is tried before anything records it.
  // The engine file is written last, so a failure to connect or to make the schema leaves no
  // engine file behind.
  if (const int rc = open_shared(dir, limits, kept, true, out)) return rc;
  if (!write_private(dir / kEngineFile, "postgresql\n" + kept + "\n")) return kIoError;
  return kOk;
}

int pg_open(const fs::path& dir, const Limits& limits, const std::string& dsn,
            std::unique_ptr<Database>& out) {
  // Opens without create, so the schema must already exist.
  return open_shared(dir, limits, dsn, false, out);
}

// An open block is rolled back and any results fetched ahead are freed before the connection
// closes. The session slot is returned whenever shared is set, including for a connection that
// never came up.
PgConn::~PgConn() {
  if (pg != nullptr) {
    if (in_block()) rollback();
    drop_ahead();
    PQfinish(pg);
  }
  if (cancel != nullptr) PQfreeCancel(cancel);
  if (shared) shared->sessions.fetch_sub(1);
}

// libpq takes no new command until every result of the one already sent has been read. The pending
// FETCH results are therefore collected into ahead, where the cursor later finds them.
void PgConn::settle() {
  if (!ahead_sent) return;
  ahead_sent = false;
  while (PGresult* r = PQgetResult(pg)) ahead.push_back(r);
}

void PgConn::drop_ahead() {
  settle();
  for (PGresult* r : ahead) PQclear(r);
  ahead.clear();
  ahead_for = nullptr;
}

// settle comes first because the connection may still owe the results of a FETCH sent ahead.
PGresult* PgConn::run(const std::string& sql) {
  settle();
  return PQexec(pg, sql.c_str());
}

// TUPLES_OK also counts as success, so multi-statement text ending in a SELECT, like the session
// setup, answers 0.
int PgConn::exec(const std::string& sql, std::string* detail) {
  PGresult* r = run(sql);
  const ExecStatusType st = PQresultStatus(r);
  int rc = kOk;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string d;
    rc = map_pg(r, pg, d);
    if (detail) *detail = std::move(d);
  }
  PQclear(r);
  return rc;
}

// No-op inside an open block. Otherwise dirty is reset and block is advanced, marking cursors of
// any earlier block as gone.
int PgConn::begin() {
  if (in_block()) return kOk;
  dirty = false;
  ++block;
  return exec("BEGIN");
}

// Cursor and savepoint state is cleared and block advanced even when no block was open or COMMIT
// failed; the COMMIT error number is still returned.
int PgConn::commit() {
  const int rc = in_block() ? exec("COMMIT") : kOk;
  dirty = false;
  open_queries = 0;
  savepoints.clear();
  ++block;
  return rc;
}

int PgConn::rollback() {
  const int rc = in_block() ? exec("ROLLBACK") : kOk;
  dirty = false;
  open_queries = 0;
  savepoints.clear();
  ++block;
  return rc;
}

// Commits only a block that wrote nothing and holds no declared cursor, which releases its
// snapshot without ending any work.
void PgConn::end_idle_block() {
  if (!dirty && open_queries == 0 && in_block()) commit();
}

// The cache is emptied whenever the shared schema generation has moved since this connection last
// looked.
const std::vector<PgColumn>* PgConn::table_columns(unsigned oid) {
  if (const uint64_t now = shared->schema_generation.load(); now != schema_seen) {
    tables.clear();
    schema_seen = now;
  }
  if (const auto it = tables.find(oid); it != tables.end()) return &it->second;
  const std::string id = std::to_string(oid);
  const char* values[1] = {id.c_str()};
  settle();
  PGresult* r = PQexecParams(pg,
                             "SELECT a.attnum, t.typname, n.nspname, a.atttypmod, a.attnotnull, "
                             "CASE WHEN a.attisdropped THEN '' ELSE a.attname END "
                             "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
                             "JOIN pg_namespace n ON n.oid = t.typnamespace "
                             "WHERE a.attrelid = $1::oid AND a.attnum > 0 ORDER BY a.attnum",
                             1, nullptr, values, nullptr, nullptr, 0);
  std::vector<PgColumn> cols;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      // attnum is 1-based and only positive ones are selected, so it indexes cols at attnum-1. A
      // dropped column keeps its place with an empty name, so positions match PostgreSQL's.
      const auto at = static_cast<std::size_t>(std::atoi(PQgetvalue(r, i, 0)));
      if (cols.size() < at) cols.resize(at);
      cols[at - 1].decl =
          pg_decl(PQgetvalue(r, i, 1), PQgetvalue(r, i, 2), std::atoi(PQgetvalue(r, i, 3)));
      cols[at - 1].notnull = PQgetvalue(r, i, 4)[0] == 't';
      cols[at - 1].name = PQgetvalue(r, i, 5);
    }
  }
  PQclear(r);
  // A failed catalogue query is cached as an empty column list until the next schema change.
  return &(tables[oid] = std::move(cols));
}

const std::vector<PgColumn>* PgConn::table_columns(std::string_view name) {
  // Unquoted names are folded; a name with a lower-case letter was written quoted.
  std::string n(name);
  // "EMP" has no lower-case letter and becomes "emp"; "Emp" stays as written. Either is then
  // double-quoted, with inner quotes doubled, so that to_regclass reads it verbatim.
  if (std::none_of(n.begin(), n.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string quoted = "\"";
  for (char ch : n) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  quoted += "\"";
  const char* values[1] = {quoted.c_str()};
  settle();
  PGresult* r =
      PQexecParams(pg, "SELECT to_regclass($1)::oid", 1, nullptr, values, nullptr, nullptr, 0);
  unsigned oid = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0))
    oid = static_cast<unsigned>(std::strtoul(PQgetvalue(r, 0, 0), nullptr, 10));
  PQclear(r);
  // to_regclass yields NULL for an unknown table, which leaves oid 0 and answers null.
  return oid == 0 ? nullptr : table_columns(oid);
}

// The cancel object is taken once per connection so that interrupt() can use it from another
// thread.
int pg_connect(const std::shared_ptr<PgShared>& shared, std::shared_ptr<PgConn>& out) {
  auto c = std::make_shared<PgConn>();
  c->shared = shared;  // counted from here: the destructor gives the slot back
  c->limits = shared->limits;
  c->pg = PQconnectdb(shared->dsn.c_str());
  std::string detail;
  if (PQstatus(c->pg) != CONNECTION_OK) return kIoError;
  c->cancel = PQgetCancel(c->pg);
  const Limits& l = shared->limits;
  // Dates travel in one form both ways; a lock wait ends as the busy timeout
  // says; a call runs no longer than max_call_ms.
  const std::string setup =
      "SET datestyle = 'ISO, YMD'; SET intervalstyle = 'iso_8601'; "
      "SET extra_float_digits = 1; SET bytea_output = 'hex'; "
      "SET client_encoding = 'UTF8'; SET lock_timeout = " +
      std::to_string(l.busy_timeout_ms) +
      "; SET statement_timeout = " + std::to_string(l.max_call_ms) +
      "; SET search_path = public; SELECT set_config('redori.user', '', false)";
  // PQexec runs the whole setup text and answers with its last result; an earlier failure stops it
  // and fails the connect. redori.user starts empty until set_user sets it.
  if (const int rc = c->exec(setup, &detail)) return rc;
  out = std::move(c);
  return kOk;
}

}  // namespace detail

// ---- database ------------------------------------------------------------

int PgDatabase::store_verifier(std::string_view user, std::span<const uint8_t> verifier,
                               Store mode) {
  // Accepts 1 to 1024 bytes of verifier. On a duplicate, New's ON CONFLICT DO NOTHING changes 0
  // rows, giving 955. Existing's UPDATE of an unknown name changes 0 rows, giving 1017. The upsert
  // always changes one row.
  if (!valid_user_name(user)) return kInvalidLogon;
  if (verifier.empty() || verifier.size() > 1024) return kTooLong;
  const char* sql = mode == Store::New
                        ? "INSERT INTO redori.users VALUES ($1, $2) ON CONFLICT DO NOTHING"
                    : mode == Store::Existing
                        ? "UPDATE redori.users SET verifier = $2 WHERE name = $1"
                        : "INSERT INTO redori.users VALUES ($1, $2) ON CONFLICT (name) DO UPDATE "
                          "SET verifier = EXCLUDED.verifier";
  // Every thread shares one users' connection, so the mutex orders its statements.
  std::lock_guard lock(db_->users_mutex);
  PGresult* r = users_exec(db_->users, sql, upper(user), verifier);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const int changes = ok ? std::atoi(PQcmdTuples(r)) : 0;
  PQclear(r);
  if (!ok) return kIoError;
  if (changes == 0) return mode == Store::New ? kNameInUse : kInvalidLogon;
  return kOk;
}

int PgDatabase::drop_user(std::string_view user) {
  if (!valid_user_name(user)) return kInvalidLogon;
  std::lock_guard lock(db_->users_mutex);
  PGresult* r = users_exec(db_->users, "DELETE FROM redori.users WHERE name = $1", upper(user), {});
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const int changes = ok ? std::atoi(PQcmdTuples(r)) : 0;
  PQclear(r);
  if (!ok) return kIoError;
  return changes == 0 ? kInvalidLogon : kOk;
}

// Only this call resets a lost users' connection before querying. PQgetlength gives the exact
// size, since a binary verifier may contain zero bytes. No row answers 1017; a failed query
// answers 1115.
int PgDatabase::read_verifier(std::string_view user, std::vector<uint8_t>& out) const {
  if (!valid_user_name(user)) return kInvalidLogon;
  std::lock_guard lock(db_->users_mutex);
  if (PQstatus(db_->users) != CONNECTION_OK) PQreset(db_->users);
  PGresult* r =
      users_exec(db_->users, "SELECT verifier FROM redori.users WHERE name = $1", upper(user), {});
  int rc = kIoError;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    rc = kInvalidLogon;
    if (PQntuples(r) == 1) {
      const auto* p = reinterpret_cast<const uint8_t*>(PQgetvalue(r, 0, 0));
      out.assign(p, p + PQgetlength(r, 0, 0));
      rc = kOk;
    }
  }
  PQclear(r);
  return rc;
}

int PgDatabase::open_session(std::unique_ptr<Session>& out) {
  // The slot is reserved before the check so that concurrent opens cannot overshoot. With 64
  // allowed, the 65th sees 64 and gives its slot back. After a failed connect, PgConn's destructor
  // returns the slot.
  if (db_->sessions.fetch_add(1) >= db_->limits.max_sessions) {
    db_->sessions.fetch_sub(1);
    return kMaxSessions;
  }
  std::shared_ptr<PgConn> conn;
  if (const int rc = pg_connect(db_, conn)) return rc;
  out = std::make_unique<PgSession>(std::move(conn));
  return kOk;
}

// ---- session -------------------------------------------------------------

PgSession::~PgSession() {
  // The connection itself lives on while any cursor still shares it.
  conn_->rollback();
}

namespace {
// The whole Outcome is reset, so rows or rowid from an earlier call never carry over.
int outcome_of(int rc, std::string detail, Outcome& last) {
  last = Outcome{};
  last.code = rc;
  last.detail = std::move(detail);
  return rc;
}
}  // namespace

int PgSession::set_autocommit(bool on) {
  std::string detail;
  // Switching on commits what is open; switching off commits nothing. The flag changes only when
  // that step succeeded.
  const int rc = on ? conn_->commit() : kOk;
  if (rc == kOk) conn_->autocommit = on;
  return outcome_of(rc, detail, last_);
}

int PgSession::commit() {
  return outcome_of(conn_->commit(), {}, last_);
}

int PgSession::rollback() {
  return outcome_of(conn_->rollback(), {}, last_);
}

bool PgSession::in_transaction() const {
  // A block that has only read does not count as a transaction.
  return conn_->dirty && conn_->in_block();
}

void PgSession::interrupt() {
  std::lock_guard lock(conn_->cancel_mutex);
  char err[256];
  // PQcancel sends its request over a connection of its own; its error text is discarded.
  if (conn_->cancel != nullptr) PQcancel(conn_->cancel, err, sizeof err);
}

void PgSession::set_setting(std::string_view name, std::string_view value) {
  // Keys are stored upper-case, so "nls_date_format" and "NLS_DATE_FORMAT" name one setting.
  conn_->settings[upper(name)] = std::string(value);
}

std::string_view PgSession::setting(std::string_view name) const {
  const auto it = conn_->settings.find(upper(name));
  // The view points into the map entry and lasts until that setting changes; an unset name gives
  // an empty view.
  return it == conn_->settings.end() ? std::string_view() : std::string_view(it->second);
}

void PgSession::set_date_parser(DateParser parser) {
  // An empty parser falls back to default_date_parser.
  conn_->date_parser = parser ? std::move(parser) : DateParser(default_date_parser);
}

void PgSession::set_user(std::string_view name) {
  conn_->user = upper(name);
  const std::string u = conn_->user;
  const char* values[1] = {u.c_str()};
  // Outside any transaction, so that no rollback takes it back.
  conn_->settle();
  // With false as the third argument, set_config keeps the value for the session. The result is
  // not checked, so conn_->user holds the upper-cased name either way.
  PGresult* r = PQexecParams(conn_->pg, "SELECT set_config('redori.user', $1, false)", 1, nullptr,
                             values, nullptr, nullptr, 0);
  PQclear(r);
}

void PgSession::set_busy_timeout(int ms) {
  conn_->limits.busy_timeout_ms = ms;
  // The session's copy of the limits changes along with lock_timeout; the SET's result is ignored.
  conn_->exec("SET lock_timeout = " + std::to_string(ms));
}

int PgSession::open_cursor(std::unique_ptr<Cursor>& out) {
  last_ = Outcome{};
  // Reaching max_cursors records 1000 in the outcome; a new cursor shares conn_, keeping the
  // connection alive.
  if (conn_->cursors >= conn_->limits.max_cursors) return last_.code = kMaxCursors;
  out = std::make_unique<PgCursor>(conn_);
  return kOk;
}

}  // namespace srvsql
