/*
 * Turns the server's SQL dialect into text SQLite can run. lex splits a statement into tokens that
 * hold only a kind and a byte span, so every later step reads spellings back from the source text.
 * rewrite walks those tokens once, left to right, and hands each change to a Builder. The Builder
 * copies the unchanged gaps and records one Edit per change, so offsets in the rewritten text map
 * back to the client's text. stored_literals, stored_items, select_items and the comparison test
 * decide which literals become parameters or exact decimal text. CREATE TABLE and ALTER TABLE ...
 * ADD only get their column types rewritten.
 */
#include "lexer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/kgd/kgd.h"
#include "decimal.h"
#include "statement.h"

namespace srvsql::detail {
namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name lexes as one identifier without being
// decoded.
bool ident_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
// '$' and '#' may continue a name but not start one; a leading '$' lexes as a bind instead.
bool ident_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c >= 0x80;
}

// Keywords are not a token kind: a keyword is any Ident whose spelling matches, ignoring case, so
// a quoted "SELECT" never matches one.
bool is_kw(std::string_view sql, const Token& t, std::string_view kw) {
  return t.kind == Tok::Ident && ieq(sql.substr(t.pos, t.len), kw);
}

}  // namespace

bool ieq(std::string_view a, std::string_view b) {
  return kgdieq(a, b);
}

