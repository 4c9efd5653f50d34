// The server at the protocol level: a client made of the project's own lower
// layers against the real redori-server binary on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "client.h"
#include "nls/lx/lx.h"

namespace {

using srvtest::Client;
using srvtest::Defines;
using srvtest::logon;
using srvtest::Server;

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
  ASSERT_EQ(c.call(opi::version, v), 0);
  EXPECT_EQ(std::string(banner.data(), blen), "Redori reference server 8.1.0");
  EXPECT_GE(vno >> 24, 8u);

  ASSERT_EQ(c.run("CREATE TABLE t (id NUMBER(5) NOT NULL, name VARCHAR2(20), d DATE, r RAW(4))"),
            0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (1, 'one', '2026-12-13 10:11:12', 'CAFE')"), 0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (2, NULL, NULL, NULL)"), 0);
  ASSERT_EQ(c.run("INSERT INTO t VALUES (3, 'three', NULL, NULL)"), 0);
  EXPECT_EQ(c.h.eocs & 1, 1u);  // a transaction is open
  ASSERT_EQ(c.call0(opi::commit), 0);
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
  ASSERT_EQ(c.call0(opi::logoff), 0);
}

}  // namespace

namespace {

// Runs one query and returns its first column of every row as text.
std::vector<std::string> column(Client& c, const std::string& sql, int* rc = nullptr,
                                std::uint32_t width = 64) {
  std::vector<std::string> out;
  std::uint32_t cur = 0;
  if (c.open(cur) != 0) return out;
  Defines d;
  d.add(5, width);
  int e = c.parse(cur, sql);
  if (e == 0) e = c.exec(cur, &d.kpu);
  while (e == 0) {
    d.kpu.nextrow = 0;
    e = c.fetch(cur, 1, d.kpu);
    if (d.kpu.nextrow == 1) out.push_back(d.cols[0]->ind == -1 ? "NULL" : d.text(0));
  }
  if (rc) *rc = e;
  std::array<ttcfld, 1> cs{ttcfld::num(cur)};
  c.call(opi::close, cs);
  return out;
}

// Opens a cursor and executes a count that runs for minutes, so that its first fetch
// is still inside the engine when a test breaks or stops it.
void start_long_count(Client& c, std::uint32_t& cur, Defines& d) {
  ASSERT_EQ(c.open(cur), 0);
  ASSERT_EQ(c.parse(cur,
                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                    "WHERE x < 2000000000) SELECT COUNT(*) FROM n"),
            0);
  d.add(5, 20);
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
}

TEST(ServerLogon, Paths) {
  struct Case {
    int n;
    std::vector<std::string> options;
    const char* user;
    const char* password;
    int phase_a;             // result of phase A
    std::size_t key_digits;  // of phase A's key text when it succeeds
    int logon;               // result of the whole logon
  };
  const Case cases[] = {
      {1, {}, "demo", "demo", 0, 32, 0},
      {2, {"--session-key", "des"}, "scott", "tiger", 0, 16, 0},
      {3, {}, "demo", "wrong", 0, 32, 1017},
      {4, {}, "nobody", "demo", 0, 32, 1017},    // phase A does not tell
      {5, {}, "\"demo\"", "demo", 0, 32, 1017},  // quoted keeps its case: another user
      {6, {"--logon", "single"}, "demo", "demo", 3115, 0, 0},
      {7, {"--logon", "fallback"}, "demo", "demo", 28037, 0, 0},
  };
  for (const Case& k : cases) {
    Server s(k.options);
    Client c;
    ASSERT_EQ(c.connect(s.descriptor()), 0) << "case " << k.n;
    std::string key;
    ASSERT_EQ(c.phase_a(k.user, key), k.phase_a) << "case " << k.n;
    if (k.phase_a == 0) {
      EXPECT_EQ(key.size(), k.key_digits) << "case " << k.n;
      Client c2;
      ASSERT_EQ(c2.connect(s.descriptor()), 0);
      EXPECT_EQ(c2.logon(k.user, k.password), k.logon) << "case " << k.n;
    } else if (k.phase_a == 3115) {
      EXPECT_EQ(c.single(k.user, "wrong"), 1017) << "case " << k.n;
      EXPECT_EQ(c.single(k.user, k.password), k.logon) << "case " << k.n;
    } else {
      // The password goes under the fixed single-DES key.
      ztvsk fk;
      fk.kind = 1;
      std::copy(ztvdefkeys().fallback.begin(), ztvdefkeys().fallback.end(), fk.key.begin());
      char pw[100];
      std::size_t pwl = 0;
      ASSERT_EQ(ztvope(k.password, fk, pw, sizeof pw, &pwl), 0);
      EXPECT_EQ(c.single(k.user, "demo"), 1017) << "case " << k.n;  // not encrypted
      EXPECT_EQ(c.single(k.user, std::string(pw, pwl)), k.logon) << "case " << k.n;
    }
  }
}

TEST(ServerLogon, ClearPasswordRefusedAndCallsBeforeLogon) {
  Server s;
  Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  EXPECT_EQ(c.single("demo", "demo"), 3115);  // the two-phase logon is there
  std::uint32_t cur = 0;
  EXPECT_EQ(c.open(cur), 1012);
  EXPECT_EQ(c.call0(opi::commit), 1012);
  EXPECT_EQ(c.logon("demo", "demo"), 0);
  EXPECT_EQ(c.logon("demo", "demo"), 1017);  // once per connection
}

TEST(ServerCalls, ErrorsKeepTheSessionGoing) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE u (k NUMBER PRIMARY KEY, v VARCHAR2(3))"), 0);
  ASSERT_EQ(c.run("INSERT INTO u VALUES (1, 'a')"), 0);
  struct Case {
    int n;
    const char* sql;
    int rc;
    std::uint8_t cmd;
  };
  const Case cases[] = {
      {1, "SELEKT 1 FROM dual", 900, 0},
      {2, "SELECT * FROM nowhere", 942, 3},
      {3, "SELECT nocol FROM u", 904, 3},
      {4, "INSERT INTO u VALUES (1, 'b')", 1, 2},
      {5, "INSERT INTO u VALUES (2, 'toolong')", 12899, 2},
      {6, "INSERT INTO u VALUES ('x', 'b')", 1722, 2},
      {7, "UPDATE u SET v = 'z' WHERE k = 1", 0, 6},
      {8, "DELETE FROM u WHERE k = 5", 0, 7},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.run(k.sql), k.rc) << "case " << k.n;
    if (k.rc == 0) {
      EXPECT_EQ(c.cmd, k.cmd) << "case " << k.n;
    }
    if (k.rc != 0) {
      const std::string& msg = c.msg;
      char head[16];
      std::snprintf(head, sizeof head, "ARD-%05d: ", k.rc);
      EXPECT_EQ(msg.rfind(head, 0), 0u) << "case " << k.n << " " << msg;
    }
  }
  EXPECT_EQ(c.run("UPDATE u SET v = 'z' WHERE k = 1"), 0);
  EXPECT_EQ(c.rows, 1u);

  // The parse error offset of a syntax error.
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  EXPECT_EQ(c.parse(cur, "SELECT 1 FROM dual WHERE"), 900);
  EXPECT_GT(c.h.ret.peo, 0);
  // Fetch before execute, unknown cursor.
  ASSERT_EQ(c.parse(cur, "SELECT 1 FROM dual"), 0);
  Defines d;
  d.add(5, 10);
  EXPECT_EQ(c.fetch(cur, 1, d.kpu), 1002);
  EXPECT_EQ(c.fetch(999, 1, d.kpu), 1001);

  // Message text of a number.
  std::array<char, 200> buf{};
  std::uint32_t len = 0;
  std::array<ttcfld, 5> m{ttcfld::num(942), ttcfld::num(0), ttcfld::dst(buf.data()),
                          ttcfld::num(buf.size()), ttcfld::dst(&len)};
  ASSERT_EQ(c.call(opi::message, m), 0);
  EXPECT_EQ(std::string(buf.data(), len), "ARD-00942: the table or view does not exist");
}

