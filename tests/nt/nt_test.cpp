// Transport: address rules, the TCP adapter over loopback, error mapping and interrupts.
#include "net/nt/nt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/nl/nl.h"
#include "support/testenv.h"

namespace {

ntadp* tcp() {
  ntadp* a = nullptr;
  EXPECT_EQ(ntpafind(ntgblini(), "TCP", 3, &a), 0);
  return a;
}

std::string ipof(const ntaddr& a) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin.sin_addr, b, sizeof b);
  return b;
}

// A listener on an ephemeral loopback port.
struct Listener {
  ntcxp cx;
  int port = 0;
  explicit Listener(int backlog = 16) {
    std::string h = "127.0.0.1", p = "0";
    ntaddr a;
    nterr e;
    EXPECT_EQ(ntthp2addr(&h, &p, &a, &e), 0);
    ntopt o;
    o.backlog = backlog;
    EXPECT_EQ(tcp()->vec->con(ntgblini(), &a, NTCON_LISTEN, &o, nullptr, &cx, &e), 0);
    EXPECT_EQ(tcp()->vec->ctl(cx.get(), NTCTL_PORT, &port, &e), 0);
  }
  ntaddr addr() const {
    std::string h = "127.0.0.1", p = std::to_string(port);
    ntaddr a;
    nterr e;
    ntthp2addr(&h, &p, &a, &e);
    return a;
  }
};

struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    ntsetintr(-1);
    close(fd[0]);
    close(fd[1]);
  }
  void fire() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

TEST(NtTable, TheFourAdaptersAndNoOthers) {
  ntadp* a = nullptr;
  EXPECT_EQ(ntpafind(ntgblini(), "tcp", 3, &a), 0);
  ntadp* b = nullptr;
  EXPECT_EQ(ntpafind(ntgblini(), "TcP", 3, &b), 0);
  EXPECT_EQ(a, b);  // loaded once, found again without regard to case
  EXPECT_EQ(a->name, "TCP/IP NT Protocol Adapter");
  struct Row {
    const char* proto;
    const char* name;
  };
  const Row built[] = {
      {"TCPS", "TCP/IP with SSL NT Protocol Adapter"},
      {"beq", "Bequeath NT Protocol Adapter"},
      {"Ipc", "Unix Domain Socket IPC NT Protocol Adaptor"},
  };
  for (const Row& r : built) {
    ASSERT_EQ(ntpafind(ntgblini(), r.proto, strlen(r.proto), &a), 0) << r.proto;
    EXPECT_EQ(a->name, r.name);
  }
  for (const char* p : {"raw", "x25", "decnet", "tcpss", "ip", "be"})
    EXPECT_EQ(ntpafind(ntgblini(), p, strlen(p), &a), NTE_NOPROTO) << p;
  nterr e;
  EXPECT_EQ(ntac2drv(ntgblini(), "(ADDRESS=(PROTOCOL=nmp)(KEY=x))", &a, &e), NTE_NOPROTO);
  EXPECT_EQ(e.ntno, NTE_NOPROTO);
  EXPECT_EQ(ntenable("BROKEN"), NTF_BROKEN);
  EXPECT_EQ(ntenable("noblock"), NTF_NOBLOCK);
  EXPECT_EQ(ntenable("other"), 0u);
}

TEST(NtAddr, DottedNumbers) {
  struct {
    int no;
    const char* text;
    const char* ip;  // null: not numeric
  } cases[] = {
      {1, "10.0.0.1", "10.0.0.1"},
      {2, "010.0.0.1", "8.0.0.1"},
      {3, "0x0A.0.0.1", "10.0.0.1"},
      {4, "0X0a.0.0.1", "10.0.0.1"},
      {5, "0.0.0.0", "0.0.0.0"},
      {6, "1.2.3", nullptr},
      {7, "1.2.3.256", nullptr},
      {8, "1.2.3.4 x", "1.2.3.4"},
      {9, "1.2.3.4x", nullptr},
      {10, "09.1.1.1", nullptr},
      {11, "0x.1.1.1", nullptr},
      {12, "1.2.3.4.5", nullptr},
      {13, "", nullptr},
      {14, "0377.0xff.255.0", "255.255.255.0"},
  };
  for (const auto& c : cases) {
    in_addr a{};
    bool ok = nttdot2ip(c.text, &a);
    EXPECT_EQ(ok, c.ip != nullptr) << "case " << c.no;
    if (ok && c.ip != nullptr) {
      char b[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, b, sizeof b);
      EXPECT_STREQ(b, c.ip) << "case " << c.no;
    }
  }
}

