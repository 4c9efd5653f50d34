// A logon's scripted peer: the default two-task driver is replaced by one
// that attaches the peer of the round-trip tests, and helpers build the
// replies of the logon and of a query.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../ttc/peer.h"
#include "upi/upii.h"

// A function call as the peer received it: its number words and the data of
// its input pointers, by field.
struct call {
  int fn = 0;
  std::vector<std::uint32_t> words;
  std::vector<std::string> texts;
  std::uint32_t word(std::size_t i) const { return i < words.size() ? words[i] : 0xdeadbeef; }
  std::string text(std::size_t i) const { return i < texts.size() ? texts[i] : std::string(); }

  static call of(const bytes& b) {
    call c;
    if (b.size() < 3 || b[0] != ttcmsg::call) return c;
    c.fn = b[1];
    const ttcpidesc* d = ttcpie[opitab[c.fn].pie];
    if (!opitab[c.fn].pie || !d) return c;
    ttcrd r(b);
    r.skip(3);
    c.words.resize(d->np);
    c.texts.resize(d->np);
    for (std::size_t i = 0; i < d->np; ++i) r.u32(c.words[i]);
    for (std::size_t i = 0; i + 1 < d->np; ++i) {
      const ttcprm& p = d->prm[i];
      if (!(p.dir & TTCPIN) || !c.words[i]) continue;
      const std::size_t es = p.dty == pieoac ? 32 : p.dty == pieub4 ? 4 : 1;
      std::span<const std::uint8_t> v;
      r.bytes(c.words[i + 1] * es, v);
      c.texts[i].assign(v.begin(), v.end());
    }
    return c;
  }
};

struct colspec {
  std::uint8_t type, nullok;
  std::uint32_t maxsz;
  std::uint8_t prec;
  std::int8_t scale;
  std::string name;
};

// The describe batch of `cols`, saying there are `ncols` columns (0: as many as given).
inline bytes describe_batch(const std::vector<colspec>& cols, std::uint16_t ncols = 0) {
  dsbatch b;
  b.ncols = ncols ? ncols : static_cast<std::uint16_t>(cols.size());
  b.first = 1;
  for (const colspec& c : cols)
    b.cols.push_back({c.type, c.nullok, c.maxsz, c.prec, c.scale, c.name});
  std::pmr::vector<std::uint8_t> out;
  ttcwr w(out);
  dsbput(w, b);
  return bytes(out.begin(), out.end());
}

class Upi : public ::testing::Test {
 protected:
  static inline Upi* self = nullptr;
  peer p;
  std::string connected_to;
  bool weak_logon = false;                     // what the parameter file would allow
  std::uint8_t caps = TTCCAPEOCS | TTCCAPREP;  // what the server offers
  unsigned char hda[UPIHDASIZE]{};
  unsigned char buf[64]{};
  std::int16_t ind = 0;
  std::int32_t cursor = 0;
  ztvsk sk;
  kpudrv saved;

