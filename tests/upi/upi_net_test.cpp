// The default two-task driver over the real session layer on loopback: a
// listener in the test answers each request with the next scripted reply,
// so the connect string forms, the I/O vector and break/reset are exercised
// end to end below the user program interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../ttc/peer.h"
#include "net/na/na.h"
#include "net/ns/ns.h"
#include "upi/upii.h"

namespace {

TEST(Osncon, ConnectStringForms) {
  struct Case {
    const char* in;
    int rc;
    const char* out;
  };
  const Case cases[] = {
      {"db", 0, "db"},
      {"ANS:db", 0, "db"},
      {"ans:(DESCRIPTION=(A=1))", 0, "(DESCRIPTION=(A=1))"},
      {"ans:", 12154, ""},
      {"ANS_TWO_TASK:far", 0, "far"},
      {"127.0.0.1:1521", 0, "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=1521)))"},
      {"h-1:99/svc.a", 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h-1)(PORT=99))(CONNECT_DATA=(SERVICE_NAME=svc."
       "a)))"},
      // Text that would add or close pairs of the descriptor is refused.
      {"h)(PORT=1:1", 12154, ""},
      {"h:1)(X=1", 12154, ""},
      {"h:1/s)(X=1", 12154, ""},
      {"h:0", 12154, ""},
      {"h:65536", 12154, ""},
      {":1", 12154, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(osncon(c.in, out), c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// A listener that answers the n-th request with replies[n]. A reply of one
// byte 0xff instead breaks the call and resets.
class Loopback : public ::testing::Test {
 protected:
  std::vector<bytes> replies;
  std::vector<bytes> got;
  nsgbl g;
  nslsn l;
  std::thread th;

  void SetUp() override {
    setenv("ARDEN_HOME", REDORI_HOME, 1);
    setenv("ANS_ADMIN", ::testing::TempDir().c_str(), 1);
    nainstall(&g);
    nserr err;
    ASSERT_EQ(nslisten(&g, "127.0.0.1", 0, &l, &err), 0);
  }
  void TearDown() override {
    if (th.joinable()) th.join();
  }
  void serve() {
    th = std::thread([this] {
      nslsnopt o;
      o.timeout_ms = 5000;
      nsconn c;
      std::string cdata;
      if (nsaccept(&l, o, &c, &cdata) != 0) return;
      for (const bytes& r : replies) {
        std::uint8_t b[4096];
        std::size_t len = 0;
        if (nioqrc(&c, b, sizeof b, &len, false) != 0) return;
        got.emplace_back(b, b + len);
        if (r.size() == 1 && r[0] == 0xff) {
          // Break the call, then meet the client's reset with ours.
          if (nioqbr(&c) != 0 || nioqrs(&c) != 0) return;
          continue;
        }
        if (nioqsn(&c, r.data(), r.size(), true) != 0) return;
      }
      // Wait for the client to go away.
      std::uint8_t b[64];
      std::size_t len = 0;
      nioqrc(&c, b, sizeof b, &len, false);
      nsclose(&c);
    });
  }
};

TEST_F(Loopback, LogonQueryBreakAndLogoff) {
  // Logon with the key exchange done by a client that knows the password.
  ttcsk sk;
  sk.kind = 1;
  sk.key = {1, 2, 3, 4, 5, 6, 7, 8};
  ztvkey ver;
  ASSERT_EQ(ztvovg("scott", "tiger", ztvdefkeys().verifier, ver), 0);
  std::string key;
  ASSERT_EQ(ztvoke(sk, ver, key), 0);
  const std::string banner = "Redori reference server 8.1.0";
  replies = {
      proreply6(),
      dtyreply(),
      msg().u8(8).u32(0).u32(16).text(key).u32(16).raw(okmsg()),
      msg().u8(8).u32(0).raw(okmsg()),
      msg()
          .u8(8)
          .u32(static_cast<std::uint32_t>(banner.size()))
          .text(banner)
          .u32(static_cast<std::uint32_t>(banner.size()))
          .u32(0x08100000)
          .raw(okmsg()),
      msg().u8(8).u32(1).raw(okmsg()),  // open
      okmsg(),                          // ALTER SESSION
      okmsg(),                          // close
      bytes{0xff},                      // the commit is broken by the server
      okmsg(),                          // rollback
      okmsg(),                          // logoff
  };
  serve();
  unsigned char hda[UPIHDASIZE]{};
  const std::string cs = "127.0.0.1:" + std::to_string(l.port);
  ASSERT_EQ(upilog(hda, "scott", -1, "tiger", -1, cs.c_str(), -1, nullptr, 0), 0);
  EXPECT_EQ(upicom(hda), 1013);
  EXPECT_EQ(upirol(hda), 0);
  EXPECT_EQ(upilof(hda), 0);
  th.join();
  ASSERT_EQ(got.size(), replies.size());
  EXPECT_EQ(got[2][0], 3);
  EXPECT_EQ(got[2][1], 82);
  EXPECT_EQ(got[9][1], 15);
  EXPECT_EQ(got[10][1], 9);
}

TEST_F(Loopback, NothingListeningIsAnError) {
  const int port = l.port;
  unsigned char hda[UPIHDASIZE]{};
  // A port the listener does not serve: nobody accepts there.
  const std::string cs = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  const int rc = upilog(hda, "scott", -1, "tiger", -1, cs.c_str(), -1, nullptr, 0);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(upicom(hda), TTCENOTCON);
  EXPECT_EQ(upiret(hda)->rc, TTCENOTCON);
}

}  // namespace
