// Column data: building access descriptors, user descriptor packing, and rows
// placed into define buffers (through the driver for the fetch path).
#include <gtest/gtest.h>

#include <cstring>

#include "peer.h"
#include "ttc/ttc.h"

namespace {

// Each case gives the define kind, which of buffer, indicator and format are passed as UPIM1, the
// maximum length, type, piecewise count and format, then the expected return and, on success, the
// type, length and precision placed in the access descriptor.
TEST(Upiacp, ChecksAndMapping) {
  // E.g. case 9 sends type 8 as type 1, case 22 sends type 104 with length 16 whatever maxl is,
  // and with format "7.2" a 4-byte buffer is accepted while 5 bytes fail with TTCEFMTP.
  struct Case {
    int n;
    int kind;
    bool m1buf, m1ind, m1fmt, cb;
    std::int64_t maxl;
    int type;
    std::int64_t cnt;
    const char* fmt;
    int rc;
    int sent_type;
    std::uint32_t sent_len;
    int prec;
  };
  const Case cases[] = {
      {1, 2, true, false, false, false, 10, 1, 0, nullptr, TTCEBADARG, 0, 0, 0},
      {2, 2, false, true, false, false, 10, 1, 0, nullptr, TTCEBADARG, 0, 0, 0},
      {3, 2, false, false, true, false, 10, 7, 0, nullptr, TTCEBADARG, 0, 0, 0},
      {4, 2, false, false, false, false, -1, 1, 0, nullptr, TTCELEN, 0, 0, 0},
      {5, 2, false, false, false, false, 2147483648LL, 1, 0, nullptr, TTCELEN, 0, 0, 0},
      {6, 2, false, false, false, true, 10, 1, 0, nullptr, TTCECB, 0, 0, 0},   // argument, no count
      {7, 2, false, false, false, false, 10, 1, 3, nullptr, TTCECB, 0, 0, 0},  // count, no argument
      {8, 3, false, false, false, false, 0, 1, 0, nullptr, TTCEREQ, 0, 0, 0},
      {9, 2, false, false, false, false, 10, 8, 0, nullptr, 0, 1, 10, 0},  // LONG as type 1
      {10, 2, false, false, false, false, 10, 24, 0, nullptr, 0, 23, 10, 0},
      {11, 2, false, false, false, false, 4, 7, 0, "7.2", 0, 7, 4, 7},  // packed decimal
      {12, 2, false, false, false, false, 5, 7, 0, "7.2", TTCEFMTP, 0, 0, 0},
      {13, 2, false, false, false, false, 4, 7, 0, "x.2", TTCEFMTP, 0, 0, 0},
      {14, 2, false, false, false, false, 4, 7, 0, "7.x", TTCEFMTS, 0, 0, 0},
      {15, 2, false, false, false, false, 4, 7, 0, "72", TTCEFMT, 0, 0, 0},
      {16, 2, false, false, false, false, 4, 7, 0, "7.2z", TTCEFMT, 0, 0, 0},
      {17, 2, false, false, false, false, 4, 7, 0, nullptr, TTCEFMT, 0, 0, 0},
      {18, 2, false, false, false, false, 4, 7, 0, "6.1", 0, 7, 4, 7},  // even precision raised
      {19, 2, false, false, false, false, 7, 91, 0, "6.0", 0, 91, 7, 7},
      {20, 2, false, false, false, false, 6, 91, 0, "6.0", TTCEFMTP, 0, 0, 0},
      {21, 2, false, false, false, false, 22, 2, 0, nullptr, 0, 2, 22, 0},  // NUMBER needs none
      {22, 2, false, false, false, false, 100, 104, 0, nullptr, 0, 104, 16, 0},
      {23, 2, false, false, false, false, 0, 11, 0, nullptr, 0, 11, 16, 0},
      {24, 1, false, false, false, true, 10, 1, 2, nullptr, TTCEPWKIND, 0, 0, 0},
      {25, 2, false, false, false, true, 5000, 1, 2, nullptr, TTCELEN, 0, 0, 0},
      {26, 2, false, false, false, true, 4002, 9, 2, nullptr, 0, 9, 4002, 0},
      {27, 2, false, false, false, true, 4003, 9, 2, nullptr, TTCELEN, 0, 0, 0},
      {28, 4, false, false, false, true, 4004, 94, 2, nullptr, 0, 94, 4004, 0},
  };
  // Shared across cases; only their addresses reach upiacp.
  char buf[8];
  std::int16_t ind;
  std::uint16_t rlen, rc;
  int cbarg;
  for (const auto& c : cases) {
    oac a;
    uac u;
    // Starts at -1 so the check after success shows that upiacp wrote TTCMCLR.
    int m = -1;
    const int r = upiacp(c.kind, c.m1buf ? UPIM1 : buf, c.maxl, c.type,
                         c.m1ind ? static_cast<std::int16_t*>(UPIM1) : &ind, &rlen, &rc,
                         c.cb ? &cbarg : nullptr, c.cnt,
                         c.m1fmt ? static_cast<const char*>(UPIM1) : c.fmt, -1, a, u, &m);
    EXPECT_EQ(r, c.rc) << "case " << c.n;
    // Descriptor contents are checked only for cases that succeed.
    if (r != 0) continue;
    EXPECT_EQ(m, TTCMCLR);
    EXPECT_EQ(a.type, c.sent_type) << "case " << c.n;
    EXPECT_EQ(a.maxl, c.sent_len) << "case " << c.n;
    EXPECT_EQ(a.prec, c.prec) << "case " << c.n;
    // The access descriptor carries the low byte of the user descriptor's flags.
    EXPECT_EQ(a.flags, u.flags & 0xff);
  }
}

// The formats of the packed and display defines carry a signed scale, as the
// legacy define builds them; the scale reaches the server as a signed byte.
TEST(Upiacp, SignedScaleOfPackedAndDisplayFormats) {
  // Scales are read back as a signed byte: "07.-99" gives -99, while "07.-200", outside a signed
  // byte, fails with TTCEFMTS; case 13 shows type 2 with "10.-3" yielding precision 11.
  struct Case {
    int no;
    std::int64_t maxl;
    int type;
    const char* fmt;
    int rc;
    int prec, scale;
  } cases[] = {
      {1, 4, 7, "07.+02", 0, 7, 2},         {2, 4, 7, "07.-02", 0, 7, -2},
      {3, 4, 7, "07.02", 0, 7, 2},          {4, 4, 7, "7.+0", 0, 7, 0},
      {5, 8, 91, "07.+02", 0, 7, 2},        {6, 8, 91, "07.-99", 0, 7, -99},
      {7, 4, 7, "07.+", TTCEFMTS, 0, 0},    {8, 4, 7, "07.+-2", TTCEFMTS, 0, 0},
      {9, 4, 7, "07.-200", TTCEFMTS, 0, 0}, {10, 4, 7, "07.+02x", TTCEFMT, 0, 0},
      {11, 4, 7, "+7.02", TTCEFMTP, 0, 0},  {12, 5, 7, "07.+02", TTCEFMTP, 0, 0},
      {13, 20, 2, "10.-3", 0, 11, -3},
  };
  char buf[32];
  for (const Case& c : cases) {
    oac a;
    uac u;
    // upiacp0 has no mode out-parameter; null indicator, length and return-code pointers leave
    // those flags off.
    EXPECT_EQ(
        upiacp0(2, buf, c.maxl, c.type, nullptr, nullptr, nullptr, nullptr, 0, c.fmt, -1, a, u),
        c.rc)
        << "case " << c.no;
    if (c.rc != 0) continue;
    EXPECT_EQ(a.prec, c.prec) << "case " << c.no;
    EXPECT_EQ(static_cast<std::int8_t>(a.scale), c.scale) << "case " << c.no;
  }
}

TEST(Upiacp, FlagsAndDescriptorTypes) {
  char buf[20];
  std::int16_t ind;
  std::uint16_t rlen, rc;
  oac a;
  uac u;
  // Indicator, returned-length and return-code pointers give exactly those three flag bits.
  ASSERT_EQ(upiacp0(2, buf, 20, 5, &ind, &rlen, &rc, nullptr, 0, nullptr, 0, a, u), 0);
  EXPECT_EQ(u.flags, UACIND | UACRLEN | UACRC);
  // Kind 0, type 1, no pointers: the flags are UACKIND0 | UACT1NOLEN.
  ASSERT_EQ(upiacp0(0, buf, 20, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, a, u), 0);
  EXPECT_EQ(u.flags, UACKIND0 | UACT1NOLEN);
  // A descriptor type keeps no returned-length pointer.
  ASSERT_EQ(upiacp0(2, buf, 3, 116, &ind, &rlen, nullptr, nullptr, 0, nullptr, 0, a, u), 0);
  EXPECT_EQ(u.flags, UACIND | UACDESC);
  EXPECT_EQ(u.rlen, nullptr);
  // Type 116 is sent with length 4 although the caller gave 3.
  EXPECT_EQ(a.maxl, 4u);
  // A zero length clears the buffer.
  ASSERT_EQ(upiacp0(2, buf, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, a, u), 0);
  EXPECT_EQ(u.buf, nullptr);
}

TEST(Uac, SizesAndPacking) {
  // uacsiz, indexed by the low flag byte, gives the packed size: 8 bytes plus a number of
  // pointer-sized slots set by the flags, so on a 64-bit build uacsiz[0] is 16.
  constexpr std::size_t P = sizeof(void*);
  EXPECT_EQ(uacsiz[0], 8 + P);
  EXPECT_EQ(uacsiz[UACIND], 8 + 2 * P);
  EXPECT_EQ(uacsiz[UACRLEN], 8 + 3 * P);
  EXPECT_EQ(uacsiz[UACIND | UACRLEN], 8 + 3 * P);
  EXPECT_EQ(uacsiz[UACRC], 8 + 4 * P);
  EXPECT_EQ(uacsiz[UACCB | UACIND], 8 + 6 * P);
  if constexpr (P == 4) {  // the 32-bit layout: 12, 16, 20, 24, 32
    EXPECT_EQ(uacsiz[0], 12);
    EXPECT_EQ(uacsiz[UACCB], 32);
  }
  char b;
  std::int16_t i;
  std::uint16_t r;
  int arg;
  // Fields in order: flags, maxl, buf, ind, rlen (null here), rc, cbarg, cnt.
  const uac in{
      static_cast<std::uint16_t>(UACIND | UACRC | UACCB), 77, &b, &i, nullptr, &r, &arg, 9};
  std::array<std::byte, 64> out{};
  // uacput returns the bytes it wrote, which must equal the table size for these flags.
  ASSERT_EQ(uacput(out, in), uacsiz[in.flags & 0xff]);
  const uac back = uacget(out);
  EXPECT_EQ(back.maxl, 77u);
  EXPECT_EQ(back.buf, &b);
  EXPECT_EQ(back.ind, &i);
  EXPECT_EQ(back.rc, &r);
  EXPECT_EQ(back.cbarg, &arg);
  EXPECT_EQ(back.cnt, 9u);
  // Eight bytes are fewer than any packed size (at least 8 plus one pointer), so uacput writes
  // nothing and returns 0.
  EXPECT_EQ(uacput(std::span<std::byte>(out).first(8), in), 0u);
}

// Three defines with different descriptor sizes, read through the fetch path.
struct Rows : ::testing::Test {
  hstctx h;
  peer p;
  ttcdfl dfl;
  ttckpu kpu;
  char name[8] = {};
  std::int16_t nind = 0;
  std::uint16_t nlen = 0, nrc = 0;
  char code[4] = {};
  std::int16_t cind = 0;
  char raw[6] = {};
  std::uint16_t rrc = 0;
  std::vector<ttcfld> cs = std::vector<ttcfld>(8);

