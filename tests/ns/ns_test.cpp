// Session layer over loopback: the handshake against the answering side and against
// scripted peers, the data phase and its error paths.
#include "net/ns/ns.h"

#include <gtest/gtest.h>

#include <future>

#include "peer.h"
#include "ttc/ttc.h"

using nstest::Bytes;
using nstest::get16;
using nstest::Peer;
using nstest::Raw;

namespace {

ntaddr loop(int port) {
  std::string h = "127.0.0.1", p = std::to_string(port);
  ntaddr a;
  nterr e;
  ntthp2addr(&h, &p, &a, &e);
  return a;
}

// The answering side in a thread: accepts one caller, then runs `after` on it.
struct Server {
  nsgbl g;
  nslsn l;
  nslsnopt o;
  nsconn c;
  // Receives the caller's connect data from nsaccept; read it only after joining `th`, since the
  // accept thread writes it.
  std::string cdata;
  // -2 means the accept thread has not stored a result yet; the results these tests expect from
  // nsaccept are 0 (accepted), 1 (refused) and -1 (failed).
  int rc = -2;
  std::thread th;
  // Listening on port 0 lets the system pick a free port, which the tests read back from l.port;
  // an empty `decide` leaves the answer to nsaccept's default.
  explicit Server(std::function<void(const nsconreq&, nsansdec*)> decide = {}) {
    nserr e;
    EXPECT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &e), 0);
    o.decide = std::move(decide);
    o.timeout_ms = 5000;
  }
  // Accepts exactly one caller on a separate thread and runs `after` only when nsaccept returned
  // 0; nsdisc runs whatever the result, so the thread always ends on its own.
  void start(std::function<void(nsconn&)> after = {}) {
    th = std::thread([this, after] {
      rc = nsaccept(&l, o, &c, &cdata);
      if (rc == 0 && after) after(c);
      nsdisc(&c);
    });
  }
  // Joining here covers tests that never join `th` themselves, so the thread cannot outlive `l`
  // and `c`.
  ~Server() {
    if (th.joinable()) th.join();
  }
};

// Opens a client connection and runs the handshake.
int callto(nsconn* c, int port, std::string_view cd, int* outcome, std::string* data = nullptr,
           nsinfo info = {}, nsopt opt = {}) {
  // One static global serves every client connection these helpers open.
  static nsgbl g;
  // An open failure returns -1 before any handshake, leaving `outcome` untouched.
  if (nsopen(&g, c, loop(port), info, opt) != 0) return -1;
  // The 4096 limit bounds any data returned with the answer; ResendRefuseRedirect calls
  // nshandshake directly when it needs a smaller limit.
  return nshandshake(c, cd, data, 4096, outcome);
}

// `op` goes in and out: it is set to NSDO_DATA for the request, and on return holds what actually
// arrived, such as NSDO_EOF, NSDO_MARKER or NSDO_CONTROL.
int recvsome(nsconn* c, uint8_t* buf, size_t* len, int* op, int* flags = nullptr) {
  *op = NSDO_DATA;
  return nsdo(c, NSD_RECV, buf, len, op, flags);
}

// Client side that has been accepted by a scripted peer speaking `ver`.
int accepted(nsconn* c, Peer& p) {
  // Returns 0 only when the handshake ran and its outcome was NSR_ACCEPT; a REFUSE or REDIRECT
  // answer also yields -1.
  int out = -1;
  if (callto(c, p.port(), "(CONNECT_DATA=)", &out) != 0) return -1;
  return out == NSR_ACCEPT ? 0 : -1;
}

TEST(NsConnect, AcceptNegotiatesAndCarriesData) {
  Server s;
  // With the client offering 4096 below, the server's 2048 is the smaller value and becomes the
  // negotiated SDU.
  s.o.info.sdu = 2048;
  std::promise<std::string> got;
  s.start([&](nsconn& c) {
    uint8_t buf[64];
    size_t len = sizeof buf;
    int op = 0;
    ASSERT_EQ(recvsome(&c, buf, &len, &op), 0);
    got.set_value(std::string(reinterpret_cast<char*>(buf), len));
    const uint8_t reply[] = "pong";
    // nioqsn only queues the bytes; nioqfl writes them, so the client sees nothing before the
    // flush.
    ASSERT_EQ(nioqsn(&c, reply, 4, false), 0);
    ASSERT_EQ(nioqfl(&c), 0);
  });
  nsconn c;
  int out = -1;
  nsinfo info;
  info.sdu = 4096;
  // The null data pointer means no answer data is wanted; `info` carries the client's SDU of 4096.
  ASSERT_EQ(callto(&c, s.l.port, "(DESCRIPTION=(CONNECT_DATA=(SID=x)))", &out, nullptr, info), 0);
  EXPECT_EQ(out, NSR_ACCEPT);
  EXPECT_EQ(c.cxd->state, NSS_DATA);
  EXPECT_EQ(c.cxd->ver, NS_VERSION);
  EXPECT_EQ(c.cxd->sdu, 2048);  // the server's smaller SDU wins
  ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("ping"), 4, false), 0);
  ASSERT_EQ(nioqfl(&c), 0);
  EXPECT_EQ(got.get_future().get(), "ping");
  uint8_t buf[16];
  size_t len = sizeof buf;
  int op = 0;
  ASSERT_EQ(nioqrc(&c, buf, sizeof buf, &len, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "pong");
  // The server closes: end of file with the closing flag.
  len = sizeof buf;
  ASSERT_EQ(recvsome(&c, buf, &len, &op), 0);
  EXPECT_EQ(op, NSDO_EOF);
  // Once the peer's end has been seen, any further send fails with NSE_SENDEOF instead of writing.
  len = 1;
  op = NSDO_DATA;
  EXPECT_EQ(nsdo(&c, NSD_SEND, buf, &len, &op, nullptr), -1);
  EXPECT_EQ(c.err.ans, NSE_SENDEOF);
  nsdisc(&c);
  // Joined before reading s.cdata, which the accept thread fills.
  s.th.join();
  EXPECT_EQ(s.cdata, "(DESCRIPTION=(CONNECT_DATA=(SID=x)))");
}

