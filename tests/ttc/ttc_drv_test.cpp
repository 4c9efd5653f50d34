// Round trip, driver and marshaller against a scripted peer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "peer.h"
#include "ttc/ttc.h"

namespace {

bytes prorequest() {
  return msg().u8(1).raw({6, 5, 4, 3, 2, 1, 0}).text("SVR4-be-8.1.0").u8(0);
}

bytes dtyrequest() {
  bytes r = msg().u8(2).u16(0).u16(0).u8(1).u8(TTCCAPEOCS | TTCCAPREP | TTCCAPROWS);
  const bytes d = dtyreply();  // the same pairs, behind type and count
  r.insert(r.end(), d.begin() + 1, d.end());
  return r;
}

struct Drv : ::testing::Test {
  hstctx h;
  peer p;
  std::vector<ttcfld> cs = std::vector<ttcfld>(32);

  void SetUp() override {
    p.attach(h);
    ttcextalloc(h);
    h.flags |= HSTCON;
  }
  // Runs a commit that also performs both negotiations.
  void negotiate() {
    p.reply(proreply6());
    p.reply(dtyreply());
    p.reply(okmsg());
    ASSERT_EQ(upirtr(&h, opi::commit, cs), 0);
    p.requests.clear();
  }
};

TEST_F(Drv, FirstCallNegotiatesThenCommitIsThreeBytes) {
  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, opi::commit, cs), 0);
  ASSERT_EQ(p.requests.size(), 3u);
  EXPECT_EQ(p.requests[0], prorequest());
  EXPECT_EQ(p.requests[0].size(), 22u);
  EXPECT_EQ(p.requests[1], dtyrequest());
  EXPECT_EQ(p.requests[2], (bytes{3, 14, 1}));
  EXPECT_EQ(h.ver, 6);
  EXPECT_TRUE(h.sameplat);
  EXPECT_EQ(h.fd.maxrows, 10);
  EXPECT_TRUE(h.flags & HSTNEGDONE);
  EXPECT_EQ(h.mix[piefun], TTCMCLR);
  EXPECT_EQ(h.mix[piechr], TTCMCLR);
  EXPECT_EQ(h.mix[pieub4], std::endian::native == std::endian::big ? TTCMCLR : TTCMI2U);
  EXPECT_EQ(h.mix[pieoer], TTCMOER);
  EXPECT_EQ(h.mix[pieoac], TTCMOAC);
  EXPECT_EQ(h.mix[pierxh], TTCMRXH);

  // Negotiation happens once per connection.
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, opi::rollback, cs), 0);
  EXPECT_EQ(p.requests.back(), (bytes{3, 15, 2}));
}

TEST_F(Drv, DifferentRepresentationLeavesNoMethod) {
  bytes d = dtyreply();
  d[14] = 2;  // the server's code for index 26 (u32) differs
  p.reply(proreply6());
  p.reply(d);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);  // a commit has no u32 fields
  EXPECT_EQ(h.mix[pieub4], 0);
  EXPECT_EQ(h.mix[pieoer], 0);  // nor can records built of them travel
  cs[ttcf::cls::cursor] = ttcfld::num(1);
  EXPECT_EQ(upirtr(&h, opi::close, cs), TTCENOMTH);
}

TEST_F(Drv, NoCommonVersion) {
  bytes pr = msg().u8(1).raw({9, 0}).text("OTHER").u8(0);
  p.reply(pr);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCENOVER);
  EXPECT_FALSE(h.flags & HSTNEGDONE);
}

TEST_F(Drv, SequenceByteWraps) {
  negotiate();
  h.seq = 254;
  p.reply(okmsg());
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, opi::commit, cs), 0);
  ASSERT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(p.requests[0][2], 255);
  EXPECT_EQ(p.requests[1][2], 0);
}

