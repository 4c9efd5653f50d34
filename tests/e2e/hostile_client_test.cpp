// redori against hostile input and hostile or failing peers, seen as a parent
// program sees it: the real binary through pipes, the real redori-server on
// loopback, and between them, where a fault must be made, a relay that cuts or
// stalls the connection at a chosen call, or a scripted peer in the server's place.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../ns/peer.h"
#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;
using nstest::Bytes;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";
const std::string DATA_ERROR = "Error: updins: Data error\n";
const std::string TOO_LONG = "Error: command line too long\n";

// What the relay does with a packet the client sends.
enum class verdict { pass, cut, stall };

// A loopback relay between redori and the server. Every packet the client sends is
// shown to `judge` first: passed on, or the connection is cut there (both sides
// closed, the packet never arrives), or it stalls (nothing moves any more in either
// direction while both sides stay open).
class Relay {
 public:
  // `edit`, when given, may change each packet of the server's before it passes.
  Relay(int server_port, std::function<verdict(const Bytes&)> judge,
        std::function<void(Bytes&)> edit = nullptr)
      : server_port_(server_port), judge_(std::move(judge)), edit_(std::move(edit)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 8), 0);
    socklen_t sl = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &sl);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    th_ = std::thread([this] { run(); });
  }
  ~Relay() {
    EXPECT_EQ(::write(stop_[1], "x", 1), 1);
    th_.join();
    for (int fd : {lfd_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::string descriptor() const {
    return "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" + std::to_string(port_) +
           ")))";
  }
  // Connections cut or stalled so far.
  int acted() const { return acted_.load(); }

 private:
  struct link {
    int client = -1, server = -1;
    Bytes pending;   // client bytes not yet a whole packet
    Bytes spending;  // server bytes not yet a whole packet (only when editing)
    bool stalled = false;
  };

  static int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool sendall(int fd, const std::uint8_t* p, std::size_t n) {
    nstest::Raw r;
    r.fd = fd;
    return r.sendall(Bytes(p, p + n));
  }
  static void drop(link& l) {
    ::close(l.client);
    ::close(l.server);
    l.client = l.server = -1;
  }

  // Whole packets of the client's bytes, judged one by one.
  void from_client(link& l, const std::uint8_t* p, std::size_t n) {
    l.pending.insert(l.pending.end(), p, p + n);
    while (l.pending.size() >= 8) {
      const std::size_t len = nstest::get16(l.pending, 0);
      if (len < 8 || l.pending.size() < len) return;
      const Bytes pkt(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(len));
      l.pending.erase(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(len));
      switch (judge_(pkt)) {
        case verdict::pass:
          if (!sendall(l.server, pkt.data(), pkt.size())) return drop(l);
          break;
        case verdict::cut:
          ++acted_;
          return drop(l);
        case verdict::stall:
          ++acted_;
          l.stalled = true;
          return;
      }
    }
  }

  // Whole packets of the server's bytes, each edited before it passes.
  bool from_server(link& l, const std::uint8_t* p, std::size_t n) {
    if (!edit_) return sendall(l.client, p, n);
    l.spending.insert(l.spending.end(), p, p + n);
    while (l.spending.size() >= 8) {
      const std::size_t len = nstest::get16(l.spending, 0);
      if (len < 8) return false;
      if (l.spending.size() < len) return true;
      Bytes pkt(l.spending.begin(), l.spending.begin() + static_cast<std::ptrdiff_t>(len));
      l.spending.erase(l.spending.begin(), l.spending.begin() + static_cast<std::ptrdiff_t>(len));
      edit_(pkt);
      if (!sendall(l.client, pkt.data(), pkt.size())) return false;
    }
    return true;
  }

  void run() {
    std::vector<link> links;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (const link& l : links) {
        const bool live = l.client >= 0 && !l.stalled;
        fds.push_back({live ? l.client : -1, POLLIN, 0});
        fds.push_back({live ? l.server : -1, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        link l;
        l.client = ::accept(lfd_, nullptr, nullptr);
        l.server = dial(server_port_);
        if (l.client >= 0 && l.server >= 0) {
          links.push_back(l);
        } else {
          drop(l);
        }
        continue;  // the vector may have moved: poll again
      }
      for (std::size_t i = 0; i < links.size(); ++i) {
        link& l = links[i];
        std::uint8_t buf[65536];
        if (fds[2 + 2 * i].revents != 0 && l.client >= 0) {
          const ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
          if (n <= 0) {
            drop(l);
          } else {
            from_client(l, buf, static_cast<std::size_t>(n));
          }
        }
        if (fds[3 + 2 * i].revents != 0 && l.server >= 0 && !l.stalled) {
          const ssize_t n = ::recv(l.server, buf, sizeof buf, 0);
          if (n <= 0 || !from_server(l, buf, static_cast<std::size_t>(n))) drop(l);
        }
      }
    }
    for (link& l : links) drop(l);
  }

  int server_port_;
  std::function<verdict(const Bytes&)> judge_;
  std::function<void(Bytes&)> edit_;
  int lfd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> acted_{0};
  std::thread th_;
};

// A DATA packet that carries a call with function code `fn` (a message of type 3
// right after the data flags).
bool calls(const Bytes& pkt, std::uint8_t fn) {
  return pkt.size() > 11 && pkt[4] == NSPTDA && pkt[10] == 3 && pkt[11] == fn;
}

// Any DATA packet that carries a call: one request of the client.
bool any_call(const Bytes& pkt) {
  return pkt.size() > 11 && pkt[4] == NSPTDA && pkt[10] == 3;
}

bool holds(const Bytes& pkt, const std::string& text) {
  return std::search(pkt.begin(), pkt.end(), text.begin(), text.end()) != pkt.end();
}

constexpr std::uint8_t FN_COMMIT = 14;
constexpr std::uint8_t FN_FETCH = 5;

// A served database (users demo/demo and scott/tiger). The alias "db" names the
// server directly, "via" whatever a test puts in front of it.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }

  void serve(const std::vector<std::string>& options = {}) {
    srv_.reset();
    srv_ = std::make_unique<srvtest::Server>(options);
    names();
  }
  void names(const std::string& via = "") {
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n"
                                                    << (via.empty() ? "" : "via = " + via + "\n");
  }
  void settings(const std::string& text) { std::ofstream(admin_.path() + "/ardnet.conf") << text; }

  std::unique_ptr<rt::process> spawn() {
    auto p = std::make_unique<rt::process>(
        rt::bin_path("redori"), rt::redori_options(work_.path(), admin_.path(), home_.path()));
    EXPECT_EQ(p->read_until_prompt(), "");
    return p;
  }

  rt::process& start(const std::string& alias = "db") {
    p_ = spawn();
    EXPECT_EQ(p_->command("connect demo/demo@" + alias), CONNECTED);
    return *p_;
  }

  void setup_sql(const std::vector<std::string>& statements) {
    auto q = spawn();
    EXPECT_EQ(q->command("connect demo/demo@db"), CONNECTED);
    for (const auto& s : statements) EXPECT_EQ(q->command("exec=" + s), "") << s;
    exit_redori(*q, CLOSED);
  }

  void exit_redori(rt::process& p, const std::string& after) { rt::expect_clean_exit(p, after); }

  // What a second, independent redori reads (delimited layout).
  std::string read_back(const std::string& query) {
    auto q = spawn();
    EXPECT_EQ(q->command("connect scott/tiger@db"), CONNECTED);
    auto out = q->command("sexec=" + query);
    exit_redori(*q, CLOSED);
    return out.value_or("<no answer>");
  }

  std::unique_ptr<srvtest::Server> srv_;
  rt::temp_dir admin_, home_, work_;
  std::unique_ptr<rt::process> p_;
};

// The connection drops exactly at the final commit of a block: the server rolls
// the block back, and the parent must hear of it.
TEST_F(Hostile, LostCommitIsAFailedBlock) {
  setup_sql({"CREATE TABLE t (id NUMBER, v VARCHAR2(10))"});
  Relay relay(srv_->port(), [](const Bytes& pkt) {
    return calls(pkt, FN_COMMIT) ? verdict::cut : verdict::pass;
  });
  names(relay.descriptor());
  rt::process& p = start("via");
  // 1,000 rows in four records of 250.
  std::string block = "updins=";
  for (int i = 0; i < 1000; ++i) {
    if (i % 250 == 0) block += (i ? "\x7f" : "") + std::string("*It\vID\vV;");
    block += (i % 250 ? "\v" : "") + std::to_string(i) + "\vr";
  }
  EXPECT_EQ(p.command(block), "\nsql=COMMIT\n");
  EXPECT_EQ(relay.acted(), 1);
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM t"), "0~|;\n");
}

TEST_F(Hostile, LostExecCommitIsAFailedStatement) {
  setup_sql({"CREATE TABLE t (id NUMBER)"});
  Relay relay(srv_->port(),
              [](const Bytes& pkt) { return holds(pkt, "COMMIT") ? verdict::cut : verdict::pass; });
  names(relay.descriptor());
  rt::process& p = start("via");
  EXPECT_EQ(p.command("exec=INSERT INTO t VALUES (1)"), "");
  EXPECT_EQ(p.command("exec=COMMIT"), "\nsql=COMMIT\n");
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM t"), "0~|;\n");
}

// Each statement of "exec=" that is no query is one request to the server (its
// parse goes with its execute), and so are the rows of an insert record of
// "updins=" while their one statement stays within 32,767 characters; failures
// are told as they always were, and the database's own error reaches the trace
// log only.
TEST_F(Hostile, EachStatementIsOneRequest) {
  setup_sql({"CREATE TABLE k (id NUMBER PRIMARY KEY, v VARCHAR2(10))",
             "INSERT INTO k VALUES (1, 'a')", "CREATE TABLE w (id NUMBER, v VARCHAR2(1000))",
             "COMMIT"});
  // An insert record into w whose rows make one statement of exactly `size`
  // characters, and the characters of w's values it stores.
  std::size_t stored = 0;
  int rows = 0;
  auto record_of = [&](std::size_t size) {
    std::string arg = "updins=*Iw\vID\vV;";
    std::size_t total = std::string("INSERT INTO w (ID,V) VALUES ").size() - 1;
    for (int id = 1;; ++id) {
      const std::string ids = std::to_string(id);
      const std::size_t row = 1 + ids.size() + 5;  // ",(" id ",'" "')"
      const std::size_t left = size - total - row;
      ++rows;
      if (left <= 1000) {
        stored += left;
        return arg + ids + "\v" + std::string(left, 'v');
      }
      arg += ids + "\v" + std::string(990, 'v') + "\v";
      stored += 990;
      total += row + 990;
    }
  };
  std::atomic<int> requests{0};
  Relay relay(srv_->port(), [&](const Bytes& pkt) {
    if (any_call(pkt)) ++requests;
    return verdict::pass;
  });
  names(relay.descriptor());
  auto o = rt::redori_options(work_.path(), admin_.path(), home_.path());
  o.env_changes["KESTRAVIN_TRACE"] = "1";
  p_ = std::make_unique<rt::process>(rt::bin_path("redori"), o);
  rt::process& p = *p_;
  ASSERT_EQ(p.read_until_prompt(), "");
  ASSERT_EQ(p.command("connect demo/demo@via"), CONNECTED);
  struct Case {
    int no;
    std::string command, out;
    int requests;
    int error;  // the database's error in the trace log, 0: none
  };
  std::string many = "updins=*Iw\vID\vV;";
  for (int i = 0; i < 204; ++i) many += (i ? "\v" : "") + std::to_string(1000 + i) + "\vGrüße";
  rows += 204;
  stored += 204 * 5;  // characters
  // A record's most values, more than a statement may have binds.
  std::string most = "updins=*Iw\vID\vV;";
  for (int i = 0; i < 512; ++i) most += (i ? "\v" : "") + std::to_string(2000 + i) + "\vx";
  rows += 512;
  stored += 512;
  const std::vector<Case> cases = {
      {1, "exec=INSERT INTO k VALUES (2, 'b')", "", 1, 0},
      {2, "exec=UPDATE k SET v = 'Grüße' WHERE id = 2", "", 1, 0},
      {3, "exec=DELETE FROM k WHERE id = 3", "", 1, 0},
      {4, "exec=CREATE TABLE k2 (n NUMBER)", "", 1, 0},
      {5, "exec=COMMIT", "", 1, 0},
      {6, "setmsg=2", "", 0, 0},
      {7, "exec=UPDATE k SET v = 'c' WHERE id <= 2", "\n2 rows processed.\n", 1, 0},
      {8, "exec=INSERT INTO k VALUES (3, 'd')", "\n1 row processed.\n", 1, 0},
      {9, "exec=DROP TABLE k2", "\nStatement processed.\n", 1, 0},
      {10, "setmsg=1", "", 0, 0},
      // A parse error, and an error of a statement that parsed.
      {11, "exec=INSERT INTO nosuch VALUES (1)", "\nsql=INSERT INTO nosuch VALUES (1)\n", 1, 942},
      {12, "exec=INSERT INTO k VALUES (1, 'dup')", "\nsql=INSERT INTO k VALUES (1, 'dup')\n", 1, 1},
      {13, "exec=INSERT INTO k VALUES (9, 'x'", "\nsql=INSERT INTO k VALUES (9, 'x'\n", 1, 900},
      // Three rows together and the commit.
      {14, "updins=*Ik\vID\vV;4\vd\v5\ve\v6\vf", "", 2, 0},
      // A row fails: the rows together, then alone up to the failing one, then
      // the rollback.
      {15, "updins=*Ik\vID\vV;7\vg\v1\vdup", "\nsql=INSERT INTO k (ID,V) VALUES (1,'dup')\n", 4, 1},
      // Rows up to the longest statement together; one character more, and the
      // last row goes alone.
      {16, record_of(32767), "", 2, 0},
      {17, record_of(32768), "", 3, 0},
      // 204 rows of short values in one record.
      {18, many, "", 2, 0},
      {19, most, "", 2, 0},
  };
  for (const Case& c : cases) {
    requests = 0;
    EXPECT_EQ(p.command(c.command), c.out) << "case " << c.no;
    EXPECT_EQ(requests.load(), c.requests) << "case " << c.no;
  }
  EXPECT_EQ(read_back("SELECT id, v FROM k ORDER BY id"),
            "1~|c~|;2~|c~|;3~|d~|;4~|d~|;5~|e~|;6~|f~|;\n");
  EXPECT_EQ(read_back("SELECT COUNT(*), SUM(LENGTH(v)) FROM w"),
            std::to_string(rows) + "~|" + std::to_string(stored) + "~|;\n");
  exit_redori(p, CLOSED);
  auto files = work_.list();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(work_.path() + "/" + files[0]);
  std::vector<int> errors;
  static const std::regex line(R"(^func=oci_error :cmd=ARD-(\d+): .* :rc=(\d+) :res=)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2])) << l;
      errors.push_back(std::stoi(m[2]));
    }
  }
  std::vector<int> want;
  for (const Case& c : cases)
    if (c.error != 0) want.push_back(c.error);
  EXPECT_EQ(errors, want);
}

// Each query of "exec=" and "sexec=" is one request: parse, describe, execute and
// the first rows together. What redori prints is what it prints against a server
// that does not offer that (its offer taken out of the negotiation on the way),
// which gets parse and execute apart, for rows, no rows, values cut to the column
// buffer, text beyond ASCII, and a failure at each stage: the parse, the execute
// (an unbound variable), the first row and a later row.
TEST_F(Hostile, EachQueryIsOneRequest) {
  const std::string wide(1500, 'w');
  setup_sql(
      {"CREATE TABLE q (id NUMBER PRIMARY KEY, v VARCHAR2(20), d DATE, n NUMBER(12,2), "
       "c CHAR(3), w VARCHAR2(1500))",
       "INSERT INTO q VALUES (1, '12', '2024-03-17 14:05:09', -1.5, 'ab', '" + wide + "')",
       "INSERT INTO q VALUES (2, 'Grüße, 東京', NULL, NULL, NULL, NULL)",
       "CREATE TABLE lt (id NUMBER, x LONG)", "INSERT INTO lt VALUES (1, 'long Grüße')", "COMMIT"});
  std::atomic<int> now{0}, before{0};
  Relay relay(srv_->port(), [&](const Bytes& pkt) {
    if (any_call(pkt)) ++now;
    return verdict::pass;
  });
  // The protocol negotiation's answer ends with the server's capabilities.
  Relay old(
      srv_->port(),
      [&](const Bytes& pkt) {
        if (any_call(pkt)) ++before;
        return verdict::pass;
      },
      [](Bytes& pkt) {
        if (pkt.size() > 11 && pkt[4] == NSPTDA && pkt[10] == 1 && holds(pkt, "SVR4-be-8.1.0"))
          pkt.back() &= static_cast<std::uint8_t>(~TTCCAPROWS);
      });
  std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n"
                                                  << "via = " << relay.descriptor() << "\n"
                                                  << "old = " << old.descriptor() << "\n";
  auto p = spawn();
  auto o = spawn();
  ASSERT_EQ(p->command("connect demo/demo@via"), CONNECTED);
  ASSERT_EQ(o->command("connect demo/demo@old"), CONNECTED);
  // PostgreSQL runs a query whole at its execute, and takes a select list of no
  // columns: where that changes what is printed or asked, the last three say how.
  struct Case {
    int no;
    std::string command;
    int requests, apart;  // requests with the offer, and without it
    std::string has;      // a part of the output
    int pg_requests = -1, pg_apart = -1;
    std::string pg_has = {};
  };
  const std::vector<Case> cases = {
      {1, "setmsg=2", 0, 0, ""},
      {2, "exec=SELECT 1 FROM DUAL", 1, 2, "\n1 row processed.\n"},
      {3, "exec=SELECT id, v, d, n, c FROM q ORDER BY id", 1, 2, "Grüße, 東京"},
      {4, "exec=SELECT w FROM q ORDER BY id", 1, 2, std::string(1023, 'w') + " "},
      {5, "exec=SELECT * FROM q WHERE id > 99", 1, 2, "\n0 rows processed.\n"},
      {6, "sexec=SELECT id, v, d FROM q ORDER BY id", 1, 2, "2~|Grüße, 東京~|~|;"},
      // The rows not printed are cancelled: one request more.
      {7, "sexec=1;1;SELECT id, v FROM q ORDER BY id", 2, 3, "2~|Grüße, 東京~|;"},
      {8, "exec=SELECT FROM q", 1, 1, "\nsql=SELECT FROM q\n", 3, 3, ""},
      {9, "exec=SELECT :1 FROM DUAL", 1, 3, "\nsql=SELECT :1 FROM DUAL\n"},
      {10, "exec=SELECT TO_NUMBER('x') FROM DUAL", 1, 4, "Error: fetch failed.\n", 1, 3,
       "\nsql=SELECT TO_NUMBER('x') FROM DUAL\n"},
      {11, "exec=SELECT id, TO_NUMBER(v) FROM q ORDER BY id", 1, 2, "Error: fetch failed.\n", 1, 4,
       ""},
      // A LONG column is read in pieces for the current row: the query is only
      // parsed with its describe and runs with its execute, as before.
      {12, "exec=SELECT x FROM lt", 4, 4, "long Grüße"},
      {13, "sexec=SELECT x, id FROM lt", 5, 5, "long Grüße~|1~|;"},
  };
  const bool pg = srvtest::Server::on_postgresql();
  for (const Case& c : cases) {
    now = before = 0;
    const auto out = p->command(c.command);
    const auto apart = o->command(c.command);
    ASSERT_TRUE(out.has_value()) << "case " << c.no;
    EXPECT_EQ(out, apart) << "case " << c.no;
    const bool other = pg && c.pg_requests >= 0;
    EXPECT_NE(out->find(other ? c.pg_has : c.has), std::string::npos)
        << "case " << c.no << ": " << *out;
    EXPECT_EQ(now.load(), other ? c.pg_requests : c.requests) << "case " << c.no;
    EXPECT_EQ(before.load(), other ? c.pg_apart : c.apart) << "case " << c.no;
  }
  exit_redori(*p, CLOSED);
  exit_redori(*o, CLOSED);
}

// A query whose text hides that it is one (a comment in front) gives the rows that
// the same query without the comment gives.
TEST_F(Hostile, QueryBehindACommentGivesItsRows) {
  setup_sql({"CREATE TABLE q (id NUMBER, v VARCHAR2(10))", "INSERT INTO q VALUES (1, 'Grüße')",
             "INSERT INTO q VALUES (2, NULL)", "COMMIT"});
  rt::process& p = start();
  EXPECT_EQ(p.command("setmsg=2"), "");
  const auto plain = p.command("exec=SELECT id, v FROM q ORDER BY id");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("Grüße"), std::string::npos) << *plain;
  EXPECT_EQ(p.command("exec=/* rows */ SELECT id, v FROM q ORDER BY id"), plain);
  EXPECT_EQ(p.command("exec=/* none */ SELECT id, v FROM q WHERE id > 5"),
            p.command("exec=SELECT id, v FROM q WHERE id > 5"));
  exit_redori(p, CLOSED);
}

