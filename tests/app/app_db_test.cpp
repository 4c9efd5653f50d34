// The logon, statement, result-layout and updins commands run in process over the
// scripted call interface, with standard output and the trace log captured. The
// answers are compared byte for byte: a parent program parses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/redori.h"
#include "app/trace.h"
#include "support/fake_oci.h"

namespace {

namespace fake = redori::test::fake;
using fake::column;
using fake::row;

const std::string NOT_CONNECTED = "Error: database is not connected.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";
const std::string NO_PASSWORD = "Error: no password.\n";
const std::string DATA_ERROR = "Error: updins: Data error\n";
const std::string FETCH_FAILED = "Error: fetch failed.\n";
const std::string ONLY_SELECT = "Error: This function can only handle SELECT statement\n";

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

// What `f` writes to standard output.
std::string capture(const std::function<void()>& f) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  f();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out = read_all(tmp);
  std::fclose(tmp);
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::db().users = {{"scott", "tiger"}, {"u", "a/b"}};
    fake::db().aliases = {"", "db"};
    init_dbstr(&db_);
  }
  void TearDown() override {
    if (tracefile != nullptr) std::fclose(tracefile);
    tracefile = nullptr;
    infotrace = 0;
    tracedata = 1;
  }

  // Runs one command line the way the loop does and returns what it printed.
  std::string run(std::string line) {
    return capture([&] { last_rc_ = run_command(&db_, line.data()); });
  }
  void connect() {
    ASSERT_EQ(run("connect scott/tiger"), "Connected.\n");
    fake::clear_calls();
  }
  // Switches the trace log on into a temporary file, copying result data or not.
  void trace(bool data = true) {
    tracefile = std::tmpfile();
    infotrace = 1;
    tracedata = data ? 1 : 0;
  }
  // The trace so far, with the times replaced by "T".
  // The error hook's message text (it depends on the message files found) becomes "TEXT".
  static std::string trace_text() {
    static const std::regex time(R"(<<<END TM \d+ msec)");
    static const std::regex hook(R"(func=oci_error :cmd=[^\n]* :rc=)");
    return std::regex_replace(std::regex_replace(read_all(tracefile), time, "<<<END TM T msec"),
                              hook, "func=oci_error :cmd=TEXT :rc=");
  }
  // The error hook's line for database error `err`.
  static std::string hook(int err) { return line("oci_error", "TEXT", err); }
  static std::string line(const std::string& func, const std::string& cmd, int rc = DBG_NORC) {
    std::string r = rc == DBG_NORC ? "norc" : std::to_string(rc);
    return "func=" + func + " :cmd=" + cmd + " :rc=" + r + " :res=>>NA<<<END TM T msec\n";
  }

  dbstr db_;
  int last_rc_ = 0;
};

// ---------------------------------------------------------------- connections

TEST_F(Db, ConnectStrings) {
  const std::string u255(255, 'u'), u256(256, 'u');
  struct Case {
    int no;
    std::string line;
    std::string out;
    int connected;
    std::string user, alias;
    std::vector<std::string> logons;  // olog calls
  };
  const Case cases[] = {
      {1, "connect scott/tiger", "Connected.\n", 1, "scott", "", {"olog scott/tiger@ mode=0"}},
      {2,
       "connect scott/tiger@db",
       "Connected.\n",
       1,
       "scott",
       "db",
       {"olog scott/tiger@db mode=0"}},
      // The password may hold "/", never "@".
      {3, "connect u/a/b@db", "Connected.\n", 1, "u", "db", {"olog u/a/b@db mode=0"}},
      // The character after the keyword is skipped whatever it is.
      {4, "connectXscott/tiger", "Connected.\n", 1, "scott", "", {"olog scott/tiger@ mode=0"}},
      {5, "connect scott/wrong", CONNECT_FAIL, 0, "scott", "", {"olog scott/wrong@ mode=0"}},
      {6,
       "connect scott/tiger@nowhere",
       CONNECT_FAIL,
       0,
       "scott",
       "nowhere",
       {"olog scott/tiger@nowhere mode=0"}},
      {7, "connect scott@db/tiger", NO_PASSWORD, 0, "", "", {}},
      {8, "connect scott", NO_PASSWORD, 0, "", "", {}},
      {9, "connect", NO_PASSWORD, 0, "", "", {}},
      {10, "connect ", NO_PASSWORD, 0, "", "", {}},
      {11, "connect /tiger", CONNECT_FAIL, 0, "", "", {"olog /tiger@ mode=0"}},
      // 255 characters fit; one more is refused before any logon is tried.
      {12,
       "connect " + u255 + "/tiger",
       CONNECT_FAIL,
       0,
       u255,
       "",
       {"olog " + u255 + "/tiger@ mode=0"}},
      {13, "connect " + u256 + "/tiger", CONNECT_FAIL, 0, "", "", {}},
      {14, "connect scott/" + std::string(256, 'p'), CONNECT_FAIL, 0, "", "", {}},
      {15, "connect scott/tiger@" + std::string(256, 'd'), CONNECT_FAIL, 0, "", "", {}},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(run(c.line), c.out) << "case " << c.no;
    EXPECT_EQ(db_.connected, c.connected) << "case " << c.no;
    EXPECT_EQ(db_.user, c.user) << "case " << c.no;
    EXPECT_EQ(db_.alias, c.alias) << "case " << c.no;
    EXPECT_EQ(fake::calls_of("olog"), c.logons) << "case " << c.no;
    EXPECT_EQ(fake::open_sessions(), c.connected) << "case " << c.no;
  }
}

TEST_F(Db, ConnectSequenceAndPasswordWiped) {
  std::string line = "connect scott/tiger@db";
  std::string out = capture([&] { open_db_connection(&db_, line.data() + 8); });
  EXPECT_EQ(out, "Connected.\n");
  EXPECT_EQ(fake::calls(),
            (std::vector<std::string>{"opinit 1", "olog scott/tiger@db mode=0", "oopen"}));
  EXPECT_EQ(db_.lda.check, OCI_LDA_CHECK);
  EXPECT_EQ(db_.cda.check, OCI_CDA_CHECK);
  EXPECT_EQ(db_.lda.host_ctx, db_.hda);
  // The command line buffer no longer holds the password.
  EXPECT_EQ(line.find("tiger"), std::string::npos);
}

TEST_F(Db, CursorOpenFailureLogsOffAgain) {
  fake::db().open_error = 1000;
  EXPECT_EQ(run("connect scott/tiger"), "Connected.\nError: Error opening cursor.\n");
  EXPECT_EQ(db_.connected, 0);
  EXPECT_EQ(fake::open_sessions(), 0);
  EXPECT_EQ(fake::calls().back(), "ologof");
  EXPECT_EQ(run("close"), "");
}