  // The three queued replies answer the two negotiations and the commit; requests is cleared
  // afterwards, so a test finds its own call at index 0.
  void SetUp() override {
    p.attach(h);
    ttcextalloc(h);
    h.flags |= HSTCON;
    p.reply(proreply6());
    p.reply(dtyreply());
    p.reply(okmsg());
    ASSERT_EQ(upirtr(&h, opi::commit, cs), 0);
    p.requests.clear();
    // Type 5 with all three pointers, type 1 with an indicator only, type 23 with a return code
    // only: three different flag sets and so three descriptor sizes.
    define(5, name, 8, &nind, &nlen, &nrc);
    define(1, code, 4, &cind, nullptr, nullptr);
    define(23, raw, 6, nullptr, nullptr, &rrc);
    kpu.defs = &dfl;
    // Fetch on cursor 1, asking for up to 10 rows.
    cs[ttcf::fch::cursor] = ttcfld::num(1);
    cs[ttcf::fch::rows] = ttcfld::num(10);
  }
  void define(int type, void* buf, int len, std::int16_t* ind, std::uint16_t* rlen,
              std::uint16_t* rc) {
    oac a;
    uac u;
    // Builds the user and access descriptors with upiacp0 and appends them to dfl in call order.
    ASSERT_EQ(upiacp0(2, buf, len, type, ind, rlen, rc, nullptr, 0, nullptr, 0, a, u), 0);
    dfl.add(u, a);
  }
};

TEST_F(Rows, FetchCarriesAccessBlockAndFillsDefines) {
  // One row (type 7): name as length 4 "ABC" plus terminator, indicator, return code; code as
  // length 2 "xy" and indicator; raw as 255 and return code 1405, then its return-code field; then
  // an error record reporting one row.
  p.reply(msg()
              .u8(7)
              .u8(4)
              .text("ABC")
              .u8(0)
              .u16(0)
              .u16(0)  // name, indicator, return code
              .u8(2)
              .text("xy")
              .u16(0)  // code, indicator
              .u8(255)
              .u16(1405)  // raw: no data
              .u16(1405)
              .raw(errmsg(0, 1)));
  ASSERT_EQ(upirtrc(&h, opi::fetch, cs, nullptr, &kpu, 0), 0);
  const bytes& req = p.requests.at(0);
  // 3 header bytes, two 8-byte blocks, then one 32-byte descriptor per define; byte 3+8+3 holds
  // the define count.
  ASSERT_EQ(req.size(), 3u + 8 + 8 + 3 * 32);
  EXPECT_EQ(req[3 + 8 + 3], 3);  // three defines
  EXPECT_EQ(req[3 + 16], 5);     // first descriptor: type 5
  EXPECT_EQ(req[3 + 16 + 1], UACIND | UACRLEN | UACRC);
  EXPECT_EQ(req[3 + 16 + 32 + 1], UACIND | UACT1NOLEN);
  EXPECT_STREQ(name, "ABC");
  // The length counts the terminating zero that was sent.
  EXPECT_EQ(nlen, 4);
  EXPECT_EQ(std::string(code, 2), "xy");
  EXPECT_EQ(rrc, 1405);
  EXPECT_EQ(kpu.nextrow, 1u);
}

TEST_F(Rows, RepeatedColumnsAndTruncation) {
  // Bit vectors: 0x07 marks all three defines as sent, 0x01 only define 0.
  const std::uint8_t all[] = {0x07}, firstonly[] = {0x01};
  std::pmr::vector<std::uint8_t> b;
  ttcwr w(b);
  w.u8(6);
  // A row header (type 6) ahead of row 1, carrying the all-defines bit vector.
  rxhput(w, rxh{0, 1, 3, all, {}});
  w.u8(7);
  w.u8(4);
  w.bytes(bytes{'O', 'N', 'E', 0});
  w.u16(0);
  w.u16(0);
  w.u8(2);
  w.bytes(bytes{'a', 'b'});
  w.u16(0);
  w.u8(1);
  w.u8(0x11);
  w.u16(0);
  w.u8(6);
  // Row 2's header sends only define 0, so code and raw keep row 1's values.
  rxhput(w, rxh{0, 2, 3, firstonly, {}});
  w.u8(7);
  w.u8(12);
  w.bytes(bytes{'T', 'O', 'O', ' ', 'L', 'O', 'N', 'G', ' ', 'F', 'O', 0});
  w.u16(0);
  w.u16(0);
  const bytes rows(b.begin(), b.end());
  // The error record with 1403 and a count of 2 ends the fetch; upirtrc returns 1403 and nextrow
  // is 2.
  p.reply(msg().raw(rows).raw(errmsg(1403, 2)));
  EXPECT_EQ(upirtrc(&h, opi::fetch, cs, nullptr, &kpu, 0), 1403);
  EXPECT_EQ(kpu.nextrow, 2u);
  // Define 0 was sent again and cut; the others stay from row 1.
  EXPECT_STREQ(name, "TOO LON");
  EXPECT_EQ(nlen, 8);
  EXPECT_EQ(nind, 12);
  EXPECT_EQ(nrc, TTCETRUNC);
  EXPECT_EQ(std::string(code, 2), "ab");
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(rrc, 0);
}

TEST_F(Rows, SavedStateRestoredAndRepetitionOnlyAtVersion6) {
  const std::uint8_t none[] = {0x00};
  std::pmr::vector<std::uint8_t> b;
  ttcwr w(b);
  // Row 1 without its type byte: name "ONE" plus terminator; code with zero length and indicator
  // -1; raw one byte 0x22 and its return code.
  w.u8(4);
  w.bytes(bytes{'O', 'N', 'E', 0});
  w.u16(0);
  w.u16(0);
  w.u8(0);
  w.u16(static_cast<std::uint16_t>(-1));
  w.u8(1);
  w.u8(0x22);
  w.u16(0);
  const bytes row1(b.begin(), b.end());
  ttcrd r1(row1);
  // An empty bit vector means every define is present in the data.
  ASSERT_EQ(ttcacr(r1, dfl, {}, 6), 0);
  EXPECT_EQ(cind, -1);
  // Changed by hand, so the next read is seen to put back the values saved from row 1.
  cind = 5;
  nlen = 0;
  const bytes nothing;
  ttcrd r2(nothing);
  ASSERT_EQ(ttcacr(r2, dfl, none, 6), 0);  // nothing sent: all repeated
  EXPECT_EQ(cind, -1);
  EXPECT_EQ(nlen, 4);
  // Below version 6 the bit vector is not used: the row must be whole.
  ttcrd r3(nothing);
  EXPECT_EQ(ttcacr(r3, dfl, none, 5), TTCEWBLK);
  // Every prefix of a row is incomplete and leaves the reader at its start.
  for (std::size_t n = 0; n < row1.size(); ++n) {
    ttcrd r(std::span<const std::uint8_t>(row1.data(), n));
    EXPECT_EQ(ttcacr(r, dfl, {}, 6), TTCEWBLK);
    EXPECT_EQ(r.pos(), 0u);
  }
}

TEST_F(Rows, PiecewiseCountAboveElementsAndRowWithoutDefines) {
  // One piecewise define with element count 2; a row claiming 3 elements fails with TTCECOUNT.
  ttcdfl pw;
  int arg = 0;
  char buf[10];
  oac a;
  uac u;
  ASSERT_EQ(upiacp0(2, buf, 10, 1, nullptr, nullptr, nullptr, &arg, 2, nullptr, 0, a, u), 0);
  pw.add(u, a);
  const bytes overb = msg().u32(3).u8(1).u8('x');
  ttcrd over(overb);
  EXPECT_EQ(ttcacr(over, pw, {}, 6), TTCECOUNT);
  // A zero count consumes just the four count bytes and places nothing.
  const bytes emptyb = msg().u32(0);
  ttcrd empty(emptyb);
  EXPECT_EQ(ttcacr(empty, pw, {}, 6), 0);
  EXPECT_EQ(empty.left(), 0u);

  // Row data for a call that has no defines is a protocol violation.
  p.reply(msg().u8(7).u8(0).raw(errmsg(0)));
  EXPECT_EQ(upirtr(&h, opi::fetch, cs), TTCEPROTO);
}

}  // namespace