// The rows printed before a fetch that the server does not answer reach the parent
// while redori waits: nothing it holds waits with it, in either layout. Five rows
// come with the execute, far less than the output buffer holds.
TEST_F(Hostile, RowsBeforeAStalledFetchReachTheParent) {
  // 100 bytes as a literal: RPAD counts bytes on one engine and characters on the other.
  const std::string v = "Grüße" + std::string(100 - std::string("Grüße").size(), 'v');
  setup_sql({"CREATE TABLE w (id NUMBER, v VARCHAR2(100))",
             "INSERT INTO w WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
             "WHERE x < 50) SELECT x, '" +
                 v + "' FROM c",
             "COMMIT"});
  settings("upi.prefetch_rows = 5\n");
  struct Case {
    int no;
    const char* setup;    // a command answered with nothing, before the query
    const char* command;  // the query's command word
    int before;           // lines before the first row
    bool plain;           // the padded layout, else the delimited one
  } cases[] = {
      // The header: a newline, the names, the dashes; then the newline before the rows.
      {1, nullptr, "exec=", 4, true},
      // A newline after every row, so that each can be read as it comes.
      {2, "setflush=1", "sexec=", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    Relay relay(srv_->port(), [](const Bytes& pkt) {
      return calls(pkt, FN_FETCH) ? verdict::stall : verdict::pass;
    });
    names(relay.descriptor());
    rt::process& p = start("via");
    if (c.setup) {
      ASSERT_EQ(p.command(c.setup), "");
    }
    ASSERT_TRUE(p.write(std::string(c.command) + "SELECT id, v FROM w ORDER BY id\n"));
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(p.read_line().has_value()) << i;
    for (int id = 1; id <= 5; ++id) {
      const auto row = p.read_line();
      ASSERT_TRUE(row.has_value()) << "row " << id;
      const std::string n = std::to_string(id);
      EXPECT_EQ(*row, c.plain ? n + std::string(22 - n.size(), ' ') + " " + v + " "
                              : n + "~|" + v + "~|;")
          << "row " << id;
    }
  }
}

TEST_F(Hostile, CarriageReturnInsideALineStaysInTheCommand) {
  setup_sql({"CREATE TABLE e (id NUMBER)", "INSERT INTO e VALUES (1)", "INSERT INTO e VALUES (2)",
             "INSERT INTO e VALUES (3)", "INSERT INTO e VALUES (4)", "INSERT INTO e VALUES (5)",
             "COMMIT"});
  rt::process& p = start();
  // Cut at its carriage return the first would delete every row.
  EXPECT_EQ(p.command("exec=DELETE FROM e\r WHERE id = 3"), "");
  EXPECT_EQ(p.command("exec=DELETE FROM e\r WHERE id = 4\r"), "");
  EXPECT_EQ(p.command("exec=COMMIT"), "");
  EXPECT_EQ(read_back("SELECT id FROM e ORDER BY id"), "1~|;2~|;5~|;\n");
  exit_redori(p, CLOSED);
}

TEST_F(Hostile, OverlongLineRunsNothingOfIt) {
  setup_sql({"CREATE TABLE t (v VARCHAR2(4000))"});
  rt::process& p = start();
  // Cut at 32767 characters the block would commit its first piece, and a command
  // hidden in the value would run as the next line.
  std::string line = "updins=*It\vV;";
  line += std::string(32767 - line.size(), 'a') + "exec=DROP TABLE t";
  EXPECT_EQ(p.command(line), TOO_LONG);
  EXPECT_EQ(p.command("sexec=SELECT COUNT(*) FROM t"), "0~|;\n");
  exit_redori(p, CLOSED);
}

TEST_F(Hostile, UpdinsBlocksThatWouldChangeTheirStatementsRunNothing) {
  setup_sql({"CREATE TABLE t (id NUMBER, v VARCHAR2(20))", "CREATE TABLE secret (s VARCHAR2(20))",
             "INSERT INTO t VALUES (1, 'one')", "INSERT INTO secret VALUES ('hidden')", "COMMIT"});
  rt::process& p = start();
  struct Case {
    int no;
    std::string block;
  };
  std::string values1025, records257;
  for (int i = 0; i < 1025; ++i) values1025 += (i ? "\v" : "") + std::to_string(i);
  for (int i = 0; i < 257; ++i) records257 += (i ? "\x7f*It\vID;" : "*It\vID;") + std::to_string(i);
  const Case cases[] = {
      {1, "*It\vID\vv='pwned' --;2\vx"},
      {2, "*Ut\v1\vID=ID OR 1\vV;1\vpwned"},
      {3, "*It (ID, v) SELECT 99, s FROM secret --\vID;1"},
      {4, "*It\vID;" + values1025},
      {5, records257},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.command("updins=" + c.block), DATA_ERROR) << "case " << c.no;
    EXPECT_EQ(p.command("exec=COMMIT"), "") << "case " << c.no;
  }
  EXPECT_EQ(read_back("SELECT id, v FROM t ORDER BY id"), "1~|one~|;\n");
  exit_redori(p, CLOSED);
}

