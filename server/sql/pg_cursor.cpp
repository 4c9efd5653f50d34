// Cursors of the PostgreSQL engine. A query runs as a PostgreSQL cursor in the
// session's transaction block and its rows come in batches (FETCH), so that
// no result is gathered whole and several queries of a session can be open at
// once; a statement's failure undoes only itself (PgConn::guarded).
#include <algorithm>
#include <charconv>
#include <cstring>

#include "decimal.h"
#include "pg_cursor_state.h"

namespace srvsql {
using namespace detail;

namespace {

constexpr int kFirstBatch = 256;
constexpr int kBatch = 4096;

// The byte offset of PostgreSQL's error position (characters from 1).
uint32_t error_offset(const PGresult* r, std::string_view text, std::size_t prefix) {
  // PostgreSQL gives the error position in characters counted from 1, so the loop walks that many
  // UTF-8 characters, skipping continuation bytes (10xxxxxx), to reach a byte offset. For example,
  // with text "é=1" and position 2, chars is 1, and i steps over both bytes of 'é' to 2. With no
  // position field the result is UINT32_MAX, which callers take as "no offset".
  const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
  if (pos == nullptr) return UINT32_MAX;
  long chars = std::atol(pos) - 1;
  std::size_t i = 0;
  while (i < text.size() && chars > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  // An error inside the first prefix bytes maps to 0, and any later one is made relative to the
  // prefix. Every caller here passes 0.
  return i < prefix ? 0 : static_cast<uint32_t>(i - prefix);
}

}  // namespace

// The count of cursors on the connection is taken back in the destructor only after close_query
// has closed any portal this cursor still holds.
PgCursor::PgCursor(std::shared_ptr<PgConn> conn) : conn_(std::move(conn)), st_(new State) {
  ++conn_->cursors;
}

PgCursor::~PgCursor() {
  close_query();
  --conn_->cursors;
}

// Records the code and text in last_ and hands the code back, so callers can end with return
// fail(...).
int PgCursor::fail(int code, std::string detail) {
  last_.code = code;
  last_.detail = std::move(detail);
  return code;
}

// Before a successful parse, kStmtNone is reported rather than the type of a statement left over
// from before.
uint8_t PgCursor::stmt_type() const {
  return st_->has ? st_->p.stmt_type : uint8_t{kStmtNone};
}

void PgCursor::close_query() {
  State& s = *st_;
  // If this cursor's FETCH was sent ahead, its pending results are dropped first so that the
  // connection is free for the CLOSE below.
  if (conn_->ahead_for == this) conn_->drop_ahead();
  PQclear(s.batch);
  s.batch = nullptr;
  s.row = -1;
  s.one_by_one = false;
  if (s.portal.empty()) return;
  // The portal is closed only while it can still exist: in the block it was declared in, with that
  // block not aborted. Otherwise the portal is not closed here, and only its name is forgotten.
  if (s.block == conn_->block && conn_->in_block() &&
      PQtransactionStatus(conn_->pg) != PQTRANS_INERROR) {
    conn_->exec("CLOSE " + s.portal);
    --conn_->open_queries;
    conn_->end_idle_block();
  }
  s.portal.clear();
}

int PgCursor::parse(std::string_view sql) {
  // Every parse starts from a fresh State and Outcome after closing the previous query, so binds,
  // columns and phase never carry over from the last statement.
  close_query();
  State& s = *st_;
  s = State{};
  last_ = Outcome{};
  if (sql.size() > conn_->limits.max_statement) return fail(kTooLong, "statement too long");
  const auto toks = lex(sql);
  if (toks.empty()) return fail(kInvalidSql, "empty statement");
  uint16_t offset = 0;
  PgStatement& p = s.p;
  p.sql = std::string(sql);
  // Gives the declared type of a table column, found either by name (case-insensitive) or, when
  // position is 0 or more, by its place among the columns. Unnamed columns and the engine's rowid
  // column are skipped. An unknown table or column gives an empty string.
  const PgColumnDecl decl_of = [this](std::string_view table, std::string_view column,
                                      int position) {
    const auto* cols = conn_->table_columns(table);
    if (cols == nullptr) return std::string();
    int at = 0;
    for (const PgColumn& c : *cols) {
      if (c.name.empty() || c.name == kPgRowidColumn) continue;
      if (position >= 0 ? at++ == position : ieq(c.name, column)) return c.decl;
    }
    return std::string();
  };
  int rc = classify(sql, toks, p, offset);
  const auto df = conn_->settings.find("NLS_DATE_FORMAT");
  // COMMIT, ROLLBACK and ALTER SESSION need no translation. Every other statement is rewritten
  // with the session's NLS_DATE_FORMAT (empty when never set) and the connection's date parser.
  if (rc == kOk && p.op != Op::Commit && p.op != Op::Rollback && p.op != Op::AlterSession) {
    const PgContext cx{df == conn_->settings.end() ? "" : std::string_view(df->second), decl_of,
                       [this](std::string_view text, std::string_view format, DateFields& out) {
                         // A date that parses but fails date_valid becomes kBadYear.
                         const int rc = conn_->date_parser(text, format, out);
                         return rc == kOk && !date_valid(out) ? int{kBadYear} : rc;
                       }};
    rc = pg_translate(sql, toks, cx, p, offset);
  }
  last_.stmt_type = p.stmt_type;
  if (rc != kOk) {
    last_.parse_offset = offset;
    return fail(rc, "statement refused");
  }
  if (p.binds > conn_->limits.max_binds) return fail(kBindNotFound, "too many bind variables");
  // Each bind position starts as an unbound NULL text parameter, so execute refuses the statement
  // until every position has been given a value.
  s.params.assign(static_cast<std::size_t>(p.binds), std::string());
  s.formats.assign(static_cast<std::size_t>(p.binds), 0);
  s.nulls.assign(static_cast<std::size_t>(p.binds), 1);
  s.bound.assign(static_cast<std::size_t>(p.binds), false);
  s.plain_text.assign(static_cast<std::size_t>(p.binds), false);
  if (p.op == Op::Sql && (p.query || p.dml || p.stmt_type == kStmtInsert ||
                          p.stmt_type == kStmtUpdate || p.stmt_type == kStmtDelete)) {
    // Prepared now, so that a statement that cannot run fails at its parse
    // and a query can be described before it runs.
    PGresult* res = nullptr;
    std::string detail;
    std::string text = p.rw.text;
    rc = conn_->guarded(
        [&] {
          // PQprepare with the empty name replaces the unnamed prepared statement of the previous
          // parse. PQdescribePrepared, which runs only if the prepare succeeded, gives the
          // parameter types and result columns.
          PGresult* r = PQprepare(conn_->pg, "", text.c_str(), p.binds, nullptr);
          if (PQresultStatus(r) != PGRES_COMMAND_OK) return r;
          PQclear(r);
          return PQdescribePrepared(conn_->pg, "");
        },
        res, detail);
    if (rc == kInvalidIdentifier && p.dml && detail.find(kPgRowidColumn) != std::string::npos) {
      // A table without the rowid column (a view, say): no rowid to report.
      PQclear(res);
      // With p.dml cleared, run_dml reads no rowid from the result. The shortened text is prepared
      // again but not described.
      p.dml = false;
      p.rw.text.resize(p.rw.text.size() - std::strlen(kPgRowidColumn) - 13);
      text = p.rw.text;
      rc = conn_->guarded([&] { return PQprepare(conn_->pg, "", text.c_str(), p.binds, nullptr); },
                          res, detail);
    }
    if (rc != kOk) {
      // The error position refers to the rewritten text, so to_original maps it back into the
      // client's statement.
      const uint32_t at = error_offset(res, p.rw.text, 0);
      if (at != UINT32_MAX) last_.parse_offset = offset16(p.rw.to_original(at));
      PQclear(res);
      return fail(rc, detail);
    }
    // Only a query is described into columns. The parameter types mark which binds PostgreSQL
    // takes as plain text, and bind_text keeps an empty value as '' for those.
    if (p.query) describe_query(res);
    for (int i = 0; i < p.binds && i < PQnparams(res); ++i)
      s.plain_text[static_cast<std::size_t>(i)] = PQparamtype(res, i) == kText;
    PQclear(res);
  }
  // has is set only here, so after any failure above, bind and execute answer kNoStatement.
  s.has = true;
  s.phase = Phase::Parsed;
  return kOk;
}

int PgCursor::column_count() const {
  return static_cast<int>(st_->columns.size());
}

int PgCursor::describe(int position, ColumnInfo& out) const {
  // Positions count from 1. A statement that is not a query has no columns, so every position
  // gives kNotInSelectList.
  if (position < 1 || position > column_count()) return kNotInSelectList;
  out = st_->columns[static_cast<std::size_t>(position - 1)];
  return kOk;
}

int PgCursor::bind_count() const {
  return st_->has ? st_->p.binds : 0;
}

int PgCursor::bind_check(int position) {
  last_ = Outcome{};
  if (!st_->has) return fail(kNoStatement, "no statement");
  if (position < 1 || position > bind_count()) return fail(kBindNotFound, "no such bind");
  return kOk;
}

// A position may be bound again, and the last value wins. binary selects format 1 (raw bytes) in
// exec_params.
int PgCursor::bind(int position, std::string value, bool binary, bool null) {
  if (const int e = bind_check(position)) return e;
  const auto i = static_cast<std::size_t>(position - 1);
  st_->params[i] = std::move(value);
  st_->formats[i] = binary ? 1 : 0;
  st_->nulls[i] = null ? 1 : 0;
  st_->bound[i] = true;
  return kOk;
}

int PgCursor::bind_null(int position) {
  return bind(position, {}, false, true);
}

int PgCursor::bind_integer(int position, int64_t v) {
  return bind(position, std::to_string(v), false, false);
}

int PgCursor::bind_real(int position, double v) {
  char buf[32];
  // to_chars writes the shortest text that reads back as the same double, which fits in the
  // 32-byte buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return bind(position, std::string(buf, r.ptr), false, false);
}

int PgCursor::bind_text(int position, std::string_view v) {
  // The empty text is NULL in the dialect, but for a LONG (a plain text).
  const auto& plain = st_->plain_text;
  // An out-of-range position leaves keep false, and bind then refuses it with kBindNotFound.
  const bool keep = position >= 1 && position <= static_cast<int>(plain.size()) &&
                    plain[static_cast<std::size_t>(position - 1)];
  return bind(position, std::string(v), false, v.empty() && !keep);
}

int PgCursor::bind_bytes(int position, std::span<const uint8_t> v) {
  return bind(position, std::string(v.begin(), v.end()), true, false);
}

int PgCursor::bind_date(int position, const DateFields& dialect) {
  if (!date_valid(dialect)) return fail(kBadYear, "invalid date");
  // A negative year after pg_calendar_in is written as its magnitude followed by " BC". For
  // example, -44, March 15, is written "0044-03-15 00:00:00 BC".
  const DateFields v = pg_calendar_in(dialect);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", v.year < 0 ? -v.year : v.year,
                v.month, v.day, v.hour, v.minute, v.second, v.year < 0 ? " BC" : "");
  return bind(position, buf, false, false);
}

int PgCursor::execute() {
  State& s = *st_;
  last_ = Outcome{};
  if (!s.has) return fail(kNoStatement, "no statement parsed");
  PgStatement& p = s.p;
  last_.stmt_type = p.stmt_type;
  // This check comes before close_query, so a refused execute leaves this cursor's open query as
  // it was.
  if (std::find(s.bound.begin(), s.bound.end(), false) != s.bound.end())
    return fail(kNotAllBound, "a bind variable has no value");
  PgConn& c = *conn_;
  close_query();
  s.rows = 0;
  std::string detail;
  switch (p.op) {
    case Op::Commit:
    case Op::Rollback: {
      const int rc = p.op == Op::Commit ? c.commit() : c.rollback();
      return rc == kOk ? kOk : fail(rc, "end of transaction");
    }
    case Op::AlterSession:
      // The settings are only recorded on the connection, and nothing is sent to PostgreSQL. Later
      // parses read NLS_DATE_FORMAT from them.
      for (const auto& [name, value] : p.settings) c.settings[name] = value;
      return kOk;
    case Op::Ddl:
      return run_ddl();
    case Op::Sql:
      break;
  }
  // A date the translator could not read fails only when the statement runs, not at parse.
  if (p.deferred_error != kOk) return fail(p.deferred_error, "a date that cannot be read");
  if (p.query) return open_query();
  if (p.stmt_type == kStmtSavepoint || p.stmt_type == kStmtRollback) {
    // The client's savepoints: a name that is not there is refused before
    // PostgreSQL would abort the whole block over it.
    const bool make =
        p.stmt_type == kStmtSavepoint && ieq(tok_text(p.sql, lex(p.sql)[0]), "SAVEPOINT");
    // The search runs from the newest savepoint, so a repeated name finds its latest entry.
    auto it = std::find(c.savepoints.rbegin(), c.savepoints.rend(), p.savepoint);
    if (!make && it == c.savepoints.rend()) return fail(kInvalidSql, "no such savepoint");
    if (const int rc = c.begin()) return fail(rc, "BEGIN");
    if (const int rc = c.exec(p.rw.text, &detail)) return fail(rc, detail);
    if (make) {
      c.savepoints.push_back(p.savepoint);
    } else {
      // ROLLBACK TO keeps the savepoint itself, RELEASE removes it.
      const auto keep = p.stmt_type == kStmtRollback ? 1 : 0;
      // For example, with savepoints [a, b, c] and ROLLBACK TO b, it.base() - 1 points at b, and
      // keep 1 erases from c, leaving [a, b]. The same case with keep 0 erases from b, leaving
      // [a].
      c.savepoints.erase(it.base() - 1 + keep, c.savepoints.end());
    }
    c.dirty = true;
    return kOk;
  }
  return run_dml();
}

int PgCursor::run_ddl() {
  State& s = *st_;
  PgStatement& p = s.p;
  PgConn& c = *conn_;
  std::string detail;
  // DDL ends the open transaction and commits itself, with the rowid column of
  // a new table in the same transaction.
  int rc = c.commit();
  if (rc == kOk) rc = c.begin();
  for (const std::string& d : p.domains) {
    if (rc != kOk) break;
    // The domain name is split at its last underscore into a name and a size, so "char_10" gives
    // redori.sized('char', 10).
    const auto us = d.rfind('_');
    rc =
        c.exec("SELECT redori.sized('" + d.substr(0, us) + "', " + d.substr(us + 1) + ")", &detail);
  }
  PGresult* res = nullptr;
  if (rc == kOk) {
    res = c.run(p.rw.text);
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
      rc = map_pg(res, c.pg, detail);
      const uint32_t at = error_offset(res, p.rw.text, 0);
      if (at != UINT32_MAX) last_.parse_offset = offset16(p.rw.to_original(at));
    } else if (p.stmt_type == kStmtTruncate) {
      last_.rows = static_cast<uint32_t>(std::strtoul(PQcmdTuples(res), nullptr, 10));
    }
    PQclear(res);
  }
  // The identity column is added in the same block as the CREATE, so a failure here rolls back the
  // new table too.
  if (rc == kOk && p.adds_rowid && !p.table_ident.empty())
    rc = c.exec("ALTER TABLE " + p.table_ident + " ADD COLUMN \"" + kPgRowidColumn +
                    "\" bigint GENERATED ALWAYS AS IDENTITY UNIQUE",
                &detail);
  // CHAR values are padded in bytes as they are stored, by a trigger that
  // knows the table's CHAR columns: made again after each change of them.
  const bool chars = std::any_of(p.domains.begin(), p.domains.end(),
                                 [](const std::string& d) { return d.rfind("char_", 0) == 0; });
  if (rc == kOk && !p.table_ident.empty() && (chars || p.stmt_type == kStmtAlterTable)) {
    std::string lit;
    // Single quotes are doubled so that the identifier fits inside the SQL string literal given to
    // to_regclass.
    for (char ch : p.table_ident) lit += ch == '\'' ? std::string("''") : std::string(1, ch);
    rc = c.exec("SELECT redori.pad_chars(to_regclass('" + lit + "'))", &detail);
  }
  if (rc == kOk) rc = c.commit();
  if (rc != kOk) {
    c.rollback();
    return fail(rc, detail);
  }
  // fetch_add returns the old generation, so adding 1 records the new one as seen by this
  // connection. Emptying the table cache makes later describes read the changed catalog.
  c.schema_seen = c.shared->schema_generation.fetch_add(1) + 1;
  c.tables.clear();
  return kOk;
}

