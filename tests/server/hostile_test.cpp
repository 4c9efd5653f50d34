// The server against callers that do not play along: silent and slow callers,
// crowds of them, stuck transactions, breaks that land while a reply streams,
// and how the server's own ends of connections look on the wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "client.h"

namespace {

using srvtest::Client;
using srvtest::Defines;
using srvtest::dial;
using srvtest::logon;
using srvtest::Server;

// How the server ended a connection, as seen by reading it to its end.
enum class End { Clean, Reset, Open };
// Reads and drops everything until the end; Open when nothing ends it within the wait
// (a bound against hangs only).
End read_to_end(int fd, int wait_ms = 30000) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return End::Open;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return End::Clean;
    if (n < 0) return errno == ECONNRESET ? End::Reset : End::Open;
  }
}

// A CONNECT packet whole, with the version range and the SDU given.
std::vector<std::uint8_t> connect_packet(std::uint16_t ver, std::uint16_t lowver,
                                         std::uint16_t sdu = NS_SDUMAX) {
  nscnpk k;
  k.ver = ver;
  k.lowver = lowver;
  k.sdu = sdu;
  k.opts = NSO_DONTCARE;
  std::vector<std::uint8_t> b(128, 0);
  std::size_t end = 0;
  if (nscnput(b, k, {}, &end) != 0) return {};
  b.resize(end);
  nshdr h;
  h.len = static_cast<std::uint16_t>(end);
  h.type = NSPTCN;
  nshdrput(b.data(), h);
  return b;
}

// The client's transport descriptor, duplicated (the caller closes it).
int client_fd(Client& c) {
  int fd = -1;
  nterr te;
  c.c.cxd->adp->vec->ctl(c.c.cxd->tr.get(), NTCTL_DUP, &fd, &te);
  return fd;
}

// Callers that never finish a logon are dropped when the bound on the whole way from
// accept to logon runs out, however they spend it; the server's end is an orderly close.
TEST(ServerCallers, DroppedAtTheLogonBound) {
  Server s({"--logon-timeout", "300"});
  {
    // Silent after the session connect and the services negotiation.
    Client c;
    ASSERT_EQ(c.connect(s.descriptor()), 0);
    const int fd = client_fd(c);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_end(fd), End::Clean);
    ::close(fd);
  }
  {
    // Silent after the protocol negotiation as well: the logon's bound, not a read's.
    Client c;
    ASSERT_EQ(c.connect(s.descriptor()), 0);
    std::pmr::vector<std::uint8_t> pro;
    ttcwr w(pro);
    ttcproput(w, ttcproreq{{6, 5, 4, 3, 2, 1}, "x"});
    ASSERT_EQ(c.send_raw({pro.begin(), pro.end()}), 0);
    const int fd = client_fd(c);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_end(fd), End::Clean);
    ::close(fd);
  }
  {
    // One byte of a CONNECT now and then: each read is short, the whole is not. The
    // packet would be complete after 100 bytes; the bound ends the caller long before.
    const int fd = dial(s.port());
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> pkt = connect_packet(NS_VERSION, NS_LOWEST);
    ASSERT_FALSE(pkt.empty());
    pkt.resize(100, 0);
    pkt[0] = 0;
    pkt[1] = 100;
    End end = End::Open;
    for (std::size_t i = 0; i < pkt.size() && end == End::Open; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        end = read_to_end(fd);
        break;
      }
      ::send(fd, &pkt[i], 1, MSG_NOSIGNAL);
    }
    // Dropped is what counts here: a byte of ours that crosses the server's close
    // may turn its orderly end into a reset (orderly closes are the next test's).
    EXPECT_NE(end, End::Open) << "the caller was not dropped";
    ::close(fd);
  }
}