TEST_F(Db, ConnectWhileConnectedLogsTheOldOneOffSilently) {
  connect();
  EXPECT_EQ(run("connect scott/tiger@db"), "Connected.\n");
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"oclose", "ologof", "opinit 1",
                                                     "olog scott/tiger@db mode=0", "oopen"}));
  EXPECT_EQ(fake::open_sessions(), 1);
  // A failing new logon still ends the old one.
  EXPECT_EQ(run("connect scott/bad"), CONNECT_FAIL);
  EXPECT_EQ(fake::open_sessions(), 0);
  EXPECT_EQ(db_.connected, 0);
  // Even when closing the old one fails, nothing is printed for it.
  fake::db().close_error = 1001;
  fake::db().logoff_error = 1001;
  EXPECT_EQ(run("connect scott/tiger"), "Connected.\n");
  EXPECT_EQ(run("connect scott/tiger"), "Connected.\n");
}

TEST_F(Db, CloseTwiceAndExit) {
  EXPECT_EQ(run("EXIT"), "REDORI>\n");
  EXPECT_EQ(last_rc_, -1);
  EXPECT_TRUE(fake::calls().empty());

  connect();
  EXPECT_EQ(run("close"), "Connection Closed.\n");
  EXPECT_EQ(run("close"), "");
  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"oclose", "ologof"}));
  EXPECT_EQ(fake::open_sessions(), 0);

  connect();
  EXPECT_EQ(run("EXIT"), "REDORI>\nConnection Closed.\n");
  EXPECT_EQ(last_rc_, -1);
  EXPECT_EQ(fake::open_sessions(), 0);
}

// What close does is decided by the V2 codes the last calls left in the records.
TEST_F(Db, CloseAfterDifferentStatements) {
  fake::db().exact = {
      {"SELECT 1", fake::query({{"A", OCI_T_NUMBER, 1}}, {{"1"}})},
      {"SELECT 2", fake::query({{"A", OCI_T_NUMBER, 1}}, {{"1"}, {"2"}})},
      {"CREATE X", fake::ddl()},
  };
  struct Case {
    int no;
    std::string command;
    int close_error, logoff_error;
    std::string out;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {1, "exec=CREATE X", 0, 0, "Connection Closed.\n", {"oclose", "ologof"}},
      // The fetch that found the end left 4: the cursor is closed normally.
      {2, "sexec=SELECT 1", 0, 0, "Connection Closed.\n", {"oclose", "ologof"}},
      // A failed parse left a negative code: logging off ends the cursor.
      {3, "exec=BAD", 0, 0, "Connection Closed.\n", {"ologof"}},
      // Cancelled at the count limit.
      {4, "sexec=0;1;SELECT 2", 0, 0, "Connection Closed.\n", {"oclose", "ologof"}},
      {5,
       "exec=CREATE X",
       1001,
       0,
       "Error: Error closing cursor!\nConnection Closed.\n",
       {"oclose", "ologof"}},
      {6,
       "exec=CREATE X",
       0,
       1012,
       "Error: Error logging off!\nConnection Closed.\n",
       {"oclose", "ologof"}},
  };
  for (const Case& c : cases) {
    connect();
    run(c.command);
    fake::db().close_error = c.close_error;
    fake::db().logoff_error = c.logoff_error;
    fake::clear_calls();
    EXPECT_EQ(run("close"), c.out) << "case " << c.no;
    EXPECT_EQ(fake::calls(), c.calls) << "case " << c.no;
    EXPECT_EQ(db_.connected, 0) << "case " << c.no;
    fake::db().close_error = 0;
    fake::db().logoff_error = 0;
  }
}

TEST_F(Db, CommandsNeedALogon) {
  for (const char* line : {"exec=SELECT 1", "sexec=SELECT 1", "sexec=5x;", "updins=*IT\vA;x"}) {
    EXPECT_EQ(run(line), NOT_CONNECTED) << line;
  }
  EXPECT_TRUE(fake::calls().empty());
}

TEST_F(Db, TraceOfConnectAndClose) {
  trace();
  run("connect scott/wrong");
  run("connect scott");
  run("close");
  run("connect scott/tiger");
  run("close");
  run("close");
  EXPECT_EQ(trace_text(), line("open_db_connection", "enter") + hook(1017) +
                              line("open_db_connection", "error_return rc=-1", -1) +
                              line("open_db_connection", "enter") +
                              line("open_db_connection", "error_return rc=-1", -1) +
                              line("close_db_connection", "enter") +
                              line("close_db_connection", "not connected, return rc=-1", -1) +
                              line("open_db_connection", "enter") +
                              line("open_db_connection", "return rc=0", 0) +
                              line("close_db_connection", "enter") +
                              line("close_db_connection", "con close, return rc=0", 0) +
                              line("close_db_connection", "enter") +
                              line("close_db_connection", "not connected, return rc=-1", -1));
}

TEST_F(Db, TraceWithoutALogon) {
  trace();
  run("exec=SELECT 1");
  run("sexec=SELECT 1");
  run("updins=*IT\vA;1");
  EXPECT_EQ(trace_text(), line("exec_db_sql", "enter") +
                              line("exec_db_sql", "db not connect, return rc=-1", -1) +
                              line("sexec_db_sql", "enter") + line("block_update_insert", "enter") +
                              line("block_update_insert", "db not connect, return rc=-1", -1));
}

// ---------------------------------------------------------------- statements

TEST_F(Db, ExecMessagesByLevel) {
  fake::db().exact = {
      {"UPDATE ONE", fake::dml(fake::ST_UPDATE, 1)},
      {"UPDATE NONE", fake::dml(fake::ST_UPDATE, 0)},
      {"INSERT 3", fake::dml(fake::ST_INSERT, 3)},
      {"DELETE 2", fake::dml(fake::ST_DELETE, 2)},
      {"CREATE TABLE T (A NUMBER)", fake::ddl()},
      {"COMMIT", fake::dml(fake::ST_COMMIT, 0)},
      {"INSERT BAD", fake::bad_exec(fake::ST_INSERT, 1)},
  };
  struct Case {
    int no;
    int level;
    std::string sql;
    std::string out;
  };
  const Case cases[] = {
      {1, 2, "UPDATE ONE", "\n1 row processed.\n"},
      {2, 2, "UPDATE NONE", "\n0 rows processed.\n"},
      {3, 2, "INSERT 3", "\n3 rows processed.\n"},
      {4, 2, "DELETE 2", "\n2 rows processed.\n"},
      {5, 2, "CREATE TABLE T (A NUMBER)", "\nStatement processed.\n"},
      {6, 2, "COMMIT", "\nStatement processed.\n"},
      {7, 1, "UPDATE ONE", ""},
      {8, 1, "CREATE TABLE T (A NUMBER)", ""},
      {9, 0, "UPDATE ONE", ""},
      {10, 2, "NO SUCH %s", "\nsql=NO SUCH %s\n"},
      {11, 1, "NO SUCH", "\nsql=NO SUCH\n"},
      {12, 0, "NO SUCH", ""},
      {13, 2, "INSERT BAD", "\nsql=INSERT BAD\n"},
      {14, 0, "INSERT BAD", ""},
      // The statement is run as given, blanks and all.
      {15, 2, " UPDATE ONE", "\nsql= UPDATE ONE\n"},
  };
  connect();
  for (const Case& c : cases) {
    db_.msglevel = c.level;
    EXPECT_EQ(run("exec=" + c.sql), c.out) << "case " << c.no;
  }
  // "exec=" never ends the transaction itself.
  EXPECT_TRUE(fake::calls_of("ocom").empty());
  EXPECT_TRUE(fake::calls_of("orol").empty());
}

