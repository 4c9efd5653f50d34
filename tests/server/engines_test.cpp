// redori-server on PostgreSQL against the same server on SQLite: the same
// statements give the same answers (SQLite's are the truth the dialect was
// written against), and what only PostgreSQL does: sessions that write at once,
// a deadlock, the password kept out of the directory's files. Each case runs
// only when the run names a PostgreSQL cluster (the ".postgresql" cases).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

namespace {

using srvtest::Client;
using srvtest::Defines;
using srvtest::logon;
using srvtest::Server;

#define NEEDS_POSTGRESQL()                                                              \
  do {                                                                                  \
    if (!Server::on_postgresql()) GTEST_SKIP() << "runs in the .postgresql cases only"; \
  } while (0)

// What a client sees of one statement: its return code, rows processed and,
// for a query, every row as text ("|" between values, "~" for NULL).
struct Answer {
  int rc = 0;
  std::uint32_t rows = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << "rc " << a.rc << ", rows " << a.rows << ", \"" << a.text << "\"";
}

Answer ask(Client& c, const std::string& sql) {
  Answer a;
  std::uint32_t cur = 0;
  if ((a.rc = c.open(cur)) != 0) return a;
  dsbatch b;
  a.rc = c.parse(cur, sql, &b);
  Defines d;
  for (int i = 0; i < b.ncols; ++i) d.add(5, 4100);
  if (a.rc == 0) a.rc = c.exec(cur, &d.kpu);
  if (a.rc == 0) a.rows = c.h.ret.rows;
  while (a.rc == 0 && b.ncols > 0) {
    d.kpu.nextrow = 0;
    a.rc = c.fetch(cur, 1, d.kpu);
    if (d.kpu.nextrow != 1) continue;
    for (int i = 0; i < b.ncols; ++i)
      a.text += (i ? "|" : "") + (d.cols[i]->ind == -1 ? std::string("~") : d.text(i));
    a.text += ";";
  }
  if (b.ncols > 0) a.rows = c.h.ret.rows;
  std::array<ttcfld, 1> cs{ttcfld::num(cur)};
  c.call(8, cs);
  return a;
}

TEST(Engines, TheSameStatementsGiveTheSameAnswers) {
  NEEDS_POSTGRESQL();
  Server lite({}, {"demo/demo", "scott/tiger"}, Server::Engine::Sqlite);
  Server pg;
  Client a, b;
  ASSERT_NO_FATAL_FAILURE(logon(a, lite));
  ASSERT_NO_FATAL_FAILURE(logon(b, pg));
  const std::vector<std::string> statements = {
      // 1-3: tables of each of the dialect's types
      "CREATE TABLE e (id NUMBER(5) PRIMARY KEY, v VARCHAR2(10) NOT NULL, c CHAR(3), "
      "n NUMBER(6,2), d DATE, r RAW(4), l LONG, f FLOAT, i INTEGER)",
      "CREATE TABLE child (id NUMBER(5), pid NUMBER(5) REFERENCES e(id))",
      "CREATE TABLE chk (x NUMBER CHECK (x > 0))",
      // 4-6: values at their columns' bounds, in bytes (10 bytes of 7 characters)
      "INSERT INTO e VALUES (1, 'one', 'a', 12.345, '2026-12-13 10:11:12', 'CAFE', 'long', 1.5, 7)",
      "INSERT INTO e VALUES (2, 'na\xc3\xafve \xe2\x98\x83', 'bcd', -0.5, NULL, NULL, NULL, NULL, "
      "NULL)",
      "INSERT INTO e (id, v) VALUES (3, 'three')",
      // 7-19: each refusal with its number
      "INSERT INTO e VALUES (9, 'na\xc3\xafve \xe2\x98\x83!', NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL)",
      "INSERT INTO e (id, v) VALUES (1, 'dup')",
      "INSERT INTO e (id, v) VALUES (9, '')",
      "INSERT INTO e (id, v, c) VALUES (9, 'x', 'abcd')",
      "INSERT INTO e (id, v, n) VALUES (9, 'x', 12345.6)",
      "INSERT INTO e (id, v, n) VALUES (9, 'x', 'abc')",
      "INSERT INTO e (id, v, r) VALUES (9, 'x', 'zz')",
      "INSERT INTO e (id, v, r) VALUES (9, 'x', 'ABCDEF01AB')",
      "INSERT INTO nosuch VALUES (1)",
      "SELECT nosuch FROM e",
      "INSERT INTO child VALUES (1, 99)",
      "INSERT INTO chk VALUES (-1)",
      "CREATE TABLE e (x NUMBER)",
      // 20-22
      "INSERT INTO child VALUES (1, 1)",
      "DELETE FROM e WHERE id = 1",
      "UPDATE e SET n = n * 2 WHERE id <= 2",
      // 23-33: queries, with the dialect's functions
      "SELECT id, v, c, n, d, r, l, f, i FROM e ORDER BY id",
      "SELECT NVL(c, 'none'), DECODE(id, 1, 'one', 2, 'two', 'many'), LPAD(c, 5, '*'), "
      "RPAD('ab', 4, '-') FROM e ORDER BY id",
      "SELECT TO_NUMBER('12.50'), TO_DATE('13.12.2026', 'DD.MM.YYYY') FROM DUAL",
      "SELECT COUNT(*), SUM(n), MAX(v), MIN(id) FROM e",
      "SELECT id FROM e ORDER BY d, id",
      "SELECT id FROM e ORDER BY d DESC, id",
      "SELECT id FROM e WHERE c = '' OR v = ''",
      "SELECT id FROM e WHERE d < TO_DATE('2027-01-01', 'YYYY-MM-DD')",
      "SELECT DECODE(c, NULL, 'no c', 'a c') FROM e ORDER BY id",
      "SELECT id * 2, n * 4, -id FROM e WHERE id = 2",
      "SELECT 'x' FROM DUAL WHERE 1 = 0",
      // 34-41: savepoints and the transaction
      "SAVEPOINT s1",
      "INSERT INTO e (id, v) VALUES (4, 'four')",
      "ROLLBACK TO SAVEPOINT s1",
      "ROLLBACK TO SAVEPOINT nosuch",
      "SELECT COUNT(*) FROM e",
      "COMMIT",
      "DELETE FROM e WHERE id = 3",
      "SELECT id FROM e ORDER BY id",
      // 42-45: the dialect's refusals
      "SELEC 1 FROM DUAL",
      "SELECT 1 FROM DUAL; SELECT 2 FROM DUAL",
      "DELETE FROM DUAL",
      "ALTER SESSION SET SQL_TRACE = 'TRUE'",
  };
  int no = 0;
  for (const std::string& sql : statements) {
    ++no;
    const Answer want = ask(a, sql);
    EXPECT_EQ(ask(b, sql), want) << "statement " << no << ": " << sql;
  }
  // ROWID: each engine's own identifier finds its row through the index.
  for (Client* c : {&a, &b}) {
    const Answer r = ask(*c, "SELECT ROWID FROM e WHERE id = 2");
    ASSERT_EQ(r.text.size(), 19u) << r;
    EXPECT_EQ(ask(*c, "SELECT id, v FROM e WHERE ROWID = '" + r.text.substr(0, 18) + "'").text,
              "2|na\xc3\xafve \xe2\x98\x83;");
    EXPECT_EQ(ask(*c, "SELECT id FROM e WHERE ROWID = 'not a rowid at all'").text, "");
  }
}

TEST(Engines, TwoSessionsWriteDifferentRowsAtOnce) {
  NEEDS_POSTGRESQL();
  Server s;
  Client a, b;
  ASSERT_NO_FATAL_FAILURE(logon(a, s));
  ASSERT_NO_FATAL_FAILURE(logon(b, s, "scott", "tiger"));
  ASSERT_EQ(a.run("CREATE TABLE w (id NUMBER PRIMARY KEY, v VARCHAR2(5))"), 0);
  ASSERT_EQ(a.run("INSERT INTO w VALUES (1, 'x')"), 0);
  ASSERT_EQ(a.run("INSERT INTO w VALUES (2, 'x')"), 0);
  ASSERT_EQ(a.call0(14), 0);
  // Each holds a row of its own in an open transaction: neither waits.
  EXPECT_EQ(a.run("UPDATE w SET v = 'a' WHERE id = 1"), 0);
  EXPECT_EQ(b.run("UPDATE w SET v = 'b' WHERE id = 2"), 0);
  EXPECT_EQ(b.h.eocs & 1, 1u);
  // The second commits while the first still holds its row.
  ASSERT_EQ(b.call0(14), 0);
  // The other's row is locked: NOWAIT says so at once.
  EXPECT_EQ(ask(b, "SELECT v FROM w WHERE id = 1 FOR UPDATE NOWAIT").rc, 54);
  EXPECT_EQ(ask(b, "SELECT v FROM w ORDER BY id").text, "x;b;");
  EXPECT_EQ(ask(a, "SELECT v FROM w ORDER BY id").text, "a;b;");
  ASSERT_EQ(a.call0(14), 0);
  ASSERT_EQ(b.call0(14), 0);
  EXPECT_EQ(ask(b, "SELECT v FROM w ORDER BY id").text, "a;b;");
}

TEST(Engines, ADeadlockIs60AndTheOtherGoesOn) {
  NEEDS_POSTGRESQL();
  Server s;
  Client a, b;
  ASSERT_NO_FATAL_FAILURE(logon(a, s));
  ASSERT_NO_FATAL_FAILURE(logon(b, s, "scott", "tiger"));
  ASSERT_EQ(a.run("CREATE TABLE k (id NUMBER PRIMARY KEY, v NUMBER)"), 0);
  ASSERT_EQ(a.run("INSERT INTO k VALUES (1, 0)"), 0);
  ASSERT_EQ(a.run("INSERT INTO k VALUES (2, 0)"), 0);
  ASSERT_EQ(a.call0(14), 0);
  ASSERT_EQ(a.run("UPDATE k SET v = 1 WHERE id = 1"), 0);
  ASSERT_EQ(b.run("UPDATE k SET v = 2 WHERE id = 2"), 0);
  // Each now wants the other's row; the one PostgreSQL picks gets 60 and
  // gives its locks up by rolling back, so that the other one's update ends.
  int ra = -1;
  std::thread other([&] {
    ra = a.run("UPDATE k SET v = 1 WHERE id = 2");
    if (ra != 0) a.call0(15);
  });
  const int rb = b.run("UPDATE k SET v = 2 WHERE id = 1");
  if (rb != 0) b.call0(15);
  other.join();
  EXPECT_EQ(std::min(ra, rb), 0);
  EXPECT_EQ(std::max(ra, rb), 60);
  ASSERT_EQ(a.call0(14), 0);
  ASSERT_EQ(b.call0(14), 0);
  EXPECT_EQ(ask(a, "SELECT COUNT(*) FROM k WHERE v = " + std::string(ra == 0 ? "1" : "2")).text,
            "2;");
}

TEST(Engines, AnErrorWithoutANumberOfItsOwnIsLoggedInPostgresqlsWords) {
  NEEDS_POSTGRESQL();
  redori::test::temp_dir logs;
  const std::string log = logs.path() + "/server.log";
  Server s({"--log", log});
  Client c;
  ASSERT_NO_FATAL_FAILURE(logon(c, s));
  EXPECT_EQ(ask(c, "SELECT 1 / 0 FROM DUAL").rc, 600);
  EXPECT_EQ(ask(c, "SELECT 'still on' FROM DUAL").text, "still on;");
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(
      text.str().find(": ARD-00600: internal error in the SQL engine (22012: division by zero)\n"),
      std::string::npos)
      << text.str();
}

TEST(Engines, ThePasswordOfTheDsnIsKeptApart) {
  NEEDS_POSTGRESQL();
  Server s;
  std::stringstream engine;
  engine << std::ifstream(s.data_dir() + "/engine").rdbuf();
  EXPECT_EQ(engine.str().rfind("postgresql\n", 0), 0u) << engine.str();
  EXPECT_EQ(engine.str().find("redori-secret"), std::string::npos) << engine.str();
  EXPECT_NE(engine.str().find("passfile="), std::string::npos) << engine.str();
  struct stat st {};
  ASSERT_EQ(::stat((s.data_dir() + "/pgpass").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.data_dir() + "/engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // And the server logs on with it.
  Client c;
  ASSERT_NO_FATAL_FAILURE(logon(c, s));
  EXPECT_EQ(ask(c, "SELECT 'on' FROM DUAL").text, "on;");
}

}  // namespace
