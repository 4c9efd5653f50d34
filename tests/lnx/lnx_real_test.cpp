// IEEE reals to and from numbers, checked against the C library's correctly
// rounded conversions and, for the 16-byte real, against the compiler's
// binary128 arithmetic (exact or correctly rounded for the operands used
// here).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "lnx_ref.h"
#include "nls/lnx/lnx.h"

using namespace lnxtest;

namespace {

// The compiler's binary128: long double where it is that type (s390x), else
// the extension type.
#if __LDBL_MANT_DIG__ == 113
using Quad = long double;
#else
using Quad = __float128;
#endif

template <class Real>
Bytes from_real(Real v) {
  unsigned char out[LNXHOLD];
  std::size_t len = 0;
  EXPECT_EQ(lnxren(&v, sizeof v, out, &len), 0);
  return out_bytes(out, len);
}

template <class Real>
Real to_real(const Bytes& n) {
  Real v{};
  EXPECT_EQ(lnxnur(n.data(), n.size(), &v, sizeof v), 0);
  return v;
}

template <class Real>
bool same_bits(Real a, Real b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(LnxReal, DoubleToNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int no;
    double v;
    const char* value;
  } cases[] = {
      {1, 0.0, "0"},
      {2, -0.0, "0"},
      {3, 1.0, "1"},
      {4, 0.1, "0.1"},
      {5, -2.5, "-2.5"},
      {6, 1e125, "1e125"},
      {7, 1e-130, "1e-130"},
      {8, 1e-131, "0"},
      {9, 5e-324, "0"},
      {10, 1.7976931348623157e308, "+inf"},
      {11, -1e126, "-inf"},
      {12, inf, "+inf"},
      {13, -inf, "-inf"},
      {14, 123456789012345680.0, "123456789012345680"},
      {15, 0.30000000000000004, "0.30000000000000004"},
      {16, 9007199254740993.0, "9007199254740992"},  // rounds to 2^53 on the way in
      {17, 9.999999999999999e125, "+inf"},           // the shortest digits reach 1E126
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    const std::string v = c.value;
    const Ref want = v == "+inf"   ? Ref{false, true, "", 0}
                     : v == "-inf" ? Ref{true, true, "", 0}
                                   : ref_parse(v);
    EXPECT_EQ(decode(from_real(c.v)), want);
  }
  unsigned char out[LNXHOLD] = {0xAA};
  std::size_t len = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lnxren(&nan, 8, out, &len), LNXOVF);
  EXPECT_EQ(hex(out_bytes(out, len)), "FF 65");
  out[0] = 0xAA;
  EXPECT_EQ(lnxren(&nan, 5, out, &len), LNXBADW);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(lnxnur(out, 1, &len, 12), LNXBADW);
}

TEST(LnxReal, NumberToReal) {
  EXPECT_TRUE(same_bits(to_real<double>(parse("0")), 0.0));
  EXPECT_EQ(to_real<double>(parse("1E126")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(to_real<double>(parse("-1E126")), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(to_real<double>(parse("1E-130")), 1e-130);
  EXPECT_EQ(to_real<double>(parse("9.9999999999999999999999999999999999999E125")),
            9.9999999999999999999999999999999999999E125);
  // Single precision saturates and goes through its subnormals.
  EXPECT_EQ(to_real<float>(parse("1E39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_real<float>(parse("-3.4028235E38")), -std::numeric_limits<float>::max());
  EXPECT_EQ(to_real<float>(parse("1E-45")), std::numeric_limits<float>::denorm_min());
  // Half the smallest subnormal is about 7.00649E-46.
  EXPECT_EQ(to_real<float>(parse("7.0065E-46")), std::numeric_limits<float>::denorm_min());
  EXPECT_TRUE(same_bits(to_real<float>(parse("7.0064E-46")), 0.0f));
  EXPECT_TRUE(same_bits(to_real<float>(parse("-1E-50")), -0.0f));
  // Ties go to even: 2^24 + 1 lies halfway between two floats.
  EXPECT_EQ(to_real<float>(parse("16777217")), 16777216.0f);
  EXPECT_EQ(to_real<float>(parse("16777219")), 16777220.0f);
}

// The number of significant digits of the shortest %.*g text that reads back.
int shortest_printf(double v) {
  char buf[40];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) return p;
  }
  return 17;
}

double random_double(std::mt19937_64& rng) {
  for (;;) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    if (std::isfinite(v) && (v == 0 || (std::fabs(v) > 1e-129 && std::fabs(v) < 1e125))) return v;
  }
}

TEST(LnxReal, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(5150);
  for (int i = 0; i < 4000; ++i) {
    const double v = i < 50 ? static_cast<double>(i) / 8 - 3 : random_double(rng);
    SCOPED_TRACE(v);
    const Bytes n = from_real(v);
    const Ref r = decode(n);
    // The digits read back to the same double, and none is wasted.
    EXPECT_EQ(std::strtod(ref_text(r).c_str(), nullptr), v);
    EXPECT_LE(static_cast<int>(r.dig.size()), shortest_printf(v));
    EXPECT_TRUE(same_bits(to_real<double>(n), v == 0 ? 0.0 : v));
  }
}

// Integral reals print as their integer, up to where the real's spacing
// passes 1 and shorter digits take over.
TEST(LnxReal, IntegralReals) {
  std::mt19937_64 rng(53);
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(rng() >> (11 + rng() % 50)) * (i % 2 ? 1 : -1);
    EXPECT_EQ(decode(from_real(static_cast<double>(k))), ref_parse(std::to_string(k))) << k;
    const auto q = static_cast<Quad>(k) * 1024;  // exact, ten low zero bits
    EXPECT_EQ(decode(from_real(q)), ref_mul(ref_parse(std::to_string(k)), ref_parse("1024"))) << k;
  }
  EXPECT_EQ(decode(from_real(9007199254740991.0)), ref_parse("9007199254740991"));
  EXPECT_EQ(decode(from_real(1152921504606846976.0)), ref_parse("1152921504606847e3"));
  EXPECT_EQ(decode(from_real(-0.0f)), Ref{});
}

TEST(LnxReal, RandomFloatsRoundTrip) {
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    const std::uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, 4);
    if (!std::isfinite(v)) continue;
    SCOPED_TRACE(v);
    const Bytes n = from_real(v);
    EXPECT_EQ(std::strtof(ref_text(decode(n)).c_str(), nullptr), v);
    EXPECT_LE(decode(n).dig.size(), 9u);
    EXPECT_TRUE(same_bits(to_real<float>(n), v == 0 ? 0.0f : v));
  }
}