namespace {

// Integers and reals of a define travel big-endian; the caller's buffer gets
// them in the host's order, whatever that is.
TEST(RowPair, IntegersAndRealsArriveBigEndianIntoHostOrder) {
  // Type 3 integers of 1, 2, 4 and 8 bytes and type 4 reals of 4 and 8 bytes, in define order.
  std::int8_t i1 = 0;
  std::int16_t i2 = 0;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  float f4 = 0;
  double f8 = 0;
  ttcdfl d;
  struct Def {
    void* buf;
    int len, type;
  } defs[] = {{&i1, 1, 3}, {&i2, 2, 3}, {&i4, 4, 3}, {&i8, 8, 3}, {&f4, 4, 4}, {&f8, 8, 4}};
  for (const Def& df : defs) {
    oac a;
    uac u;
    ASSERT_EQ(upiacp0(2, df.buf, df.len, df.type, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                      a, u),
              0);
    d.add(u, a);
  }
  // Each value as its bytes, most significant first, written out by hand.
  const std::vector<std::vector<std::uint8_t>> wire = {
      {0xFE},                                            // -2
      {0x12, 0x34},                                      // 0x1234
      {0x80, 0x00, 0x00, 0x01},                          // INT32_MIN + 1
      {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},  // 0x0102030405060708
      {0x3F, 0xC0, 0x00, 0x00},                          // 1.5f
      {0xC0, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},  // -pi
  };
  std::pmr::vector<std::uint8_t> b;
  ttcwr w(b);
  for (const auto& v : wire) {
    // Each value goes in the short form: a one-byte length and then the bytes.
    w.u8(static_cast<std::uint8_t>(v.size()));
    w.bytes(v);
  }
  ttcrd r(b);
  ASSERT_EQ(ttcacr(r, d, {}, 6), 0);
  // Every byte consumed: no value read more or less than its length.
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(i1, -2);
  EXPECT_EQ(i2, 0x1234);
  EXPECT_EQ(i4, -2147483647);
  EXPECT_EQ(i8, 0x0102030405060708LL);
  EXPECT_EQ(f4, 1.5f);
  EXPECT_EQ(f8, -3.141592653589793);
}

// What the server writes with ttcrowput is what ttcacr places.
TEST(RowPair, ServerRowsReadBackIntoDefines) {
  // Three defines: s type 5, 6 bytes with indicator, length and return code; n type 23, 4 bytes
  // with a return code only; p type 1, 300 bytes, piecewise with count 1 and an indicator.
  char s[6];
  std::int16_t sind = 0;
  std::uint16_t slen = 0, src = 0;
  char n[4];
  std::uint16_t nrc = 0;
  char p[300];
  std::int16_t pind = 0;
  int arg = 0;
  ttcdfl d;
  oac a;
  uac u;
  ASSERT_EQ(upiacp0(2, s, sizeof s, 5, &sind, &slen, &src, nullptr, 0, nullptr, 0, a, u), 0);
  d.add(u, a);
  ASSERT_EQ(upiacp0(2, n, sizeof n, 23, nullptr, nullptr, &nrc, nullptr, 0, nullptr, 0, a, u), 0);
  d.add(u, a);
  ASSERT_EQ(upiacp0(2, p, sizeof p, 1, &pind, nullptr, nullptr, &arg, 1, nullptr, 0, a, u), 0);
  d.add(u, a);
  const std::string big(280, 'b');
  const auto sp = [](std::string_view x) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()), x.size());
  };
  struct Row {
    std::vector<ttccolv> vals;
    std::vector<std::uint8_t> bitvec;
    std::string s;
    std::uint16_t src;
    std::uint16_t nrc;
    std::size_t plen;
  };
  // Row 0 sends all; its 280-byte p value exceeds 252 and goes in pieces. Row 1 (0x07) gives s
  // "x", n no data with 1405, and p keeps length 280. Row 2 (0x06) leaves s at "x" and gives p 2
  // bytes. Row 3 (0x05) cuts "toolong" plus terminator into 6 bytes as "toolo" with TTCETRUNC.
  const std::vector<Row> rows = {
      {{{sp(std::string_view("abc\0", 4))}, {sp("\x01\x02")}, {sp(big)}}, {}, "abc", 0, 0, 280},
      {{{sp(std::string_view("x\0", 2))}, {{}, true, true, 0, 1405}, {{}, true, false, 0, 0, 0}},
       {0x07},
       "x",
       0,
       1405,
       280},
      {{{{}, false}, {sp("\x09")}, {sp("pp")}}, {0x06}, "x", 0, 0, 2},
      {{{sp(std::string_view("toolong\0", 8)), true, false, 0, 0}, {{}, false}, {sp("q")}},
       {0x05},
       "toolo",
       TTCETRUNC,
       0,
       1},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::pmr::vector<std::uint8_t> out;
    ttcwr w(out);
    // ttcrowput writes the row's type byte 7 first; it is read off here before ttcacr, which
    // expects only the row body.
    ttcrowput(w, d.oacs, rows[k].vals);
    ttcrd r(std::span<const std::uint8_t>(out.data(), out.size()));
    std::uint8_t t = 0;
    ASSERT_EQ(r.u8(t), 0);
    ASSERT_EQ(t, 7);
    ASSERT_EQ(ttcacr(r, d, rows[k].bitvec, 6), 0) << "row " << k;
    EXPECT_EQ(r.left(), 0u) << "row " << k;
    EXPECT_STREQ(s, rows[k].s.c_str()) << "row " << k;
    EXPECT_EQ(src, rows[k].src) << "row " << k;
    EXPECT_EQ(nrc, rows[k].nrc) << "row " << k;
    // saved[2].len is the length kept for define 2, which persists across rows in which that
    // define is not sent.
    EXPECT_EQ(d.saved[2].len, rows[k].plen) << "row " << k;
  }
  EXPECT_EQ(sind, 8);  // the full length of the cut value
  EXPECT_EQ(n[0], 0x09);
}

}  // namespace

