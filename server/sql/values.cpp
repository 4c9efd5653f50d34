/*
 * Converts values to and from text and derives column type descriptions. ROWIDs become 18 symbols
 * and back, and dates become fixed "YYYY-MM-DD HH:MI:SS" text and back. Date checks share leap and
 * days_in, which use the every-fourth-year rule up to 1582 and the Gregorian rule after it.
 * type_from_decltype reads a declared type into a TypeInfo with a conversion letter.
 * type_from_expression guesses a TypeInfo for a select-list token range from a column resolver,
 * literals, operators and function names. For NVL-like functions it goes through
 * type_of_any_argument, which calls it back for each argument.
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "decimal.h"

namespace srvsql {
namespace {

// Holds 64 symbols, and a symbol's index is its 6-bit value.
constexpr char kRowidDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool leap(int year) {
  if (year < 0) year += 1;  // 1 BC is leap, like 5 BC and 4712 BC
  // After 1582 century years must divide by 400, so 1900 is not leap and 2000 is. Before that,
  // 1500 counts as leap.
  if (year > 1582) return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return year % 4 == 0;
}

int days_in(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be in 1..12, since it indexes the table. date_valid and default_date_parser
  // check the month before the day.
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Reads exactly n digits at s[i].
bool digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  // The bound check stops reads past the end of s.
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;  // no locale look-up: every fetched date comes here
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

// Writes the 64-bit value as 18 symbols, most significant first, with no terminator. 18 × 6 = 108
// bits, so out[7] carries only the top 4 bits and out[0..6] always hold the zero symbol. Negative
// rowids pass through as their two's-complement bits, and rowid_parse restores them.
void rowid_text(int64_t rowid, char out[18]) {
  uint64_t v = static_cast<uint64_t>(rowid);
  for (int i = 17; i >= 0; --i) {
    out[i] = kRowidDigits[v & 63];
    v >>= 6;
  }
}

bool rowid_parse(std::string_view text, int64_t& out) {
  if (text.size() != 18) return false;
  uint64_t v = 0;
  for (std::size_t i = 0; i < 18; ++i) {
    // The search covers the 64 symbols only, not the string's terminator, so a NUL in text is
    // refused.
    const char* at = std::char_traits<char>::find(kRowidDigits, 64, text[i]);
    if (at == nullptr) return false;
    // The test comes before the shift, so a value already using its top 6 bits is refused rather
    // than losing them.
    if (v >> 58) return false;  // more than 64 bits
    v = (v << 6) | static_cast<uint64_t>(at - kRowidDigits);
  }
  out = static_cast<int64_t>(v);
  return true;
}

// Accepts "[-]YYYY-MM-DD" with an optional " HH:MI:SS", surrounded by any whitespace, and ignores
// the format argument. A leading '-' negates the year directly, so "-0044" gives -44;
// date_to_text's complement form is not used here. out changes only on success.
int default_date_parser(std::string_view text, std::string_view, DateFields& out) {
  std::size_t n = text.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text = text.substr(0, n);
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const bool bc = i < text.size() && text[i] == '-';
  if (bc) ++i;
  DateFields d;
  // The length test comes after the 4-digit read and guards the separator reads at i + 4 and i +
  // 7.
  if (!digits(text, i, 4, d.year) || text.size() < i + 10 || text[i + 4] != '-' ||
      !digits(text, i + 5, 2, d.month) || text[i + 7] != '-' || !digits(text, i + 8, 2, d.day))
    return kDateFormatMismatch;
  i += 10;
  // Anything after the date must be exactly 9 characters: a space and HH:MI:SS.
  if (i < text.size()) {
    if (text.size() != i + 9 || text[i] != ' ' || !digits(text, i + 1, 2, d.hour) ||
        text[i + 3] != ':' || !digits(text, i + 4, 2, d.minute) || text[i + 6] != ':' ||
        !digits(text, i + 7, 2, d.second))
      return kDateFormatMismatch;
  }
  if (bc) d.year = -d.year;
  // No year 0 exists, since 1 BC is -1. Four digits cap the year at 9999.
  if (d.year == 0 || d.year < -4712) return kBadYear;
  if (d.month < 1 || d.month > 12) return kBadMonth;
  if (d.day < 1 || d.day > days_in(d.year, d.month)) return kBadDay;
  if (d.hour > 23) return kBadHour;
  if (d.minute > 59) return kBadMinute;
  if (d.second > 59) return kBadSecond;
  out = d;
  return kOk;
}

// Character widths for display. A ROWID gets 18, matching rowid_text. RAW gets two characters per
// byte up to 255, so 100 bytes give 200 and 200 bytes give 255.
uint32_t display_size(const ColumnInfo& column) {
  switch (column.type) {
    case kNumber:
      return 40;
    case kRowid:
      return 18;
    case kDate:
      return 75;
    case kRaw:
      return std::min<uint32_t>(column.max_size * 2, 255);
    default:
      return column.max_size;
  }
}

namespace detail {

// Matches the parser's ranges and also bounds the year at 9999. The && order lets days_in see only
// a month in 1..12.
bool date_valid(const DateFields& d) {
  return d.year != 0 && d.year >= -4712 && d.year <= 9999 && d.month >= 1 && d.month <= 12 &&
         d.day >= 1 && d.day <= days_in(d.year, d.month) && d.hour >= 0 && d.hour <= 23 &&
         d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 59;
}

// out receives no terminator. For years date_valid accepts, the text is 19 characters, or 20 with
// the leading minus. buf leaves room for the NUL that snprintf writes.
std::size_t date_to_text(const DateFields& d, char out[20]) {
  // Before Christ the year is written as its complement so that the text
  // still orders chronologically: 4712 BC is -5288, 1 BC is -9999.
  char buf[24];
  const int n = d.year > 0
                    ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year,
                                    d.month, d.day, d.hour, d.minute, d.second)
                    : std::snprintf(buf, sizeof buf, "-%04d-%02d-%02d %02d:%02d:%02d",
                                    10000 + d.year, d.month, d.day, d.hour, d.minute, d.second);
  std::copy(buf, buf + n, out);
  return static_cast<std::size_t>(n);
}

bool date_from_text(std::string_view s, DateFields& out) {
  std::size_t i = 0;
  // Only a 20-character text with a leading '-' is read as BC. Any other length fails the next
  // check.
  if (s.size() == 20 && s[0] == '-') i = 1;
  if (s.size() != 19 + i) return false;
  DateFields d;
  if (!digits(s, i, 4, d.year) || s[i + 4] != '-' || !digits(s, i + 5, 2, d.month) ||
      s[i + 7] != '-' || !digits(s, i + 8, 2, d.day) || s[i + 10] != ' ' ||
      !digits(s, i + 11, 2, d.hour) || s[i + 13] != ':' || !digits(s, i + 14, 2, d.minute) ||
      s[i + 16] != ':' || !digits(s, i + 17, 2, d.second))
    return false;
  // "-5288" becomes 5288 - 10000 = -4712. "-0000" stays 0, so date_valid refuses it.
  if (i == 1) d.year = d.year == 0 ? 0 : d.year - 10000;
  if (!date_valid(d)) return false;
  out = d;
  return true;
}

namespace {

// Every number has size 22. Callers pass precision 0 and scale -127 when no precision is declared,
// and 38 and 0 for integer types.
TypeInfo number_type(int precision, int scale) {
  TypeInfo c;
  c.type = kNumber;
  c.size = 22;
  c.precision = static_cast<uint8_t>(precision);
  c.scale = static_cast<int8_t>(scale);
  return c;
}

TypeInfo text_type(uint8_t type, uint32_t size) {
  TypeInfo c;
  c.type = type;
  c.size = size;
  return c;
}

}  // namespace

// decl yields three parts: word, the leading identifier; storage, letters right after it and its
// spaces, such as BLOB in "RAW BLOB"; and up to two integers after the first "(". A null decl is
// the only false result. Unknown words become VARCHAR2(4000).
bool type_from_decltype(const char* decl, TypeInfo& out) {
  if (decl == nullptr) return false;
  const std::string_view d(decl);
  std::size_t i = 0;
  while (i < d.size() && (std::isalnum(static_cast<unsigned char>(d[i])) || d[i] == '_')) ++i;
  const std::string_view word = d.substr(0, i);
  while (i < d.size() && d[i] == ' ') ++i;
  std::size_t j = i;
  while (j < d.size() && std::isalpha(static_cast<unsigned char>(d[j]))) ++j;
  // A "(" or digit right after the spaces ends storage, leaving it empty.
  const std::string_view storage = d.substr(i, j - i);
  int args[2] = {-1, -1};
  int nargs = 0;
  const auto open = d.find('(');
  if (open != std::string_view::npos) {
    const char* p = d.data() + open + 1;
    while (nargs < 2) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      // strtol skips leading blanks. The clamp keeps the int cast in range.
      args[nargs++] = static_cast<int>(std::clamp(v, -1000000L, 1000000000L));
      while (*end == ' ') ++end;
      if (*end != ',') break;
      p = end + 1;
    }
  }
  // A missing or negative argument gives the default, so "VARCHAR2" means 4000 and "CHAR" means 1.
  auto arg = [&](int k, int dflt) { return k < nargs && args[k] >= 0 ? args[k] : dflt; };
  TypeInfo c;
  if (ieq(word, "VARCHAR2") || ieq(word, "VARCHAR") || ieq(word, "NVARCHAR2") ||
      ieq(word, "NVARCHAR")) {
    c = text_type(kVarchar2, static_cast<uint32_t>(arg(0, 4000)));
    c.conv = 'V';
    c.arg1 = static_cast<int>(c.size);
  } else if (ieq(word, "CHAR") || ieq(word, "NCHAR") || ieq(word, "CHARACTER")) {
    c = text_type(kChar, static_cast<uint32_t>(arg(0, 1)));
    c.conv = 'C';
    c.arg1 = static_cast<int>(c.size);
  } else if (ieq(word, "NUMBER") || ieq(word, "DECIMAL") || ieq(word, "NUMERIC")) {
    const int p = std::clamp(arg(0, 0), 0, 38);
    // NUMBER(10,2) gives 10 and 2, NUMBER(10) gives 10 and 0, and NUMBER gives 0 and -127.
    const int s = nargs >= 2 ? std::clamp(args[1], -84, 127) : (nargs == 1 ? 0 : -127);
    c = number_type(p, s);
    // Only with the TEXT storage word does a number get conversion 'N', carrying the declared
    // precision and scale, or kNoScale when none were given.
    if (ieq(storage, "TEXT")) {
      c.conv = 'N';
      c.arg1 = p;
      c.arg2 = nargs == 0 ? detail::kNoScale : s;
    }
  } else if (ieq(word, "INTEGER") || ieq(word, "INT") || ieq(word, "SMALLINT") ||
             ieq(word, "BIGINT")) {
    c = number_type(38, 0);
  } else if (ieq(word, "FLOAT") || ieq(word, "REAL") || ieq(word, "DOUBLE") || ieq(word, "NUM")) {
    c = number_type(0, -127);
  } else if (ieq(word, "DATE")) {
    c = text_type(kDate, 7);
    c.conv = 'D';
  } else if (ieq(word, "LONG")) {
    c = text_type(kLong, 0);
  } else if (ieq(word, "RAW")) {
    c = text_type(kRaw, static_cast<uint32_t>(arg(0, 2000)));
    // RAW gets conversion 'R' only with the BLOB storage word.
    if (ieq(storage, "BLOB")) {
      c.conv = 'R';
      c.arg1 = static_cast<int>(c.size);
    }
  } else if (ieq(word, "BLOB")) {
    c = text_type(kRaw, 2000);
  } else {
    c = text_type(kVarchar2, 4000);
  }
  out = c;
  return true;
}

namespace {

// The type of a function whose value is one of its arguments (NVL, COALESCE,
// MIN, MAX): one that holds the value of every argument. A NULL argument adds
// nothing; arguments of different kinds give text of the documented 4000.
TypeInfo type_of_any_argument(std::string_view s, const std::vector<Token>& t, std::size_t at,
                              std::size_t last, const ColumnResolver* resolve) {
  auto punct = [&](std::size_t i, std::string_view p) {
    return i < last && t[i].kind == Tok::Punct && s.substr(t[i].pos, t[i].len) == p;
  };
  bool any = false, mixed = false;
  // If every argument is NULL, the result stays VARCHAR2 of size 0.
  TypeInfo out = text_type(kVarchar2, 0);
  // The first non-NULL argument sets the type. Text kinds merge to the longest size, and CHAR with
  // VARCHAR2 becomes VARCHAR2. Numbers differing in precision or scale become unconstrained. For
  // NVL(name, 'x') with name VARCHAR2(20), 'x' is CHAR(1), so the result is VARCHAR2(20).
  auto add = [&](std::size_t from, std::size_t to) {
    const bool null_literal = to == from + 1 && t[from].kind == Tok::Ident &&
                              ieq(s.substr(t[from].pos, t[from].len), "NULL");
    if (to <= from || null_literal) return;
    const TypeInfo c = type_from_expression(s, t, from, to, resolve);
    const bool text = c.type == kVarchar2 || c.type == kChar;
    const bool out_text = out.type == kVarchar2 || out.type == kChar;
    if (!any) {
      out = c;
    } else if (text && out_text) {
      if (c.type != out.type) out.type = kVarchar2;
      out.size = std::max(out.size, c.size);
    } else if (c.type != out.type) {
      mixed = true;
    } else if (c.type == kNumber) {
      if (c.precision != out.precision || c.scale != out.scale) out = number_type(0, -127);
    } else {
      out.size = std::max(out.size, c.size);
    }
    any = true;
  };
  // at is the token after the call's "(". Arguments split at depth-0 commas, so the inner comma of
  // NVL(a, f(b, c)) is ignored. The scan ends at the call's closing ")" or at last.
  std::size_t depth = 0, start = at;
  for (std::size_t i = at; i <= last; ++i) {
    const bool end = i == last;
    if (!end && punct(i, "(")) {
      ++depth;
      continue;
    }
    if (!end && punct(i, ")") && depth > 0) {
      --depth;
      continue;
    }
    if (!end && !punct(i, ")") && !(depth == 0 && punct(i, ","))) continue;
    add(start, i);
    if (end || punct(i, ")")) break;
    start = i + 1;
  }
  if (mixed) out = text_type(kVarchar2, 4000);
  // The conversion letter and its arguments are cleared, so the result never carries a column's
  // conversion.
  out.conv = 0;
  out.arg1 = out.arg2 = 0;
  return out;
}

}  // namespace

// Covers tokens first up to, not including, last. In order, it tries the resolver for a name or
// qualifier.name, then a single literal, then "||" for text, then arithmetic for a number, then
// known functions, then CAST's target. Anything else becomes VARCHAR2(4000).
TypeInfo type_from_expression(std::string_view s, const std::vector<Token>& t, std::size_t first,
                              std::size_t last, const ColumnResolver* resolve) {
  auto text = [&](std::size_t i) { return s.substr(t[i].pos, t[i].len); };
  auto punct = [&](std::size_t i, std::string_view p) {
    return i < last && t[i].kind == Tok::Punct && text(i) == p;
  };
  // Drop an alias: "expr AS name" or "expr name".
  if (last - first >= 3 && (t[last - 1].kind == Tok::Ident || t[last - 1].kind == Tok::Quoted)) {
    if (t[last - 2].kind == Tok::Ident && ieq(text(last - 2), "AS"))
      last -= 2;
    else if (t[last - 2].kind != Tok::Punct || punct(last - 2, ")"))
      last -= 1;
  } else if (last - first == 2 && t[first].kind != Tok::Punct &&
             (t[last - 1].kind == Tok::Ident || t[last - 1].kind == Tok::Quoted)) {
    last -= 1;
  }
  if (first >= last) return text_type(kVarchar2, 4000);
  auto name_of = [&](std::size_t i) {
    std::string_view v = text(i);
    if (t[i].kind == Tok::Quoted && v.size() >= 2) v = v.substr(1, v.size() - 2);
    return v;
  };
  auto is_name = [&](std::size_t i) {
    return (t[i].kind == Tok::Ident && !ieq(text(i), "NULL")) || t[i].kind == Tok::Quoted;
  };
  if (resolve != nullptr) {
    TypeInfo c;
    // A bare name goes to the resolver with an empty qualifier. Quotes are stripped from both
    // parts.
    if (last - first == 1 && is_name(first) && (*resolve)({}, name_of(first), c)) return c;
    if (last - first == 3 && is_name(first) && punct(first + 1, ".") && is_name(first + 2) &&
        (*resolve)(name_of(first), name_of(first + 2), c))
      return c;
  }
  if (last - first == 1) {
    switch (t[first].kind) {
      case Tok::Number:
        return number_type(0, -127);
      case Tok::String: {
        const std::string_view lit = text(first);
        // Counts the characters between the quotes, with a doubled quote counted once, so 'it''s'
        // is CHAR(4).
        std::size_t n = lit.size() >= 2 ? lit.size() - 2 : 0;
        for (std::size_t k = 1; k + 1 < lit.size(); ++k)
          if (lit[k] == '\'' && lit[k + 1] == '\'') --n, ++k;
        return text_type(kChar, static_cast<uint32_t>(n));
      }
      case Tok::Ident:
        if (ieq(text(first), "NULL")) return text_type(kVarchar2, 0);
        break;
      default:
        break;
    }
  }
  int depth = 0;
  bool arith = false, concat = false;
  for (std::size_t i = first; i < last; ++i) {
    if (punct(i, "(")) ++depth;
    if (punct(i, ")")) --depth;
    // i > first keeps a leading sign from counting as arithmetic.
    if (depth == 0 && i > first &&
        (punct(i, "+") || punct(i, "-") || punct(i, "*") || punct(i, "/") || punct(i, "%")))
      arith = true;
    if (depth == 0 && punct(i, "||")) concat = true;
  }
  // Concatenation outranks arithmetic, so "a || b + 1" is text.
  if (concat) return text_type(kVarchar2, 4000);
  if (arith) return number_type(0, -127);
  if (t[first].kind == Tok::Ident && punct(first + 1, "(")) {
    const std::string_view f = text(first);
    static constexpr std::string_view numeric[] = {
        "COUNT", "SUM",   "AVG",       "ABS",    "ROUND",   "TRUNC",   "LENGTH", "INSTR",
        "MOD",   "SIGN",  "FLOOR",     "CEIL",   "POWER",   "SQRT",    "EXP",    "LN",
        "LOG",   "TOTAL", "TO_NUMBER", "RANDOM", "CEILING", "CHANGES", "UNICODE"};
    for (auto n : numeric)
      if (ieq(f, n)) return number_type(0, -127);
    if (ieq(f, "redori_sysdate") || ieq(f, "TO_DATE")) return text_type(kDate, 7);
    if (ieq(f, "redori_user")) return text_type(kVarchar2, 30);
    if (ieq(f, "redori_rowid")) return text_type(kRowid, 18);
    const bool any_arg =
        ieq(f, "MIN") || ieq(f, "MAX") || ieq(f, "NVL") || ieq(f, "COALESCE") || ieq(f, "IFNULL");
    const bool cast = ieq(f, "CAST");
    if (any_arg) return type_of_any_argument(s, t, first + 2, last, resolve);
    // Scans the first argument up to its depth-0 ",", the closing ")", or for CAST the word AS. i
    // stops on that token.
    std::size_t i = first + 2, d = 0;
    for (; i < last; ++i) {
      if (punct(i, "(")) ++d;
      if (punct(i, ")")) {
        if (d == 0) break;
        --d;
      }
      if (d == 0 && (punct(i, ",") || (cast && t[i].kind == Tok::Ident && ieq(text(i), "AS"))))
        break;
    }
    // Only the single word after AS is read. CAST(x AS INTEGER) stays NUMBER(38,0), while BIGINT
    // or SMALLINT become an unconstrained number.
    if (cast && i + 1 < last && t[i + 1].kind == Tok::Ident) {
      const std::string type(text(i + 1));
      TypeInfo c;
      type_from_decltype(type.c_str(), c);
      c.conv = 0;
      if (c.type == kNumber && c.scale == 0 && !ieq(type, "INTEGER") && !ieq(type, "INT"))
        c = number_type(0, -127);
      return c;
    }
  }
  return text_type(kVarchar2, 4000);
}

}  // namespace detail
}  // namespace srvsql