// Every way a value reaches a column of the dialect's types checks and
// converts it alike: a row of VALUES, one of several rows, INSERT ... SELECT,
// UPDATE, a row a client's trigger writes, a column added later; the
// expected numbers and stored forms are those the engine documents.
TEST(ServerCalls, StoredValuesCheckedOnEveryPath) {
  if (Server::on_postgresql()) GTEST_SKIP() << "the SQLite engine's own conversions";
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE t (k NUMBER(5) PRIMARY KEY, v VARCHAR2(3), c CHAR(3), "
                  "n NUMBER(4,1), d DATE, r RAW(2), nn VARCHAR2(5) NOT NULL)"),
            0);
  ASSERT_EQ(c.run("ALTER TABLE t ADD x VARCHAR2(2)"), 0);
  ASSERT_EQ(c.run("ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'"), 0);
  const std::vector<std::string> cols = {"v", "c", "n", "d", "r", "nn", "x"};
  const std::vector<std::string> fine = {"'a'",  "'b'",  "1",   "'2026-01-01 00:00:00'",
                                         "'ff'", "'ok'", "NULL"};
  struct Case {
    int no;
    const char* col;
    const char* value;
    int rc;
    const char* stored;  // as fetched, for rc 0
  } cases[] = {
      {1, "v", "'abcd'", 12899, nullptr},
      {2, "v", "''", 0, "NULL"},
      {3, "v", "'äö'", 12899, nullptr},  // four bytes
      {4, "c", "'ab'", 0, "ab "},
      {5, "c", "'abcd'", 12899, nullptr},
      {6, "c", "'abc  '", 0, "abc"},
      {7, "n", "'12345'", 1438, nullptr},
      {8, "n", "'x1'", 1722, nullptr},
      {9, "n", "12.25", 0, "12.3"},
      {10, "n", "'-0.04'", 0, "0"},
      {11, "d", "'2026-13-01 00:00:00'", 1843, nullptr},
      {12, "d", "'yesterday'", 1858, nullptr},
      {13, "d", "5", 932, nullptr},
      {14, "r", "'zz'", 1465, nullptr},
      {15, "r", "'abcdef'", 12899, nullptr},
      {16, "r", "'a0b'", 0, "0A0B"},
      {17, "nn", "''", 1400, nullptr},
      {18, "nn", "NULL", 1400, nullptr},
      {19, "x", "'abc'", 12899, nullptr},
      {20, "x", "'ab'", 0, "ab"},
      {21, "d", "'2026-02-29 00:00:00'", 1839, nullptr},
      {22, "n", "999.95", 1438, nullptr},
  };
  // The statement of each path for key k storing value in column col.
  auto row = [&](const Case& k, int key) {
    std::string r = std::to_string(key);
    for (std::size_t i = 0; i < cols.size(); ++i)
      r += ", " + (cols[i] == k.col ? k.value : fine[i]);
    return r;
  };
  const std::string names = "k, v, c, n, d, r, nn, x";
  using Path = std::function<std::string(const Case&, int)>;
  const std::vector<std::pair<const char*, Path>> paths = {
      {"values",
       [&](const Case& k, int key) {
         return "INSERT INTO t (" + names + ") VALUES (" + row(k, key) + ")";
       }},
      {"rows",
       [&](const Case& k, int key) {
         Case ok = k;
         ok.col = "";
         return "INSERT INTO t VALUES (" + row(ok, key + 50000) + "), (" + row(k, key) + ")";
       }},
      {"select",
       [&](const Case& k, int key) {
         return "INSERT INTO t (" + names + ") SELECT " + row(k, key) + " FROM dual";
       }},
      {"update",
       [&](const Case& k, int key) {
         Case ok = k;
         ok.col = "";
         EXPECT_EQ(c.run("INSERT INTO t VALUES (" + row(ok, key) + ")"), 0);
         return "UPDATE t SET " + std::string(k.col) + " = " + k.value +
                " WHERE k = " + std::to_string(key);
       }},
      {"trigger",
       [&](const Case& k, int key) {
         return "INSERT INTO tv (" + names + ") VALUES (" + row(k, key) + ")";
       }},
      {"values beside a trigger",
       [&](const Case& k, int key) {
         return "INSERT INTO t (" + names + ") VALUES (" + row(k, key) + ")";
       }},
  };
  int path_no = 0;
  for (const auto& [path, make] : paths) {
    ++path_no;
    if (std::string(path) == "trigger") {
      // A client's trigger writes the rows of a view into the table.
      ASSERT_EQ(c.run("CREATE VIEW tv AS SELECT * FROM t"), 0);
      ASSERT_EQ(c.run("CREATE TRIGGER tv_in INSTEAD OF INSERT ON tv BEGIN INSERT INTO t VALUES "
                      "(NEW.k, NEW.v, NEW.c, NEW.n, NEW.d, NEW.r, NEW.nn, NEW.x); END"),
                0);
    }
    for (const Case& k : cases) {
      const int key = path_no * 1000 + k.no;
      const std::string sql = make(k, key);
      EXPECT_EQ(c.run(sql), k.rc) << path << ", case " << k.no << ": " << sql;
      if (k.rc != 0 || !k.stored) continue;
      const std::string col = std::string(k.col) == "d" ? "d || ''" : k.col;
      EXPECT_EQ(column(c, "SELECT " + col + " FROM t WHERE k = " + std::to_string(key)),
                std::vector<std::string>{k.stored})
          << path << ", case " << k.no;
    }
  }
  EXPECT_EQ(column(c, "SELECT d || '' FROM t WHERE k = 1002"),
            std::vector<std::string>{"2026-01-01 00:00:00"});
}