// The server's own ends of connections are orderly closes, never resets: after a
// refused negotiation (the REFUSE must arrive) and after a logoff whose client sends
// its end-of-file before it has read the server's.
TEST(ServerCallers, ServerEndsConnectionsCleanly) {
  Server s;
  {
    const int fd = dial(s.port());
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> pkt = connect_packet(200, 150);  // below every version
    ASSERT_EQ(::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    std::uint8_t head[8] = {};
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 8);
    EXPECT_EQ(head[4], NSPTRF);
    EXPECT_EQ(read_to_end(fd), End::Clean);
    ::close(fd);
  }
  {
    Client c;
    logon(c, s);
    ASSERT_EQ(c.run("CREATE TABLE e (v NUMBER)"), 0);
    ASSERT_EQ(c.call0(opi::logoff), 0);
    const int fd = client_fd(c);
    ASSERT_GE(fd, 0);
    int op = NSDO_CLOSE;
    std::size_t len = 0;
    ASSERT_EQ(nsdo(&c.c, NSD_SEND, nullptr, &len, &op, nullptr), 0);
    EXPECT_EQ(read_to_end(fd), End::Clean);
    ::close(fd);
  }
}

// A query of one LONG value of n bytes ("v", then "w"s) on a new cursor, defined
// and executed, its row not yet fetched.
void run_long_query(Client& c, std::size_t n, std::uint32_t& cur, Defines& d) {
  ASSERT_EQ(c.open(cur), 0);
  ASSERT_EQ(c.parse(cur, "SELECT RPAD('v', " + std::to_string(n) + ", 'w') FROM dual"), 0);
  d.add(8, n);
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
}

