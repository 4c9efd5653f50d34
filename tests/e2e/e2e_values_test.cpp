// Values as the parent reads them: the redori binary driven through pipes against
// the real redori-server, each value checked whole against the text it must be,
// which the tests build themselves from the data they stored. Nothing is cut but
// what the documents say is cut (text beyond 1023 characters in either layout, a
// LONG beyond its first 1023 bytes in the plain one).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string FETCH_FAILED = "Error: fetch failed.\n";

// `pattern` repeated and cut to n bytes: what RPAD(pattern, n, pattern) gives.
std::string repeated(const std::string& pattern, std::size_t n) {
  std::string out;
  while (out.size() < n) out += pattern;
  out.resize(n);
  return out;
}

// A plain-layout field: the text, blanks up to the column's width, one blank.
std::string field(const std::string& text, std::size_t width) {
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ') + " ";
}

// The lines of a plain-layout answer after its name and dash lines and the empty
// line under them.
std::vector<std::string> plain_rows(const std::string& answer) {
  std::vector<std::string> lines;
  std::istringstream in(answer);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.size() < 4) return {};
  return {lines.begin() + 4, lines.end()};
}

class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<srvtest::Server>();
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
  }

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

  std::string run(const std::string& command) {
    return p_->command(command).value_or("<no answer>");
  }

  std::unique_ptr<srvtest::Server> srv_;
  rt::temp_dir admin_, home_, work_;
  std::unique_ptr<rt::process> p_;
};

// A LONG arrives whole in the delimited layout at every length up to 1 MiB,
// across the 32767/32768 boundary of the indicator's count, and shows its first
// 1023 bytes in the plain layout; only a NULL is an empty field.
TEST_F(Values, LongValuesArriveWhole) {
  start();
  const std::string pattern = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<std::size_t> lengths = {1, 1023, 1024, 32767, 32768, 65536, 1048576};
  setup_sql({"CREATE TABLE tl (id NUMBER(2), l LONG)", "INSERT INTO tl VALUES (0, NULL)"});
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    setup_sql({"INSERT INTO tl VALUES (" + std::to_string(i + 1) + ", RPAD('" + pattern + "', " +
               std::to_string(lengths[i]) + ", '" + pattern + "'))"});
  }
  std::string all = "0~|~|;";
  for (std::size_t i = 0; i < lengths.size(); ++i)
    all += std::to_string(i + 1) + "~|" + repeated(pattern, lengths[i]) + "~|;";
  EXPECT_EQ(run("sexec=SELECT id, l FROM tl ORDER BY id"), all + "\n");
  // Through a window and with flush counts the same values arrive.
  EXPECT_EQ(run("setflush=1"), "");
  EXPECT_EQ(run("sexec=4;2;SELECT id, l FROM tl ORDER BY id"),
            "4~|" + repeated(pattern, 32767) + "~|;\n5~|" + repeated(pattern, 32768) + "~|;\n\n");
  EXPECT_EQ(run("setflush=0"), "");

  const auto rows = plain_rows(run("exec=SELECT id, l FROM tl ORDER BY id"));
  ASSERT_EQ(rows.size(), lengths.size() + 1);
  EXPECT_EQ(rows[0], field("0", 22) + "  ");  // a NULL is one blank wide
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(rows[i + 1], field(std::to_string(i + 1), 22) +
                               repeated(pattern, std::min<std::size_t>(lengths[i], 1023)) + " ")
        << "length " << lengths[i];
  }
}

