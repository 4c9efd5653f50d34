// The client connect over loopback: descriptor options, the address walk with failover,
// load balancing and redirects.
#include <gtest/gtest.h>

#include <thread>

#include "net/ns/ns.h"

namespace {

// One answering side; `serve` starts it for a single caller.
struct Listener {
  nsgbl g;
  nslsn l;
  nslsnopt o;
  nsconn c;
  std::string cdata;
  int rc = -2;
  std::thread th;
  // Every caller gets the same answer kind and data; tests that need more replace o.decide after
  // construction.
  explicit Listener(int kind = NSANS_ACCEPT, std::string data = {}) {
    nserr e;
    EXPECT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &e), 0);
    o.timeout_ms = 5000;
    o.decide = [kind, data](const nsconreq&, nsansdec* d) {
      d->kind = kind;
      d->data = data;
    };
  }
  // Serves one caller only and disconnects at once; the result and connect data stay in `rc` and
  // `cdata`.
  void serve() {
    th = std::thread([this] {
      rc = nsaccept(&l, o, &c, &cdata);
      nsdisc(&c);
    });
  }
  // A single ADDRESS clause pointing at this listener's port, to be spliced into descriptors.
  std::string addr() const {
    return "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=" + std::to_string(l.port) + "))";
  }
  ~Listener() {
    if (th.joinable()) th.join();
  }
};

// Yields a port that was bound a moment ago and is free again, so a connect to it is refused.
int closedport() {
  nsgbl g;
  nslsn l;
  nserr e;
  nslisten(&g, "127.0.0.1", 0, &l, &e);
  return l.port;  // closed again when l goes
}

// Fixed generators for nsrng: the tests below expect 0 to pick the first entry of a balanced list
// and 1 the second.
uint32_t pick0(void*) {
  return 0;
}
uint32_t pick1(void*) {
  return 1;
}

TEST(NsCall, OptionsFromDescriptor) {
  struct {
    int no;
    const char* desc;
    // Pointer to the nsinfo member each case checks, so one loop covers every option.
    long nsinfo::*field;
    long want;
  } cases[] = {
      {1, "(DESCRIPTION=(SDU=4096))", &nsinfo::sdu, 4096},
      {2, "(DESCRIPTION=(SDU=0x1000))", &nsinfo::sdu, 4096},
      {3, "(DESCRIPTION=(SDU=010))", &nsinfo::sdu, 8},
      {4, "(DES=(SDU=1000))", &nsinfo::sdu, 1000},  // the short path
      {5, "(DESCRIPTION=(TDU=9000)(SDU=1))", &nsinfo::tdu, 9000},
      {6, "(DESCRIPTION=(CONNECT_TIMEOUT=7))", &nsinfo::ctimeout, 7},
      {7, "(DESCRIPTION=(ADDRESS=(QUEUESIZE=5)))", &nsinfo::queuesize, 5},
      {8, "(DESCRIPTION=(VERSION=310))", &nsinfo::version, 310},
      {9, "(DESCRIPTION=(EXPIRE_TIME=3))", &nsinfo::expire, 3},
  };
  for (const auto& c : cases) {
    nsinfo i;
    ASSERT_EQ(nsc2info(c.desc, &i), 0) << c.no;
    EXPECT_EQ(i.*c.field, c.want) << c.no;
  }
  nsinfo i;
  const std::string longval = "(DESCRIPTION=(SDU=" + std::string(150, '1') + "))";
  ASSERT_EQ(nsc2info(longval, &i), 0);
  EXPECT_EQ(i.sdu, 0);  // 150 characters or more: ignored
  // ENABLE=BROKEN sets the NTF_BROKEN flag, and the SECURITY clause is kept whole as text.
  ASSERT_EQ(nsc2info("(DESCRIPTION=(ENABLE=BROKEN)(SECURITY=(A=1)))", &i), 0);
  EXPECT_EQ(i.enable, unsigned{NTF_BROKEN});
  EXPECT_EQ(i.security, "(SECURITY=(A=1))");
  // An unterminated descriptor is an address error.
  EXPECT_EQ(nsc2info("(DESCRIPTION=", &i), NSE_BADADDR);
}

TEST(NsCall, ConnectsAndSendsTheDescription) {
  Listener a;
  a.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  const std::string desc =
      "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" + std::to_string(a.l.port) +
      "))(CONNECT_DATA=(SID=orcl)))";
  ASSERT_EQ(nscall(&g, &c, desc, &d, 100, nsopt{}), 0);
  EXPECT_EQ(c.cxd->state, NSS_DATA);
  nsdisc(&c);
  a.th.join();
  // The whole descriptor, address part included, reaches the listener as connect data.
  EXPECT_EQ(a.cdata, desc);
}

