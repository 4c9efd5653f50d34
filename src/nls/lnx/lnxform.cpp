// The byte-form codec and the digit-level helpers every operation shares.
#include <algorithm>
#include <cassert>

#include "nls/lnx/lnxi.h"

namespace lnxi {
namespace {

constexpr unsigned char kTerm = 0x66;

unsigned char clamp_digit(int d) {
  return static_cast<unsigned char>(std::clamp(d, 0, 99));
}

void put_zero(Bytes& out) {
  out.b[0] = 0x80;
  out.len = 1;
}

long floor_half(long c) {
  return c >= 0 ? c / 2 : -((1 - c) / 2);
}

}  // namespace

void lnxputinf(int sign, Bytes& out) {
  if (sign > 0) {
    out.b[0] = 0xFF;
    out.b[1] = 0x65;
    out.len = 2;
  } else {
    out.b[0] = 0x00;
    out.len = 1;
  }
}

Num lnxget(In in) {
  Num v;
  if (in.len == 0) return v;
  const unsigned char* p = in.p;
  const unsigned char b0 = p[0];
  std::size_t end = in.len;
  if (b0 & 0x80) {
    if (b0 == 0xFF && in.len == 2 && p[1] == 0x65) {
      v.sign = 1;
      v.inf = true;
      return v;
    }
    v.sign = 1;
    v.exp = b0 - 0xC1;
  } else {
    if (in.len == 1) {
      if (b0 == 0x00) {
        v.sign = -1;
        v.inf = true;
      }
      return v;
    }
    v.sign = -1;
    v.exp = 0x3E - b0;
    // 0x66 is never a negative digit byte, so a last 0x66 is the terminator.
    if (p[end - 1] == kTerm) --end;
  }
  // Normalise whatever the bytes hold, so malformed input still yields a
  // value that keeps the invariants.
  std::size_t i = 1;
  for (; i < end; ++i) {
    const unsigned char d = clamp_digit(v.sign > 0 ? p[i] - 1 : 101 - p[i]);
    if (d != 0) break;
    --v.exp;
  }
  for (; i < end && v.n < LNXMAXDIG; ++i)
    v.dig[v.n++] = clamp_digit(v.sign > 0 ? p[i] - 1 : 101 - p[i]);
  while (v.n > 0 && v.dig[v.n - 1] == 0) --v.n;
  if (v.n == 0) v = Num{};
  return v;
}

int lnxput(int sign, long exp, const unsigned char* dig, std::size_t n, Bytes& out) {
  std::size_t i = 0;
  while (i < n && dig[i] == 0) {
    ++i;
    --exp;
  }
  if (sign == 0 || i == n) {
    put_zero(out);
    return LNXOK;
  }
  // d[0] takes a carry out of the first digit.
  unsigned char d[LNXMAXDIG + 1] = {};
  const std::size_t k = std::min<std::size_t>(n - i, LNXMAXDIG);
  std::copy(dig + i, dig + i + k, d + 1);
  if (n - i > LNXMAXDIG && dig[i + LNXMAXDIG] >= 50) {
    std::size_t j = k;
    ++d[j];
    while (d[j] == 100) {
      d[j] = 0;
      assert(j > 0);  // d[0] starts at zero, so a carry stops there at the latest
      ++d[--j];
    }
  }
  std::size_t first = 1;
  std::size_t len = k + 1;
  if (d[0] != 0) {
    first = 0;
    ++exp;
  }
  while (len > first && d[len - 1] == 0) --len;
  if (exp > kMaxExp) {
    lnxputinf(sign, out);
    return LNXOVF;
  }
  if (exp < kMinExp) {
    put_zero(out);
    return LNXOK;
  }
  std::size_t o = 0;
  if (sign > 0) {
    out.b[o++] = static_cast<unsigned char>(0xC1 + exp);
    for (std::size_t j = first; j < len; ++j) out.b[o++] = LnxqDigit_P[d[j]];
  } else {
    out.b[o++] = static_cast<unsigned char>(0x3E - exp);
    for (std::size_t j = first; j < len; ++j) out.b[o++] = LnxqDigit_N[d[j]];
    if (o < LNXMAXLEN) out.b[o++] = kTerm;
  }
  assert(o <= LNXMAXLEN);  // callers' buffers hold the longest form and no more
  out.len = o;
  return LNXOK;
}

int lnxputdec(int sign, long x, const unsigned char* dec, std::size_t n, Bytes& out) {
  // Pair the digits so the decimal point falls between pairs: an even x puts
  // the first digit alone in the low half of its byte. Digits past the 21st
  // byte cannot change a half-up rounding, so they are not paired.
  constexpr std::size_t kBytes = LNXMAXDIG + 2;
  unsigned char dig[kBytes] = {};
  const long e = floor_half(x);
  std::size_t pos = (x - 2 * e == 0) ? 1 : 0;  // decimal slot of dec[0]
  for (std::size_t i = 0; i < n && pos / 2 < kBytes; ++i, ++pos)
    dig[pos / 2] = static_cast<unsigned char>(dig[pos / 2] + dec[i] * (pos % 2 == 0 ? 10 : 1));
  return lnxput(sign, e, dig, std::min<std::size_t>(kBytes, (pos + 1) / 2), out);
}

int todec(const Num& v, unsigned char* dec, int& x) {
  assert(v.n <= LNXMAXDIG);  // two decimal digits a byte must fit the caller's 40
  int n = 0;
  for (int i = 0; i < v.n; ++i) {
    if (i > 0 || v.dig[0] >= 10) dec[n++] = static_cast<unsigned char>(v.dig[i] / 10);
    dec[n++] = static_cast<unsigned char>(v.dig[i] % 10);
  }
  while (n > 0 && dec[n - 1] == 0) --n;
  x = decexp(v);
  return n;
}

int cut(const Num& v, long c, bool round, Bytes& out) {
  if (v.sign == 0 || v.inf) return lnxput(v, out);
  const long half = floor_half(c);
  const bool inside = c - 2 * half != 0;  // the cut splits a byte
  const long i = v.exp - half;            // the digit holding weight 10^c
  if (i >= v.n) return lnxput(v, out);
  if (i < -1) {
    out.b[0] = 0x80;
    out.len = 1;
    return LNXOK;
  }
  // d[0] is a zero digit in front, so a cut just above the first digit and a
  // carry out of it need no special case.
  unsigned char d[LNXMAXDIG + 1] = {};
  std::copy(v.dig, v.dig + v.n, d + 1);
  const std::size_t idx = static_cast<std::size_t>(i + 1);
  if (inside) {
    const unsigned char byte = LnxqDigit_P[d[idx]];
    d[idx] = static_cast<unsigned char>((round ? LnxqRound_P[byte] : LnxqTruncate_P[byte]) - 1);
  } else if (round && idx + 1 <= static_cast<std::size_t>(v.n) && d[idx + 1] >= 50) {
    ++d[idx];
  }
  for (std::size_t j = idx; j > 0 && d[j] >= 100; --j) {
    d[j] = static_cast<unsigned char>(d[j] - 100);
    ++d[j - 1];
  }
  return lnxput(v.sign, v.exp + 1, d, idx + 1, out);
}

}  // namespace lnxi