// What the calling side makes of the ACCEPT it gets.
TEST(NsConnect, AcceptRules) {
  auto withpool = [] {
    Bytes b = nstest::accept(310);
    nstest::put16(b, 24, 5);  // pool value A without a pool address
    return b;
  };
  // Appends 16 identifier bytes, 0xC0 through 0xCF, then rewrites the 16-bit packet length at
  // offset 0 to the new size and sets byte 5 to 1.
  auto withcid = [] {
    Bytes b = nstest::accept(311);
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xC0 + i));
    nstest::put16(b, 0, static_cast<uint16_t>(b.size()));
    b[5] = 1;
    return b;
  };
  // A case with ans 0 must connect, and then sdu and opts give the negotiated values; otherwise
  // ans and ans2 are the expected error pair and the handshake must fail.
  struct {
    int no;
    Bytes ac;
    int ans, ans2;
    uint16_t sdu, opts;
  } cases[] = {
      {1, nstest::accept(311, NSO_HALFDUP), NSE_PROTOCOL, 0, 0, 0},
      {2, nstest::accept(203), NSE_PROTOCOL, NSE_VERSION, 0, 0},
      {3, nstest::accept(312), NSE_PROTOCOL, NSE_VERSION, 0, 0},
      {4, withpool(), NSE_PROTOCOL, 0, 0, 0},
      {5, nstest::accept(311, NSO_OOBOUT), 0, 0, 2048, NSO_OOBIN},  // held as the other bit
      {6, nstest::accept(311, 0, 100), 0, 0, 512, 0},               // a too small SDU
      {7, nstest::accept(311, 0, 4000), 0, 0, 4000, 0},
      {8, withcid(), 0, 0, 2048, 0},
  };
  for (const auto& k : cases) {
    std::promise<Bytes> next;
    {
      // The peer reads the CONNECT and sends the case's ACCEPT; only for a successful case does it
      // read one more packet, the "x" data packet, and hand it back.
      Peer p([&](Raw& r) {
        r.readpkt();
        r.sendall(k.ac);
        next.set_value(k.ans == 0 ? r.readpkt() : Bytes{});
      });
      nsconn c;
      int out = -1;
      nsinfo info;
      // A client SDU of 8192 stays above every SDU the cases offer, so the ACCEPT's value decides:
      // 4000 stays 4000, while 100 is raised to 512.
      info.sdu = 8192;
      int rc = callto(&c, p.port(), "(A=1)", &out, nullptr, info);
      if (k.ans != 0) {
        EXPECT_EQ(rc, -1) << k.no;
        EXPECT_EQ(c.err.ans, k.ans) << k.no;
        EXPECT_EQ(c.err.ans2, k.ans2) << k.no;
      } else {
        ASSERT_EQ(rc, 0) << k.no;
        EXPECT_EQ(c.cxd->sdu, k.sdu) << k.no;
        EXPECT_EQ(c.cxd->optneg, k.opts) << k.no;
        ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("x"), 1, false), 0);
        ASSERT_EQ(nioqfl(&c), 0);
      }
      // Closing inside the inner scope lets the Peer go before the future is read.
      nsclose(&c);
    }
    Bytes d = next.get_future().get();
    if (k.no == 8) {  // the identifier travels behind every later packet
      // 27 bytes: the 10-byte data header, the one byte "x" and the 16 identifier bytes.
      ASSERT_EQ(d.size(), 10u + 1 + 16);
      EXPECT_EQ(d[5], 1);
      // Offset 11 is the first byte after the header and the one data byte, so it holds the
      // identifier's first byte.
      EXPECT_EQ(d[11], 0xC0);
    }
  }
}