TEST(NsCall, VersionFromDescriptor) {
  Listener a;
  a.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  ASSERT_EQ(nscall(&g, &c, "(DESCRIPTION=(VERSION=306)" + a.addr() + ")", &d, 100, nsopt{}), 0);
  EXPECT_EQ(c.cxd->ver, 306);
  nsdisc(&c);
  a.th.join();
  nsconn bad;
  // VERSION=299 is refused as a bad argument, so the call fails without needing a listener.
  EXPECT_EQ(nscall(&g, &bad, "(DESCRIPTION=(VERSION=299)" + a.addr() + ")", &d, 100, nsopt{}), -1);
  EXPECT_EQ(bad.err.ans, NSE_BADARG);
}

// A listener that takes the connection and never answers: CONNECT_TIMEOUT ends the wait.
TEST(NsCall, SilentListenerTimesOut) {
  // serve is never called: the connection is taken by the listening socket, but no CONNECT is
  // answered.
  Listener a;  // listening, never answering
  nsgbl g;
  nsconn c;
  std::string d;
  const std::string desc = "(DESCRIPTION=(CONNECT_TIMEOUT=1)" + a.addr() + ")";
  EXPECT_EQ(nscall(&g, &c, desc, &d, 100, nsopt{}), -1);
  EXPECT_EQ(c.err.ans, NSE_TIMEOUT);
  EXPECT_EQ(c.err.ntno, NTE_TIMEOUT);
}

TEST(NsCall, RefuseWithAndWithoutFailover) {
  for (bool fo : {true, false}) {
    Listener a(NSANS_REFUSE, "(ERR=1)"), b;
    a.serve();
    // Without failover the call must stop at a's refusal, so b is not started.
    if (fo) b.serve();
    nsgbl g;
    nsconn c;
    std::string d;
    const std::string desc = std::string("(DESCRIPTION=") + (fo ? "" : "(FAILOVER=off)") +
                             "(ADDRESS_LIST=" + a.addr() + b.addr() + "))";
    int rc = nscall(&g, &c, desc, &d, 100, nsopt{});
    if (fo) {
      ASSERT_EQ(rc, 0);
      nsdisc(&c);
      b.th.join();
      EXPECT_EQ(b.rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.err.ans, NSE_REFUSED);
      EXPECT_EQ(d, "(ERR=1)");
      // A refused call keeps the refuse data but leaves no connection context.
      EXPECT_FALSE(c.cxd);
    }
  }
}

// When every address refuses, the first refusal's reason stays in the record.
TEST(NsCall, AllRefuse) {
  Listener a(NSANS_REFUSE), b(NSANS_REFUSE);
  // Replaces a's answer so its refusal carries system reason 4, which must win over b's later
  // refusal.
  a.o.decide = [](const nsconreq&, nsansdec* d) {
    d->kind = NSANS_REFUSE;
    d->sreason = 4;
  };
  a.serve();
  b.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  EXPECT_EQ(nscall(&g, &c, "(ADDRESS_LIST=" + a.addr() + b.addr() + ")", &d, 100, nsopt{}), -1);
  EXPECT_EQ(c.err.ans, NSE_REFUSED);
  EXPECT_EQ(c.err.ans2, NSE_INTERNAL + 4);
}

TEST(NsCall, OpenFailureFailsOver) {
  Listener b;
  b.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  const std::string desc =
      "(ADDRESS_LIST=(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=" + std::to_string(closedport()) +
      "))" + b.addr() + ")";
  // The closed port fails at open and the walk moves on to b.
  ASSERT_EQ(nscall(&g, &c, desc, &d, 100, nsopt{}), 0);
  nsdisc(&c);
}