// The session data unit the server grants, read off its ACCEPT: the largest unless
// --sdu lowers it, and never more than the caller offered. A session on a lowered
// one carries a reply of many packets whole: the client's session layer refuses a
// packet longer than what was granted, so each of them kept to it.
TEST(ServerSizes, TheLargestSduIsGrantedAndALoweredOneHonoured) {
  Server plain;
  Server low({"--sdu", "1024"});
  struct Case {
    int no;
    const Server& s;
    std::uint16_t offered, granted;
  };
  const Case cases[] = {
      {1, plain, 32767, 32767}, {2, plain, 8192, 8192}, {3, plain, 100, 512},
      {4, low, 32767, 1024},    {5, low, 600, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    const int fd = dial(c.s.port());
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> pkt = connect_packet(NS_VERSION, NS_LOWEST, c.offered);
    ASSERT_EQ(::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    std::uint8_t ac[NSAC_SDU + 2] = {};
    ASSERT_EQ(::recv(fd, ac, sizeof ac, MSG_WAITALL), static_cast<ssize_t>(sizeof ac));
    EXPECT_EQ(ac[NSH_TYPE], NSPTAC);
    EXPECT_EQ(ac[NSAC_SDU] << 8 | ac[NSAC_SDU + 1], c.granted);
    ::close(fd);
  }
  Client c;
  logon(c, low);
  EXPECT_EQ(c.c.cxd->sdu, 1024);
  constexpr std::size_t kValue = 60000;  // many packets of the lowered size
  std::uint32_t cur = 0;
  Defines d;
  ASSERT_NO_FATAL_FAILURE(run_long_query(c, kValue, cur, d));
  ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
  const std::string v = d.text(0);
  EXPECT_EQ(v.size(), kValue);
  EXPECT_EQ(v.find_first_not_of('w', 1), std::string::npos);
}

// Logged-on sessions have slots of their own, and a session that ends frees its slot
// before it answers the logoff.
TEST(ServerCallers, SessionSlotsFreeAtOnce) {
  Server s({"--max-sessions", "2", "--max-callers", "2"});
  for (int round = 0; round < 3; ++round) {
    Client a, b, c;
    logon(a, s);
    logon(b, s);
    ASSERT_EQ(c.connect(s.descriptor()), 0) << "round " << round;
    EXPECT_EQ(c.logon("demo", "demo"), 18) << "round " << round;
    ASSERT_EQ(a.call0(opi::logoff), 0);
    ASSERT_EQ(b.call0(opi::logoff), 0);
    // Both slots are free the moment the logoffs are answered.
    Client d;
    ASSERT_EQ(d.connect(s.descriptor()), 0) << "round " << round;
    EXPECT_EQ(d.logon("scott", "tiger"), 0) << "round " << round;
    EXPECT_EQ(d.call0(opi::logoff), 0);
  }
}

// More silent callers than their cap: the newest caller still gets in, and the
// callers never take the slots of the sessions.
TEST(ServerCallers, SilentCallersTakeNoSessionSlot) {
  Server s({"--max-callers", "4", "--max-sessions", "2"});
  Client a;
  logon(a, s);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(dial(s.port()));
  Client b;
  logon(b, s);
  EXPECT_EQ(a.call0(opi::commit), 0);
  EXPECT_EQ(b.call0(opi::commit), 0);
  // All but the cap's worth of the silent ones were ended to make room (looked at
  // again for a while, in case an end is still on its way).
  int ended = 0;
  for (int tries = 0; tries < 200 && ended < 20 - 4; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = 0;
    for (int fd : silent) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++ended;
    }
  }
  EXPECT_GE(ended, 20 - 4);
  for (int fd : silent) ::close(fd);
}

// A client stuck with a transaction open no longer holds the write lock from
// everyone: past the bound the server rolls it back, ends it and says so in its log.
TEST(ServerSessions, IdleTransactionIsRolledBackAndEnded) {
  Server s({"--idle-transaction-timeout", "300"});
  Client idle_no_tx, stuck, other;
  logon(idle_no_tx, s);
  logon(stuck, s);
  logon(other, s, "scott", "tiger");
  ASSERT_EQ(stuck.run("CREATE TABLE w (v NUMBER PRIMARY KEY)"), 0);
  ASSERT_EQ(stuck.run("INSERT INTO w VALUES (1)"), 0);  // holds its lock, then sleeps
  // The other writer waits for the lock (up to its busy timeout: SQLite's one writer,
  // PostgreSQL's lock on the key) and gets it once the stuck session is ended.
  EXPECT_EQ(other.run("INSERT INTO w VALUES (1)"), 0);
  ASSERT_EQ(other.call0(opi::commit), 0);
  EXPECT_NE(stuck.call0(opi::commit), 0);  // its connection is gone
  // A session idle without a transaction is left alone.
  EXPECT_EQ(idle_no_tx.call0(opi::commit), 0);
  std::uint32_t cur = 0;
  ASSERT_EQ(other.open(cur), 0);
  ASSERT_EQ(other.parse(cur, "SELECT COUNT(*) FROM w"), 0);
  Defines d;
  d.add(5, 10);
  ASSERT_EQ(other.exec(cur, &d.kpu), 0);
  ASSERT_EQ(other.fetch(cur, 1, d.kpu), 0);
  EXPECT_EQ(d.text(0), "1");  // only the other's row: the stuck one was rolled back
  ASSERT_TRUE(s.proc().signal(SIGTERM));
  s.proc().wait();
  EXPECT_NE(s.proc().stderr_text().find("idle in a transaction"), std::string::npos)
      << s.proc().stderr_text();
}

// 32 writers of tiny transactions on one table: each waits only for the writers ahead
// of it, so none waits out the busy timeout (54) while others pass it again and again.
TEST(ServerSessions, WritersTakeTheLockInTurn) {
  constexpr int kWriters = 32, kTransactions = 60;
  Server s;
  {
    Client c;
    logon(c, s);
    ASSERT_EQ(c.run("CREATE TABLE q (w NUMBER, n NUMBER)"), 0);
  }
  std::vector<std::future<std::string>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&s, w]() -> std::string {
      Client c;
      if (c.connect(s.descriptor()) != 0 || c.logon("demo", "demo") != 0) return "no logon";
      std::uint32_t cur = 0;
      if (c.open(cur) != 0) return "no cursor";
      for (int n = 0; n < kTransactions; ++n) {
        const std::string sql =
            "INSERT INTO q VALUES (" + std::to_string(w) + ", " + std::to_string(n) + ")";
        int e = c.parse(cur, sql);
        if (e == 0) e = c.exec(cur);
        if (e == 0) e = c.exec(cur);  // the lock is held across round trips
        if (e == 0) e = c.exec(cur);
        if (e == 0) e = c.call0(opi::commit);
        if (e != 0)
          return "writer " + std::to_string(w) + " transaction " + std::to_string(n) + ": " +
                 std::to_string(e);
      }
      return "";
    }));
  }
  for (auto& f : writers) EXPECT_EQ(f.get(), "");
  Client c;
  logon(c, s);
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  ASSERT_EQ(c.parse(cur, "SELECT COUNT(*) FROM q"), 0);
  Defines d;
  d.add(5, 10);
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
  ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
  EXPECT_EQ(d.text(0), std::to_string(3 * kWriters * kTransactions));
}

