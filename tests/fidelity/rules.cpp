/*
 * Models how stored values reach a client. Text stored as UTF-8 is decoded to code points and
 * re-encoded in the client charset, and characters the charset cannot hold become '?'. Written
 * numbers are rounded to a column's precision and scale into a canonical stored string, then shown
 * in a 40-position text form. Dates move between a fixed 19-character stored form and a display
 * shaped by a format model. The number paths share a private decimal form: parse_decimal
 * normalizes digits and exponent, round_to trims significant digits, and field40 picks a plain or
 * scientific layout, retrying after it rounds.
 */
#include "rules.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace fidelity {

// Emits one to four bytes per code point, chosen by its range; for example U+00E9 becomes 0xC3
// 0xA9.
std::string utf8(const text& t) {
  std::string out;
  for (char32_t c : t) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Each bad lead byte, truncated or broken sequence, overlong form, surrogate or value above
// 0x10FFFF yields one U+FFFD and advances a single byte, so the following bytes are re-read as
// possible starts.
text from_utf8(std::string_view s) {
  text out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = 0;
    char32_t c = 0, min = 0;
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, c = b & 0x07, min = 0x10000;
    }
    bool ok = n > 0;
    for (int k = 1; ok && k <= n; ++k) {
      // A sequence cut short by the end of input fails instead of reading past it.
      if (i + static_cast<std::size_t>(k) >= s.size()) {
        ok = false;
        break;
      }
      const auto f = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (f & 0xC0) == 0x80;
      c = (c << 6) | (f & 0x3F);
    }
    // min rejects overlong forms; for example 0xC0 0x80 decodes to 0, which is below 0x80.
    ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!ok) {
      out += U'\uFFFD';
      ++i;
    } else {
      out += c;
      i += static_cast<std::size_t>(n) + 1;
    }
  }
  return out;
}

std::string encode(const text& t, charset cs) {
  if (cs == charset::al32utf8) return utf8(t);
  // Latin-1 maps code points up to 0xFF straight to bytes, and any other non-UTF-8 charset keeps
  // only ASCII. Everything else becomes one '?' per code point.
  const char32_t top = cs == charset::we8iso8859p1 ? 0xFF : 0x7F;
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) out += c <= top ? static_cast<char>(c) : '?';
  return out;
}

std::string to_client(std::string_view stored, charset cs) {
  // stored is taken to be UTF-8, so a UTF-8 client gets it unchanged and other clients get it
  // decoded and re-encoded.
  if (cs == charset::al32utf8) return std::string(stored);
  return encode(from_utf8(stored), cs);
}

namespace {

// A decimal value: sign, significant digits without leading or trailing zeros
// (empty for zero), and x, the decimal exponent of the first digit.
struct decimal {
  bool neg = false;
  std::string digits;
  long x = 0;
};

// Example: "-0012.3400e2" collects all="00123400" with point 4, and the exponent moves point to 6.
// Stripping two leading zeros gives point 4, trailing zeros leave "1234", so x is 3. An empty
// mantissa, an exponent without digits or any trailing character gives nullopt. Any zero,
// including "-0", gives a positive zero.
std::optional<decimal> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  decimal d;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  std::string all;
  long point = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') all += s[i++];
  // point counts the integer-part digits, so it marks where the decimal point sits within all.
  point = static_cast<long>(all.size());
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') all += s[i++];
  }
  if (all.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') e = e * 10 + (s[i++] - '0');
    point += eneg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  std::size_t lead = 0;
  while (lead < all.size() && all[lead] == '0') ++lead;
  all.erase(0, lead);
  point -= static_cast<long>(lead);
  while (!all.empty() && all.back() == '0') all.pop_back();
  if (all.empty()) return decimal{};
  d.digits = all;
  d.x = point - 1;
  return d;
}

