// Comparison, checking, rounding and exact decimal arithmetic.
#include <algorithm>
#include <cstring>

#include "nls/lnx/lnxbig.h"
#include "nls/lnx/lnxi.h"

using lnxi::Bytes;
using lnxi::Num;

namespace {

// Decodes one input into digits, exponent and sign; lnxi::input resolves the length-0
// (length-prefixed) convention first.
Num get(const unsigned char* p, std::size_t len) {
  return lnxi::lnxget(lnxi::input(p, len));
}

// Writes the result bytes in the caller's length convention and passes the result code through
// unchanged, so callers can forward lnxput's or cut's code as their own.
int finish(int rc, const Bytes& b, unsigned char* out, std::size_t* outl) {
  lnxi::output(b, out, outl);
  return rc;
}

// Always returns LNXOVF, because every infinite result is reported as overflow; lnxdiv discards
// this value so it can return LNXDIVZ instead.
int put_inf(int sign, unsigned char* out, std::size_t* outl) {
  Num v;
  v.sign = sign;
  v.inf = true;
  lnxi::emit(v, out, outl);
  return LNXOVF;
}

// An infinite operand makes an infinite result; which one is the caller's
// sign rule.
bool any_inf(const Num& a, const Num& b) {
  return a.inf || b.inf;
}

// Weight exponent of the last digit.
int low_exp(const Num& v) {
  // Example: 12.34 is the digits 12, 34 with exp 0 (the first digit's weight is 100^0), so the
  // last digit's weight exponent is 0 - 2 + 1 = -1.
  return v.exp - v.n + 1;
}

// The digits of v as an integer.
lnxi::Big integer_of(const Num& v) {
  lnxi::Big b;
  // Horner's rule in base 100: 12, 34 gives 12 * 100 + 34 = 1234. The loop starts from zero
  // because mul_add on an empty Big stores the addend.
  for (int i = 0; i < v.n; ++i) b.mul_add(100, v.dig[i]);
  return b;
}

// Base-100 digits of b, most significant first; returns the count.
int digits_of(lnxi::Big b, unsigned char* dig, int cap) {
  // Peels off remainders mod 100, lowest digit first, then reverses them; a zero Big gives a count
  // of 0 and writes nothing.
  unsigned char rev[256];
  int n = 0;
  while (!b.zero() && n < 256) rev[n++] = static_cast<unsigned char>(b.div_small(100));
  n = std::min(n, cap);
  for (int i = 0; i < n; ++i) dig[i] = rev[n - 1 - i];
  return n;
}

// Base-100 long division: the quotient digits of (x followed by k zero
// digits) / y, truncated, most significant first; returns their count. The
// operands are scaled so y's first digit is at least 50, which keeps each
// trial digit at most one too large after the two-digit check.
int divide100(const Num& x, int k, const Num& y, unsigned char* q) {
  // k may reach 22 + y.n - x.n from lnxdiv, so nu is at most 42, which keeps u (44 slots) wide
  // enough for u[0..nu] and the u[j + 2] read below.
  const int nu = x.n + k;  // dividend digits; u[0] is one more in front
  const int m = nu - y.n;  // the quotient has m + 1 digits
  int u[2 * LNXMAXDIG + 4] = {};
  int v[LNXMAXDIG] = {};
  // Short division for a one-digit divisor: each remainder stays below the divisor, so every
  // quotient digit is below 100. It yields nu digits, and the leading ones may be zero.
  if (y.n == 1) {
    int r = 0;
    for (int j = 0; j < nu; ++j) {
      const int cur = r * 100 + (j < x.n ? x.dig[j] : 0);
      q[j] = static_cast<unsigned char>(cur / y.dig[0]);
      r = cur % y.dig[0];
    }
    return nu;
  }
  // The normalizing factor. Example: a first digit of 7 gives d = 12 and 84; 49 gives 2 and 98; 50
  // to 99 give 1. Because (first + 1) * d <= 100, y * d gains no extra digit, so the divisor's
  // final carry is dropped.
  const int d = 100 / (y.dig[0] + 1);
  int carry = 0;
  // Multiplies x followed by k zero digits by d into u[1..nu], least significant first; the final
  // carry becomes the extra front digit u[0].
  for (int i = nu; i >= 1; --i) {
    const int t = (i - 1 < x.n ? x.dig[i - 1] : 0) * d + carry;
    u[i] = t % 100;
    carry = t / 100;
  }
  u[0] = carry;
  carry = 0;
  for (int i = y.n - 1; i >= 0; --i) {
    const int t = y.dig[i] * d + carry;
    v[i] = t % 100;
    carry = t / 100;
  }
  // Each step estimates one quotient digit from the two leading digits of the window u[j..j + y.n]
  // over the divisor's leading digit.
  for (int j = 0; j <= m; ++j) {
    const int num = u[j] * 100 + u[j + 1];
    int qhat = num / v[0], rhat = num % v[0];
    // Lowers the estimate while it is 100 or more, or while the divisor's second digit shows it is
    // too large. The loop stops once rhat reaches 100, since the test can then no longer fail.
    while (qhat >= 100 || qhat * v[1] > rhat * 100 + u[j + 2]) {
      --qhat;
      rhat += v[0];
      if (rhat >= 100) break;
    }
    // Subtracts qhat * v from the window, lowest digit first; the borrow carries both the
    // product's high part and any wrap below zero.
    int borrow = 0;
    for (int i = y.n - 1; i >= 0; --i) {
      const int p = qhat * v[i] + borrow;
      int t = u[j + 1 + i] - p % 100;
      borrow = p / 100;
      if (t < 0) {
        t += 100;
        ++borrow;
      }
      u[j + 1 + i] = t;
    }
    int top = u[j] - borrow;
    // Runs only when the estimate survived the check and is still one too large; adding y back
    // restores the window, and the carry that comes out cancels the negative top.
    if (top < 0) {  // the trial digit was one too large: add y back
      --qhat;
      int c = 0;
      for (int i = y.n - 1; i >= 0; --i) {
        const int t = u[j + 1 + i] + v[i] + c;
        u[j + 1 + i] = t % 100;
        c = t / 100;
      }
      top += c;
    }
    u[j] = top;
    q[j] = static_cast<unsigned char>(qhat);
  }
  // The quotient has m + 1 digits, the first of which may be zero; the remainder left in u is not
  // used.
  return m + 1;
}

int addsub(Num a, Num b, bool subtract, unsigned char* out, std::size_t* outl) {
  // b is taken by value, so subtraction negates only this copy; the infinity sign rule below
  // therefore sees the negated b, e.g. 5 - (+inf) gives -inf.
  if (subtract) b.sign = -b.sign;
  if (any_inf(a, b)) return put_inf(a.inf ? a.sign : b.sign, out, outl);
  Bytes r;
  // A zero operand returns the other one re-encoded through lnxput; when both are zero, a (zero)
  // is returned.
  if (b.sign == 0) return finish(lnxi::lnxput(a, r), r, out, outl);
  if (a.sign == 0) return finish(lnxi::lnxput(b, r), r, out, outl);
  // Both aligned in one array whose slot 0 has the weight 100^top; one spare
  // slot in front takes the carry.
  constexpr int kSlots = 160;
  // Example: 12.34 + 99 gives top = 1 and len = 1 - (-1) + 1 = 3. x holds [0, 12, 34] and y holds
  // [0, 99, 0]; the sum is [1, 11, 34], which is 111.34. With exponents of -65 to 62 and 20
  // digits, len stays under 148, within kSlots.
  const int top = std::max(a.exp, b.exp) + 1;
  const int len = top - std::min(low_exp(a), low_exp(b)) + 1;
  unsigned char x[kSlots] = {}, y[kSlots] = {}, s[kSlots] = {};
  for (int i = 0; i < a.n; ++i) x[top - a.exp + i] = a.dig[i];
  for (int i = 0; i < b.n; ++i) y[top - b.exp + i] = b.dig[i];
  int sign = a.sign;
  if (a.sign == b.sign) {
    int carry = 0;
    for (int i = len - 1; i >= 0; --i) {
      const int t = x[i] + y[i] + carry;
      s[i] = static_cast<unsigned char>(t % 100);
      carry = t / 100;
    }
  } else {
    // Both arrays are aligned to the same slot weights over len bytes, so a byte comparison orders
    // the magnitudes. Equal magnitudes of opposite sign give zero.
    const int order = std::memcmp(x, y, static_cast<std::size_t>(len));
    if (order == 0) return finish(lnxi::lnxput(0, 0, nullptr, 0, r), r, out, outl);
    const unsigned char* big = order > 0 ? x : y;
    const unsigned char* small = order > 0 ? y : x;
    sign = order > 0 ? a.sign : b.sign;
    int borrow = 0;
    // big is at least small, so no borrow is left after the front slot.
    for (int i = len - 1; i >= 0; --i) {
      int t = big[i] - small[i] - borrow;
      borrow = t < 0 ? 1 : 0;
      s[i] = static_cast<unsigned char>(t < 0 ? t + 100 : t);
    }
  }
  // Slot 0 carries the weight 100^top and is zero unless a carry reached it.
  return finish(lnxi::lnxput(sign, top, s, static_cast<std::size_t>(len), r), r, out, outl);
}

}  // namespace

