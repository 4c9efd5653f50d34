// The shared byte helpers against bytes written out by hand, at the ends of their
// buffers, and with text that is not ASCII.
#include "core/kgd/kgd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Kgd, NumbersAreBigEndianInEveryByteType) {
  const std::uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(kgdget16(be), 0x1234);
  EXPECT_EQ(kgdget32(be), 0x12345678u);
  EXPECT_EQ(kgdgetn(be, 0), 0u);
  EXPECT_EQ(kgdgetn(be, 1), 0x12u);
  EXPECT_EQ(kgdgetn(be, 3), 0x123456u);
  EXPECT_EQ(kgdget16le(be), 0x3412);

  // High bits set: a sign extension of char or a missing mask would show here.
  const char sc[] = {'\xFF', '\x80', '\x01', '\xFE'};
  EXPECT_EQ(kgdget16(sc), 0xFF80);
  EXPECT_EQ(kgdget32(sc), 0xFF8001FEu);
  const std::byte sb[] = {std::byte{0xFE}, std::byte{0xDC}, std::byte{0xBA}, std::byte{0x98}};
  EXPECT_EQ(kgdget32(sb), 0xFEDCBA98u);

  std::uint8_t out[4] = {};
  kgdput32(out, 0xA1B2C3D4u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4),
            (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  kgdput16(out, 0xFFFE);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFE);
  kgdput16le(out, 0xFFFE);
  EXPECT_EQ(out[0], 0xFE);
  EXPECT_EQ(out[1], 0xFF);
  std::byte ob[3] = {};
  kgdputn(ob, 3, 0xAABBCCDDu);  // the low three bytes only
  EXPECT_EQ(ob[0], std::byte{0xBB});
  EXPECT_EQ(ob[2], std::byte{0xDD});
  char oc[2];
  kgdput16(oc, 0x80FF);
  EXPECT_EQ(static_cast<unsigned char>(oc[0]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(oc[1]), 0xFF);
}

