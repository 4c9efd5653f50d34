// Native integers to and from numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "lnx_ref.h"
#include "nls/lnx/lnx.h"

using namespace lnxtest;

namespace {

// The low `width` bytes of `bits` as an integer of that width in the host's
// order, as a caller's variable holds it.
void put_native(unsigned char* dst, std::uint64_t bits, std::size_t width) {
  // Casting to a narrower unsigned type keeps the low bits, and copying from a variable of that
  // type gives the host's byte order with no swapping code. Any width other than 1, 2 or 4 copies
  // from the 8-byte value.
  const auto b1 = static_cast<std::uint8_t>(bits);
  const auto b2 = static_cast<std::uint16_t>(bits);
  const auto b4 = static_cast<std::uint32_t>(bits);
  const void* v = width == 1   ? static_cast<const void*>(&b1)
                  : width == 2 ? static_cast<const void*>(&b2)
                  : width == 4 ? static_cast<const void*>(&b4)
                               : &bits;
  std::memcpy(dst, v, width);
}

// By the cases, mode 0 reads the bytes as unsigned (case 6: the byte 0xFF becomes 255), while
// modes 1 and 2 read them as signed. Width 8 is accepted with modes 0 and 2 but rejected with mode
// 1.
Bytes from_int(std::int64_t v, std::size_t width, int mode) {
  unsigned char src[8] = {};
  put_native(src, static_cast<std::uint64_t>(v), width);
  unsigned char out[LNXHOLD];
  std::size_t len = 0;
  EXPECT_EQ(lnxmin(src, width, mode, out, &len), 0);
  return out_bytes(out, len);
}

TEST(LnxInt, FromInteger) {
  const struct {
    int no;
    std::int64_t v;
    std::size_t width;
    int mode;
    const char* bytes;
  } cases[] = {
      {1, 0, 4, 2, "80"},
      {2, 1, 1, 0, "C1 02"},
      {3, 100, 2, 1, "C2 02"},
      {4, -1, 4, 2, "3E 64 66"},
      {5, 255, 1, 0, "C2 03 38"},
      {6, -1, 1, 0, "C2 03 38"},  // the byte 0xFF read unsigned
      {7, -128, 1, 1, "3D 64 49 66"},
      {8, std::numeric_limits<std::int64_t>::min(), 8, 2, "35 5C 4F 44 1D 62 21 2F 18 2B 5D 66"},
      {9, -1, 8, 0, "CA 13 2D 44 2D 08 26 0A 38 11 10"},  // 18446744073709551615
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    EXPECT_EQ(hex(from_int(c.v, c.width, c.mode)), c.bytes);
  }
  // out[0] is preset so the check at the end can show that the rejected calls wrote nothing.
  unsigned char src[8] = {}, out[LNXHOLD] = {0xAA};
  std::size_t len = 0;
  EXPECT_EQ(lnxmin(src, 3, 0, out, &len), LNXBADW);
  EXPECT_EQ(lnxmin(src, 8, 1, out, &len), LNXBADW);
  EXPECT_EQ(lnxmin(src, 4, 3, out, &len), LNXBADW);
  EXPECT_EQ(out[0], 0xAA);
}

struct ToInt {
  int no;
  const char* text;
  std::size_t width;
  unsigned flags;
  int rc;
  std::int64_t value;  // as the signed reading of the written bits
};

// With LNXSGN alone the lowest value is minus the signed maximum; LNXFULLMIN adds the
// two's-complement minimum (cases 3 and 4). An overflow still writes the nearest bound, and
// fractions truncate toward zero. A nonzero value that truncates to 0 gives LNXUNF. A negative
// value under LNXUNS or LNXEITHER gives 0 with LNXOVF, and LNXEITHER caps at the signed maximum
// (case 12).
const ToInt kToInt[] = {
    {1, "127", 1, LNXSGN, 0, 127},
    {2, "-127", 1, LNXSGN, 0, -127},
    {3, "-128", 1, LNXSGN, LNXOVF, -127},
    {4, "-128", 1, LNXSGN | LNXFULLMIN, 0, -128},
    {5, "-129", 1, LNXSGN | LNXFULLMIN, LNXOVF, -128},
    {6, "128", 1, LNXSGN, LNXOVF, 127},
    {7, "0.5", 4, LNXSGN, LNXUNF, 0},
    {8, "-0.5", 8, LNXUNS, LNXOVF, 0},
    {9, "-1", 2, LNXUNS, LNXOVF, 0},
    {10, "-1", 2, LNXEITHER, LNXOVF, 0},
    {11, "32767", 2, LNXEITHER, 0, 32767},
    {12, "32768", 2, LNXEITHER, LNXOVF, 32767},
    {13, "65535", 2, LNXUNS, 0, -1},  // 0xFFFF
    {14, "255.9", 1, LNXUNS, 0, -1},  // truncated to 255, which fits
    {15, "256", 1, LNXUNS, LNXOVF, -1},
    {16, "-12.7", 4, LNXSGN, 0, -12},
    {17, "1E126", 4, LNXSGN, LNXOVF, 2147483647},
    {18, "-1E126", 4, LNXSGN | LNXFULLMIN, LNXOVF, -2147483648LL},
    {19, "18446744073709551615", 8, LNXUNS, 0, -1},
    {20, "18446744073709551616", 8, LNXUNS, LNXOVF, -1},
    {21, "-9223372036854775808", 8, LNXSGN, LNXOVF, -9223372036854775807LL},
    {22, "-9223372036854775808", 8, LNXSGN | LNXFULLMIN, 0,
     std::numeric_limits<std::int64_t>::min()},
    {23, "0", 8, LNXSGN, 0, 0},
    {24, "1E20", 4, LNXUNS, LNXOVF, -1},  // 0xFFFFFFFF
    {25, "4000000000", 4, LNXSGN, LNXOVF, 2147483647},
    {26, "1200", 2, LNXSGN, 0, 1200},  // a trailing integral zero byte
};

// Reads the destination bytes as a signed integer of the given width in host order, so unsigned
// results show as negative: 65535 at width 2 reads as -1.
std::int64_t signed_reading(const unsigned char* dst, std::size_t width) {
  switch (width) {
    case 1:
      return static_cast<std::int8_t>(dst[0]);
    case 2: {
      std::int16_t v;
      std::memcpy(&v, dst, 2);
      return v;
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, dst, 4);
      return v;
    }
    default: {
      std::int64_t v;
      std::memcpy(&v, dst, 8);
      return v;
    }
  }
}