// NUMBER text of up to 40 characters, DATE text as long as the session's format
// makes it and RAW in hexadecimal arrive whole in both layouts. The plain layout
// keeps each column's width (22 for NUMBER, 9 for DATE); a longer value takes the
// room it needs and is followed by the one blank.
TEST_F(Values, TextLongerThanTheColumnWidth) {
  start();
  const std::vector<std::string> numbers = {
      "1234567890123456789012345",                 // 25 characters
      "-123456789012345678901234567890.12345678",  // 40 characters, 38 digits
      ".000000000000000000000000000123",           // 31 characters
      "12345678901234567890123456789012345678",    // 38 digits
      "-1",
  };
  setup_sql({"CREATE TABLE nm (id NUMBER(2), n NUMBER)"});
  for (std::size_t i = 0; i < numbers.size(); ++i)
    setup_sql({"INSERT INTO nm VALUES (" + std::to_string(i) + ", '" + numbers[i] + "')"});
  std::string want;
  std::string plain;
  for (const auto& n : numbers) want += n + "~|;";
  EXPECT_EQ(run("sexec=SELECT n FROM nm ORDER BY id"), want + "\n");
  auto rows = plain_rows(run("exec=SELECT n, id FROM nm ORDER BY id"));
  ASSERT_EQ(rows.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(rows[i], field(numbers[i], 22) + field(std::to_string(i), 22)) << numbers[i];

  setup_sql({"CREATE TABLE dt (id NUMBER(2), d DATE)",
             "INSERT INTO dt VALUES (1, TO_DATE('2024-02-29 13:45:10', 'YYYY-MM-DD HH24:MI:SS'))",
             "INSERT INTO dt VALUES (2, TO_DATE('1899-12-31 23:59:59', 'YYYY-MM-DD HH24:MI:SS'))"});
  struct Case {
    int no;
    std::string format;
    std::vector<std::string> dates;
  };
  const std::vector<Case> cases = {
      {1, "YYYY-MM-DD HH24:MI:SS", {"2024-02-29 13:45:10", "1899-12-31 23:59:59"}},
      {2, "DD.MM.YYYY", {"29.02.2024", "31.12.1899"}},
      {3, "DD-MON-YYYY HH24:MI:SS", {"29-FEB-2024 13:45:10", "31-DEC-1899 23:59:59"}},
      {4, "YYYY", {"2024", "1899"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    setup_sql({"ALTER SESSION SET NLS_DATE_FORMAT = '" + c.format + "'"});
    EXPECT_EQ(run("sexec=SELECT d, id FROM dt ORDER BY id"),
              c.dates[0] + "~|1~|;" + c.dates[1] + "~|2~|;\n");
    EXPECT_EQ(run("exec=SELECT d, id FROM dt ORDER BY id"),
              "\nD         ID                     \n--------- ---------------------- \n\n" +
                  field(c.dates[0], 9) + field("1", 22) + "\n" + field(c.dates[1], 9) +
                  field("2", 22) + "\n");
  }

  setup_sql({"CREATE TABLE rw (r RAW(3))", "INSERT INTO rw VALUES ('0aFFee')"});
  EXPECT_EQ(run("sexec=SELECT r FROM rw"), "0AFFEE~|;\n");
  EXPECT_EQ(run("exec=SELECT r FROM rw"), "\nR   \n--- \n\n0AFFEE \n");
}

// Expressions whose describe gives no usable size still deliver their value; an
// empty field is a NULL and nothing else.
TEST_F(Values, ExpressionsFromNullArriveWhole) {
  start();
  EXPECT_EQ(run("sexec=SELECT NVL(NULL, 'abc'), COALESCE(NULL, 'abc'), NVL(NULL, 5), "
                "NVL(NULL, NULL) FROM DUAL"),
            "abc~|abc~|5~|~|;\n");
  const auto rows = plain_rows(run("exec=SELECT NVL(NULL, 'abc') FROM DUAL"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 4), "abc ");
}

// A query that fails on a row: the rows before it, then the failed fetch, whether
// the execute travelled with the first rows or on its own (a LONG in the select
// list fetches one row at a time). The table is read in the order it was
// written; a sort would meet the failing row before giving any.
TEST_F(Values, QueryFailingOnARow) {
  start();
  setup_sql({"CREATE TABLE fr (id NUMBER(2), s VARCHAR2(5), l LONG)",
             "INSERT INTO fr VALUES (1, '1', 'a')", "INSERT INTO fr VALUES (2, '2', 'b')",
             "INSERT INTO fr VALUES (3, 'x', 'c')"});
  const std::string header = "\nTO_NUMBER(S)           \n---------------------- \n\n";
  struct Case {
    int no;
    std::string line, answer;
  };
  const std::vector<Case> cases = {
      {1, "sexec=SELECT TO_NUMBER(s) FROM fr WHERE id = 3", "\n" + FETCH_FAILED},
      {2, "exec=SELECT TO_NUMBER(s) FROM fr WHERE id = 3", header + FETCH_FAILED},
      {3, "sexec=SELECT TO_NUMBER(s) FROM fr", "1~|;2~|;\n" + FETCH_FAILED},
      {4, "exec=SELECT TO_NUMBER(s) FROM fr",
       header + field("1", 22) + "\n" + field("2", 22) + "\n" + FETCH_FAILED},
      {5, "sexec=SELECT TO_NUMBER(s), l FROM fr WHERE id = 3", "\n" + FETCH_FAILED},
      {6, "sexec=SELECT TO_NUMBER(s), l FROM fr", "1~|a~|;2~|b~|;\n" + FETCH_FAILED},
      {7, "setmsg=2", ""},
      {8, "exec=SELECT TO_NUMBER(s) FROM fr WHERE id = 3", header + FETCH_FAILED},
      // A statement that fails to execute still shows itself.
      {9, "exec=SELECT nosuch FROM fr", "\nsql=SELECT nosuch FROM fr\n"},
      {10, "sexec=SELECT COUNT(*) FROM fr", "3~|;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.answer) << "case " << c.no;
}

// A termination signal in the middle of a long result: the rows stop, the logon
// is closed cleanly, and the parent reads nothing after the rows but what the
// command loop prints for a signal.
TEST_F(Values, SignalDuringAFetch) {
  std::string all;
  for (int n = 1; n <= 200000; ++n) {
    all += std::to_string(n) + "~|;";
    if (n % 100 == 0) all += "\n";
  }
  const std::string first = all.substr(0, all.find('\n') + 1);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    if (round == 1) {
      setup_sql({"CREATE TABLE big (n NUMBER(6))",
                 "INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                 "WHERE x < 200000) SELECT x FROM c",
                 "COMMIT"});
    }
    EXPECT_EQ(run("setflush=100"), "");
    ASSERT_TRUE(p_->write("sexec=SELECT n FROM big ORDER BY n\n"));
    ASSERT_EQ(p_->read_line(), first.substr(0, first.size() - 1));
    ASSERT_TRUE(p_->signal(SIGTERM));
    auto rest = p_->read_to_end();
    ASSERT_TRUE(rest.has_value());
    const std::string tail = rest->substr(rest->size() - std::min<std::size_t>(rest->size(), 200));
    ASSERT_TRUE(rest->ends_with(CLOSED)) << tail;
    // Before it only rows, each whole, as they come in order.
    const std::string rows = rest->substr(0, rest->size() - CLOSED.size());
    EXPECT_EQ(all.compare(first.size(), rows.size(), rows), 0) << tail;
    auto st = p_->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(p_->stderr_text(), "");
  }
  // The sessions are gone from the server: a new one runs at once.
  start();
  EXPECT_EQ(run("sexec=SELECT COUNT(*) FROM big"), "200000~|;\n");
}

}  // namespace