TEST(Kgd, ReaderStopsAtTheEndAndStaysStopped) {
  const std::uint8_t b[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xAA};
  kgdrd r(b);
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  std::uint8_t v8 = 0;
  ASSERT_TRUE(r.u16(v16));
  ASSERT_TRUE(r.u32(v32));
  EXPECT_EQ(v16, 1);
  EXPECT_EQ(v32, 2u);
  EXPECT_EQ(r.left(), 1u);
  // A read that does not fit changes neither the value nor the position.
  v16 = 7;
  EXPECT_FALSE(r.u16(v16));
  EXPECT_EQ(v16, 7);
  EXPECT_EQ(r.pos(), 6u);
  EXPECT_FALSE(r.ok());
  // Nor does a later read that would fit: one check of ok() covers a run of reads.
  EXPECT_FALSE(r.u8(v8));
  EXPECT_EQ(v8, 0);

  // Every read, right at the last byte and one past it.
  struct Case {
    int width;
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {{1, 0, false}, {1, 1, true},  {2, 1, false},
                        {2, 2, true},  {4, 3, false}, {4, 4, true}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buf(c.size, 0x5A);
    kgdrd rr(buf);
    const bool got = c.width == 1 ? rr.u8(v8) : c.width == 2 ? rr.u16(v16) : rr.u32(v32);
    EXPECT_EQ(got, c.fits) << c.width << " of " << c.size;
    EXPECT_EQ(rr.pos(), c.fits ? c.size : 0) << c.width << " of " << c.size;
  }

  // Offsets and lengths from a hostile peer: an offset at the very end is a valid
  // place to read nothing; one past it, or a length past it, is not.
  std::span<const std::uint8_t> v;
  EXPECT_TRUE(kgdrd(b).at(7).bytes(0, v));
  EXPECT_FALSE(kgdrd(b).at(8).bytes(0, v));
  EXPECT_FALSE(kgdrd(b).at(1).bytes(0xFFFF, v));
  EXPECT_FALSE(kgdrd(b).bytes(SIZE_MAX, v));
  ASSERT_TRUE(kgdrd(b).at(5).bytes(2, v));
  EXPECT_EQ(v[0], 0x02);
  EXPECT_EQ(v[1], 0xAA);
  std::uint8_t two[2] = {};
  EXPECT_FALSE(kgdrd(b).at(6).copy(two));
  EXPECT_EQ(two[0], 0);
}

TEST(Kgd, WriterWritesNothingBeyondItsBuffer) {
  std::array<std::uint8_t, 8> buf{};
  buf.fill(0xEE);
  kgdwr w{std::span(buf).first(6)};
  EXPECT_TRUE(w.u16(0x0102));
  EXPECT_TRUE(w.u8(0x03));
  EXPECT_FALSE(w.u32(0x04050607));  // three bytes left
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.u8(0x08));  // would fit, but the run has failed
  EXPECT_EQ(w.pos(), 3u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

  kgdwr t{std::span(buf).first(6)};
  EXPECT_TRUE(t.at(4).text("\xC3\xA9"));  // é in UTF-8, to the last byte
  EXPECT_TRUE(t.at(0).zero(2));
  EXPECT_FALSE(t.at(7).ok());
  EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{0, 0, 3, 0xEE, 0xC3, 0xA9, 0xEE, 0xEE}));

  // What the writer puts, the reader gets back.
  std::array<std::uint8_t, 11> rt{};
  kgdwr o(rt);
  o.u32(0xDEADBEEF);
  o.u16(0x8000);
  o.u8(0xFF);
  const std::uint8_t tail[] = {9, 8, 7, 6};
  o.bytes(tail);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.left(), 0u);
  kgdrd i(rt);
  std::uint32_t a = 0;
  std::uint16_t b = 0;
  std::uint8_t c = 0;
  std::span<const std::uint8_t> d;
  ASSERT_TRUE(i.u32(a) && i.u16(b) && i.u8(c) && i.bytes(4, d));
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 0x8000);
  EXPECT_EQ(c, 0xFF);
  EXPECT_EQ(d[3], 6);
}

TEST(Kgd, CaseIgnoredForAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"ifile", "IFILE", true},
      {"Ans:", "ans:", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"ab", "abc", false},
      // Letters next to the ASCII ranges and punctuation 32 apart stay apart.
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      // Not ASCII: equal bytes only, whatever the locale would fold.
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É
      {"\xE9", "\xC9", false},          // é and É in a one-byte set
  };
  for (const Case& c : cases) EXPECT_EQ(kgdieq(c.a, c.b), c.same) << c.a << " / " << c.b;
  static_assert(kgdieq("SELECT", "select"));
}

TEST(Kgd, HexBothWays) {
  const std::uint8_t all[] = {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(kgdhexenc(all), "00090A7F80ABFF");
  std::string appended = "x=";
  kgdhexenc(all, appended);
  EXPECT_EQ(appended, "x=00090A7F80ABFF");
  EXPECT_EQ(kgdhexenc({}), "");

  struct Case {
    const char* text;
    std::size_t bytes;
    bool ok;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"00090a7F80abFF", 7, true, {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xAB, 0xFF}},
      {"", 0, true, {}},
      {"0", 1, false, {}},    // odd length
      {"000", 1, false, {}},  // too long for the buffer
      {"0G", 1, false, {}},   // not a digit, just past F
      {"g0", 1, false, {}},
      {"/0", 1, false, {}},  // just before 0
      {":0", 1, false, {}},  // just after 9
      {"0 ", 1, false, {}},
      {"\xC3\xA9", 1, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.bytes);
    EXPECT_EQ(kgdhexdec(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
  // Every byte value survives the trip.
  std::vector<std::uint8_t> every(256), back(256);
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(kgdhexdec(kgdhexenc(every), back));
  EXPECT_EQ(back, every);
}

}  // namespace
