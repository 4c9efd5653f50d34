// Wire records: round trips, every truncation, and one corrupted field per
// error path.
#include <gtest/gtest.h>

#include <functional>

#include "peer.h"
#include "ttc/ttc.h"

namespace {

// Every proper prefix of a complete message is "not enough bytes yet" and
// leaves the read position at the start.
void expectPrefixesShort(const bytes& whole, const std::function<int(ttcrd&)>& get) {
  // The loop stops before whole.size(), so the empty span and every cut short of the full message
  // are tried, down to zero bytes.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // Each reader sees only the first n bytes of the same storage, as a partly received message
    // would look.
    ttcrd r(std::span<const std::uint8_t>(whole.data(), n));
    ASSERT_EQ(get(r), TTCEWBLK) << "prefix " << n;
    // Position 0 means a short message consumes nothing, so a caller can retry once more bytes
    // arrive without rewinding.
    EXPECT_EQ(r.pos(), 0u) << "prefix " << n;
  }
  // The complete message must decode with 0 and use up every byte; a nonzero left() would mean the
  // encoder wrote bytes the decoder ignores.
  ttcrd r(whole);
  ASSERT_EQ(get(r), 0);
  EXPECT_EQ(r.left(), 0u);
}

TEST(Records, ErrorRecordRoundTripAndLayout) {
  std::pmr::vector<std::uint8_t> out;
  ttcwr w(out);
  oer o;
  o.v7.rows = 7;
  o.v7.rc = 1403;
  o.v7.peo = -2;
  o.v7.cmd = 3;
  o.v7.rowid[0] = 0xAA;
  o.v7.oserr = -5;
  o.msglen = 12;
  oerput(w, o);
  // The record has a fixed size, so a decoder can skip it or bound it without reading its fields.
  ASSERT_EQ(out.size(), OERSIZ);
  EXPECT_EQ(out[3], 7);
  // Multi-byte fields are big-endian: 1403 is 0x057B, so byte 4 holds 0x05 and byte 5 holds 0x7B,
  // and the low byte of rows lands at offset 3.
  EXPECT_EQ(out[4] << 8 | out[5], 1403);
  // peo -2 is written as its 16-bit two's complement, 0xFFFE, at offsets 12 and 13.
  EXPECT_EQ(out[12], 0xFF);
  EXPECT_EQ(out[13], 0xFE);
  EXPECT_EQ(out[14], 3);
  EXPECT_EQ(out[20], 0xAA);
  // Offset 36 can only be 0xFF through the negative oserr of -5, since every other field set here
  // is positive or stored elsewhere.
  EXPECT_EQ(out[36], 0xFF);
  EXPECT_EQ(out[85], 12);
  const bytes b(out.begin(), out.end());
  oer back;
  // The last call inside the helper decodes the full record into back, which the checks below then
  // read.
  expectPrefixesShort(b, [&](ttcrd& r) { return oerget(r, back); });
  EXPECT_EQ(back.v7.rows, 7u);
  EXPECT_EQ(back.v7.rc, 1403);
  EXPECT_EQ(back.v7.peo, -2);
  EXPECT_EQ(back.v7.oserr, -5);
  EXPECT_EQ(back.msglen, 12);
}

TEST(Records, RowHeaderAccessDescriptorDescribeBatch) {
  std::pmr::vector<std::uint8_t> out;
  ttcwr w(out);
  const std::uint8_t bv[] = {0x05};
  const std::uint8_t rid[13] = {1, 2, 3};
  // Flags 0x01 lets the header carry the 13-byte rowid; case 7 of CorruptedFields shows that a
  // rowid sent without the flag is refused.
  rxhput(w, rxh{0x01, 3, 3, bv, rid});
  const bytes hb(out.begin(), out.end());
  // The header is 13 fixed bytes, then the single bit-vector byte, then the 13 rowid bytes.
  ASSERT_EQ(hb.size(), 13u + 1 + 13);
  rxh h;
  expectPrefixesShort(hb, [&](ttcrd& r) { return rxhget(r, h); });
  EXPECT_EQ(h.rowno, 3);
  ASSERT_EQ(h.bitvec.size(), 1u);
  EXPECT_EQ(h.bitvec[0], 0x05);
  EXPECT_EQ(h.rowid.size(), 13u);

  out.clear();
  oacput(w, oac{1, 0x05, 7, 2, 4000, 0});
  const bytes ab(out.begin(), out.end());
  ASSERT_EQ(ab.size(), OACSIZ);
  EXPECT_EQ(ab[4] << 8 | ab[5] << 0, 0);
  // maxl 4000 goes big-endian into bytes 6 and 7, as 0x0F 0xA0.
  EXPECT_EQ(ab[6] << 8 | ab[7], 4000);
  oac a;
  expectPrefixesShort(ab, [&](ttcrd& r) { return oacget(r, a); });
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.flags, 0x05);
  EXPECT_EQ(a.maxl, 4000u);

  out.clear();
  // ncols says 3 while the batch lists two columns starting at position 1, so a batch may cover
  // only part of the columns it counts.
  dsbatch d{3, 1, {{2, 1, 22, 10, -2, "ID"}, {1, 0, 30, 0, 0, "NAME"}}};
  dsbput(w, d);
  ttcrd r(std::span<const std::uint8_t>(out.data(), out.size()));
  dsbatch back;
  ASSERT_EQ(dsbget(r, back), 0);
  ASSERT_EQ(back.cols.size(), 2u);
  EXPECT_EQ(back.cols[0].scale, -2);
  EXPECT_EQ(back.cols[1].name, "NAME");
}