int PgCursor::run_dml() {
  State& s = *st_;
  PgStatement& p = s.p;
  PgConn& c = *conn_;
  std::string detail;
  if (!c.autocommit)
    if (const int rc = c.begin()) return fail(rc, "BEGIN");
  PGresult* res = nullptr;
  const int rc = c.guarded([&] { return s.exec_params(c.pg, p.rw.text); }, res, detail);
  if (rc != kOk) {
    PQclear(res);
    return fail(rc, detail);
  }
  if (p.stmt_type == kStmtInsert || p.stmt_type == kStmtUpdate || p.stmt_type == kStmtDelete) {
    // The count comes from the command tag. With p.dml, each returned row carries a rowid in its
    // first column, and the last row's rowid is reported.
    last_.rows = static_cast<uint32_t>(std::strtoul(PQcmdTuples(res), nullptr, 10));
    const int n = p.dml ? PQntuples(res) : 0;
    if (n > 0 &&
        std::from_chars(PQgetvalue(res, n - 1, 0),
                        PQgetvalue(res, n - 1, 0) + PQgetlength(res, n - 1, 0), last_.rowid_value)
                .ec == std::errc()) {
      last_.has_rowid = true;
      rowid_text(last_.rowid_value, last_.rowid);
    }
  }
  PQclear(res);
  s.phase = Phase::Done;
  if (c.autocommit) {
    // In autocommit no block is begun for the DML, so a block open here was already open, and it
    // is committed along with everything in it.
    if (c.in_block()) return c.commit() == kOk ? kOk : fail(kInternal, "commit");
  } else {
    c.dirty = true;
  }
  return kOk;
}

