// Values arrive whole and right: the redori binary driven through pipes against
// the real redori-server, each value checked against what the server's database
// file holds (read with SQLite directly, or psql on PostgreSQL) or against the text it was written
// as.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";

std::string hex_of(const std::string& bytes) {
  static constexpr char hx[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += hx[c >> 4];
    out += hx[c & 15];
  }
  return out;
}

class StoredValues : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<srvtest::Server>();
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
  }

  // A redori connected as demo at message level 1.
  rt::process& start() {
    p_ = std::make_unique<rt::process>(
        rt::bin_path("redori"), rt::redori_options(work_.path(), admin_.path(), home_.path()));
    EXPECT_EQ(p_->read_until_prompt(), "");
    EXPECT_EQ(p_->command("connect demo/demo@db"), CONNECTED);
    return *p_;
  }

  void setup_sql(const std::vector<std::string>& statements) {
    for (const auto& s : statements) ASSERT_EQ(p_->command("exec=" + s), "") << s;
  }

  void exit_redori() { rt::expect_clean_exit(*p_, CLOSED); }

  // The first column of a query on the server's database file, read by SQLite
  // itself: what was stored, whatever the client and server make of it.
  // On PostgreSQL psql runs pg_query instead (the same question in its SQL).
  std::vector<std::string> stored(const std::string& query, const std::string& pg_query = {}) {
    if (srvtest::Server::on_postgresql()) return srv_->psql(pg_query.empty() ? query : pg_query);
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    const std::string file = srv_->data_dir() + "/redori.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out.push_back(sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : std::string(t ? t : ""));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
  }

  std::unique_ptr<srvtest::Server> srv_;
  rt::temp_dir admin_, home_, work_;
  std::unique_ptr<rt::process> p_;
};

// RAW comes as hexadecimal text, two characters a byte: the whole of it in
// both layouts, up to the 1023 characters at which every text value is cut.
TEST_F(StoredValues, RawArrivesAsWholeHexText) {
  start();
  setup_sql({"CREATE TABLE r (id INTEGER, x RAW(4), y RAW(600))",
             "INSERT INTO r VALUES (1, 'DEADBEEF', NULL)", "INSERT INTO r VALUES (2, '0A', NULL)",
             "COMMIT"});
  EXPECT_EQ(p_->command("sexec=SELECT x FROM r ORDER BY id"), "DEADBEEF~|;0A~|;\n");
  // The column keeps the width of its size where the value fits it.
  EXPECT_EQ(p_->command("exec=SELECT x FROM r WHERE id < 3 ORDER BY id"),
            "\nX    \n"
            "---- \n"
            "\nDEADBEEF "
            "\n0A   "
            "\n");

  // 511 bytes are 1022 characters, all shown; 512 and more meet the text cut.
  struct Case {
    int no;
    std::size_t bytes, shown;
  };
  const std::vector<Case> cases = {
      {1, 1, 2}, {2, 252, 504}, {3, 511, 1022}, {4, 512, 1023}, {5, 600, 1023},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (std::size_t i = 0; i < c.bytes; ++i) bytes += static_cast<char>((i * 37 + c.no) & 0xFF);
    const std::string hex = hex_of(bytes);
    const std::string id = std::to_string(10 + c.no);
    ASSERT_EQ(p_->command("exec=INSERT INTO r VALUES (" + id + ", NULL, '" + hex + "')"), "");
    ASSERT_EQ(p_->command("exec=COMMIT"), "");
    EXPECT_EQ(stored("SELECT hex(y) FROM r WHERE id = " + id,
                     "SELECT upper(encode(y, 'hex')) FROM r WHERE id = " + id),
              std::vector<std::string>{hex})
        << "case " << c.no;
    EXPECT_EQ(p_->command("sexec=SELECT y FROM r WHERE id = " + id),
              hex.substr(0, c.shown) + "~|;\n")
        << "case " << c.no;
    auto plain = p_->command("exec=SELECT y FROM r WHERE id = " + id);
    ASSERT_TRUE(plain.has_value());
    const std::string row = "\n" + hex.substr(0, c.shown);
    const std::size_t at = plain->find(row);
    ASSERT_NE(at, std::string::npos) << "case " << c.no << ": " << *plain;
    // Padded to the column's width of 600 when shorter, never longer than shown.
    EXPECT_EQ(plain->substr(at + row.size()),
              std::string(c.shown < 600 ? 600 - c.shown : 0, ' ') + " \n")
        << "case " << c.no;
  }
  exit_redori();
}