// Tokens come out in text order, never overlap and lie within s. Offsets are cast to 32 bits, so a
// token cannot address text of 4 GiB or more.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Called after i has moved past the token, so its length is i - from.
  auto push = [&](Tok k, std::size_t from) {
    out.push_back({k, static_cast<uint32_t>(from), static_cast<uint32_t>(i - from)});
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      // An unterminated block comment swallows the rest of the text instead of being lexed.
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      // Square brackets close with ']' and cannot be escaped by doubling; the other three quotes
      // close with themselves.
      const char close = c == '[' ? ']' : static_cast<char>(c);
      const std::size_t from = i++;
      while (i < n) {
        if (s[i] == close) {
          // For example 'it''s' stays one String token spanning all seven bytes.
          if (close != ']' && i + 1 < n && s[i + 1] == close) {
            i += 2;  // a doubled quote stands for itself
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      // Single quotes give a string literal and the others a quoted name; an unclosed one still
      // gets a token that runs to the end.
      push(c == '\'' ? Tok::String : Tok::Quoted, from);
    } else if (std::isdigit(c) ||
               (c == '.' && i + 1 < n && std::isdigit((unsigned char)s[i + 1]))) {
      // Digits, letters, '.', '_' and a sign right after e or E are taken greedily, so 1e-5, 1.2.3
      // and 0x1F each become one Number token, and their form is checked by later steps.
      const std::size_t from = i;
      while (i < n && (std::isalnum((unsigned char)s[i]) || s[i] == '.' || s[i] == '_' ||
                       ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
        ++i;
      push(Tok::Number, from);
    } else if (c == ':' || c == '?' || c == '@' || c == '$') {
      // The sigil starts the token, so '?', ':name', '@name' and '$name' all become Bind tokens
      // that include the name characters after the sigil.
      const std::size_t from = i++;
      while (i < n && ident_char(s[i])) ++i;
      push(Tok::Bind, from);
    } else if (ident_start(c)) {
      const std::size_t from = i;
      while (i < n && ident_char(s[i])) ++i;
      push(Tok::Ident, from);
    } else {
      const std::size_t from = i++;
      // Only these pairs join into one token; any other byte, including a lone '=' or '(', becomes
      // a one-byte Punct.
      static constexpr std::string_view two[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>"};
      if (i < n) {
        const std::string_view pair = s.substr(from, 2);
        if (std::find(std::begin(two), std::end(two), pair) != std::end(two)) ++i;
      }
      push(Tok::Punct, from);
    }
  }
  return out;
}

// Edits are in order, and delta is the total shift after the last edit passed. Example: SYSDATE at
// 7 (7 bytes) became redori_sysdate() (16 bytes), giving edit {7,7,7,16}; new offset 25 lies past
// it, so delta = 14 - 23 = -9 and the result is 16. An offset inside a replacement maps to the
// start of what it replaced.
uint32_t Rewrite::to_original(uint32_t offset) const {
  int64_t delta = 0;
  for (const Edit& e : edits) {
    if (offset < e.new_pos) break;
    if (offset < e.new_pos + e.new_len) return e.orig_pos;
    delta = static_cast<int64_t>(e.orig_pos + e.orig_len) - (e.new_pos + e.new_len);
  }
  return static_cast<uint32_t>(std::max<int64_t>(0, offset + delta));
}

// An end inside a replacement, or at its end, maps to the end of the replaced span, so a range
// covering redori_sysdate() maps back over all of SYSDATE. An end at new_pos itself is left to
// to_original.
uint32_t Rewrite::end_to_original(uint32_t end) const {
  for (const Edit& e : edits)
    if (end > e.new_pos && end <= e.new_pos + e.new_len) return e.orig_pos + e.orig_len;
  return to_original(end);
}

namespace {

// Builds Rewrite::text as the source with its replacements applied. Calls to replace must come in
// increasing, non-overlapping source order, because each one copies the gap from done_ to pos.
// finish copies the tail and must come last.
class Builder {
 public:
  Builder(std::string_view src, Rewrite& out) : src_(src), out_(out) {}
  // Replaces the original bytes [pos, pos + len) by the text given.
  void replace(uint32_t pos, uint32_t len, std::string_view with) {
    // pos must not be below done_, since the gap's length is pos - done_.
    out_.text.append(src_.substr(done_, pos - done_));
    // new_pos is taken after the gap is appended, so it points at where the replacement starts. A
    // zero len inserts text without removing any.
    out_.edits.push_back(
        {pos, len, static_cast<uint32_t>(out_.text.size()), static_cast<uint32_t>(with.size())});
    out_.text.append(with);
    done_ = pos + len;
  }
  void finish() { out_.text.append(src_.substr(done_)); }

 private:
  std::string_view src_;
  Rewrite& out_;
  // Source offset up to which text has been copied or replaced.
  uint32_t done_ = 0;
};

// Words that end a column's type: what follows them is a constraint, not part of the type.
bool column_keyword(std::string_view w) {
  static constexpr std::string_view kws[] = {"CONSTRAINT", "PRIMARY",   "NOT",     "NULL",
                                             "UNIQUE",     "CHECK",     "DEFAULT", "COLLATE",
                                             "REFERENCES", "GENERATED", "AS",      "FOREIGN"};
  for (auto k : kws)
    if (ieq(w, k)) return true;
  return false;
}

// Rewrites the type of the column definition starting at token i (the column
// name); returns the index after the type.
std::size_t rewrite_column(std::string_view s, const std::vector<Token>& t, std::size_t i,
                           Builder& b) {
  // The type words are the Ident tokens after the column name, up to a constraint keyword or any
  // other kind of token.
  std::size_t j = i + 1;
  const std::size_t first = j;
  while (j < t.size() && t[j].kind == Tok::Ident && !column_keyword(s.substr(t[j].pos, t[j].len)))
    ++j;
  // A column with no type words has nothing to rewrite.
  if (j == first) return j;
  const std::size_t words_end = j;
  std::string args;
  uint32_t end = t[words_end - 1].pos + t[words_end - 1].len;
  // A parenthesized size runs to the first ')', with no nesting; if there is no ')' at all, the
  // type is left as written.
  if (j < t.size() && t[j].kind == Tok::Punct && s[t[j].pos] == '(') {
    std::size_t k = j;
    while (k < t.size() && !(t[k].kind == Tok::Punct && s[t[k].pos] == ')')) ++k;
    if (k == t.size()) return j;
    end = t[k].pos + 1;
    args = std::string(s.substr(t[j].pos, end - t[j].pos));
    j = k + 1;
  }
  // Only single-word types are rewritten, so LONG RAW keeps its text. NUMBER(10,2) becomes NUMBER
  // TEXT(10,2) COLLATE redori_number, CHAR(3) becomes CHAR(3) COLLATE RTRIM and RAW(16) becomes
  // RAW BLOB(16); DATE with a size is left alone.
  const std::string_view word = s.substr(t[first].pos, t[first].len);
  const bool one_word = words_end == first + 1;
  std::string with;
  if (one_word && (ieq(word, "NUMBER") || ieq(word, "DECIMAL") || ieq(word, "NUMERIC")))
    with = "NUMBER TEXT" + args + " COLLATE redori_number";
  else if (one_word && (ieq(word, "CHAR") || ieq(word, "NCHAR") || ieq(word, "CHARACTER")))
    with = std::string(word) + args + " COLLATE RTRIM";
  else if (one_word && ieq(word, "DATE") && args.empty())
    with = "DATE COLLATE redori_date";
  else if (one_word && ieq(word, "LONG"))
    with = "LONG TEXT";
  else if (one_word && ieq(word, "RAW"))
    with = "RAW BLOB" + args;
  else
    return j;
  // The replaced span runs from the first type word through the size's ')', or else through the
  // last type word.
  b.replace(t[first].pos, end - t[first].pos, with);
  return j;
}

// Rewrites the column types of a CREATE TABLE; false for CREATE TABLE ... AS,
// whose query is rewritten like any other.
bool rewrite_create_table(std::string_view s, const std::vector<Token>& t, Builder& b) {
  // The first callback returns the token index past what it handled: only the keyword for a table
  // constraint, the type for a column. The second replaces SYSDATE directly after DEFAULT with the
  // call in parentheses, because SQLite accepts a non-constant default only when it is
  // parenthesized.
  return create_table_items(
      s, t,
      [&](std::size_t i) {
        const std::string_view w = s.substr(t[i].pos, t[i].len);
        if (t[i].kind == Tok::Ident && column_keyword(w)) return i + 1;  // a table constraint
        return rewrite_column(s, t, i, b);
      },
      [&](std::size_t i) {
        if (is_kw(s, t[i], "SYSDATE") && is_kw(s, t[i - 1], "DEFAULT"))
          b.replace(t[i].pos, t[i].len, "(redori_sysdate())");
      });
}

// SQLite reads a number literal beyond 64-bit integers, or with a fraction or an
// exponent, as a binary double, which a text column (NUMBER among them) then
// stores with 15 significant digits. For such a literal with more digits than
// that: its exact decimal text (rounded to NUMBER's 40 digits) as a quoted
// text, which SQLite still reads as a number wherever one is wanted. Empty for
// a literal SQLite reads exactly, and for anything but a plain decimal.
std::string exact_literal(bool neg, std::string_view num) {
  // first and last are the 1-based positions, among all digits, of the first and last nonzero
  // digit, so last - first + 1 counts significant digits without leading or trailing zeros.
  std::size_t i = 0, first = std::string_view::npos, last = 0, digits = 0;
  bool integer = true;
  for (; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      integer = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
      if (c != '0') {
        if (first == std::string_view::npos) first = digits;
        last = digits;
      }
    } else {
      break;
    }
  }
  // Stopping at anything but an exponent followed by digits means the literal is not a plain
  // decimal.
  if (i < num.size()) {
    if (num[i] != 'e' && num[i] != 'E') return {};
    integer = false;
    std::size_t j = i + 1;
    if (j < num.size() && (num[j] == '+' || num[j] == '-')) ++j;
    if (j == num.size()) return {};
    for (; j < num.size(); ++j)
      if (!std::isdigit(static_cast<unsigned char>(num[j]))) return {};
  }
  // Fifteen significant digits or fewer survive a double. Example: 1.000000000000000000 has first
  // = last = 1 and gives empty; 1234567890.1234567 has first 1 and last 17, so it goes on.
  if (first == std::string_view::npos || last - first < 15) return {};
  // SQLite reads exactly any integer that fits in 64 bits, down to -9223372036854775808. Digit
  // strings of equal length compare like the numbers they spell, so a string comparison decides
  // the range.
  if (integer) {
    const std::string_view limit = neg ? "9223372036854775808" : "9223372036854775807";
    // first being set guarantees a nonzero digit, so find_first_not_of finds one.
    const std::string_view mag = num.substr(num.find_first_not_of('0'));
    if (mag.size() < limit.size() || (mag.size() == limit.size() && mag <= limit)) return {};
  }
  std::string out;
  // A nonzero result from decimal_normalize leaves the literal as it stands.
  if (decimal_normalize(std::string(neg ? "-" : "") + std::string(num), 0, kNoScale, out) != 0)
    return {};
  // A whole number keeps a fraction, so that a RAW column refuses it as it
  // refuses any number, instead of reading its digits as hexadecimal.
  if (out.find('.') == std::string::npos) out += ".0";
  return "'" + out + "'";
}

// Where a value is stored as it stands: the items of the rows after an
// INSERT's VALUES, and the values of an UPDATE's SET list. Marks the first
// token (a sign or the number) of each item that is a lone number literal.
std::vector<bool> stored_literals(std::string_view s, const std::vector<Token>& t) {
  // at[i] is true for the first token of each stored lone number.
  std::vector<bool> at(t.size(), false);
  auto punct = [&](std::size_t i, char c) {
    return i < t.size() && t[i].kind == Tok::Punct && t[i].len == 1 && s[t[i].pos] == c;
  };
  auto sign = [&](std::size_t i) { return punct(i, '-') || punct(i, '+'); };
  // The item starting at i is a lone (signed) number literal ended by one of `ends`
  // or by the end of the text.
  auto lone_number = [&](std::size_t i, bool ended_by_word) {
    // A sign is its own Punct token, so a signed literal spans two tokens.
    if (sign(i)) ++i;
    if (i >= t.size() || t[i].kind != Tok::Number) return false;
    const std::size_t n = i + 1;
    // In SET a value may be followed by a keyword such as WHERE, hence ended_by_word; in a VALUES
    // row only ',', ')', ';' or the end close it. So in SET a = 5 WHERE, 5 qualifies, but in a = 5
    // + b it does not.
    return n == t.size() || punct(n, ',') || punct(n, ')') || punct(n, ';') ||
           (ended_by_word && t[n].kind == Tok::Ident);
  };
  if (t.empty()) return at;
  // VALUES counts only at depth 0, so a column list before it is stepped over. Without VALUES, i
  // reaches the end and no row is scanned.
  if (is_kw(s, t[0], "INSERT") || is_kw(s, t[0], "REPLACE")) {
    std::size_t i = 1;
    int depth = 0;
    for (; i < t.size(); ++i) {
      if (punct(i, '(')) ++depth;
      if (punct(i, ')')) --depth;
      if (depth == 0 && is_kw(s, t[i], "VALUES")) break;
    }
    for (++i; i < t.size(); ++i) {
      if (punct(i, '(')) {
        // An item starts right after a row's '(' or after a comma inside the row; depth is still 0
        // when the first loop breaks at VALUES.
        if (++depth == 1 && lone_number(i + 1, false)) at[i + 1] = true;
      } else if (punct(i, ')')) {
        --depth;
      } else if (depth == 1 && punct(i, ',')) {
        if (lone_number(i + 1, false)) at[i + 1] = true;
      } else if (depth == 0 && !punct(i, ',')) {
        break;  // past the rows (an upsert clause, RETURNING)
      }
    }
  } else if (is_kw(s, t[0], "UPDATE")) {
    std::size_t i = 1;
    while (i < t.size() && !is_kw(s, t[i], "SET")) ++i;
    int depth = 0;
    bool item_start = true;
    // i + 2 < t.size() leaves room for the name, '=' and the value.
    for (++i; i + 2 < t.size(); ++i) {
      if (punct(i, '(')) ++depth;
      if (punct(i, ')')) --depth;
      if (depth == 0 && punct(i, ',')) {
        item_start = true;
        continue;
      }
      if (depth == 0 && is_kw(s, t[i], "WHERE")) break;
      // An item is marked only when it begins at depth 0 with a name or quoted name followed by
      // '=', so a row-value assignment is skipped.
      if (item_start && depth == 0 && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted) &&
          punct(i + 1, '=') && lone_number(i + 2, true))
        at[i + 2] = true;
      item_start = false;
    }
  }
  return at;
}

bool is_punct(std::string_view s, const std::vector<Token>& t, std::size_t i, std::string_view p) {
  return i < t.size() && t[i].kind == Tok::Punct && s.substr(t[i].pos, t[i].len) == p;
}

bool comparison(std::string_view s, const std::vector<Token>& t, std::size_t i) {
  static constexpr std::string_view ops[] = {"=", "==", "<>", "!=", "<", ">", "<=", ">="};
  return i < t.size() && t[i].kind == Tok::Punct &&
         std::find(std::begin(ops), std::end(ops), s.substr(t[i].pos, t[i].len)) != std::end(ops);
}

// The value SQLite reads from a number literal (with its sign), when it is one
// that reads the same bound as a parameter: a 64-bit integer, or a decimal
// without exponent of at most 15 significant digits, which any correct
// reading rounds alike.
bool number_value(bool neg, std::string_view num, Literal& out) {
  // An empty text, or one longer than 40 bytes, stays as text.
  if (num.empty() || num.size() > 40) return false;
  std::size_t digits = 0, point = 0;
  for (char c : num) {
    if (c == '.') {
      ++point;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Leading zeros do not count but later ones do, so 0.0120 counts three.
      if (digits > 0 || c != '0') ++digits;
    } else {
      return false;
    }
  }
  if (point > 1) return false;
  // Without a point the literal must parse whole as an unsigned 64-bit value no greater than
  // INT64_MAX, so 9223372036854775808 is refused even with a minus sign and stays in the text.
  if (point == 0) {
    uint64_t v = 0;
    const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size() || v > INT64_MAX) return false;
    out.kind = Literal::Kind::Integer;
    out.integer = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }
  // Past 15 significant digits, two readings of the double could differ, so the literal stays in
  // the text.
  if (digits > 15) return false;
  std::string text(num);
  // 5. becomes 5.0 and .5 becomes 0.5 before parsing.
  if (text.back() == '.') text.push_back('0');
  if (text.front() == '.') text.insert(text.begin(), '0');
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  out.kind = Literal::Kind::Real;
  out.real = neg ? -v : v;
  return true;
}

// A closed string literal's text.
bool string_value(std::string_view tok, Literal& out) {
  // Only a token closed by its own quote counts, so an unterminated token from lex is refused.
  if (tok.size() < 2 || tok.front() != '\'' || tok.back() != '\'') return false;
  std::string v;
  v.reserve(tok.size() - 2);
  for (std::size_t i = 1; i + 1 < tok.size(); ++i) {
    if (tok[i] == '\'') {
      // A quote inside the literal must be doubled, and the doubled pair may not use the closing
      // quote: 'it''s' yields it's, while 'ab'' is refused.
      if (tok[i + 1] != '\'' || i + 2 >= tok.size()) return false;
      ++i;
    }
    v.push_back(tok[i]);
  }
  out.kind = Literal::Kind::Text;
  out.text = std::move(v);
  return true;
}

// Whether the client's binds leave room for the engine's literal parameters:
// numbered "?NNN" binds and the engine's own parameter names are left alone.
bool literals_allowed(std::string_view s, const std::vector<Token>& t) {
  // The engine's parameter name without its colon, found anywhere in the text (even in a string),
  // turns literal parameters off, so the names cannot collide.
  if (s.find(kLiteralParam.substr(1)) != std::string_view::npos) return false;
  for (const Token& k : t)
    if (k.kind == Tok::Bind && (s[k.pos] != ':' || k.len < 2)) {
      if (s[k.pos] == '?' && k.len == 1) continue;  // the next number, as SQLite counts
      return false;
    }
  return true;
}

}  // namespace

// Handles only two shapes: INSERT|REPLACE [OR x] INTO name [AS alias] [(columns)] VALUES (...),
// ... and UPDATE [OR x] name [[AS] alias] SET name = value, .... Any other shape returns with
// complete false, keeping whatever was filled in so far.
StoredItems stored_items(std::string_view s, const std::vector<Token>& t) {
  StoredItems out;
  auto name_at = [&](std::size_t i) {
    return i < t.size() && (t[i].kind == Tok::Ident || t[i].kind == Tok::Quoted);
  };
  auto word = [&](std::size_t i, std::string_view w) { return i < t.size() && is_kw(s, t[i], w); };
  auto skip_or = [&](std::size_t i) {  // "OR REPLACE" and the like
    // Skips OR and the word after it.
    return word(i, "OR") ? i + 2 : i;
  };
  if (t.empty()) return out;
  if (word(0, "INSERT") || word(0, "REPLACE")) {
    std::size_t i = word(0, "INSERT") ? skip_or(1) : 1;
    if (!word(i, "INTO") || !name_at(i + 1)) return out;
    i += 1;
    // A table name qualified with '.' is not handled.
    if (is_punct(s, t, i + 1, ".")) return out;
    out.table = unquote(s, t[i]);
    ++i;
    if (word(i, "AS")) i += 2;
    if (is_punct(s, t, i, "(")) {
      // The column list may hold only names and commas.
      for (++i; i < t.size() && !is_punct(s, t, i, ")"); ++i) {
        if (name_at(i))
          out.columns.push_back(unquote(s, t[i]));
        else if (!is_punct(s, t, i, ","))
          return out;
      }
      ++i;
    }
    if (!word(i, "VALUES")) return out;
    bool same = true;
    for (++i; i < t.size() && is_punct(s, t, i, "(");) {
      std::size_t start = ++i, width = 0;
      int depth = 0;
      for (; i < t.size(); ++i) {
        if (is_punct(s, t, i, "(")) ++depth;
        // A ')' at depth 0 closes the row; inner parentheses nest.
        if (is_punct(s, t, i, ")") && depth-- == 0) break;
        if (depth == 0 && is_punct(s, t, i, ",")) {
          // An item's range is the token indexes [start, i), leaving out the comma; position
          // counts from 0 within the row.
          out.items.push_back({start, i, {}, static_cast<int>(width++)});
          start = i + 1;
        }
      }
      // An unclosed row, or an empty item as in (1,,2), ends the walk.
      if (i == t.size() || start == i) return out;
      out.items.push_back({start, i, {}, static_cast<int>(width++)});
      // The first row sets the width, and a row of any other width clears same.
      if (out.row_width == 0) out.row_width = width;
      same = same && width == out.row_width;
      ++i;
      if (!is_punct(s, t, i, ",")) break;
      ++i;
    }
    // Anything after the rows other than the end, ';' or RETURNING (an upsert clause, for one)
    // leaves complete false.
    const bool ends = i == t.size() || is_punct(s, t, i, ";") || word(i, "RETURNING");
    if (!out.columns.empty()) {
      // A column list whose length differs from the rows also clears complete; items past its end
      // keep an empty column.
      if (out.columns.size() != out.row_width) same = false;
      for (StoredItem& it : out.items)
        if (static_cast<std::size_t>(it.position) < out.columns.size())
          it.column = out.columns[static_cast<std::size_t>(it.position)];
    }
    out.complete = same && ends;
    return out;
  }
  if (word(0, "UPDATE")) {
    std::size_t i = skip_or(1);
    // The target must be a plain, unqualified name.
    if (!name_at(i) || is_punct(s, t, i + 1, ".")) return out;
    out.table = unquote(s, t[i]);
    ++i;
    if (word(i, "AS")) ++i;
    // A name that is not SET is an alias.
    if (name_at(i) && !word(i, "SET")) ++i;  // an alias
    if (!word(i, "SET")) return out;
    static constexpr std::string_view enders[] = {"WHERE", "FROM", "RETURNING", "ORDER", "LIMIT"};
    for (++i; i < t.size();) {
      // Each item must be name = value; a row value such as (a, b) = ... ends the walk with
      // complete false.
      if (!name_at(i) || !is_punct(s, t, i + 1, "=")) return out;  // row values among them
      StoredItem it{i + 2, i + 2, unquote(s, t[i]), -1};
      int depth = 0;
      std::size_t k = i + 2;
      for (; k < t.size(); ++k) {
        if (is_punct(s, t, k, "(")) ++depth;
        if (is_punct(s, t, k, ")")) --depth;
        // A value ends at a depth-0 comma or ';', or at a depth-0 clause keyword from enders.
        if (depth == 0 && (is_punct(s, t, k, ",") || is_punct(s, t, k, ";"))) break;
        if (depth == 0 && t[k].kind == Tok::Ident &&
            std::any_of(std::begin(enders), std::end(enders),
                        [&](std::string_view e) { return word(k, e); }))
          break;
      }
      if (k == it.first) return out;
      it.last = k;
      out.items.push_back(std::move(it));
      // The list is complete once an item ends at anything but a comma; SET with nothing after it
      // leaves complete false.
      if (!is_punct(s, t, k, ",")) {
        out.complete = true;
        return out;
      }
      i = k + 1;
    }
  }
  return out;
}

// CREATE TABLE and ALTER TABLE ... ADD get only type rewrites and return early. Otherwise the FOR
// UPDATE tail is found and the literal positions are chosen. Then one left-to-right pass over the
// tokens before that tail applies every other replacement, in the order Builder requires.
Rewrite rewrite(std::string_view s, const std::vector<Token>& t, const RewriteOptions& options) {
  Rewrite out;
  out.text.reserve(s.size() + 16);
  Builder b(s, out);
  if (t.size() > 2 && is_kw(s, t[0], "CREATE")) {
    // TABLE may come up to two words after CREATE, as in CREATE GLOBAL TEMPORARY TABLE. When
    // rewrite_create_table returns false, the statement goes on to the general rewrite.
    std::size_t k = 1;
    while (k < t.size() && k < 4 && !is_kw(s, t[k], "TABLE")) ++k;
    if (k < t.size() && is_kw(s, t[k], "TABLE") && rewrite_create_table(s, t, b)) {
      b.finish();
      return out;
    }
  }
  if (t.size() > 4 && is_kw(s, t[0], "ALTER") && is_kw(s, t[1], "TABLE")) {
    // Only the first ADD is rewritten, and the statement gets no other rewriting.
    for (std::size_t i = 2; i + 1 < t.size(); ++i) {
      if (is_kw(s, t[i], "ADD")) {
        std::size_t c = i + 1;
        if (is_kw(s, t[c], "COLUMN")) ++c;
        if (c < t.size()) rewrite_column(s, t, c, b);
        break;
      }
    }
    b.finish();
    return out;
  }
  auto punct = [&](std::size_t i, char c) {
    return i < t.size() && t[i].kind == Tok::Punct && t[i].len == 1 && s[t[i].pos] == c;
  };
  // A table that happens to be called USER keeps its name.
  auto names_table = [&](std::size_t i) {
    static constexpr std::string_view before[] = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE"};
    return i > 0 && std::any_of(std::begin(before), std::end(before),
                                [&](std::string_view w) { return is_kw(s, t[i - 1], w); });
  };
  // SQLite has no row locks: the engine takes the write lock instead.
  std::size_t end = t.size();
  // Only a SELECT's depth-0 FOR UPDATE counts. end stops the main pass before it, so nothing in
  // the removed tail is edited.
  if (!t.empty() && is_kw(s, t[0], "SELECT")) {
    int depth = 0;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      if (punct(i, '(')) ++depth;
      if (punct(i, ')')) --depth;
      if (depth == 0 && is_kw(s, t[i], "FOR") && is_kw(s, t[i + 1], "UPDATE")) {
        end = i;
        out.for_update = true;
        break;
      }
    }
  }
  // Computed whatever the options: a stored number literal too precise for a double gets exact
  // text even when literals are off.
  const std::vector<bool> stored = stored_literals(s, t);
  // Where literals become parameters: lone values stored as they stand, and
  // the right sides of comparisons (of a query, past its select list).
  std::vector<bool> lone(t.size(), false);
  std::size_t compared_from = t.size();
  std::vector<bool> outer;  // a query's tokens outside parentheses
  // When literals are off or refused, lone stays all false and compared_from stays past the end,
  // so no literal becomes a parameter.
  if (options.literals && literals_allowed(s, t)) {
    for (const StoredItem& it : stored_items(s, t).items) {
      const std::size_t n = it.last - it.first;
      // Only a single Number or String, or a sign followed by a Number, stands alone.
      if ((n == 1 && (t[it.first].kind == Tok::Number || t[it.first].kind == Tok::String)) ||
          (n == 2 && (punct(it.first, '-') || punct(it.first, '+')) &&
           t[it.first + 1].kind == Tok::Number))
        lone[it.first] = true;
    }
    if (is_kw(s, t[0], "SELECT")) {
      // Only the query's own comparisons: a subquery's select list names the
      // columns of the query around it.
      const auto items = select_items(s, t);
      // compared_from is the token that ended the select list. For SELECT a, f(b, c) FROM t the
      // items are (1, 2) and (3, 9), so only literals after FROM at index 9 qualify. If the list
      // cannot be split, compared_from stays at t.size() and nothing qualifies.
      if (!items.empty()) compared_from = items.back().second;
      int depth = 0;
      outer.assign(t.size(), false);
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (punct(i, '(')) ++depth;
        if (punct(i, ')')) --depth;
        outer[i] = depth == 0;
      }
    } else if (is_kw(s, t[0], "UPDATE") || is_kw(s, t[0], "DELETE")) {
      // UPDATE and DELETE have no select list, and outer stays empty for them, so comparisons at
      // any depth qualify.
      compared_from = 0;
    }
  }
  auto compared = [&](std::size_t i) {
    // i is the literal or its sign, and the token before it must be a comparison operator.
    if (i <= compared_from || i >= end || !comparison(s, t, i - 1)) return false;
    if (!outer.empty() && !outer[i]) return false;
    std::size_t k = i;
    if (punct(k, '-') || punct(k, '+')) ++k;
    // A string may not follow a sign.
    if (k >= end || (t[k].kind != Tok::Number && (k != i || t[k].kind != Tok::String)))
      return false;
    ++k;
    // What follows must close the operand: id = 42 AND ... qualifies, while id = 42 + 1 does not.
    return k == end || punct(k, ')') || punct(k, ';') || punct(k, ',') || t[k].kind == Tok::Ident;
  };
  // Hands the literal of tokens [i, last] to SQLite as a parameter; false
  // when it is none that reads the same that way.
  auto parameter = [&](std::size_t i, std::size_t last, const std::string& exact) {
    // Past max_literals the literal stays in the text.
    if (out.literals.size() >= options.max_literals) return false;
    Literal lit;
    const Token& v = t[last];
    if (!exact.empty()) {
      lit.kind = Literal::Kind::Text;
      // exact carries quotes, which are dropped so the parameter holds the decimal as text.
      lit.text = exact.substr(1, exact.size() - 2);
    } else if (v.kind == Tok::String) {
      if (!string_value(s.substr(v.pos, v.len), lit)) return false;
    } else if (!number_value(last > i && s[t[i].pos] == '-', s.substr(v.pos, v.len), lit)) {
      return false;
    }
    out.literals.push_back(std::move(lit));
    // The sign and the number are replaced together. The name takes the 1-based count, so the
    // first literal becomes :redori_lit1, matching its place in literals.
    b.replace(t[i].pos, v.pos + v.len - t[i].pos,
              std::string(kLiteralParam) + std::to_string(out.literals.size()));
    return true;
  };
  std::size_t wrap = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const std::size_t began = i;
    // A wrap's opening is a zero-length edit at its first token's start, made before any
    // replacement of that token, which keeps Builder's order.
    if (wrap < options.wraps.size() && options.wraps[wrap].first == i)
      b.replace(t[i].pos, 0, "redori_in(");
    // A name after '.' is a column of a qualified reference, not the keyword.
    const bool qualified = i >= 2 && punct(i - 1, '.');
    if (stored[i] || lone[i]) {
      const bool signed_literal = t[i].kind == Tok::Punct;
      const Token& num = t[signed_literal ? i + 1 : i];
      const std::string exact =
          num.kind != Tok::Number
              ? std::string()
              : exact_literal(signed_literal && s[t[i].pos] == '-', s.substr(num.pos, num.len));
      // A lone literal first tries to become a parameter. If that fails, or the literal is only
      // stored, a literal too precise for a double is still replaced by its exact quoted text.
      if (!(lone[i] && parameter(i, signed_literal ? i + 1 : i, exact)) && !exact.empty())
        b.replace(t[i].pos, num.pos + num.len - t[i].pos, exact);
      if (signed_literal) ++i;
    } else if (compared(i)) {
      // For a signed literal, the sign and the number are consumed together.
      const std::size_t last = t[i].kind == Tok::Punct ? i + 1 : i;
      parameter(i, last, {});
      i = last;
    } else if (is_kw(s, t[i], "SYSDATE") && !qualified && !punct(i + 1, '(')) {
      b.replace(t[i].pos, t[i].len, "redori_sysdate()");
    } else if (is_kw(s, t[i], "USER") && !qualified && !punct(i + 1, '(') && !punct(i + 1, '.') &&
               !names_table(i)) {
      b.replace(t[i].pos, t[i].len, "redori_user()");
    } else if (is_kw(s, t[i], "ROWID") && !punct(i + 1, '(')) {
      // A qualified ROWID is rewritten together with its qualifier, so the span starts two tokens
      // back.
      const uint32_t from = qualified ? t[i - 2].pos : t[i].pos;
      const std::string col =
          qualified ? std::string(s.substr(t[i - 2].pos, t[i - 2].len)) + ".rowid" : "rowid";
      // "ROWID = value" keeps the rowid index usable.
      const bool probe = t.size() > i + 2 && t[i + 1].kind == Tok::Punct && t[i + 1].len == 1 &&
                         s[t[i + 1].pos] == '=' &&
                         (t[i + 2].kind == Tok::Bind || t[i + 2].kind == Tok::String) &&
                         (i + 3 == t.size() || t[i + 3].kind == Tok::Ident || punct(i + 3, ')') ||
                          punct(i + 3, ';') || punct(i + 3, ','));
      // A probe keeps the bare rowid column on the left, so SQLite can look the row up by rowid,
      // and converts the value instead; otherwise the column is passed through redori_rowid.
      if (probe) {
        const Token& v = t[i + 2];
        b.replace(from, v.pos + v.len - from,
                  col + " = redori_rowid_in(" + std::string(s.substr(v.pos, v.len)) + ")");
        i += 2;
      } else {
        b.replace(from, t[i].pos + t[i].len - from, "redori_rowid(" + col + ")");
      }
    }
    // One pass may consume several tokens (a signed literal, a ROWID probe), so the wrap closes
    // when its last token lies anywhere in [began, i], and the suffix goes right after t[i].
    if (wrap < options.wraps.size() && options.wraps[wrap].last - 1 >= began &&
        options.wraps[wrap].last - 1 <= i) {
      b.replace(t[i].pos + t[i].len, 0, options.wraps[wrap].suffix);
      ++wrap;
    }
  }
  if (out.for_update) {
    std::size_t last = t.size();
    // A trailing ';' is kept.
    if (punct(last - 1, ';')) --last;
    const uint32_t from = t[end].pos;
    // Done last because it lies after every other edit. The text from FOR through the last token
    // goes, so SELECT * FROM t FOR UPDATE NOWAIT; becomes SELECT * FROM t ;.
    b.replace(from, t[last - 1].pos + t[last - 1].len - from, "");
  }
  b.finish();
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> select_items(std::string_view s,
                                                              const std::vector<Token>& t) {
  std::vector<std::pair<std::size_t, std::size_t>> items;
  std::size_t i = 0;
  int depth = 0;
  // The first SELECT at the outermost level the statement reaches (WITH
  // clauses and parentheses around the query are stepped over).
  for (; i < t.size(); ++i) {
    if (t[i].kind == Tok::Punct && s[t[i].pos] == '(') ++depth;
    if (t[i].kind == Tok::Punct && s[t[i].pos] == ')') --depth;
    // A SELECT at depth 0, or right after an opening parenthesis, is the query's own. One right
    // after AS ( is a WITH clause's body and is passed over, as in WITH x AS (SELECT ...) SELECT
    // a.
    if (is_kw(s, t[i], "SELECT") && depth <= 0) break;
    if (is_kw(s, t[i], "SELECT") && i > 0 && t[i - 1].kind == Tok::Punct &&
        s[t[i - 1].pos] == '(' && (i < 2 || !is_kw(s, t[i - 2], "AS")))
      break;
  }
  if (i == t.size()) return items;
  ++i;
  if (i < t.size() && (is_kw(s, t[i], "DISTINCT") || is_kw(s, t[i], "ALL"))) ++i;
  static constexpr std::string_view enders[] = {"FROM",      "WHERE",  "GROUP", "ORDER",  "UNION",
                                                "INTERSECT", "EXCEPT", "LIMIT", "HAVING", "WINDOW"};
  depth = 0;
  std::size_t start = i;
  for (; i < t.size(); ++i) {
    if (t[i].kind == Tok::Punct) {
      const char c = s[t[i].pos];
      if (c == '(') ++depth;
      // A ')' that closes a parenthesis opened before the list, as around (SELECT a FROM t), ends
      // it.
      if (c == ')' && --depth < 0) break;
      if (c == ',' && depth == 0) {
        items.emplace_back(start, i);
        start = i + 1;
      }
      if (c == ';' && depth == 0) break;
      continue;
    }
    if (depth == 0 && t[i].kind == Tok::Ident &&
        std::any_of(std::begin(enders), std::end(enders),
                    [&](std::string_view e) { return ieq(s.substr(t[i].pos, t[i].len), e); }))
      break;
  }
  // The last item runs up to the token that ended the list. Any empty item, as after a trailing
  // comma or in SELECT FROM, makes the whole result empty.
  items.emplace_back(start, i);
  for (auto& [a, b] : items)
    if (a >= b) return {};
  return items;
}

}  // namespace srvsql::detail