int PgCursor::open_query() {
  State& s = *st_;
  PgStatement& p = s.p;
  PgConn& c = *conn_;
  if (const int rc = c.begin()) return fail(rc, "BEGIN");
  std::string detail;
  // A fresh portal name for each query lets several cursors of the session keep their queries open
  // in the same block. NO SCROLL means rows are read forward only.
  const std::string portal = c.fresh_name("redori_c");
  const std::string declare = "DECLARE " + portal + " NO SCROLL CURSOR FOR " + p.rw.text;
  PGresult* res = nullptr;
  const int rc = c.guarded([&] { return s.exec_params(c.pg, declare); }, res, detail);
  PQclear(res);
  if (rc != kOk) {
    c.end_idle_block();
    return fail(rc, detail);
  }
  s.portal = portal;
  // s.block records the transaction the portal belongs to. next_batch and close_query compare it
  // with c.block to tell whether the portal still exists.
  s.block = c.block;
  ++c.open_queries;
  // FOR UPDATE takes row locks, so the block counts as dirty, as after DML.
  if (p.for_update) c.dirty = true;
  s.last_batch = false;
  s.phase = Phase::Open;
  return kOk;
}

int PgCursor::next_batch() {
  State& s = *st_;
  PgConn& c = *conn_;
  PQclear(s.batch);
  s.batch = nullptr;
  s.row = -1;
  const bool sent = c.ahead_for == this;
  if (s.block != c.block) {
    if (sent) c.drop_ahead();
    return fail(kFetchOutOfSequence, "the transaction of the query ended");
  }
  // A failing row fails the whole batch: the rows before it come again one
  // by one from the query run afresh, so that the error arrives where the
  // row is.
  const int size = sent ? s.ahead_size : s.one_by_one ? 1 : s.rows == 0 ? kFirstBatch : kBatch;
  PGresult* r = nullptr;
  std::string detail;
  int rc = kOk;
  if (sent) {
    rc = take_ahead(r, detail);
  } else {
    const std::string fetch = "FETCH FORWARD " + std::to_string(size) + " FROM " + s.portal;
    rc = c.guarded([&] { return c.run(fetch); }, r, detail);
  }
  if (rc == kOk) {
    s.batch = r;
    // Fewer rows than were asked for means the query is exhausted, so fetch ends without another
    // round trip.
    s.last_batch = PQntuples(r) < size;
    // The next batch is asked for now, under a savepoint of its own as
    // guarded() would take, unless another query's batch is in the way.
    if (!s.last_batch && !s.one_by_one && c.ahead_for == nullptr && c.ahead.empty() &&
        PQsendQuery(c.pg, ("SAVEPOINT redori_stmt; FETCH FORWARD " + std::to_string(kBatch) +
                           " FROM " + s.portal + "; RELEASE SAVEPOINT redori_stmt")
                              .c_str()) == 1) {
      c.ahead_sent = true;
      c.ahead_for = this;
      s.ahead_size = kBatch;
    }
    return kOk;
  }
  PQclear(r);
  // After a failed FETCH the portal is not used again: its name is forgotten and it no longer
  // counts as open.
  s.portal.clear();
  --c.open_queries;
  s.block = 0;
  if (s.one_by_one || rc == kCancelled) {
    c.end_idle_block();
    return fail(rc, detail);
  }
  s.one_by_one = true;
  // For example, if 300 rows have been delivered and the next 4096-row FETCH fails, the query is
  // declared again, MOVE skips the 300 rows, and single-row fetches then run until the failing row
  // reports its error.
  const uint32_t delivered = s.rows;
  if (open_query() != kOk) return last_.code;
  if (delivered > 0 &&
      c.exec("MOVE FORWARD " + std::to_string(delivered) + " FROM " + s.portal, &detail) != kOk)
    return fail(rc, detail);
  return next_batch();
}