// Number literals keep every digit up to NUMBER's 40 significant digits when
// stored into NUMBER columns, through exec= and through updins=.
TEST_F(StoredValues, NumberLiteralsAreStoredWithEveryDigit) {
  start();
  setup_sql({"CREATE TABLE t (id INTEGER, n NUMBER, p NUMBER(38,2), i INTEGER, f FLOAT)"});
  struct Case {
    int no;
    std::string literal, n, p;  // what the NUMBER and NUMBER(38,2) columns hold
  };
  const std::vector<Case> cases = {
      {1, "12345678901234567890123456789012345678", "12345678901234567890123456789012345678",
       "1438"},
      {2, "-123456789012345678901234567890123456.78", "-123456789012345678901234567890123456.78",
       "-123456789012345678901234567890123456.78"},
      {3, "0.1234567890123456789", "0.1234567890123456789", "0.12"},
      {4, "1234567890123456789.995", "1234567890123456789.995", "1234567890123456790"},
      {5, "98765432109876543210E5", "9876543210987654321000000", "9876543210987654321000000"},
      // 41 digits round to 40, as NUMBER does.
      {6, "1234567890123456789012345678901234567890.5", "1234567890123456789012345678901234567891",
       "1438"},
      {7, "9223372036854775808", "9223372036854775808", "9223372036854775808"},
      {8, "0.5", "0.5", "0.5"},
      {9, "-7", "-7", "-7"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    const std::string ids = std::to_string(id);
    ASSERT_EQ(p_->command("exec=INSERT INTO t (id, n) VALUES (" + ids + ", " + c.literal + ")"), "")
        << "case " << c.no;
    const std::string where = " FROM t WHERE id = " + ids;
    // UPDATE ... SET stores the same; a precision the value exceeds is refused.
    const auto answer = p_->command("exec=UPDATE t SET p = " + c.literal + " WHERE id = " + ids);
    ASSERT_EQ(p_->command("exec=COMMIT"), "");
    EXPECT_EQ(stored("SELECT n" + where), std::vector<std::string>{c.n}) << "case " << c.no;
    if (c.p == "1438") {
      EXPECT_EQ(answer, "\nsql=UPDATE t SET p = " + c.literal + " WHERE id = " + ids + "\n")
          << "case " << c.no;
      EXPECT_EQ(stored("SELECT p" + where), std::vector<std::string>{"NULL"}) << "case " << c.no;
    } else {
      EXPECT_EQ(answer, "") << "case " << c.no;
      // PostgreSQL writes a numeric(38,2) with both places: its value is the same.
      EXPECT_EQ(stored("SELECT p" + where, "SELECT trim_scale(p)" + where),
                std::vector<std::string>{c.p})
          << "case " << c.no;
    }
  }
  // Computed values and the other numeric columns keep SQLite's arithmetic
  // (on PostgreSQL its own, whose INTEGER is 64 bits).
  if (!srvtest::Server::on_postgresql()) {
    setup_sql({"INSERT INTO t (id, n, i, f) VALUES (100, 1.5 * 2, 12345678901234567890.5, 0.1)",
               "COMMIT"});
    EXPECT_EQ(stored("SELECT n || '|' || typeof(i) || '|' || i || '|' || f FROM t WHERE id = 100"),
              std::vector<std::string>{"3|real|1.23456789012346e+19|0.1"});
  }
  // Comparison with a short literal still works by value.
  EXPECT_EQ(p_->command("sexec=SELECT id FROM t WHERE n = 0.5"), "8~|;\n");
  EXPECT_EQ(
      p_->command("sexec=SELECT id FROM t WHERE n = '12345678901234567890123456789012345678'"),
      "1~|;\n");

  // updins= writes numeric columns (names ending in "_") bare.
  setup_sql({"CREATE TABLE u (ID NUMBER, AMOUNT_ NUMBER, NOTE VARCHAR2(10))"});
  const std::string big = "-98765432109876543210987654321.123456789";
  EXPECT_EQ(p_->command("updins=*IU\vID\vAMOUNT_\vNOTE;1\v" + big + "\vx"), "");
  EXPECT_EQ(stored("SELECT AMOUNT_ FROM u"), std::vector<std::string>{big});
  const std::string other = "11111111111111111111111111.5";
  EXPECT_EQ(p_->command("updins=*UU\v1\vID\vAMOUNT_;1\v" + other), "");
  EXPECT_EQ(stored("SELECT AMOUNT_ FROM u"), std::vector<std::string>{other});
  exit_redori();
}

// Numbers fetched as text: a NUMBER whose stored digits the NUMBER bytes
// cannot all hold (40 digits with a single digit in the first base-100 place)
// is written from its stored digits.
TEST_F(StoredValues, FortyDigitNumbersAsTextKeepEveryDigit) {
  srvtest::Client c;
  ASSERT_EQ(c.connect(srv_->descriptor()), 0);
  ASSERT_EQ(c.logon("demo", "demo"), 0);
  ASSERT_EQ(c.run("CREATE TABLE nt (k INTEGER, n NUMBER)"), 0);
  const std::vector<std::string> values = {
      "1234567890123456789012345678901234567.891",
      "-1234567890123456789012345678901234567.891",
      "0.1234567890123456789012345678901234567891",
      "12.34567890123456789012345678901234567891",
      "1234567890123456789012345678901234567891",
      // 40 digits with two in the first place, and 39 with one: the bytes hold them.
      "12345678901234567890123456789012345678.91",
      "123456789012345678901234567890123456.789",
      "0.01234567890123456789012345678901234567891",
  };
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(c.run("INSERT INTO nt VALUES (" + std::to_string(i) + ", '" + values[i] + "')"), 0)
        << values[i];
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t cur = 0;
    ASSERT_EQ(c.open(cur), 0);
    srvtest::Defines d;
    d.add(5, 64);
    int e = c.parse(cur, "SELECT n FROM nt WHERE k = " + std::to_string(i));
    if (e == 0) e = c.exec(cur, &d.kpu);
    ASSERT_EQ(e, 0);
    d.kpu.nextrow = 0;
    ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
    ASSERT_EQ(d.kpu.nextrow, 1u);
    // The stored text, with the client's form of a bare fraction (no leading zero).
    std::string want = values[i];
    if (want.rfind("0.", 0) == 0) want.erase(0, 1);
    EXPECT_EQ(d.text(0), want);
    std::array<ttcfld, 1> cs{ttcfld::num(cur)};
    c.call(8, cs);
  }
}

}  // namespace