// Four columns: text, number, DATE (9 wide whatever describe says) and a
// one-character column whose name is longer than it.
fake::statement four_columns() {
  return fake::query(
      {{"NAME", OCI_T_VARCHAR2, 6},
       {"ID", OCI_T_NUMBER, 4},
       {"D", OCI_T_DATE, 7},
       {"LONGNAMEXX", OCI_T_CHAR, 1}},
      {{"ab", "12", "01-JAN-24", "Y"}, {std::nullopt, "7", std::nullopt, std::nullopt}});
}

TEST_F(Db, PlainLayout) {
  fake::db().exact = {{"SELECT 4", four_columns()}};
  connect();
  db_.msglevel = 2;
  const std::string header =
      "\n"
      "NAME   ID   D         LONGNAMEXX          \n"
      "------ ---- --------- - \n";
  const std::string rows =
      "\n"
      "ab     12   01-JAN-24 Y \n"
      "       7                \n";
  EXPECT_EQ(run("exec=SELECT 4"), header + rows + "\n2 rows processed.\n");
  EXPECT_EQ(fake::calls(),
            (std::vector<std::string>{
                "oparse SELECT 4 (deferred)", "odescr 1", "odefin 1 type=5 len=7", "odescr 2",
                "odefin 2 type=5 len=172", "odescr 3", "odefin 3 type=5 len=76", "odescr 4",
                "odefin 4 type=5 len=2", "odescr 5", "oexec", "ofetch", "ofetch", "ofetch"}));
}

TEST_F(Db, ColumnDefinesAndWidths) {
  const std::string long_text(1500, 'v');
  fake::db().exact = {
      {"SELECT R", fake::query({{"R", OCI_T_ROWID, 10}}, {{"AAAAAAAAAAAAAAAAAA"}})},
      {"SELECT V", fake::query({{"V", OCI_T_VARCHAR2, 2000}}, {{long_text}})},
      {"SELECT L", fake::query({{"L", OCI_T_LONG, 0}}, {{std::string(1100, 'l')}})},
      {"SELECT Z", fake::query({{"Z", OCI_T_VARCHAR2, 0}}, {{std::nullopt}})},
  };
  connect();
  // ROWID is 18 wide.
  EXPECT_EQ(run("exec=SELECT R"),
            "\nR                  \n------------------ \n\nAAAAAAAAAAAAAAAAAA \n");
  EXPECT_EQ(fake::calls_of("odefin"), std::vector<std::string>{"odefin 1 type=5 len=19"});
  // A long VARCHAR2 is defined with 1024 bytes and arrives cut to 1023 characters,
  // in both layouts; the column keeps its describe width in the plain one.
  fake::clear_calls();
  EXPECT_EQ(run("exec=SELECT V"), "\nV" + std::string(1999, ' ') + " \n" + std::string(2000, '-') +
                                      " \n\n" + long_text.substr(0, 1023) + std::string(977, ' ') +
                                      " \n");
  EXPECT_EQ(fake::calls_of("odefin"), std::vector<std::string>{"odefin 1 type=5 len=1024"});
  EXPECT_EQ(run("sexec=SELECT V"), long_text.substr(0, 1023) + "~|;\n");
  // LONG: type 8 with 1023 bytes; the plain layout shows the first piece only.
  fake::clear_calls();
  EXPECT_EQ(run("exec=SELECT L"), "\nL  \n \n\n" + std::string(1023, 'l') + " \n");
  EXPECT_EQ(fake::calls_of("odefin"), std::vector<std::string>{"odefin 1 type=8 len=1023"});
  EXPECT_TRUE(fake::calls_of("oflng").empty());
  // A size of 0: NULL still takes one blank, the dash line none.
  EXPECT_EQ(run("exec=SELECT Z"), "\nZ  \n \n\n  \n");
}

TEST_F(Db, SixtyColumnsPrintFifty) {
  std::vector<column> cols;
  row values;
  for (int i = 1; i <= 60; ++i) {
    cols.push_back({"C" + std::to_string(i), OCI_T_VARCHAR2, 3});
    values.push_back("v" + std::to_string(i));
  }
  fake::db().exact = {{"SELECT 60", fake::query(cols, {values})}};
  connect();
  db_.echo = 1;
  std::string want;
  for (int i = 1; i <= 50; ++i) want += "C" + std::to_string(i) + "~|";
  want += ";";
  for (int i = 1; i <= 50; ++i) want += "v" + std::to_string(i) + "~|";
  want += ";\n";
  EXPECT_EQ(run("sexec=SELECT 60"), want);
  EXPECT_EQ(fake::calls_of("odescr").size(), 50u);
  EXPECT_EQ(fake::calls_of("odefin").size(), 50u);
}

TEST_F(Db, DelimitedLayout) {
  const fake::statement two = fake::query({{"NAME", OCI_T_VARCHAR2, 5}, {"V", OCI_T_NUMBER, 3}},
                                          {{"A", std::nullopt}, {std::nullopt, "2"}});
  const fake::statement none = fake::query({{"NAME", OCI_T_VARCHAR2, 5}}, {});
  std::vector<row> five;
  for (int i = 1; i <= 5; ++i) five.push_back({"r" + std::to_string(i)});
  fake::db().exact = {
      {"SELECT TWO", two},
      {"SELECT NONE", none},
      {"SELECT FIVE", fake::query({{"R", OCI_T_VARCHAR2, 2}}, five)},
  };
  struct Case {
    int no;
    std::vector<std::string> settings;
    std::string sql;
    std::string out;
  };
  const Case cases[] = {
      {1, {}, "SELECT TWO", "A~|~|;~|2~|;\n"},
      // The names line ends with the row delimiter and runs straight into the rows.
      {2, {"setecho=1"}, "SELECT TWO", "NAME~|V~|;A~|~|;~|2~|;\n"},
      {3, {"setcd=,", "setrd=|"}, "SELECT TWO", "A,,|,2,|\n"},
      {4, {}, "SELECT NONE", "\n"},
      {5, {"setecho=1"}, "SELECT NONE", "NAME~|;\n"},
      {6, {"setflush=2"}, "SELECT FIVE", "r1~|;r2~|;\nr3~|;r4~|;\nr5~|;\n"},
      {7, {"setflush=1"}, "SELECT FIVE", "r1~|;\nr2~|;\nr3~|;\nr4~|;\nr5~|;\n\n"},
      {8, {"setflush=-1"}, "SELECT FIVE", "r1~|;r2~|;r3~|;r4~|;r5~|;\n"},
      // The blanks, tabs and newlines around the statement go; SELECT in any case.
      {9, {}, " \t SELECT FIVE \t", "r1~|;r2~|;r3~|;r4~|;r5~|;\n"},
      {10, {}, "select five", "\nsql=select five\n"},
  };
  connect();
  const dbstr fresh = db_;
  for (const Case& c : cases) {
    db_ = fresh;
    for (const std::string& s : c.settings) run(s);
    EXPECT_EQ(run("sexec=" + c.sql), c.out) << "case " << c.no;
  }
}