TEST_F(Drv, MarshallingChecks) {
  negotiate();
  struct Case {
    int n;
    std::uint8_t fn;
    std::vector<std::int64_t> vals;  // numeric fields, from 0
    int rc;
    int bad;
  };
  const Case cases[] = {
      {1, 0, {}, TTCEBADFN, 0},
      {2, 141, {}, TTCEBADFN, 0},
      {3, 1, {}, TTCETABLE, 0},             // a code not in use
      {4, opi::close, {0}, TTCEBADCUR, 1},  // close cursor 0
      {5, opi::fetch, {1, 0}, TTCEREQ, 2},  // fetch of 0 rows
      {6, opi::fetch, {1, -3}, TTCEREQ, 2},
      {7, opi::fetch, {1, 40000}, TTCEBOUND, 2},
      {8, opi::open, {0, 70000}, TTCEBOUND, 2},  // open options beyond their bound
      {9, opi::describe_array, {1, 0, 0, 960}, TTCEBADSEL, 2},
      {10, opi::define, {1, 1, 0, 4, 0}, TTCEPOSVAL, 5},  // define of type 0
  };
  for (const auto& c : cases) {
    std::vector<ttcfld> f(32);
    for (std::size_t i = 0; i < c.vals.size(); ++i) f[i] = ttcfld::num(c.vals[i]);
    int bad = 0;
    h.wbuf.clear();
    EXPECT_EQ(ttcpip(h, c.fn, f, TTCSEND, nullptr, &bad), c.rc) << "case " << c.n;
    EXPECT_EQ(bad, c.bad) << "case " << c.n;
    EXPECT_TRUE(h.wbuf.empty()) << "case " << c.n;
    // Through the round trip nothing of the call reaches the network.
    EXPECT_EQ(upirtr(&h, c.fn, f), c.rc) << "case " << c.n;
    EXPECT_TRUE(p.requests.empty()) << "case " << c.n;
    EXPECT_EQ(h.ret.rc, c.rc);
  }
}

TEST_F(Drv, TextLengthMinusOneSendsStringLength) {
  negotiate();
  const char* text = "select 1 from dual";
  cs[ttcf::osq::cursor] = ttcfld::num(5);
  cs[ttcf::osq::text] = ttcfld::src(text);
  cs[ttcf::osq::textl] = ttcfld::num(-1);
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, opi::parse, cs), 0);
  const bytes want = msg().u8(3).u8(3).u8(2).u32(5).u32(1).u32(18).text(text);
  EXPECT_EQ(p.requests.at(0), want);
}

TEST_F(Drv, UnknownReplyTypeIsProtocolViolation) {
  negotiate();
  p.reply(msg().u8(0x63).raw(okmsg()));
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEPROTO);
  // The rest of that reply is dropped; the next call reads its own.
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
}

TEST_F(Drv, ErrorRecordEndsCallAndKeepsServerText) {
  negotiate();
  const std::string text = "ARD-00942: table or view does not exist\n";
  p.reply(errmsg(942, 3, text));
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 942);
  EXPECT_EQ(h.ret.rc, 942);
  EXPECT_EQ(h.ret.rows, 3u);
  EXPECT_EQ(h.msglen, text.size());
  EXPECT_STREQ(h.msgbuf(), text.c_str());

  // A caller's small message buffer gets the text cut and terminated.
  char small[8];
  h.msgp = small;
  h.msgsz = sizeof small;
  p.reply(errmsg(942, 0, text));
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 942);
  EXPECT_STREQ(small, "ARD-009");
  EXPECT_EQ(h.msglen, 7u);
}

TEST_F(Drv, WarningAndReplyArrivingInPieces) {
  negotiate();
  const bytes whole = msg().u8(15).u16(24344).u16(4).text("warn").raw(errmsg(0, 1));
  for (std::uint8_t b : whole) p.reply(bytes{b});  // one byte per receive
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(h.warnno, 24344);
  EXPECT_EQ(h.warning, "warn");
  EXPECT_EQ(h.ret.rows, 1u);
}

TEST_F(Drv, NonBlockingResumeAndPendingCall) {
  negotiate();
  h.flags |= HSTNBLK;
  cs[ttcf::fch::cursor] = ttcfld::num(1);
  cs[ttcf::fch::rows] = ttcfld::num(1);
  const bytes reply = errmsg(1403, 0);
  const bytes fetchreq = msg().u8(3).u8(5).u8(2).u32(1).u32(1).u32(0).u32(0);
  p.reply(bytes(reply.begin(), reply.begin() + 10));
  p.reply({});  // would block
  EXPECT_EQ(upirtr(&h, opi::fetch, cs), TTCEWBLK);
  EXPECT_EQ(h.ext->actfn, 5);
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], fetchreq);  // an empty access block without defines

  std::vector<ttcfld> other(32);
  EXPECT_EQ(upirtr(&h, opi::commit, other), TTCEPENDING);
  EXPECT_EQ(h.ext->actfn, 5);
  EXPECT_EQ(p.requests.size(), 1u);

  p.reply(bytes(reply.begin() + 10, reply.end()));
  EXPECT_EQ(upirtr(&h, opi::fetch, cs), 1403);
  EXPECT_EQ(h.ext->actfn, 0);
  EXPECT_EQ(p.requests.size(), 1u);  // resumed, not sent again
}

