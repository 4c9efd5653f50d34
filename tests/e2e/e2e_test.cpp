// The whole system as a parent program sees it: the redori binary driven through
// pipes, one command per line, against the real redori-server on loopback. Every
// answer is compared byte for byte, since a parent parses them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";
const std::string NO_PASSWORD = "Error: no password.\n";
const std::string NOT_CONNECTED = "Error: database is not connected.\n";
const std::string SELECT_ONLY = "Error: This function can only handle SELECT statement\n";
const std::string DATA_ERROR = "Error: updins: Data error\n";
const std::string FETCH_FAILED = "Error: fetch failed.\n";

std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A served database (users demo/demo and scott/tiger) with the alias "db" in the
// naming file of a private ANS_ADMIN; redori runs with the build's home, a private
// HOME and working directory, and no trace unless asked.
class E2e : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }

  // (Re)starts the server with `options` and points the alias at it.
  void serve(const std::vector<std::string>& options = {}) {
    srv_.reset();
    srv_ = std::make_unique<srvtest::Server>(options);
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
  }

  std::unique_ptr<rt::process> spawn(bool trace = false, const char* nls_lang = nullptr) {
    rt::spawn_options o = rt::redori_options(work_.path(), admin_.path(), home_.path());
    if (trace) o.env_changes["KESTRAVIN_TRACE"] = "1";
    if (nls_lang) o.env_changes["NLS_LANG"] = nls_lang;
    auto p = std::make_unique<rt::process>(rt::bin_path("redori"), o);
    EXPECT_EQ(p->read_until_prompt(), "");
    return p;
  }

  // A redori connected as demo, at message level `msg`.
  rt::process& start(int msg = 1, bool trace = false) {
    p_ = spawn(trace);
    EXPECT_EQ(p_->command("connect demo/demo@db"), CONNECTED);
    if (msg != 1) {
      EXPECT_EQ(p_->command("setmsg=" + std::to_string(msg)), "");
    }
    return *p_;
  }

  // Runs statements that must succeed silently at message level 1.
  void setup_sql(const std::vector<std::string>& statements) {
    for (const auto& s : statements) ASSERT_EQ(p_->command("exec=" + s), "") << s;
  }

  // "EXIT": one more prompt, then what the logoff prints, then a clean end.
  void exit_redori(rt::process& p, const std::string& after) { rt::expect_clean_exit(p, after); }

  // What a second, independent redori reads from the table (delimited layout).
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

TEST_F(E2e, Connections) {
  struct Case {
    int no;
    std::string line, answer;
  };
  const std::string direct = "connect demo/demo@" + srv_->descriptor();
  const std::vector<Case> cases = {
      {1, "connect demo/demo@db", CONNECTED},
      // A second connect logs the first session off silently first.
      {2, "connect scott/tiger@db", CONNECTED},
      {3, "close", CLOSED},
      {4, "close", ""},
      {5, "connect demo/wrong@db", CONNECT_FAIL},
      {6, "exec=SELECT 1 FROM DUAL", NOT_CONNECTED},
      {7, "connect nobody/demo@db", CONNECT_FAIL},
      {8, "connect demo@db", NO_PASSWORD},
      {9, "connect demo", NO_PASSWORD},
      {10, "connect", NO_PASSWORD},
      // Without "@" the default database is asked for; this installation names none.
      {11, "connect demo/demo", CONNECT_FAIL},
      {12, "connect demo/demo@nosuchalias", CONNECT_FAIL},
      {13, direct, CONNECTED},
      // Parts longer than 255 characters are refused, whichever part it is.
      {14, "connect " + rep("u", 300) + "/demo@db", CONNECT_FAIL},
      {15, "connect demo/" + rep("p", 300) + "@db", CONNECT_FAIL},
      {16, "connect demo/demo@" + rep("a", 300), CONNECT_FAIL},
      {17, "sexec=SELECT 1 FROM DUAL", NOT_CONNECTED},
      {18, "connect demo/demo@db", CONNECTED},
      {19, "sexec=SELECT 1 FROM DUAL", "1~|;\n"},
  };
  p_ = spawn();
  for (const Case& c : cases) EXPECT_EQ(p_->command(c.line), c.answer) << "case " << c.no;
  exit_redori(*p_, CLOSED);

  auto q = spawn();
  exit_redori(*q, "");
}

// "connect" while connected logs the old session off first: its open
// transaction is rolled back and holds no lock that the new session meets.
TEST_F(E2e, ConnectAgainLeavesNoSessionBehind) {
  start();
  setup_sql({"CREATE TABLE k (n NUMBER(2) PRIMARY KEY)", "COMMIT", "INSERT INTO k VALUES (1)"});
  EXPECT_EQ(p_->command("connect demo/demo@db"), CONNECTED);
  setup_sql({"INSERT INTO k VALUES (1)", "INSERT INTO k VALUES (2)", "COMMIT"});
  EXPECT_EQ(read_back("SELECT n FROM k ORDER BY n"), "1~|;2~|;\n");
}

