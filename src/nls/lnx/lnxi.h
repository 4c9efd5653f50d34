// Private to lnx: the one codec of the NUMBER byte form, the decoded form the
// operations work on, and the helpers for the length conventions.
//
// Byte form, read and written only by lnxget / lnxput:
//
//   offset | size    | field
//   0      | 1       | exponent byte: 0xC1 + E positive, 0x3E - E negative,
//          |         | 0x80 alone zero, 0x00 alone -infinity, 0xFF 0x65 +infinity
//   1      | 1..20   | mantissa, one base-100 digit a byte: d + 1 positive,
//          |         | 101 - d negative
//   1 + n  | 0 or 1  | 0x66 after a negative mantissa of fewer than 20 bytes
//
// Single bytes only, so there is no byte order.
#pragma once

#include <cstddef>
#include <cstring>

#include "nls/lnx/lnx.h"

namespace lnxi {

inline constexpr int kMinExp = -65;
inline constexpr int kMaxExp = 62;

// A decoded number: sign, base-100 exponent of the first digit, digits.
struct Num {
  int sign = 0;                       // -1, 0, 1
  bool inf = false;                   // an infinity (sign says which)
  int exp = 0;                        // E: the weight of dig[0] is 100^E
  int n = 0;                          // digits in dig; 0 for zero and infinities
  unsigned char dig[LNXMAXDIG] = {};  // base-100 digits 0..99, dig[0] != 0
};

// A stored value ready to hand out.
struct Bytes {
  unsigned char b[LNXMAXLEN];
  std::size_t len;
};

// Resolves the input convention: length 0 means length-prefixed. The length is
// capped at the longest form so no caller reads past 21 value bytes.
struct In {
  const unsigned char* p;
  std::size_t len;
};
inline In input(const unsigned char* p, std::size_t len) {
  if (len == 0) {
    len = p[0];
    ++p;
  }
  return {p, len > LNXMAXLEN ? LNXMAXLEN : len};
}

// Writes a result by the output convention; the source may overlap `out`.
inline void output(const Bytes& v, unsigned char* out, std::size_t* outl) {
  if (outl != nullptr) {
    std::memmove(out, v.b, v.len);
    *outl = v.len;
  } else {
    std::memmove(out + 1, v.b, v.len);
    out[0] = static_cast<unsigned char>(v.len);
  }
}

// Decodes stored bytes. Reads only in.len bytes; out-of-range digit bytes of a
// malformed input are clamped, never used as indexes.
Num lnxget(In in);

// Encodes sign x digits x 100^exp. `dig` may start with zero digits and be of
// any length: it is normalised, rounded half away from zero to 20 digits and
// stripped of trailing zeros. An exponent above 62 gives the infinity of the
// sign and LNXOVF; one below -65 gives zero.
int lnxput(int sign, long exp, const unsigned char* dig, std::size_t n, Bytes& out);

// Writes the infinity of the sign.
void lnxputinf(int sign, Bytes& out);

// Encodes a decoded number (already normalised).
inline int lnxput(const Num& v, Bytes& out) {
  if (v.inf) {
    lnxputinf(v.sign, out);
    return LNXOK;
  }
  return lnxput(v.sign, v.exp, v.dig, static_cast<std::size_t>(v.n), out);
}

// Decimal digits (0..9) whose first has the weight 10^x, to a stored value.
int lnxputdec(int sign, long x, const unsigned char* dec, std::size_t n, Bytes& out);

// Decimal exponent of the first significant digit of a finite non-zero value.
inline int decexp(const Num& v) {
  return 2 * v.exp + (v.dig[0] >= 10 ? 1 : 0);
}

// Decimal digits of a finite value into dec (room for 40); returns the count
// and sets x to the weight exponent of the first.
int todec(const Num& v, unsigned char* dec, int& x);

// Keeps the decimal digits of weight 10^c and above, rounding half away from
// zero on the first dropped digit or truncating.
int cut(const Num& v, long c, bool round, Bytes& out);

inline int emit(const Num& v, unsigned char* out, std::size_t* outl) {
  Bytes b;
  const int rc = lnxput(v, b);
  output(b, out, outl);
  return rc;
}

}  // namespace lnxi