// A call sent ahead: its request goes out at once, its reply waits on the
// channel for its receiving half; any other call meanwhile is refused before a
// byte of it is sent, and so is a receive without a call sent ahead.
TEST_F(Drv, CallSentAheadIsReadByItsOwnReceive) {
  negotiate();
  cs[ttcf::fch::cursor] = ttcfld::num(1);
  cs[ttcf::fch::rows] = ttcfld::num(1);
  ttcctx ahead;
  EXPECT_EQ(upirtrc(&h, opi::fetch, cs, &ahead, nullptr, TTCFRECV), TTCEINTERNAL);
  EXPECT_EQ(p.requests.size(), 0u);
  p.reply(errmsg(1403, 7));
  EXPECT_EQ(upirtrc(&h, opi::fetch, cs, &ahead, nullptr, TTCFSEND), 0);
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0][1], opi::fetch);
  EXPECT_EQ(h.ext->pend, &ahead);
  std::vector<ttcfld> other(32);
  EXPECT_EQ(upirtr(&h, opi::commit, other), TTCEPENDING);
  EXPECT_EQ(upirtrc(&h, opi::fetch, cs, nullptr, nullptr, TTCFRECV), TTCEPENDING);
  EXPECT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(upirtrc(&h, opi::fetch, cs, &ahead, nullptr, TTCFRECV), 1403);
  EXPECT_EQ(h.ret.rows, 7u);
  EXPECT_EQ(h.ext->pend, nullptr);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, other), 0);
  EXPECT_EQ(p.requests.size(), 2u);
}

TEST_F(Drv, SendThatWouldBlockIsRetriedOnResume) {
  negotiate();
  h.flags |= HSTNBLK;
  cs[ttcf::fch::cursor] = ttcfld::num(1);
  cs[ttcf::fch::rows] = ttcfld::num(1);
  p.snerr.push_back(TTCEWBLK);
  EXPECT_EQ(upirtr(&h, opi::fetch, cs), TTCEWBLK);
  EXPECT_TRUE(p.requests.empty());
  p.reply(errmsg(1403));
  EXPECT_EQ(upirtr(&h, opi::fetch, cs), 1403);
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], bytes(msg().u8(3).u8(5).u8(2).u32(1).u32(1).u32(0).u32(0)));

  // A send that fails for good leaves nothing behind for the next call.
  p.snerr.push_back(TTCEEOF);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEEOF);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(p.requests.back(), (bytes{3, 14, 4}));
}

TEST_F(Drv, DriveRoundAskedNotToWait) {
  negotiate();
  ttcctx c;
  c.hst = &h;
  c.fn = opi::commit;
  c.cs = cs;
  p.reply({});
  for (int i = 0; i < 10 && ttcdrv(&c, TTCDRVNB); ++i) {
  }
  EXPECT_EQ(h.ret.rc, TTCEWBLK);
  EXPECT_TRUE(p.lastnb);
  EXPECT_FALSE(h.flags & (HSTDRVNB | HSTDRVACT));
  p.reply(okmsg());
  for (int i = 0; i < 10 && ttcdrv(&c, 0); ++i) {
  }
  EXPECT_EQ(h.ret.rc, 0);
  EXPECT_FALSE(p.lastnb);
  EXPECT_EQ(p.requests.size(), 1u);
}

TEST_F(Drv, BreakResetAndEndOfFile) {
  negotiate();
  p.rcerr.push_back(TTCEBREAK);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCECANCEL);
  EXPECT_EQ(p.resets, 1);

  p.resetrc = TTCEEOF;
  p.rcerr.push_back(TTCEBREAK);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEEOF);

  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEEOF);  // nothing more arrives
  EXPECT_EQ(p.disconnects, 1);
}

