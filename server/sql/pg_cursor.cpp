// Cursors of the PostgreSQL engine. A query runs as a PostgreSQL cursor in the
// session's transaction block and its rows come in batches (FETCH), so that
// no result is gathered whole and several queries of a session can be open at
// once; a statement's failure undoes only itself (PgConn::guarded).
#include <algorithm>
#include <charconv>
#include <cstring>

#include "decimal.h"
#include "pg_internal.h"

namespace srvsql {
using namespace detail;

namespace {

enum class Phase : uint8_t { Idle, Parsed, Open, Done, Cancelled };

// PostgreSQL's type oids the values are read by.
enum PgOid : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kFloat4 = 700,
  kFloat8 = 701,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kDateOid = 1082,
  kNumeric = 1700,
};

constexpr int kFirstBatch = 256;
constexpr int kBatch = 4096;

// The byte offset of PostgreSQL's error position (characters from 1).
uint32_t error_offset(const PGresult* r, std::string_view text, std::size_t prefix) {
  const char* pos = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION);
  if (pos == nullptr) return UINT32_MAX;
  long chars = std::atol(pos) - 1;
  std::size_t i = 0;
  while (i < text.size() && chars > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i < prefix ? 0 : static_cast<uint32_t>(i - prefix);
}

bool parse_timestamp(std::string_view s, DateFields& d) {
  // "YYYY-MM-DD HH:MM:SS[+TZ]" with " BC" after it for years before Christ.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    const auto r = std::from_chars(s.data() + at, s.data() + at + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + at + len;
  };
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 4) return false;
  if (!num(0, dash, d.year) || !num(dash + 1, 2, d.month) || !num(dash + 4, 2, d.day)) return false;
  d.hour = d.minute = d.second = 0;
  if (s.size() >= dash + 15 && s[dash + 6] == ' ' &&
      (!num(dash + 7, 2, d.hour) || !num(dash + 10, 2, d.minute) || !num(dash + 13, 2, d.second)))
    return false;
  if (s.size() >= 3 && s.substr(s.size() - 3) == " BC") d.year = -d.year;
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct PgCursor::State {
  PgStatement p;
  Phase phase = Phase::Idle;
  bool has = false;
  std::vector<ColumnInfo> columns;
  std::vector<uint8_t> col_types;
  std::vector<int> pg_col;  // the PostgreSQL column of each described one
  std::vector<Oid> oids;
  // Numbers computed by the query rather than read from a column: arithmetic
  // of the dialect is in 64-bit integers and doubles.
  std::vector<bool> computed;
  // Bind values as text (bytes in binary), by position.
  std::vector<std::string> params;
  std::vector<int> formats;
  std::vector<char> nulls;
  std::vector<bool> bound;
  std::string portal;
  uint64_t block = 0;
  PGresult* batch = nullptr;
  int row = -1;
  bool last_batch = false;
  bool one_by_one = false;  // after a failing batch
  uint32_t rows = 0;
  mutable std::vector<std::vector<uint8_t>> bytes;  // bytea values decoded, per column

  ~State() { PQclear(batch); }
};

PgCursor::PgCursor(std::shared_ptr<PgConn> conn) : conn_(std::move(conn)), st_(new State) {
  ++conn_->cursors;
}

PgCursor::~PgCursor() {
  close_query();
  --conn_->cursors;
}

int PgCursor::fail(int code, std::string detail) {
  last_.code = code;
  last_.detail = std::move(detail);
  return code;
}

uint8_t PgCursor::stmt_type() const {
  return st_->has ? st_->p.stmt_type : uint8_t{kStmtNone};
}

void PgCursor::close_query() {
  State& s = *st_;
  PQclear(s.batch);
  s.batch = nullptr;
  s.row = -1;
  s.one_by_one = false;
  if (s.portal.empty()) return;
  if (s.block == conn_->block && conn_->in_block() &&
      PQtransactionStatus(conn_->pg) != PQTRANS_INERROR) {
    conn_->exec("CLOSE " + s.portal);
    --conn_->open_queries;
    conn_->end_idle_block();
  }
  s.portal.clear();
}