TEST(Records, NegotiationMessagesRoundTrip) {
  std::pmr::vector<std::uint8_t> out;
  ttcwr w(out);
  ttcprorep p;
  p.versions = {6, 5, 4, 3, 2, 1};
  p.platform = "SVR4-be-8.1.0";
  p.csid = 1;
  p.ncsid = 2;
  p.fd.maxrows = 10;
  p.caps = TTCCAPEOCS | TTCCAPREP;
  // The last argument picks the layout of the negotiated version; at 6 the output must equal the
  // peer's canned reply byte for byte.
  ttcprorput(w, p, 6);
  EXPECT_EQ(bytes(out.begin(), out.end()), proreply6());
  ttcprorep back;
  expectPrefixesShort(proreply6(), [&](ttcrd& r) { return ttcprorget(r, back); });
  EXPECT_EQ(back.fd.maxrows, 10);
  EXPECT_EQ(back.caps, TTCCAPEOCS | TTCCAPREP);

  // A server that only speaks version 2 sends no further blocks.
  out.clear();
  ttcprorep old;
  old.versions = {2, 1};
  old.platform = "X";
  ttcprorput(w, old, 2);
  ttcrd r2(std::span<const std::uint8_t>(out.data(), out.size()));
  // left() of 0 shows that the decoder reads nothing past the version-2 fields.
  ASSERT_EQ(ttcprorget(r2, back), 0);
  EXPECT_EQ(r2.left(), 0u);

  out.clear();
  ttcdtyreq q;
  q.csid = 7;
  q.caps = TTCCAPTZ;
  q.tz = "+01:00";
  q.reps = {{25, 1}, {26, 1}};
  ttcdtyput(w, q, 6);
  const bytes qb(out.begin(), out.end());
  ttcdtyreq qback;
  // The data-type request is decoded under the same version it was written with, since its layout
  // depends on it.
  expectPrefixesShort(qb, [&](ttcrd& r) { return ttcdtyget(r, qback, 6); });
  EXPECT_EQ(qback.csid, 7);
  EXPECT_EQ(qback.tz, "+01:00");
  ASSERT_EQ(qback.reps.size(), 2u);

  std::vector<ttcrep> reps;
  expectPrefixesShort(dtyreply(), [&](ttcrd& r) { return ttcdtyrget(r, reps); });
  // The peer's canned data-type reply holds 13 entries.
  EXPECT_EQ(reps.size(), 13u);
}

TEST(Records, ColumnLengthRepresentationBoundaries) {
  struct Case {
    std::size_t len;
    bytes head;  // bytes before the first data byte
    std::size_t total;
  };
  // Up to 252 bytes take one length byte. From 253 on, a 254 marker leads chunks of at most 255
  // bytes, each with its own length byte, and one closing byte ends them. So 600 becomes 255 + 255
  // + 90, for 605 bytes in all.
  const Case cases[] = {
      {0, {0}, 1},
      {252, {252}, 253},
      {253, {254, 253}, 1 + 1 + 253 + 1},
      {600, {254, 255}, 1 + 1 + 255 + 1 + 255 + 1 + 90 + 1},
  };
  for (const auto& c : cases) {
    std::pmr::vector<std::uint8_t> out;
    ttcwr w(out);
    bytes v(c.len);
    // The multiples of 7 wrap around, so the bytes vary and a chunk placed out of order fails the
    // comparison.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    clrput(w, v);
    ASSERT_EQ(out.size(), c.total) << c.len;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin())) << c.len;
    if (c.len == 600) {
      EXPECT_EQ(out[1 + 1 + 255], 255);
      EXPECT_EQ(out[1 + 1 + 255 + 1 + 255], 90);
    }
    const bytes b(out.begin(), out.end());
    bytes got(1000);
    ttclen st;
    // A capacity of 1000 is above the largest case of 600, so every value fits whole.
    st.cap = 1000;
    expectPrefixesShort(b, [&](ttcrd& r) { return ttcclrget(r, got.data(), st); });
    EXPECT_EQ(st.len, c.len);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), got.begin()));

    // A buffer too small keeps what fits and reports the whole length.
    ttcrd r(b);
    ttclen small;
    small.cap = 10;
    ASSERT_EQ(ttcclrget(r, got.data(), small), 0);
    // With a capacity of 10, len is the part kept and full is the whole length; for the empty
    // value both are 0.
    EXPECT_EQ(small.len, std::min<std::size_t>(c.len, 10));
    EXPECT_EQ(small.full, c.len);
  }
}