TEST(LnxInt, ToInteger) {
  for (const auto& c : kToInt) {
    SCOPED_TRACE(c.no);
    const Bytes n = parse(c.text);
    unsigned char dst[8];
    // Filling the buffer with 0x5A makes any byte the call leaves unwritten show up in the
    // reading.
    std::memset(dst, 0x5A, sizeof dst);
    EXPECT_EQ(lnxsni(n.data(), n.size(), dst, c.width, c.flags), c.rc);
    EXPECT_EQ(signed_reading(dst, c.width), c.value);
  }
  const Bytes one = parse("1");
  unsigned char dst[8] = {0x5A};
  // Width 3 and flags 9 are both rejected, and dst keeps its preset byte.
  EXPECT_EQ(lnxsni(one.data(), one.size(), dst, 3, LNXSGN), LNXBADW);
  EXPECT_EQ(lnxsni(one.data(), one.size(), dst, 4, 9), LNXBADW);
  EXPECT_EQ(dst[0], 0x5A);
}

TEST(LnxInt, BoundTables) {
  const struct {
    const lnxbound* b;
    const char* text;
  } cases[] = {
      {&LnxsniUb1Maximum, "255"},
      {&LnxsniSb2FullMin, "32768"},
      {&LnxsniUbgMaximum, "4294967295"},
      {&LnxsniSb8Maximum, "9223372036854775807"},
      {&LnxsniUb8Maximum, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const Bytes want = parse(c.text);
    // mag is a length-prefixed number: mag[0] holds the count of bytes that follow, and those
    // bytes must match the parsed text.
    EXPECT_EQ(Bytes(c.b->mag + 1, c.b->mag + 1 + c.b->mag[0]), want) << c.text;
    EXPECT_EQ(std::to_string(c.b->magnitude), c.text);
  }
}

// Random integers of every width and mode go to numbers whose decimal value is
// what the standard library prints, and come back unchanged.
TEST(LnxInt, RandomRoundTrip) {
  std::mt19937_64 rng(20261213);
  const struct {
    std::size_t width;
    int mode;
    unsigned flags;
  } kinds[] = {{1, 0, LNXUNS},
               {2, 0, LNXUNS},
               {4, 0, LNXUNS},
               {8, 0, LNXUNS},
               {1, 2, LNXSGN | LNXFULLMIN},
               {2, 1, LNXSGN | LNXFULLMIN},
               {4, 2, LNXSGN | LNXFULLMIN},
               {8, 2, LNXSGN | LNXFULLMIN}};
  for (const auto& k : kinds) {
    for (int i = 0; i < 2000; ++i) {
      // Vary the magnitude so short and long values both occur.
      std::uint64_t bits = rng() >> (rng() % 64);
      unsigned char src[8];
      put_native(src, bits, k.width);
      std::string want;
      // Shifting left and then right by 64 - 8 * width keeps the low width bytes. For the signed
      // modes the arithmetic right shift sign-extends them: with width 1 and bits 0x1FF, the
      // unsigned result is 255 and the signed result is -1.
      const std::size_t shift = 64 - 8 * k.width;
      if (k.mode == 0) {
        want = std::to_string(bits << shift >> shift);
      } else {
        want = std::to_string(static_cast<std::int64_t>(bits << shift) >> shift);
      }
      unsigned char num[LNXHOLD];
      std::size_t len = 0;
      ASSERT_EQ(lnxmin(src, k.width, k.mode, num, &len), 0);
      const Ref r = decode(out_bytes(num, len));
      EXPECT_EQ(r, ref_parse(want)) << want;
      unsigned char back[8] = {};
      // Converting back with LNXFULLMIN lets the signed minimum of each width round-trip instead
      // of overflowing.
      ASSERT_EQ(lnxsni(num, len, back, k.width, k.flags), 0) << want;
      EXPECT_EQ(std::memcmp(back, src, k.width), 0) << want;
    }
  }
}

// Random fractional numbers convert to the truncated integer, or overflow
// exactly when that integer is out of the signed 8-byte range.
TEST(LnxInt, RandomTruncation) {
  std::mt19937_64 rng(99);
  const std::string max = "9223372036854775807";
  for (int i = 0; i < 3000; ++i) {
    const Ref r = random_ref(rng, -2, 19);
    std::string ip = "0";  // integral part
    if (lead(r) >= 0) {
      // When exp is negative, the integral part is the first lead+1 digits: dig 12345 with exp -3
      // has lead 1 and gives 12.
      ip = r.exp >= 0 ? at_unit(r, 0) : r.dig.substr(0, static_cast<std::size_t>(lead(r) + 1));
    }
    const Bytes n = parse(ref_text(r));
    std::int64_t got = 0;
    const int rc = lnxsni(n.data(), n.size(), &got, 8, LNXSGN);
    SCOPED_TRACE(ref_text(r));
    // Beyond the maximum, plain LNXSGN saturates to plus or minus the maximum, so
    // -9223372036854775808 also lands here, matching table case 21.
    if (ucmp(ip, max) > 0) {
      EXPECT_EQ(rc, LNXOVF);
      EXPECT_EQ(got, r.neg ? -std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::max());
    } else if (ip == "0") {
      EXPECT_EQ(rc, LNXUNF);
      EXPECT_EQ(got, 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::to_string(got), (r.neg ? "-" : "") + ip);
    }
  }
}

}  // namespace