// Works on the stored bytes without decoding, relying on the byte form's order property; when one
// value is a prefix of the other, the shorter one sorts first.
int lnxcmp(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl) {
  const lnxi::In x = lnxi::input(a, al), y = lnxi::input(b, bl);
  const std::size_t n = std::min(x.len, y.len);
  for (std::size_t i = 0; i < n; ++i)
    if (x.p[i] != y.p[i]) return static_cast<int>(x.p[i]) - static_cast<int>(y.p[i]);
  return static_cast<int>(x.len) - static_cast<int>(y.len);
}

// Copies the value bytes verbatim without decoding them, so the output has exactly the input's
// bytes.
int lnxcopy(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl) {
  const lnxi::In in = lnxi::input(num, numl);
  Bytes b;
  std::memcpy(b.b, in.p, in.len);
  b.len = in.len;
  return finish(LNXOK, b, out, outl);
}

// Zero keeps sign 0, and an infinity turns into the opposite infinity.
int lnxneg(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl) {
  Num v = get(num, numl);
  v.sign = -v.sign;
  lnxi::emit(v, out, outl);
  return LNXOK;
}

int lnxabs(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl) {
  Num v = get(num, numl);
  // Only negatives change, so -infinity becomes +infinity.
  if (v.sign < 0) v.sign = 1;
  lnxi::emit(v, out, outl);
  return LNXOK;
}