TEST(NsConnect, SduClampsAtOpen) {
  struct {
    long sdu;
    uint16_t want;
  } cases[] = {{0, 32767}, {100, 512}, {40000, 32767}, {8192, 8192}, {511, 512}, {32768, 32767}};
  // The server is never started, since nsopen alone runs no handshake and needs only the listening
  // port.
  Server s;
  for (const auto& k : cases) {
    nsgbl g;
    nsconn c;
    nsinfo info;
    info.sdu = k.sdu;
    ASSERT_EQ(nsopen(&g, &c, loop(s.l.port), info, nsopt{}), 0);
    EXPECT_EQ(c.cxd->sdu, k.want) << k.sdu;
    EXPECT_EQ(c.cxd->tdu, 32767);
    nsclose(&c);
  }
  // The supported options: the base set without half duplex, full duplex and the urgent
  // data bit from the transport, the calling-side bit; the open modes narrow it.
  struct {
    unsigned mode;
    uint16_t want;
  } sets[] = {{0, 0xFA3D}, {NSM_NO1000, 0xEA3D}, {NSM_MASK, 0xF801}};
  for (const auto& k : sets) {
    nsgbl g;
    nsconn c;
    nsopt o;
    o.mode = k.mode;
    ASSERT_EQ(nsopen(&g, &c, loop(s.l.port), nsinfo{}, o), 0);
    EXPECT_EQ(c.cxd->optsup, k.want) << k.mode;
    nsclose(&c);
  }
}

TEST(NsConnect, OpenRefusesBadRequests) {
  Server s;
  struct {
    int no;
    uint16_t version, opts, tchar;
    int ans, ans2;
  } cases[] = {
      {1, 299, NSO_DONTCARE, 0, NSE_BADARG, 0},
      {2, 312, NSO_DONTCARE, 0, NSE_BADARG, 0},
      {3, 0, 0x0007, 0, NSE_BADARG, NSE_OPTIONS},
      {4, 0, 0x0101, 0, NSE_BADARG, NSE_OPTIONS},
      {5, 0, 0x0040, 0, NSE_REFUSED, NSE_OPTIONS},  // outside the supported set
      {6, 0, NSO_DONTCARE, 0x0001, NSE_REFUSED, NSE_TCHAR},
  };
  for (const auto& k : cases) {
    nsgbl g;
    nsconn c;
    nsopt o;
    o.version = k.version;
    o.reqopts = k.opts;
    o.reqtchar = k.tchar;
    EXPECT_EQ(nsopen(&g, &c, loop(s.l.port), nsinfo{}, o), -1) << k.no;
    EXPECT_EQ(c.err.ans, k.ans) << k.no;
    EXPECT_EQ(c.err.ans2, k.ans2) << k.no;
    EXPECT_FALSE(c.cxd) << k.no;
  }
}

// Versions meet in the middle; the answering side refuses what it cannot speak.
TEST(NsConnect, VersionNegotiation) {
  struct {
    int no;
    uint16_t client, server;
    int want;  // negotiated version, or 0 when refused
  } cases[] = {{1, 308, 311, 308}, {2, 311, 305, 305}, {3, 300, 300, 300}};
  for (const auto& k : cases) {
    // A fresh server per case, because each Server accepts only one caller.
    Server s;
    s.o.opt.version = k.server;
    s.start();
    nsconn c;
    nsopt o;
    o.version = k.client;
    int out = -1;
    ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out, nullptr, {}, o), 0) << k.no;
    EXPECT_EQ(out, NSR_ACCEPT) << k.no;
    EXPECT_EQ(c.cxd->ver, k.want) << k.no;
    nsdisc(&c);
  }
  // A peer whose lowest version is above ours is refused with the version reason.
  nsgbl g;
  // A bare listener instead of Server, so the thread can check nsaccept's failure and the error it
  // records.
  nslsn l;
  nserr e;
  ASSERT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &e), 0);
  std::thread t([&] {
    nsconn sc;
    nslsnopt o;
    o.timeout_ms = 5000;
    EXPECT_EQ(nsaccept(&l, o, &sc, nullptr), -1);
    EXPECT_EQ(sc.err.ans, NSE_REFUSED);
    EXPECT_EQ(sc.err.ans2, NSE_VERSION);
  });
  // A raw socket lets the test send a hand-built CONNECT whose versions the normal open would
  // refuse.
  Raw r;
  r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ntaddr a = loop(l.port);
  ASSERT_EQ(::connect(r.fd, reinterpret_cast<const sockaddr*>(&a.sin), sizeof a.sin), 0);
  nscnpk k;
  k.ver = 400;
  // The lowest version 350 lies above anything the answering side speaks, so no common version
  // exists.
  k.lowver = 350;
  k.opts = NSO_DONTCARE;
  // nscnput writes the CONNECT body into the zeroed buffer and reports its end; the buffer is then
  // cut to that length, the length is stored at offset 0, and the packet type at byte 4.
  Bytes b(100, 0);
  size_t end = 0;
  ASSERT_EQ(nscnput(b, k, {}, &end), 0);
  b.resize(end);
  nstest::put16(b, 0, static_cast<uint16_t>(end));
  b[4] = NSPTCN;
  ASSERT_TRUE(r.sendall(b));
  Bytes rf = r.readpkt();
  ASSERT_GE(rf.size(), 12u);
  EXPECT_EQ(rf[4], NSPTRF);
  // The refuse reason travels as an offset from NSE_INTERNAL, the same mapping that makes a system
  // reason of 4 arrive as NSE_INTERNAL + 4 in ResendRefuseRedirect.
  EXPECT_EQ(rf[9], NSE_VERSION - NSE_INTERNAL);
  t.join();
  ::close(r.fd);
}

