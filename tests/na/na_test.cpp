// Network services negotiation: the packet layer in memory, the round loops driven
// without blocking, and a whole negotiation between client and server over loopback.
#include "net/na/na.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// An in-memory byte stream handing out at most `chunk` bytes per read; empty means would block.
struct Stream {
  // Bytes waiting to be read: push appends at the back and memrecv drains from the front, so data
  // comes out in the order it was sent.
  std::deque<uint8_t> q;
  // Upper limit on bytes handed out per memrecv call; at the default of one mebibyte, reads are
  // bounded in practice only by the caller's buffer and by what is queued.
  size_t chunk = 1 << 20;
  // Counts every memrecv call, including calls that find the queue empty, so a test can check how
  // many reads a receive made.
  int reads = 0;
  void push(const Bytes& b) { q.insert(q.end(), b.begin(), b.end()); }
};

// Receive callback for nacomin: copies the smallest of the caller's capacity, chunk and the queued
// size, for example capacity 4096, chunk 1<<20 and 6 queued gives 6, and writes that count back
// through len.
int memrecv(void* arg, uint8_t* buf, size_t* len) {
  auto* s = static_cast<Stream*>(arg);
  ++s->reads;
  // An empty queue reports NAE_RCVBLOCK rather than a read of zero bytes; this is the would-block
  // signal the round loops rely on.
  if (s->q.empty()) return NAE_RCVBLOCK;
  size_t n = std::min({*len, s->chunk, s->q.size()});
  for (size_t i = 0; i < n; ++i) {
    buf[i] = s->q.front();
    s->q.pop_front();
  }
  *len = n;
  return 0;
}

// Send callback: appends the whole buffer to the stream and leaves len unchanged, so every send is
// taken in full.
int memsend(void* arg, const uint8_t* buf, size_t* len) {
  static_cast<Stream*>(arg)->push(Bytes(buf, buf + *len));
  return 0;
}

// Builds a communication object that both sends into and reads from the same in-memory stream; a
// failing nacomin shows up as a test failure here.
std::unique_ptr<nacom> com(Stream* s) {
  std::unique_ptr<nacom> c;
  EXPECT_EQ(nacomin(nullptr, memsend, memrecv, s, &c), 0);
  return c;
}

// Serialises whatever records fill queued by calling nacomap and returns the send buffer, so tests
// can inspect wire bytes without a peer.
Bytes build(const std::function<void(nacom*)>& fill) {
  Stream s;
  auto c = com(&s);
  fill(c.get());
  EXPECT_EQ(nacomap(c.get()), 0);
  return c->sbuf;
}

TEST(NaPkt, FiftyByteExample) {
  Bytes p = build([](nacom* c) {
    const uint8_t three[] = {'a', 'b', 'c'};
    ASSERT_EQ(nacomsu(c, NAS_ENCR, NAT_UB4, 0x01020304), 0);
    ASSERT_EQ(nacomsd(c, NAS_ENCR, NAT_STRING, three), 0);
    ASSERT_EQ(nacomsu(c, NAS_CKSUM, NAT_UB2, 7), 0);
    ASSERT_EQ(nacomsd(c, NAS_AUTH, NAT_RAW, {}), 0);
    c->out.back().subs.clear();  // a service with neither data nor error: left out
  });
  // A total of fifty bytes shows that the emptied authentication service added nothing to the
  // packet.
  ASSERT_EQ(p.size(), 50u);
  EXPECT_EQ(p[12], 0);  // no service in error
  // Offset 5 holds the declared total, 50, and offset 11 holds the service count, 2, the same
  // fields that ParseErrors corrupts.
  EXPECT_EQ((Bytes{p.begin(), p.begin() + 12}),
            (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0, 50, 0x09, 0x00, 0x10, 0x00, 0, 2}));
  napkt got;
  ASSERT_EQ(naparse(p, &got), 0);
  ASSERT_EQ(got.svcs.size(), 2u);
  EXPECT_EQ(got.svcs[0].svc, NAS_ENCR);
  EXPECT_EQ(got.svcs[0].subs[1].data, (Bytes{'a', 'b', 'c'}));
  // The 2-byte numeric 7 comes back big-endian, as the bytes 0 and 7.
  EXPECT_EQ(got.svcs[1].subs[0].data, (Bytes{0, 7}));

  // A service that carries only an error is still sent: the packet is 21 bytes long, and byte 12
  // counts one service in error.
  Bytes e = build([](nacom* c) { nacomse(c, NAS_AUTH, NAE_INTERNAL); });
  EXPECT_EQ(e.size(), 21u);
  EXPECT_EQ(e[12], 1);
  ASSERT_EQ(naparse(e, &got), 0);
  uint32_t first = 0;
  // Here nacomer returns 1 for the one error and puts that error's code into first.
  EXPECT_EQ(nacomer(got, &first), 1);
  EXPECT_EQ(first, uint32_t{NAE_INTERNAL});
}