int lnxsgn(const unsigned char* num, std::size_t numl) {
  return get(num, numl).sign;
}

int lnxchk(const unsigned char* num, std::size_t numl) {
  // Checks the declared length before input() is asked to read anything, so an oversized length
  // prefix is rejected without reading past it.
  if ((numl == 0 ? num[0] : numl) > LNXMAXLEN) return LNXBADN;
  const lnxi::In in = lnxi::input(num, numl);
  const unsigned char* p = in.p;
  const std::size_t len = in.len;
  if (len == 0 || len > LNXMAXLEN) return LNXBADN;
  // A single byte is valid only as zero (0x80) or negative infinity (0x00).
  if (len == 1) return p[0] == 0x80 || p[0] == 0x00 ? LNXOK : LNXBADN;
  if (p[0] & 0x80) {
    if (p[0] == 0xFF && len == 2 && p[1] == 0x65) return LNXOK;
    // Positive digit bytes are digit + 1, so 0x01 is the digit 0. The first and last digits must
    // not be 0x01. Of the exponent byte, only the high bit is looked at.
    for (std::size_t i = 1; i < len; ++i)
      if (p[i] < 0x01 || p[i] > 0x64) return LNXBADN;
    return p[1] != 0x01 && p[len - 1] != 0x01 ? LNXOK : LNXBADN;
  }
  // The terminator follows every mantissa shorter than 20 bytes.
  std::size_t end = len;
  // A negative value without the 0x66 terminator must have all 20 mantissa bytes, i.e. a total
  // length of 21.
  if (p[len - 1] == 0x66) {
    --end;
  } else if (len < LNXMAXLEN) {
    return LNXBADN;
  }
  if (end < 2) return LNXBADN;
  for (std::size_t i = 1; i < end; ++i)
    if (p[i] < 0x02 || p[i] > 0x65) return LNXBADN;
  return p[1] != 0x65 && p[end - 1] != 0x65 ? LNXOK : LNXBADN;
}

