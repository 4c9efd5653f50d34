// Describe and values of the PostgreSQL engine's queries: the declared types
// come from the catalog, the values from PostgreSQL's text forms.
#include <algorithm>
#include <charconv>

#include "decimal.h"
#include "pg_cursor_state.h"

namespace srvsql {
using namespace detail;

namespace {

// The number of the two digits at s; -1 when they are not digits.
int two(const char* s) {
  const unsigned a = static_cast<unsigned char>(s[0]) - '0',
                 b = static_cast<unsigned char>(s[1]) - '0';
  return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1;
}

bool parse_timestamp(std::string_view s, DateFields& d) {
  // A DATE column's value is always "YYYY-MM-DD HH:MM:SS": read at fixed places.
  if (s.size() == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
      s[16] == ':') {
    const char* p = s.data();
    const int hi = two(p), lo = two(p + 2);
    d.month = two(p + 5);
    d.day = two(p + 8);
    d.hour = two(p + 11);
    d.minute = two(p + 14);
    d.second = two(p + 17);
    d.year = hi * 100 + lo;
    return hi >= 0 && lo >= 0 && d.month >= 0 && d.day >= 0 && d.hour >= 0 && d.minute >= 0 &&
           d.second >= 0;
  }
  // Else "YYYY-MM-DD HH:MM:SS[.ffffff][+TZ]" with " BC" after it for years before Christ.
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
      conn_->settle();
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
      // Plain copies: a lambda below uses them.
      const std::size_t a = items[static_cast<std::size_t>(i)].first;
      const std::size_t b = items[static_cast<std::size_t>(i)].second;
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
  s.padded.assign(s.columns.size(), {});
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
  // libpq gives a NULL the length 0: only an empty value asks whether it is one.
  const auto len = static_cast<std::size_t>(PQgetlength(s.batch, s.row, pc));
  if (len == 0 && PQgetisnull(s.batch, s.row, pc)) return v;
  const char* p = PQgetvalue(s.batch, s.row, pc);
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
      // The zeros a numeric's scale keeps ("12.50") are no digits of the
      // value, which is written from its digits when a field is too narrow.
      if (text.find('.') != std::string_view::npos) {
        std::size_t n = text.find_last_not_of('0') + 1;
        if (text[n - 1] == '.') --n;
        v.text = text.substr(0, n);
      }
      // PostgreSQL writes a numeric as digits, or NaN and the infinities.
      v.kind = len > 0 && ((text[0] >= '0' && text[0] <= '9') ||
                           (text[0] == '-' && len > 1 && text[1] >= '0' && text[1] <= '9'))
                   ? Kind::Decimal
                   : Kind::Text;
      return v;
    case kTimestamp:
    case kTimestampTz:
    case kDateOid:
      if (parse_timestamp(text, v.date)) {
        v.date = pg_calendar_out(v.date);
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
      if (s.col_types[col] == kChar && !s.computed[col]) {
        // Blank-padded to the size describe gave, in bytes; the blanks
        // PostgreSQL keeps beyond it are dropped.
        const auto size = static_cast<std::size_t>(s.columns[col].max_size);
        const std::size_t used = text.find_last_not_of(' ') + 1;
        if (len != size && used <= size) {
          std::string& out = s.padded[col];
          out.assign(text.substr(0, used));
          out.resize(size, ' ');
          v.text = out;
        }
      }
      return v;
  }
}

}  // namespace srvsql