TEST(NtAddr, HostAndPort) {
  nterr e;
  ntaddr a;
  std::string h = "127.0.0.1";
  struct {
    const char* port;
    int want;
  } ports[] = {{"1521", 1521}, {"70000", 4464}, {"ssh", 22}};
  for (const auto& p : ports) {
    std::string ps = p.port;
    ASSERT_EQ(ntthp2addr(&h, &ps, &a, &e), 0) << p.port;
    EXPECT_EQ(ntohs(a.sin.sin_port), p.want) << p.port;
  }
  ASSERT_EQ(ntthp2addr(&h, nullptr, &a, &e), 0);
  EXPECT_EQ(a.sin.sin_port, 0);

  std::string bad = "no-such-service-here";
  EXPECT_EQ(ntthp2addr(&h, &bad, &a, &e), -1);
  EXPECT_EQ(e.ntno, NTE_LOOKUP);

  ASSERT_EQ(ntthp2addr(nullptr, nullptr, &a, &e), 0);
  EXPECT_TRUE(a.anyhost);
  EXPECT_EQ(ipof(a), "0.0.0.0");

  std::string local = "localhost";
  ASSERT_EQ(ntthp2addr(&local, nullptr, &a, &e), 0);
  EXPECT_EQ(ipof(a), "127.0.0.1");

  // An empty HOST is this machine's own name, which must resolve to something.
  std::string empty;
  EXPECT_EQ(ntthp2addr(&empty, nullptr, &a, &e), 0);
  EXPECT_FALSE(a.anyhost);

  std::string unknown = "no-such-host.invalid";
  EXPECT_EQ(ntthp2addr(&unknown, nullptr, &a, &e), -1);
  EXPECT_EQ(e.ntno, NTE_LOOKUP);
}

TEST(NtAddr, FromBindingText) {
  struct {
    int no;
    const char* text;
    int rc;  // ntac2drv
  } drv[] = {{1, "(ADDRESS=(PROTOCOL=tcp)(HOST=x))", 0},
             {2, "(ADDRESS=(PRO=TCP))", 0},
             {3, "(ADDRESS=(PROTOCOL=nmp)(KEY=a))", NTE_NOPROTO},
             {4, "(ADDRESS=(PROTOCOL=decnet))", NTE_NOPROTO},
             {5, "(ADDRESS=(HOST=x))", NTE_BADADDR},
             {6, "(DESCRIPTION=(PROTOCOL=tcp))", NTE_BADADDR},
             {7, "(ADDRESS=(PROTOCOL=tcp)", NTE_BADADDR}};
  for (const auto& c : drv) {
    ntadp* a = nullptr;
    nterr e;
    EXPECT_EQ(ntac2drv(ntgblini(), c.text, &a, &e), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(a, tcp()) << c.no;
    } else {
      EXPECT_EQ(e.ntno, c.rc) << c.no;
    }
  }
  ntaddr a;
  nterr e;
  ASSERT_EQ(tcp()->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=tcp)(HOST=010.0.0.1)(PORT=70000))",
                                 &a, &e),
            0);
  EXPECT_EQ(ipof(a), "8.0.0.1");
  EXPECT_EQ(ntohs(a.sin.sin_port), 4464);
  ASSERT_EQ(tcp()->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=tcp))", &a, &e), 0);
  EXPECT_TRUE(a.anyhost);
  std::string text;
  ASSERT_EQ(tcp()->vec->addr2bnd(&a, &text, &e), 0);
  EXPECT_EQ(text, "(ADDRESS=(PROTOCOL=tcp)(HOST=0.0.0.0)(PORT=0))");
}