int lnxfpr(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int prec) {
  const Num v = get(num, numl);
  Bytes b;
  // With no significant digits asked for, any finite non-zero value rounds to zero.
  if (v.sign != 0 && !v.inf && prec <= 0)
    return finish(lnxi::lnxput(0, 0, nullptr, 0, b), b, out, outl);
  // c is the decimal weight of the lowest digit kept. Example: 12345 with prec 2 has a decimal
  // exponent of 4, so c = 3 and the result is 12000. Zero and infinities pass c = 0.
  const long c = v.sign == 0 || v.inf ? 0 : static_cast<long>(lnxi::decexp(v)) - prec + 1;
  return finish(lnxi::cut(v, c, true, b), b, out, outl);
}

int lnxrou(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int places) {
  Bytes b;
  const int rc = lnxi::cut(get(num, numl), -static_cast<long>(places), true, b);
  return finish(rc, b, out, outl);
}

int lnxtru(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int places) {
  Bytes b;
  const int rc = lnxi::cut(get(num, numl), -static_cast<long>(places), false, b);
  return finish(rc, b, out, outl);
}

int lnxsca(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int prec, int scale, int* ovf) {
  Bytes b;
  // Decodes the rounded result again so the overflow test sees any carry the rounding made.
  // Example: 123.456 as NUMBER(4,2) rounds to 123.46, and its 3 integer digits exceed 4 - 2, so
  // *ovf is 1.
  const int rc = lnxi::cut(get(num, numl), -static_cast<long>(scale), true, b);
  const Num r = lnxi::lnxget({b.b, b.len});
  long left = 0;
  if (r.sign != 0 && !r.inf) left = std::max(0, lnxi::decexp(r) + 1);
  *ovf = r.inf || left > static_cast<long>(prec) - scale ? 1 : 0;
  return finish(rc, b, out, outl);
}

int lnxadd(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl) {
  return addsub(get(a, al), get(b, bl), false, out, outl);
}

int lnxsub(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl) {
  return addsub(get(a, al), get(b, bl), true, out, outl);
}

int lnxmul(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl) {
  const Num x = get(a, al), y = get(b, bl);
  // The sign is the product of the signs, with zero times infinity taken as +1.
  if (any_inf(x, y)) return put_inf(x.sign * y.sign == 0 ? 1 : x.sign * y.sign, out, outl);
  unsigned acc[2 * LNXMAXDIG] = {};
  for (int i = 0; i < x.n; ++i)
    for (int j = 0; j < y.n; ++j) acc[i + j + 1] += static_cast<unsigned>(x.dig[i]) * y.dig[j];
  unsigned char p[2 * LNXMAXDIG] = {};
  unsigned carry = 0;
  const int n = x.n + y.n;
  for (int i = n - 1; i >= 0; --i) {
    const unsigned t = acc[i] + carry;
    p[i] = static_cast<unsigned char>(t % 100);
    carry = t / 100;
  }
  Bytes r;
  // Slot 1 holds the product of the first digits, with weight 100^(x.exp + y.exp), so slot 0 sits
  // one power higher. Example: 50 * 50 gives p = [25, 0] at exponent 1, which is 2500.
  const int rc = lnxi::lnxput(x.sign * y.sign, static_cast<long>(x.exp) + y.exp + 1, p,
                              static_cast<std::size_t>(n), r);
  return finish(rc, r, out, outl);
}