int PgCursor::parse(std::string_view sql) {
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
  if (rc == kOk && p.op != Op::Commit && p.op != Op::Rollback && p.op != Op::AlterSession) {
    const PgContext cx{df == conn_->settings.end() ? "" : std::string_view(df->second), decl_of,
                       [this](std::string_view text, std::string_view format, DateFields& out) {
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
  s.params.assign(static_cast<std::size_t>(p.binds), std::string());
  s.formats.assign(static_cast<std::size_t>(p.binds), 0);
  s.nulls.assign(static_cast<std::size_t>(p.binds), 1);
  s.bound.assign(static_cast<std::size_t>(p.binds), false);
  if (p.op == Op::Sql && (p.query || p.dml || p.stmt_type == kStmtInsert ||
                          p.stmt_type == kStmtUpdate || p.stmt_type == kStmtDelete)) {
    // Prepared now, so that a statement that cannot run fails at its parse
    // and a query can be described before it runs.
    PGresult* res = nullptr;
    std::string detail;
    std::string text = p.rw.text;
    rc = conn_->guarded(
        [&] {
          PGresult* r = PQprepare(conn_->pg, "", text.c_str(), p.binds, nullptr);
          if (PQresultStatus(r) != PGRES_COMMAND_OK) return r;
          PQclear(r);
          return PQdescribePrepared(conn_->pg, "");
        },
        res, detail);
    if (rc == kInvalidIdentifier && p.dml && detail.find(kPgRowidColumn) != std::string::npos) {
      // A table without the rowid column (a view, say): no rowid to report.
      PQclear(res);
      p.dml = false;
      p.rw.text.resize(p.rw.text.size() - std::strlen(kPgRowidColumn) - 13);
      text = p.rw.text;
      rc = conn_->guarded([&] { return PQprepare(conn_->pg, "", text.c_str(), p.binds, nullptr); },
                          res, detail);
    }
    if (rc != kOk) {
      const uint32_t at = error_offset(res, p.rw.text, 0);
      if (at != UINT32_MAX) last_.parse_offset = offset16(p.rw.to_original(at));
      PQclear(res);
      return fail(rc, detail);
    }
    if (p.query) describe_query(res);
    PQclear(res);
  }
  s.has = true;
  s.phase = Phase::Parsed;
  return kOk;
}

int PgCursor::describe_query(PGresult* desc) {
  State& s = *st_;
  const std::string_view text = s.p.rw.text;
  const auto toks = lex(text);
  const auto items = select_items(text, toks);
  const auto tables =
      items.empty() ? std::vector<FromTable>{} : from_tables(text, toks, items.back().second);
  // Declared types of columns named in expressions, looked up by table name.
  const ColumnResolver resolve = [&](std::string_view q, std::string_view col, TypeInfo& out) {
    for (const FromTable& f : tables) {
      if (!q.empty() && !ieq(q, f.alias) && !ieq(q, f.table)) continue;
      const std::string rel = f.table, c = std::string(col);
      const char* values[2] = {rel.c_str(), c.c_str()};
      PGresult* r = PQexecParams(
          conn_->pg,
          "SELECT t.typname, n.nspname, a.atttypmod FROM pg_attribute a "
          "JOIN pg_type t ON t.oid = a.atttypid JOIN pg_namespace n ON n.oid = t.typnamespace "
          "WHERE a.attrelid = to_regclass(lower($1)) AND a.attname = lower($2) AND a.attnum > 0",
          2, nullptr, values, nullptr, nullptr, 0);
      bool ok = false;
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        const std::string decl =
            pg_decl(PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1), std::atoi(PQgetvalue(r, 0, 2)));
        ok = type_from_decltype(decl.c_str(), out);
      }
      PQclear(r);
      if (ok) return true;
    }
    return false;
  };
  const int n = PQnfields(desc);
  // Items line up with the columns unless a "*" stands for several.
  const bool by_item = static_cast<int>(items.size()) == n &&
                       std::none_of(items.begin(), items.end(), [&](const auto& it) {
                         return tok_text(text, toks[it.second - 1]) == "*";
                       });
  for (int i = 0; i < n; ++i) {
    const std::string_view pgname = PQfname(desc, i);
    if (pgname == kPgRowidColumn) continue;  // the engine's own, never a client's
    ColumnInfo c;
    TypeInfo ti;
    const Oid table = PQftable(desc, i);
    const int tcol = PQftablecol(desc, i);
    bool typed = false;
    if (table != InvalidOid && tcol > 0) {
      const auto* cols = conn_->table_columns(table);
      if (cols && tcol <= static_cast<int>(cols->size())) {
        const PgColumn& pc = (*cols)[static_cast<std::size_t>(tcol - 1)];
        typed = type_from_decltype(pc.decl.c_str(), ti);
        c.nullable = !pc.notnull;
      }
    }
    const Oid oid = PQftype(desc, i);
    if (!typed) {
      if (by_item)
        ti = type_from_expression(text, toks, items[static_cast<std::size_t>(i)].first,
                                  items[static_cast<std::size_t>(i)].second, &resolve);
      // PostgreSQL knows the kind of value better than the text does.
      if (oid == kNumeric || oid == kInt2 || oid == kInt4 || oid == kInt8 || oid == kFloat4 ||
          oid == kFloat8) {
        if (ti.type != kNumber) ti = TypeInfo{kNumber, 22, 0, -127};
      } else if (oid == kTimestamp || oid == kTimestampTz || oid == kDateOid) {
        ti = TypeInfo{kDate, 7, 0, 0};
      } else if (oid == kBytea) {
        if (ti.type != kRaw) ti = TypeInfo{kRaw, 2000, 0, 0};
      } else if (ti.type == kNumber || ti.type == kDate || ti.type == kRaw) {
        ti = TypeInfo{kVarchar2, 4000, 0, 0};
      }
      if (by_item && ti.type == kVarchar2) {
        const auto [a, b] = items[static_cast<std::size_t>(i)];
        const std::string_view item =
            text.substr(toks[a].pos, toks[b - 1].pos + toks[b - 1].len - toks[a].pos);
        if (item.find("redori.rowid_text(") != std::string_view::npos && b - a <= 8)
          ti = TypeInfo{kRowid, 18, 0, 0};
      }
    }
    // Names: an alias or a column as written (upper-case unless quoted),
    // an expression by its own text.
    if (by_item) {
      const auto [a, b] = items[static_cast<std::size_t>(i)];
      const Token& last = toks[b - 1];
      const Token& before = toks[b - 2 < a ? a : b - 2];
      static constexpr std::string_view operators[] = {
          "IS",   "NOT", "AND",     "OR",       "ELSE", "THEN",   "WHEN",  "CASE",
          "LIKE", "IN",  "BETWEEN", "DISTINCT", "ALL",  "ESCAPE", "SELECT"};
      const bool aliased =
          b - a >= 2 && (last.kind == Tok::Ident || last.kind == Tok::Quoted) &&
          (before.kind != Tok::Punct || tok_text(text, before) == ")") &&
          !kw(text, toks, b - 1, "END") && !kw(text, toks, b - 1, "NULL") &&
          std::none_of(std::begin(operators), std::end(operators),
                       [&](std::string_view w) { return kw(text, toks, b - 2, w); });
      const bool column = b - a == 1 || (b - a == 3 && tok_text(text, toks[a + 1]) == ".");
      // The client's own text of the item, or of its last word.
      const auto original = [&](const Token& from, const Token& to) {
        const uint32_t x = s.p.rw.to_original(from.pos);
        const uint32_t y = s.p.rw.end_to_original(to.pos + to.len);
        return std::string_view(s.p.sql).substr(x, y > x ? y - x : 0);
      };
      if (aliased || column) {
        const std::string_view w = original(last, last);
        c.name = last.kind == Tok::Quoted && !w.empty() && w[0] == '"'
                     ? std::string(w.substr(1, w.size() >= 2 ? w.size() - 2 : 0))
                     : display_name(w);
      } else {
        c.name = display_name(original(toks[a], last));
      }
      if (ti.type == kRowid) c.name = "ROWID";
    } else {
      const bool lower_only = std::none_of(pgname.begin(), pgname.end(),
                                           [](char ch) { return ch >= 'A' && ch <= 'Z'; });
      c.name = lower_only ? display_name(pgname) : std::string(pgname);
    }
    c.type = ti.type;
    c.max_size = ti.size;
    c.precision = ti.precision;
    c.scale = ti.scale;
    if (table == InvalidOid) c.nullable = true;
    s.columns.push_back(std::move(c));
    s.col_types.push_back(ti.type);
    s.pg_col.push_back(i);
    s.oids.push_back(oid);
    s.computed.push_back(table == InvalidOid);
  }
  s.bytes.assign(s.columns.size(), {});
  return kOk;
}

int PgCursor::column_count() const {
  return static_cast<int>(st_->columns.size());
}

int PgCursor::describe(int position, ColumnInfo& out) const {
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
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return bind(position, std::string(buf, r.ptr), false, false);
}

int PgCursor::bind_text(int position, std::string_view v) {
  // The empty text is NULL in the dialect.
  return bind(position, std::string(v), false, v.empty());
}

int PgCursor::bind_bytes(int position, std::span<const uint8_t> v) {
  return bind(position, std::string(v.begin(), v.end()), true, false);
}

int PgCursor::bind_date(int position, const DateFields& v) {
  if (!date_valid(v)) return fail(kBadYear, "invalid date");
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
      for (const auto& [name, value] : p.settings) c.settings[name] = value;
      return kOk;
    case Op::Ddl:
      return run_ddl();
    case Op::Sql:
      break;
  }
  if (p.deferred_error != kOk) return fail(p.deferred_error, "a date that cannot be read");
  if (p.query) return open_query();
  if (p.stmt_type == kStmtSavepoint || p.stmt_type == kStmtRollback) {
    // The client's savepoints: a name that is not there is refused before
    // PostgreSQL would abort the whole block over it.
    const bool make =
        p.stmt_type == kStmtSavepoint && ieq(tok_text(p.sql, lex(p.sql)[0]), "SAVEPOINT");
    auto it = std::find(c.savepoints.rbegin(), c.savepoints.rend(), p.savepoint);
    if (!make && it == c.savepoints.rend()) return fail(kInvalidSql, "no such savepoint");
    if (const int rc = c.begin()) return fail(rc, "BEGIN");
    if (const int rc = c.exec(p.rw.text, &detail)) return fail(rc, detail);
    if (make) {
      c.savepoints.push_back(p.savepoint);
    } else {
      // ROLLBACK TO keeps the savepoint itself, RELEASE removes it.
      const auto keep = p.stmt_type == kStmtRollback ? 1 : 0;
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
  if (rc == kOk && p.adds_rowid && !p.table_ident.empty())
    rc = c.exec("ALTER TABLE " + p.table_ident + " ADD COLUMN \"" + kPgRowidColumn +
                    "\" bigint GENERATED ALWAYS AS IDENTITY UNIQUE",
                &detail);
  if (rc == kOk) rc = c.commit();
  if (rc != kOk) {
    c.rollback();
    return fail(rc, detail);
  }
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
  std::vector<const char*> values(s.params.size());
  std::vector<int> lengths(s.params.size());
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    values[i] = s.nulls[i] ? nullptr : s.params[i].c_str();
    lengths[i] = static_cast<int>(s.params[i].size());
  }
  PGresult* res = nullptr;
  const int rc = c.guarded(
      [&] {
        return PQexecParams(c.pg, p.rw.text.c_str(), p.binds, nullptr, values.data(),
                            lengths.data(), s.formats.data(), 0);
      },
      res, detail);
  if (rc != kOk) {
    PQclear(res);
    return fail(rc, detail);
  }
  if (p.stmt_type == kStmtInsert || p.stmt_type == kStmtUpdate || p.stmt_type == kStmtDelete) {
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
  const std::string portal = c.fresh_name("redori_c");
  const std::string declare = "DECLARE " + portal + " NO SCROLL CURSOR FOR " + p.rw.text;
  std::vector<const char*> values(s.params.size());
  std::vector<int> lengths(s.params.size());
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    values[i] = s.nulls[i] ? nullptr : s.params[i].c_str();
    lengths[i] = static_cast<int>(s.params[i].size());
  }
  PGresult* res = nullptr;
  const int rc = c.guarded(
      [&] {
        return PQexecParams(c.pg, declare.c_str(), p.binds, nullptr, values.data(), lengths.data(),
                            s.formats.data(), 0);
      },
      res, detail);
  PQclear(res);
  if (rc != kOk) {
    c.end_idle_block();
    return fail(rc, detail);
  }
  s.portal = portal;
  s.block = c.block;
  ++c.open_queries;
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
  if (s.block != c.block) return fail(kFetchOutOfSequence, "the transaction of the query ended");
  // A failing row fails the whole batch: the rows before it come again one
  // by one from the query run afresh, so that the error arrives where the
  // row is.
  const int size = s.one_by_one ? 1 : s.rows == 0 ? kFirstBatch : kBatch;
  PGresult* r = nullptr;
  std::string detail;
  const std::string fetch = "FETCH FORWARD " + std::to_string(size) + " FROM " + s.portal;
  int rc = c.guarded([&] { return c.run(fetch); }, r, detail);
  if (rc == kOk) {
    s.batch = r;
    s.last_batch = PQntuples(r) < size;
    return kOk;
  }
  PQclear(r);
  s.portal.clear();
  --c.open_queries;
  s.block = 0;
  if (s.one_by_one || rc == kCancelled) {
    c.end_idle_block();
    return fail(rc, detail);
  }
  s.one_by_one = true;
  const uint32_t delivered = s.rows;
  if (open_query() != kOk) return last_.code;
  if (delivered > 0 &&
      c.exec("MOVE FORWARD " + std::to_string(delivered) + " FROM " + s.portal, &detail) != kOk)
    return fail(rc, detail);
  return next_batch();
}

int PgCursor::fetch() {
  State& s = *st_;
  last_ = Outcome{};
  if (!s.has) return fail(kNoStatement, "no statement parsed");
  last_.stmt_type = s.p.stmt_type;
  last_.rows = s.rows;
  if (s.phase == Phase::Done && s.p.query) return last_.code = kNoDataFound;
  if (s.phase != Phase::Open) return fail(kFetchOutOfSequence, "no open query");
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
    if (PQntuples(s.batch) == 0) {
      close_query();
      s.phase = Phase::Done;
      return last_.code = kNoDataFound;
    }
  }
  ++s.row;
  last_.rows = ++s.rows;
  return kOk;
}