TEST(NtTcp, ConnectTransferAndEof) {
  Listener l;
  ntaddr a = l.addr();
  ntadp* t = tcp();
  nterr e;
  ntcxp c, s;
  ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
  ASSERT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
  EXPECT_EQ(c->tchar, NTTCP_CHAR);
  int flags = 0;
  ASSERT_EQ(t->vec->ctl(c.get(), NTCTL_FLAGS, &flags, &e), 0);
  EXPECT_NE(flags & NTF_NODELAY, 0);  // "tcp.nodelay" defaults to yes
  // A calling connection always has keepalive: a peer that vanished is noticed.
  EXPECT_NE(flags & NTF_BROKEN, 0);

  const uint8_t msg[] = "hello";
  size_t n = 5;
  ASSERT_EQ(t->vec->wr(c.get(), msg, &n, &e), 0);
  EXPECT_EQ(n, 5u);
  uint8_t buf[16];
  size_t got = 0;
  while (got < 5) {
    size_t m = sizeof buf - got;
    ASSERT_EQ(t->vec->rd(s.get(), buf + got, &m, &e), 0);
    got += m;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");

  ASSERT_EQ(t->vec->disc(&c, NTDISC_ORDERLY, &e), 0);
  EXPECT_FALSE(c);
  size_t m = sizeof buf;
  EXPECT_EQ(t->vec->rd(s.get(), buf, &m, &e), -1);
  EXPECT_EQ(e.ntno, NTE_EOF);
  EXPECT_EQ(e.op, NTO_RD);
}

// "tcp.nodelay" comes from the parameter table when one is loaded.
TEST(NtTcp, NodelayFromParameters) {
  nlpatab* tab = nullptr;
  ASSERT_EQ(nlpains(nullptr, &tab, nullptr, nullptr, 0), 0);
  const char text[] = "TCP.NODELAY = no\n";
  ASSERT_EQ(nlpaparse(nullptr, tab, text, sizeof text - 1, "test"), 0);
  ntgbl g;
  ntprmtab(&g.prm, tab);
  Listener l;
  ntaddr a = l.addr();
  ntadp* t = nullptr;
  ASSERT_EQ(ntpafind(&g, "tcp", 3, &t), 0);
  nterr e;
  ntcxp c;
  ASSERT_EQ(t->vec->con(&g, &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
  int flags = 0;
  ASSERT_EQ(t->vec->ctl(c.get(), NTCTL_FLAGS, &flags, &e), 0);
  EXPECT_EQ(flags & NTF_NODELAY, 0);
  c.reset();
  nlpatrm(nullptr, tab);
}

// "tcp.recv_timeout" and "tcp.send_timeout" bound the waits of a calling connection;
// past one the connection is over, so a late answer is never read as the next one's.
TEST(NtTcp, TimeoutsFromParameters) {
  nlpatab* tab = nullptr;
  ASSERT_EQ(nlpains(nullptr, &tab, nullptr, nullptr, 0), 0);
  const char text[] = "tcp.recv_timeout = 1\ntcp.send_timeout = 1\n";
  ASSERT_EQ(nlpaparse(nullptr, tab, text, sizeof text - 1, "test"), 0);
  ntgbl g;
  ntprmtab(&g.prm, tab);
  ntadp* t = nullptr;
  ASSERT_EQ(ntpafind(&g, "tcp", 3, &t), 0);
  nterr e;
  {
    Listener l;
    ntaddr a = l.addr();
    ntcxp c, s;
    ASSERT_EQ(t->vec->con(&g, &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
    ASSERT_EQ(t->vec->con(&g, nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
    uint8_t b[4];
    size_t n = sizeof b;
    EXPECT_EQ(t->vec->rd(c.get(), b, &n, &e), -1);
    EXPECT_EQ(e.ntno, NTE_TIMEOUT);
    // The answer that comes too late is not taken.
    const uint8_t late[] = "late";
    size_t m = 4;
    ASSERT_EQ(t->vec->wr(s.get(), late, &m, &e), 0);
    n = sizeof b;
    EXPECT_EQ(t->vec->rd(c.get(), b, &n, &e), -1);
    EXPECT_TRUE(e.ntno == NTE_EOF || e.ntno == NTE_LOST) << e.ntno;
  }
  {
    // A wait the caller bounds itself is its own: the connection stays usable.
    Listener l;
    ntaddr a = l.addr();
    ntcxp c, s;
    ASSERT_EQ(t->vec->con(&g, &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
    ASSERT_EQ(t->vec->con(&g, nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
    int ms = 10;
    ASSERT_EQ(t->vec->ctl(c.get(), NTCTL_RDTIMEO, &ms, &e), 0);
    uint8_t b[4];
    size_t n = sizeof b;
    EXPECT_EQ(t->vec->rd(c.get(), b, &n, &e), -1);
    EXPECT_EQ(e.ntno, NTE_TIMEOUT);
    const uint8_t now[] = "now!";
    size_t m = 4;
    ASSERT_EQ(t->vec->wr(s.get(), now, &m, &e), 0);
    n = sizeof b;
    ASSERT_EQ(t->vec->rd(c.get(), b, &n, &e), 0);
    EXPECT_GT(n, 0u);
  }
  {
    // A peer that reads nothing: once the buffers are full the send gives up.
    Listener l;
    ntaddr a = l.addr();
    ntcxp c, s;
    ASSERT_EQ(t->vec->con(&g, &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
    ASSERT_EQ(t->vec->con(&g, nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
    std::vector<uint8_t> big(1 << 20, 'x');
    int rc = 0;
    for (int i = 0; i < 1000 && rc == 0; ++i) {
      size_t n = big.size();
      rc = t->vec->wr(c.get(), big.data(), &n, &e);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(e.ntno, NTE_TIMEOUT);
  }
  nlpatrm(nullptr, tab);
}

TEST(NtTcp, RefusedAndNonBlockingRead) {
  ntadp* t = tcp();
  nterr e;
  ntaddr a;
  {
    Listener l;
    a = l.addr();
  }  // closed: nobody listens there now
  ntcxp c;
  ntopt o;
  o.retry = NTRETRY_NONE;
  EXPECT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, &o, nullptr, &c, &e), -1);
  EXPECT_EQ(e.ntno, NTE_REFUSED);
  EXPECT_EQ(e.oserr, ECONNREFUSED);

  Listener l;
  a = l.addr();
  o.flags = NTF_BROKEN;
  ntcxp s;
  ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, &o, nullptr, &c, &e), 0);
  ASSERT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
  ASSERT_EQ(t->vec->ctl(c.get(), NTCTL_NBON, nullptr, &e), 0);
  uint8_t b[4];
  size_t n = sizeof b;
  EXPECT_EQ(t->vec->rd(c.get(), b, &n, &e), -1);
  EXPECT_EQ(e.ntno, NTE_WOULDBLOCK);
  // An abortive close resets the connection: the peer's read sees lost contact.
  ASSERT_EQ(t->vec->disc(&c, NTDISC_ABORT, &e), 0);
  n = sizeof b;
  EXPECT_EQ(t->vec->rd(s.get(), b, &n, &e), -1);
  EXPECT_EQ(e.ntno, NTE_LOST);
}

// Every blocking wait ends with 522 once the interrupt descriptor is readable.
TEST(NtTcp, InterruptEndsEveryWait) {
  ntadp* t = tcp();
  nterr e;
  Pipe p;
  ntsetintr(p.fd[0]);
  Listener l;
  ntaddr a = l.addr();
  ntcxp c, s;
  ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
  ASSERT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);

  std::thread fire([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.fire();
  });
  uint8_t b[4];
  size_t n = sizeof b;
  EXPECT_EQ(t->vec->rd(c.get(), b, &n, &e), -1);  // read
  EXPECT_EQ(e.ntno, NTE_INTR);
  fire.join();

  ntcxp x;  // accept (the byte is still there: the handler's owner reads it, not us)
  EXPECT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &x, &e), -1);
  EXPECT_EQ(e.ntno, NTE_INTR);

  // write: fill the peer's window until a write would wait.
  std::vector<uint8_t> big(1 << 20, 0x41);
  int rc = 0;
  for (int i = 0; i < 64 && rc == 0; ++i) {
    n = big.size();
    rc = t->vec->wr(c.get(), big.data(), &n, &e);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(e.ntno, NTE_INTR);
  EXPECT_EQ(e.op, NTO_WR);
}

// A connect that cannot complete (the listener's queue is full) waits, and the interrupt
// ends it.
TEST(NtTcp, InterruptEndsConnect) {
  ntadp* t = tcp();
  nterr e;
  Listener l(0);
  ntaddr a = l.addr();
  std::vector<int> fill;
  for (int i = 0; i < 8; ++i) {  // saturate the queue without anyone accepting
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<const sockaddr*>(&a.sin), sizeof a.sin);
    fill.push_back(s);
  }
  ntopt o;
  o.timeout_ms = 500;
  ntcxp c;
  int rc = t->vec->con(ntgblini(), &a, NTCON_CALL, &o, nullptr, &c, &e);
  if (rc == 0) GTEST_SKIP() << "the loopback queue accepted every connect";
  EXPECT_EQ(e.ntno, NTE_TIMEOUT);

  Pipe p;
  ntsetintr(p.fd[0]);
  p.fire();
  o.timeout_ms = 5000;
  EXPECT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, &o, nullptr, &c, &e), -1);
  EXPECT_EQ(e.ntno, NTE_INTR);
  for (int s : fill) close(s);
}

TEST(NtTcp, Ipv6LoopbackListenConnectAndTransfer) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ntadp* t = tcp();
  nterr e;
  ntaddr la;
  ASSERT_EQ(t->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=TCP)(HOST=::1)(PORT=0))", &la, &e), 0);
  EXPECT_EQ(la.ss.ss_family, AF_INET6);
  ntcxp l;
  ntopt o;
  ASSERT_EQ(t->vec->con(ntgblini(), &la, NTCON_LISTEN, &o, nullptr, &l, &e), 0);
  int port = 0;
  ASSERT_EQ(t->vec->ctl(l.get(), NTCTL_PORT, &port, &e), 0);
  ASSERT_GT(port, 0);

  // Both written forms of the address reach it; the binding text gives it back plainly.
  for (const std::string host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(host);
    const std::string p = std::to_string(port);
    ntaddr a;
    ASSERT_EQ(ntthp2addr(&host, &p, &a, &e), 0);
    std::string text;
    ASSERT_EQ(t->vec->addr2bnd(&a, &text, &e), 0);
    EXPECT_EQ(text, "(ADDRESS=(PROTOCOL=tcp)(HOST=::1)(PORT=" + p + "))");
    ntcxp c, s;
    ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
    ASSERT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.get(), &s, &e), 0);
    const uint8_t msg[] = "v6";
    size_t n = 2;
    ASSERT_EQ(t->vec->wr(c.get(), msg, &n, &e), 0);
    uint8_t buf[4];
    size_t got = 0;
    while (got < 2) {
      size_t m = sizeof buf - got;
      ASSERT_EQ(t->vec->rd(s.get(), buf + got, &m, &e), 0);
      got += m;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "v6");
  }
  // Malformed IPv6 texts are names, and no such name exists.
  for (const std::string bad : {"::1::", "[::1", "::g"}) {
    ntaddr a;
    EXPECT_EQ(ntthp2addr(&bad, nullptr, &a, &e), -1) << bad;
    EXPECT_EQ(e.ntno, NTE_LOOKUP) << bad;
  }
}

// A call goes on to the next address when one refuses: here an IPv6 port bound by
// nobody who listens, then the IPv4 listener.
TEST(NtTcp, CallTriesTheNextAddressWhenOneRefuses) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const int quiet = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in6 q{};
  q.sin6_family = AF_INET6;
  q.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<const sockaddr*>(&q), sizeof q), 0);
  socklen_t ql = sizeof q;
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&q), &ql), 0);

  Listener l;
  ntaddr a = l.addr();
  sockaddr_storage v4 = a.ss;
  std::memcpy(&a.ss, &q, sizeof q);
  ntadp* t = tcp();
  nterr e;
  ntcxp c;
  // Alone, the quiet address is refused.
  ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), -1);
  EXPECT_EQ(e.ntno, NTE_REFUSED);
  a.more = {v4};
  ASSERT_EQ(t->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
  ntcxp s;
  ASSERT_EQ(t->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.cx.get(), &s, &e), 0);
  ::close(quiet);
}

}  // namespace