// A wait given up (the process is being stopped) leaves the call's reply on its
// way: a break goes out at once, and the reset that drops the rest of that reply
// comes before the next call is sent, when waiting is possible again.
TEST_F(Drv, InterruptedWaitBreaksThenResetsBeforeTheNextCall) {
  negotiate();
  p.rcerr.push_back(TTCEINTR);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCECANCEL);
  EXPECT_EQ(p.breaks, 1);
  EXPECT_EQ(p.resets, 0);
  ASSERT_EQ(p.requests.size(), 1u);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(p.resets, 1);
  EXPECT_EQ(p.requests.size(), 2u);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(p.resets, 1);  // once is enough

  // A reset that meets the end of the channel fails the next call unsent.
  p.rcerr.push_back(TTCEINTR);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCECANCEL);
  p.resetrc = TTCEEOF;
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEEOF);
  EXPECT_EQ(p.requests.size(), 4u);
  EXPECT_EQ(p.disconnects, 1);

  // A break that cannot be sent is the channel's failure, and nothing waits
  // for a reset.
  p.resetrc = 0;
  p.breakrc = 12152;
  p.rcerr.push_back(TTCEINTR);
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 12152);
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::commit, cs), 0);
  EXPECT_EQ(p.resets, 2);
}

TEST_F(Drv, ContextChecks) {
  hstctx fresh;
  EXPECT_EQ(upirtr(&fresh, opi::commit, cs), TTCENOTCON);
  EXPECT_EQ(fresh.ret.rc, TTCENOTCON);

  hstctx noext;
  noext.flags |= HSTCON;
  EXPECT_EQ(upirtr(&noext, opi::commit, cs), TTCENOEXT);

  p.open = false;
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCENOTOPEN);

  // A nested call while the driver runs is refused without touching it.
  h.flags |= HSTDRVACT;
  EXPECT_EQ(upirtr(&h, opi::commit, cs), TTCEINTERNAL);
  EXPECT_EQ(h.ext->ierr, "ttcdrv-recursivecall");
  ttcctx c;
  c.hst = &h;
  EXPECT_EQ(ttcdrv(&c, 0), 0);
  EXPECT_EQ(h.ret.rc, TTCEINTERNAL);
}

// A logon code may run on a context that is not connected yet: the call sets
// the context up, and a failure takes it back down.
TEST(Connecting, LogonSetsUpOrReleasesTheContext) {
  hstctx h;
  peer p;
  p.attach(h);
  std::vector<ttcfld> c(26);
  c[ttcf::lon2::user] = ttcfld::src("U");
  c[ttcf::lon2::userl] = ttcfld::num(1);
  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(errmsg(1017));
  EXPECT_EQ(upirtr(&h, opi::logon_a, c), 1017);
  EXPECT_EQ(h.ext, nullptr);
  EXPECT_FALSE(h.flags & (HSTCON | HSTEXT | HSTSETUP | HSTNEGDONE));

  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(okmsg());
  EXPECT_EQ(upirtr(&h, opi::logon_a, c), 0);
  ASSERT_NE(h.ext, nullptr);
  EXPECT_TRUE(h.flags & HSTCON);
  EXPECT_FALSE(h.flags & HSTSETUP);
  EXPECT_EQ(p.requests.size(), 6u);  // negotiated again on the new connection
}

TEST_F(Drv, DefaultContextSetsReturnAreaPointer) {
  upioep = nullptr;
  EXPECT_EQ(upirtr(nullptr, opi::commit, cs), TTCENOTCON);
  EXPECT_EQ(upioep, &upihst.ret);
  EXPECT_EQ(upihst.ret.rc, TTCENOTCON);
}

TEST_F(Drv, MemoryCorruptionText) {
  h.ext->ckce = {1, 2, 0x3f, 0xabc};
  kpucer(h);
  EXPECT_STREQ(h.msgbuf(), "ARD-01043: User side memory corruption [1], [2], [3f], [abc]\n");
  EXPECT_EQ(h.msglen, std::strlen(h.msgbuf()));
}

