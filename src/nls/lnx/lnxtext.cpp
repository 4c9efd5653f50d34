// Text to number and number to text.
#include <algorithm>
#include <cstdlib>

#include "nls/lnx/lnxi.h"

namespace {

struct Chars {
  const unsigned char* t;
  unsigned char decimal;
  int wide;
};

Chars chars_of(const lnxlang* lang) {
  if (lang == nullptr) return {lnxqcom_chars, '.', LNXNARROW};
  return {lang->chars != nullptr ? lang->chars : lnxqcom_chars, lang->decimal, lang->wide};
}

int digit_of(const Chars& c, unsigned char ch) {
  // Both tables keep the digits contiguous and in order.
  return ch >= c.t[0] && ch <= c.t[9] ? ch - c.t[0] : -1;
}

// Significant digits kept while parsing: enough for 20 bytes and the digit
// that rounds them.
constexpr std::size_t kKeep = 44;
// Beyond these counts the value is out of range whatever the exponent says
// (the exponent has at most three digits), and the counts stay far from
// overflowing.
constexpr long kCountCap = 2000;

}  // namespace

int lnxcpn(const char* text, std::size_t len, unsigned char* out, std::size_t* outl,
           const lnxlang* lang, std::size_t* consumed) {
  const Chars c = chars_of(lang);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < len && p[i] == c.t[LNXCBLANK]) ++i;
  int sign = 1;
  if (i < len && (p[i] == c.t[LNXCPLUS] || p[i] == c.t[LNXCMINUS])) {
    if (p[i] == c.t[LNXCMINUS]) sign = -1;
    ++i;
  }
  unsigned char sig[kKeep];
  std::size_t nsig = 0;  // significant digits seen (kept up to kKeep)
  long int_sig = 0;      // significant integral digits
  long frac_zeros = 0;   // fractional zeros before the first significant digit
  bool any_digit = false;
  int d;
  for (; i < len && (d = digit_of(c, p[i])) >= 0; ++i) {
    any_digit = true;
    if (nsig == 0 && d == 0) continue;
    if (nsig < kKeep) sig[nsig] = static_cast<unsigned char>(d);
    ++nsig;
    int_sig = std::min(int_sig + 1, kCountCap);
  }
  if (i < len && p[i] == c.decimal) {
    std::size_t j = i + 1;
    bool frac_digit = false;
    for (; j < len && (d = digit_of(c, p[j])) >= 0; ++j) {
      frac_digit = true;
      if (nsig == 0 && d == 0) {
        frac_zeros = std::min(frac_zeros + 1, kCountCap);
        continue;
      }
      if (nsig < kKeep) sig[nsig] = static_cast<unsigned char>(d);
      ++nsig;
    }
    if (any_digit || frac_digit) {
      any_digit = true;
      i = j;
    }
  }
  lnxi::Bytes b{{0x80}, 1};
  if (!any_digit) {
    // A sign or a point alone is no number: nothing is consumed.
    if (consumed != nullptr) *consumed = 0;
    lnxi::output(b, out, outl);
    return 0;
  }
  long exp10 = 0;
  bool exp_huge = false;
  if (i < len && (p[i] == c.t[LNXCUPPE] || p[i] == c.t[LNXCLOWE])) {
    std::size_t j = i + 1;
    int esign = 1;
    if (j < len && (p[j] == c.t[LNXCPLUS] || p[j] == c.t[LNXCMINUS])) {
      if (p[j] == c.t[LNXCMINUS]) esign = -1;
      ++j;
    }
    if (j < len && digit_of(c, p[j]) >= 0) {
      int ndig = 0;
      for (; j < len && (d = digit_of(c, p[j])) >= 0; ++j) {
        if (ndig == 0 && d == 0) continue;
        if (++ndig <= 3) exp10 = exp10 * 10 + d;
      }
      exp_huge = ndig > 3;
      exp10 *= esign;
      if (exp_huge) exp10 = esign * 1000L;
      i = j;
    }
  }
  while (i < len && p[i] == c.t[LNXCBLANK]) ++i;
  if (consumed != nullptr) *consumed = i;
  if (nsig == 0) {
    lnxi::output(b, out, outl);
    return 0;
  }
  const long x = (int_sig > 0 ? int_sig - 1 : -(frac_zeros + 1)) + exp10;
  lnxi::lnxputdec(sign, x, sig, std::min(nsig, kKeep), b);
  lnxi::output(b, out, outl);
  return b.len == 1 && b.b[0] == 0x80 ? 0 : sign;
}

