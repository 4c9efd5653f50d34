// Session packet formats and the incremental packet check, without sockets.
#include <gtest/gtest.h>

#include "net/ns/ns.h"
#include "peer.h"

using nstest::Bytes;
using nstest::get16;
using nstest::put16;

// Each checksum case traces the 16-bit sum and its complement. An empty input sums to 0, giving
// 0xFFFF. The single byte 0x01 is read as 0x0100, giving 0xFEFF. In case 5, 0xFFFF + 0x0001 =
// 0x10000; folding the carry leaves 0x0001, whose complement is 0xFFFE.
TEST(NsPkt, Checksum) {
  struct {
    int no;
    Bytes in;
    uint16_t want;
  } cases[] = {
      {1, {}, 0xFFFF},
      {2, {0, 0, 0, 0}, 0xFFFF},
      {3, {0x01}, 0xFEFF},                    // odd: padded with one zero byte
      {4, {0x12, 0x34, 0x56}, 0x97CB},        // 0x1234 + 0x5600
      {5, {0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},  // end-around carry
  };
  for (const auto& c : cases) EXPECT_EQ(nsck16(c.in.data(), c.in.size()), c.want) << c.no;
  EXPECT_STREQ(nsptname(NSPTCN), "NSPTCN");
  EXPECT_STREQ(nsptname(NSPTCNL), "NSPTCNL");
  // Type number 9 has no name, so the lookup yields null rather than a string.
  EXPECT_EQ(nsptname(9), nullptr);
}

// Field offsets of CONNECT and ACCEPT by the sender's version.
TEST(NsPkt, ConnectAndAcceptLayouts) {
  struct {
    int no;
    uint16_t ver;
    size_t cdoff, acoff;
  } cases[] = {{1, 299, 26, 20}, {2, 300, 28, 24}, {3, 305, 28, 24}, {4, 306, 50, 24},
               {5, 309, 50, 24}, {6, 310, 58, 32}, {7, 311, 58, 32}};
  const Bytes cd = {'(', 'A', '=', '1', ')'};
  for (const auto& c : cases) {
    nscnpk k;
    k.ver = c.ver;
    k.sdu = 4096;
    k.flags0 = 0x41;
    k.cfi[0] = 0x77;
    k.poola = 9;
    // The buffer is larger than the packet; nscnput reports through end where the connect data
    // stops.
    Bytes b(300, 0xEE);
    size_t end = 0;
    ASSERT_EQ(nscnput(b, k, cd, &end), 0) << c.no;
    EXPECT_EQ(end, c.cdoff + cd.size()) << c.no;
    EXPECT_EQ(get16(b, 14), 4096) << c.no;
    EXPECT_EQ(get16(b, 24), cd.size()) << c.no;
    // The data-offset field at 26 is only checked from version 300, because older layouts put the
    // data right there.
    if (c.ver >= 300) {
      EXPECT_EQ(get16(b, 26), c.cdoff) << c.no;
    }
    EXPECT_EQ(b[c.cdoff], '(') << c.no;
    if (c.ver >= 306) {
      EXPECT_EQ(b[32], 0x41) << c.no;
    }
    if (c.ver >= 309) {
      EXPECT_EQ(b[34], 0x77) << c.no;
    }
    if (c.ver >= 310) {
      EXPECT_EQ(get16(b, 50), 9) << c.no;
    }
    // Trimming to end hands the decoder exactly the encoded packet, so its bounds checks see the
    // real length.
    b.resize(end);
    nscnpk r;
    std::span<const uint8_t> rd;
    ASSERT_EQ(nscnget(b, &r, &rd), 0) << c.no;
    EXPECT_EQ(r.sdu, 4096);
    EXPECT_EQ(Bytes(rd.begin(), rd.end()), cd) << c.no;

    nsacpk a;
    a.ver = c.ver;
    a.sdu = 1000;
    a.flags1 = 0x12;
    Bytes ab(100, 0xEE);
    ASSERT_EQ(nsacput(ab, a, cd, &end), 0) << c.no;
    EXPECT_EQ(end, c.acoff + cd.size()) << c.no;
    if (c.ver >= 300) {
      EXPECT_EQ(get16(ab, 20), c.acoff) << c.no;
    }
    if (c.ver >= 306) {
      EXPECT_EQ(ab[23], 0x12) << c.no;
    }
    ab.resize(end);
    nsacpk ra;
    ASSERT_EQ(nsacget(ab, &ra, &rd), 0) << c.no;
    EXPECT_EQ(ra.sdu, 1000);
    EXPECT_EQ(Bytes(rd.begin(), rd.end()), cd) << c.no;
  }
}

TEST(NsPkt, ConnectDataBoundaryAndPoolAddress) {
  // 230 bytes of connect data still fit in the packet (end 58 + 230 = 288). At 231 none are
  // written (end 58), though the length field still says 231 and the decoder returns empty data.
  for (size_t n : {230u, 231u}) {
    nscnpk k;
    Bytes cd(n, 'x'), b(400, 0);
    size_t end = 0;
    ASSERT_EQ(nscnput(b, k, cd, &end), 0);
    EXPECT_EQ(get16(b, 24), n);  // the full length either way
    EXPECT_EQ(end, n == 230 ? 58 + 230 : 58u);
    b.resize(end);
    nscnpk r;
    std::span<const uint8_t> rd;
    ASSERT_EQ(nscnget(b, &r, &rd), 0);
    EXPECT_EQ(rd.size(), n == 230 ? 230u : 0u);
  }
  // A pool address moves the connect data behind it.
  nscnpk k;
  k.pooladdr = "pool";
  Bytes b(100, 0), cd = {'d'};
  size_t end = 0;
  ASSERT_EQ(nscnput(b, k, cd, &end), 0);
  // A 4-byte pool address is placed at 58, so the connect data moves to 58 + 4 = 62.
  EXPECT_EQ(get16(b, 54), 4);
  EXPECT_EQ(get16(b, 56), 58);
  EXPECT_EQ(get16(b, 26), 62);
  EXPECT_EQ(b[62], 'd');
}

// Decoders refuse a packet whose fields point outside it: one corrupted field per case.
TEST(NsPkt, MalformedBodies) {
  nscnpk k;
  Bytes cd(10, 'c'), good(100, 0);
  size_t end = 0;
  ASSERT_EQ(nscnput(good, k, cd, &end), 0);
  good.resize(end);
  struct {
    int no;
    size_t at;
    uint16_t val;
  } cn[] = {{1, 24, 200}, {2, 26, 90}, {3, 54, 50}};
  for (const auto& c : cn) {
    Bytes b = good;
    put16(b, c.at, c.val);
    nscnpk r;
    std::span<const uint8_t> rd;
    EXPECT_EQ(nscnget(b, &r, &rd), NSPE_BAD) << c.no;
  }
  Bytes shortcn(good.begin(), good.begin() + 40);  // version 311 needs 58 bytes
  nscnpk r;
  std::span<const uint8_t> rd;
  EXPECT_EQ(nscnget(shortcn, &r, &rd), NSPE_BAD);

  Bytes ac = nstest::accept(311);
  put16(ac, 18, 5);  // accept data beyond the packet
  nsacpk ra;
  EXPECT_EQ(nsacget(ac, &ra, &rd), NSPE_BAD);

  // The length field 9 claims nine bytes, but only one byte ('x') follows it.
  Bytes rf = nstest::pkt(NSPTRF, {1, 2, 0, 9, 'x'});
  uint8_t ur, sr;
  std::string d;
  EXPECT_EQ(nsrfget(rf, &ur, &sr, &d), NSPE_BAD);
  Bytes rdp = nstest::pkt(NSPTRD, {0, 9, 'x'});
  EXPECT_EQ(nsrdget(rdp, &d), NSPE_BAD);
  nsmkpk m;
  EXPECT_EQ(nsmkget(nstest::pkt(NSPTMK, {3, 0}), 311, &m), NSPE_BAD);
  EXPECT_EQ(nsmkget(nstest::pkt(NSPTMK, {1}), 311, &m), NSPE_BAD);
}

TEST(NsPkt, MarkerLayouts) {
  struct {
    int no;
    uint16_t ver;
    bool hasdata;
    size_t len;
    size_t dataat;
  } cases[] = {{1, 304, true, 10, 9},
               {2, 304, false, 10, 0},
               {3, 305, true, 11, 10},
               {4, 311, false, 10, 0}};
  // With data, version 304 carries the byte at 9 in a 10-byte marker, while 305 and later use 11
  // bytes with the byte at 10. Without data, a marker is 10 bytes either way.
  for (const auto& c : cases) {
    nsmkpk m;
    m.type = c.hasdata ? 1 : 0;
    m.hasdata = c.hasdata;
    m.data = 0x5A;
    Bytes b(16, 0);
    size_t end = 0;
    ASSERT_EQ(nsmkput(b, c.ver, m, &end), 0) << c.no;
    EXPECT_EQ(end, c.len) << c.no;
    if (c.hasdata) {
      EXPECT_EQ(b[c.dataat], 0x5A) << c.no;
    }
    b.resize(end);
    nsmkpk r;
    ASSERT_EQ(nsmkget(b, c.ver, &r), 0) << c.no;
    EXPECT_EQ(r.hasdata, c.hasdata) << c.no;
    if (c.hasdata) {
      EXPECT_EQ(r.data, 0x5A) << c.no;
    }
  }
}

// The incremental check: need-more states, then one case per error path.
TEST(NsPkt, PacketCheck) {
  Bytes good = nstest::pkt(NSPTDA, {0, 0, 'a', 'b', 'c'});  // 13 bytes
  Bytes sum = good;
  // The packet checksum at 2 is filled first, while field 6 is still zero. The header checksum
  // over bytes 0 to 7 is then taken afterwards, so it covers the packet checksum too.
  put16(sum, 2, nsck16(sum.data(), sum.size()));
  put16(sum, 6, nsck16(sum.data(), 8));
  Bytes hdrsum = good;  // header checksum filled while the option is off
  put16(hdrsum, 6, nsck16(hdrsum.data(), 8));
  auto corrupt = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct {
    int no;
    Bytes in;
    uint16_t opts;
    int expect;
    int want;  // 0 whole, 1 need more, -1 error
    size_t len;
    int pkerr;
  } cases[] = {
      {1, {}, 0, 0, 1, 8, 0},
      {2, Bytes(good.begin(), good.begin() + 5), 0, 0, 1, 8, 0},
      {3, Bytes(good.begin(), good.begin() + 9), 0, 0, 1, 13, 0},
      {4, good, 0, 0, 0, 13, 0},
      {5, good, 0, NSPTDA, 0, 13, 0},
      {6, corrupt(good, 1, 7), 0, 0, -1, 0, NSPE_BAD},   // length 7
      {7, corrupt(good, 0, 1), 0, 0, -1, 0, NSPE_BAD},   // longer than the buffer
      {8, corrupt(good, 4, 20), 0, 0, -1, 0, NSPE_BAD},  // type 20
      {9, corrupt(good, 4, 0), 0, 0, -1, 0, NSPE_BAD},   // type 0
      {10, good, 0, NSPTMK, -1, 0, NSPE_UNEXPECTED},
      {11, hdrsum, 0, 0, 0, 13, 0},                             // verified though option off
      {12, corrupt(hdrsum, 7, 1), 0, 0, -1, 0, NSPE_CHECKSUM},  // and a wrong one caught
      {13, good, NSO_HDRCK, 0, -1, 0, NSPE_CHECKSUM},           // option on, field 0
      {14, sum, NSO_HDRCK | NSO_PKTCK, 0, 0, 13, 0},
      {15, corrupt(sum, 12, 'x'), NSO_HDRCK | NSO_PKTCK, 0, -1, 0, NSPE_CHECKSUM},
      {16, corrupt(good, 5, 1), 0, 0, -1, 0, NSPE_BAD},  // trailer flag on a 13-byte packet
  };
  for (const auto& c : cases) {
    size_t len = 0;
    int pkerr = 0;
    // The 256 passed here caps the packet length. In case 7, byte 0 set to 1 makes the length
    // 0x010D = 269, which exceeds it.
    int r = nspktchk(c.in, c.opts, 256, c.expect, &len, &pkerr);
    EXPECT_EQ(r, c.want) << "case " << c.no;
    // len is compared only when the packet is whole or more bytes are needed, and pkerr only on an
    // error.
    if (r >= 0) {
      EXPECT_EQ(len, c.len) << "case " << c.no;
    }
    if (r < 0) {
      EXPECT_EQ(pkerr, c.pkerr) << "case " << c.no;
    }
  }
}
