/*
 * Runs one client statement on a SQLite connection through a cursor. parse lexes, classifies and
 * rewrites the client's text, then prepares it or reuses a cached statement, and records which
 * SQLite parameters are client binds and which are literals lifted out of the text. The bind
 * methods fill client binds by 1-based position, execute runs writes, DDL and transaction control
 * or opens a query, and fetch steps an open query one row at a time while value reads the current
 * row. State keeps the phase (Idle, Parsed, Open, Done, Cancelled) that orders these calls, and
 * last_ keeps the outcome of the latest call, while the shared Conn supplies the caches, write
 * lock, limits and call deadline.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>

#include "decimal.h"
#include "internal.h"
#include "statement.h"

namespace srvsql {
using namespace detail;

namespace {

// Whether a word of the statement is DUAL: only then is the session's own
// copy worth its making.
bool names_dual(std::string_view sql, const std::vector<Token>& toks) {
  // Each token's text is compared case-insensitively, so DUAL anywhere in the statement counts,
  // not only a table name after FROM.
  return std::any_of(toks.begin(), toks.end(),
                     [&](const Token& t) { return ieq(sql.substr(t.pos, t.len), "DUAL"); });
}

enum class Phase : uint8_t { Idle, Parsed, Open, Done, Cancelled };

// Fills p.columns and p.col_types for a query, one entry per result column. The type comes from
// SQLite's declared type when there is one, else from the select-list expression, with column
// names resolved against the FROM tables. The name is SQLite's, or the client's original spelling
// for an expression written without an alias. Every column starts as VARCHAR2 and nullable.
void describe_columns(sqlite3* db, const Rewrite& rw, std::string_view orig, Prepared& p) {
  sqlite3_stmt* st = p.stmt;
  const int n = sqlite3_column_count(st);
  p.columns.assign(static_cast<std::size_t>(n), ColumnInfo{});
  p.col_types.assign(static_cast<std::size_t>(n), kVarchar2);
  // Saved so that a later reuse can compare SQLite's reprepare counter and notice a schema change
  // since these descriptions were made.
  p.reprepares = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
  const std::string_view text = rw.text;
  const auto toks = lex(text);
  const auto items = select_items(text, toks);
  // Which select-list item each column comes from; a single "*" or "t.*"
  // stands for as many columns as the list is short of.
  std::vector<const std::pair<std::size_t, std::size_t>*> from(static_cast<std::size_t>(n));
  std::size_t stars = 0;
  for (const auto& [a, b] : items)
    if (text.substr(toks[b - 1].pos, toks[b - 1].len) == "*") ++stars;
  // Items are mapped to columns only when the match is unambiguous: at most one star, and the
  // other items either fill the columns exactly or leave the rest to the star. Example: items a,
  // *, b with 5 columns give star_cols = 3, so a is column 0, the star covers columns 1 to 3 and b
  // is column 4. In any other case every entry of from stays null.
  if (stars <= 1 && items.size() - stars <= static_cast<std::size_t>(n) &&
      (stars == 1 || items.size() == static_cast<std::size_t>(n))) {
    const std::size_t star_cols = static_cast<std::size_t>(n) - (items.size() - stars);
    std::size_t col = 0;
    for (const auto& item : items) {
      if (text.substr(toks[item.second - 1].pos, toks[item.second - 1].len) == "*")
        col += star_cols;
      else
        from[col++] = &item;
    }
  }
  // The FROM tables are read starting after the last select item; an empty select list leaves
  // nothing to resolve against.
  const auto tables =
      items.empty() ? std::vector<FromTable>{} : from_tables(text, toks, items.back().second);
  // Looks col up in each FROM table whose alias or name matches the qualifier q (any table when q
  // is empty), and the first table that has such a column decides the type.
  const ColumnResolver resolve = [&](std::string_view q, std::string_view col, TypeInfo& out) {
    const std::string column(col);
    for (const FromTable& f : tables) {
      if (!q.empty() && !ieq(q, f.alias) && !ieq(q, f.table)) continue;
      const char* decl = nullptr;
      if (sqlite3_table_column_metadata(db, nullptr, f.table.c_str(), column.c_str(), &decl,
                                        nullptr, nullptr, nullptr, nullptr) == SQLITE_OK)
        return type_from_decltype(decl, out);
    }
    return false;
  };
  for (int i = 0; i < n; ++i) {
    ColumnInfo& c = p.columns[static_cast<std::size_t>(i)];
    TypeInfo ti;
    const char* decl = sqlite3_column_decltype(st, i);
    const char* name = sqlite3_column_name(st, i);
    const auto* item = from[static_cast<std::size_t>(i)];
    std::string_view item_text;
    bool quoted = false;
    if (item != nullptr) {
      const auto [a, b] = *item;
      // The item's text runs from the start of its first token to the end of its last one.
      item_text = text.substr(toks[a].pos, toks[b - 1].pos + toks[b - 1].len - toks[a].pos);
      quoted = toks[b - 1].kind == Tok::Quoted;
    }
    if (!type_from_decltype(decl, ti) && item != nullptr)
      ti = type_from_expression(text, toks, item->first, item->second, &resolve);
    // SQLite names an unaliased expression by its own text, and decl is null for anything but a
    // plain column, so this branch catches expressions written without an alias.
    if (name != nullptr && !item_text.empty() && item_text == name && decl == nullptr) {
      // No alias: the client's own text of the expression.
      const auto [a, b] = *item;
      // These offsets are in the rewritten text; mapped back, the name shows the client's own
      // literals rather than the parameters they became.
      const uint32_t from = rw.to_original(toks[a].pos);
      const uint32_t to = rw.end_to_original(toks[b - 1].pos + toks[b - 1].len);
      c.name = display_name(orig.substr(from, to > from ? to - from : 0));
      // A qualified rowid such as t.ROWID is named plain ROWID; a size above 6 requires a
      // qualifier before ".ROWID".
      if (ti.type == kRowid && c.name.size() > 6) {
        const std::string tail = c.name.substr(c.name.size() - 6);
        if (tail == ".ROWID") c.name = "ROWID";
      }
    } else {
      c.name = name ? (quoted ? std::string(name) : display_name(name)) : std::string();
    }
    c.type = ti.type;
    c.max_size = ti.size;
    c.precision = ti.precision;
    c.scale = ti.scale;
    c.nullable = true;
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    const char* dbname = sqlite3_column_database_name(st, i);
    int notnull = 0, pk = 0;
    // Only a column taken straight from a table can be checked: NOT NULL or membership in the
    // primary key makes it not nullable, and expressions stay nullable.
    if (table && origin &&
        sqlite3_table_column_metadata(db, dbname, table, origin, nullptr, nullptr, &notnull, &pk,
                                      nullptr) == SQLITE_OK)
      c.nullable = !notnull && !pk;
    p.col_types[static_cast<std::size_t>(i)] = ti.type;
  }
}

// Arms the session's time bound for one call into SQLite.
class CallBound {
 public:
  // With max_call_ms at 0 or below no deadline is set; the destructor clears it either way, so the
  // bound never outlives the scope it wraps.
  explicit CallBound(Conn& c) : c_(c) {
    if (c.limits.max_call_ms > 0)
      c.deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(c.limits.max_call_ms);
  }
  ~CallBound() { c_.deadline = {}; }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

 private:
  Conn& c_;
};

}  // namespace

// Holds the statement in use, the phase that orders parse, bind, execute and fetch, and the count
// of rows fetched since the last execute.
struct SqliteCursor::State {
  std::unique_ptr<Prepared> p;
  Phase phase = Phase::Idle;
  uint32_t rows = 0;
  // Which bind variables have a value since the parse: a placeholder that
  // has none must not run as NULL.
  std::vector<bool> bound;
};

// The connection counts its live cursors; the destructor undoes the increment after the statement
// has been given back.
SqliteCursor::SqliteCursor(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), st_(new State) {
  ++conn_->cursors;
}

SqliteCursor::~SqliteCursor() {
  release();
  --conn_->cursors;
}

// Hands the prepared statement back through give_back and returns the cursor to Idle with no
// binds. parse calls this first, so the previous statement is always handed back before a new one
// is taken.
void SqliteCursor::release() {
  conn_->give_back(std::move(st_->p));
  st_->p.reset();
  st_->phase = Phase::Idle;
  st_->rows = 0;
  st_->bound.clear();
}

// fail sets a code together with a new detail; finish sets only the code, for outcomes such as no
// data found that carry no message.
int SqliteCursor::fail(int code, std::string detail) {
  last_.code = code;
  last_.detail = std::move(detail);
  return code;
}

int SqliteCursor::finish(int code) {
  last_.code = code;
  return code;
}

// Maps the SQLite result code and the connection's message into last_.
int SqliteCursor::sqlite_fail(int rc) {
  bool syntax;
  last_.code = map_sqlite(conn_->db, rc, last_.detail, syntax);
  // SQLite words both sides of a foreign key alike; removing rows is the child side.
  if (last_.code == kParentKeyNotFound &&
      (last_.stmt_type == kStmtDelete || last_.stmt_type == kStmtDropTable ||
       last_.stmt_type == kStmtTruncate))
    last_.code = kChildRowsExist;
  return last_.code;
}

uint8_t SqliteCursor::stmt_type() const {
  return st_->p ? st_->p->stmt_type : uint8_t{kStmtNone};
}

namespace {

// Where the items a statement stores go through their columns' conversion in
// the statement itself; sets converted when that covers every value it stores.
std::vector<Wrap> conversions(Conn& c, std::string_view sql, const std::vector<Token>& toks,
                              bool insert, bool& converted) {
  // Finds the table's column for each stored item and wraps the item in that column's conversion.
  // converted ends up true only when every value the statement stores passes through a wrap.
  std::vector<Wrap> wraps;
  converted = false;
  const StoredItems si = stored_items(sql, toks);
  std::vector<Conn::Column> cols;
  if (si.table.empty() || si.items.empty() || !c.columns_of(si.table, cols)) return wraps;
  bool all = si.complete;
  for (const StoredItem& item : si.items) {
    const Conn::Column* col = nullptr;
    if (!item.column.empty()) {
      for (const Conn::Column& k : cols)
        if (ieq(k.name, item.column)) col = &k;
    } else if (insert && si.columns.empty() && si.row_width == cols.size()) {
      col = &cols[static_cast<std::size_t>(item.position)];
    }
    // An item whose column cannot be found leaves the statement not fully converted, though the
    // other items are still wrapped.
    if (col == nullptr) {
      all = false;
      continue;
    }
    const TypeInfo& ti = col->type;
    if (ti.conv == 0) continue;
    char args[64];
    // The wrap text closes a call with the column's conversion kind and two numbers; for example,
    // kind 'x' with arguments 10 and 2 gives ",'x',10,2)". item.first and item.last mark the span
    // it surrounds.
    std::snprintf(args, sizeof args, ",'%c',%d,%d)", ti.conv, ti.arg1, ti.arg2);
    wraps.push_back({item.first, item.last, args});
  }
  // A column left to its default stores what the conversion never saw.
  if (insert && !si.columns.empty()) {
    for (const Conn::Column& k : cols) {
      if (k.type.conv == 0 || !k.has_default) continue;
      if (std::none_of(si.columns.begin(), si.columns.end(),
                       [&](const std::string& n) { return ieq(n, k.name); }))
        all = false;
    }
  }
  // Even a fully wrapped statement is marked converted only while c.writes_nested() is false.
  converted = all && !c.writes_nested();
  return wraps;
}

}  // namespace

// Prepares sql for this cursor and leaves it Parsed with its literals bound, or returns an error
// code with last_ describing the failure. The order is: the cache keyed by source text, then
// lexing, classification and rewriting, then the cache keyed by rewritten text, and only then a
// fresh prepare and description.
int SqliteCursor::parse(std::string_view sql) {
  release();
  last_ = Outcome{};
  // The length is checked in bytes before any lexing.
  if (sql.size() > conn_->limits.max_statement) return fail(kTooLong, "statement too long");
  conn_->catch_up_schema();
  // A client tends to send the very same text again and again: its statement
  // in the cache keeps what lexing and rewriting that text gave.
  if (auto same = conn_->take_source(sql)) {
    // A reprepare counter equal to the one saved at description means SQLite has not recompiled
    // the statement, so the saved columns and types still hold.
    if (sqlite3_stmt_status(same->stmt, SQLITE_STMTSTATUS_REPREPARE, 0) == same->reprepares) {
      st_->p = std::move(same);
      last_.stmt_type = st_->p->stmt_type;
      return bind_literals();
    }
    // The schema changed under it: parsed and described afresh below.
  }
  const auto toks = lex(sql);
  if (toks.empty()) return fail(kInvalidSql, "empty statement");
  // The connection's DUAL copy is made at most once, and only when a statement names DUAL.
  if (!conn_->dual_made && names_dual(sql, toks)) conn_->own_dual();
  auto p = std::make_unique<Prepared>();
  uint16_t offset = 0;
  // A nonzero code from classify refuses the statement, and offset tells where in the client's
  // text.
  if (const int rc = classify(sql, toks, *p, offset)) {
    last_.parse_offset = offset;
    last_.stmt_type = p->stmt_type;
    return fail(rc, "statement refused");
  }
  last_.stmt_type = p->stmt_type;
  // Transaction control and session settings never reach SQLite's prepare; execute handles them
  // from p alone.
  if (p->op == Op::Commit || p->op == Op::Rollback || p->op == Op::AlterSession) {
    st_->p = std::move(p);
    st_->phase = Phase::Parsed;
    return kOk;
  }
  const bool insert = p->stmt_type == kStmtInsert, update = p->stmt_type == kStmtUpdate;
  RewriteOptions options;
  // Literals are lifted into parameters only for plain DML and SELECT, so texts of these kinds
  // that differ only in constants rewrite to the same cache key.
  options.literals = p->op == Op::Sql && (insert || update || p->stmt_type == kStmtDelete ||
                                          p->stmt_type == kStmtSelect);
  // Literals made parameters are no binds of the client's: they get room of their
  // own beside max_binds, up to the most parameters this SQLite can number.
  const int max_binds = conn_->limits.max_binds;
  // SQLite clamps a limit to its compiled maximum, so setting INT_MAX and reading it back with -1
  // gives the highest parameter number possible. Example: a maximum of 32766 with max_binds 1000
  // leaves room for 31766 literals.
  sqlite3_limit(conn_->db, SQLITE_LIMIT_VARIABLE_NUMBER, INT_MAX);
  const int most = sqlite3_limit(conn_->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  options.max_literals = static_cast<std::size_t>(std::max(most - max_binds, 0));
  Rewrite rw;
  if (p->stmt_type == kStmtTruncate) {
    std::size_t end = 0;
    const std::string table = table_after(sql, toks, 0, &end);
    if (table.empty() ||
        !only_trailer(sql.substr(end < toks.size() ? toks[end].pos : sql.size()))) {
      last_.parse_offset = offset16(end < toks.size() ? toks[end].pos : sql.size());
      return fail(kInvalidSql, "TRUNCATE TABLE name");
    }
    const Token& name = toks[end - 1];
    rw.text = "DELETE FROM " + std::string(sql.substr(name.pos, name.len));
    // "DELETE FROM " is 12 characters, set against everything before the table name in the
    // original so that offsets can map back.
    rw.edits.push_back({0, name.pos, 0, 12});
  } else {
    rw = rewrite(sql, toks, options);
  }
  if (p->op == Op::Sql) {
    // Second cache, keyed by rewritten text: a different source text of the same shape reuses the
    // statement, and source and source_literals are replaced so that this text's literal values
    // get bound.
    if (auto cached = conn_->take(rw.text)) {
      if (sqlite3_stmt_status(cached->stmt, SQLITE_STMTSTATUS_REPREPARE, 0) == cached->reprepares) {
        cached->source.assign(sql);
        cached->source_literals = std::move(rw.literals);
        st_->p = std::move(cached);
        last_.stmt_type = st_->p->stmt_type;
        return bind_literals();
      }
      // The schema changed under the cached statement: describe it afresh.
    }
  }
  // sql keeps the text without conversion wraps, the key that take just looked up.
  p->sql = rw.text;
  if (p->op == Op::Sql && (insert || update)) {
    options.wraps = conversions(*conn_, sql, toks, insert, p->converted);
    if (!options.wraps.empty()) rw = rewrite(sql, toks, options);
  }
  sqlite3* db = conn_->db;
  const char* tail = nullptr;
  conn_->dropping_table.clear();
  // The parameters allowed for this prepare are the client's max_binds plus exactly the literals
  // the rewrite made.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, max_binds + static_cast<int>(rw.literals.size()));
  int rc = sqlite3_prepare_v3(db, rw.text.data(), static_cast<int>(rw.text.size()),
                              SQLITE_PREPARE_PERSISTENT, &p->stmt, &tail);
  if (rc != SQLITE_OK) {
    bool syntax;
    last_.code = map_sqlite(db, rc, last_.detail, syntax);
    // Only syntax errors get a position. SQLite's offset is in the rewritten text and is mapped
    // back; when SQLite gives none, the end of the client's text is used.
    if (syntax) {
      const int off = sqlite3_error_offset(db);
      last_.parse_offset =
          offset16(off >= 0 ? rw.to_original(static_cast<uint32_t>(off)) : sql.size());
    }
    return last_.code;
  }
  // Text made only of comments or whitespace prepares to a null statement.
  if (p->stmt == nullptr) return fail(kInvalidSql, "empty statement");
  const std::size_t used = static_cast<std::size_t>(tail - rw.text.data());
  if (!only_trailer(std::string_view(rw.text).substr(used))) {
    // The engine's tail starts right after the first statement's ";": the offset is that
    // of the second statement's first word.
    const uint32_t at = rw.to_original(static_cast<uint32_t>(used));
    // Example: for "SELECT 1 FROM DUAL; DELETE FROM T" the offset reported is that of DELETE.
    std::size_t start = sql.size();
    for (const Token& t : toks) {
      if (t.pos >= at) {
        start = t.pos;
        break;
      }
    }
    last_.parse_offset = offset16(start);
    return fail(kInvalidCharacter, "more than one statement");
  }
  // A SELECT that SQLite finds to write is no longer treated as a query.
  if (p->stmt_type == kStmtSelect && !sqlite3_stmt_readonly(p->stmt)) p->stmt_type = kStmtNone;
  p->query = p->stmt_type == kStmtSelect && sqlite3_column_count(p->stmt) > 0;
  p->for_update = rw.for_update;
  // The client's binds and the literals, each by its own numbering.
  const int params = sqlite3_bind_parameter_count(p->stmt);
  p->literals.assign(rw.literals.size(), 0);
  // A parameter named kLiteralParam followed by a number k from 1 to the literal count is literal
  // k. Every other parameter, in SQLite's numbering order, is the client's next bind position.
  for (int i = 1; i <= params; ++i) {
    const char* name = sqlite3_bind_parameter_name(p->stmt, i);
    const std::string_view n = name ? std::string_view(name) : std::string_view();
    std::size_t k = 0;
    if (!rw.literals.empty() && n.substr(0, kLiteralParam.size()) == kLiteralParam &&
        std::from_chars(n.data() + kLiteralParam.size(), n.data() + n.size(), k).ec ==
            std::errc() &&
        k >= 1 && k <= p->literals.size())
      p->literals[k - 1] = i;
    else
      p->params.push_back(i);
  }
  // The limit set before prepare covers literals and binds together, so the client's own count is
  // checked here.
  if (p->params.size() > static_cast<std::size_t>(max_binds))
    return fail(kBindNotFound, "too many bind variables");
  if (p->query) describe_columns(db, rw, sql, *p);
  last_.stmt_type = p->stmt_type;
  p->source.assign(sql);
  p->source_literals = std::move(rw.literals);
  st_->p = std::move(p);
  return bind_literals();
}

// Binds the lifted literals into their parameter slots and marks every client bind as unset, so
// the client must supply each bind again after each parse.
int SqliteCursor::bind_literals() {
  Prepared& p = *st_->p;
  // Bound where they are kept, with the statement: its bindings are cleared
  // before another text can change them.
  const std::vector<Literal>& values = p.source_literals;
  // The loop stops at the shorter of the values and the slots.
  for (std::size_t k = 0; k < values.size() && k < p.literals.size(); ++k) {
    const Literal& l = values[k];
    const int at = p.literals[k];
    const int rc = l.kind == Literal::Kind::Integer ? sqlite3_bind_int64(p.stmt, at, l.integer)
                   : l.kind == Literal::Kind::Real
                       ? sqlite3_bind_double(p.stmt, at, l.real)
                       : sqlite3_bind_text64(p.stmt, at, l.text.data(), l.text.size(),
                                             SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return sqlite_fail(rc);
  }
  st_->phase = Phase::Parsed;
  // One flag per client bind; execute refuses to run while any flag is false.
  st_->bound.assign(static_cast<std::size_t>(bind_count()), false);
  return kOk;
}

int SqliteCursor::column_count() const {
  return st_->p ? static_cast<int>(st_->p->columns.size()) : 0;
}

// position is 1-based, and the data comes from the description made at parse.
int SqliteCursor::describe(int position, ColumnInfo& out) const {
  if (position < 1 || position > column_count()) return kNotInSelectList;
  out = st_->p->columns[static_cast<std::size_t>(position - 1)];
  return kOk;
}

int SqliteCursor::bind_count() const {
  // Transaction-control statements have no SQLite statement and therefore no binds.
  return st_->p && st_->p->stmt ? static_cast<int>(st_->p->params.size()) : 0;
}

// Shared start of every bind: clears the outcome, checks the 1-based position, and resets an open
// query so that it runs again with the new value on the next execute.
int SqliteCursor::bind_check(int position) {
  last_ = Outcome{};
  if (!st_->p) return fail(kNoStatement, "no statement");
  if (position < 1 || position > bind_count()) return fail(kBindNotFound, "no such bind");
  if (st_->phase == Phase::Open) {
    sqlite3_reset(st_->p->stmt);  // binding restarts an open query
    st_->phase = Phase::Parsed;
  }
  return kOk;
}

// Maps the client's position to SQLite's parameter index through params, and marks the bind as
// given only when SQLite accepts the value.
#define SRVSQL_BIND(call)                                      \
  do {                                                         \
    if (const int e = bind_check(position)) return e;          \
    const int at = st_->p->params[position - 1];               \
    const int rc = (call);                                     \
    if (rc != SQLITE_OK) return sqlite_fail(rc);               \
    st_->bound[static_cast<std::size_t>(position - 1)] = true; \
    return kOk;                                                \
  } while (0)

int SqliteCursor::bind_null(int position) {
  SRVSQL_BIND(sqlite3_bind_null(st_->p->stmt, at));
}

int SqliteCursor::bind_integer(int position, int64_t v) {
  SRVSQL_BIND(sqlite3_bind_int64(st_->p->stmt, at, v));
}

int SqliteCursor::bind_real(int position, double v) {
  SRVSQL_BIND(sqlite3_bind_double(st_->p->stmt, at, v));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
int SqliteCursor::bind_text(int position, std::string_view v) {
  SRVSQL_BIND(
      sqlite3_bind_text64(st_->p->stmt, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

int SqliteCursor::bind_bytes(int position, std::span<const uint8_t> v) {
  SRVSQL_BIND(sqlite3_bind_blob64(st_->p->stmt, at, v.data(), v.size(), SQLITE_TRANSIENT));
}

int SqliteCursor::bind_date(int position, const DateFields& v) {
  // The date is checked before bind_check runs, so a refused date leaves the phase and the earlier
  // binds as they were.
  if (!date_valid(v)) return fail(kBadYear, "invalid date");
  char buf[20];
  const std::size_t n = date_to_text(v, buf);
  SRVSQL_BIND(sqlite3_bind_text(st_->p->stmt, at, buf, static_cast<int>(n), SQLITE_TRANSIENT));
}

#undef SRVSQL_BIND

// Runs the parsed statement once every client bind is set. Transaction control, session settings
// and DDL are handled entirely here. A query is only reset and marked Open for fetch to step. Any
// other statement is stepped to its end, and its changed-row count and rowid go into last_.
int SqliteCursor::execute() {
  Prepared* p = st_->p.get();
  last_ = Outcome{};
  if (!p) return fail(kNoStatement, "no statement parsed");
  last_.stmt_type = p->stmt_type;
  if (std::find(st_->bound.begin(), st_->bound.end(), false) != st_->bound.end())
    return fail(kNotAllBound, "a bind variable has no value");
  Conn& c = *conn_;
  switch (p->op) {
    case Op::Commit:
    case Op::Rollback: {
      const int rc = p->op == Op::Commit ? c.commit() : c.rollback();
      return rc == SQLITE_OK ? kOk : sqlite_fail(rc);
    }
    case Op::AlterSession:
      // A later setting of the same name overwrites an earlier one.
      for (const auto& [name, value] : p->settings) c.settings[name] = value;
      return kOk;
    case Op::Ddl: {
      // DDL ends the open transaction and commits itself, with the
      // conversion triggers of the table in the same transaction.
      int rc = c.commit();
      if (rc == SQLITE_OK) rc = c.begin_write();
      if (rc != SQLITE_OK) return sqlite_fail(rc);
      // ALTER TABLE drops the table's triggers first; refresh_triggers below then gets new_table
      // when the statement renames the table, and table otherwise.
      if (p->stmt_type == kStmtAlterTable && !p->table.empty()) rc = c.drop_triggers(p->table);
      if (rc == SQLITE_OK) {
        sqlite3_reset(p->stmt);
        c.dropping_table.clear();
        const CallBound bound(c);
        rc = sqlite3_step(p->stmt);
        // A DDL step that yields a row counts as success.
        rc = rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
        if (rc != SQLITE_OK) sqlite_fail(rc);
        sqlite3_reset(p->stmt);
      }
      if (rc == SQLITE_OK && !p->table.empty()) {
        rc = c.refresh_triggers(p->new_table.empty() ? p->table : p->new_table);
        if (rc != SQLITE_OK) sqlite_fail(rc);
      }
      if (rc == SQLITE_OK) {
        rc = c.commit();
        if (rc != SQLITE_OK) sqlite_fail(rc);
      }
      // Any failure after begin_write rolls back the whole DDL; sqlite_fail has already set
      // last_.code.
      if (rc != SQLITE_OK) {
        c.rollback();
        return last_.code;
      }
      // TRUNCATE runs as a DELETE, so sqlite3_changes gives the number of rows removed.
      if (p->stmt_type == kStmtTruncate) last_.rows = static_cast<uint32_t>(sqlite3_changes(c.db));
      // fetch_add returns the old generation, so schema_seen receives the new one: for example, 7
      // becomes 8 and schema_seen is 8. The cache is then emptied.
      c.schema_seen = c.shared->schema_generation.fetch_add(1) + 1;
      c.clear_cache();
      return kOk;
    }
    case Op::Sql:
      break;
  }
  sqlite3_stmt* st = p->stmt;
  sqlite3_reset(st);
  st_->rows = 0;
  if (p->query) {
    // A SELECT ... FOR UPDATE opens a transaction before its first row is read.
    if (p->for_update) {
      if (const int rc = c.begin_if_needed(); rc != SQLITE_OK) return sqlite_fail(rc);
    }
    st_->phase = Phase::Open;
    return kOk;
  }
  // A write in auto-commit mode takes its turn at the write lock for itself alone.
  bool own_turn = false;
  // A read-only statement takes no lock and begins no transaction.
  if (!sqlite3_stmt_readonly(st)) {
    // Only when the session is in auto-commit and SQLite has no transaction open does the write
    // enter and leave the lock by itself; otherwise it joins or starts the session's transaction.
    if (c.autocommit && sqlite3_get_autocommit(c.db)) {
      if (const int rc = c.enter_write(); rc != SQLITE_OK) return sqlite_fail(rc);
      own_turn = true;
    } else if (const int rc = c.begin_if_needed(); rc != SQLITE_OK) {
      return sqlite_fail(rc);
    }
  }
  // Cleared so that only this run can set it; it decides below whether a rowid is reported.
  c.touched = false;
  int rc;
  {
    const CallBound bound(c);
    // converting is on only while this statement steps.
    c.converting = p->converted;
    // Rows returned by a write statement are stepped past and dropped.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    c.converting = false;
  }
  // The lock turn is given back before the result is examined, on success and failure alike.
  if (own_turn) c.leave_write();
  if (rc != SQLITE_DONE) {
    sqlite_fail(rc);
    sqlite3_reset(st);
    return last_.code;
  }
  sqlite3_reset(st);
  st_->phase = Phase::Done;
  // Row counts and rowids are reported only for INSERT, UPDATE and DELETE.
  if (p->stmt_type == kStmtInsert || p->stmt_type == kStmtUpdate || p->stmt_type == kStmtDelete) {
    last_.rows = static_cast<uint32_t>(sqlite3_changes(c.db));
    if (c.touched) {
      last_.has_rowid = true;
      last_.rowid_value = c.last_rowid;
      rowid_text(c.last_rowid, last_.rowid);
    }
  }
  return kOk;
}

// Steps the open query by one row. It returns kOk with last_.rows counting the rows fetched since
// execute, kNoDataFound at the end and on every later fetch until the next execute, or
// kFetchOutOfSequence when no query is open.
int SqliteCursor::fetch() {
  Prepared* p = st_->p.get();
  last_ = Outcome{};
  if (!p) return fail(kNoStatement, "no statement parsed");
  last_.stmt_type = p->stmt_type;
  last_.rows = st_->rows;
  if (st_->phase == Phase::Done && p->query) return finish(kNoDataFound);
  if (st_->phase != Phase::Open) return fail(kFetchOutOfSequence, "no open query");
  int rc;
  {
    const CallBound bound(*conn_);
    rc = sqlite3_step(p->stmt);
  }
  if (rc == SQLITE_ROW) {
    last_.rows = ++st_->rows;
    return kOk;
  }
  // Any result other than a row ends the query, errors included.
  st_->phase = Phase::Done;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(p->stmt);  // ends the read snapshot at once
    return finish(kNoDataFound);
  }
  sqlite_fail(rc);
  sqlite3_reset(p->stmt);
  return last_.code;
}

// Reads the 0-based column of the current row into a Value. Text and bytes are views into SQLite's
// memory and stay valid only until the statement's next step or reset. A NULL, a cursor that is
// not Open, or a column out of range yields a default Value.
Value SqliteCursor::value(int column) const {
  Value v;
  const Prepared* p = st_->p.get();
  // sqlite3_data_count is 0 when no row is current.
  if (!p || st_->phase != Phase::Open || column < 0 ||
      column >= static_cast<int>(p->col_types.size()) || column >= sqlite3_data_count(p->stmt))
    return v;
  const uint8_t type = p->col_types[static_cast<std::size_t>(column)];
  // One look-up of the column instead of one per property: the connection is
  // opened without a mutex and only its session's thread reads it, so the
  // value needs none of the column calls' locking either.
  sqlite3_value* sv = sqlite3_column_value(p->stmt, column);
  switch (sqlite3_value_type(sv)) {
    case SQLITE_INTEGER:
      v.kind = Kind::Integer;
      v.integer = sqlite3_value_int64(sv);
      break;
    case SQLITE_FLOAT:
      v.kind = Kind::Real;
      v.real = sqlite3_value_double(sv);
      break;
    case SQLITE_TEXT: {
      const auto* s = reinterpret_cast<const char*>(sqlite3_value_text(sv));
      v.text = std::string_view(s, static_cast<std::size_t>(sqlite3_value_bytes(sv)));
      v.kind = Kind::Text;
      // The column's described type upgrades text. NUMBER text that is_decimal accepts becomes
      // Decimal, DATE text that parses becomes Date, and ROWID text of exactly 18 characters
      // becomes Rowid; anything else stays Text.
      if (type == kNumber && is_decimal(v.text))
        v.kind = Kind::Decimal;
      else if (type == kDate && date_from_text(v.text, v.date))
        v.kind = Kind::Date;
      else if (type == kRowid && v.text.size() == 18)
        v.kind = Kind::Rowid;
      break;
    }
    case SQLITE_BLOB: {
      const auto* b = static_cast<const uint8_t*>(sqlite3_value_blob(sv));
      v.bytes = std::span<const uint8_t>(b, static_cast<std::size_t>(sqlite3_value_bytes(sv)));
      v.kind = Kind::Bytes;
      break;
    }
    default:
      break;
  }
  return v;
}

// Always returns kOk. An Open or Done query becomes Cancelled, so fetch reports out of sequence
// until the next execute. A Parsed statement keeps its binds and stays Parsed.
int SqliteCursor::cancel() {
  last_ = Outcome{};
  if (st_->p) {
    last_.stmt_type = st_->p->stmt_type;
    last_.rows = st_->rows;
    if (st_->p->stmt) sqlite3_reset(st_->p->stmt);
    if (st_->phase == Phase::Open || st_->phase == Phase::Done) st_->phase = Phase::Cancelled;
  }
  return kOk;
}

}  // namespace srvsql