TEST_F(Drv, OutputParameters) {
  negotiate();
  char banner[32];
  std::uint32_t len = 0, ver = 0;
  cs[ttcf::ver::banner] = ttcfld::dst(banner);
  cs[ttcf::ver::bannersz] = ttcfld::num(sizeof banner);
  cs[ttcf::ver::len] = ttcfld::dst(&len);
  cs[ttcf::ver::version] = ttcfld::dst(&ver);
  const std::string b = "Redori reference server 8.1.0";
  p.reply(msg()
              .u8(8)
              .u32(static_cast<std::uint32_t>(b.size()))
              .text(b)
              .u32(29)
              .u32(0x08100000)
              .raw(okmsg()));
  ASSERT_EQ(upirtr(&h, opi::version, cs), 0);
  EXPECT_EQ(std::string(banner, len), b);
  EXPECT_EQ(ver, 0x08100000u);
  EXPECT_EQ(p.requests.at(0), bytes(msg().u8(3).u8(59).u8(2).u32(1).u32(32).u32(1).u32(1)));

  // More bytes than the buffer holds is a protocol violation, not an overrun.
  p.reply(msg().u8(8).u32(33).zero(33).u32(33).u32(1).raw(okmsg()));
  EXPECT_EQ(upirtr(&h, opi::version, cs), TTCEPROTO);
}

// The reference server reads a call with the same tables and answers with the
// same encoder.
TEST_F(Drv, LogonCallBothSides) {
  negotiate();
  std::vector<ttcfld> c(26);
  char key[33] = {};
  std::uint16_t keylen = 0;
  c[ttcf::lon2::user] = ttcfld::src("SCOTT");
  c[ttcf::lon2::userl] = ttcfld::num(5);
  c[ttcf::lon2::key] = ttcfld::dst(key);
  c[ttcf::lon2::keysz] = ttcfld::num(33);
  c[ttcf::lon2::keylen] = ttcfld::dst(&keylen);
  const std::string k = "0123456789ABCDEF";
  p.reply(msg().u8(8).u32(16).text(k).u32(16).raw(okmsg()));
  ASSERT_EQ(upirtr(&h, opi::logon_a, c), 0);
  EXPECT_EQ(std::string(key), k);
  EXPECT_EQ(keylen, 16);

  const bytes& req = p.requests.at(0);
  EXPECT_EQ(req.size(), 3u + 26 * 4 + 5);
  ttcwire srv;
  ttcmix(srv, std::vector<ttcrep>{{25, 1}, {26, 1}, {1, 10}, {2, 10}});
  std::vector<ttcfld> got(26);
  ttcrd r(std::span<const std::uint8_t>(req).subspan(3));
  ASSERT_EQ(ttcpip(srv, opi::logon_a, got, TTCRECV, &r), 0);
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(got[ttcf::lon2::sesssz].val, 4400u);  // set by the round trip
  EXPECT_EQ(
      std::string(static_cast<const char*>(got[ttcf::lon2::user].in), got[ttcf::lon2::userl].val),
      "SCOTT");
  EXPECT_EQ(got[ttcf::lon2::pw].val, 0u);   // no password
  EXPECT_EQ(got[ttcf::lon2::key].val, 1u);  // key buffer asked for
  EXPECT_EQ(got[ttcf::lon2::keysz].val, 33u);

  // A request cut short is "not enough bytes yet" from its start.
  ttcrd cut(std::span<const std::uint8_t>(req).subspan(3, req.size() - 4));
  EXPECT_EQ(ttcpip(srv, opi::logon_a, got, TTCRECV, &cut), TTCEWBLK);
  EXPECT_EQ(cut.pos(), 0u);

  std::vector<ttcfld> res(26);
  res[ttcf::lon2::key] = {16, k.data(), key};
  res[ttcf::lon2::keylen] = {16, nullptr, &keylen};
  srv.wbuf.clear();
  ASSERT_EQ(ttcoutput(srv, opi::logon_a, res, TTCSEND), 0);
  EXPECT_EQ(bytes(srv.wbuf.begin(), srv.wbuf.end()), bytes(msg().u32(16).text(k).u32(16)));
}

}  // namespace