TEST_F(Db, FetchWindow) {
  std::vector<row> six;
  for (int i = 1; i <= 6; ++i) six.push_back({std::to_string(i)});
  fake::db().exact = {
      {"SELECT N", fake::query({{"N", OCI_T_NUMBER, 1}}, six)},
      {"WITH X AS (SELECT 1) SELECT N", fake::query({{"N", OCI_T_NUMBER, 1}}, six)}};
  const std::string d31(31, '9'), d32(32, '9');
  struct Case {
    int no;
    std::string arg;
    std::string out;
    bool cancelled;
  };
  const Case cases[] = {
      {1, "2;3;SELECT N", "3~|;4~|;5~|;\n", true},
      {2, "0;0;SELECT N", "1~|;2~|;3~|;4~|;5~|;6~|;\n", false},
      {3, "2;;SELECT N", "3~|;4~|;5~|;6~|;\n", false},
      {4, "0;6;SELECT N", "1~|;2~|;3~|;4~|;5~|;6~|;\n", true},
      {5, "0;7;SELECT N", "1~|;2~|;3~|;4~|;5~|;6~|;\n", false},
      {6, "6;1;SELECT N", "\n", false},
      {7, "10;;SELECT N", "\n", false},
      {8, "2;3; SELECT N ", "3~|;4~|;5~|;\n", true},
      {9, d31 + ";1;SELECT N", "\n", false},
      {10, "0;" + d31 + ";SELECT N", "1~|;2~|;3~|;4~|;5~|;6~|;\n", false},
      {11, d32 + ";1;SELECT N", "Error: start fetch count more than 31 digits\n", false},
      {12, d32 + "9;1;SELECT N", "Error: start fetch count more than 31 digits\n", false},
      {13, "5x;1;SELECT N", "Error: start fetch count parameter not numeric value\n", false},
      {14, "5", "Error: start fetch count parameter not numeric value\n", false},
      {15, "1;x;SELECT N", "Error: number of fetch row parameter  not numeric value\n", false},
      {16, "1;2", "Error: number of fetch row parameter  not numeric value\n", false},
      {17, "1;" + d32 + ";SELECT N", "Error: number of fetch row more that 31 digits\n", false},
      // Only a leading digit starts a window.
      {18, " 2;3;SELECT N", "Error: This function can only handle SELECT statement\n", false},
      {19, "WITH X AS (SELECT 1) SELECT N", ONLY_SELECT, false},
      {20, "UPDATE T SET A=1", ONLY_SELECT, false},
      {21, "1;1;UPDATE T SET A=1", ONLY_SELECT, false},
      {22, "", ONLY_SELECT, false},
      // Six letters are all the test looks at: the server refuses the rest.
      {23, "SELECTION", "\nsql=SELECTION\n", false},
  };
  connect();
  for (const Case& c : cases) {
    fake::clear_calls();
    EXPECT_EQ(run("sexec=" + c.arg), c.out) << "case " << c.no;
    EXPECT_EQ(fake::calls_of("ocan").size(), c.cancelled ? 1u : 0u) << "case " << c.no;
  }
}

TEST_F(Db, LongValuesArriveWhole) {
  std::string v2500;
  for (int i = 0; i < 2500; ++i) v2500 += static_cast<char>('a' + i % 26);
  // Too long for the indicator to count: -2 there, and a value all the same.
  const std::string v40000 = repeat(v2500, 16);
  fake::db().exact = {
      {"SELECT 2500", fake::query({{"L", OCI_T_LONG, 0}, {"N", OCI_T_NUMBER, 2}},
                                  {{v2500, "1"}, {std::nullopt, "2"}})},
      {"SELECT 1023", fake::query({{"L", OCI_T_LONG, 0}}, {{std::string(1023, 'x')}})},
      {"SELECT 3", fake::query({{"L", OCI_T_LONG, 0}}, {{"abc"}})},
      {"SELECT 40000", fake::query({{"L", OCI_T_LONG, 0}}, {{v40000}})},
  };
  connect();
  EXPECT_EQ(run("sexec=SELECT 2500"), v2500 + "~|1~|;~|2~|;\n");
  EXPECT_EQ(fake::calls_of("oflng"),
            (std::vector<std::string>{"oflng 1 len=1023 off=1023", "oflng 1 len=1023 off=2046"}));
  // A value of exactly one piece asks once more and gets nothing.
  fake::clear_calls();
  EXPECT_EQ(run("sexec=SELECT 1023"), std::string(1023, 'x') + "~|;\n");
  EXPECT_EQ(fake::calls_of("oflng"), std::vector<std::string>{"oflng 1 len=1023 off=1023"});
  fake::clear_calls();
  EXPECT_EQ(run("sexec=SELECT 3"), "abc~|;\n");
  EXPECT_EQ(fake::calls_of("oflng"), std::vector<std::string>{"oflng 1 len=1023 off=3"});
  fake::clear_calls();
  EXPECT_EQ(run("sexec=SELECT 40000"), v40000 + "~|;\n");
  EXPECT_EQ(fake::calls_of("oflng").size(), 39u);  // 1023 + 38 x 1023 + 103
  EXPECT_EQ(run("exec=SELECT 40000"), "\nL  \n \n\n" + v40000.substr(0, 1023) + " \n");
}

// A text define holds every value its column can show: the display size for
// NUMBER (its stored digits: up to 171 characters), DATE (75, whatever the width of 9 in the plain
// layout) and RAW (in hexadecimal); the whole buffer when the describe could not tell a size. The
// plain layout keeps each column's width and prints a longer value whole.
TEST_F(Db, TextDefinesHoldEveryValue) {
  struct Case {
    int no;
    column col;
    std::string value;
    int len;            // the define's buffer length
    std::string plain;  // the row in the plain layout
  };
  const std::string n40 = "-123456789012345678901234567890.12345678";
  // The stored digits of a value near 1E-130 that the 40 positions would round.
  const std::string n171 =
      "-." + std::string(129, '0') + "1234567890123456789012345678901234567891";
  const std::string d20 = "2024-02-29 13:45:10";
  const Case cases[] = {
      {1, {"N", OCI_T_NUMBER, 22}, n40, 172, n40 + " "},
      {2, {"N", OCI_T_NUMBER, 22}, "7", 172, "7" + std::string(21, ' ') + " "},
      {3, {"D", OCI_T_DATE, 7}, d20, 76, d20 + " "},
      {4, {"D", OCI_T_DATE, 7}, "29-FEB-24", 76, "29-FEB-24 "},
      {5, {"R", OCI_T_RAW, 3}, "0AFFEE", 7, "0AFFEE "},
      {6, {"R", OCI_T_RAW, 300}, std::string(600, 'A'), 601, std::string(600, 'A') + " "},
      {7, {"V", OCI_T_VARCHAR2, 0}, "abc", 1024, "abc "},
      {8, {"V", OCI_T_VARCHAR2, -5}, "abc", 1024, "abc "},
      {9, {"C", OCI_T_CHAR, 3}, "abc", 4, "abc "},
      {10, {"N", OCI_T_NUMBER, 22}, n171, 172, n171 + " "},
  };
  for (const Case& c : cases) {
    fake::db().exact = {{"SELECT X", fake::query({c.col}, {{c.value}})}};
    connect();
    EXPECT_EQ(run("sexec=SELECT X"), c.value + "~|;\n") << "case " << c.no;
    EXPECT_EQ(fake::calls_of("odefin"),
              std::vector<std::string>{"odefin 1 type=5 len=" + std::to_string(c.len)})
        << "case " << c.no;
    const std::string answer = run("exec=SELECT X");
    EXPECT_EQ(answer.substr(answer.rfind("\n\n") + 2), c.plain + "\n") << "case " << c.no;
  }
}