// A receive entry that holds the client's first read of a reply until the test lets it
// go, and counts the bytes that come before the echoed break.
struct HeldReader {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, released = false, saw_break = false;
  std::size_t bytes = 0;
};
HeldReader* g_held = nullptr;

int held_nioqrc(void* hdl, std::uint8_t* p, std::size_t cap, std::size_t* got, bool nonblock) {
  HeldReader& h = *g_held;
  {
    std::unique_lock lk(h.mu);
    h.waiting = true;
    h.cv.notify_all();
    h.cv.wait(lk, [&] { return h.released; });
  }
  const int rc = nioqrc(hdl, p, cap, got, nonblock);
  if (rc == 0 && !h.saw_break) h.bytes += *got;
  if (rc == NIO_BREAKRCVD) h.saw_break = true;
  return rc;
}

// Runs a fetch whose reply is larger than the socket buffers hold, sends a break once
// the reply has begun to arrive (the server is then blocked sending it), and lets the
// client read only then. Returns the fetch's result; *before is the reply bytes read
// before the echoed break.
int fetch_and_break(Client& c, std::uint32_t cur, Defines& d, std::uint32_t rows,
                    std::size_t* before) {
  HeldReader held;
  g_held = &held;
  c.h.iov.nioqrc = held_nioqrc;
  const int fd = client_fd(c);
  auto result = std::async(std::launch::async, [&] { return c.fetch(cur, rows, d.kpu); });
  {
    std::unique_lock lk(held.mu);
    held.cv.wait(lk, [&] { return held.waiting; });
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "no reply";
  ::close(fd);
  EXPECT_EQ(c.send_break(), 0);
  // Lets the server's watcher see the break while the reply is still held up (ordering
  // only: the server must drop the rest whenever it notices).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lk(held.mu);
    held.released = true;
  }
  held.cv.notify_all();
  const int rc = result.get();
  c.h.iov.nioqrc = nioqrc;
  g_held = nullptr;
  *before = held.bytes;
  return rc;
}

// A break that lands while the server is blocked sending a large reply: the server
// notices it between the packets and drops the rest of the reply rather than sending it
// whole before the echo; the broken call ends with 1013, its query is over, and the
// session's next calls run normally on any cursor.
TEST(ServerBreaks, BreakDuringALargeReplyEndsThatCallOnly) {
  Server s;
  Client c;
  logon(c, s);
  constexpr std::size_t kValue = 12 * 1024 * 1024;  // beyond what socket buffers hold
  std::uint32_t cur = 0;
  Defines d;
  ASSERT_NO_FATAL_FAILURE(run_long_query(c, kValue, cur, d));
  std::size_t before = 0;
  EXPECT_EQ(fetch_and_break(c, cur, d, 1, &before), TTCECANCEL);
  EXPECT_LT(before, kValue);
  EXPECT_EQ(c.run("CREATE TABLE after_break (v NUMBER)"), 0);
  EXPECT_EQ(c.run("INSERT INTO after_break VALUES (1)"), 0);
  EXPECT_EQ(c.call0(opi::commit), 0);
  std::uint32_t other = 0;
  ASSERT_EQ(c.open(other), 0);
  ASSERT_EQ(c.parse(other, "SELECT v FROM after_break"), 0);
  Defines o;
  o.add(5, 10);
  ASSERT_EQ(c.exec(other, &o.kpu), 0);
  ASSERT_EQ(c.fetch(other, 1, o.kpu), 0);
  EXPECT_EQ(o.text(0), "1");
  EXPECT_EQ(c.fetch(cur, 1, d.kpu), 1002);
}