Value PgCursor::value(int column) const {
  Value v;
  const State& s = *st_;
  if (s.phase != Phase::Open || s.batch == nullptr || s.row < 0 || column < 0 ||
      column >= static_cast<int>(s.columns.size()))
    return v;
  const auto col = static_cast<std::size_t>(column);
  const int pc = s.pg_col[col];
  if (PQgetisnull(s.batch, s.row, pc)) return v;
  const char* p = PQgetvalue(s.batch, s.row, pc);
  const auto len = static_cast<std::size_t>(PQgetlength(s.batch, s.row, pc));
  const std::string_view text(p, len);
  switch (s.oids[col]) {
    case kInt2:
    case kInt4:
    case kInt8:
      if (std::from_chars(p, p + len, v.integer).ec == std::errc()) v.kind = Kind::Integer;
      return v;
    case kFloat4:
    case kFloat8:
      if (std::from_chars(p, p + len, v.real).ec == std::errc()) {
        v.kind = Kind::Real;
      } else {
        v.kind = Kind::Text;
        v.text = text;
      }
      return v;
    case kNumeric:
      if (s.computed[col]) {
        if (std::from_chars(p, p + len, v.integer).ec == std::errc() &&
            text.find('.') == std::string_view::npos) {
          v.kind = Kind::Integer;
          return v;
        }
        if (std::from_chars(p, p + len, v.real).ec == std::errc()) {
          v.kind = Kind::Real;
          return v;
        }
      }
      v.text = text;
      v.kind = is_decimal(text) ? Kind::Decimal : Kind::Text;
      return v;
    case kTimestamp:
    case kTimestampTz:
    case kDateOid:
      if (parse_timestamp(text, v.date)) {
        v.kind = Kind::Date;
      } else {
        v.kind = Kind::Text;
        v.text = text;
      }
      return v;
    case kBytea: {
      // "\x" and two hexadecimal digits a byte.
      std::vector<uint8_t>& out = s.bytes[col];
      out.clear();
      for (std::size_t i = 2; i + 1 < len; i += 2)
        out.push_back(static_cast<uint8_t>(hex(p[i]) << 4 | hex(p[i + 1])));
      v.kind = Kind::Bytes;
      v.bytes = out;
      return v;
    }
    default:
      v.text = text;
      v.kind = s.col_types[col] == kRowid && len == 18 ? Kind::Rowid : Kind::Text;
      return v;
  }
}

int PgCursor::cancel() {
  last_ = Outcome{};
  State& s = *st_;
  if (s.has) {
    last_.stmt_type = s.p.stmt_type;
    last_.rows = s.rows;
    close_query();
    if (s.phase == Phase::Open || s.phase == Phase::Done) s.phase = Phase::Cancelled;
  }
  return kOk;
}

}  // namespace srvsql
