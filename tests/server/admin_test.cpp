// The operator's side of redori-server: its command line, its log, the lock on the
// data folder and a failed init that leaves nothing behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client.h"
#include "support/process.h"

namespace {

namespace rt = redori::test;
namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  rt::spawn_options o;
  o.args = args;
  o.env_changes["ARDEN_HOME"] = rt::home_path();
  rt::process p(rt::bin_path("redori-server"), o);
  p.close_stdin();
  Outcome r;
  r.out = p.read_to_end().value_or("");
  auto st = p.wait();
  r.code = st && st->exited ? st->code : -1;
  r.err = p.stderr_text();
  return r;
}

TEST(ServerCommandLine, Cases) {
  struct Case {
    int n;
    std::vector<std::string> args;
    int code;
    std::string err;  // expected in standard error ("" : nothing)
    std::string out;  // expected in standard output
  };
  const Case cases[] = {
      {1, {}, 2, "redori-server: no command\nusage: redori-server init", ""},
      {2, {"serve", "--bogus"}, 2, "redori-server: unknown option --bogus\nusage:", ""},
      {3, {"serve", "--bogus=1"}, 2, "redori-server: unknown option --bogus\n", ""},
      {4, {"serve", "-x"}, 2, "redori-server: unknown option -x\n", ""},
      {5, {"serve", "--data"}, 2, "redori-server: missing value after --data\n", ""},
      {6, {"serve", "--data", "d", "--listen"}, 2, "missing value after --listen\n", ""},
      {7, {"serve", "--data", "d", "--user", "a/b"}, 2, "--user is an option of init\n", ""},
      {8, {"init", "--data", "d", "--listen", "x:1"}, 2, "--listen is an option of serve\n", ""},
      {9, {"serve", "--data", "d", "extra"}, 2, "unexpected argument extra\n", ""},
      {10, {"serve", "--data=d", "--max-sessions=0"}, 2, "bad --max-sessions 0\n", ""},
      {11, {"serve", "--listen", "127.0.0.1:1"}, 2, "--data is required\n", ""},
      {12, {"frobnicate"}, 2, "unknown command frobnicate\n", ""},
      {13, {"--version"}, 0, "", "redori-server "},
      {14, {"--help"}, 0, "", "--idle-transaction-timeout MS"},
      {15, {"serve", "--help"}, 0, "", "--max-callers N"},
      {16, {"init", "--data", "d"}, 2, "init needs at least one --user\n", ""},
      {17, {"serve", "--data", "d", "--listen", "::1:5"}, 2, "bad --listen ::1:5\n", ""},
      {18, {"serve", "--data", "d", "--listen", "[::1:5"}, 2, "bad --listen [::1:5\n", ""},
      {19, {"serve", "--data", "d", "--listen", "[]:5"}, 2, "bad --listen []:5\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.n));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ServerLock, SecondServerOnTheFolderRefused) {
  srvtest::Server s;  // init and serve as the other tests do
  rt::spawn_options o;
  o.args = {"serve", "--data=" + s.data_dir(), "--listen=127.0.0.1:0"};
  rt::process second(rt::bin_path("redori-server"), o);
  // The folder is taken: the second server says so and ends with status 1.
  auto st = second.wait();
  ASSERT_TRUE(st && st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(second.stderr_text().find("is in use by another server"), std::string::npos)
      << second.stderr_text();
}

TEST(ServerLock, FreedWhenTheServerEnds) {
  srvtest::Server s;
  s.restart();  // the first server ended, so the second takes the folder
  srvtest::Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  EXPECT_EQ(c.logon("scott", "tiger"), 0);
}

TEST(ServerInit, FailureLeavesNothingAndARetryWorks) {
  rt::temp_dir dir;
  const std::string data = dir.path() + "/db";
  const std::string script = dir.path() + "/load.sql";
  {
    std::ofstream f(script);
    f << "CREATE TABLE T (A NUMBER)\nINSERT INTO NO_SUCH_TABLE VALUES (1)\n";
  }
  Outcome r = run({"init", "--data", data, "--user", "scott/tiger", "--script", script});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ARD-"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(data));
  // An existing empty folder is kept, emptied of what init made.
  fs::create_directory(data);
  r = run({"init", "--data", data, "--user", "scott/tiger", "--script", script});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(data));
  EXPECT_TRUE(fs::is_empty(data));
  {
    std::ofstream f(script);
    f << "CREATE TABLE T (A NUMBER)\n";
  }
  r = run({"init", "--data", data, "--user", "scott/tiger", "--script", script});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ServerListen, BindErrorGivesTheSystemsReason) {
  srvtest::Server s;
  rt::temp_dir dir;
  const std::string data = dir.path() + "/db";
  ASSERT_EQ(run({"init", "--data", data, "--user", "a/b"}).code, 0);
  const Outcome r =
      run({"serve", "--data", data, "--listen", "127.0.0.1:" + std::to_string(s.port())});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Address already in use (ANS-12571: the packet could not be written"),
            std::string::npos)
      << r.err;
}

TEST(ServerLog, Lines) {
  srvtest::Server s;
  {
    srvtest::Client bad;
    ASSERT_EQ(bad.connect(s.descriptor()), 0);
    EXPECT_EQ(bad.logon("scott", "wrong-password"), 1017);
  }
  {
    srvtest::Client c;
    ASSERT_EQ(c.connect(s.descriptor()), 0);
    ASSERT_EQ(c.logon("scott", "tiger"), 0);
    EXPECT_EQ(c.run("SELECT * FROM NO_SUCH_TABLE"), 942);
    c.call0(9);  // logoff
  }
  s.proc().signal(SIGTERM);
  s.proc().wait();
  const std::string& log = s.proc().stderr_text();
  for (const char* want : {"Z started: serving ", "connection 1 from 127.0.0.1:", " accepted\n",
                           ": logon of user scott failed (ARD-01017)\n",
                           "connection 2 from 127.0.0.1:", ": ARD-00942: ", "ended: user SCOTT, ",
                           "ended: user (none), ", "Z stopped\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_EQ(log.find("wrong-password"), std::string::npos);
  EXPECT_EQ(log.find("tiger"), std::string::npos);
}

TEST(ServerLog, QuietAndFile) {
  rt::temp_dir dir;
  const std::string logfile = dir.path() + "/server.log";
  {
    srvtest::Server quiet({"--quiet"});
    quiet.proc().signal(SIGTERM);
    quiet.proc().wait();
    EXPECT_EQ(quiet.proc().stderr_text(), "");
  }
  srvtest::Server s({"--log", logfile});
  srvtest::Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  EXPECT_EQ(c.logon("scott", "tiger"), 0);
  c.call0(9);
  s.proc().signal(SIGTERM);
  s.proc().wait();
  EXPECT_EQ(s.proc().stderr_text(), "");
  std::ifstream f(logfile);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ended: user SCOTT"), std::string::npos) << text;
}

}  // namespace
