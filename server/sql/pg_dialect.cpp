// The dialect on PostgreSQL: the client's statement rewritten into
// PostgreSQL's SQL that calls the objects of the schema "redori"
// (pg_catalog.cpp).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "pg_internal.h"

namespace srvsql::detail {

namespace {

bool punct(std::string_view s, const std::vector<Token>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == Tok::Punct && t[i].len == 1 && s[t[i].pos] == c;
}

std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name as PostgreSQL folds it: lower case unless written quoted with a
// lower-case letter in it (names are the same whatever their case otherwise).
std::string pg_name(std::string_view s, const Token& k) {
  std::string v = unquote(s, k);
  if (k.kind != Tok::Quoted || std::none_of(v.begin(), v.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c));
      }))
    v = lower(v);
  std::string out;
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out;
}

struct Edit {
  uint32_t pos, len;
  std::string with;
};

// The session's date format as a literal of PostgreSQL's SQL.
std::string format_literal(std::string_view date_format) {
  const std::string_view f = date_format.empty() ? "YYYY-MM-DD HH24:MI:SS" : date_format;
  std::string out = "'";
  for (char c : f) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Whether a text literal is a date in the stored form, which PostgreSQL reads as it is.
bool iso_date(std::string_view lit) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > lit.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(lit[i]))) return false;
    return true;
  };
  // 'YYYY-MM-DD HH24:MI:SS' with its quotes.
  return lit.size() == 21 && digits(1, 4) && lit[5] == '-' && digits(6, 2) && lit[8] == '-' &&
         digits(9, 2) && lit[11] == ' ' && digits(12, 2) && lit[14] == ':' && digits(15, 2) &&
         lit[17] == ':' && digits(18, 2);
}

std::string timestamp_literal(const DateFields& dialect) {
  const DateFields d = pg_calendar_in(dialect);
  char buf[64];
  std::snprintf(buf, sizeof buf, "TIMESTAMP '%04d-%02d-%02d %02d:%02d:%02d%s'",
                d.year < 0 ? -d.year : d.year, d.month, d.day, d.hour, d.minute, d.second,
                d.year < 0 ? " BC" : "");
  return buf;
}

// The literals an INSERT's VALUES or an UPDATE's SET stores into a column, by
// token index, with the column's declared type: the dialect reads a DATE in
// the session's format, RAW as hexadecimal and rounds a NUMBER's digits.
std::vector<std::pair<std::size_t, std::string>> stored_literals(std::string_view s,
                                                                 const std::vector<Token>& t,
                                                                 std::size_t n,
                                                                 const PgColumnDecl& decl_of) {
  std::vector<std::pair<std::size_t, std::string>> out;
  auto lit = [&](std::size_t i) {
    return i < n && (t[i].kind == Tok::String || t[i].kind == Tok::Number) &&
           (i + 1 >= n || punct(s, t, i + 1, ',') || punct(s, t, i + 1, ')') ||
            t[i + 1].kind == Tok::Ident);
  };
  auto name_at = [&](std::size_t& i) {
    if (i < n && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) && punct(s, t, i + 1, '.'))
      i += 2;
    return i < n && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) ? unquote(s, t[i])
                                                                          : std::string();
  };
  if (kw(s, t, 0, "INSERT")) {
    std::size_t i = 1;
    while (i < n && !kw(s, t, i, "INTO")) ++i;
    ++i;
    const std::string table = name_at(i);
    if (table.empty()) return out;
    std::vector<std::string> cols;
    ++i;
    if (punct(s, t, i, '(')) {
      for (++i; i < n && !punct(s, t, i, ')'); ++i)
        if (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) cols.push_back(unquote(s, t[i]));
      ++i;
    }
    if (!kw(s, t, i, "VALUES")) return out;
    int depth = 0, item = 0;
    for (++i; i < n; ++i) {
      if (punct(s, t, i, '(')) {
        if (++depth == 1) item = 0;
      } else if (punct(s, t, i, ')')) {
        --depth;
      } else if (depth == 1 && punct(s, t, i, ',')) {
        ++item;
      } else if (depth == 1 && lit(i) &&
                 (punct(s, t, i - 1, '(') || punct(s, t, i - 1, ',') ||
                  (t[i].kind == Tok::Number && punct(s, t, i - 1, '-') &&
                   (punct(s, t, i - 2, '(') || punct(s, t, i - 2, ','))))) {
        const auto k = static_cast<std::size_t>(item);
        out.emplace_back(
            i, decl_of(table, k < cols.size() ? cols[k] : std::string(), cols.empty() ? item : -1));
      } else if (depth == 0 && !punct(s, t, i, ',')) {
        break;
      }
    }
  } else if (kw(s, t, 0, "UPDATE")) {
    std::size_t i = 1;
    const std::string table = name_at(i);
    if (table.empty()) return out;
    while (i < n && !kw(s, t, i, "SET")) ++i;
    int depth = 0;
    for (++i; i + 2 < n + 1; ++i) {
      if (punct(s, t, i, '(')) ++depth;
      if (punct(s, t, i, ')')) --depth;
      if (depth == 0 && kw(s, t, i, "WHERE")) break;
      if (depth == 0 && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) &&
          punct(s, t, i + 1, '=') && (lit(i + 2) || (punct(s, t, i + 2, '-') && lit(i + 3))))
        out.emplace_back(punct(s, t, i + 2, '-') ? i + 3 : i + 2,
                         decl_of(table, unquote(s, t[i]), -1));
    }
  }
  return out;
}

