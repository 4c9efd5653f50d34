// Test helpers: numbers as byte vectors, and a reference decimal written
// independently of the library (plain digit strings and schoolbook
// arithmetic) that the randomized tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "nls/lnx/lnx.h"

namespace lnxtest {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i < h.size(); i += 3)
    b.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

inline std::string hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

inline Bytes out_bytes(const unsigned char* buf, std::size_t len) {
  return Bytes(buf, buf + len);
}

// Text to number through the library; the whole text must be consumed.
inline Bytes parse(std::string_view text) {
  unsigned char buf[LNXHOLD];
  std::size_t len = 0, used = 0;
  lnxcpn(text.data(), text.size(), buf, &len, nullptr, &used);
  EXPECT_EQ(used, text.size()) << text;
  return out_bytes(buf, len);
}

// value = (neg ? -1 : 1) x dig x 10^exp; dig has no leading or trailing
// zeros, empty for zero.
struct Ref {
  bool neg = false;
  bool inf = false;
  std::string dig;
  long exp = 0;
  bool operator==(const Ref&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ref& r) {
  if (r.inf) return os << (r.neg ? "-inf" : "+inf");
  if (r.dig.empty()) return os << "0";
  return os << (r.neg ? "-" : "") << r.dig << "e" << r.exp;
}

inline Ref normal(Ref r) {
  const auto first = r.dig.find_first_not_of('0');
  if (first == std::string::npos) return Ref{};
  r.dig.erase(0, first);
  while (r.dig.back() == '0') {
    r.dig.pop_back();
    ++r.exp;
  }
  return r;
}

// Reads the byte form straight from its definition.
inline Ref decode(const Bytes& b) {
  Ref r;
  if (b.size() == 1 && b[0] == 0x80) return r;
  if (b.size() == 1 && b[0] == 0x00) return Ref{true, true, "", 0};
  if (b.size() == 2 && b[0] == 0xFF && b[1] == 0x65) return Ref{false, true, "", 0};
  r.neg = b[0] < 0x80;
  const int e = r.neg ? 0x3E - b[0] : b[0] - 0xC1;
  std::size_t end = b.size();
  if (r.neg && b.back() == 0x66) --end;  // the terminator
  for (std::size_t i = 1; i < end; ++i) {
    const int d = r.neg ? 101 - b[i] : b[i] - 1;
    r.dig += static_cast<char>('0' + d / 10);
    r.dig += static_cast<char>('0' + d % 10);
  }
  r.exp = 2 * (e - static_cast<long>(end - 1) + 1);
  return normal(r);
}

// Exact parse of [sign] digits [. digits] [e [sign] digits].
inline Ref ref_parse(std::string_view t) {
  Ref r;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) r.neg = t[i++] == '-';
  long frac = 0;
  bool point = false;
  for (; i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      point = true;
      continue;
    }
    r.dig += t[i];
    if (point) ++frac;
  }
  long e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) e = std::stol(std::string(t.substr(i + 1)));
  r.exp = e - frac;
  const bool neg = r.neg;
  r = normal(r);
  r.neg = neg && !r.dig.empty();
  return r;
}

// Exponent of the first digit's weight.
inline long lead(const Ref& r) {
  return r.exp + static_cast<long>(r.dig.size()) - 1;
}

// Rounds half away from zero to the digits a stored number holds (40, or 39
// when the first base-100 byte has a single digit), then applies the range.
inline Ref ref_round(Ref r) {
  if (r.inf || r.dig.empty()) return r;
  std::size_t keep = (lead(r) % 2 == 0) ? 39 : 40;  // lead even: a single first digit
  if (r.dig.size() > keep) {
    const bool up = r.dig[keep] >= '5';
    r.exp += static_cast<long>(r.dig.size() - keep);
    r.dig.resize(keep);
    if (up) {
      int i = static_cast<int>(keep) - 1;
      while (i >= 0 && r.dig[i] == '9') r.dig[i--] = '0';
      if (i < 0) {
        r.dig.insert(r.dig.begin(), '1');
      } else {
        ++r.dig[i];
      }
    }
    const bool neg = r.neg;
    r = normal(r);
    r.neg = neg;
  }
  if (lead(r) > 125) return Ref{r.neg, true, "", 0};
  if (lead(r) < -130) return Ref{};
  return r;
}