TEST_F(Db, FetchThatKeepsFailingEndsTheResult) {
  std::vector<row> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back({"r" + std::to_string(i)});
  fake::statement broken = fake::query({{"R", OCI_T_VARCHAR2, 2}}, rows);
  broken.fail_from_fetch = 3;
  broken.fail_error = 3113;
  fake::db().exact = {{"SELECT BROKEN", broken}};
  connect();
  db_.msglevel = 2;
  EXPECT_EQ(run("sexec=SELECT BROKEN"), "r1~|;r2~|;\n" + FETCH_FAILED);
  EXPECT_EQ(fake::calls_of("ofetch").size(), 3u);
  EXPECT_EQ(run("exec=SELECT BROKEN"), "\nR  \n-- \n\nr1 \nr2 \n" + FETCH_FAILED);
  // Failing while rows are skipped.
  EXPECT_EQ(run("sexec=5;1;SELECT BROKEN"), "\n" + FETCH_FAILED);
  // The logon is still there and answers; close skips the broken cursor.
  fake::db().exact["SELECT OK"] = fake::query({{"A", OCI_T_CHAR, 1}}, {{"a"}});
  EXPECT_EQ(run("sexec=SELECT OK"), "a~|;\n");
  run("sexec=SELECT BROKEN");
  fake::clear_calls();
  EXPECT_EQ(run("close"), "Connection Closed.\n");
  EXPECT_EQ(fake::calls(), std::vector<std::string>{"ologof"});
}

TEST_F(Db, TraceOfStatements) {
  fake::db().exact = {
      {"SELECT 4", four_columns()},
      {"SELECT TWO", fake::query({{"A", OCI_T_VARCHAR2, 3}, {"B", OCI_T_VARCHAR2, 3}},
                                 {{"x", std::nullopt}, {"y", "z"}})},
      {"UPDATE ONE", fake::dml(fake::ST_UPDATE, 1)},
  };
  connect();
  trace();
  db_.flushcount = 1;
  run("exec=SELECT 4");
  run("sexec=1;;  SELECT TWO ");
  run("exec=UPDATE ONE");
  run("exec=NOPE");
  run("sexec=WITH");
  EXPECT_EQ(trace_text(),
            line("exec_db_sql", "enter") + line("exec_db_sql:SQL:", "SELECT 4") +
                // The plain copy: values without their fill, NULL as its blanks.
                "print_rows:\nab 12 01-JAN-24 Y \n       7 " + std::string(12, ' ') + "\n\n" +
                line("exec_db_sql:OK", "SELECT 4", 0) + line("sexec_db_sql", "enter") +
                line("sexec_db_sql:SQL", "SELECT TWO") + "print_rows:y~|z~|;\n\n" +
                line("sexec_db_sql:OK", "SELECT TWO", 0) + line("exec_db_sql", "enter") +
                line("exec_db_sql:SQL:", "UPDATE ONE") + line("exec_db_sql:OK", "UPDATE ONE", 0) +
                line("exec_db_sql", "enter") + line("exec_db_sql:SQL:", "NOPE") + hook(900) +
                line("sexec_db_sql", "enter"));
}

TEST_F(Db, TraceCopyStatisticAndNodata) {
  std::vector<row> rows(30, row{std::string(100, 'x')});
  fake::db().exact = {{"SELECT BIG", fake::query({{"X", OCI_T_VARCHAR2, 100}}, rows)}};
  connect();
  trace();
  run("exec=SELECT BIG");
  // 102 characters a row and its newline: the count passes 2048 at the start of
  // the 22nd row, and starts again.
  const std::string log = trace_text();
  EXPECT_NE(log.find("print_rows: stdoutsize=2143\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("stdoutsize", log.find("stdoutsize") + 1), std::string::npos);

  std::fclose(tracefile);
  trace(false);
  EXPECT_EQ(run("sexec=SELECT BIG"), repeat(std::string(100, 'x') + "~|;", 30) + "\n");
  EXPECT_EQ(trace_text(), line("sexec_db_sql", "enter") + line("sexec_db_sql:SQL", "SELECT BIG") +
                              line("sexec_db_sql:OK", "SELECT BIG", 0));
}

TEST_F(Db, TraceCopiesLongValuesWhole) {
  const std::string v(2100, 'q');
  fake::db().exact = {{"SELECT L", fake::query({{"L", OCI_T_LONG, 0}}, {{v}})}};
  connect();
  trace();
  EXPECT_EQ(run("sexec=SELECT L"), v + "~|;\n");
  EXPECT_EQ(trace_text(), line("sexec_db_sql", "enter") + line("sexec_db_sql:SQL", "SELECT L") +
                              "print_rows:" + v + "~|;\n" + line("sexec_db_sql:OK", "SELECT L", 0));
}

TEST(RemoveWhite, Cases) {
  struct Case {
    int no;
    std::string in, out;
  };
  const Case cases[] = {
      {1, "  a b  ", "a b"}, {2, "\t\n a\t\n", "a"}, {3, "", ""},       {4, " \t\n", ""},
      {5, "a\r", "a\r"},     {6, "\ra ", "\ra"},     {7, "abc", "abc"},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(std::string(remove_white(buf.c_str(), buf.data())), c.out) << "case " << c.no;
    char dst[16];
    EXPECT_EQ(std::string(remove_white(c.in.c_str(), dst)), c.out) << "case " << c.no;
  }
  EXPECT_EQ(validate_select("sElEcT"), 0);
  EXPECT_EQ(validate_select("SELEC"), -1);
  EXPECT_EQ(validate_select(" SELECT"), -1);
}

// ---------------------------------------------------------------- updins

TEST(GetList, Cases) {
  struct Case {
    int no;
    std::string text;
    int max;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {1, "a,b,c", 10, {"a", "b", "c"}}, {2, "", 10, {""}},      {3, ",,", 10, {"", "", ""}},
      {4, "a,b,c,d", 2, {"a", "b"}},     {5, "abc", 1, {"abc"}}, {6, "a,", 10, {"a", ""}},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    char* items[10];
    int n = get_list(buf.data(), ',', items, c.max);
    EXPECT_EQ(std::vector<std::string>(items, items + n), c.items) << "case " << c.no;
  }
  for (auto [in, out] : {std::pair{"a;", "a"}, {"a;;", "a;"}, {"a", "a"}, {"", ""}, {";", ""}}) {
    std::string buf = in;
    remove_separator(buf.data(), ';');
    EXPECT_STREQ(buf.c_str(), out) << in;
  }
}

// Block update/insert cases: the argument (with \v between fields and \x7f between
// records), the statements that run, what is printed and how the transaction ends.
struct UpdinsCase {
  int no;
  std::string arg;
  std::vector<std::string> statements;
  std::string out;
  const char* end;  // "ocom", "orol" or "" for neither
  int rc;
};

class Updins : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    // Every generated statement parses and touches one row unless it lacks a SET
    // item or the test says otherwise.
    fake::db().prefixes = {{"UPDATE T SET  WHERE", fake::bad_parse()},
                           {"UPDATE T SET ,", fake::bad_parse()},
                           {"INSERT INTO BAD", fake::bad_exec(fake::ST_INSERT, 1)},
                           {"INSERT", fake::dml(fake::ST_INSERT, 1)},
                           {"UPDATE", fake::dml(fake::ST_UPDATE, 1)}};
    connect();
  }
  void check(const UpdinsCase& c) {
    fake::clear_calls();
    EXPECT_EQ(run("updins=" + c.arg), c.out) << "case " << c.no;
    // Every statement is parsed deferred, so that its parse goes with its execute.
    constexpr std::string_view deferred = " (deferred)";
    std::vector<std::string> parsed;
    for (const std::string& p : fake::calls_of("oparse ")) {
      EXPECT_TRUE(p.ends_with(deferred)) << "case " << c.no << ": " << p;
      parsed.push_back(p.substr(7, p.size() - 7 - (p.ends_with(deferred) ? deferred.size() : 0)));
    }
    EXPECT_EQ(parsed, c.statements) << "case " << c.no;
    std::vector<std::string> ends = fake::calls_of("ocom");
    for (const std::string& r : fake::calls_of("orol")) ends.push_back(r);
    EXPECT_EQ(ends, *c.end ? std::vector<std::string>{c.end} : std::vector<std::string>{})
        << "case " << c.no;
  }
};