namespace {

// A row message laid out by hand from the wire format: type 7, then per define
// its element count (piecewise), the value with its length in front (one byte
// up to 252; else 254, pieces of at most 255 each after its length, and 0) or
// 255 and a return code, then the indicator and return code it asked for.
std::vector<std::uint8_t> rowByHand(const std::vector<oac>& defs,
                                    const std::vector<ttccolv>& vals) {
  std::vector<std::uint8_t> b = {7};
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const ttccolv& c = vals[i];
    // A piecewise define starts with its element count as four bytes, most significant first.
    const bool cb = defs[i].flags & UACCB;
    if (cb)
      for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(c.cnt >> (8 * k)));
    // A piecewise define with count zero, or a plain one not sent, writes nothing more, not even
    // its indicator or return code.
    if (cb ? c.cnt == 0 : !c.sent) continue;
    if (c.nodata) {
      b.push_back(255);
      u16(c.rc);
    } else if (c.v.size() <= 252) {
      b.push_back(static_cast<std::uint8_t>(c.v.size()));
      b.insert(b.end(), c.v.begin(), c.v.end());
    } else {
      // Long form: e.g. 510 bytes give 254, 255 and 255 bytes, 255 and 255 bytes, then 0, which is
      // 514 bytes in all.
      b.push_back(254);
      for (std::size_t at = 0; at < c.v.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, c.v.size() - at);
        b.push_back(static_cast<std::uint8_t>(n));
        b.insert(b.end(), c.v.begin() + static_cast<std::ptrdiff_t>(at),
                 c.v.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
      b.push_back(0);
    }
    if (defs[i].flags & UACIND) u16(static_cast<std::uint16_t>(c.ind));
    if (defs[i].flags & UACRC) u16(c.rc);
  }
  return b;
}

}  // namespace