// --- Unsigned decimal integers as digit strings (no leading zeros; "0"). ---
inline std::string trim(std::string s) {
  const auto f = s.find_first_not_of('0');
  return f == std::string::npos ? "0" : s.substr(f);
}
inline int ucmp(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}
inline std::string uadd(const std::string& a, const std::string& b) {
  std::string r;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    r += static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  std::reverse(r.begin(), r.end());
  return trim(r);
}
inline std::string usub(const std::string& a, const std::string& b) {  // a >= b
  std::string r;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int s = a[a.size() - 1 - i] - '0' - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = s < 0;
    r += static_cast<char>('0' + (s + 10) % 10);
  }
  std::reverse(r.begin(), r.end());
  return trim(r);
}
inline std::string umul(const std::string& a, const std::string& b) {
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) acc[i + j + 1] += (a[i] - '0') * (b[j] - '0');
  for (std::size_t k = acc.size() - 1; k > 0; --k) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string r;
  for (int d : acc) r += static_cast<char>('0' + d);
  return trim(r);
}
// Quotient and remainder by long division.
inline std::pair<std::string, std::string> udivmod(const std::string& a, const std::string& b) {
  std::string q, rem = "0";
  for (char c : a) {
    rem = trim(rem + c);
    int d = 0;
    while (ucmp(rem, b) >= 0) {
      rem = usub(rem, b);
      ++d;
    }
    q += static_cast<char>('0' + d);
  }
  return {trim(q), rem};
}

// The integer of a Ref's digits at unit 10^unit (unit <= r.exp).
inline std::string at_unit(const Ref& r, long unit) {
  return r.dig.empty() ? "0" : r.dig + std::string(static_cast<std::size_t>(r.exp - unit), '0');
}
inline Ref make(bool neg, const std::string& digits, long exp) {
  Ref r = normal(Ref{neg, false, digits, exp});
  if (!r.dig.empty()) r.neg = neg;
  return r;
}

inline Ref ref_add(const Ref& a, const Ref& b) {
  if (a.dig.empty()) return b;
  if (b.dig.empty()) return a;
  const long unit = std::min(a.exp, b.exp);
  const std::string x = at_unit(a, unit), y = at_unit(b, unit);
  if (a.neg == b.neg) return make(a.neg, uadd(x, y), unit);
  const int c = ucmp(x, y);
  if (c == 0) return Ref{};
  return c > 0 ? make(a.neg, usub(x, y), unit) : make(b.neg, usub(y, x), unit);
}
inline Ref ref_neg(Ref a) {
  if (!a.dig.empty()) a.neg = !a.neg;
  return a;
}
inline Ref ref_mul(const Ref& a, const Ref& b) {
  if (a.dig.empty() || b.dig.empty()) return Ref{};
  return make(a.neg != b.neg, umul(a.dig, b.dig), a.exp + b.exp);
}
// The quotient truncated to `digits` significant digits (enough for rounding).
inline Ref ref_div(const Ref& a, const Ref& b, std::size_t digits = 45) {
  if (a.dig.empty()) return Ref{};
  const long pad = static_cast<long>(digits + b.dig.size());
  const std::string q =
      udivmod(a.dig + std::string(static_cast<std::size_t>(pad), '0'), b.dig).first;
  Ref res = make(a.neg != b.neg, q, a.exp - pad - b.exp);
  if (res.dig.size() > digits) {
    res.exp += static_cast<long>(res.dig.size() - digits);
    res.dig.resize(digits);
    res = make(res.neg, res.dig, res.exp);
  }
  return res;
}
inline Ref ref_mod(const Ref& a, const Ref& b) {
  if (a.dig.empty() || b.dig.empty()) return a;
  const long unit = std::min(a.exp, b.exp);
  return make(a.neg, udivmod(at_unit(a, unit), at_unit(b, unit)).second, unit);
}

// A random well-formed number: 1..40 digits, first-digit exponent in [lo, hi].
template <class Rng>
Ref random_ref(Rng& rng, long lo, long hi, std::size_t max_digits = 40) {
  std::uniform_int_distribution<std::size_t> nd(1, max_digits);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<long> lead_exp(lo, hi);
  std::string d(nd(rng), '0');
  for (auto& c : d) c = static_cast<char>('0' + digit(rng));
  d[0] = static_cast<char>('1' + digit(rng) % 9);
  const long l = lead_exp(rng);
  return ref_round(make(rng() % 2 == 0, d, l - static_cast<long>(d.size()) + 1));
}

// A reference value as text the library parses (digits and an exponent).
inline std::string ref_text(const Ref& r) {
  if (r.dig.empty()) return "0";
  return (r.neg ? "-" : "") + r.dig + "e" + std::to_string(r.exp);
}

}  // namespace lnxtest
