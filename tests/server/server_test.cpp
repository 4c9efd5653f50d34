// The server at the protocol level: a client made of the project's own lower
// layers against the real redori-server binary on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "client.h"

namespace {

using srvtest::Client;
using srvtest::Defines;
using srvtest::Server;

// A logged-on client of the shared server.
void logon(Client& c, const Server& s, const char* user = "demo", const char* pw = "demo") {
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  ASSERT_EQ(c.logon(user, pw), 0);
}

TEST(ServerRoad, LogonQueryFetchCommitLogoff) {
  Server s;
  Client c;
  logon(c, s);
  EXPECT_GE(c.h.ver, 6);

  // Version query.
  std::array<char, 100> banner{};
  std::uint32_t blen = 0, vno = 0;
  std::array<ttcfld, 4> v{ttcfld::dst(banner.data()), ttcfld::num(banner.size()),
                          ttcfld::dst(&blen), ttcfld::dst(&vno)};
  ASSERT_EQ(c.call(59, v), 0);
  EXPECT_EQ(std::string(banner.data(), blen), "Redori reference server 8.1.0");
  EXPECT_GE(vno >> 24, 8u);

  ASSERT_EQ(c.run("CREATE TABLE t (id NUMBER(5) NOT NULL, name VARCHAR2(20), d DATE, r RAW(4))"),
            0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (1, 'one', '2026-12-13 10:11:12', 'CAFE')"), 0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (2, NULL, NULL, NULL)"), 0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (3, 'three', NULL, NULL)"), 0);
  EXPECT_EQ(c.h.eocs & 1, 1u);  // a transaction is open
  ASSERT_EQ(c.call0(14), 0);
  EXPECT_EQ(c.h.eocs & 1, 0u);

  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  dsbatch b;
  ASSERT_EQ(c.parse(cur, "SELECT id, name, d, r FROM t ORDER BY id", &b), 0);
  ASSERT_EQ(b.ncols, 4);
  ASSERT_EQ(b.cols.size(), 4u);
  EXPECT_EQ(b.cols[0].name, "ID");
  EXPECT_EQ(b.cols[0].type, 2);
  EXPECT_EQ(b.cols[0].nullok, 0);
  EXPECT_EQ(b.cols[0].prec, 5);
  EXPECT_EQ(b.cols[1].type, 1);
  EXPECT_EQ(b.cols[1].maxsz, 20u);
  EXPECT_EQ(b.cols[2].type, 12);
  EXPECT_EQ(b.cols[3].type, 23);

  Defines d;
  d.add(3, 4);   // integer
  d.add(5, 21);  // null-terminated text
  d.add(12, 7);  // DATE
  d.add(23, 4);  // RAW
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
  ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
  std::int32_t id = 0;
  std::memcpy(&id, d.cols[0]->buf.data(), 4);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(d.text(1), "one");
  const std::vector<std::uint8_t> date = {120, 126, 12, 13, 11, 12, 13};
  EXPECT_EQ(std::vector<std::uint8_t>(d.cols[2]->buf.begin(), d.cols[2]->buf.end()), date);
  EXPECT_EQ(d.cols[3]->buf, (std::vector<std::uint8_t>{0xCA, 0xFE, 0, 0}));

  // Two rows asked for, two left: the second reply ends with 1403.
  d.kpu.nextrow = 0;
  const int e = c.fetch(cur, 5, d.kpu);
  EXPECT_EQ(e, 1403);
  EXPECT_EQ(c.h.ret.rows, 3u);
  EXPECT_EQ(d.cols[1]->ind, 0);  // last row: 'three'
  EXPECT_EQ(d.text(1), "three");
  EXPECT_EQ(d.cols[2]->ind, -1);  // NULL date
  ASSERT_EQ(c.call0(9), 0);
}

}  // namespace