TEST(NaPkt, TypesAndArrays) {
  EXPECT_STREQ(natypename(NAT_UB2), "2 byte numeric");
  EXPECT_STREQ(natypename(NAT_STATUS), "status");
  // Type 7 has no name, so the lookup gives a null pointer rather than a placeholder text.
  EXPECT_EQ(natypename(7), nullptr);
  Stream s;
  auto c = com(&s);
  // Type 8 is unknown, and a string type cannot go through the numeric setter, so both calls give
  // NAE_BADTYPE.
  EXPECT_EQ(nacomsd(c.get(), 1, 8, {}), NAE_BADTYPE);
  EXPECT_EQ(nacomsu(c.get(), 1, NAT_STRING, 1), NAE_BADTYPE);
  const uint32_t v[] = {4, 1, 0xFFFF};
  // An array goes out as one raw sub-packet: 10 bytes of array header plus 2 bytes per element,
  // which is 16 bytes for these three values.
  ASSERT_EQ(nacomsa(c.get(), 4, NAT_UB2, v), 0);
  const nasub& a = c->out[0].subs[0];
  EXPECT_EQ(a.type, NAT_RAW);
  EXPECT_EQ(a.data.size(), 10u + 3 * 2);
  uint16_t t = 0;
  std::vector<uint32_t> back;
  ASSERT_EQ(nagetarray(a, &t, &back), 0);
  EXPECT_EQ(t, NAT_UB2);
  EXPECT_EQ(back, (std::vector<uint32_t>{4, 1, 0xFFFF}));
  // Dropping the last byte leaves the payload one byte short of three 2-byte elements.
  nasub bad = a;
  bad.data.pop_back();
  EXPECT_EQ(nagetarray(bad, &t, &back), NAE_BADPAYLOAD);

  struct {
    const char* w;
    int level;
  } levels[] = {{"REQUIRED", 0}, {"true", 0}, {"On", 0},       {"requested", 1}, {"REJECTED", 2},
                {"false", 2},    {"OFF", 2},  {"accepted", 3}, {"maybe", 3}};
  // nalevel ignores case: required, true and on give 0, requested gives 1, rejected, false and off
  // give 2, and any other word, such as maybe, gives 3.
  for (const auto& l : levels) EXPECT_EQ(nalevel(l.w), l.level) << l.w;
}

// Parse errors, one corrupted field each, on a valid two-record packet.
TEST(NaPkt, ParseErrors) {
  // A 13-byte header followed by two one-record services, 43 bytes in all; the offsets in the
  // cases below point into this fixed layout.
  const Bytes good = build([](nacom* c) {
    nacomsu(c, NAS_ENCR, NAT_UB4, 1);
    nacomsu(c, NAS_AUTH, NAT_STATUS, 0);
  });
  ASSERT_EQ(good.size(), 13u + 8 + 8 + 8 + 6);
  // Returns a copy of the good packet with one byte replaced, so each case changes exactly one
  // field.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct {
    int no;
    Bytes in;
    int rc;
  } cases[] = {
      {1, good, 0},
      {2, with(3, 0xEE), NAE_MAGIC},
      {3, with(5, 12), NAE_BADPKT},   // declared length below the header
      {4, with(5, 44), NAE_BADPKT},   // declared length differs from the bytes
      {5, with(11, 3), NAE_BADPKT},   // more records than bytes
      {6, with(11, 1), NAE_BADPKT},   // fewer records than bytes
      {7, with(24, 8), NAE_BADTYPE},  // sub-packet type 8
      {8, with(22, 9), NAE_BADPKT},   // sub-packet longer than the packet
      {9, with(24, 3), NAE_BADPKT},   // a 2-byte type holding 4 bytes
      {10, Bytes(good.begin(), good.begin() + 10), NAE_BADPKT},
      {11, Bytes{0xDE, 0xAD}, NAE_MAGIC},
  };
  // Every case must give its exact code; case 1 checks that the unchanged packet parses.
  for (const auto& c : cases) {
    napkt p;
    EXPECT_EQ(naparse(c.in, &p), c.rc) << "case " << c.no;
  }
}

