#include "server/values.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/kgd/kgd.h"
#include "nls/lnx/lnx.h"

namespace redori_server {
namespace {

// The value as NUMBER bytes; false with *err set when it is none.
bool number_of(const srvsql::Value& v, unsigned char* num, std::size_t& nl, int* err) {
  if (v.kind == srvsql::Kind::Integer) {
    lnxmin(&v.integer, 8, 2, num, &nl);
  } else if (v.kind == srvsql::Kind::Real) {
    lnxren(&v.real, 8, num, &nl);
  } else if (v.kind == srvsql::Kind::Decimal || v.kind == srvsql::Kind::Text) {
    std::size_t used = 0;
    lnxcpn(v.text.data(), v.text.size(), num, &nl, nullptr, &used);
    if (used != v.text.size() || used == 0) {
      *err = srvsql::kInvalidNumber;
      return false;
    }
  } else {
    *err = srvsql::kInconsistentTypes;
    return false;
  }
  return true;
}

// The decimal digits of the integer part of num's magnitude ("0" for zero);
// false for an infinity.
bool integer_digits(const unsigned char* num, std::size_t nl, std::string& out) {
  unsigned char m[LNXHOLD];
  std::size_t ml = 0;
  lnxabs(num, nl, m, &ml);
  out.clear();
  if (ml == 2 && m[0] == 0xFF && m[1] == 0x65) return false;
  if (ml <= 1 || m[0] < 0xC1) {
    out = "0";
    return true;
  }
  const int e = m[0] - 0xC1;  // base-100 exponent of the first digit
  for (int k = 0; k <= e; ++k) {
    const int d = static_cast<std::size_t>(k) + 1 < ml ? m[k + 1] - 1 : 0;
    out.push_back(static_cast<char>('0' + d / 10));
    out.push_back(static_cast<char>('0' + d % 10));
  }
  if (out[0] == '0') out.erase(0, 1);
  return true;
}

// Integers and reals travel big-endian whatever the host (docs/wire.md).
void put_be(std::string& out, std::uint64_t v, std::size_t w) {
  char b[8];
  for (std::size_t k = 0; k < w; ++k) b[k] = static_cast<char>(v >> (8 * (w - 1 - k)));
  out.append(b, w);
}

ldxdate date_of(const srvsql::DateFields& f) {
  return {static_cast<std::int16_t>(f.year),
          static_cast<std::uint8_t>(f.month),
          static_cast<std::uint8_t>(f.day),
          static_cast<std::uint8_t>(f.hour),
          static_cast<std::uint8_t>(f.minute),
          static_cast<std::uint8_t>(f.second),
          0};
}

// A signed integer of the define's width (1, 2, 4, else 8 bytes).
void to_integer(const unsigned char* num, std::size_t nl, std::uint32_t maxl, std::string& out,
                std::uint16_t* colrc) {
  const std::size_t w = maxl == 1 || maxl == 2 || maxl == 4 ? maxl : 8;
  std::int64_t i = 0;
  int rc;
  if (w == 1) {
    std::int8_t x = 0;
    rc = lnxsni(num, nl, &x, 1, LNXSGN | LNXFULLMIN);
    i = x;
  } else if (w == 2) {
    std::int16_t x = 0;
    rc = lnxsni(num, nl, &x, 2, LNXSGN | LNXFULLMIN);
    i = x;
  } else if (w == 4) {
    std::int32_t x = 0;
    rc = lnxsni(num, nl, &x, 4, LNXSGN | LNXFULLMIN);
    i = x;
  } else {
    rc = lnxsni(num, nl, &i, 8, LNXSGN | LNXFULLMIN);
  }
  // A value beyond the width is the column's error, never a wrapped value.
  if (rc == LNXOVF) {
    *colrc = kColumnIntegerOverflow;
    return;
  }
  put_be(out, static_cast<std::uint64_t>(i), w);
}

// Packed decimal (7) or display digits (91): the value times 10^scale, in the
// digits the define's length leaves room for.
void to_digits(const unsigned char* num0, std::size_t nl0, const oac& d, std::string& digits,
               std::string& out, std::uint16_t* colrc) {
  unsigned char num[LNXHOLD], sc[LNXHOLD];
  std::size_t nl = 0, sl = 0;
  const int scale = static_cast<std::int8_t>(d.scale);
  lnxshift(num0, nl0, sc, &sl, scale);
  lnxrou(sc, sl, num, &nl, 0);
  const bool neg = lnxsgn(num, nl) < 0;
  const std::size_t room = d.type == xty::packed ? 2 * std::size_t{d.maxl} - 1
                           : d.maxl > 0          ? std::size_t{d.maxl} - 1
                                                 : 0;
  if (!integer_digits(num, nl, digits) || digits.size() > room || room == 0) {
    *colrc = kColumnPrecisionOverflow;
    return;
  }
  digits.insert(0, room - digits.size(), '0');
  if (d.type == xty::display) {
    out.push_back(neg ? '-' : '+');
    out.append(digits);
    return;
  }
  digits.push_back(static_cast<char>(neg ? 0xD : 0xC));  // the sign nibble
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const auto hi = static_cast<unsigned>(digits[k] & 0x0F);
    const auto lo = static_cast<unsigned>(digits[k + 1] & 0x0F);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
}

// IEEE real: single for a length of 4, else double. A double stays bit for bit.
void to_real(const srvsql::Value& v, std::uint32_t maxl, std::string& out, int* err) {
  if (v.kind == srvsql::Kind::Real && maxl != 4) {
    std::uint64_t bits;
    std::memcpy(&bits, &v.real, 8);
    put_be(out, bits, 8);
    return;
  }
  unsigned char num[LNXHOLD];
  std::size_t nl = 0;
  if (!number_of(v, num, nl, err)) return;
  if (maxl == 4) {
    float f = 0;
    lnxnur(num, nl, &f, 4);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_be(out, bits, 4);
  } else {
    double r = 0;
    lnxnur(num, nl, &r, 8);
    std::uint64_t bits;
    std::memcpy(&bits, &r, 8);
    put_be(out, bits, 8);
  }
}

// The stored text of a NUMBER column in its canonical form (an optional "-",
// no leading zeros but the one before a bare fraction, no trailing fraction
// zeros, no "-0") short enough for the field of 40 positions: the library
// writes exactly these digits there, so they go out as they stand, without the
// zero before the point. Anything else takes the library's way.
bool plain_decimal(std::string_view s, std::string_view& body, bool& neg) {
  neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == "0") {
    body = s;
    return !neg;
  }
  if (s.size() > 1 && s[0] == '0' && s[1] == '.') {
    s.remove_prefix(1);
  } else if (s[0] < '1' || s[0] > '9') {
    return false;
  }
  const std::size_t point = s.find('.');
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != point && (s[i] < '0' || s[i] > '9')) return false;
  if (point != std::string_view::npos && (point + 1 == s.size() || s.back() == '0')) return false;
  body = s;
  return s.size() <= (neg ? 39u : 40u);
}