namespace {

// The exchanges of one query as the legacy road makes them: open, parse with
// the first describe batch, execute with the defines, one fetch of several
// rows ending in 1403, close.
TEST_F(Drv, QueryRoad) {
  negotiate();
  std::uint32_t cur = 0;
  std::vector<ttcfld> c(19);
  c[ttcf::ope::cursor] = ttcfld::dst(&cur);
  c[ttcf::ope::options] = ttcfld::num(0);
  p.reply(msg().u8(8).u32(7).raw(okmsg()));
  ASSERT_EQ(upirtr(&h, opi::open, c), 0);
  EXPECT_EQ(cur, 7u);
  EXPECT_EQ(p.requests.back(), bytes(msg().u8(3).u8(2).u8(2).u32(1).u32(0)));

  const char* sql = "select id, name from t";
  std::uint8_t dsb[960];
  std::uint32_t dsblen = 0;
  c.assign(19, {});
  c[ttcf::al7::options] = ttcfld::num(ttcopt::parse | ttcopt::describe);
  c[ttcf::al7::cursor] = ttcfld::num(cur);
  c[ttcf::al7::text] = ttcfld::src(sql);
  c[ttcf::al7::textl] = ttcfld::num(-1);
  c[ttcf::al7::out] = ttcfld::dst(dsb);
  c[ttcf::al7::outsz] = ttcfld::num(sizeof dsb);
  c[ttcf::al7::outlen] = ttcfld::dst(&dsblen);
  std::pmr::vector<std::uint8_t> batch;
  ttcwr bw(batch);
  dsbput(bw, dsbatch{2, 1, {{2, 1, 22, 10, 0, "ID"}, {1, 1, 20, 0, 0, "NAME"}}});
  p.reply(msg()
              .u8(8)
              .u32(static_cast<std::uint32_t>(batch.size()))
              .raw(bytes(batch.begin(), batch.end()))
              .u32(static_cast<std::uint32_t>(batch.size()))
              .raw(errmsg(0)));
  ASSERT_EQ(upirtr(&h, opi::all7_parse, c), 0);
  EXPECT_EQ(p.requests.back(), bytes(msg()
                                         .u8(3)
                                         .u8(74)
                                         .u8(3)
                                         .u32(0x21)
                                         .u32(7)
                                         .u32(1)
                                         .u32(22)
                                         .u32(0)
                                         .u32(0)
                                         .u32(0)
                                         .u32(0)
                                         .u32(1)
                                         .u32(960)
                                         .u32(1)
                                         .u32(0)
                                         .u32(0)
                                         .u32(0)
                                         .u32(0)
                                         .text(sql)));
  dsbatch got;
  ttcrd dr(std::span<const std::uint8_t>(dsb, dsblen));
  ASSERT_EQ(dsbget(dr, got), 0);
  ASSERT_EQ(got.cols.size(), 2u);

  // Defines as the describe suggests: both as text.
  ttcdfl d;
  char id[8], name[21];
  std::int16_t ind[2];
  std::uint16_t len[2];
  for (int i = 0; i < 2; ++i) {
    oac a;
    uac u;
    ASSERT_EQ(upiacp0(2, i ? name : id, i ? 21 : 8, 5, &ind[i], &len[i], nullptr, nullptr, 0,
                      nullptr, 0, a, u),
              0);
    d.add(u, a);
  }
  ttckpu kpu;
  kpu.defs = &d;
  c.assign(19, {});
  c[ttcf::exe::cursor] = ttcfld::num(cur);
  c[ttcf::exe::iters] = ttcfld::num(1);
  p.reply(errmsg(0));
  ASSERT_EQ(upirtrc(&h, opi::execute, c, nullptr, &kpu, 0), 0);
  EXPECT_EQ(p.requests.back().size(), 3u + 12 + 8 + 2 * 32);

  c[ttcf::fch::rows] = ttcfld::num(10);
  std::pmr::vector<std::uint8_t> rows;
  ttcwr rw(rows);
  const auto t = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                         s.size() + 1);
  };
  const ttccolv r1[] = {{t("1")}, {t("ALPHA")}};
  const ttccolv r2[] = {{t("2")}, {{}, true, false, -1}};
  ttcrowput(rw, d.oacs, r1);
  ttcrowput(rw, d.oacs, r2);
  p.reply(msg().raw(bytes(rows.begin(), rows.end())).raw(errmsg(1403, 2)));
  EXPECT_EQ(upirtrc(&h, opi::fetch, c, nullptr, &kpu, 0), 1403);
  EXPECT_EQ(kpu.nextrow, 2u);
  EXPECT_STREQ(id, "2");
  EXPECT_EQ(ind[1], -1);
  EXPECT_EQ(h.ret.rows, 2u);

  c.assign(19, {});
  c[ttcf::cls::cursor] = ttcfld::num(cur);
  p.reply(okmsg());
  ASSERT_EQ(upirtr(&h, opi::close, c), 0);
  EXPECT_EQ(p.requests.back(), bytes(msg().u8(3).u8(8).u8(6).u32(7)));
}

}  // namespace