// Numbers the engine's own table does not know (the DATE library's) carry the
// text of the installed message file, in error records and for the message call.
TEST(ServerCalls, DateErrorsCarryTheirTexts) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE dd (d DATE)"), 0);
  ASSERT_EQ(c.run("ALTER SESSION SET NLS_DATE_FORMAT = 'HH:MI'"), 0);
  EXPECT_EQ(c.run("INSERT INTO dd VALUES ('13:00')"), 1849);
  EXPECT_EQ(c.msg, "ARD-01849: the hour must lie between 1 and 12");
  std::array<char, 200> buf{};
  std::uint32_t len = 0;
  std::array<ttcfld, 5> m{ttcfld::num(1856), ttcfld::num(0), ttcfld::dst(buf.data()),
                          ttcfld::num(buf.size()), ttcfld::dst(&len)};
  ASSERT_EQ(c.call(opi::message, m), 0);
  EXPECT_EQ(std::string(buf.data(), len), "ARD-01856: AD or BC (A.D. or B.C.) is required");
}

TEST(ServerCalls, DescribeBatchesAndCode10) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE w (a NUMBER(7,2), b CHAR(3) NOT NULL, c LONG)"), 0);
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  dsbatch b;
  ASSERT_EQ(c.parse(cur, "INSERT INTO w VALUES (1, 'x', 'y')", &b), 0);
  EXPECT_EQ(b.ncols, 0);  // not a query
  ASSERT_EQ(c.parse(cur, "SELECT a, b, c FROM w", &b), 0);

  // The larger combined call from the second position, and the describe batch from the
  // third.
  std::array<std::uint8_t, 1000> out{};
  std::uint32_t n = 0;
  std::array<ttcfld, ttcf::all::count> cs{};
  cs[ttcf::all::options] = ttcfld::num(ttcopt::describe);
  cs[ttcf::all::cursor] = ttcfld::num(cur);
  cs[ttcf::all::out] = ttcfld::dst(out.data());
  cs[ttcf::all::outsz] = ttcfld::num(out.size());
  cs[ttcf::all::outlen] = ttcfld::dst(&n);
  cs[ttcf::all::col] = ttcfld::num(2);
  ASSERT_EQ(c.call(opi::all_describe, cs), 0);
  ttcrd r({out.data(), n});
  ASSERT_EQ(dsbget(r, b), 0);
  EXPECT_EQ(b.ncols, 3);
  EXPECT_EQ(b.first, 2);
  ASSERT_EQ(b.cols.size(), 2u);
  EXPECT_EQ(b.cols[0].type, 96);
  EXPECT_EQ(b.cols[0].nullok, 0);
  EXPECT_EQ(b.cols[1].type, 8);

  std::array<ttcfld, 5> a{ttcfld::num(cur), ttcfld::num(3), ttcfld::dst(out.data()),
                          ttcfld::num(out.size()), ttcfld::dst(&n)};
  ASSERT_EQ(c.call(opi::describe_array, a), 0);
  ttcrd r2({out.data(), n});
  ASSERT_EQ(dsbget(r2, b), 0);
  ASSERT_EQ(b.cols.size(), 1u);
  EXPECT_EQ(b.cols[0].name, "C");

  // A batch buffer with room for one entry only.
  a[ttcf::dsa::batchsz] = ttcfld::num(6 + 9 + 1);
  a[ttcf::dsa::first] = ttcfld::num(1);
  ASSERT_EQ(c.call(opi::describe_array, a), 0);
  ttcrd r3({out.data(), n});
  ASSERT_EQ(dsbget(r3, b), 0);
  EXPECT_EQ(b.cols.size(), 1u);

  // One column described alone: column 1.
  // Each output in the width of its field, as a big-endian host needs.
  std::uint32_t maxsz = 0, fsz = 0, nlen = 0, dsz = 0, prec = 0;
  std::uint16_t crc = 0, type = 0, scale = 0, nul = 0;
  std::array<char, 30> name{};
  std::array<ttcfld, 13> dc{ttcfld::num(cur),         ttcfld::num(1),           ttcfld::dst(&maxsz),
                            ttcfld::dst(&fsz),        ttcfld::dst(&crc),        ttcfld::dst(&type),
                            ttcfld::dst(name.data()), ttcfld::num(name.size()), ttcfld::dst(&nlen),
                            ttcfld::dst(&dsz),        ttcfld::dst(&prec),       ttcfld::dst(&scale),
                            ttcfld::dst(&nul)};
  ASSERT_EQ(c.call(opi::describe, dc), 0);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(prec, 7u);
  EXPECT_EQ(scale, 2u);
  EXPECT_EQ(nul, 1u);
  EXPECT_EQ(std::string(name.data(), nlen), "A");
  dc[ttcf::dsc::pos] = ttcfld::num(4);
  EXPECT_EQ(c.call(opi::describe, dc), 1007);
}