// The column type at token i of a CREATE TABLE or ALTER TABLE ... ADD, as
// PostgreSQL declares it; the index after the type (i when it is none of the
// dialect's).
std::size_t column_type(std::string_view s, const std::vector<Token>& t, std::size_t i,
                        std::vector<Edit>& edits, PgStatement& out) {
  if (i >= t.size() || t[i].kind != Tok::Ident) return i;
  const std::string_view w = tok_text(s, t[i]);
  std::size_t j = i + 1;
  if (ieq(w, "DOUBLE") && kw(s, t, j, "PRECISION")) ++j;
  std::vector<std::string> args;
  uint32_t end = t[j - 1].pos + t[j - 1].len;
  if (punct(s, t, j, '(')) {
    std::size_t k = j + 1;
    for (; k < t.size() && !punct(s, t, k, ')'); ++k)
      if (t[k].kind == Tok::Number || punct(s, t, k, '*'))
        // A negative scale (NUMBER(6,-2)) rounds left of the point.
        args.push_back((punct(s, t, k - 1, '-') ? "-" : "") + std::string(tok_text(s, t[k])));
    if (k == t.size()) return i;
    end = t[k].pos + 1;
    j = k + 1;
  }
  auto arg = [&](std::size_t n, const char* dflt) {
    return n < args.size() && args[n] != "*" ? args[n] : std::string(dflt);
  };
  std::string with;
  if (ieq(w, "VARCHAR2") || ieq(w, "VARCHAR") || ieq(w, "NVARCHAR2")) {
    const std::string name = "varchar2_" + arg(0, "4000");
    out.domains.push_back(name);
    with = "redori." + name;
  } else if (ieq(w, "RAW")) {
    const std::string name = "raw_" + arg(0, "2000");
    out.domains.push_back(name);
    with = "redori." + name;
  } else if (ieq(w, "CHAR") || ieq(w, "NCHAR") || ieq(w, "CHARACTER")) {
    // Sized and padded in bytes, as VARCHAR2 is: PostgreSQL's char(n) counts
    // characters, which would hand a client more bytes than describe promised.
    const std::string name = "char_" + arg(0, "1");
    out.domains.push_back(name);
    with = "redori." + name;
  } else if (ieq(w, "NUMBER")) {
    with = args.empty() ? "numeric"
                        : "numeric(" + arg(0, "38") + (args.size() > 1 ? "," + args[1] : "") + ")";
  } else if (ieq(w, "INTEGER") || ieq(w, "INT") || ieq(w, "SMALLINT") || ieq(w, "BIGINT")) {
    with = "bigint";
  } else if (ieq(w, "FLOAT") || ieq(w, "REAL") || ieq(w, "DOUBLE") || ieq(w, "BINARY_DOUBLE") ||
             ieq(w, "BINARY_FLOAT")) {
    with = "double precision";
  } else if (ieq(w, "DATE")) {
    with = "timestamp(0)";
  } else if (ieq(w, "LONG")) {
    with = "text";
  } else if (ieq(w, "BLOB")) {
    with = "bytea";
  } else {
    return i;
  }
  edits.push_back({t[i].pos, end - t[i].pos, with});
  return j;
}