TEST_F(E2e, StatementMessages) {
  struct Case {
    int no, msg;
    std::string line, answer;
  };
  const std::vector<Case> cases = {
      {1, 2, "exec=CREATE TABLE m (id NUMBER(4), name VARCHAR2(10))", "\nStatement processed.\n"},
      {2, 1, "exec=CREATE TABLE m1 (id NUMBER(4))", ""},
      {3, 2, "exec=INSERT INTO m VALUES (1, 'a')", "\n1 row processed.\n"},
      {4, 2, "exec=INSERT INTO m SELECT id + 1, name FROM m", "\n1 row processed.\n"},
      {5, 2, "exec=INSERT INTO m SELECT id + 2, name FROM m", "\n2 rows processed.\n"},
      {6, 2, "exec=UPDATE m SET name = 'b' WHERE id = 1", "\n1 row processed.\n"},
      {7, 2, "exec=UPDATE m SET name = 'b' WHERE id = 99", "\n0 rows processed.\n"},
      {8, 2, "exec=UPDATE m SET name = 'c'", "\n4 rows processed.\n"},
      {9, 2, "exec=DELETE FROM m WHERE id > 3", "\n1 row processed.\n"},
      {10, 2, "exec=SELECT id FROM m WHERE id = 2",
       "\nID                     \n---------------------- \n\n2                      \n"
       "\n1 row processed.\n"},
      {11, 2, "exec=COMMIT", "\nStatement processed.\n"},
      // Parse and execute failures show the statement, never the database's text.
      {12, 2, "exec=SELECT nosuch FROM m", "\nsql=SELECT nosuch FROM m\n"},
      {13, 1, "exec=INSERT INTO nosuch VALUES (1)", "\nsql=INSERT INTO nosuch VALUES (1)\n"},
      {14, 0, "exec=INSERT INTO nosuch VALUES (1)", ""},
      {15, 1, "sexec=SELECT nosuch FROM m", "\nsql=SELECT nosuch FROM m\n"},
      {16, 0, "sexec=SELECT nosuch FROM m", ""},
      // The cursor is usable after every failure.
      {17, 1, "sexec=SELECT COUNT(*) FROM m", "3~|;\n"},
  };
  start();
  int level = 1;
  for (const Case& c : cases) {
    if (c.msg != level) {
      EXPECT_EQ(p_->command("setmsg=" + std::to_string(c.msg)), "");
      level = c.msg;
    }
    EXPECT_EQ(p_->command(c.line), c.answer) << "case " << c.no;
  }
}