TEST(ServerCalls, ExternalTypesRepetitionAndExecuteFetch) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE x (n NUMBER(10,2), s VARCHAR2(10))"), 0);
  ASSERT_EQ(c.run("INSERT INTO x VALUES (12.5, 'same')"), 0);
  ASSERT_EQ(c.run("INSERT INTO x VALUES (-3, 'same')"), 0);
  ASSERT_EQ(c.run("INSERT INTO x VALUES (-3, NULL)"), 0);
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  ASSERT_EQ(c.parse(cur, "SELECT n, n, n, n, s, s FROM x ORDER BY rowid"), 0);
  Defines d;
  d.add(1, 20);   // text
  d.add(2, 22);   // NUMBER
  d.add(4, 8);    // double
  d.add(3, 2);    // 2-byte integer
  d.add(1, 3);    // text cut to 3 bytes
  d.add(96, 10);  // CHAR
  // Execute and fetch the first row in one call.
  std::array<ttcfld, 3> cs{ttcfld::num(cur), ttcfld::num(1), ttcfld::num(0)};
  d.kpu.rowsleft = 1;
  ASSERT_EQ(c.call(opi::execute_fetch, cs, &d.kpu), 0);
  EXPECT_EQ(d.text(0), "12.5");
  const std::vector<std::uint8_t> num = {0xC1, 13, 51};  // 12.5
  EXPECT_EQ(
      std::vector<std::uint8_t>(d.cols[1]->buf.begin(), d.cols[1]->buf.begin() + d.cols[1]->rlen),
      num);
  double dv = 0;
  std::memcpy(&dv, d.cols[2]->buf.data(), 8);
  EXPECT_EQ(dv, 12.5);
  std::int16_t iv = 0;
  std::memcpy(&iv, d.cols[3]->buf.data(), 2);
  EXPECT_EQ(iv, 12);
  EXPECT_EQ(d.cols[4]->rc, 1406);  // 'same' cut to 3
  EXPECT_EQ(d.cols[4]->ind, 4);
  EXPECT_EQ(d.text(5), "same");

  // The next two rows in one reply: repeated values stay as before.
  d.kpu.nextrow = 0;
  EXPECT_EQ(c.fetch(cur, 2, d.kpu), 0);
  EXPECT_EQ(d.kpu.nextrow, 2u);
  EXPECT_EQ(d.text(0), "-3");
  std::memcpy(&iv, d.cols[3]->buf.data(), 2);
  EXPECT_EQ(iv, -3);
  EXPECT_EQ(d.cols[5]->ind, -1);
  EXPECT_EQ(d.cols[5]->rc, 1405);
  d.kpu.nextrow = 0;
  EXPECT_EQ(c.fetch(cur, 2, d.kpu), 1403);
  EXPECT_EQ(d.kpu.nextrow, 0u);
  EXPECT_EQ(c.h.ret.rows, 3u);
}

TEST(ServerCalls, DatesAndNumbersFollowTheSessionSettings) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE dt (d DATE)"), 0);
  ASSERT_EQ(c.run("INSERT INTO dt VALUES ('2026-12-13 08:09:10')"), 0);
  EXPECT_EQ(column(c, "SELECT d FROM dt"), std::vector<std::string>{"2026-12-13 08:09:10"});
  ASSERT_EQ(c.run("ALTER SESSION SET NLS_DATE_FORMAT = 'DD.MM.YYYY HH24:MI'"), 0);
  ASSERT_EQ(c.run("INSERT INTO dt VALUES ('01.02.2027 03:04')"), 0);
  EXPECT_GT(c.run("INSERT INTO dt VALUES ('2027-02-01')"), 1800);  // not in the format
  ASSERT_EQ(c.run("ALTER SESSION SET NLS_NUMERIC_CHARACTERS = ',.'"), 0);
  EXPECT_EQ(column(c, "SELECT 12.5 FROM dual"), std::vector<std::string>{"12,5"});
  EXPECT_EQ(column(c, "SELECT d FROM dt ORDER BY d"),
            (std::vector<std::string>{"13.12.2026 08:09", "01.02.2027 03:04"}));
}