// A server that answers phase A as an old one would, to get the password in clear
// or under the fixed key: refused unless the parameter file trusts such servers.
TEST_F(Hostile, WeakLogonOnlyWhenAllowed) {
  struct Case {
    int no;
    std::string mode;
    std::string setting;
    std::string answer;
  };
  const Case cases[] = {
      {1, "single", "", CONNECT_FAIL},
      {2, "fallback", "", CONNECT_FAIL},
      {3, "single", "auth.allow_weak_logon = false\n", CONNECT_FAIL},
      {4, "single", "auth.allow_weak_logon = true\n", CONNECTED},
      {5, "fallback", "auth.allow_weak_logon = yes\n", CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    serve({"--logon", c.mode});
    settings(c.setting);
    auto p = spawn();
    EXPECT_EQ(p->command("connect demo/demo@db"), c.answer);
    exit_redori(*p, c.answer == CONNECTED ? CLOSED : "");
  }
}

// Parameter files that are FIFOs nobody writes to: refused at once.
TEST_F(Hostile, FifoParameterFilesDoNotHang) {
  const std::string conf = admin_.path() + "/ardnet.conf";
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  auto p = spawn();
  EXPECT_EQ(p->command("connect demo/demo@db"), CONNECTED);
  EXPECT_EQ(p->command("close"), CLOSED);
  const std::string names_file = admin_.path() + "/ardnames.conf";
  ASSERT_EQ(std::remove(names_file.c_str()), 0);
  ASSERT_EQ(::mkfifo(names_file.c_str(), 0600), 0);
  EXPECT_EQ(p->command("connect demo/demo@db"), CONNECT_FAIL);
  exit_redori(*p, "");
}

// A peer in the server's place that answers every CONNECT with RESEND.
TEST_F(Hostile, EndlessResendEnds) {
  int connects = 0;
  {
    nstest::Peer peer([&connects](nstest::Raw& r) {
      // Far more than any client should try: without a bound the test still ends.
      for (int i = 0; i < 1000; ++i) {
        const Bytes pkt = r.readpkt();
        if (pkt.size() < 8 || pkt[4] != NSPTCN) return;
        ++connects;
        if (!r.sendall(nstest::pkt(NSPTRS, {}))) return;
      }
    });
    names("(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" +
          std::to_string(peer.port()) + ")))");
    auto p = spawn();
    EXPECT_EQ(p->command("connect demo/demo@via"), CONNECT_FAIL);
    exit_redori(*p, "");
  }
  EXPECT_EQ(connects, NS_MAXRESENDS + 1);
}

// The session data unit the real client offers in its CONNECT, as a peer in the
// server's place reads it off the wire: the largest unless the descriptor asks for
// less, and never below the smallest a DATA packet needs.
TEST_F(Hostile, TheClientOffersTheLargestSduUnlessToldLess) {
  struct Case {
    int no;
    std::string option;  // inside DESCRIPTION
    std::uint16_t sdu;
  };
  const Case cases[] = {
      {1, "", 32767},
      {2, "(SDU=4096)", 4096},
      {3, "(SDU=32768)", 32767},
      {4, "(SDU=100)", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    std::uint16_t offered = 0;
    {
      nstest::Peer peer([&offered](nstest::Raw& r) {
        const Bytes pkt = r.readpkt();
        if (pkt.size() >= NSCN_SDU + 2 && pkt[NSH_TYPE] == NSPTCN)
          offered = nstest::get16(pkt, NSCN_SDU);
      });
      names("(DESCRIPTION=" + c.option +
            "(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" + std::to_string(peer.port()) + ")))");
      auto p = spawn();
      EXPECT_EQ(p->command("connect demo/demo@via"), CONNECT_FAIL);
      exit_redori(*p, "");
    }
    EXPECT_EQ(offered, c.sdu);
  }
}

// A server that goes silent is given up after the receive time-out of the
// parameter file, at connect and in the middle of a fetch.
TEST_F(Hostile, SilentServerIsGivenUpAfterTheReceiveTimeout) {
  settings("tcp.recv_timeout = 1\nupi.prefetch_rows = 1\n");
  {
    // Takes the CONNECT and then holds the connection open, silent, until the
    // client lets go.
    nstest::Peer silent([](nstest::Raw& r) {
      char b[512];
      for (;;) {
        const ssize_t n = ::recv(r.fd, b, sizeof b, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
      }
    });
    names("(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" +
          std::to_string(silent.port()) + ")))");
    auto p = spawn();
    EXPECT_EQ(p->command("connect demo/demo@via"), CONNECT_FAIL);
    exit_redori(*p, "");
  }
  setup_sql({"CREATE TABLE t (id NUMBER)", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)",
             "INSERT INTO t VALUES (3)", "COMMIT"});
  Relay relay(srv_->port(), [](const Bytes& pkt) {
    return calls(pkt, FN_FETCH) ? verdict::stall : verdict::pass;
  });
  names(relay.descriptor());
  rt::process& p = start("via");
  EXPECT_EQ(p.command("sexec=SELECT id FROM t ORDER BY id"), "1~|;\nError: fetch failed.\n");
  EXPECT_EQ(relay.acted(), 1);
  // The connection is over: the next statement fails instead of reading a late
  // answer as its own.
  EXPECT_EQ(p.command("exec=DELETE FROM t"), "\nsql=DELETE FROM t\n");
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM t"), "3~|;\n");
}

// A termination signal while redori waits for a server that never answers (and no
// receive time-out would ever end the wait) ends the wait: the command loop's
// interrupt descriptor reaches the transport through every layer beneath it.
TEST_F(Hostile, SignalEndsTheWaitForASilentServer) {
  std::atomic<bool> heard{false};
  nstest::Peer silent([&heard](nstest::Raw& r) {
    char b[512];
    for (;;) {
      const ssize_t n = ::recv(r.fd, b, sizeof b, 0);
      if (n > 0) heard = true;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
  });
  names("(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" +
        std::to_string(silent.port()) + ")))");
  auto p = spawn();
  ASSERT_TRUE(p->write("connect demo/demo@via\n"));
  // The CONNECT has arrived, so redori is waiting for the answer (the bound only
  // stops a hang).
  for (int i = 0; i < 3000 && !heard; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(heard);
  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_EQ(p->read_to_end(), CONNECT_FAIL);
  auto st = p->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(p->stderr_text(), "");
}

}  // namespace