TEST(Records, ColumnLengthMarkers) {
  struct Case {
    bytes in;
    int rc;
    std::uint16_t colrc;
  };
  // A leading 255 is followed by a two-byte column return code (0x057D is 1405) and delivers no
  // data. A leading 253 with 1 or 9 after it yields one of the two marker codes instead of 0.
  const Case cases[] = {
      {{255, 0x05, 0x7D}, 0, 1405},
      {{253, 1}, TTCEMARK1, 0},
      {{253, 9}, TTCEMARK2, 0},
  };
  for (const auto& c : cases) {
    ttcrd r(c.in);
    std::uint8_t buf[4];
    ttclen st;
    st.cap = 4;
    EXPECT_EQ(ttcclrget(r, buf, st), c.rc);
    EXPECT_EQ(st.rc, c.colrc);
    EXPECT_EQ(st.len, 0u);
  }
}

// One corrupted field per error path of the decoders.
TEST(Records, CorruptedFields) {
  struct Case {
    const char* what;
    bytes in;
    std::function<int(ttcrd&)> get;
    int want;
  };
  ttcprorep p;
  std::vector<ttcrep> reps;
  dsbatch d;
  rxh h;
  std::vector<oac> defs, binds;
  bytes longplat = msg().u8(1).raw({6, 0}).text(std::string(40, 'x')).u8(0);
  bytes nover = proreply6();
  // Bytes 1 to 6 of proreply6 hold the offered versions 6 down to 1; replacing them with 7 to 12
  // leaves no version the client speaks.
  nover[1] = 7;
  nover[2] = 8;
  nover[3] = 9;
  nover[4] = 10;
  nover[5] = 11;
  nover[6] = 12;
  bytes badfd = proreply6();
  badfd[26] = 0;  // field description length 8 breaks the 3-byte entries
  badfd[27] = 8;
  bytes baddty = dtyreply();
  baddty[3] = 0;  // data-type index 0
  // Each case breaks one field. In case 11 the two counts of 0x10000000 exceed the bytes present,
  // and the decoder reports that it needs more bytes rather than a protocol error.
  const Case cases[] = {
      {"1 pro: wrong type", msg().u8(2).raw({6, 0}).text("P").u8(0),
       [&](ttcrd& r) { return ttcprorget(r, p); }, TTCEPROTO},
      {"2 pro: no common version", nover, [&](ttcrd& r) { return ttcprorget(r, p); }, TTCENOVER},
      {"3 pro: platform without end", longplat, [&](ttcrd& r) { return ttcprorget(r, p); },
       TTCEPROTO},
      {"4 pro: field descriptions", badfd, [&](ttcrd& r) { return ttcprorget(r, p); }, TTCEPROTO},
      {"5 dty: index 0", baddty, [&](ttcrd& r) { return ttcdtyrget(r, reps); }, TTCEPROTO},
      {"6 dty: wrong type", msg().u8(1).u16(0), [&](ttcrd& r) { return ttcdtyrget(r, reps); },
       TTCEPROTO},
      {"7 rxh: rowid without flag", msg().u8(0).u16(1).u16(1).u16(0).u16(0).u16(0).u16(1).u8(9),
       [&](ttcrd& r) { return rxhget(r, h); }, TTCEPROTO},
      {"8 dsb: more columns than the list", msg().u16(1).u16(1).u16(2),
       [&](ttcrd& r) { return dsbget(r, d); }, TTCEPROTO},
      {"9 dsb: first position 0", msg().u16(2).u16(0).u16(1),
       [&](ttcrd& r) { return dsbget(r, d); }, TTCEPROTO},
      {"10 dsb: name cut",
       msg().u16(1).u16(1).u16(1).u8(1).u8(1).u32(5).u8(0).u8(0).u8(9).text("AB"),
       [&](ttcrd& r) { return dsbget(r, d); }, TTCEPROTO},
      {"11 access block: counts beyond the bytes", msg().u32(0x10000000).u32(0x10000000),
       [&](ttcrd& r) { return ttckpuget(r, defs, binds); }, TTCEWBLK},
  };
  for (const auto& c : cases) {
    ttcrd r(c.in);
    EXPECT_EQ(c.get(r), c.want) << c.what;
  }
}

}  // namespace