// Each session prints dates in its own format, names included, however the
// other sessions change theirs between its fetches.
TEST(ServerCalls, EachSessionKeepsItsOwnDateFormat) {
  Server s;
  Client a, b;
  logon(a, s);
  logon(b, s);
  ASSERT_EQ(a.run("CREATE TABLE dt (d DATE)"), 0);
  ASSERT_EQ(a.run("INSERT INTO dt VALUES ('2026-03-05 14:07:09')"), 0);
  ASSERT_EQ(a.run("COMMIT"), 0);
  ASSERT_EQ(a.run("ALTER SESSION SET NLS_DATE_FORMAT = 'fmDay, DD Month YYYY'"), 0);
  ASSERT_EQ(b.run("ALTER SESSION SET NLS_DATE_FORMAT = 'DY DD-MON-RR HH:MI AM'"), 0);
  EXPECT_EQ(column(a, "SELECT d FROM dt"), std::vector<std::string>{"Thursday, 5 March 2026"});
  EXPECT_EQ(column(b, "SELECT d FROM dt"), std::vector<std::string>{"THU 05-MAR-26 02:07 PM"});
  ASSERT_EQ(b.run("ALTER SESSION SET NLS_DATE_FORMAT = 'Month|month|E'"), 0);  // E prints nothing
  EXPECT_EQ(column(a, "SELECT d FROM dt"), std::vector<std::string>{"Thursday, 5 March 2026"});
  EXPECT_EQ(column(b, "SELECT d FROM dt"), std::vector<std::string>{"2026-03-05 14:07:09"});
  ASSERT_EQ(b.run("ALTER SESSION SET NLS_DATE_FORMAT = 'Month|month'"), 0);
  EXPECT_EQ(column(b, "SELECT d FROM dt"), std::vector<std::string>{"March    |march    "});
  // Text past 64 bytes is printed whole, not in the engine's form.
  ASSERT_EQ(b.run("ALTER SESSION SET NLS_DATE_FORMAT = 'Day Month Day Month Day Month Day Month'"),
            0);
  std::string eight;
  for (int i = 0; i < 4; ++i) eight += std::string(i ? " " : "") + "Thursday  March    ";
  ASSERT_EQ(eight.size(), 79u);
  EXPECT_EQ(column(b, "SELECT d FROM dt", nullptr, 200), std::vector<std::string>{eight});
}