// DECODE(e, s1, r1 [, s2, r2]... [, d]) as a CASE that evaluates e once and
// takes a NULL search as matching a NULL e:
// (WITH redori_d(redori_x) AS (SELECT e) SELECT CASE WHEN redori_x IS NOT
// DISTINCT FROM (s1) THEN (r1) ... ELSE (d) END FROM redori_d). The arguments
// keep their own text (and rewrites); only the call's punctuation changes.
void decode(std::string_view s, const std::vector<Token>& t, std::size_t i, std::size_t n,
            std::vector<Edit>& edits) {
  std::vector<std::size_t> commas;
  std::size_t close = 0;
  int depth = 0;
  for (std::size_t j = i + 1; j < n && close == 0; ++j) {
    if (punct(s, t, j, '(')) ++depth;
    if (punct(s, t, j, ')') && --depth == 0) close = j;
    if (depth == 1 && punct(s, t, j, ',')) commas.push_back(j);
  }
  if (close == 0 || commas.size() < 2) return;  // PostgreSQL says what is wrong
  edits.push_back({t[i].pos, t[i + 1].pos + 1 - t[i].pos, "(WITH redori_d(redori_x) AS (SELECT "});
  const std::size_t args = commas.size();  // after e
  for (std::size_t k = 0; k < args; ++k) {
    const bool search = k % 2 == 0;
    std::string with;
    if (k == 0)
      with = ") SELECT CASE WHEN redori_x IS NOT DISTINCT FROM (";
    else if (search && k + 1 == args)
      with = ") ELSE (";
    else
      with = search ? ") WHEN redori_x IS NOT DISTINCT FROM (" : ") THEN (";
    edits.push_back({t[commas[k]].pos, 1, with});
  }
  edits.push_back({t[close].pos, 1, ") END FROM redori_d)"});
}

// ORDER BY sorts NULL before every value, as the dialect always has.
void nulls_order(std::string_view s, const std::vector<Token>& t, std::size_t n,
                 std::vector<Edit>& edits) {
  static constexpr std::string_view enders[] = {"LIMIT",     "OFFSET", "FOR",  "FETCH", "UNION",
                                                "INTERSECT", "EXCEPT", "ROWS", "RANGE", "GROUPS"};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!kw(s, t, i, "ORDER") || !kw(s, t, i + 1, "BY")) continue;
    int depth = 0;
    std::size_t start = i + 2;
    bool nulls = false;
    for (std::size_t j = start;; ++j) {
      const bool end =
          j >= n ||
          (depth == 0 && (punct(s, t, j, ')') || punct(s, t, j, ',') ||
                          std::any_of(std::begin(enders), std::end(enders),
                                      [&](std::string_view e) { return kw(s, t, j, e); })));
      if (end) {
        if (j > start && !nulls) {
          const Token& last = t[j - 1];
          edits.push_back(
              {last.pos + last.len, 0, kw(s, t, j - 1, "DESC") ? " NULLS LAST" : " NULLS FIRST"});
        }
        if (j >= n || !punct(s, t, j, ',')) break;
        start = j + 1;
        nulls = false;
        continue;
      }
      if (punct(s, t, j, '(')) ++depth;
      if (punct(s, t, j, ')')) --depth;
      if (kw(s, t, j, "NULLS")) nulls = true;
    }
  }
}

bool column_keyword(std::string_view w) {
  static constexpr std::string_view kws[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",
                                             "CHECK",      "FOREIGN", "EXCLUDE"};
  return std::any_of(std::begin(kws), std::end(kws), [&](std::string_view k) { return ieq(w, k); });
}

// Column definitions of CREATE TABLE (name ( defs )) or ALTER TABLE ... ADD.
void column_types(std::string_view s, const std::vector<Token>& t, PgStatement& p,
                  std::vector<Edit>& edits, std::vector<bool>& done) {
  if (p.stmt_type == kStmtAlterTable) {
    for (std::size_t i = 2; i + 1 < t.size(); ++i) {
      if (!kw(s, t, i, "ADD")) continue;
      std::size_t c = i + 1;
      if (kw(s, t, c, "COLUMN")) ++c;
      const std::size_t e = column_type(s, t, c + 1, edits, p);
      for (std::size_t k = c + 1; k < e; ++k) done[k] = true;
      return;
    }
    return;
  }
  create_table_items(s, t, [&](std::size_t i) {
    if (t[i].kind == Tok::Ident && column_keyword(tok_text(s, t[i]))) return i + 1;
    const std::size_t e = column_type(s, t, i + 1, edits, p);
    for (std::size_t k = i + 1; k < e; ++k) done[k] = true;
    return e;
  });
}

}  // namespace