namespace {

// The copy method sends a value without a length state as it stands only
// within the connection's limit for plain values.
TEST(Records, CopyMethodSendsPlainOnlyWithinLimit) {
  struct Case {
    std::uint16_t limit;
    std::size_t len;
    bool lenstate;
    std::size_t want;
  };
  // 260 bytes above a limit of 8 fall back to the chunked form: the 254 marker, chunks of 255 and
  // 5 with their length bytes, and the closing byte, 264 bytes in all.
  const Case cases[] = {
      {0, 5, false, 6},   // no limit announced: always with a length byte
      {8, 5, false, 5},   // within the limit: plain
      {8, 9, false, 10},  // beyond it
      {8, 5, true, 6},    // a length state asks for the representation
      {8, 0, false, 1},   // an empty value still needs its length byte
      {300, 260, false, 260}, {8, 260, false, 1 + 1 + 255 + 1 + 5 + 1},
  };
  for (const auto& c : cases) {
    hstctx h;
    h.fd.plainmax = c.limit;
    bytes v(c.len, 'v');
    ttclen st;
    // The length state goes as an integer in the seventh argument, with 0 for none; the encoded
    // bytes collect in h.wbuf.
    ASSERT_EQ(osnttc[TTCMCLR](nullptr, &h, v.data(), static_cast<std::uint32_t>(v.size()), piechr,
                              TTCSEND, c.lenstate ? reinterpret_cast<std::uintptr_t>(&st) : 0, 0),
              0);
    EXPECT_EQ(h.wbuf.size(), c.want) << c.limit << " " << c.len;
  }
}

}  // namespace

namespace {

TEST(Records, ReplyMessagesRoundTrip) {
  for (std::uint8_t caps : {std::uint8_t{0}, std::uint8_t{TTCCAPEOCS}}) {
    std::pmr::vector<std::uint8_t> out;
    ttcwr w(out);
    oer o;
    o.v7.rc = 942;
    ttcerrmsgput(w, caps, 1, o, "ARD-00942: x");
    ttcstatput(w, caps, 1);
    ttcwarnput(w, 24344, "warn");
    const bytes b(out.begin(), out.end());
    // The error message is a type byte, a 4-byte end-of-call word only under TTCCAPEOCS, the
    // OERSIZ record and the 12 text bytes. The status is a type byte plus the same word. The
    // warning takes 5 bytes before its 4-byte text.
    EXPECT_EQ(b.size(), 1 + (caps ? 4u : 0u) + OERSIZ + 12 + 1 + (caps ? 4u : 0u) + 5 + 4);

    ttcrd r(b);
    std::uint32_t eocs = 0;
    oer back;
    std::span<const std::uint8_t> text;
    ASSERT_EQ(ttcerrmsgget(r, caps, eocs, back, text), 0);
    EXPECT_EQ(back.v7.rc, 942);
    EXPECT_EQ(std::string(text.begin(), text.end()), "ARD-00942: x");
    // The value 1 written into the end-of-call word reads back only when TTCCAPEOCS puts the word
    // on the wire.
    EXPECT_EQ(eocs, caps ? 1u : 0u);
    ASSERT_EQ(ttcstatget(r, caps, eocs), 0);
    std::uint16_t no = 0;
    ASSERT_EQ(ttcwarnget(r, no, text), 0);
    EXPECT_EQ(no, 24344);
    EXPECT_EQ(r.left(), 0u);

    // Each message cut anywhere waits for more from its start.
    const std::size_t errlen = 1 + (caps ? 4u : 0u) + OERSIZ + 12;
    // Only the error message is cut into prefixes; errlen counts its bytes under the same
    // capability rule as above.
    expectPrefixesShort(bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(errlen)),
                        [&](ttcrd& x) { return ttcerrmsgget(x, caps, eocs, back, text); });
  }
}

}  // namespace