  void SetUp() override {
    setenv("ARDEN_HOME", REDORI_HOME, 1);
    self = this;
    saved = kpudft;
    kpudft.connect = [](hstctx& h, std::string_view cs, upiset& set, void** own) {
      self->connected_to = cs;
      set.weaklogon = self->weak_logon;
      self->p.attach(h);
      *own = &self->p;
      return 0;
    };
    kpudft.disc = [](hstctx& h, void*) {
      ++self->p.disconnects;
      h.iov = niotniov{};
    };
    sk.kind = 1;
    sk.key = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};
  }
  void TearDown() override {
    upirel(hda);
    kpudft = saved;
    self = nullptr;
  }
  void reset() {
    upirel(hda);
    p = peer{};
    connected_to.clear();
  }

  static bytes sessdata() {
    return msg()
        .u16(10)
        .text("SESSION_ID")
        .u16(2)
        .text("17")
        .u16(10)
        .text("SERIAL_NUM")
        .u16(1)
        .text("3");
  }
  bytes phase_a_reply() {
    ztvkey ver;
    EXPECT_EQ(ztvovg("scott", "tiger", ztvdefkeys().verifier, ver), 0);
    std::string key;
    EXPECT_EQ(ztvoke(sk, ver, key), 0);
    const bytes s = sessdata();
    return msg()
        .u8(8)
        .u32(static_cast<std::uint32_t>(s.size()))
        .raw(s)
        .u32(static_cast<std::uint32_t>(key.size()))
        .text(key)
        .u32(static_cast<std::uint32_t>(key.size()))
        .raw(okmsg());
  }
  static bytes phase_b_reply() {
    const bytes s = sessdata();
    return msg().u8(8).u32(static_cast<std::uint32_t>(s.size())).raw(s).raw(okmsg());
  }
  // Version, then the language cursor: open, ALTER SESSION, close.
  void script_after_logon() {
    const std::string banner = "Redori reference server 8.1.0";
    p.reply(msg()
                .u8(8)
                .u32(static_cast<std::uint32_t>(banner.size()))
                .text(banner)
                .u32(static_cast<std::uint32_t>(banner.size()))
                .u32(0x08100000)
                .raw(okmsg()));
    p.reply(msg().u8(8).u32(1).raw(okmsg()));
    p.reply(okmsg());
    p.reply(okmsg());
  }
  void script_logon() {
    p.reply(proreply6(caps));
    p.reply(dtyreply());
    p.reply(phase_a_reply());
    p.reply(phase_b_reply());
    script_after_logon();
  }
  void logon() {
    script_logon();
    ASSERT_EQ(upilog(hda, "scott", -1, "tiger", -1, "db", -1, nullptr, 0), 0);
    p.requests.clear();
  }
  // The logon's language cursor was closed and is taken again: no exchange.
  int open_cursor() {
    const std::size_t sent = p.requests.size();
    const int rc = upiopn(hda, &cursor, -1);
    EXPECT_EQ(p.requests.size(), sent);
    EXPECT_EQ(cursor, 1);
    return rc;
  }
  // The server's statement type travels in the end record; 3 marks a query.
  static bytes parse_reply(const std::vector<colspec>& cols, std::uint8_t cmd = 0) {
    const bytes out = describe_batch(cols);
    return msg()
        .u8(8)
        .u32(static_cast<std::uint32_t>(out.size()))
        .raw(out)
        .u32(static_cast<std::uint32_t>(out.size()))
        .raw(cmd ? endmsg(0, 0, cmd) : okmsg());
  }
  static bytes endmsg(std::uint16_t rc, std::uint32_t rows, std::uint8_t cmd) {
    bytes b = errmsg(rc, rows);
    b[1 + 4 + 14] = cmd;  // type, end-of-call word, then offset 14 of the record
    return b;
  }
  // Parses a query, defines each column as text of 5 bytes with an
  // indicator, and executes it.
  void query_with_defines(const std::vector<colspec>& cols) {
    p.reply(parse_reply(cols));
    ASSERT_EQ(upiosd(hda, cursor, "select s from t", -1, 2, 0), 0);
    for (std::size_t i = 0; i < cols.size(); ++i)
      ASSERT_EQ(upidfn(hda, cursor, static_cast<std::int32_t>(i + 1), buf, 5, xty::string, &ind,
                       nullptr, -1, nullptr, nullptr, -1),
                0);
    p.reply(okmsg());
    ASSERT_EQ(upiexe(hda, cursor), 0);
  }
  // One row of one text define with an indicator; null: a NULL value.
  static bytes rowmsg(const char* v) {
    msg m;
    m.u8(7);
    if (!v) return m.u8(255).u16(1405).u16(0xffff);
    const std::string s = std::string(v) + '\0';
    return m.u8(static_cast<std::uint8_t>(s.size())).text(s).u16(0);
  }
};