TEST_F(Updins, Statements) {
  const UpdinsCase cases[] = {
      // The rows of an insert record go to the server together.
      {1,
       "*IT\vNAME\vID;a\v1\vb\v2",
       {"INSERT INTO T (NAME,ID) VALUES ('a',1),('b',2)"},
       "",
       "ocom",
       0},
      {2, "*UT\v1\vID\vNAME;7\vx", {"UPDATE T SET NAME='x' WHERE ID=7"}, "", "ocom", 0},
      {3,
       "*UT\v2\vID\vCID\vNAME\vSTATE;7\v8\vx\v9",
       {"UPDATE T SET NAME='x',STATE=9 WHERE ID=7 AND CID=8"},
       "",
       "ocom",
       0},
      // The null token, in any column class; a NULL key matches nothing but runs.
      {4, "*IT\vNAME\vID;~^\v~^", {"INSERT INTO T (NAME,ID) VALUES (NULL,NULL)"}, "", "ocom", 0},
      {5, "*UT\v1\vID\vNAME;~^\v~^", {"UPDATE T SET NAME=NULL WHERE ID=NULL"}, "", "ocom", 0},
      // Column classes: the list, a trailing "_", and case matters.
      {6,
       "*IT\vUSER_\vId\vPID\vSEQINCR\vINSTID\vNUM_LOGON_FAIL\vMAX_LOGON_FAIL\vSEQUENCE;"
       "1\v2\v3\v4\v5"
       "\v6\v7\v8",
       {"INSERT INTO T (USER_,Id,PID,SEQINCR,INSTID,NUM_LOGON_FAIL,MAX_LOGON_FAIL,SEQUENCE) "
        "VALUES (1,'2',3,4,5,6,7,8)"},
       "",
       "ocom",
       0},
      // Trailing separators are dropped once; records that are not "*I"/"*U" skipped.
      {7,
       "junk\x7f*IT\vA\v;x\v\x7f*XT\vA;y\x7f",
       {"INSERT INTO T (A) VALUES ('x')"},
       "",
       "ocom",
       0},
      {8, "hello", {}, "", "ocom", 0},
      {9, "", {}, "", "ocom", 0},
      // Empty values: a textual one is an empty literal.
      {10, "*IT\vA\vB;\vx", {"INSERT INTO T (A,B) VALUES ('','x')"}, "", "ocom", 0},
      // Values may hold ";", the header may not.
      {11, "*IT\vA;x;y", {"INSERT INTO T (A) VALUES ('x;y')"}, "", "ocom", 0},
      // K = 0: column 0 is still the key; the SET list starts with "," and fails.
      {12,
       "*UT\v0\vID\vNAME;7\vx",
       {"UPDATE T SET ,NAME='x' WHERE ID=7"},
       "\nsql=UPDATE T SET ,NAME='x' WHERE ID=7\n",
       "orol",
       -1},
      // K as large as the column count leaves the SET list empty.
      {13,
       "*UT\v2\vID\vNAME;7\vx",
       {"UPDATE T SET  WHERE ID=7 AND NAME='x'"},
       "\nsql=UPDATE T SET  WHERE ID=7 AND NAME='x'\n",
       "orol",
       -1},
  };
  for (const UpdinsCase& c : cases) check(c);
}

TEST_F(Updins, ValuesCannotChangeTheStatement) {
  const UpdinsCase cases[] = {
      {1, "*IT\vNAME;O'Brien", {"INSERT INTO T (NAME) VALUES ('O''Brien')"}, "", "ocom", 0},
      {2,
       "*IT\vNAME;x'); DROP TABLE T; --",
       {"INSERT INTO T (NAME) VALUES ('x''); DROP TABLE T; --')"},
       "",
       "ocom",
       0},
      {3,
       "*UT\v1\vNAME\vV;a' OR 'a'='a\v''",
       {"UPDATE T SET V='''''' WHERE NAME='a'' OR ''a''=''a'"},
       "",
       "ocom",
       0},
      {4, "*UT\v1\vID\vNAME;1 OR 1=1\vx", {}, DATA_ERROR, "", -1},
      {5, "*IT\vID;1); DROP TABLE T; --", {}, DATA_ERROR, "", -1},
      // A bad value in the second row keeps the first row of its record from running.
      {6, "*IT\vNAME\vID;a\v1\vb\v2x", {}, DATA_ERROR, "", -1},
  };
  for (const UpdinsCase& c : cases) check(c);
}

TEST_F(Updins, NumericValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},      {"-1.5", true},  {"+.5", true},  {"7.", true},  {"1e10", true},
      {"1.5E-3", true}, {"0012", true},  {"", false},    {" 1", false}, {"1 ", false},
      {"1x", false},    {"--1", false},  {"e5", false},  {".", false},  {"1e", false},
      {"1e+", false},   {"0x1F", false}, {"1,5", false}, {"+", false},  {"1.2.3", false},
  };
  for (const Case& c : cases) {
    fake::clear_calls();
    std::string out = run("updins=*IT\vID;" + c.value);
    EXPECT_EQ(out, c.ok ? "" : DATA_ERROR) << "'" << c.value << "'";
    EXPECT_EQ(fake::calls_of("oparse").size(), c.ok ? 1u : 0u) << "'" << c.value << "'";
  }
}