TEST(NaPkt, ReceiveMagicFirstAndLongPacketsInTwoSteps) {
  {
    Stream s;
    // Three bytes of magic and then a wrong fourth byte: the receive refuses after a single read
    // instead of waiting for a full header.
    s.push({0xDE, 0xAD, 0xBE, 0x00, 0xFF, 0xFF});
    auto c = com(&s);
    napkt p;
    EXPECT_EQ(nacomrc(c.get(), &p), NAE_MAGIC);
    EXPECT_EQ(s.reads, 1);
  }
  const Bytes big = build([](nacom* c) {
    Bytes data(3000, 0x5A);
    nacomsd(c, NAS_AUTH, NAT_RAW, data);
  });
  // 13 + 8 + 4 + 3000 gives 3025 bytes, more than the 2048 delivered in the first step below.
  ASSERT_EQ(big.size(), 13u + 8 + 4 + 3000);
  Stream s;
  auto c = com(&s);
  // Only the first 2048 bytes are available, so the receive must keep them and report a partial
  // packet.
  s.push(Bytes(big.begin(), big.begin() + 2048));
  napkt p;
  EXPECT_EQ(nacomrc(c.get(), &p), NAE_RCVPART);  // first step: not parsed yet
  // rhave holds the count already buffered, so the next call continues from byte 2048 instead of
  // starting over.
  EXPECT_EQ(c->rhave, 2048u);
  s.push(Bytes(big.begin() + 2048, big.end()));
  ASSERT_EQ(nacomrc(c.get(), &p), 0);
  ASSERT_EQ(p.svcs.size(), 1u);
  EXPECT_EQ(p.svcs[0].subs[0].data.size(), 3000u);
}

// Both round loops driven step by step with the non-blocking marker, over memory.
TEST(NaRounds, NonBlockingClientAndServer) {
  // Runs once as a plain client and once with NAO_NOSUPER, which the checks below show lists one
  // service fewer.
  for (unsigned opts : {0u, unsigned{NAO_NOSUPER}}) {
    Stream c2s, s2c;
    nactx cl, sv;
    sv.server = true;
    // Both sides return instead of blocking when no data is there, so one thread can alternate
    // between them.
    cl.nonblock = sv.nonblock = NA_NONBLOCK;
    // Each side sends into one stream and reads from the other.
    struct Pair {
      // The stream this side reads its peer's packets from.
      Stream* in;
      // The stream this side writes into and its peer reads from.
      Stream* out;
    } cp{&s2c, &c2s}, sp{&c2s, &s2c};
    // Lambdas without captures convert to plain function pointers; the Pair passed as the argument
    // picks the direction.
    auto send = [](void* a, const uint8_t* b, size_t* l) {
      return memsend(static_cast<Pair*>(a)->out, b, l);
    };
    auto recv = [](void* a, uint8_t* b, size_t* l) {
      return memrecv(static_cast<Pair*>(a)->in, b, l);
    };
    ASSERT_EQ(nacomin(nullptr, send, recv, &cp, &cl.com), 0);
    ASSERT_EQ(nacomin(nullptr, send, recv, &sp, &sv.com), 0);
    ntprm prm;
    // The server goes first, finds no packet, and asks to be called again to receive.
    EXPECT_EQ(naconnect(&sv, 0, prm, {}), NAE_AGAINRECV);     // nothing from the client yet
    EXPECT_EQ(naconnect(&cl, opts, prm, {}), NAE_AGAINRECV);  // sent, waits for the answer
    if (opts == 0) {  // the caller's first packet, byte for byte as documented
      const Bytes first(c2s.q.begin(), c2s.q.end());
      const Bytes want = {
          0xDE, 0xAD, 0xBE, 0xEF, 0,    123,  0x09, 0,    0x10, 0, 0, 4, 0,  // header
          0,    4,    0,    3,    0,    0,    0,    0,    0,    4, 0, 5, 9, 0, 0x10,
          0,    0,    2,    0,    6,    0,    3,  // supervisor
          0,    18,   0,    1,    0xDE, 0xAD, 0xBE, 0xEF, 0,    3, 0, 0, 0, 4, 0,
          4,    0,    1,    0,    2,    0,    3,    0,    1,    0, 2, 0, 0, 0, 0,
          0,    4,    0,    5,    9,    0,    0x10, 0,    0,    2, 0, 6, 0, 3,  // auth
          0,    2,    0,    2,    0,    0,    0,    0,    0,    4, 0, 5, 9, 0, 0x10,
          0,    0,    2,    0,    6,    0,    3,  // encr
          0,    3,    0,    2,    0,    0,    0,    0,    0,    4, 0, 5, 9, 0, 0x10,
          0,    0,    2,    0,    6,    0,    3};  // cksum
      EXPECT_EQ(first, want);
    }
    // The second server call reads the client's packet and answers it; only after that can the
    // client's second call read the reply and finish.
    EXPECT_EQ(naconnect(&sv, 0, prm, {}), 0);
    EXPECT_EQ(naconnect(&cl, opts, prm, {}), 0);
    // With NAO_NOSUPER the client lists three services instead of four, and the server settles on
    // the same count.
    EXPECT_EQ(cl.nlist, opts != 0 ? 3u : 4u);
    EXPECT_EQ(sv.nlist, cl.nlist);
    EXPECT_EQ(cl.peerlevels[NAS_ENCR], NAL_ACCEPTED);
    // Both queues are drained, so neither side left unread bytes behind.
    EXPECT_TRUE(c2s.q.empty());
    EXPECT_TRUE(s2c.q.empty());
  }
}

