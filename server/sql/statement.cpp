/*
 * Reads a lexed statement, meaning the source text and its token list of positions, lengths and
 * kinds, to settle its type and what the server handles itself. It also offers token helpers that
 * the describe code shares. classify is the entry point: it branches on the first word, calls
 * table_after for CREATE and ALTER TABLE names, and hands ALTER SESSION to parse_alter_session.
 * Errors return a code and the offset of the offending word, clamped by offset16.
 * create_table_items and from_tables walk tokens counting parenthesis depth, so nested lists and
 * subqueries are stepped over. No function keeps state between calls.
 */
#include "statement.h"

#include <algorithm>
#include <cctype>

namespace srvsql::detail {

// Offsets past 65535 clamp to 65535 instead of wrapping, so a fault far into a long statement
// never reports a small, wrong offset.
uint16_t offset16(std::size_t at) {
  return static_cast<uint16_t>(std::min<std::size_t>(at, 65535));
}

std::string_view tok_text(std::string_view s, const Token& t) {
  return s.substr(t.pos, t.len);
}

// An index past the end gives false, so callers probe i + 1 or i + 2 without a length check.
// Quoted names never match, because only Ident tokens are compared.
bool kw(std::string_view s, const std::vector<Token>& t, std::size_t i, std::string_view word) {
  return i < t.size() && t[i].kind == Tok::Ident && ieq(tok_text(s, t[i]), word);
}

bool create_table_items(std::string_view s, const std::vector<Token>& t,
                        const std::function<std::size_t(std::size_t)>& item,
                        const std::function<void(std::size_t)>& other) {
  // Token 0 is CREATE, so the search for TABLE starts at 1.
  std::size_t i = 1;
  while (i < t.size() && !kw(s, t, i, "TABLE")) ++i;
  while (i < t.size() && !(t[i].kind == Tok::Punct && s[t[i].pos] == '(')) {
    if (kw(s, t, i, "AS")) return false;  // the select list gives the types
    ++i;
  }
  int depth = 0;
  bool item_start = false;
  for (; i < t.size(); ++i) {
    if (t[i].kind == Tok::Punct) {
      const char c = s[t[i].pos];
      // Only the first "(" opens the list. Deeper ones, as in VARCHAR2(10), change only the depth,
      // so their commas never start an item.
      if (c == '(' && ++depth == 1) item_start = true;
      // Returning at the ")" that brings the depth back to 0 leaves out any table options after
      // the list.
      if (c == ')' && --depth == 0) return true;
      if (c == ',' && depth == 1) item_start = true;
      continue;
    }
    if (!item_start) {
      if (other) other(i);
      continue;
    }
    item_start = false;
    // item returns the next token to visit. The max with i + 1 forces at least one step even if it
    // returns i or less, and the -1 offsets the loop's ++i. For example, item(5) returning 9 sets
    // i to 8 and the loop moves on to 9. Tokens it jumps over, parentheses included, are not seen
    // by this loop.
    i = std::max(item(i), i + 1) - 1;
  }
  return true;
}

// Copies the characters between the quotes, and a doubled quote inside becomes one. Tracing
// 'it''s': positions 1 and 2 copy "it", position 3 copies a quote and skips 4, and position 5
// copies "s", so the result is it's. A token opening with "[" closes with "]".
std::string unquote(std::string_view s, const Token& t) {
  const std::string_view v = tok_text(s, t);
  if (t.kind != Tok::Quoted && t.kind != Tok::String) return std::string(v);
  std::string out;
  const char q = v[0] == '[' ? ']' : v[0];
  for (std::size_t i = 1; i + 1 < v.size() || (i < v.size() && v[i] != q); ++i) {
    out.push_back(v[i]);
    if (v[i] == q && i + 1 < v.size() && v[i + 1] == q) ++i;
  }
  return out;
}

std::string table_after(std::string_view s, const std::vector<Token>& t, std::size_t i,
                        std::size_t* end) {
  while (i < t.size() && !kw(s, t, i, "TABLE")) ++i;
  // When TABLE is never found, i runs past the end and the name check below returns the empty
  // string.
  ++i;
  if (kw(s, t, i, "IF")) {
    ++i;
    if (kw(s, t, i, "NOT")) ++i;
    if (kw(s, t, i, "EXISTS")) ++i;
  }
  // Only the dot is checked for a schema prefix. The bound makes sure the name token after it
  // exists. For "main.t" the result is t.
  if (i + 2 < t.size() && t[i + 1].kind == Tok::Punct && tok_text(s, t[i + 1]) == ".") i += 2;
  if (i >= t.size() || (t[i].kind != Tok::Ident && t[i].kind != Tok::Quoted)) return {};
  // end points just past the name, so the caller can read what follows, such as RENAME TO.
  if (end) *end = i + 1;
  return unquote(s, t[i]);
}

// Upper-cases and drops blanks outside quotes, and keeps quoted text and its quotes unchanged. For
// example, "sum( x )" gives "SUM(X)", and "'a b' || c" gives "'a b'||C".
std::string display_name(std::string_view text) {
  std::string out;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      out.push_back(c);
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// Tokens 0 and 1 are ALTER SESSION, and SET must follow. After it come name = value triples until
// ";" or the end. SET nls_date_format = 'X' stores the pair ("NLS_DATE_FORMAT", "X"), with the
// name upper-cased and the value unquoted.
static int parse_alter_session(std::string_view s, const std::vector<Token>& t, Statement& p,
                               uint16_t& offset) {
  std::size_t i = 2;
  if (!kw(s, t, i, "SET")) {
    offset = offset16(i < t.size() ? t[i].pos : s.size());
    return kInvalidOption;
  }
  ++i;
  do {
    // Each triple needs three tokens: a word, "=", and a value that is not punctuation. Triples
    // follow each other directly, so a comma between them sits at t[i] and fails here. Pairs
    // already stored stay in p.settings when a later triple fails.
    if (i + 2 >= t.size() || t[i].kind != Tok::Ident || tok_text(s, t[i + 1]) != "=" ||
        t[i + 2].kind == Tok::Punct) {
      offset = offset16(i < t.size() ? t[i].pos : s.size());
      return kInvalidOption;
    }
    std::string name(tok_text(s, t[i]));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An rfind at position 0 is a prefix test.
    if (name.rfind("NLS_", 0) != 0 && name != "TIME_ZONE") {
      offset = offset16(t[i].pos);
      return kBadSessionOption;
    }
    p.settings.emplace_back(std::move(name), unquote(s, t[i + 2]));
    i += 3;
  } while (i < t.size() && tok_text(s, t[i]) != ";");
  return kOk;
}

// t must hold at least one token, because t[0] is read unconditionally.
int classify(std::string_view s, const std::vector<Token>& t, Statement& p, uint16_t& offset) {
  // A first token that is not an identifier gives an empty word, so every word test below fails
  // and only a leading "(" can match.
  const std::string_view w = t[0].kind == Tok::Ident ? tok_text(s, t[0]) : std::string_view();
  auto rest_empty = [&](std::size_t i) {
    return i >= t.size() || (tok_text(s, t[i]) == ";" && i + 1 == t.size());
  };
  if ((t[0].kind == Tok::Punct && tok_text(s, t[0]) == "(") || ieq(w, "SELECT") || ieq(w, "WITH") ||
      ieq(w, "VALUES")) {
    p.stmt_type = kStmtSelect;
  } else if (ieq(w, "INSERT") || ieq(w, "REPLACE")) {
    p.stmt_type = kStmtInsert;
  } else if (ieq(w, "UPDATE")) {
    p.stmt_type = kStmtUpdate;
  } else if (ieq(w, "DELETE")) {
    p.stmt_type = kStmtDelete;
  } else if (ieq(w, "CREATE") || ieq(w, "DROP")) {
    p.op = Op::Ddl;
    const bool create = ieq(w, "CREATE");
    // The object word is looked for only in tokens 1 to 4, which leaves room for words such as
    // UNIQUE or OR REPLACE before it. If none appears there, stmt_type keeps its earlier value
    // while op is Ddl and the result is kOk.
    for (std::size_t i = 1; i < t.size() && i < 5; ++i) {
      if (kw(s, t, i, "TABLE")) {
        p.stmt_type = create ? kStmtCreateTable : kStmtDropTable;
        // Starting at 0 lets table_after find the TABLE word by itself.
        if (create) p.table = table_after(s, t, 0);
        break;
      }
      if (kw(s, t, i, "INDEX")) {
        p.stmt_type = create ? kStmtCreateIndex : kStmtDropIndex;
        break;
      }
      if (kw(s, t, i, "VIEW")) {
        p.stmt_type = create ? kStmtCreateView : kStmtDropView;
        break;
      }
      if (kw(s, t, i, "TRIGGER")) {
        p.stmt_type = create ? kStmtCreateTrigger : kStmtDropTrigger;
        break;
      }
    }
    if (create && p.stmt_type == kStmtCreateTable) {
      for (std::size_t i = 1; i < t.size(); ++i)
        if (kw(s, t, i, "WITHOUT") && kw(s, t, i + 1, "ROWID")) {
          offset = offset16(t[i].pos);
          return kInvalidOption;  // every row needs its ROWID
        }
    }
  } else if (ieq(w, "ALTER") && kw(s, t, 1, "TABLE")) {
    p.op = Op::Ddl;
    p.stmt_type = kStmtAlterTable;
    std::size_t end = 0;
    p.table = table_after(s, t, 0, &end);
    // new_table is set only when RENAME TO directly follows the table name and a token comes after
    // TO.
    if (kw(s, t, end, "RENAME") && kw(s, t, end + 1, "TO") && end + 2 < t.size())
      p.new_table = unquote(s, t[end + 2]);
  } else if (ieq(w, "ALTER") && kw(s, t, 1, "SESSION")) {
    p.op = Op::AlterSession;
    p.stmt_type = kStmtAlterSession;
    return parse_alter_session(s, t, p, offset);
  } else if (ieq(w, "TRUNCATE") && kw(s, t, 1, "TABLE")) {
    p.op = Op::Ddl;
    p.stmt_type = kStmtTruncate;
  } else if (ieq(w, "COMMIT")) {
    p.stmt_type = kStmtCommit;
    p.op = Op::Commit;
    // Only COMMIT or COMMIT WORK, optionally with a final ";", is accepted. Anything more is
    // reported at the first extra token.
    const std::size_t i = kw(s, t, 1, "WORK") ? 2 : 1;
    if (!rest_empty(i)) {
      offset = offset16(t[i].pos);
      return kInvalidSql;
    }
  } else if (ieq(w, "ROLLBACK")) {
    p.stmt_type = kStmtRollback;
    const std::size_t i = kw(s, t, 1, "WORK") ? 2 : 1;
    if (rest_empty(i)) p.op = Op::Rollback;  // else ROLLBACK TO a savepoint
  } else if (ieq(w, "SAVEPOINT") || ieq(w, "RELEASE")) {
    // Savepoint statements keep op Sql.
    p.stmt_type = kStmtSavepoint;
  } else if (ieq(w, "PRAGMA") || ieq(w, "ATTACH") || ieq(w, "DETACH") || ieq(w, "VACUUM")) {
    // These reach files or the engine's own settings.
    offset = offset16(t[0].pos);
    return kInsufficientPrivileges;
  } else {
    // Any other first word, or a first token that is neither a word nor "(", is invalid at offset
    // of token 0.
    offset = offset16(t[0].pos);
    return kInvalidSql;
  }
  return kOk;
}

bool only_trailer(std::string_view rest) {
  // Holds when the lexer yields no tokens, or only ";" tokens, however many.
  const auto toks = lex(rest);
  return std::all_of(toks.begin(), toks.end(), [&](const Token& k) {
    return k.kind == Tok::Punct && rest.substr(k.pos, k.len) == ";";
  });
}

// Starts at the FROM token at i. A comma at depth 0 or the word JOIN means a table name comes
// next. Scanning stops at a clause word, a ";", or an unmatched ")". For "FROM a x, b AS y JOIN c
// ON ..." the result is (a,x), (b,y), (c,""). Join words such as LEFT and the ON condition are
// passed over because no table is expected there.
std::vector<FromTable> from_tables(std::string_view s, const std::vector<Token>& t, std::size_t i) {
  std::vector<FromTable> out;
  if (!kw(s, t, i, "FROM")) return out;
  static constexpr std::string_view enders[] = {"WHERE",  "GROUP", "ORDER",  "UNION", "INTERSECT",
                                                "EXCEPT", "LIMIT", "HAVING", "WINDOW"};
  static constexpr std::string_view joins[] = {"JOIN",  "ON",    "USING", "LEFT",    "RIGHT",
                                               "INNER", "OUTER", "CROSS", "NATURAL", "FULL"};
  auto any = [&](std::size_t k, const auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return kw(s, t, k, w); });
  };
  int depth = 0;
  bool expect_table = true;
  for (++i; i < t.size(); ++i) {
    const std::string_view v = tok_text(s, t[i]);
    if (t[i].kind == Tok::Punct) {
      if (v == "(") ++depth;
      // An unmatched ")" ends the scan, for a FROM that sits inside a subquery.
      if (v == ")" && --depth < 0) break;
      if (depth == 0 && v == ",") expect_table = true;
      if (depth == 0 && v == ";") break;
      continue;
    }
    if (depth > 0) continue;
    if (t[i].kind == Tok::Ident && any(i, enders)) break;
    if (kw(s, t, i, "JOIN")) {
      expect_table = true;
      continue;
    }
    if (expect_table && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) && !any(i, joins)) {
      // Only the table part of schema.table is kept.
      if (i + 2 < t.size() && tok_text(s, t[i + 1]) == ".") i += 2;  // schema.table
      FromTable f{unquote(s, t[i]), {}};
      std::size_t a = i + 1;
      if (kw(s, t, a, "AS")) ++a;
      // The alias may not be a join or clause word, so "FROM a WHERE" gives no alias.
      if (a < t.size() && (t[a].kind == Tok::Ident || t[a].kind == Tok::Quoted) && !any(a, joins) &&
          !any(a, enders)) {
        f.alias = unquote(s, t[a]);
        // Moving i to the alias keeps it from being read again as a table.
        i = a;
      }
      out.push_back(std::move(f));
      expect_table = false;
    }
  }
  return out;
}

}  // namespace srvsql::detail