int pg_translate(std::string_view s, const std::vector<Token>& t, const PgContext& cx,
                 PgStatement& p, uint16_t& offset) {
  const std::string_view date_format = cx.date_format;
  std::vector<Edit> edits;
  std::vector<bool> done(t.size(), false);
  // One statement: anything after a ";" at the outermost level is a second one.
  std::size_t n = t.size();
  {
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (punct(s, t, i, '(')) ++depth;
      if (punct(s, t, i, ')')) --depth;
      if (depth == 0 && punct(s, t, i, ';')) {
        for (std::size_t k = i + 1; k < t.size(); ++k)
          if (!punct(s, t, k, ';')) {
            offset = offset16(t[k].pos);
            return kInvalidCharacter;
          }
        n = i;
        edits.push_back({t[i].pos, static_cast<uint32_t>(s.size()) - t[i].pos, ""});
        break;
      }
    }
  }
  auto names_table = [&](std::size_t i) {
    static constexpr std::string_view before[] = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE"};
    return i > 0 && std::any_of(std::begin(before), std::end(before),
                                [&](std::string_view w) { return kw(s, t, i - 1, w); });
  };
  // The engine's schema is out of every client's reach, and so is changing DUAL.
  for (std::size_t i = 0; i < n; ++i) {
    if ((t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) && ieq(unquote(s, t[i]), "redori") &&
        punct(s, t, i + 1, '.')) {
      offset = offset16(t[i].pos);
      return kInsufficientPrivileges;
    }
    if (kw(s, t, i, "DUAL") && p.stmt_type != kStmtSelect &&
        (kw(s, t, i - 1, "INTO") || kw(s, t, i - 1, "UPDATE") || kw(s, t, i - 1, "TABLE") ||
         (p.stmt_type == kStmtDelete && kw(s, t, i - 1, "FROM")))) {
      offset = offset16(t[i].pos);
      return kInsufficientPrivileges;
    }
  }
  if (p.stmt_type == kStmtTruncate) {
    std::size_t end = 0;
    const std::string table = table_after(s, t, 0, &end);
    if (table.empty() || end != n) {
      offset = offset16(end < t.size() ? t[end].pos : s.size());
      return kInvalidSql;
    }
    edits.push_back({0, t[end - 1].pos, "DELETE FROM "});
    for (std::size_t k = 0; k + 1 < end; ++k) done[k] = true;
  }
  if (p.stmt_type == kStmtCreateTable || p.stmt_type == kStmtAlterTable)
    column_types(s, t, p, edits, done);
  p.adds_rowid = p.stmt_type == kStmtCreateTable;
  if (p.adds_rowid || p.stmt_type == kStmtAlterTable) {
    std::size_t end = 0;
    if (!table_after(s, t, 0, &end).empty()) p.table_ident = "\"" + pg_name(s, t[end - 1]) + "\"";
  }
  if (n > 0 && (p.stmt_type == kStmtSavepoint || (p.stmt_type == kStmtRollback && p.op == Op::Sql)))
    p.savepoint = pg_name(s, t[n - 1]);
  p.query = p.stmt_type == kStmtSelect;
  const bool dml =
      p.stmt_type == kStmtInsert || p.stmt_type == kStmtUpdate || p.stmt_type == kStmtDelete;
  bool returning = false;
  // Bind variables in order of first appearance; a name used again is the same.
  std::vector<std::string> bind_names;
  auto bind_number = [&](std::string_view v, std::size_t i) {
    const std::string name = v == "?" ? "?" + std::to_string(i) : lower(v.substr(1));
    const auto it = std::find(bind_names.begin(), bind_names.end(), name);
    if (it != bind_names.end()) return static_cast<int>(it - bind_names.begin()) + 1;
    bind_names.push_back(name);
    return static_cast<int>(bind_names.size());
  };
  const auto stored = dml ? stored_literals(s, t, n, cx.decl_of)
                          : std::vector<std::pair<std::size_t, std::string>>{};
  // '' stored into a LONG stays a text of length 0.
  auto long_empty = [&](std::size_t i) {
    return std::any_of(stored.begin(), stored.end(), [&](const auto& sl) {
      return sl.first == i && sl.second.rfind("LONG", 0) == 0;
    });
  };
  int depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    const Token& k = t[i];
    const std::string_view v = tok_text(s, k);
    if (punct(s, t, i, '(')) ++depth;
    if (punct(s, t, i, ')')) --depth;
    const bool qualified = i >= 2 && punct(s, t, i - 1, '.');
    const bool call = punct(s, t, i + 1, '(');
    if (kw(s, t, i, "RETURNING")) returning = true;
    if (k.kind == Tok::Quoted && v[0] == '"') {
      // Names are the same whatever their case; PostgreSQL folds them to lower case.
      if (std::none_of(v.begin(), v.end(),
                       [](char c) { return std::islower(static_cast<unsigned char>(c)); }))
        edits.push_back({k.pos, k.len, lower(v)});
    } else if (k.kind == Tok::Bind) {
      edits.push_back({k.pos, k.len, "$" + std::to_string(bind_number(v, i))});
    } else if (k.kind == Tok::String && k.len == 2 && dml &&
               (punct(s, t, i - 1, '(') || punct(s, t, i - 1, ',') || punct(s, t, i - 1, '=')) &&
               (i + 1 >= n || punct(s, t, i + 1, ',') || punct(s, t, i + 1, ')') ||
                t[i + 1].kind == Tok::Ident)) {
      if (!long_empty(i)) edits.push_back({k.pos, k.len, "NULL"});  // stored as NULL
    } else if (k.kind == Tok::Ident && ieq(v, "ROWID") && !call) {
      const std::string col = "\"" + std::string(kPgRowidColumn) + "\"";
      std::string ref = col;
      uint32_t from = k.pos;
      if (qualified) {
        // The qualifier goes inside the function call: it replaces the
        // qualifier's own edit, if it had one.
        const Token& q = t[i - 2];
        std::string qt(tok_text(s, q));
        if (!edits.empty() && edits.back().pos == q.pos) {
          qt = edits.back().with;
          edits.pop_back();
        }
        ref = qt + "." + col;
        from = q.pos;
      }
      const bool probe = punct(s, t, i + 1, '=') && i + 2 < n &&
                         (t[i + 2].kind == Tok::Bind || t[i + 2].kind == Tok::String);
      if (probe) {
        const Token& b = t[i + 2];
        std::string val(tok_text(s, b));
        if (b.kind == Tok::Bind) val = "$" + std::to_string(bind_number(val, i + 2)) + "::text";
        // "ROWID = value" keeps the rowid index usable.
        edits.push_back({from, b.pos + b.len - from, ref + " = redori.rowid_in(" + val + ")"});
        i += 2;
      } else {
        edits.push_back({from, k.pos + k.len - from, "redori.rowid_text(" + ref + ")"});
      }
    } else if (k.kind != Tok::Ident || qualified) {
      continue;
    } else if (ieq(v, "SYSDATE") && !call) {
      edits.push_back({k.pos, k.len, "(clock_timestamp()::timestamp(0))"});
    } else if (ieq(v, "USER") && !call && !punct(s, t, i + 1, '.') && !names_table(i)) {
      edits.push_back({k.pos, k.len, "CAST(current_setting('redori.user') AS varchar(30))"});
    } else if (ieq(v, "DUAL") && !call && !punct(s, t, i + 1, '.')) {
      edits.push_back({k.pos, k.len, "redori.dual"});
    } else if (call && ieq(v, "TO_DATE") && i + 3 < n && t[i + 2].kind == Tok::String &&
               (punct(s, t, i + 3, ')') ||
                (punct(s, t, i + 3, ',') && i + 5 < n && t[i + 4].kind == Tok::String &&
                 punct(s, t, i + 5, ')')))) {
      // Of literals: read by the session's date reader, as the dialect does.
      const std::size_t close = punct(s, t, i + 3, ')') ? i + 3 : i + 5;
      const std::string fmt = close == i + 5 ? unquote(s, t[i + 4]) : std::string(date_format);
      const std::string text = unquote(s, t[i + 2]);
      DateFields d;
      int rc = close == i + 3 && (date_format.empty() || iso_date(tok_text(s, t[i + 2])))
                   ? default_date_parser(text, {}, d)
                   : cx.read_date(text, fmt, d);
      if (rc == kOk && !date_valid(d)) rc = kBadYear;
      if (rc == kOk) {
        edits.push_back({k.pos, t[close].pos + 1 - k.pos, timestamp_literal(d)});
      } else if (p.deferred_error == kOk) {
        p.deferred_error = rc;
      }
      i = close;
    } else if (call && ieq(v, "TO_DATE")) {
      edits.push_back({k.pos, t[i + 1].pos + 1 - k.pos,
                       "redori.to_date(" + format_literal(date_format) + ", "});
      ++i;
      ++depth;
    } else if (call && ieq(v, "NVL")) {
      edits.push_back({k.pos, k.len, "COALESCE"});
    } else if (call && ieq(v, "DECODE")) {
      decode(s, t, i, n, edits);
    } else if (call && (ieq(v, "TO_NUMBER") || ieq(v, "LPAD") || ieq(v, "RPAD"))) {
      edits.push_back({k.pos, k.len, "redori." + lower(v)});
    } else if (p.query && depth == 0 && ieq(v, "FOR") && kw(s, t, i + 1, "UPDATE")) {
      // Row locks are PostgreSQL's own; waiting is bounded by the lock timeout.
      std::string tail = "FOR UPDATE";
      for (std::size_t j = i + 2; j < n; ++j) {
        if (kw(s, t, j, "NOWAIT")) tail += " NOWAIT";
        if (kw(s, t, j, "SKIP")) tail += " SKIP LOCKED";
      }
      edits.push_back({k.pos, t[n - 1].pos + t[n - 1].len - k.pos, tail});
      p.for_update = true;
      break;
    }
  }
  for (const auto& [i, decl] : stored) {
    const std::string lit(tok_text(s, t[i]));
    if (t[i].kind == Tok::String && t[i].len == 2) continue;  // '': NULL, or a LONG's empty text
    if (t[i].kind == Tok::Number) {
      // A NUMBER without precision keeps 40 significant digits, as on
      // SQLite; PostgreSQL's numeric would keep them all.
      std::string rounded;
      if (decl == "NUMBER TEXT" && decimal_normalize(lit, 0, kNoScale, rounded) == kOk &&
          rounded != lit)
        edits.push_back({t[i].pos, t[i].len, rounded});
    } else if (decl.rfind("DATE", 0) == 0) {
      // Read here by the session's own date reader, as the dialect reads
      // it; a text it refuses fails the statement when it runs.
      DateFields d;
      int rc = iso_date(lit) ? default_date_parser(unquote(s, t[i]), {}, d)
                             : cx.read_date(unquote(s, t[i]), date_format, d);
      if (rc == kOk && !date_valid(d)) rc = kBadYear;
      if (rc != kOk) {
        // Stands in for the text, so that the statement still prepares.
        edits.push_back({t[i].pos, t[i].len, "NULL"});
        if (p.deferred_error == kOk) p.deferred_error = rc;
      } else {
        edits.push_back({t[i].pos, t[i].len, timestamp_literal(d)});
      }
    } else if (decl.rfind("RAW", 0) == 0) {
      edits.push_back({t[i].pos, t[i].len, "redori.raw_in(" + lit + ")"});
    }
  }
  if (p.query) nulls_order(s, t, n, edits);
  p.binds = static_cast<int>(bind_names.size());
  p.dml = dml && !returning;
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.pos < b.pos || (a.pos == b.pos && a.len < b.len);
  });
  Rewrite& rw = p.rw;
  rw.text.clear();
  rw.edits.clear();
  uint32_t at = 0;
  for (const Edit& e : edits) {
    if (e.pos < at) continue;  // within a span already replaced
    rw.text.append(s.substr(at, e.pos - at));
    rw.edits.push_back({e.pos, e.len, static_cast<uint32_t>(rw.text.size()),
                        static_cast<uint32_t>(e.with.size())});
    rw.text.append(e.with);
    at = e.pos + e.len;
  }
  rw.text.append(s.substr(std::min<std::size_t>(at, s.size())));
  if (p.dml) rw.text += " RETURNING \"" + std::string(kPgRowidColumn) + "\"";
  return kOk;
}

}  // namespace srvsql::detail