void append_number_text(const srvsql::Value& v, unsigned char decimal, std::string& out) {
  if (v.kind == srvsql::Kind::Integer) {
    // At most 19 digits and a sign: the field holds them as they are.
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v.integer);
    out.append(b, r.ptr);
    return;
  }
  std::string_view body;
  bool neg = false;
  if (v.kind == srvsql::Kind::Decimal && plain_decimal(v.text, body, neg)) {
    if (neg) out.push_back('-');
    const std::size_t at = out.size();
    out.append(body);
    if (decimal != '.')
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '.',
                   static_cast<char>(decimal));
    return;
  }
  lnxlang lang{lnxqasc_chars, decimal, LNXNARROW};
  unsigned char num[LNXHOLD];
  std::size_t nl = 0;
  if (v.kind == srvsql::Kind::Real) {
    lnxren(&v.real, 8, num, &nl);
  } else {
    std::size_t used = 0;
    lnxcpn(v.text.data(), v.text.size(), num, &nl, nullptr, &used);
    if (used == 0 || used != v.text.size()) {
      out.append(v.text);  // not a number after all: shown as it stands
      return;
    }
  }
  constexpr int kWidth = 40;
  char b[kWidth];
  lnxnuc(num, nl, b, kWidth, &lang);
  std::string_view t(b, kWidth);
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  if (v.kind == srvsql::Kind::Decimal) {
    unsigned char back[LNXHOLD];
    std::size_t bl = 0, used = 0;
    lnxcpn(t.data(), t.size(), back, &bl, &lang, &used);
    if (used != t.size() || lnxcmp(back, bl, num, nl) != 0 || !bytes_hold(v.text)) {
      // Stored text has no exponent and a zero before a bare fraction;
      // the library's form drops that zero.
      std::string_view s = v.text;
      if (!s.empty() && s[0] == '-') {
        out.push_back('-');
        s.remove_prefix(1);
      }
      if (s.size() > 1 && s[0] == '0' && s[1] == '.') s.remove_prefix(1);
      const std::size_t at = out.size();
      out.append(s);
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '.',
                   static_cast<char>(lang.decimal));
      return;
    }
  }
  out.append(t);
}

// What the date library says when the text does not fit the room given, and the
// most room a date's text is given.
constexpr int kDateTextTooLong = 1801;
constexpr std::size_t kMostDateText = 16 * 1024;

