// Native integers to and from numbers.
#include <cstdint>
#include <cstring>

#include "nls/lnx/lnxi.h"

namespace {

bool width_ok(std::size_t w) {
  return w == 1 || w == 2 || w == 4 || w == 8;
}

// Reads a native integer as its two's-complement bits, sign-extended when signed.
std::uint64_t read_native(const void* src, std::size_t width, bool is_signed) {
  switch (width) {
    case 1: {
      std::uint8_t u;
      std::memcpy(&u, src, 1);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int8_t>(u)) : u;
    }
    case 2: {
      std::uint16_t u;
      std::memcpy(&u, src, 2);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int16_t>(u)) : u;
    }
    case 4: {
      std::uint32_t u;
      std::memcpy(&u, src, 4);
      return is_signed ? static_cast<std::uint64_t>(static_cast<std::int32_t>(u)) : u;
    }
    default: {
      std::uint64_t u;
      std::memcpy(&u, src, 8);
      return u;
    }
  }
}

void write_native(void* dst, std::size_t width, std::uint64_t bits) {
  switch (width) {
    case 1: {
      const auto v = static_cast<std::uint8_t>(bits);
      std::memcpy(dst, &v, 1);
      break;
    }
    case 2: {
      const auto v = static_cast<std::uint16_t>(bits);
      std::memcpy(dst, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(bits);
      std::memcpy(dst, &v, 4);
      break;
    }
    default:
      std::memcpy(dst, &bits, 8);
      break;
  }
}

struct Bounds {
  const lnxbound* max;
  const lnxbound* min;  // signed targets only
};

Bounds bounds(std::size_t width, unsigned mode, bool full_min) {
  const int w = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  static const lnxbound* const kUns[] = {&LnxsniUb1Maximum, &LnxsniUb2Maximum, &LnxsniUbgMaximum,
                                         &LnxsniUb8Maximum};
  static const lnxbound* const kEither[] = {&LnxsniEb1Maximum, &LnxsniEb2Maximum, &LnxsniEbgMaximum,
                                            &LnxsniEb8Maximum};
  static const lnxbound* const kSgnMax[] = {&LnxsniSb1Maximum, &LnxsniSb2Maximum, &LnxsniSbgMaximum,
                                            &LnxsniSb8Maximum};
  static const lnxbound* const kSgnMin[] = {&LnxsniSb1Minimum, &LnxsniSb2Minimum, &LnxsniSbgMinimum,
                                            &LnxsniSb8Minimum};
  static const lnxbound* const kSgnFull[] = {&LnxsniSb1FullMin, &LnxsniSb2FullMin,
                                             &LnxsniSbgFullMin, &LnxsniSb8FullMin};
  if (mode == LNXUNS) return {kUns[w], nullptr};
  if (mode == LNXEITHER) return {kEither[w], nullptr};
  return {kSgnMax[w], full_min ? kSgnFull[w] : kSgnMin[w]};
}

}  // namespace

// Modes 0, 1 and 2 are accepted: 0 reads the bits as unsigned, and 1 and 2 as signed, while mode 1
// with width 8 is refused. Base-100 digits are collected lowest first in rev and then reversed,
// and ten slots hold any 64-bit magnitude. The first digit weighs 100^(n-1): 12345 gives rev {45,
// 23, 1}, dig {1, 23, 45} and exponent 2. Zero gives n = 0, which lnxput writes as zero, and the
// exponent never exceeds 9, so lnxput's code is not needed.
int lnxmin(const void* src, std::size_t width, int mode, unsigned char* out, std::size_t* outl) {
  if (!width_ok(width) || mode < 0 || mode > 2 || (mode == 1 && width == 8)) return LNXBADW;
  const bool is_signed = mode != 0;
  const std::uint64_t bits = read_native(src, width, is_signed);
  const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
  // For the signed minimum, the unsigned negation yields exactly 2^63 (or 2^(8w-1) after sign
  // extension).
  std::uint64_t mag = negative ? ~bits + 1 : bits;  // also right for the minimum
  unsigned char rev[10];
  std::size_t n = 0;
  for (; mag != 0; mag /= 100) rev[n++] = static_cast<unsigned char>(mag % 100);
  unsigned char dig[10];
  for (std::size_t i = 0; i < n; ++i) dig[i] = rev[n - 1 - i];
  lnxi::Bytes b;
  lnxi::lnxput(negative ? -1 : 1, static_cast<long>(n) - 1, dig, n, b);
  lnxi::output(b, out, outl);
  return LNXOK;
}

int lnxsni(const unsigned char* num, std::size_t numl, void* dst, std::size_t width,
           unsigned flags) {
  // Bits above the low seven are flags such as LNXFULLMIN.
  const unsigned mode = flags & 0x7F;
  if (!width_ok(width) || mode > LNXSGN) return LNXBADW;
  const Bounds bd = bounds(width, mode, (flags & LNXFULLMIN) != 0);
  const lnxi::Num v = lnxi::lnxget(lnxi::input(num, numl));
  if (v.sign == 0) {
    write_native(dst, width, 0);
    return LNXOK;
  }
  // Unsigned and either targets have no minimum, so any negative value is an overflow delivered as
  // 0.
  if (v.sign < 0 && bd.min == nullptr) {
    write_native(dst, width, 0);
    return LNXOVF;
  }
  const lnxbound& bound = v.sign < 0 ? *bd.min : *bd.max;
  if (v.inf) {
    write_native(dst, width, bound.limit);
    return LNXOVF;
  }
  // A negative exponent means the first digit weighs at most 1/100, so the integral part is zero.
  if (v.exp < 0) {
    write_native(dst, width, 0);
    return LNXUNF;
  }
  // Compare the integral magnitude, the value that is actually delivered,
  // with the bound: a fraction past the limit (255.5 into one unsigned byte)
  // still converts.
  lnxi::Num mag = v;
  mag.sign = 1;
  lnxi::Bytes trunc;
  lnxi::cut(mag, 0, false, trunc);
  // bound.mag is length-prefixed, so its length argument is 0.
  if (lnxcmp(trunc.b, trunc.len, bound.mag, 0) > 0) {
    write_native(dst, width, bound.limit);
    return LNXOVF;
  }
  std::uint64_t acc = 0;
  // Exactly exp + 1 digits form the integer part, padded with zeros past n, and later digits are
  // dropped: 255.5 has digits {2, 55, 50} and exponent 1, giving 2 * 100 + 55 = 255. The bound
  // check keeps acc within the width, and a negative value is written as its two's complement,
  // which write_native cuts to the width.
  for (int i = 0; i <= v.exp; ++i) acc = acc * 100 + (i < v.n ? v.dig[i] : 0);
  write_native(dst, width, v.sign < 0 ? ~acc + 1 : acc);
  return LNXOK;
}