// Numbers as text take one form whether the engine computed them as integers
// or doubles or a NUMBER column holds their exact digits.
TEST(ServerCalls, NumbersAsTextInOneForm) {
  Server s;
  Client c;
  logon(c, s);
  const std::string forty = "0.1234567890123456789012345678901234567891";
  ASSERT_EQ(c.run("CREATE TABLE nt (k NUMBER, n NUMBER, p NUMBER(12,4))"), 0);
  ASSERT_EQ(c.run("INSERT INTO nt VALUES (1, 0.05, -12.5)"), 0);
  ASSERT_EQ(c.run("INSERT INTO nt VALUES (2, '" + forty + "', '12345678.0001')"), 0);
  ASSERT_EQ(c.run("INSERT INTO nt VALUES (3, 1e100, 0)"), 0);
  struct Case {
    int no;
    std::string sql, point, comma;
  };
  const std::vector<Case> cases = {
      {1, "SELECT 1/3.0 FROM dual", ".3333333333333333", ",3333333333333333"},
      {2, "SELECT 1e20 FROM dual", "100000000000000000000", "100000000000000000000"},
      {3, "SELECT -0.5 FROM dual", "-.5", "-,5"},
      {4, "SELECT 12.5 FROM dual", "12.5", "12,5"},
      {5, "SELECT -9223372036854775807 - 1 FROM dual", "-9223372036854775808",
       "-9223372036854775808"},
      {6, "SELECT COUNT(*) FROM nt", "3", "3"},
      {7, "SELECT SUM(p) FROM nt", "12345665.5001", "12345665,5001"},
      // Beyond the field: scientific, the mantissa filling what is left.
      {8, "SELECT -1e50 FROM dual", "-1.000000000000000000000000000000000E+50",
       "-1,000000000000000000000000000000000E+50"},
      {9, "SELECT 2.5e-7 FROM dual", ".00000025", ",00000025"},
      {10, "SELECT n FROM nt WHERE k = 1", ".05", ",05"},
      {11, "SELECT p FROM nt WHERE k = 1", "-12.5", "-12,5"},
      {12, "SELECT p FROM nt WHERE k = 2", "12345678.0001", "12345678,0001"},
      // Digits the 40-position field would round stay as stored.
      {13, "SELECT n FROM nt WHERE k = 2", forty.substr(1), "," + forty.substr(2)},
      {14, "SELECT n FROM nt WHERE k = 3", "1.000000000000000000000000000000000E+100",
       "1,000000000000000000000000000000000E+100"},
      {15, "SELECT p FROM nt WHERE k = 3", "0", "0"},
      // Doubles beyond the range of NUMBER.
      {16, "SELECT 1e300 FROM dual", "~", "~"},
      {17, "SELECT -1e300 FROM dual", "-~", "-~"},
      {18, "SELECT 1e-200 FROM dual", "0", "0"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(column(c, k.sql), std::vector<std::string>{k.point}) << "case " << k.no;
  ASSERT_EQ(c.run("ALTER SESSION SET NLS_NUMERIC_CHARACTERS = ',.'"), 0);
  for (const Case& k : cases)
    EXPECT_EQ(column(c, k.sql), std::vector<std::string>{k.comma}) << "case " << k.no;
}

TEST(ServerCalls, TextInTheClientsCharacterSet) {
  ::setenv("ARDEN_HOME", REDORI_HOME, 0);
  int st = 0;
  lxglo* g = lxlinit(&st);
  ASSERT_NE(g, nullptr);
  const lxcsd* latin = lxhchtoid("WE8ISO8859P1", 12, g);
  ASSERT_NE(latin, nullptr);
  Server s;
  Client l;
  l.h.csid = lxhh2ci(latin);
  logon(l, s);
  ASSERT_EQ(l.run("CREATE TABLE cs (v VARCHAR2(10))"), 0);
  ASSERT_EQ(l.run("INSERT INTO cs VALUES ('caf\xE9')"), 0);
  ASSERT_EQ(l.call0(opi::commit), 0);
  EXPECT_EQ(column(l, "SELECT v FROM cs"), std::vector<std::string>{"caf\xE9"});
  Client u;  // announces no set of its own: the engine's UTF-8 as it is
  logon(u, s);
  EXPECT_EQ(column(u, "SELECT v FROM cs"), std::vector<std::string>{"caf\xC3\xA9"});

  // A parse error offset points at the same character of each client's text.
  const std::string bad_l = "SELECT '\xE9\xE9' FROM dual WHERE 1 = = 2",
                    bad_u = "SELECT '\xC3\xA9\xC3\xA9' FROM dual WHERE 1 = = 2";
  std::uint32_t cl = 0, cu = 0;
  ASSERT_EQ(l.open(cl), 0);
  ASSERT_EQ(u.open(cu), 0);
  EXPECT_EQ(l.parse(cl, bad_l), 900);
  EXPECT_EQ(u.parse(cu, bad_u), 900);
  ASSERT_GT(u.h.ret.peo, 10);
  EXPECT_EQ(l.h.ret.peo, u.h.ret.peo - 2);
  EXPECT_EQ(bad_l.substr(static_cast<std::size_t>(l.h.ret.peo)),
            bad_u.substr(static_cast<std::size_t>(u.h.ret.peo)));
}

TEST(ServerCalls, LongPieces) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE l (id NUMBER, v LONG)"), 0);
  std::string big;
  for (int i = 0; i < 700; ++i) big += static_cast<char>('a' + i % 26);
  ASSERT_EQ(c.run("INSERT INTO l VALUES (1, '" + big + "')"), 0);
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  ASSERT_EQ(c.parse(cur, "SELECT id FROM l"), 0);
  ASSERT_EQ(c.parse(cur, "SELECT id, v FROM l"), 0);
  Defines d;
  d.add(5, 10);
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
  ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
  // Pieces of 300 bytes of column 2 (the larger combined call) until a short one.
  std::string got;
  for (int i = 0; i < 10; ++i) {
    std::array<std::uint8_t, 300> buf{};
    std::uint32_t n = 0;
    namespace f = ttcf::all;
    std::array<ttcfld, f::count> cs{};
    cs[f::options] = ttcfld::num(ttcopt::longpiece);
    cs[f::cursor] = ttcfld::num(cur);
    cs[f::out] = ttcfld::dst(buf.data());
    cs[f::outsz] = ttcfld::num(buf.size());
    cs[f::outlen] = ttcfld::dst(&n);
    cs[f::col] = ttcfld::num(2);
    cs[f::longoff] = ttcfld::num(static_cast<std::int64_t>(got.size()));
    ASSERT_EQ(c.call(opi::all_long, cs), 0);
    got.append(reinterpret_cast<char*>(buf.data()), n);
    if (n < buf.size()) break;
  }
  EXPECT_EQ(got, big);
  // The LONG piece call of protocol versions below 4, at an offset.
  std::array<char, 50> buf{};
  std::uint32_t n = 0;
  std::array<ttcfld, 7> lc{ttcfld::num(cur),        ttcfld::num(2), ttcfld::dst(buf.data()),
                           ttcfld::num(buf.size()), ttcfld::num(1), ttcfld::dst(&n),
                           ttcfld::num(690)};
  ASSERT_EQ(c.call(opi::long_fetch, lc), 0);
  EXPECT_EQ(std::string(buf.data(), n), big.substr(690));
}

TEST(ServerCalls, BelowVersion4) {
  Server s({"--max-version", "3"});
  Client c;
  logon(c, s);
  EXPECT_EQ(c.h.ver, 3);
  std::uint32_t cur = 0;
  ASSERT_EQ(c.open(cur), 0);
  const std::string sql = "SELECT 'v3' FROM dual";
  std::array<ttcfld, 3> p{ttcfld::num(cur), ttcfld::src(sql.data()),
                          ttcfld::num(static_cast<std::int64_t>(sql.size()))};
  ASSERT_EQ(c.call(opi::parse, p), 0);
  Defines d;
  d.add(5, 10);
  ASSERT_EQ(c.exec(cur, &d.kpu), 0);
  EXPECT_EQ(c.fetch(cur, 1, d.kpu), 0);
  EXPECT_EQ(d.text(0), "v3");
  EXPECT_EQ(c.call0(opi::logoff), 0);
}

TEST(ServerSessions, TransactionsStayApartUntilCommit) {
  Server s;
  Client a, b;
  logon(a, s);
  logon(b, s, "scott", "tiger");
  ASSERT_EQ(a.run("CREATE TABLE t (v NUMBER)"), 0);
  ASSERT_EQ(a.run("INSERT INTO t VALUES (1)"), 0);
  EXPECT_TRUE(column(b, "SELECT v FROM t").empty());
  ASSERT_EQ(a.call0(opi::commit), 0);
  EXPECT_EQ(column(b, "SELECT v FROM t"), std::vector<std::string>{"1"});
  ASSERT_EQ(a.run("INSERT INTO t VALUES (2)"), 0);
  ASSERT_EQ(a.call0(opi::rollback), 0);
  EXPECT_EQ(column(a, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"1"});
  // Auto-commit on: each statement is seen at once.
  ASSERT_EQ(a.call0(opi::autocommit_on), 0);
  ASSERT_EQ(a.run("INSERT INTO t VALUES (3)"), 0);
  EXPECT_EQ(column(b, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"2"});
  ASSERT_EQ(a.call0(opi::autocommit_off), 0);
}

TEST(ServerSessions, VanishingAndMalformedClientsEndOnlyThemselves) {
  Server s;
  Client keep;
  logon(keep, s);
  ASSERT_EQ(keep.run("CREATE TABLE r (v NUMBER)"), 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(keep.run("INSERT INTO r VALUES (" + std::to_string(i) + ")"), 0);
  ASSERT_EQ(keep.call0(opi::commit), 0);
  {
    // Gone in the middle of a fetch.
    Client gone;
    logon(gone, s);
    std::uint32_t cur = 0;
    ASSERT_EQ(gone.open(cur), 0);
    ASSERT_EQ(gone.parse(cur, "SELECT v FROM r"), 0);
    Defines d;
    d.add(5, 10);
    ASSERT_EQ(gone.exec(cur, &d.kpu), 0);
    ASSERT_EQ(gone.fetch(cur, 1, d.kpu), 0);
    ASSERT_EQ(gone.run("INSERT INTO r VALUES (99)"), 0);  // left open: rolled back
    gone.vanish();
  }
  struct Case {
    int n;
    std::vector<std::uint8_t> bytes;
    bool ends;  // the server ends the connection
  };
  const Case cases[] = {
      {1, {0x77, 1, 2, 3}, true},              // unknown message type
      {2, {ttcmsg::call, 200, 1}, false},      // function code outside the table: 1010
      {3, {ttcmsg::pro, 6, 0, 'x', 0}, true},  // a second protocol negotiation
      {4,
       {ttcmsg::call, opi::parse, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
       true},  // text never ends
  };
  for (const Case& k : cases) {
    Client bad;
    logon(bad, s);
    ASSERT_EQ(bad.send_raw(k.bytes), 0) << "case " << k.n;
    if (k.ends) {
      // Nothing but the end of the connection comes back (a bounded wait for
      // case 4 would be the client's; close to let the server see it).
      if (k.n == 4) {
        bad.vanish();
      } else {
        // The violation's error record first, then the end of the connection.
        std::array<std::uint8_t, 300> buf{};
        std::size_t len = 0;
        ASSERT_EQ(nioqrc(&bad.c, buf.data(), buf.size(), &len, false), 0) << "case " << k.n;
        ttcrd r({buf.data(), len});
        std::uint32_t eocs = 0;
        oer o;
        std::span<const std::uint8_t> text;
        ASSERT_EQ(ttcerrmsgget(r, bad.h.caps, eocs, o, text), 0) << "case " << k.n;
        EXPECT_EQ(o.v7.rc, 3106) << "case " << k.n;
        EXPECT_EQ(nioqrc(&bad.c, buf.data(), buf.size(), &len, false), NIO_EOF) << "case " << k.n;
      }
    } else {
      std::array<std::uint8_t, 200> buf{};
      std::size_t len = 0;
      ASSERT_EQ(nioqrc(&bad.c, buf.data(), buf.size(), &len, false), 0);
      ttcrd r({buf.data(), len});
      std::uint32_t eocs = 0;
      oer o;
      std::span<const std::uint8_t> text;
      ASSERT_EQ(ttcerrmsgget(r, bad.h.caps, eocs, o, text), 0) << "case " << k.n;
      EXPECT_EQ(o.v7.rc, 1010) << "case " << k.n;
      EXPECT_EQ(bad.call0(opi::commit), 0) << "case " << k.n;  // the session goes on
    }
  }
  EXPECT_EQ(column(keep, "SELECT COUNT(*) FROM r"), std::vector<std::string>{"50"});
}

TEST(ServerSessions, SilentCallerHoldsUpNoOne) {
  Server s;
  const int fd = srvtest::dial(s.port());
  ASSERT_GE(fd, 0);
  Client c;
  logon(c, s);  // while the first caller says nothing
  EXPECT_EQ(c.call0(opi::commit), 0);
  ::close(fd);
}

TEST(ServerSessions, OversizedRequestEndsItsSession) {
  Server s;
  Client keep, big;
  logon(keep, s);
  logon(big, s);
  // A parse whose text is declared, and sent, longer than a request may be.
  std::vector<std::uint8_t> req = {ttcmsg::call, opi::parse, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                                   0x20,         0,          0};
  req.resize(req.size() + 0x200000, 'x');
  big.send_raw(req);  // may fail part way: the server stops reading
  std::array<std::uint8_t, 300> buf{};
  std::size_t len = 0;
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = nioqrc(&big.c, buf.data(), buf.size(), &len, false);
  EXPECT_NE(rc, 0);  // the connection ends
  EXPECT_EQ(keep.call0(opi::commit), 0);
}

TEST(ServerCalls, ClosedCursorNumbersComeBack) {
  Server s;
  Client c;
  logon(c, s);
  auto close = [&c](std::uint32_t n) {
    std::array<ttcfld, 1> cs{ttcfld::num(n)};
    return c.call(opi::close, cs);
  };
  std::uint32_t a = 0, b = 0, again = 0;
  ASSERT_EQ(c.open(a), 0);
  ASSERT_EQ(c.open(b), 0);
  ASSERT_EQ(close(a), 0);
  // A parse on the closed number opens it again, without an open call.
  ASSERT_EQ(c.parse(a, "SELECT 'again' FROM dual"), 0);
  Defines d;
  d.add(5, 10);
  ASSERT_EQ(c.exec(a, &d.kpu), 0);
  ASSERT_EQ(c.fetch(a, 1, d.kpu), 0);
  EXPECT_EQ(d.text(0), "again");
  // An open takes a closed number before a new one.
  ASSERT_EQ(close(b), 0);
  ASSERT_EQ(c.open(again), 0);
  EXPECT_EQ(again, b);
  // Numbers the session never opened stay unknown; a closed one serves only a
  // parse, and a close of a number taken back unused.
  EXPECT_EQ(c.parse(b + 100, "SELECT 1 FROM dual"), 1001);
  EXPECT_EQ(close(b + 100), 1001);
  ASSERT_EQ(close(a), 0);
  EXPECT_EQ(c.exec(a, &d.kpu), 1001);
  EXPECT_EQ(close(a), 0);
}

// The watcher of a call must not take the client's next request, sent as soon
// as a reply is out, for a break of the call after it: the server would drop
// that call's reply and the client would wait for ever.
TEST(ServerSessions, BackToBackCallsAreNoBreak) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.run("CREATE TABLE q (v NUMBER)"), 0);
  std::promise<int> done;
  auto result = done.get_future();
  std::thread calls([&] {
    int e = 0;
    for (int i = 0; i < 3000 && e == 0; ++i) e = c.call0(opi::commit);
    done.set_value(e);
  });
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) s.proc().signal(SIGKILL);  // frees the waiting client
  calls.join();
  ASSERT_TRUE(ended) << "a call got no reply";
  EXPECT_EQ(result.get(), 0);
}