// The file descriptors this process may open, raised to what the system allows;
// false when that is below need.
bool enough_descriptors(rlim_t need) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= need) return true;
  if (r.rlim_max < need) return false;
  r.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// 200 callers that stay silent (some after the session negotiation) and 200 that send
// a byte of a CONNECT now and then, while 8 real clients keep logging on and working:
// the clients all finish their rounds and every call of a logged-on session succeeds.
TEST(ServerCrowd, IdleAndSlowCallersLockNoOneOut) {
  constexpr int kIdle = 200, kNegotiated = 20, kSlow = 200, kClients = 8, kRounds = 6;
  if (!enough_descriptors(kIdle + kSlow + 256)) GTEST_SKIP() << "too few file descriptors";
  Server s;
  std::atomic<bool> clients_done{false};
  std::promise<void> crowd_in;

  std::thread crowd([&] {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Client>> negotiated;
    for (int i = 0; i < kIdle - kNegotiated; ++i) fds.push_back(dial(s.port()));
    for (int i = 0; i < kNegotiated; ++i) {
      auto c = std::make_unique<Client>();
      if (c->connect(s.descriptor()) == 0) negotiated.push_back(std::move(c));
    }
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) slow.push_back(dial(s.port()));
    crowd_in.set_value();
    std::vector<std::uint8_t> pkt = connect_packet(NS_VERSION, NS_LOWEST);
    pkt.resize(200, 0);
    pkt[0] = 0;
    pkt[1] = 200;
    // A byte every 50 ms from each slow caller until the clients are done (bounded by
    // the packet's length).
    for (std::size_t i = 0; i < pkt.size() && !clients_done; ++i) {
      for (int fd : slow)
        if (fd >= 0) ::send(fd, &pkt[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    for (int fd : slow)
      if (fd >= 0) ::close(fd);
  });

  crowd_in.get_future().wait();
  // Each client logs on, writes, commits, reads and logs off, round after round. A
  // logon may be cut while the crowd makes room for itself; it is tried again, a
  // bounded number of times.
  std::vector<std::future<std::string>> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.push_back(std::async(std::launch::async, [&s, n]() -> std::string {
      int tries = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto cp = std::make_unique<Client>();
        while (cp->connect(s.descriptor()) != 0 || cp->logon("demo", "demo") != 0) {
          if (++tries > 100) return "client " + std::to_string(n) + ": no logon";
          cp = std::make_unique<Client>();
        }
        Client& c = *cp;
        const std::string t = "c" + std::to_string(n);
        if (round == 0 && c.run("CREATE TABLE " + t + " (v NUMBER)") != 0)
          return "create " + t + ": " + c.msg;
        if (c.run("INSERT INTO " + t + " VALUES (" + std::to_string(round) + ")") != 0)
          return "insert " + t + ": " + c.msg;
        if (c.call0(opi::commit) != 0) return "commit " + t;
        if (c.run("UPDATE " + t + " SET v = v") != 0 ||
            c.rows != static_cast<std::uint32_t>(round + 1))
          return "update " + t + ": " + c.msg;
        if (c.call0(opi::commit) != 0) return "commit " + t;
        if (c.call0(opi::logoff) != 0) return "logoff " + t;
      }
      return "";
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), "");
  clients_done = true;
  crowd.join();
}

}  // namespace