void append_text(const srvsql::Value& v, const TextForm& f, std::string& out) {
  char b[64];
  switch (v.kind) {
    case srvsql::Kind::Integer:
    case srvsql::Kind::Real:
    case srvsql::Kind::Decimal:
      append_number_text(v, f.decimal, out);
      break;
    case srvsql::Kind::Date: {
      const ldxdate d = date_of(v.date);
      const auto print = [&](char* to, std::size_t size) {
        if (f.date_form) return ldxofp(nullptr, f.date_form, to, size, &d, LDXO_ERRNUM);
        if (f.dates && f.date_model.data())
          return ldxdts(f.dates, to, size, &d, f.date_model.data(), f.date_model.size(),
                        LDXO_ERRNUM);
        return -1;
      };
      int n = print(b, sizeof b);
      if (n >= 0) {
        out.append(b, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof b));
        break;
      }
      // A long format (spelled-out years, many names) is printed in full
      // straight into the output, which keeps its size from row to row.
      if (n == -kDateTextTooLong) {
        const std::size_t at = out.size();
        for (std::size_t size = 4 * sizeof b; size <= kMostDateText && n == -kDateTextTooLong;
             size *= 4) {
          out.resize(at + size);
          n = print(out.data() + at, size);
        }
        out.resize(at + (n >= 0 ? static_cast<std::size_t>(n) : 0));
        if (n >= 0) break;
      }
      const int y = v.date.year;
      if (y < 0) out.push_back('-');
      const int k =
          std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", y < 0 ? -y : y, v.date.month,
                        v.date.day, v.date.hour, v.date.minute, v.date.second);
      out.append(b, std::min<std::size_t>(static_cast<std::size_t>(k), sizeof b - 1));
      break;
    }
    case srvsql::Kind::Bytes:
      kgdhexenc(v.bytes, out);
      break;
    default:
      out.append(v.text);
      break;
  }
}

}  // namespace

bool convert(const srvsql::Value& v, const oac& d, const TextForm& f, ValueBuffers& tmp,
             std::string& out, int* err, std::uint16_t* colrc) {
  out.clear();
  const bool present = append_value(v, d, f, tmp, out, err, colrc);
  if (*colrc != 0) out.clear();
  return present;
}

bool append_value(const srvsql::Value& v, const oac& d, const TextForm& f, ValueBuffers& tmp,
                  std::string& out, int* err, std::uint16_t* colrc) {
  if (v.kind == srvsql::Kind::Null) return false;
  unsigned char num[LNXHOLD];
  std::size_t nl = 0;
  switch (d.type) {
    case xty::number:
    case xty::varnum:
      if (number_of(v, num, nl, err)) out.append(reinterpret_cast<char*>(num), nl);
      return true;
    case xty::integer:
      if (number_of(v, num, nl, err)) to_integer(num, nl, d.maxl, out, colrc);
      return true;
    case xty::real:
      to_real(v, d.maxl, out, err);
      return true;
    case xty::packed:
    case xty::display:
      if (number_of(v, num, nl, err)) to_digits(num, nl, d, tmp.digits, out, colrc);
      return true;
    case xty::date: {
      if (v.kind != srvsql::Kind::Date) {
        *err = srvsql::kInconsistentTypes;
        return true;
      }
      const ldxdate dd = date_of(v.date);
      unsigned char ext[7];
      ldxctx ctx{};
      ldxite(&ctx, &dd, ext, LDXO_ERRNUM);
      out.append(reinterpret_cast<char*>(ext), 7);
      return true;
    }
    case xty::raw:
    case xty::longraw:  // bytes as they are, anything else as its text unconverted
      if (v.kind == srvsql::Kind::Bytes)
        out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
      else
        append_text(v, f, out);
      return true;
    default:  // VARCHAR2, the zero-ended string, LONG, CHAR and the rest: text
      if (f.charset && f.charset->converts()) {
        tmp.text.clear();
        append_text(v, f, tmp.text);
        f.charset->append_client(tmp.text, out);
      } else {
        append_text(v, f, out);
      }
      if (d.type == xty::string) out.push_back('\0');
      return true;
  }
}

// Every number reaches the client in one text form, whether the engine
// computed it as an integer or a double or a NUMBER column holds it as
// decimal text: the NUMBER library's, through the NUMBER bytes, in a field of
// 40 positions without its leading blanks. A column value that the field would
// round keeps its stored digits instead.
void number_text(const srvsql::Value& v, unsigned char decimal, std::string& out) {
  out.clear();
  append_number_text(v, decimal, out);
}

// At most 20 base-100 digits from the first significant digit to the last.
// Forty digits with a single one in the first base-100 place need 21, and the
// bytes (and so the field written from them) keep only 39.
bool bytes_hold(std::string_view s) {
  const std::size_t point = std::min(s.find('.'), s.size());
  long first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < '1' || s[i] > '9') continue;
    // The power of ten of this digit, and its base-100 place (floor of half).
    const long e = i < point ? static_cast<long>(point - i) - 1 : -static_cast<long>(i - point);
    const long place = e >= 0 ? e / 2 : -((1 - e) / 2);
    if (!any) first = place;
    last = place;
    any = true;
  }
  return !any || first - last < LNXMAXDIG;
}

void text_of(const srvsql::Value& v, const TextForm& f, std::string& out) {
  out.clear();
  append_text(v, f, out);
}

}  // namespace redori_server