TEST(ServerSessions, BreakThenReset) {
  Server s;
  Client c;
  logon(c, s);
  ASSERT_EQ(c.send_break(), 0);
  // The next call meets the break: the client resets and gets 1013.
  EXPECT_EQ(c.call0(opi::commit), TTCECANCEL);
  EXPECT_EQ(c.run("CREATE TABLE b (v NUMBER)"), 0);
  EXPECT_EQ(column(c, "SELECT COUNT(*) FROM b"), std::vector<std::string>{"0"});
}

TEST(ServerSessions, BreakStopsARunningFetch) {
  Server s;
  Client c;
  logon(c, s);
  std::uint32_t cur = 0;
  Defines d;
  ASSERT_NO_FATAL_FAILURE(start_long_count(c, cur, d));
  std::thread breaker([&c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send_break();
  });
  EXPECT_EQ(c.fetch(cur, 1, d.kpu), TTCECANCEL);
  breaker.join();
  EXPECT_EQ(column(c, "SELECT 'after' FROM dual"), std::vector<std::string>{"after"});
}

// A break reaches a call that waits for another session's write lock: the
// wait ends with the break (without it the call would end with 54 once the
// busy timeout ran out), and the session goes on.
TEST(ServerSessions, BreakEndsAWaitForTheWriteLock) {
  if (Server::on_postgresql()) GTEST_SKIP() << "the SQLite engine's write lock";
  Server s;
  Client holder, waiter;
  logon(holder, s);
  logon(waiter, s);
  ASSERT_EQ(holder.run("CREATE TABLE w (v NUMBER)"), 0);
  ASSERT_EQ(holder.run("INSERT INTO w VALUES (1)"), 0);  // holds the lock until it commits
  std::thread breaker([&waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waiter.send_break();
  });
  EXPECT_EQ(waiter.run("INSERT INTO w VALUES (2)"), TTCECANCEL);
  breaker.join();
  ASSERT_EQ(holder.run("COMMIT"), 0);
  EXPECT_EQ(waiter.run("INSERT INTO w VALUES (3)"), 0);
  EXPECT_EQ(column(waiter, "SELECT v FROM w ORDER BY v"), (std::vector<std::string>{"1", "3"}));
}