// A caller that connects and sends nothing does not hold the answering side.
TEST(NsConnect, SilentCallerTimesOut) {
  nsgbl g;
  nslsn l;
  nserr e;
  ASSERT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &e), 0);
  Raw r;
  r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ntaddr a = loop(l.port);
  ASSERT_EQ(::connect(r.fd, reinterpret_cast<const sockaddr*>(&a.sin), sizeof a.sin), 0);
  nslsnopt o;
  // The raw socket connects but sends nothing, so only this 200 ms limit ends nsaccept, which runs
  // on the test thread itself.
  o.timeout_ms = 200;
  nsconn c;
  EXPECT_EQ(nsaccept(&l, o, &c, nullptr), -1);
  EXPECT_EQ(c.err.ans, NSE_TIMEOUT);
  EXPECT_EQ(c.err.ans2, NSE_TRANSPORT);
  EXPECT_EQ(c.err.ntno, NTE_TIMEOUT);
  ::close(r.fd);
}

TEST(NsConnect, ResendRefuseRedirect) {
  // RESEND: the CONNECT goes again on the same transport.
  {
    Server s([](const nsconreq& q, nsansdec* d) {
      // The first CONNECT (resends 0) gets RESEND and the repeated one is accepted, so the caller
      // sees a plain ACCEPT.
      d->kind = q.resends == 0 ? NSANS_RESEND : NSANS_ACCEPT;
    });
    s.start();
    nsconn c;
    int out = -1;
    ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out), 0);
    EXPECT_EQ(out, NSR_ACCEPT);
    nsdisc(&c);
  }
  // REFUSE with a system reason and data.
  {
    Server s([](const nsconreq&, nsansdec* d) {
      d->kind = NSANS_REFUSE;
      d->ureason = 1;
      d->sreason = 4;
      d->data = "(ERR=12514)";
    });
    s.start();
    nsconn c;
    int out = -1;
    std::string data;
    // A refusal still completes the handshake with 0; the refusal shows in `out`, the returned
    // data and c.err.
    ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out, &data), 0);
    EXPECT_EQ(out, NSR_REFUSE);
    EXPECT_EQ(data, "(ERR=12514)");
    EXPECT_EQ(c.err.ans, NSE_REFUSED);
    EXPECT_EQ(c.err.ans2, NSE_INTERNAL + 4);
    EXPECT_EQ(c.cxd->state, NSS_REFUSED);
    nsclose(&c);
    s.th.join();
    // nsaccept returns 1 when its decision was to refuse.
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.c.err.ans, NSE_REFUSED);
  }
  // REDIRECT carries a descriptor.
  {
    Server s([](const nsconreq&, nsansdec* d) {
      d->kind = NSANS_REDIRECT;
      d->data = "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=1))";
    });
    s.start();
    nsconn c;
    int out = -1;
    std::string data;
    ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out, &data), 0);
    EXPECT_EQ(out, NSR_REDIRECT);
    EXPECT_EQ(data, "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=1))");
    nsclose(&c);
  }
  // Data larger than the caller's buffer.
  {
    Server s([](const nsconreq&, nsansdec* d) {
      d->kind = NSANS_REFUSE;
      // 300 bytes of refuse data against a 100-byte limit on the caller's side.
      d->data = std::string(300, 'r');
    });
    s.start();
    nsgbl g;
    nsconn c;
    int out = -1;
    // Opened directly rather than through callto, which always passes a 4096 limit.
    ASSERT_EQ(nsopen(&g, &c, loop(s.l.port), nsinfo{}, nsopt{}), 0);
    EXPECT_EQ(nshandshake(&c, "(A=1)", nullptr, 100, &out), -1);
    EXPECT_EQ(c.err.ans, NSE_TOOBIG);
    nsclose(&c);
  }
}

// The answering side refuses options it does not grant unless the caller does not care.
TEST(NsConnect, ServerRefusesOptions) {
  Server s;
  s.start();
  nsconn c;
  nsopt o;
  o.reqopts = NSO_CALLER;  // the calling-side bit, which an answering side never grants
  int out = -1;
  // The handshake itself succeeds; the refusal comes back as the outcome with NSE_OPTIONS as the
  // secondary reason.
  ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out, nullptr, {}, o), 0);
  EXPECT_EQ(out, NSR_REFUSE);
  EXPECT_EQ(c.err.ans2, NSE_OPTIONS);
  nsclose(&c);
}