// Keeps `keep` significant digits, the first dropped one rounding half away from
// zero; a carry out of the first digit raises x.
void round_to(decimal& d, long keep) {
  if (keep >= static_cast<long>(d.digits.size())) return;
  // A negative keep means even the first digit lies below the kept place, so the value becomes
  // zero. keep 0 can still round up: 7 with x -3 becomes 1 with x -2.
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  d.digits.resize(static_cast<std::size_t>(keep));
  // Example: "1995" kept to 3 gives "199", the carry makes it "200", and stripping zeros leaves
  // "2". "999" kept to 2 carries out, giving "1" with x raised by one.
  if (up) {
    long k = keep - 1;
    while (k >= 0 && d.digits[static_cast<std::size_t>(k)] == '9')
      d.digits[static_cast<std::size_t>(k--)] = '0';
    if (k >= 0) {
      ++d.digits[static_cast<std::size_t>(k)];
    } else {
      d.digits.insert(d.digits.begin(), '1');
      ++d.x;
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// The 40-position form; nullopt when it would have to round a column value.
std::optional<std::string> field40(decimal d, char dec, bool column) {
  if (d.digits.empty()) return "0";
  // A minus sign takes one of the 40 positions.
  const long a = d.neg ? 39 : 40;
  // Rounding can carry into a new leading digit and change x, so the layout is chosen again after
  // each rounding.
  for (int turn = 0; turn < 3; ++turn) {
    const long n = static_cast<long>(d.digits.size());
    const long x = d.x;
    bool sci = false;
    long budget = 0;  // significant digits the chosen form can hold
    if (x >= 0) {
      sci = x >= a;
      // An integer needs only its digits; a number with a fraction spends one position on the
      // decimal character.
      if (!sci) budget = n <= x + 1 ? n : a - 1;
    } else {
      // need counts the decimal character, the -x-1 zeros after it and the digits, so 0.00123
      // needs 6. The plain form leaves a+x positions for digits.
      const long need = n - x;
      sci = x < -5 && need > a && a > 6;
      if (!sci) budget = a + x;
    }
    long explen = 0;
    if (sci) {
      explen = (x >= 100 || x <= -100) ? 3 : 2;
      // Scientific form spends positions on the decimal character, E, the exponent sign and the
      // exponent digits. A positive 1.5E+50 therefore gets budget 35 and is padded with zeros to
      // exactly 40 positions.
      budget = a - 3 - explen;
    }
    if (n > budget) {
      // A column value must already fit; when it does not, the caller falls back to the stored
      // text.
      if (column) return std::nullopt;
      round_to(d, budget);
      if (d.digits.empty()) return "0";
      continue;
    }
    std::string out = d.neg ? "-" : "";
    if (sci) {
      out += d.digits[0];
      out += dec;
      std::string rest = d.digits.substr(1);
      rest.resize(static_cast<std::size_t>(budget - 1), '0');
      out += rest;
      out += 'E';
      out += x < 0 ? '-' : '+';
      std::string e = std::to_string(x < 0 ? -x : x);
      while (static_cast<long>(e.size()) < explen) e.insert(e.begin(), '0');
      out += e;
    } else if (x >= 0) {
      if (n <= x + 1) {
        out += d.digits + std::string(static_cast<std::size_t>(x + 1 - n), '0');
      } else {
        out += d.digits.substr(0, static_cast<std::size_t>(x + 1));
        out += dec;
        out += d.digits.substr(static_cast<std::size_t>(x + 1));
      }
    } else {
      // A fraction below one gets no zero before the decimal character, so 0.05 becomes .05.
      out += dec;
      out += std::string(static_cast<std::size_t>(-x - 1), '0') + d.digits;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> number_stored(std::string_view written, int precision, int scale) {
  auto p = parse_decimal(written);
  if (!p) return std::nullopt;
  decimal d = *p;
  if (d.digits.empty()) return "0";
  // Without a scale this keeps 40 significant digits; with one it keeps scale digits after the
  // point. For example 123.456 at scale 2 keeps 5 digits and gives 123.46, and 0.006 at scale 2
  // rounds up to 0.01.
  round_to(d, scale == no_scale ? 40 : d.x + 1 + scale);
  if (d.digits.empty()) return "0";
  // point is the number of integer digits, or minus the number of zeros right after the point.
  const long point = d.x + 1;
  if (point > 126) return std::nullopt;
  if (point < -129) return "0";
  // Example: precision 5 with scale 2 rejects 1234.5, because 4 + 2 > 5.
  if (precision > 0 && point + (scale == no_scale ? 0 : scale) > precision) return std::nullopt;
  std::string out = d.neg ? "-" : "";
  const long len = static_cast<long>(d.digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
  } else if (point >= len) {
    out += d.digits + std::string(static_cast<std::size_t>(point - len), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(point)) + "." +
           d.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string number_text_column(std::string_view stored, char decimal_char) {
  // Shows a stored value in the 40-position form without rounding. Unparsable text passes through
  // unchanged.
  const auto d = parse_decimal(stored);
  if (!d) return std::string(stored);
  if (auto t = field40(*d, decimal_char, true)) return *t;
  // The stored digits as they stand, without the zero before a bare fraction.
  std::string out;
  std::string_view s = stored;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  if (s.size() > 1 && s[0] == '0' && s[1] == '.') s.remove_prefix(1);
  for (char c : s) out += c == '.' ? decimal_char : c;
  return out;
}

std::string number_text_real(double v, char decimal_char) {
  if (v == 0) return "0";
  char b[64];
  // Scientific to_chars gives the shortest digits that round-trip. For example 0.1 becomes
  // "1e-01", which parses as digit 1 with x -1 and renders as ".1".
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  decimal d = *parse_decimal(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
  // Beyond the range of NUMBER: the infinity forms; below it: zero.
  if (d.x > 125) return d.neg ? "-~" : "~";
  if (d.x < -130) return "0";
  return *field40(d, decimal_char, false);
}

std::string number_text_integer(std::int64_t v, char decimal_char) {
  // An int64 has at most 19 digits, so the plain integer layout always fits and no rounding
  // happens here.
  return *field40(*parse_decimal(std::to_string(v)), decimal_char, false);
}

std::optional<date> parse_stored_date(std::string_view s) {
  date d{};
  // Only the 19-character shape and six numeric fields are checked.
  if (s.size() != 19) return std::nullopt;
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &d.year, &d.month, &d.day,
                  &d.hour, &d.minute, &d.second) != 6)
    return std::nullopt;
  return d;
}

std::string stored_date(const date& d) {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return b;
}

text format_date(const date& d, std::string_view model) {
  // MON indexes this table by month - 1, so month must lie in 1 to 12.
  static const std::array<const char32_t*, 12> months = {U"JAN", U"FEB", U"MAR", U"APR",
                                                         U"MAY", U"JUN", U"JUL", U"AUG",
                                                         U"SEP", U"OCT", U"NOV", U"DEC"};
  auto num = [](int v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return text(s.begin(), s.end());
  };
  text out;
  std::size_t i = 0;
  // at consumes kw only on a case-sensitive match. A keyword must therefore be tried before any
  // shorter keyword it begins with, as HH24 before HH and YYYY before YY.
  auto at = [&](std::string_view kw) {
    if (model.substr(i, kw.size()) != kw) return false;
    i += kw.size();
    return true;
  };
  while (i < model.size()) {
    // On the 12-hour clock, hour 0 shows 12 and hour 13 shows 01.
    const int h12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
    if (model[i] == '"') {
      // Text between double quotes is copied literally; an unclosed quote copies the rest of the
      // model.
      const std::size_t end = model.find('"', i + 1);
      for (std::size_t k = i + 1; k < end && k < model.size(); ++k) out += model[k];
      i = end == std::string_view::npos ? model.size() : end + 1;
    } else if (at("HH24")) {
      out += num(d.hour, 2);
    } else if (at("HH12") || at("HH")) {
      out += num(h12, 2);
    } else if (at("YYYY")) {
      out += num(d.year, 4);
    } else if (at("YY") || at("RR")) {
      out += num(d.year % 100, 2);
    } else if (at("MON")) {
      out += months[static_cast<std::size_t>(d.month - 1)];
    } else if (at("MM")) {
      out += num(d.month, 2);
    } else if (at("MI")) {
      out += num(d.minute, 2);
    } else if (at("DD")) {
      out += num(d.day, 2);
    } else if (at("SS")) {
      out += num(d.second, 2);
    } else if (at("AM") || at("PM")) {
      // AM and PM are interchangeable markers; either one prints the meridiem of d.hour.
      out += d.hour < 12 ? U"AM" : U"PM";
    } else {
      // Any other byte is copied as one code point, so a non-ASCII byte in model becomes the
      // Latin-1 character with that value.
      out += static_cast<char32_t>(static_cast<unsigned char>(model[i++]));
    }
  }
  return out;
}

}  // namespace fidelity
