// The default two-task driver over the real session layer on loopback: a
// listener in the test answers each request with the next scripted reply,
// so the connect string forms, the I/O vector and break/reset are exercised
// end to end below the user program interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "loopback.h"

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
      // An IPv6 address in brackets; the descriptor holds it bare.
      {"[::1]:1521", 0, "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=::1)(PORT=1521)))"},
      {"[fe80::1:2]:9/s", 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=fe80::1:2)(PORT=9))(CONNECT_DATA=(SERVICE_NAME="
       "s)))"},
      {"[::1]", 12154, ""},
      {"[::1]1521", 12154, ""},
      {"[]:1521", 12154, ""},
      {"[::1:1521", 12154, ""},
      {"[::1)(X=1]:1521", 12154, ""},
      {"[::1]:0", 12154, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(osncon(c.in, out), c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST_F(Loopback, LogonQueryBreakAndLogoff) {
  replies = logon_replies();
  replies.insert(replies.end(), {
                                    bytes{0xff},  // the commit is broken by the server
                                    okmsg(),      // rollback
                                    okmsg(),      // logoff
                                });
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