// The row encoder against the layout by hand, at the length boundaries of a
// value and with every define flag, behind bytes already in the buffer.
TEST(RowPair, RowsWrittenAsTheLayoutSays) {
  std::vector<std::uint8_t> data(1100);
  // Bytes i*7+1 (mod 256) vary along the buffer, so a shifted or misplaced piece shows as a
  // mismatch.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto val = [&](std::size_t n) {
    ttccolv c;
    c.v = {data.data(), n};
    return c;
  };
  auto flags = [](std::uint8_t f) {
    oac a;
    a.type = xty::varchar2;
    a.flags = f;
    return a;
  };
  ttccolv null;
  null.nodata = true;
  null.rc = 1405;
  null.ind = -1;
  ttccolv repeated = val(3);
  repeated.sent = false;
  ttccolv none = val(4);
  none.cnt = 0;
  ttccolv two = val(5);
  two.cnt = 2;
  // Lengths sit on the encoding boundaries: 252/253 at the end of the short form, 254 to 256
  // around one full piece, 510/511 around two, 765 exactly three pieces and 1100 five; cases 6 and
  // 7 cover no data, not sent and piecewise counts.
  struct Case {
    int no;
    std::vector<oac> defs;
    std::vector<ttccolv> vals;
  } cases[] = {
      {1, {flags(0)}, {val(0)}},
      {2, {flags(UACIND), flags(UACRC), flags(UACIND | UACRC)}, {val(1), val(252), val(253)}},
      {3, {flags(0), flags(0), flags(0)}, {val(254), val(255), val(256)}},
      {4, {flags(UACIND), flags(UACIND)}, {val(510), val(511)}},
      {5, {flags(UACRC), flags(0)}, {val(765), val(1100)}},
      {6, {flags(UACIND | UACRC), flags(UACIND), flags(0)}, {null, repeated, val(2)}},
      {7, {flags(UACCB), flags(UACCB | UACIND), flags(UACCB)}, {none, two, repeated}},
  };
  for (const Case& c : cases) {
    // Two bytes are already in place, so the encoder must append after them rather than overwrite.
    std::pmr::vector<std::uint8_t> out = {0xAA, 0xBB};
    ttcwr w(out);
    ttcrowput(w, c.defs, c.vals);
    std::vector<std::uint8_t> want = {0xAA, 0xBB};
    const auto row = rowByHand(c.defs, c.vals);
    want.insert(want.end(), row.begin(), row.end());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), want) << "case " << c.no;
  }
}