TEST_F(Updins, FailuresAndDataErrors) {
  const std::string big(1100, 'b');
  std::string many_values;
  for (int i = 0; i < 40; ++i) many_values += std::string(i ? "\v" : "") + std::string(900, 'm');
  std::string many_cols = "*IT";
  for (int i = 0; i < 40; ++i) many_cols += "\vC" + std::to_string(i);
  const UpdinsCase cases[] = {
      // The third of three records fails: all three are rolled back.
      {1,
       "*IT\vA;1\x7f*IT\vA;2\x7f*IBAD\vA;3",
       {"INSERT INTO T (A) VALUES ('1')", "INSERT INTO T (A) VALUES ('2')",
        "INSERT INTO BAD (A) VALUES ('3')"},
       "\nsql=INSERT INTO BAD (A) VALUES ('3')\n",
       "orol",
       -1},
      // Value count not a multiple of the columns: earlier records stay uncommitted.
      {2, "*IT\vA;1\x7f*IT\vA\vB;1\v2\v3", {"INSERT INTO T (A) VALUES ('1')"}, DATA_ERROR, "", -1},
      {3, "*UT\v1\vID\vA;1\v2\v3", {}, "Error: Data Error: *UT\n", "", -1},
      {4, "junk\x7f*UT\v1\vID\vA;1", {}, "Error: Data Error: junk\n", "", -1},
      // No ";": an insert record fails, an update record is a data error.
      {5, "*IT\vA;1\x7f*IT\vA", {"INSERT INTO T (A) VALUES ('1')"}, "", "orol", -1},
      {6, "*UT\v1\vID", {}, DATA_ERROR, "", -1},
      // An update record needs its key count.
      {7, "*UT;1", {}, "", "orol", -1},
      // No column at all.
      {8, "*IT;a", {}, DATA_ERROR, "", -1},
      {9, "*UT\v1;a", {}, DATA_ERROR, "", -1},
      // Texts past their limits: one item, one list.
      {10, "*IT\vA;" + big, {}, DATA_ERROR, "", -1},
      {11, many_cols + ";" + many_values, {}, DATA_ERROR, "", -1},
  };
  for (const UpdinsCase& c : cases) check(c);
  // A value list just under the limit still runs.
  fake::clear_calls();
  std::string fits = "*IT";
  for (int i = 0; i < 30; ++i) fits += "\vC" + std::to_string(i);
  fits += ";";
  for (int i = 0; i < 30; ++i) fits += std::string(i ? "\v" : "") + std::string(1000, 'f');
  EXPECT_EQ(run("updins=" + fits), "");
  EXPECT_EQ(fake::calls_of("oparse").size(), 1u);
}

// Consecutive rows of an insert record run as one statement; when it fails, its
// rows run again alone, so that the parent hears of the failing row as it would
// have had every row run alone.
TEST_F(Updins, RowsGoTogether) {
  fake::db().exact = {
      {"INSERT INTO T (A) VALUES ('x'),('bad'),('z')", fake::bad_exec(fake::ST_INSERT, 1)},
      {"INSERT INTO T (A) VALUES ('bad')", fake::bad_exec(fake::ST_INSERT, 1)},
      // Refused together (past a limit of the server, say), taken alone.
      {"INSERT INTO T (A) VALUES ('p'),('q')", fake::bad_parse(1000)},
  };
  const UpdinsCase cases[] = {
      {1,
       "*IT\vA;x\vbad\vz",
       {"INSERT INTO T (A) VALUES ('x'),('bad'),('z')", "INSERT INTO T (A) VALUES ('x')",
        "INSERT INTO T (A) VALUES ('bad')"},
       "\nsql=INSERT INTO T (A) VALUES ('bad')\n",
       "orol",
       -1},
      {2,
       "*IT\vA;p\vq",
       {"INSERT INTO T (A) VALUES ('p'),('q')", "INSERT INTO T (A) VALUES ('p')",
        "INSERT INTO T (A) VALUES ('q')"},
       "",
       "ocom",
       0},
      // The null token, and quotes doubled, inside rows that go together.
      {3,
       "*IT\vA\vID;~^\v1\vO'K\v~^",
       {"INSERT INTO T (A,ID) VALUES (NULL,1),('O''K',NULL)"},
       "",
       "ocom",
       0},
      // Each record is a statement of its own; an update's rows run alone.
      {4,
       "*IT\vA;1\v2\x7f*UT\v1\vID\vA;1\va\v2\vb\x7f*IT\vA;3\v4",
       {"INSERT INTO T (A) VALUES ('1'),('2')", "UPDATE T SET A='a' WHERE ID=1",
        "UPDATE T SET A='b' WHERE ID=2", "INSERT INTO T (A) VALUES ('3'),('4')"},
       "",
       "ocom",
       0},
  };
  for (const UpdinsCase& c : cases) check(c);

  // A statement of rows is never longer than one row's may be: 32,767 characters.
  // 32 rows of 1,000 characters and one that ends the statement exactly there, or
  // one character past it.
  for (const std::size_t last : {578u, 579u}) {
    std::string arg = "*IT\vA;";
    for (int i = 0; i < 32; ++i) arg += std::string(1000, 'a' + i % 26) + "\v";
    arg += std::string(last, 'z');
    fake::clear_calls();
    EXPECT_EQ(run("updins=" + arg), "") << last;
    std::vector<std::size_t> sizes;
    for (const std::string& p : fake::calls_of("oparse ")) sizes.push_back(p.size() - 7 - 11);
    const std::vector<std::size_t> want =
        last == 578 ? std::vector<std::size_t>{32767} : std::vector<std::size_t>{32184, 608};
    EXPECT_EQ(sizes, want) << last;
  }

  // The trace keeps a line for each row's statement and tells how they ran.
  trace();
  run("updins=*IT\vA;x\vbad\vz");
  const std::string x = "INSERT INTO T (A) VALUES ('x')", bad = "INSERT INTO T (A) VALUES ('bad')";
  EXPECT_EQ(trace_text(),
            line("block_update_insert", "enter") + line("blkupdins", x) + line("blkupdins", bad) +
                line("blkupdins", "INSERT INTO T (A) VALUES ('z')") +
                line("blkupdins", "3 rows above in one statement failed: one by one", -1) +
                line("exec_db_sql", "enter") + line("exec_db_sql:SQL:", x) +
                line("exec_db_sql:OK", x, 0) + line("exec_db_sql", "enter") +
                line("exec_db_sql:SQL:", bad) + hook(1) +
                line("block_update_insert:FAIL", bad, -1));
}