TEST(ServerConnect, RefuseRedirectResend) {
  Server target;
  struct Case {
    int n;
    std::vector<std::string> options;
    int rc;
  };
  const Case cases[] = {
      {1, {"--connect", "refuse"}, 12564},
      {2, {"--connect", "resend-once"}, 0},
      {3, {"--redirect", "127.0.0.1:" + std::to_string(target.port())}, 0},
  };
  for (const Case& k : cases) {
    Server s(k.options);
    Client c;
    ASSERT_EQ(c.connect(s.descriptor()), k.rc) << "case " << k.n;
    if (k.rc == 0) {
      EXPECT_EQ(c.logon("demo", "demo"), 0) << "case " << k.n;
    }
  }
}

TEST(ServerProcess, TermStopsARunningStatement) {
  Server s;
  Client c;
  logon(c, s);
  std::uint32_t cur = 0;
  Defines d;
  ASSERT_NO_FATAL_FAILURE(start_long_count(c, cur, d));
  std::thread term([&s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.proc().signal(SIGTERM);
  });
  EXPECT_NE(c.fetch(cur, 1, d.kpu), 0);  // the session ends with the server
  term.join();
  auto st = s.proc().wait();
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 0);
}

TEST(ServerProcess, TermRollsBackAndExitsZero) {
  Server s;
  {
    Client c;
    logon(c, s);
    ASSERT_EQ(c.run("CREATE TABLE z (v NUMBER)"), 0);
    ASSERT_EQ(c.run("INSERT INTO z VALUES (1)"), 0);
    ASSERT_TRUE(s.proc().signal(SIGTERM));
    auto st = s.proc().wait();
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 0);
  }
  s.restart();
  Client c;
  logon(c, s);
  EXPECT_EQ(column(c, "SELECT COUNT(*) FROM z"), std::vector<std::string>{"0"});
}

}  // namespace