TEST_F(E2e, FetchWindow) {
  start();
  setup_sql({"CREATE TABLE w (n NUMBER(2))"});
  for (int i = 1; i <= 6; ++i) setup_sql({"INSERT INTO w VALUES (" + std::to_string(i) + ")"});
  const std::string q = "SELECT n FROM w ORDER BY n";
  struct Case {
    int no;
    std::string arg, answer;
  };
  const std::vector<Case> cases = {
      {1, q, "1~|;2~|;3~|;4~|;5~|;6~|;\n"},
      {2, "2;3;" + q, "3~|;4~|;5~|;\n"},
      {3, "0;0;" + q, "1~|;2~|;3~|;4~|;5~|;6~|;\n"},
      {4, "4;;" + q, "5~|;6~|;\n"},
      {5, "9;2;" + q, "\n"},
      {6, "5;9;" + q, "6~|;\n"},
      {7, rep("0", 30) + "1;1;" + q, "2~|;\n"},
      {8, rep("0", 32) + ";1;" + q, "Error: start fetch count more than 31 digits\n"},
      {9, "1;" + rep("0", 30) + "2;" + q, "2~|;3~|;\n"},
      {10, "1;" + rep("0", 32) + ";" + q, "Error: number of fetch row more that 31 digits\n"},
      {11, "5x;1;" + q, "Error: start fetch count parameter not numeric value\n"},
      {12, "1;2x;" + q, "Error: number of fetch row parameter  not numeric value\n"},
      {13, "WITH a AS (SELECT 1 FROM DUAL) SELECT * FROM a", SELECT_ONLY},
      {14, "UPDATE w SET n = 0", SELECT_ONLY},
      {15, " \t select n FROM w WHERE n = 3 \t", "3~|;\n"},
      {16, "SELECTION", "\nsql=SELECTION\n"},
      {17, "SELECT n FROM w WHERE n > 6", "\n"},
      // After a window cut the fetch short the next statement starts cleanly.
      {18, "1;1;" + q, "2~|;\n"},
      {19, q, "1~|;2~|;3~|;4~|;5~|;6~|;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(p_->command("sexec=" + c.arg), c.answer) << "case " << c.no;
  // The refused UPDATE changed nothing.
  EXPECT_EQ(p_->command("sexec=SELECT SUM(n) FROM w"), "21~|;\n");
}

TEST_F(E2e, PlainLayout) {
  start();
  setup_sql({"CREATE TABLE p (c CHAR(1), abcdefghij CHAR(1), d DATE, s VARCHAR2(3))",
             "INSERT INTO p VALUES ('x', 'y', '02-JAN-24', 'abc')",
             "INSERT INTO p VALUES (NULL, NULL, NULL, NULL)"});
  // Name and dash lines, an empty line, then each row ended by the next newline;
  // NULLs are blank runs as wide as the column; a name longer than its column
  // pads the name, and the column keeps its own width.
  EXPECT_EQ(p_->command("exec=SELECT c, abcdefghij, d, s FROM p ORDER BY c DESC"),
            "\nC  ABCDEFGHIJ          D         S   \n"
            "- - --------- --- \n"
            "\nx y 02-JAN-24 abc "
            "\n                  "
            "\n");
  // DATE is 9 wide and ROWID 18, whatever the describe said.
  EXPECT_EQ(p_->command("exec=SELECT ROWID, d FROM p WHERE c = 'x'"),
            "\nROWID              D         \n"
            "------------------ --------- \n"
            "\nAAAAAAAAAAAAAAAAAB 02-JAN-24 "
            "\n");
}

TEST_F(E2e, DelimitedLayout) {
  start();
  setup_sql({"CREATE TABLE f (n NUMBER(2), s VARCHAR2(5))"});
  for (int i = 1; i <= 5; ++i) {
    setup_sql({"INSERT INTO f VALUES (" + std::to_string(i) + ", " +
               (i % 2 ? "'v" + std::to_string(i) + "'" : std::string("NULL")) + ")"});
  }
  const std::string q = "sexec=SELECT n, s FROM f ORDER BY n";
  const std::string rows = "1~|v1~|;2~|~|;3~|v3~|;4~|~|;5~|v5~|;";
  EXPECT_EQ(p_->command(q), rows + "\n");
  // The name line ends with the row delimiter and the first row follows at once.
  EXPECT_EQ(p_->command("setecho=1"), "");
  EXPECT_EQ(p_->command(q), "N~|S~|;" + rows + "\n");
  EXPECT_EQ(p_->command("sexec=SELECT n FROM f WHERE n > 9"), "N~|;\n");
  EXPECT_EQ(p_->command("setecho=0"), "");
  // A flush count of 2: a newline after rows 2 and 4.
  EXPECT_EQ(p_->command("setflush=2"), "");
  EXPECT_EQ(p_->command(q), "1~|v1~|;2~|~|;\n3~|v3~|;4~|~|;\n5~|v5~|;\n");
  EXPECT_EQ(p_->command("setflush=0"), "");
  EXPECT_EQ(p_->command("setcd=|"), "");
  EXPECT_EQ(p_->command("setrd=<EOR>"), "");
  EXPECT_EQ(p_->command("sexec=1;2;SELECT n, s FROM f ORDER BY n"), "2||<EOR>3|v3|<EOR>\n");
}

// Computed numbers and NUMBER columns read the same way, in the language's
// decimal character.
TEST_F(E2e, NumbersAsText) {
  start();
  setup_sql({"CREATE TABLE nx (n NUMBER, p NUMBER(6,2))", "INSERT INTO nx VALUES (0.25, -3.5)",
             "INSERT INTO nx VALUES (-0.75, 10)", "COMMIT"});
  const std::string q = "sexec=SELECT 1/3.0, 1e20, -0.5, COUNT(*), SUM(n), MIN(n), MIN(p) FROM nx";
  struct Case {
    int no;
    const char* nls_lang;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {1, "AMERICAN_AMERICA.AL32UTF8",
       ".3333333333333333~|100000000000000000000~|-.5~|2~|-.5~|-.75~|-3.5~|;\n"},
      {2, "GERMAN_GERMANY.AL32UTF8",
       ",3333333333333333~|100000000000000000000~|-,5~|2~|-,5~|-,75~|-3,5~|;\n"},
  };
  for (const Case& c : cases) {
    auto r = spawn(false, c.nls_lang);
    EXPECT_EQ(r->command("connect demo/demo@db"), CONNECTED) << "case " << c.no;
    EXPECT_EQ(r->command(q), c.answer) << "case " << c.no;
    exit_redori(*r, CLOSED);
  }
}

TEST_F(E2e, WideResults) {
  start();
  // Sixty columns: the first fifty are printed.
  std::string cols, want;
  for (int i = 1; i <= 60; ++i) {
    cols += (i > 1 ? ", " : "") + std::to_string(i);
    if (i <= 50) want += std::to_string(i) + "~|";
  }
  EXPECT_EQ(p_->command("sexec=SELECT " + cols + " FROM DUAL"), want + ";\n");

  // A VARCHAR2 wider than 1024 arrives cut to 1023 characters.
  setup_sql({"CREATE TABLE v (s VARCHAR2(2000))",
             "INSERT INTO v VALUES ('" + rep("abcdefghij", 150) + "')"});
  EXPECT_EQ(p_->command("sexec=SELECT s FROM v"), rep("abcdefghij", 102) + "abc~|;\n");

  // A LONG of 2500 bytes arrives whole in the delimited layout, as does one of
  // exactly two pieces; the plain layout shows its first 1023 bytes.
  std::string big;
  for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + i % 26);
  const std::string even = rep("x", 2046);
  setup_sql({"CREATE TABLE lg (id NUMBER(1), l LONG)", "INSERT INTO lg VALUES (1, '" + big + "')",
             "INSERT INTO lg VALUES (2, '" + even + "')", "INSERT INTO lg VALUES (3, NULL)"});
  EXPECT_EQ(p_->command("sexec=SELECT id, l FROM lg ORDER BY id"),
            "1~|" + big + "~|;2~|" + even + "~|;3~|~|;\n");
  auto plain = p_->command("exec=SELECT l FROM lg WHERE id = 1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("\n" + big.substr(0, 1023) + " "), std::string::npos) << *plain;
  EXPECT_EQ(plain->find(big.substr(0, 1024)), std::string::npos);
}

// A table of any column type drops, and its name can be used again.
TEST_F(E2e, DropTableOfEveryColumnType) {
  start(2);
  const std::string done = "\nStatement processed.\n";
  const std::vector<std::string> columns = {"v VARCHAR2(5)", "c CHAR(2)", "n NUMBER(4,1)", "d DATE",
                                            "r RAW(4)"};
  std::string all;
  for (const auto& col : columns) all += (all.empty() ? "" : ", ") + col;
  for (const auto& table : std::vector<std::string>{
           "dt (" + all + ")", "dv (" + columns[0] + ")", "dc (" + columns[1] + ")",
           "dn (" + columns[2] + ")", "dd (" + columns[3] + ")", "dr (" + columns[4] + ")"}) {
    const std::string name = table.substr(0, 2);
    EXPECT_EQ(p_->command("exec=CREATE TABLE " + table), done) << table;
    EXPECT_EQ(p_->command("exec=DROP TABLE " + name), done) << table;
    EXPECT_EQ(p_->command("sexec=SELECT COUNT(*) FROM " + name),
              "\nsql=SELECT COUNT(*) FROM " + name + "\n");
    EXPECT_EQ(p_->command("exec=CREATE TABLE " + table), done) << table;
  }
  EXPECT_EQ(p_->command("exec=INSERT INTO dt VALUES ('abcde', 'xy', 123.4, '29-FEB-24', 'ab')"),
            "\n1 row processed.\n");
  EXPECT_EQ(p_->command("exec=COMMIT"), done);
  EXPECT_EQ(p_->command("exec=DROP TABLE dt"), done);
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM dv"), "0~|;\n");
  // The checks of a table stay in force until it is dropped.
  EXPECT_EQ(p_->command("exec=INSERT INTO dv VALUES ('abcdef')"),
            "\nsql=INSERT INTO dv VALUES ('abcdef')\n");
}

// A statement with a bind variable runs nothing: a parent never gets a row of
// NULLs, or every row changed, for a value it did not give.
TEST_F(E2e, UnboundVariablesRunNothing) {
  start();
  setup_sql({"CREATE TABLE ub (id NUMBER(5), s VARCHAR2(10))"});
  EXPECT_EQ(p_->command("setmsg=2"), "");
  EXPECT_EQ(p_->command("exec=INSERT INTO ub VALUES (1, 'one')"), "\n1 row processed.\n");
  EXPECT_EQ(p_->command("exec=COMMIT"), "\nStatement processed.\n");
  for (const std::string sql :
       {"INSERT INTO ub VALUES (:id, :s)", "UPDATE ub SET s = 'x' WHERE id = :1 OR 1=1",
        "DELETE FROM ub WHERE id = :1 OR 1=1", "INSERT INTO ub SELECT id, :s FROM ub"}) {
    EXPECT_EQ(p_->command("exec=" + sql), "\nsql=" + sql + "\n");
  }
  EXPECT_EQ(p_->command("exec=COMMIT"), "\nStatement processed.\n");
  EXPECT_EQ(read_back("SELECT id, s FROM ub"), "1~|one~|;\n");
}

// USER is the name the session logged on with, upper-case, in every statement.
TEST_F(E2e, UserIsTheLoggedOnUser) {
  start();
  EXPECT_EQ(p_->command("sexec=SELECT USER FROM DUAL"), "DEMO~|;\n");
  setup_sql({"CREATE TABLE who (u VARCHAR2(30))", "INSERT INTO who VALUES (USER)", "COMMIT"});
  EXPECT_EQ(read_back("SELECT u, USER FROM who"), "DEMO~|SCOTT~|;\n");
}

// Expressions that start from NULL are described wide enough for their value.
TEST_F(E2e, ExpressionsFromNullArriveWhole) {
  start();
  setup_sql({"CREATE TABLE en (v VARCHAR2(3))", "INSERT INTO en VALUES (NULL)",
             "INSERT INTO en VALUES ('xyz')"});
  struct Case {
    int no;
    std::string query, answer;
  };
  const std::vector<Case> cases = {
      {1, "SELECT NVL(NULL, 'abc') FROM DUAL", "abc~|;\n"},
      {2, "SELECT COALESCE(NULL, 'abc') FROM DUAL", "abc~|;\n"},
      {3, "SELECT NVL(NULL, 5) FROM DUAL", "5~|;\n"},
      {4, "SELECT COALESCE(NULL, NULL, 'a longer text') FROM DUAL", "a longer text~|;\n"},
      {5, "SELECT NVL(v, 'none of them') FROM en ORDER BY v", "none of them~|;xyz~|;\n"},
      {6, "SELECT NVL(NULL, -12345.678) FROM DUAL", "-12345.678~|;\n"},
      {7, "SELECT MAX(NVL(v, 'a much longer one')) FROM en", "xyz~|;\n"},
      {8, "SELECT NVL(NULL, 'na\xc3\xafve') FROM DUAL", "na\xc3\xafve~|;\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->command("sexec=" + c.query), c.answer) << "case " << c.no;
  // The plain layout: the value and a dash line of its width.
  EXPECT_EQ(p_->command("exec=SELECT NVL(NULL, 'abc') x FROM DUAL"), "\nX   \n--- \n\nabc \n");
}

TEST_F(E2e, UpdinsStatements) {
  start();
  setup_sql({"CREATE TABLE T (ID NUMBER(5), CID NUMBER(5), NAME VARCHAR2(20), USER_ NUMBER(5))",
             "CREATE TABLE U (Id VARCHAR2(5))"});
  struct Case {
    int no;
    std::string arg, answer;
  };
  const std::vector<Case> cases = {
      {1, "*IT\vNAME\vID;a\v1\vb\v2", ""},
      {2, "*UT\v1\vID\vNAME;1\vx\v", ""},
      {3, "*IT\vID\vCID\vNAME;3\v30\vc\x7f", ""},
      {4, "*UT\v2\vID\vCID\vNAME;3\v30\vk", ""},
      // The null token in a textual column is NULL, not its text.
      {5, "*IT\vID\vNAME;4\v~^", ""},
      // A name ending in "_" is numeric; "Id" is textual.
      {6, "*IT\vID\vUSER_;5\v-7.5e1\x7f*IU\vId;007", ""},
      // No record marker: nothing runs, nothing is printed.
      {7, "xT\vID;9", ""},
      {8, "", ""},
      // A key count that leaves no SET item fails at parse and rolls back.
      {9, "*IT\vID;6\x7f*UT\v1\vID;6", "\nsql=UPDATE T SET  WHERE ID=6\n"},
      // A key equal to the null token matches no row.
      {10, "*UT\v1\vID\vNAME;~^\vq", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->command("updins=" + c.arg), c.answer) << "case " << c.no;
  EXPECT_EQ(read_back("SELECT ID, CID, NAME, USER_ FROM T ORDER BY ID"),
            "1~|~|x~|~|;2~|~|b~|~|;3~|30~|k~|~|;4~|~|~|~|;5~|~|~|-75~|;\n");
  EXPECT_EQ(read_back("SELECT Id FROM U"), "007~|;\n");
}

TEST_F(E2e, UpdinsValuesCannotChangeTheStatement) {
  start();
  setup_sql({"CREATE TABLE T (ID NUMBER(5), NAME VARCHAR2(40))", "INSERT INTO T VALUES (1, 'one')",
             "INSERT INTO T VALUES (2, 'two')", "COMMIT"});
  const std::string quoted = "it's'); DELETE FROM T; --";
  EXPECT_EQ(p_->command("updins=*IT\vID\vNAME;3\v" + quoted), "");
  EXPECT_EQ(p_->command("updins=*UT\v1\vID\vNAME;1\v' OR ''='"), "");
  // A numeric value must be a number: the record is a data error and none of it runs.
  for (const std::string bad : {"1 OR 1=1", "1)", "0x10", "", "1;DROP TABLE T", "--1"}) {
    EXPECT_EQ(p_->command("updins=*UT\v1\vID\vNAME;" + bad + "\vgone"), DATA_ERROR) << bad;
    EXPECT_EQ(p_->command("updins=*IT\vNAME\vID;gone\v" + bad), DATA_ERROR) << bad;
  }
  EXPECT_EQ(read_back("SELECT ID, NAME FROM T ORDER BY ID"),
            "1~|' OR ''='~|;2~|two~|;3~|" + quoted + "~|;\n");
}

TEST_F(E2e, UpdinsDataErrorsAndRollback) {
  start();
  setup_sql({"CREATE TABLE T (ID NUMBER(5) PRIMARY KEY, NAME VARCHAR2(10))", "COMMIT"});
  struct Case {
    int no;
    std::string arg, answer;
  };
  const std::vector<Case> cases = {
      // Value count not a multiple of the column count.
      {1, "*IT\vID\vNAME;1\va\v2", DATA_ERROR},
      {2, "*UT\v1\vID\vNAME;1\va\v2", "Error: Data Error: *UT\n"},
      {3, "*UT\v1\vID\vNAME", DATA_ERROR},
      // A header naming no column.
      {4, "*IT;1", DATA_ERROR},
      {5, "*UT\v1;1", DATA_ERROR},
      // The third of three records fails: all three are rolled back.
      {6, "*IT\vID\vNAME;10\va\x7f*IT\vID\vNAME;11\vb\x7f*IT\vID\vNAME;10\vdup",
       "\nsql=INSERT INTO T (ID,NAME) VALUES (10,'dup')\n"},
      // A statement too long for its working text is a data error.
      {7, "*IT\vID\vNAME;12\v" + rep("z", 2000), DATA_ERROR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p_->command("updins=" + c.arg), c.answer) << "case " << c.no;
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM T"), "0~|;\n");

  // A data error leaves earlier records of the command uncommitted, not undone.
  EXPECT_EQ(p_->command("updins=*IT\vID\vNAME;20\vok\x7f*IT\vID\vNAME;21"), DATA_ERROR);
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM T"), "0~|;\n");
  EXPECT_EQ(p_->command("updins=*IT\vID\vNAME;22\vok"), "");
  EXPECT_EQ(read_back("SELECT ID FROM T ORDER BY ID"), "20~|;22~|;\n");

  // At message level 2 every generated statement reports its count.
  EXPECT_EQ(p_->command("setmsg=2"), "");
  EXPECT_EQ(p_->command("updins=*UT\v1\vID\vNAME;20\vx\v99\vy"),
            "\n1 row processed.\n\n0 rows processed.\n");
}

// The rows of an insert record go to the server together, and a failing row is
// told and undone as it was when every row ran alone: the rows before it in the
// record, earlier records and earlier statements of the transaction are undone.
TEST_F(E2e, UpdinsRowsTogether) {
  start();
  setup_sql({"CREATE TABLE T (ID NUMBER(5) PRIMARY KEY, NAME VARCHAR2(8), W VARCHAR2(1000))",
             "INSERT INTO T (ID, NAME) VALUES (1, 'one')", "COMMIT"});
  struct Case {
    int no;
    std::string arg, answer;
  };
  const std::string sql = "\nsql=INSERT INTO T (ID,NAME) VALUES ";
  const std::vector<Case> failing = {
      // A key already taken, a text too long for its column, a key twice in the
      // record: in the middle, first and last.
      {1, "*IT\vID\vNAME;10\va\v11\vb\v1\vdup\v12\vc", sql + "(1,'dup')\n"},
      {2, "*IT\vID\vNAME;10\va\v11\vb\v12\vtoo long!\v13\vd", sql + "(12,'too long!')\n"},
      {3, "*IT\vID\vNAME;1\vdup\v10\va", sql + "(1,'dup')\n"},
      {4, "*IT\vID\vNAME;10\va\v11\vb\v10\vagain", sql + "(10,'again')\n"},
      {5, "*IT\vID\vNAME;20\va\x7f*IT\vID\vNAME;21\vb\v22\vc\v21\vd", sql + "(21,'d')\n"},
  };
  for (const Case& c : failing) {
    setup_sql({"INSERT INTO T (ID, NAME) VALUES (2, 'two')"});
    EXPECT_EQ(p_->command("updins=" + c.arg), c.answer) << "case " << c.no;
    EXPECT_EQ(p_->command("sexec=SELECT ID, NAME FROM T ORDER BY ID"), "1~|one~|;\n")
        << "case " << c.no;
  }

  // What is stored is what was sent: quotes, the null token, text of two-byte
  // characters up to a column's size, 204 rows of a record, rows that make more
  // than one statement.
  const std::string wide(1000, 'w'), two = rep("\xc3\xa9", 500);
  std::string rows204, quotes40;
  std::string want = "1~|one~|~|;";
  // Quotes double in the statement: 40 such rows make more than one statement.
  const std::string q500(500, '\'');
  for (int i = 0; i < 40; ++i) quotes40 += (i ? "\v" : "") + std::to_string(100 + i) + "\v" + q500;
  for (int i = 0; i < 204; ++i) {
    rows204 += (i ? "\v" : "") + std::to_string(1000 + i) + "\vn" + std::to_string(i);
    want += std::to_string(1000 + i) + "~|n" + std::to_string(i) + "~|~|;";
  }
  const std::vector<Case> stored = {
      {6, "*IT\vID\vNAME\vW;3\vO'Brien\v~^\v4\v~^\v" + two + "\v5\vGr\xc3\xbc\xc3\x9f\x65\v'", ""},
      {7, "*IT\vID\vNAME;" + rows204, ""},
      {8, "*IT\vID\vW;6\v" + wide + "\v7\v" + wide + "\v8\v" + two + "\v9\v" + wide, ""},
      {9, "*IT\vID\vW;" + quotes40, ""},
  };
  for (const Case& c : stored)
    EXPECT_EQ(p_->command("updins=" + c.arg), c.answer) << "case " << c.no;
  EXPECT_EQ(read_back("SELECT ID, NAME, W FROM T WHERE ID < 10 ORDER BY ID"),
            "1~|one~|~|;3~|O'Brien~|~|;4~|~|" + two + "~|;5~|Gr\xc3\xbc\xc3\x9f\x65~|'~|;6~|~|" +
                wide + "~|;7~|~|" + wide + "~|;8~|~|" + two + "~|;9~|~|" + wide + "~|;\n");
  EXPECT_EQ(read_back("SELECT ID, NAME, W FROM T WHERE ID = 1 OR ID >= 1000 ORDER BY ID"),
            want + "\n");
  EXPECT_EQ(
      read_back("SELECT COUNT(*), MIN(ID), MAX(ID) FROM T WHERE W = '" + rep("''", 500) + "'"),
      "40~|100~|139~|;\n");
}

TEST_F(E2e, TraceOfASession) {
  start(1, true);
  setup_sql({"CREATE TABLE t (n NUMBER(2), s VARCHAR2(3))"});
  EXPECT_EQ(p_->command("updins=*It\vn\vs;1\vab"), "");
  EXPECT_EQ(p_->command("sexec=SELECT n, s FROM t"), "1~|ab~|;\n");
  EXPECT_EQ(p_->command("exec=bad"), "\nsql=bad\n");
  exit_redori(*p_, CLOSED);

  auto names = work_.list();
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(work_.path() + "/" + names[0]);
  static const std::regex time(R"(<<<END TM \d+ msec$)");
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(std::regex_replace(l, time, "<<<T"));
  // Lines other than the data copy end with their result and time; the password
  // never appears.
  const std::string end = " :res=>>NA<<<T";
  std::vector<std::string> want = {
      "func=main :cmd=enter loop :rc=norc" + end,
      "func=get_command :cmd=connect demo/********@db :rc=norc" + end,
      "func=open_db_connection :cmd=enter :rc=norc" + end,
      "func=open_db_connection :cmd=return rc=0 :rc=0" + end,
      "func=get_command :cmd=exec=CREATE TABLE t (n NUMBER(2), s VARCHAR2(3)) :rc=norc" + end,
      "func=exec_db_sql :cmd=enter :rc=norc" + end,
      "func=exec_db_sql:SQL: :cmd=CREATE TABLE t (n NUMBER(2), s VARCHAR2(3)) :rc=norc" + end,
      "func=exec_db_sql:OK :cmd=CREATE TABLE t (n NUMBER(2), s VARCHAR2(3)) :rc=0" + end,
      "func=get_command :cmd=updins=*It\vn\vs;1\vab :rc=norc" + end,
      "func=block_update_insert :cmd=enter :rc=norc" + end,
      "func=blkupdins :cmd=INSERT INTO t (n,s) VALUES ('1','ab') :rc=norc" + end,
      "func=exec_db_sql :cmd=enter :rc=norc" + end,
      "func=exec_db_sql:SQL: :cmd=INSERT INTO t (n,s) VALUES ('1','ab') :rc=norc" + end,
      "func=exec_db_sql:OK :cmd=INSERT INTO t (n,s) VALUES ('1','ab') :rc=0" + end,
      "func=get_command :cmd=sexec=SELECT n, s FROM t :rc=norc" + end,
      "func=sexec_db_sql :cmd=enter :rc=norc" + end,
      "func=sexec_db_sql:SQL :cmd=SELECT n, s FROM t :rc=norc" + end,
      "print_rows:1~|ab~|;",
      "func=sexec_db_sql:OK :cmd=SELECT n, s FROM t :rc=0" + end,
      "func=get_command :cmd=exec=bad :rc=norc" + end,
      "func=exec_db_sql :cmd=enter :rc=norc" + end,
      "func=exec_db_sql:SQL: :cmd=bad :rc=norc" + end,
      // The database's own error, in the log only.
      "func=oci_error :cmd=ARD-00900: the SQL statement is not valid :rc=900" + end,
      "func=get_command :cmd=EXIT :rc=norc" + end,
      "func=close_db_connection :cmd=enter :rc=norc" + end,
      "func=close_db_connection :cmd=con close, return rc=0 :rc=0" + end,
      "func=get_command :cmd=return rc=-1 :rc=-1" + end,
      "func=main :cmd=loop finished, return :rc=-1" + end,
  };
  EXPECT_EQ(got, want);
}

// The same session over each road the client can take: rows asked for one at a
// time or many ahead, protocol versions 4 and 5, the single-phase logons,
// a single-DES session key and a connect answered with RESEND.
TEST_F(E2e, EveryRoadGivesTheSameAnswers) {
  struct Case {
    int no;
    std::vector<std::string> options;
    int prefetch;  // 0: the default
  };
  const std::vector<Case> cases = {
      {1, {}, 0},
      {2, {}, 1},
      {3, {}, 1000},
      {4, {"--max-version", "4"}, 0},
      {5, {"--max-version", "5"}, 1},
      {6, {"--logon", "single"}, 0},
      {7, {"--logon", "fallback"}, 0},
      {8, {"--session-key", "des"}, 7},
      {9, {"--connect", "resend-once"}, 0},
  };
  std::string big;
  for (int i = 0; i < 2500; ++i) big += static_cast<char>('A' + i % 26);
  std::string all, tail;
  for (int i = 1; i <= 45; ++i) {
    const std::string n = std::to_string(i);
    const std::string row = n + "~|" + (i % 10 == 0 ? "" : "r" + n) + "~|;";
    all += row;
    if (i > 40) tail += row;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    serve(c.options);
    const std::string conf = admin_.path() + "/ardnet.conf";
    std::string settings;
    if (c.prefetch) settings += "upi.prefetch_rows = " + std::to_string(c.prefetch) + "\n";
    // The single-phase logons are taken only from a server the parameter file trusts.
    if (c.options.size() == 2 && c.options[0] == "--logon") {
      settings += "auth.allow_weak_logon = true\n";
    }
    if (!settings.empty()) {
      std::ofstream(conf) << settings;
    } else {
      std::remove(conf.c_str());
    }
    start();
    setup_sql({"CREATE TABLE r (n NUMBER(3), s VARCHAR2(5), l LONG)",
               "INSERT INTO r (n, s) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
               "FROM c WHERE x < 45) SELECT x, CASE WHEN x % 10 = 0 THEN NULL ELSE 'r' || x END "
               "FROM c",
               "UPDATE r SET l = '" + big + "' WHERE n = 2"});
    EXPECT_EQ(p_->command("sexec=SELECT n, s FROM r ORDER BY n"), all + "\n");
    EXPECT_EQ(p_->command("sexec=40;;SELECT n, s FROM r ORDER BY n"), tail + "\n");
    EXPECT_EQ(p_->command("sexec=1;2;SELECT n, l FROM r ORDER BY n"), "2~|" + big + "~|;3~|~|;\n");
    EXPECT_EQ(p_->command("setmsg=2"), "");
    EXPECT_EQ(p_->command("exec=DELETE FROM r WHERE n > 5"), "\n40 rows processed.\n");
    exit_redori(*p_, CLOSED);
  }
}

// A result many batches long, asked for ahead of the caller a byte budget's worth at
// a time, gives the bytes of the same rows read one per round trip: in both layouts,
// with NULLs, repeated and non-ASCII values; after a window that stops in the middle
// (the batch asked for ahead is dropped) the next statement on the connection gets
// its own answer.
TEST_F(E2e, ManyBatchesGiveWhatOneRowPerRoundTripGives) {
  const std::vector<std::string> commands = {
      "sexec=SELECT * FROM m ORDER BY n",          "exec=SELECT n, s, v FROM m ORDER BY n",
      "sexec=1500;20;SELECT * FROM m ORDER BY n",  "sexec=SELECT COUNT(*), SUM(n) FROM m",
      "sexec=2990;;SELECT n, c FROM m ORDER BY n",
  };
  std::vector<std::vector<std::string>> got;
  for (const char* settings : {"", "upi.prefetch_rows = 1\n"}) {
    std::ofstream(admin_.path() + "/ardnet.conf") << settings;
    start();
    if (got.empty()) {
      setup_sql(
          {"CREATE TABLE m (n NUMBER(6), s VARCHAR2(30), c VARCHAR2(10), v NUMBER(12,2), "
           "d DATE)",
           "INSERT INTO m WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
           "WHERE x < 3000) SELECT x, 'Grüße ' || x, 'same', CASE WHEN x % 7 = 0 THEN "
           "NULL ELSE x * 1.25 END, TO_DATE('2024-03-17 14:05:09', 'YYYY-MM-DD "
           "HH24:MI:SS') FROM c",
           "COMMIT"});
    }
    std::vector<std::string> outs;
    for (const std::string& c : commands) outs.push_back(p_->command(c).value_or("<no answer>"));
    exit_redori(*p_, CLOSED);
    got.push_back(std::move(outs));
  }
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(got[0][i], got[1][i]) << commands[i];
  // Against the rows themselves: 3000 of them, and the window is rows 1501 to 1520.
  std::vector<std::string> rows;
  const std::string& all = got[0][0];
  for (std::size_t at = 0, end; (end = all.find(';', at)) != std::string::npos; at = end + 1)
    rows.push_back(all.substr(at, end + 1 - at));
  ASSERT_EQ(rows.size(), 3000u);
  EXPECT_EQ(rows[6], "7~|Grüße 7~|same~|~|17-MAR-24~|;");
  std::string window;
  for (std::size_t i = 1500; i < 1520; ++i) window += rows[i];
  EXPECT_EQ(got[0][2], window + "\n");
  EXPECT_EQ(got[0][3], "3000~|4501500~|;\n");
}

// Below protocol version 4 the parse the command processor asks for (the
// language flag of the later versions) does not exist: the logon works, every
// statement fails at parse, and the co-process goes on.
TEST_F(E2e, BelowVersion4StatementsFailAtParse) {
  serve({"--max-version", "3"});
  start();
  EXPECT_EQ(p_->command("exec=SELECT 1 FROM DUAL"), "\nsql=SELECT 1 FROM DUAL\n");
  EXPECT_EQ(p_->command("sexec=SELECT 1 FROM DUAL"), "\nsql=SELECT 1 FROM DUAL\n");
  EXPECT_EQ(p_->command("updins=*IT\vID;1"), "\nsql=INSERT INTO T (ID) VALUES (1)\n");
  exit_redori(*p_, CLOSED);
}

// Two co-processes: what one has not committed the other does not see; one that
// is killed in the middle of a fetch takes nothing down with it.
TEST_F(E2e, TwoCoProcesses) {
  start();
  setup_sql({"CREATE TABLE s (n NUMBER(6))", "COMMIT",
             "INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
             "WHERE x < 20000) SELECT x FROM c"});
  auto other = spawn();
  EXPECT_EQ(other->command("connect scott/tiger@db"), CONNECTED);
  EXPECT_EQ(other->command("sexec=SELECT COUNT(*) FROM s"), "0~|;\n");
  EXPECT_EQ(p_->command("exec=COMMIT"), "");
  EXPECT_EQ(other->command("sexec=SELECT COUNT(*) FROM s"), "20000~|;\n");

  EXPECT_EQ(other->command("setflush=100"), "");
  ASSERT_TRUE(other->write("sexec=SELECT n FROM s ORDER BY n\n"));
  ASSERT_TRUE(other->read_line().has_value());
  other->signal(SIGKILL);
  ASSERT_TRUE(other->wait().has_value());
  EXPECT_EQ(p_->command("sexec=SELECT MAX(n) FROM s"), "20000~|;\n");
  EXPECT_EQ(p_->command("exec=DELETE FROM s WHERE n > 10"), "");
  EXPECT_EQ(p_->command("exec=COMMIT"), "");
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM s"), "10~|;\n");
}

// The server dies in the middle of a long result: the loop ends, the parent is
// told the result is cut, and the co-process keeps answering.
TEST_F(E2e, ServerKilledDuringAFetch) {
  start();
  setup_sql({"CREATE TABLE big (n NUMBER(6))",
             "INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
             "WHERE x < 100000) SELECT x FROM c"});
  // Newlines every 100 rows let the test see rows arriving before the kill.
  EXPECT_EQ(p_->command("setflush=100"), "");
  ASSERT_TRUE(p_->write("sexec=SELECT n FROM big\n"));
  auto first = p_->read_line();
  ASSERT_TRUE(first.has_value());
  srv_->proc().signal(SIGKILL);
  auto rest = p_->read_until_prompt();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->ends_with(FETCH_FAILED))
      << rest->substr(rest->size() - std::min<std::size_t>(rest->size(), 200));
  EXPECT_EQ(p_->command("sexec=SELECT 1 FROM DUAL"), "\nsql=SELECT 1 FROM DUAL\n");
  EXPECT_EQ(p_->command("setmsg=1"), "");
  EXPECT_EQ(p_->command("connect demo/demo@db"), CONNECT_FAIL);
  exit_redori(*p_, "");
}

// A termination signal while connected closes the logon and ends with status 0;
// the server has the session no more (its transaction is rolled back).
TEST_F(E2e, SignalWhileConnected) {
  start();
  setup_sql({"CREATE TABLE g (n NUMBER(2))", "COMMIT"});
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    start();
    setup_sql({"INSERT INTO g VALUES (" + std::to_string(sig) + ")"});
    ASSERT_TRUE(p_->signal(sig));
    EXPECT_EQ(p_->read_to_end(), CLOSED);
    auto st = p_->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(p_->stderr_text(), "");
  }
  EXPECT_EQ(read_back("SELECT COUNT(*) FROM g"), "0~|;\n");
}

}  // namespace