TEST(NsConnect, LongConnectDataTravelsAsData) {
  for (size_t n : {230u, 231u, 1500u}) {
    const std::string cd(n, 'q');
    std::vector<size_t> lens;
    {
      Peer p([&](Raw& r) {
        Bytes cn = r.readpkt();
        ASSERT_GE(cn.size(), 26u);
        // The 16-bit field at offset 24 of the CONNECT holds the full connect-data length even
        // when the data travels in separate packets.
        EXPECT_EQ(get16(cn, 24), n);
        lens.push_back(cn.size());
        // Up to NS_CDINLINE bytes ride inside the CONNECT; the expected lengths show 230 inline
        // and 231 sent apart, so longer data arrives in data packets whose payload is the size
        // less NS_DATAHDR.
        size_t got = n <= NS_CDINLINE ? n : 0;
        while (got < n) {
          Bytes d = r.readpkt();
          ASSERT_EQ(d[4], NSPTDA);
          lens.push_back(d.size());
          got += d.size() - NS_DATAHDR;
        }
        r.sendall(nstest::accept(311));
      });
      nsconn c;
      int out = -1;
      ASSERT_EQ(callto(&c, p.port(), cd, &out), 0);
      // During connect data the send size is smaller than the negotiated one, as the 512-byte
      // packets below show.
      EXPECT_EQ(c.cxd->sendsize, 2048);  // restored after the connect data
      nsclose(&c);
    }
    if (n == 230) {
      EXPECT_EQ(lens, (std::vector<size_t>{58 + 230}));
    }
    if (n == 231) {
      EXPECT_EQ(lens, (std::vector<size_t>{58, 241}));
    }
    if (n == 1500) {
      // 1500 bytes split as 502 + 502 + 496 behind 10-byte headers, after a 58-byte CONNECT
      // without inline data.
      EXPECT_EQ(lens, (std::vector<size_t>{58, 512, 512, 506}));
    }
  }
  // And the answering side puts it back together.
  Server s;
  s.start();
  nsconn c;
  int out = -1;
  const std::string cd(700, 'z');
  // 700 bytes exceed the inline limit, so the answering side must join the data packets to fill
  // cdata.
  ASSERT_EQ(callto(&c, s.l.port, cd, &out), 0);
  nsdisc(&c);
  s.th.join();
  EXPECT_EQ(s.cdata, cd);
}

TEST(NsData, SendSplitsAtSduAndFlushes) {
  std::vector<size_t> lens;
  {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(311, 0, 2048));
      for (int i = 0; i < 3; ++i) lens.push_back(r.readpkt().size());
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    std::vector<uint8_t> big(5000, 7);
    ASSERT_EQ(nioqsn(&c, big.data(), big.size(), false), 0);
    // With SDU 2048 each packet carries 2038 bytes: two full packets take 4076 of the 5000 bytes,
    // leaving 924 buffered.
    EXPECT_EQ(c.cxd->sfill, 924u);  // the last part waits for the flush
    ASSERT_EQ(nioqfl(&c), 0);
    ASSERT_EQ(nioqfl(&c), 0);  // nothing buffered: nothing written
    nsclose(&c);
  }
  // The flushed rest is 924 + 10 header bytes = 934.
  EXPECT_EQ(lens, (std::vector<size_t>{2048, 2048, 934}));
}

TEST(NsData, PreparedBufferIsOnePacket) {
  std::vector<size_t> lens;
  {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(311, 0, 512));
      for (int i = 0; i < 2; ++i) lens.push_back(r.readpkt().size());
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    // These two bytes stay buffered ahead of the prepared packet.
    ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("ab"), 2, false), 0);
    std::vector<uint8_t> b(503, 1);
    size_t len = b.size();
    int op = NSDO_PREP;
    EXPECT_EQ(nsdo(&c, NSD_SEND, b.data(), &len, &op, nullptr), -1);  // beyond the SDU
    EXPECT_EQ(c.err.ans2, NSE_TOOBIG);
    // 502 is the largest prepared payload that fits an SDU of 512 behind the 10-byte header.
    len = 502;
    ASSERT_EQ(nsdo(&c, NSD_SEND, b.data(), &len, &op, nullptr), 0);
    nsclose(&c);
  }
  // 12 = 10 header bytes + "ab".
  EXPECT_EQ(lens, (std::vector<size_t>{12, 512}));  // the buffered bytes go first
}

// The command loop's signal ends a session wait with the interrupted error.
TEST(NsData, InterruptedReceive) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(311));
      r.readpkt();  // until the client goes
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    // Registers the pipe's read end as the interrupt source; the byte written next makes it
    // readable, which ends the blocked receive.
    ntsetintr(fds[0]);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    uint8_t b[4];
    size_t len = sizeof b;
    EXPECT_EQ(nioqrc(&c, b, sizeof b, &len, false), NSE_INTR);
    EXPECT_EQ(c.err.ans2, NSE_TRANSPORT);
    EXPECT_EQ(c.err.ntno, NTE_INTR);
    // Clears the interrupt source so later tests are not interrupted.
    ntsetintr(-1);
    nsclose(&c);
  }
  close(fds[0]);
  close(fds[1]);
}

// `got` starts at 0 so a failed or empty receive yields an empty string; the receive's result code
// goes to `rc` when asked for.
std::string recvstr(nsconn* c, int* rc = nullptr) {
  uint8_t b[64];
  size_t got = 0;
  int r = nioqrc(c, b, sizeof b, &got, false);
  if (rc != nullptr) *rc = r;
  return std::string(reinterpret_cast<char*>(b), got);
}