namespace {

// Text is built as positions into the character table, then mapped.
struct Text {
  unsigned char s[256];
  std::size_t n = 0;
  void put(int code) { s[n++] = static_cast<unsigned char>(code); }
};

constexpr int kDecimal = -1;  // stands for the decimal character

void put_exponent(Text& t, int x) {
  t.put(LNXCUPPE);
  t.put(x < 0 ? LNXCMINUS : LNXCPLUS);
  const int ax = std::abs(x);
  if (ax >= 100) t.put(ax / 100);
  t.put(ax / 10 % 10);
  t.put(ax % 10);
}

// Lays out a finite non-zero magnitude, or returns false when nothing fits.
bool layout(lnxi::Num cur, long a, bool sci_always, Text& t) {
  unsigned char dec[44];
  for (int round = 0; round < 4; ++round) {
    if (cur.sign == 0) {
      t.put(0);
      return a >= 1;
    }
    int x;
    const int n = lnxi::todec(cur, dec, x);
    bool sci = sci_always;
    long places = 0;
    if (!sci) {
      if (x >= 0) {
        if (x >= a) {
          sci = true;
        } else if (n <= x + 1 || n <= a - 1) {
          for (int i = 0; i <= x; ++i) t.put(i < n ? dec[i] : 0);
          if (n > x + 1) {
            t.put(kDecimal);
            for (int i = x + 1; i < n; ++i) t.put(dec[i]);
          }
          return true;
        } else {
          // No room for a fraction when the integral part fills the field.
          places = x + 1 >= a ? 0 : a - x - 2;
        }
      } else {
        if (n - x <= a) {
          t.put(kDecimal);
          for (int i = -1; i > x; --i) t.put(0);
          for (int i = 0; i < n; ++i) t.put(dec[i]);
          return true;
        }
        if (x < -5 && a > 6) {
          sci = true;
        } else {
          places = a - 1;
        }
      }
      if (!sci) {
        lnxi::Bytes b;
        lnxi::cut(cur, -places, true, b);
        cur = lnxi::lnxget({b.b, b.len});
        continue;
      }
    }
    // Zeros pad the mantissa to the field, but never past the digits a
    // number can hold.
    const long m = std::min<long>(a - (std::abs(x) >= 100 ? 6 : 5), 40);
    if (m < 2) return false;
    if (n > m) {
      lnxi::Bytes b;
      lnxi::cut(cur, x - m + 1, true, b);
      lnxi::Num r = lnxi::lnxget({b.b, b.len});
      if (lnxi::decexp(r) != x) {  // the carry may lengthen the exponent
        cur = r;
        sci_always = true;
        continue;
      }
      cur = r;
    }
    const int k = lnxi::todec(cur, dec, x);
    t.put(dec[0]);
    t.put(kDecimal);
    for (long i = 1; i < m; ++i) t.put(i < k ? dec[i] : 0);
    put_exponent(t, x);
    return true;
  }
  return false;
}

}  // namespace

std::size_t lnxnuc(const unsigned char* num, std::size_t numl, char* out, int width,
                   const lnxlang* lang) {
  const Chars c = chars_of(lang);
  const bool sci_always = width < 0;
  const long w = std::labs(static_cast<long>(width));
  const lnxi::Num v = lnxi::lnxget(lnxi::input(num, numl));
  bool neg = v.sign < 0;
  const long a = w - (neg ? 1 : 0);
  Text t;
  bool fits = true;
  if (v.sign == 0) {
    if (sci_always) {
      t.put(0);
      put_exponent(t, 0);
    } else {
      t.put(0);
    }
  } else if (v.inf) {
    t.put(LNXCINF);
  } else if (a < 1) {
    fits = false;
  } else {
    lnxi::Num mag = v;
    mag.sign = 1;
    fits = layout(mag, a, sci_always, t);
    if (fits && t.n == 1 && t.s[0] == 0) neg = false;  // rounded away to zero
  }
  const std::size_t body = t.n + (neg && fits ? 1 : 0);
  const std::size_t unit = c.wide == LNXNARROW ? 1 : 2;
  auto emit = [&](std::size_t pos, unsigned char ch) {
    if (unit == 1) {
      out[pos] = static_cast<char>(ch);
    } else {
      out[2 * pos] = static_cast<char>(c.wide == LNXU16BE ? 0 : ch);
      out[2 * pos + 1] = static_cast<char>(c.wide == LNXU16BE ? ch : 0);
    }
  };
  const auto total = static_cast<std::size_t>(w);
  if (!fits || body > total) {
    for (std::size_t i = 0; i < total; ++i) emit(i, c.t[LNXCFILL]);
    return total * unit;
  }
  std::size_t pos = 0;
  for (; pos < total - body; ++pos) emit(pos, c.t[LNXCBLANK]);
  if (neg) emit(pos++, c.t[LNXCMINUS]);
  for (std::size_t i = 0; i < t.n; ++i)
    emit(pos++, t.s[i] == static_cast<unsigned char>(kDecimal) ? c.decimal : c.t[t.s[i]]);
  return total * unit;
}