TEST_F(Updins, NamesMustBeIdentifiers) {
  const UpdinsCase cases[] = {
      // What a name may be: letters, digits, "_", "$", "#", one schema dot, or a
      // quoted name without quotes inside.
      {1,
       "*Is1.T_$#9\vA_b\v\"v x\"\vq.\"Mixed Case\";1\v2\v3",
       {"INSERT INTO s1.T_$#9 (A_b,\"v x\",q.\"Mixed Case\") VALUES ('1','2','3')"},
       "",
       "ocom",
       0},
      {2,
       "*U\"s.1\".T\v1\vID\v\"a.b\";1\vx",
       {"UPDATE \"s.1\".T SET \"a.b\"='x' WHERE ID=1"},
       "",
       "ocom",
       0},
      // Anything else changes the statement: refused, and nothing of the block runs,
      // not even the records before it.
      {3, "*IT\vA;1\x7f*IT\vv='pwned' --;x", {}, DATA_ERROR, "", -1},
      {4, "*UT\v1\vID=ID OR 1\vNAME;1\vx", {}, DATA_ERROR, "", -1},
      {5, "*IT (ID, v) SELECT 99, s FROM secret --\vA;1", {}, DATA_ERROR, "", -1},
      {6, "*IT\vA;1\x7f*UT x\v1\vID\vA;1\v2", {}, DATA_ERROR, "", -1},
      {7, "*I\vA;1", {}, DATA_ERROR, "", -1},
      {8, "*IT\v\vA;1\v2", {}, DATA_ERROR, "", -1},
      {9, "*Ia.b.c\vA;1", {}, DATA_ERROR, "", -1},
      {10, "*I.T\vA;1", {}, DATA_ERROR, "", -1},
      {11, "*IT\v\"a\"\"b\";1", {}, DATA_ERROR, "", -1},
      {12, "*IT\v\"\";1", {}, DATA_ERROR, "", -1},
      {13, "*IT\v\"a;1", {}, DATA_ERROR, "", -1},
      {14, "*IT\vA,B;1", {}, DATA_ERROR, "", -1},
      {15, "*IT\vA)\xc3\xa9;1", {}, DATA_ERROR, "", -1},
      {16, "*IT\vA B;1", {}, DATA_ERROR, "", -1},
  };
  for (const UpdinsCase& c : cases) check(c);
}

TEST_F(Updins, BlocksPastALimitRunNothing) {
  auto record = [](int values) {
    std::string r = "*IT\vA;";
    for (int i = 0; i < values; ++i) r += (i ? "\v" : "") + std::to_string(i);
    return r;
  };
  auto records = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += (i ? "\x7f" : "") + std::string("*IT\vA;") + std::to_string(i);
    return b;
  };
  std::string cols256 = "*IT", cols257 = "*IT";
  for (int i = 0; i < 255; ++i) cols256 += "\vC" + std::to_string(i);
  cols257 = cols256 + "\vC255";
  struct Case {
    int no;
    std::string arg;
    std::size_t statements;  // run when the block is taken
  };
  // The 1,024 rows of one insert record go to the server as one statement.
  const Case cases[] = {
      {1, record(1024), 1},
      {2, record(1024) + "\v", 1},
      {3, record(1025), 0},
      {4, records(256), 256},
      {5, records(256) + "\x7f", 256},
      {6, records(257), 0},
      // The limit counts every record, even those that are skipped.
      {7, records(256) + "\x7fjunk", 0},
      // 255 columns fill the header's 256 fields; one more is past it.
      {8, cols256 + ";" + record(255).substr(6), 1},
      {9, cols257 + ";" + record(256).substr(6), 0},
  };
  for (const Case& c : cases) {
    fake::clear_calls();
    EXPECT_EQ(run("updins=" + c.arg), c.statements ? "" : DATA_ERROR) << "case " << c.no;
    EXPECT_EQ(fake::calls_of("oparse").size(), c.statements) << "case " << c.no;
    EXPECT_EQ(fake::calls_of("ocom").size(), c.statements ? 1u : 0u) << "case " << c.no;
    EXPECT_EQ(fake::calls_of("orol").size(), 0u) << "case " << c.no;
  }
}

TEST_F(Updins, FailedCommitIsAFailedBlock) {
  fake::db().commit_error = 3113;
  trace();
  fake::clear_calls();
  // Answered as a failed statement of the block is: the statement shown, rolled back.
  EXPECT_EQ(run("updins=*IT\vA;1"), "\nsql=COMMIT\n");
  EXPECT_EQ(fake::calls_of("ocom").size(), 1u);
  EXPECT_EQ(fake::calls_of("orol").size(), 1u);
  EXPECT_NE(trace_text().find(line("block_update_insert:FAIL", "COMMIT", -1)), std::string::npos);
  // At message level 0 a failed statement prints nothing, and so does a failed commit.
  run("setmsg=0");
  fake::clear_calls();
  EXPECT_EQ(run("updins=*IT\vA;1"), "");
  EXPECT_EQ(fake::calls_of("orol").size(), 1u);
}

TEST_F(Updins, NullTokenSettings) {
  run("setnull=");
  check({1, "*IT\vA\vB;\vx", {"INSERT INTO T (A,B) VALUES (NULL,'x')"}, "", "ocom", 0});
  run("setnull=NULL");
  check({2, "*IT\vA\vB;NULL\v~^", {"INSERT INTO T (A,B) VALUES (NULL,'~^')"}, "", "ocom", 0});
}

TEST_F(Updins, LevelTwoCountsEachStatement) {
  db_.msglevel = 2;
  check({1,
         "*IT\vA;1\v2",
         {"INSERT INTO T (A) VALUES ('1')", "INSERT INTO T (A) VALUES ('2')"},
         "\n1 row processed.\n\n1 row processed.\n",
         "ocom",
         0});
}

TEST_F(Updins, Trace) {
  trace();
  run("updins=*IT\vA;1\x7f*IBAD\vA;2");
  run("updins=*IT\vA\vB;1");
  run("updins=*IT\vA;1\x7f*IT");
  run("updins=*IT");
  EXPECT_EQ(trace_text(),
            line("block_update_insert", "enter") +
                line("blkupdins", "INSERT INTO T (A) VALUES ('1')") + line("exec_db_sql", "enter") +
                line("exec_db_sql:SQL:", "INSERT INTO T (A) VALUES ('1')") +
                line("exec_db_sql:OK", "INSERT INTO T (A) VALUES ('1')", 0) +
                line("blkupdins", "INSERT INTO BAD (A) VALUES ('2')") +
                line("exec_db_sql", "enter") +
                line("exec_db_sql:SQL:", "INSERT INTO BAD (A) VALUES ('2')") + hook(1) +
                line("block_update_insert:FAIL", "INSERT INTO BAD (A) VALUES ('2')", -1) +
                line("block_update_insert", "enter") +
                line("block_update_insert:FAIL", "DATA ERROR", -1) +
                line("block_update_insert", "enter") +
                line("blkupdins", "INSERT INTO T (A) VALUES ('1')") + line("exec_db_sql", "enter") +
                line("exec_db_sql:SQL:", "INSERT INTO T (A) VALUES ('1')") +
                line("exec_db_sql:OK", "INSERT INTO T (A) VALUES ('1')", 0) +
                line("block_update_insert:FAIL", "INSERT INTO T (A) VALUES ('1')", -1) +
                line("block_update_insert", "enter") + line("block_update_insert:FAIL", "", -1));
}

}  // namespace