// Break and reset in band between the two sides, through the two-task entries: the rows
// in flight are dropped and the next exchange starts clean.
TEST(NsData, BreakAndReset) {
  Server s;
  s.start([](nsconn& c) {
    EXPECT_EQ(recvstr(&c), "run");
    for (const char* row : {"row1", "row2", "row3"})
      EXPECT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>(row), 4, true), 0);
    int rc = 0;
    recvstr(&c, &rc);
    // The client's break ends the server's receive with NIO_BREAKRCVD, and nioqts then reports the
    // same pending break.
    EXPECT_EQ(rc, NIO_BREAKRCVD);
    EXPECT_EQ(nioqts(&c), NIO_BREAKRCVD);
    // The server echoes the break and resets, after which normal exchange resumes with "next".
    EXPECT_EQ(nioqbr(&c), 0);
    EXPECT_EQ(nioqrs(&c), 0);
    EXPECT_EQ(recvstr(&c), "next");
    EXPECT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("ok"), 2, true), 0);
  });
  nsconn c;
  int out = -1;
  ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out), 0);
  // A null handle is rejected with NIO_NOTOPEN before the callback is looked at.
  EXPECT_EQ(nioqwa(nullptr, nullptr, nullptr), NIO_NOTOPEN);
  int calls = 0;
  // nioqwa keeps calling the callback while it returns 1: calls one and two return 1, the third
  // returns 0, so the wait ends after exactly 3 calls.
  auto cb = [](void* a, int) { return ++*static_cast<int*>(a) < 3 ? 1 : 0; };
  EXPECT_EQ(nioqwa(&c, cb, &calls), 0);
  EXPECT_EQ(calls, 3);
  uint8_t b[8];
  // Preset to 9 so the check below shows nioqrc writes 0 when it would block.
  size_t got = 9;
  // Nothing has arrived yet, since the server waits for "run", so this receive returns
  // NIO_WOULDBLOCK at once.
  EXPECT_EQ(nioqrc(&c, b, sizeof b, &got, true), NIO_WOULDBLOCK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("run"), 3, true), 0);
  EXPECT_EQ(recvstr(&c), "row1");
  // The break is sent after the first row, while row2 and row3 may still be in flight.
  ASSERT_EQ(nioqbr(&c), 0);
  int rc = 0;
  while (rc == 0) recvstr(&c, &rc);  // the rest of the rows, then the echoed break
  EXPECT_EQ(rc, NIO_BREAKRCVD);
  ASSERT_EQ(nioqrs(&c), 0);
  // After the reset no break is pending on this side either.
  EXPECT_EQ(nioqts(&c), 0);
  ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("next"), 4, true), 0);
  EXPECT_EQ(recvstr(&c), "ok");
  EXPECT_EQ(nioqds(&c), 0);
  s.th.join();
  // The server reaches rc 0 only if its whole break-and-reset script ran.
  EXPECT_EQ(s.rc, 0);
}

// The entries fill the two-task layer's I/O vector as they are.
TEST(NsData, FillsTheTwoTaskVector) {
  Server s;
  s.start([](nsconn& c) {
    EXPECT_EQ(recvstr(&c), "hello");
    EXPECT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("back"), 4, true), 0);
  });
  nsconn c;
  int out = -1;
  ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out), 0);
  // Each entry is stored as it stands, and `hdl` is the handle every entry receives as its first
  // argument.
  niotniov iov;
  iov.hdl = &c;
  iov.nioqsn = nioqsn;
  iov.nioqrc = nioqrc;
  iov.nioqwa = nioqwa;
  iov.nioqbr = nioqbr;
  iov.nioqts = nioqts;
  iov.nioqrs = nioqrs;
  iov.nioqds = nioqds;
  iov.nioqfl = nioqfl;
  // Two queued writes go out together on one flush, so the server's single receive sees "hello".
  ASSERT_EQ(iov.nioqsn(iov.hdl, reinterpret_cast<const uint8_t*>("hel"), 3, false), 0);
  ASSERT_EQ(iov.nioqsn(iov.hdl, reinterpret_cast<const uint8_t*>("lo"), 2, false), 0);
  ASSERT_EQ(iov.nioqfl(iov.hdl), 0);
  uint8_t b[8];
  size_t got = 0;
  ASSERT_EQ(iov.nioqrc(iov.hdl, b, sizeof b, &got, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), got), "back");
  got = 0;
  EXPECT_EQ(iov.nioqrc(iov.hdl, b, sizeof b, &got, false), NIO_EOF);  // the server closed
  EXPECT_EQ(iov.nioqds(iov.hdl), 0);
  // After nioqds the handle counts as not open, so a send returns NIO_NOTOPEN.
  EXPECT_EQ(iov.nioqsn(iov.hdl, b, 1, true), NIO_NOTOPEN);
}