TEST(NsCall, AddressFailures) {
  struct {
    int no;
    std::string desc;
    int ans, ntno;
  } cases[] = {
      {1, "(DESCRIPTION=(ADDRESS=(PROTOCOL=nmp)(KEY=x)))", NSE_BADADDR, NTE_NOPROTO},
      {2, "(DESCRIPTION=(ADDRESS=(HOST=127.0.0.1)))", NSE_BADADDR, NTE_BADADDR},
      {3, "(DESCRIPTION=(CONNECT_DATA=(SID=x)))", NSE_BADADDR, 0},
      {4, "(DESCRIPTION=", NSE_BADADDR, 0},
      {5, "(ADDRESS=(PROTOCOL=tcp)(HOST=127.0.0.1)(PORT=" + std::to_string(closedport()) + "))",
       NSE_NOLISTENER, NTE_REFUSED},
      // A KEY nobody answers on, as a port nobody listens on.
      {6, "(DESCRIPTION=(ADDRESS=(PROTOCOL=ipc)(KEY=nscall-test-nobody)))", NSE_NOLISTENER,
       NTE_REFUSED},
      {7, "(DESCRIPTION=(ADDRESS=(PROTOCOL=ipc)(KEY=../x)))", NSE_BADADDR, NTE_BADADDR},
  };
  for (const auto& k : cases) {
    nsgbl g;
    nsconn c;
    std::string d;
    EXPECT_EQ(nscall(&g, &c, k.desc, &d, 100, nsopt{}), -1) << k.no;
    EXPECT_EQ(c.err.ans, k.ans) << k.no;
    EXPECT_EQ(c.err.ntno, k.ntno) << k.no;
  }
  nsgbl g;
  // Zeroing the check field makes the global invalid, so nscall fails with NSE_BADGBL.
  g.check = 0;
  nsconn c;
  EXPECT_EQ(nscall(&g, &c, "(DESCRIPTION=)", nullptr, 0, nsopt{}), -1);
  EXPECT_EQ(c.err.ans, NSE_BADGBL);
}

// A description list balances by default; the generator's number picks the entry.
TEST(NsCall, LoadBalanceChoosesAmongAddresses) {
  struct {
    int no;
    nsrng rng;
    std::string fmt;  // %A, %B: the two addresses
    int want;         // 0: A, 1: B
  } cases[] = {
      {1, pick0, "(DESCRIPTION_LIST=(DESCRIPTION=%A)(DESCRIPTION=%B))", 0},
      {2, pick1, "(DESCRIPTION_LIST=(DESCRIPTION=%A)(DESCRIPTION=%B))", 1},
      {3, pick1, "(DESCRIPTION_LIST=(LOAD_BALANCE=off)(DESCRIPTION=%A)(DESCRIPTION=%B))", 0},
      {4, pick1, "(ADDRESS_LIST=%A%B)", 0},
      {5, pick1, "(ADDRESS_LIST=(LOAD_BALANCE=yes)%A%B)", 1},
      {6, pick1, "(DESCRIPTION=(SOURCE_ROUTE=yes)(LOAD_BALANCE=on)%A%B)", 0},  // first hop
  };
  for (const auto& k : cases) {
    Listener a, b;
    (k.want == 0 ? a : b).serve();
    std::string desc = k.fmt;
    desc.replace(desc.find("%A"), 2, a.addr());
    desc.replace(desc.find("%B"), 2, b.addr());
    nsgbl g;
    g.rng = k.rng;
    nsconn c;
    std::string d;
    ASSERT_EQ(nscall(&g, &c, desc, &d, 100, nsopt{}), 0) << k.no;
    nsdisc(&c);
    Listener& hit = k.want == 0 ? a : b;
    hit.th.join();
    EXPECT_EQ(hit.rc, 0) << k.no;
  }
}

// A peer that answers every CONNECT with RESEND gets a bounded number of them.
TEST(NsCall, EndlessResendEnds) {
  Listener a(NSANS_RESEND);
  int connects = 0;
  a.o.decide = [&connects](const nsconreq& r, nsansdec* d) {
    // `resends` counts the earlier RESENDs on this connection, so the total CONNECTs seen is one
    // more.
    connects = r.resends + 1;
    d->kind = NSANS_RESEND;
  };
  a.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  EXPECT_EQ(nscall(&g, &c, "(DESCRIPTION=" + a.addr() + ")", &d, 200, nsopt{}), -1);
  EXPECT_EQ(c.err.ans, NSE_PROTOCOL);
  a.th.join();
  // The caller gives up after NS_MAXRESENDS resends, i.e. NS_MAXRESENDS + 1 CONNECTs, with
  // NSE_PROTOCOL.
  EXPECT_EQ(connects, NS_MAXRESENDS + 1);
}

TEST(NsCall, RedirectToSecondListener) {
  Listener b;
  const std::string target = "(DESCRIPTION=" + b.addr() + "(CONNECT_DATA=(SID=two)))";
  // a answers with REDIRECT and b's full descriptor, which the caller follows to b.
  Listener a(NSANS_REDIRECT, target);
  a.serve();
  b.serve();
  nsgbl g;
  nsconn c;
  std::string d;
  ASSERT_EQ(nscall(&g, &c, "(DESCRIPTION=" + a.addr() + ")", &d, 200, nsopt{}), 0);
  EXPECT_EQ(c.redirects, 1);
  nsdisc(&c);
  b.th.join();
  // b receives the redirect target as its connect data, not the caller's original descriptor.
  EXPECT_EQ(b.cdata, target);
}

}  // namespace