// Random decimal texts of up to 39 digits (so the number holds them exactly)
// convert to the double and float that strtod and strtof give.
TEST(LnxReal, RandomNumbersMatchStrtod) {
  std::mt19937_64 rng(8088);
  for (int i = 0; i < 4000; ++i) {
    const Ref r = random_ref(rng, -129, 124, 39);
    const std::string t = ref_text(r);
    SCOPED_TRACE(t);
    const Bytes n = parse(t);
    EXPECT_TRUE(same_bits(to_real<double>(n), std::strtod(t.c_str(), nullptr)));
    EXPECT_TRUE(same_bits(to_real<float>(n), std::strtof(t.c_str(), nullptr)));
  }
  // Exactly halfway between two doubles: ties go to the even one.
  EXPECT_EQ(to_real<double>(parse("9007199254740993")), 9007199254740992.0);
  EXPECT_EQ(to_real<double>(parse("9007199254740995")), 9007199254740996.0);
}

Quad pow10q(int k) {
  Quad p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// M x 10^q with M below 10^33 and |q| up to 34: M and 10^|q| are exact in
// binary128, so one multiplication or division by the compiler gives the
// correctly rounded value to compare with.
TEST(LnxReal, QuadMatchesCompilerArithmetic) {
  std::mt19937_64 rng(128);
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t hi = rng() % 1000000000000000ULL, lo = rng() % 1000000000000000000ULL;
    const std::string m = trim(
        std::to_string(hi) + std::string(18 - std::to_string(lo).size(), '0') + std::to_string(lo));
    const int q = static_cast<int>(rng() % 69) - 34;
    const bool neg = rng() % 2 == 0;
    Quad mq = static_cast<Quad>(hi) * 1000000000000000000ULL + static_cast<Quad>(lo);
    Quad want = q >= 0 ? mq * pow10q(q) : mq / pow10q(-q);
    if (neg) want = -want;
    const std::string t = (neg ? "-" : "") + m + "e" + std::to_string(q);
    SCOPED_TRACE(t);
    const Bytes n = parse(t);
    const Quad got = to_real<Quad>(n);
    EXPECT_TRUE(same_bits(got, m == "0" ? Quad(0) : want));
    // And back: the shortest digits of the quad read back to it.
    EXPECT_TRUE(same_bits(to_real<Quad>(from_real(got)), got));
    EXPECT_LE(decode(from_real(got)).dig.size(), 36u);
  }
}

TEST(LnxReal, RandomQuadBitsRoundTrip) {
  std::mt19937_64 rng(129);
  for (int i = 0; i < 1000; ++i) {
    // Exponents within the number's range: 2^-430 .. 2^415.
    const std::uint64_t exp = 16383 - 430 + rng() % 846;
    const std::uint64_t hi = (rng() & 0x8000FFFFFFFFFFFFULL) | exp << 48, lo = rng();
    // The sign and exponent word is the high one, at the host's end.
    constexpr bool little = std::endian::native == std::endian::little;
    unsigned char bytes[16];
    std::memcpy(bytes + (little ? 0 : 8), &lo, 8);
    std::memcpy(bytes + (little ? 8 : 0), &hi, 8);
    Quad v;
    std::memcpy(&v, bytes, 16);
    const Bytes n = from_real(v);
    EXPECT_TRUE(same_bits(to_real<Quad>(n), v)) << i;
  }
}

}  // namespace