TEST(NsData, ConfirmationAnsweredBeforeDelivery) {
  std::promise<Bytes> conf;
  Peer p([&](Raw& r) {
    r.readpkt();
    r.sendall(nstest::accept(311));
    // The flag word 0x0080 on this data packet is what the client reports as NSDF_CONFIRM.
    r.sendall(nstest::pkt(NSPTDA, {0x00, 0x80, 'h', 'i'}));
    conf.set_value(r.readpkt());
  });
  nsconn c;
  ASSERT_EQ(accepted(&c, p), 0);
  uint8_t buf[8];
  size_t len = sizeof buf;
  int op = 0, flags = 0;
  ASSERT_EQ(recvsome(&c, buf, &len, &op, &flags), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "hi");
  EXPECT_EQ(flags, NSDF_CONFIRM);
  Bytes ack = conf.get_future().get();
  // The confirmation is a bare 10-byte data packet whose flag word at offset 8 is NSDF_CONFIRMED,
  // read by the peer after the client has taken "hi".
  ASSERT_EQ(ack.size(), 10u);
  EXPECT_EQ(ack[4], NSPTDA);
  EXPECT_EQ(get16(ack, 8), NSDF_CONFIRMED);
  nsclose(&c);
}

TEST(NsData, MarkersBothLayouts) {
  for (uint16_t ver : {304, 311}) {
    std::promise<Bytes> sent;
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(ver));
      sent.set_value(r.readpkt());
      // Below version 305 a marker body is {type, value}; from 305 on it is {type, 0, value},
      // which the expected sizes 10 and 11 bear out.
      Bytes mk = ver < 305 ? nstest::pkt(NSPTMK, {1, 0x42}) : nstest::pkt(NSPTMK, {1, 0, 0x42});
      r.sendall(mk);
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    uint8_t two[2] = {1, 2};
    size_t len = 2;
    int op = NSDO_MARKER;
    // A marker carries a single byte, so two bytes fail with NSE_BADARG and NSE_TOOBIG.
    EXPECT_EQ(nsdo(&c, NSD_SEND, two, &len, &op, nullptr), -1);
    EXPECT_EQ(c.err.ans, NSE_BADARG);
    EXPECT_EQ(c.err.ans2, NSE_TOOBIG);
    ASSERT_EQ(nioqsm(&c, 0x33), 0);
    Bytes mk = sent.get_future().get();
    ASSERT_EQ(mk.size(), ver < 305 ? 10u : 11u) << ver;
    EXPECT_EQ(mk[8], 1);
    EXPECT_EQ(mk[ver < 305 ? 9 : 10], 0x33);
    uint8_t buf[4];
    len = sizeof buf;
    int flags = -1;
    // On a marker, op becomes NSDO_MARKER, flags carries the marker type (1 here) and the buffer
    // holds its one value byte.
    ASSERT_EQ(recvsome(&c, buf, &len, &op, &flags), 0);
    EXPECT_EQ(op, NSDO_MARKER);
    EXPECT_EQ(flags, 1);
    ASSERT_EQ(len, 1u);
    EXPECT_EQ(buf[0], 0x42);
    nsclose(&c);
  }
}

// A data marker follows the data given before it; an attention marker overtakes it.
TEST(NsData, MarkerOrdering) {
  std::vector<Bytes> got;
  {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(311));
      for (int i = 0; i < 3; ++i) got.push_back(r.readpkt());
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("abc"), 3, false), 0);
    // Sending the data marker first writes out the buffered "abc", which arrives as a 13-byte
    // packet (10 + 3).
    ASSERT_EQ(nioqsm(&c, 1), 0);
    // Of the three packets the peer reads, none carries these bytes: the attention marker goes out
    // ahead of them.
    ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("lost"), 4, false), 0);
    uint8_t b = 2;
    size_t len = 1;
    int op = NSDO_ATTN;
    ASSERT_EQ(nsdo(&c, NSD_SEND, &b, &len, &op, nullptr), 0);
    nsclose(&c);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][4], NSPTDA);
  EXPECT_EQ(got[0].size(), 13u);
  EXPECT_EQ(got[1][4], NSPTMK);
  EXPECT_EQ(got[1][8], 1);
  EXPECT_EQ(got[2][4], NSPTMK);
  EXPECT_EQ(got[2][8], 2);
  // Type 2 at byte 8 and value 2 at byte 10, in the three-byte layout of version 311.
  EXPECT_EQ(got[2][10], 2);
}

TEST(NsData, ControlByPeerVersion) {
  for (uint16_t ver : {308, 311}) {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(ver));
      // A control packet whose body carries the value 0x1234.
      r.sendall(nstest::pkt(NSPTCNL, {0, 2, 0x12, 0x34}));
      r.sendall(nstest::pkt(NSPTDA, {0, 0, 'z'}));
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0);
    uint8_t buf[4];
    size_t len = sizeof buf;
    int op = 0;
    ASSERT_EQ(recvsome(&c, buf, &len, &op), 0);
    // The control packet is reported with no data in both versions; only a peer at 309 or above
    // sets poola from it, so 308 leaves 0.
    EXPECT_EQ(op, NSDO_CONTROL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(c.cxd->poola, ver >= 309 ? 0x1234 : 0) << ver;
    len = sizeof buf;
    ASSERT_EQ(recvsome(&c, buf, &len, &op), 0);
    EXPECT_EQ(op, NSDO_DATA);
    EXPECT_EQ(buf[0], 'z');
    nsclose(&c);
  }
}