// ---- Over loopback, through the session layer ----

struct Settings {
  std::map<std::string, std::string> v;
  // Exposes the map through ntprm's getstr callback with this object as context; a name that is
  // not present returns 408 and leaves out unchanged.
  ntprm prm() {
    ntprm p;
    p.ctx = this;
    p.getstr = [](void* c, std::string_view n, std::string* out) {
      auto* s = static_cast<Settings*>(c);
      auto it = s->v.find(std::string(n));
      if (it == s->v.end()) return 408;
      *out = it->second;
      return 0;
    };
    return p;
  }
};

struct Outcome {
  // -1 marks a side that never finished; negotiate overwrites it with the return code of nscall or
  // nsaccept.
  int client = -1, server = -1;
  nserr cerr, serr;
};

// Runs one connection over loopback: the server accepts on its own thread while this thread makes
// the call, and each side reads its settings from its own Settings. After a success, the server
// sends five bytes and the client reads them, which shows the session still works once negotiation
// is over.
Outcome negotiate(Settings* cs, Settings* ss, unsigned copts = 0) {
  Outcome r;
  ntgbl cnt, snt;
  cnt.prm = cs->prm();
  snt.prm = ss->prm();
  nsgbl cg, sg;
  cg.nt = &cnt;
  sg.nt = &snt;
  // Negotiation is installed in both sides' globals before the listen and the call below.
  nainstall(&cg);
  nainstall(&sg);
  nslsn l;
  nserr e;
  // Port 0 lets the system pick a port; the chosen port is read back from l.port to build the
  // client's address.
  EXPECT_EQ(nslisten(&sg, "127.0.0.1", 0, &l, &e), 0);
  std::thread t([&] {
    nsconn sc;
    nslsnopt o;
    // The accept waits at most five seconds, so a client that never arrives cannot hang the test.
    o.timeout_ms = 5000;
    r.server = nsaccept(&l, o, &sc, nullptr);
    r.serr = sc.err;
    if (r.server == 0) {
      const uint8_t hi[] = "after";
      nioqsn(&sc, hi, 5, false);
      nioqfl(&sc);
    }
    // Disconnects whether or not the accept succeeded.
    nsdisc(&sc);
  });
  nsconn c;
  nsopt o;
  o.naopts = copts;
  std::string d;
  const std::string desc =
      "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=" + std::to_string(l.port) + ")))";
  r.client = nscall(&cg, &c, desc, &d, 100, o);
  r.cerr = c.err;
  if (r.client == 0) {
    uint8_t b[8];
    size_t n = sizeof b;
    EXPECT_EQ(nioqrc(&c, b, sizeof b, &n, false), 0);  // the session carries on afterwards
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "after");
  }
  nsdisc(&c);
  // Joined before returning, so r.server and r.serr, which the thread writes, are complete when
  // the caller reads them.
  t.join();
  return r;
}

TEST(NaLoopback, FullNegotiation) {
  Settings cs, ss;
  Outcome r = negotiate(&cs, &ss);
  EXPECT_EQ(r.client, 0);
  EXPECT_EQ(r.server, 0);
  r = negotiate(&cs, &ss, NAO_NOSUPER);
  EXPECT_EQ(r.client, 0);
  EXPECT_EQ(r.server, 0);
}

// A requirement no service of this build can meet ends the connect on either side.
TEST(NaLoopback, RequiredServiceFails) {
  Settings cs, ss;
  // Encryption is required on the client side, so the client itself reports NAE_REQUIRED and the
  // server's accept fails as well.
  cs.v["ARDNET.ENCRYPTION_CLIENT"] = "REQUIRED";
  Outcome r = negotiate(&cs, &ss);
  EXPECT_EQ(r.client, -1);
  EXPECT_EQ(r.cerr.ans, NAE_REQUIRED);
  EXPECT_EQ(r.server, -1);

  Settings cs2, ss2;
  // This time the requirement sits only on the server: the server reports NAE_INTERNAL and the
  // client fails as well.
  ss2.v["ARDNET.CRYPTO_CHECKSUM_SERVER"] = "on";
  r = negotiate(&cs2, &ss2);
  EXPECT_EQ(r.client, -1);
  EXPECT_EQ(r.cerr.ans, NAE_SVCCLIENT);  // told by the server's answer
  EXPECT_EQ(r.server, -1);
  EXPECT_EQ(r.serr.ans, NAE_INTERNAL);
}

}  // namespace