int lnxdiv(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl) {
  const Num x = get(a, al), y = get(b, bl);
  Bytes r;
  if (y.sign == 0) {
    if (x.sign == 0) {
      lnxi::lnxput(0, 0, nullptr, 0, r);
      return finish(LNXDIVZ, r, out, outl);
    }
    // The DIVZ code replaces put_inf's LNXOVF.
    put_inf(x.sign, out, outl);
    return LNXDIVZ;
  }
  // Reached with a non-zero divisor; inf / inf also takes this branch and gives an infinity.
  if (x.inf) return put_inf(x.sign * y.sign, out, outl);
  if (y.inf || x.sign == 0) return finish(lnxi::lnxput(0, 0, nullptr, 0, r), r, out, outl);
  // Scale the dividend so the quotient has at least 22 digits: 20 kept, one
  // to round on and one spare.
  const int k = 22 + y.n - x.n;
  unsigned char dig[2 * LNXMAXDIG + 4];
  const int nq = divide100(x, k, y, dig);
  // This is the weight exponent of the quotient's last digit, low_exp(x) - k - low_exp(y).
  // Example: 1 / 3 gives low = -22 and nq = 23, so the first digit (0) has exponent 0, followed by
  // the 33s.
  const long low = static_cast<long>(x.exp) - x.n - y.exp + y.n - k;
  const int rc = lnxi::lnxput(x.sign * y.sign, low + nq - 1, dig, static_cast<std::size_t>(nq), r);
  return finish(rc, r, out, outl);
}

int lnxmod(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl) {
  const Num x = get(a, al), y = get(b, bl);
  Bytes r;
  if (x.inf) return put_inf(x.sign, out, outl);
  // A zero or infinite divisor, or a zero dividend, returns the dividend re-encoded.
  if (y.sign == 0 || y.inf || x.sign == 0) return finish(lnxi::lnxput(x, r), r, out, outl);
  // Both as integers in the unit of the smaller last-digit weight; the
  // remainder is then exact.
  const int unit = std::min(low_exp(x), low_exp(y));
  lnxi::Big xi = integer_of(x), yi = integer_of(y);
  for (int i = unit; i < low_exp(x); ++i) xi.mul_add(100);
  for (int i = unit; i < low_exp(y); ++i) yi.mul_add(100);
  lnxi::Big q, rem;
  divmod(xi, yi, q, rem);
  unsigned char dig[256];
  const int nr = digits_of(rem, dig, 256);
  const int rc =
      lnxi::lnxput(x.sign, static_cast<long>(unit) + nr - 1, dig, static_cast<std::size_t>(nr), r);
  return finish(rc, r, out, outl);
}

int lnxint(const unsigned char* num, std::size_t numl) {
  const Num v = get(num, numl);
  if (v.inf) return 0;
  // The value is integral when its last digit weighs at least 100^0; zero counts as integral.
  return v.sign == 0 || low_exp(v) >= 0 ? 1 : 0;
}

int lnxflo(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int ceiling) {
  const Num v = get(num, numl);
  Bytes t;
  // Truncates toward zero first, discarding cut's result code.
  lnxi::cut(v, 0, false, t);
  const bool dropped = !v.inf && v.sign != 0 && low_exp(v) < 0;
  // Only a dropped fraction of a negative value (floor) or a positive one (ceiling) moves the
  // result one step away from zero. Example: floor(-2.5) becomes -2, then -3.
  if (dropped && ((ceiling == 0 && v.sign < 0) || (ceiling != 0 && v.sign > 0)))
    return addsub(lnxi::lnxget({t.b, t.len}), get(lnxqgtone(), 0), ceiling == 0, out, outl);
  return finish(LNXOK, t, out, outl);
}

int lnxinc(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl) {
  // lnxqgtone is length-prefixed, hence the length 0.
  return addsub(get(num, numl), get(lnxqgtone(), 0), false, out, outl);
}

int lnxdec(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl) {
  return addsub(get(num, numl), get(lnxqgtone(), 0), true, out, outl);
}

int lnxshift(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
             int power) {
  const Num v = get(num, numl);
  Bytes b;
  if (v.sign == 0 || v.inf) return finish(lnxi::lnxput(v, b), b, out, outl);
  unsigned char dec[2 * LNXMAXDIG];
  int x;
  // Working in decimal digits lets an odd power shift the value by a half base-100 digit, which a
  // change of the base-100 exponent alone could not do.
  const int n = lnxi::todec(v, dec, x);
  const int rc =
      lnxi::lnxputdec(v.sign, static_cast<long>(x) + power, dec, static_cast<std::size_t>(n), b);
  return finish(rc, b, out, outl);
}