namespace {

ntadp* adapter(const char* proto) {
  ntadp* a = nullptr;
  EXPECT_EQ(ntpafind(ntgblini(), proto, strlen(proto), &a), 0);
  return a;
}

// The settings seam answering ipc.directory (and ipc.group) for one test.
struct IpcSettings {
  std::string dir;
  bool group = false;
  ntprm saved;
  IpcSettings(std::string d, bool g) : dir(std::move(d)), group(g), saved(ntgblini()->prm) {
    ntgblini()->prm = ntprm{this,
                            [](void* ctx, std::string_view name, bool* out) {
                              if (name != "ipc.group") return 1;
                              *out = static_cast<IpcSettings*>(ctx)->group;
                              return 0;
                            },
                            [](void* ctx, std::string_view name, std::string* out) {
                              if (name != "ipc.directory") return 1;
                              *out = static_cast<IpcSettings*>(ctx)->dir;
                              return 0;
                            }};
  }
  ~IpcSettings() { ntgblini()->prm = saved; }
};

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(NtIpc, KeysAreOnePlainName) {
  struct Case {
    int no;
    const char* binding;
    int rc;
  };
  const Case cases[] = {
      {1, "(ADDRESS=(PROTOCOL=ipc)(KEY=db1))", 0},
      {2, "(ADDRESS=(PROTOCOL=ipc)(KEY=a.b-c_d))", 0},
      {3, "(ADDRESS=(PROTOCOL=ipc))", -1},
      {4, "(ADDRESS=(PROTOCOL=ipc)(KEY=))", -1},
      {5, "(ADDRESS=(PROTOCOL=ipc)(KEY=../x))", -1},
      {6, "(ADDRESS=(PROTOCOL=ipc)(KEY=.hidden))", -1},
      {7, "(ADDRESS=(PROTOCOL=ipc)(KEY=a/b))", -1},
      {8, "(ADDRESS=(PROTOCOL=ipc)(KEY=\"a b\"))", -1},
      {9, "(ADDRESS=(PROTOCOL=ipc)(KEY=ÄÖ))", -1},
  };
  IpcSettings set("/tmp/redori-ipc-test", false);
  for (const Case& c : cases) {
    ntaddr a;
    nterr e;
    EXPECT_EQ(adapter("ipc")->vec->bnd2addr(ntgblini(), c.binding, &a, &e), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(a.path.rfind("/tmp/redori-ipc-test/", 0), 0u) << c.no;
    } else {
      EXPECT_EQ(e.ntno, NTE_BADADDR) << c.no;
    }
  }
  // A folder so long that the socket's name would not fit the address.
  IpcSettings deep("/tmp/" + std::string(120, 'd'), false);
  ntaddr a;
  nterr e;
  EXPECT_NE(adapter("ipc")->vec->bnd2addr(ntgblini(), cases[0].binding, &a, &e), 0);
  EXPECT_EQ(e.ntno, NTE_BADADDR);
  // Unset, the folder is the user's own below /tmp.
  EXPECT_EQ(ntusdir(ntprm{}), "/tmp/redori-ipc-" + std::to_string(geteuid()));
}

// The folder and socket modes, a KEY that a live listener holds, one a dead listener
// left behind, and the file removed when the listener closes.
TEST(NtIpc, ListenerFolderModesAndStaleSockets) {
  char tmpl[] = "/tmp/nt_ipc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  struct Case {
    int no;
    bool group;
    unsigned dirmode, sockmode;
  };
  for (const Case& c : {Case{1, false, 0700, 0600}, Case{2, true, 0710, 0660}}) {
    const std::string dir = root + "/s" + std::to_string(c.no);
    IpcSettings set(dir, c.group);
    ntadp* ipc = adapter("ipc");
    ntaddr a;
    nterr e;
    ASSERT_EQ(ipc->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=ipc)(KEY=k))", &a, &e), 0);
    ntcxp l;
    ASSERT_EQ(ipc->vec->con(ntgblini(), &a, NTCON_LISTEN, nullptr, nullptr, &l, &e), 0) << c.no;
    EXPECT_EQ(mode_of(dir), c.dirmode) << c.no;
    EXPECT_EQ(mode_of(a.path), c.sockmode) << c.no;
    // A call and an answer carry bytes both ways.
    ntcxp cl, sv;
    ASSERT_EQ(ipc->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &cl, &e), 0);
    ASSERT_EQ(ipc->vec->con(ntgblini(), nullptr, NTCON_ANSWER, nullptr, l.get(), &sv, &e), 0);
    const uint8_t msg[] = "ipc";
    size_t n = 3;
    ASSERT_EQ(ipc->vec->wr(cl.get(), msg, &n, &e), 0);
    uint8_t buf[8];
    size_t m = sizeof buf;
    ASSERT_EQ(ipc->vec->rd(sv.get(), buf, &m, &e), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), m), "ipc");
    ipc->vec->disc(&cl, NTDISC_ORDERLY, &e);
    m = sizeof buf;
    EXPECT_NE(ipc->vec->rd(sv.get(), buf, &m, &e), 0);
    EXPECT_EQ(e.ntno, NTE_EOF);
    // A second listener on the live KEY is refused and leaves the first one's file (its
    // probe is one more caller in the first one's queue).
    ntcxp l2;
    EXPECT_NE(ipc->vec->con(ntgblini(), &a, NTCON_LISTEN, nullptr, nullptr, &l2, &e), 0);
    EXPECT_EQ(e.ntno, NTE_ADDRINUSE);
    EXPECT_EQ(mode_of(a.path), c.sockmode) << c.no;
    // The listener's close frees the KEY: a call finds nothing there.
    ipc->vec->disc(&l, NTDISC_ABORT, &e);
    EXPECT_NE(access(a.path.c_str(), F_OK), 0);
    EXPECT_NE(ipc->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &cl, &e), 0);
    EXPECT_EQ(e.ntno, NTE_REFUSED);
    // A socket file nobody answers on (its server died) is taken over.
    const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, a.path.c_str(), a.path.size());
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(dead);
    ASSERT_EQ(ipc->vec->con(ntgblini(), &a, NTCON_LISTEN, nullptr, nullptr, &l, &e), 0) << c.no;
    ipc->vec->disc(&l, NTDISC_ABORT, &e);
  }
  // A folder that others may write to is refused by the caller; one of another kind
  // (a plain file) by the listener.
  const std::string open = root + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  {
    IpcSettings set(open, false);
    ntaddr a;
    nterr e;
    ntcxp c;
    ASSERT_EQ(adapter("ipc")->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=ipc)(KEY=k))", &a, &e),
              0);
    EXPECT_NE(adapter("ipc")->vec->con(ntgblini(), &a, NTCON_CALL, nullptr, nullptr, &c, &e), 0);
    EXPECT_EQ(e.ntno, NTE_REFUSED);
  }
  const std::string file = root + "/file";
  close(creat(file.c_str(), 0600));
  {
    IpcSettings set(file, false);
    ntaddr a;
    nterr e;
    ntcxp c;
    ASSERT_EQ(adapter("ipc")->vec->bnd2addr(ntgblini(), "(ADDRESS=(PROTOCOL=ipc)(KEY=k))", &a, &e),
              0);
    EXPECT_NE(adapter("ipc")->vec->con(ntgblini(), &a, NTCON_LISTEN, nullptr, nullptr, &c, &e), 0);
    EXPECT_EQ(e.ntno, NTE_ACCESS);
  }
  std::filesystem::remove_all(root);
}