// Bad input from the peer after ACCEPT: one case per failure, each with its number.
TEST(NsData, ReceiveFailures) {
  Bytes longer = nstest::pkt(NSPTDA, {0, 0});
  // The length field says 3000 while only 10 bytes follow, more than the receiving buffer.
  nstest::put16(longer, 0, 3000);
  Bytes badhck = nstest::pkt(NSPTDA, {0, 0, 'a'});
  // Any nonzero value at offset 6 is expected to fail with NSE_CHECKSUM, since no checksum was
  // negotiated.
  nstest::put16(badhck, 6, 0x1234);
  struct {
    int no;
    Bytes send;
    bool close;
    int ans, ans2, ntno;
  } cases[] = {
      {1, {0, 7, 0, 0, 6, 0, 0, 0}, false, NSE_BADPKT, 0, 0},  // length 7
      {2, longer, false, NSE_BADPKT, 0, 0},                    // longer than the buffer
      {3, nstest::pkt(20, {}), false, NSE_BADPKT, 0, 0},       // type 20
      {4, badhck, false, NSE_CHECKSUM, 0, 0},
      {5, nstest::pkt(NSPTEND, {}), false, NSE_EOF, NSE_TRANSPORT, NTE_EOF},
      {6, {}, true, NSE_EOF, NSE_TRANSPORT, NTE_EOF},  // the peer just goes away
      {7, nstest::pkt(NSPTRS, {}), false, NSE_PROTOCOL, 0, 0},
      {8, nstest::pkt(NSPTDA, {0, 1}), false, NSE_PROTOCOL, 0, 0},  // half-duplex turn
      {9, nstest::pkt(NSPTMK, {1}), false, NSE_BADPKT, 0, 0},       // marker too short
      {10, nstest::pkt(NSPTCNL, {0, 2, 1}), false, NSE_BADPKT, 0, 0},
  };
  for (const auto& k : cases) {
    Peer p([&](Raw& r) {
      r.readpkt();
      r.sendall(nstest::accept(311));
      if (!k.close) r.sendall(k.send);
      if (!k.close) r.readpkt();  // hold the connection until the client is done
    });
    nsconn c;
    ASSERT_EQ(accepted(&c, p), 0) << k.no;
    uint8_t buf[8];
    size_t len = sizeof buf;
    int op = 0;
    // Each case must fail the first receive after ACCEPT, with ans, ans2 and the transport number
    // recorded in c.err.
    EXPECT_EQ(recvsome(&c, buf, &len, &op), -1) << k.no;
    EXPECT_EQ(c.err.ans, k.ans) << k.no;
    EXPECT_EQ(c.err.ans2, k.ans2) << k.no;
    EXPECT_EQ(c.err.ntno, k.ntno) << k.no;
    nsclose(&c);
  }
}

TEST(NsData, OperationChecks) {
  Server s;
  nsgbl g;
  nsconn c;
  // Opened but without a handshake, so the connection is not yet in the data state.
  ASSERT_EQ(nsopen(&g, &c, loop(s.l.port), nsinfo{}, nsopt{}), 0);
  uint8_t b[4] = {};
  size_t len = 1;
  int op = NSDO_DATA;
  // The state is checked with a valid op; ops 0 and 20 then fail as bad arguments instead.
  EXPECT_EQ(nsdo(&c, NSD_SEND, b, &len, &op, nullptr), -1);  // not connected yet
  EXPECT_EQ(c.err.ans, NSE_BADSTATE);
  EXPECT_EQ(c.err.ans2, NSE_NOTINSTATE);
  for (int bad : {0, 20}) {
    op = bad;
    EXPECT_EQ(nsdo(&c, NSD_SEND, b, &len, &op, nullptr), -1);
    EXPECT_EQ(c.err.ans, NSE_BADARG);
    EXPECT_EQ(c.err.ans2, NSE_BADOP);
  }
  nsclose(&c);
}

TEST(NsData, ChecksumsBothWays) {
  Server s;
  std::promise<std::string> got;
  s.start([&](nsconn& c) {
    uint8_t buf[64];
    size_t len = sizeof buf;
    int op = 0;
    EXPECT_EQ(recvsome(&c, buf, &len, &op), 0);
    got.set_value(std::string(reinterpret_cast<char*>(buf), len));
  });
  nsconn c;
  nsopt o;
  // NSO_DONTCARE lets the connect go ahead even if checksums were not granted.
  o.reqopts = NSO_PKTCK | NSO_DONTCARE;
  int out = -1;
  ASSERT_EQ(callto(&c, s.l.port, "(A=1)", &out, nullptr, {}, o), 0);
  // Asking for packet checksums also brings header checksums into the negotiated set.
  EXPECT_EQ(c.cxd->optneg & (NSO_PKTCK | NSO_HDRCK), NSO_PKTCK | NSO_HDRCK);
  ASSERT_EQ(nioqsn(&c, reinterpret_cast<const uint8_t*>("sum"), 3, false), 0);
  ASSERT_EQ(nioqfl(&c), 0);
  EXPECT_EQ(got.get_future().get(), "sum");
  nsdisc(&c);
}

}  // namespace