// The results of the FETCH sent ahead: its rows, or its error with the
// savepoint taken back as guarded() would.
int PgCursor::take_ahead(PGresult*& batch, std::string& detail) {
  PgConn& c = *conn_;
  c.settle();
  PGresult* rows = nullptr;
  PGresult* error = nullptr;
  // Of the results of the string sent ahead, the first row set and the first error are kept, and
  // the rest are freed.
  for (PGresult* r : c.ahead) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK && rows == nullptr) {
      rows = r;
    } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && error == nullptr) {
      error = r;
    } else {
      PQclear(r);
    }
  }
  c.ahead.clear();
  c.ahead_for = nullptr;
  if (error == nullptr && rows != nullptr) {
    batch = rows;
    return kOk;
  }
  PQclear(rows);
  const int rc = map_pg(error, c.pg, detail);
  PQclear(error);
  // If taking back the savepoint fails while a block is still open, the whole block is rolled
  // back.
  if (c.exec("ROLLBACK TO SAVEPOINT redori_stmt; RELEASE SAVEPOINT redori_stmt") != kOk &&
      c.in_block())
    c.rollback();
  return rc;
}

int PgCursor::fetch() {
  State& s = *st_;
  last_ = Outcome{};
  if (!s.has) return fail(kNoStatement, "no statement parsed");
  last_.stmt_type = s.p.stmt_type;
  last_.rows = s.rows;
  // A query already read to its end, or ended by an error, keeps answering kNoDataFound.
  if (s.phase == Phase::Done && s.p.query) return last_.code = kNoDataFound;
  if (s.phase != Phase::Open) return fail(kFetchOutOfSequence, "no open query");
  // A new batch is needed when none is held or its last row has been read.
  if (s.batch == nullptr || s.row + 1 >= PQntuples(s.batch)) {
    if (s.last_batch) {
      close_query();
      s.phase = Phase::Done;
      return last_.code = kNoDataFound;
    }
    if (const int rc = next_batch()) {
      s.phase = Phase::Done;
      return rc;
    }
    // A batch that comes back empty ends the query at once instead of on the next call.
    if (PQntuples(s.batch) == 0) {
      close_query();
      s.phase = Phase::Done;
      return last_.code = kNoDataFound;
    }
  }
  ++s.row;
  // row indexes within the current batch, while rows counts across all batches and is reported in
  // last_.rows.
  last_.rows = ++s.rows;
  return kOk;
}

int PgCursor::cancel() {
  last_ = Outcome{};
  State& s = *st_;
  if (s.has) {
    last_.stmt_type = s.p.stmt_type;
    last_.rows = s.rows;
    close_query();
    // A statement that was only parsed stays Parsed and can still be executed. cancel itself
    // always reports kOk.
    if (s.phase == Phase::Open || s.phase == Phase::Done) s.phase = Phase::Cancelled;
  }
  return kOk;
}

}  // namespace srvsql
