// What a user who leaves the happy path can find out: the trace log names the
// database error behind every "Error: Connection Fail.", redori finds its own
// installation home, and settings that are passed over are noted in the log. The
// output a parent parses stays byte for byte what it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";

using env_map = std::map<std::string, std::optional<std::string>>;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<srvtest::Server>();
    conf("");
  }

  // Writes the naming file (alias "db" at the server) and `params` as the
  // parameter file of a private ANS_ADMIN.
  void conf(const std::string& params) {
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
    std::ofstream(admin_.path() + "/ardnet.conf") << params;
  }

  // redori (the build's own unless `exe` is given) with the trace log on in
  // trace_, the build's home unless `env` says otherwise, and the first prompt read.
  std::unique_ptr<rt::process> spawn(const env_map& env = {}, const std::string& exe = "") {
    rt::spawn_options o = rt::redori_options(work_.path(), admin_.path(), home_.path());
    o.env_changes["KESTRAVIN_TRACE"] = "1";
    o.env_changes["KESTRAVIN_TRACE_DIR"] = trace_.path();
    for (const auto& [k, v] : env) o.env_changes[k] = v;
    auto p = std::make_unique<rt::process>(exe.empty() ? rt::bin_path("redori") : exe, o);
    EXPECT_EQ(p->read_until_prompt(), "");
    return p;
  }

  // "EXIT", then a clean end with nothing on standard error.
  static void finish(rt::process& p, const std::string& after) { rt::expect_clean_exit(p, after); }

  // The one trace log written so far, then removed for the next run.
  std::string take_log() {
    auto names = trace_.list();
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    const std::string path = trace_.path() + "/" + names[0];
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return text;
  }

  std::unique_ptr<srvtest::Server> srv_;
  rt::temp_dir admin_, home_, work_, trace_;
};

// The error hook's line: the number as the return code, the message text (from
// the message file, so never its "cannot retrieve" stand-in) as the command.
std::string hook_line(const std::string& log) {
  static const std::regex line(
      R"(func=oci_error :cmd=([^\n]*) :rc=(\d+) :res=>>NA<<<END TM \d+ msec\n)");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return "<no oci_error line>";
  return m[2].str() + " " + m[1].str();
}

TEST_F(Diagnostics, EveryConnectFailureNamesItsErrorInTheTrace) {
  struct Case {
    int no;
    std::string line;
    env_map env;
    std::string number;
  };
  const Case cases[] = {
      {1, "connect demo/Zq9secret@db", {}, "1017"},
      {2, "connect nobody/demo@db", {}, "1017"},
      {3, "connect demo/demo@nosuchalias", {}, "12154"},
      {4, "connect demo/demo@db", {{"NLS_LANG", "NOWHERE_NOPLACE.NOSET"}}, "12705"},
      // Last: the server is stopped for it.
      {5, "connect demo/demo@db", {}, "12541"},
  };
  for (const Case& c : cases) {
    if (c.number == "12541") srv_.reset();
    auto p = spawn(c.env);
    EXPECT_EQ(p->command(c.line), CONNECT_FAIL) << "case " << c.no;
    finish(*p, "");
    const std::string log = take_log();
    const std::string hook = hook_line(log);
    const std::string facility =
        c.number.size() == 5 && c.number[1] == '2' && c.number < "127" ? "ANS-" : "ARD-";
    const std::string prefix = facility + std::string(5 - c.number.size(), '0') + c.number + ": ";
    EXPECT_EQ(hook.substr(0, c.number.size() + 1 + prefix.size()), c.number + " " + prefix)
        << "case " << c.no << "\n"
        << log;
    EXPECT_GT(hook.size(), c.number.size() + 1 + prefix.size()) << "case " << c.no;
    EXPECT_EQ(hook.find("retrieve text"), std::string::npos) << "case " << c.no << " " << hook;
    EXPECT_EQ(hook.find("not found"), std::string::npos) << "case " << c.no << " " << hook;
    // The password is in no line of the log.
    EXPECT_EQ(log.find("Zq9secret"), std::string::npos) << "case " << c.no;
  }
}

TEST_F(Diagnostics, AStatementErrorIsNamedInTheTraceOnly) {
  auto p = spawn();
  ASSERT_EQ(p->command("connect demo/demo@db"), CONNECTED);
  EXPECT_EQ(p->command("exec=SELEC nonsense"), "\nsql=SELEC nonsense\n");
  finish(*p, CLOSED);
  const std::string hook = hook_line(take_log());
  EXPECT_NE(hook, "<no oci_error line>");
  EXPECT_EQ(hook.find("retrieve text"), std::string::npos) << hook;
}

// A copy of the redori binary at `root`/bin, with the build's home copied to
// `root`/`home_below` unless that is empty.
std::string install_copy(const std::string& root, const std::string& home_below) {
  fs::create_directories(root + "/bin");
  fs::copy_file(rt::bin_path("redori"), root + "/bin/redori");
  if (!home_below.empty()) {
    fs::create_directories(root + "/" + home_below);
    fs::copy(rt::home_path(), root + "/" + home_below, fs::copy_options::recursive);
  }
  return root + "/bin/redori";
}

TEST_F(Diagnostics, TheHomeBesideTheExecutableServesWithoutArdenHome) {
  rt::temp_dir installed, bare;
  struct Case {
    int no;
    std::string exe;
    std::string answer;
    std::string close;
  };
  const Case cases[] = {
      {1, rt::bin_path("redori"), CONNECTED, CLOSED},  // the build tree: ../home
      {2, install_copy(installed.path(), "share/redori"), CONNECTED, CLOSED},
      {3, install_copy(bare.path(), ""), CONNECT_FAIL, ""},
  };
  for (const Case& c : cases) {
    auto p = spawn({{"ARDEN_HOME", std::nullopt}}, c.exe);
    EXPECT_EQ(p->command("connect demo/demo@db"), c.answer) << "case " << c.no;
    finish(*p, c.close);
    const std::string log = take_log();
    const bool homeless = c.answer == CONNECT_FAIL;
    EXPECT_EQ(
        log.find("func=main :cmd=no installation home: ARDEN_HOME is not set") != std::string::npos,
        homeless)
        << "case " << c.no << "\n"
        << log;
    if (homeless) {
      EXPECT_NE(hook_line(log), "<no oci_error line>") << log;
    }
  }
}

// A running redori keeps its settings files between connects and reads them
// again once they change on disk, however the change was made: written in place
// with the same length, put in place by a rename with the modification time the
// old file had, grown with its time kept, a file it includes, a user file
// that appears and goes. The times lie well in the past, so that a change is
// only seen through what the files are, not through a fresh time stamp.
TEST_F(Diagnostics, ChangedSettingsFilesAreReadAgainBetweenConnects) {
  const std::time_t then = std::time(nullptr) - 1000;
  const std::string net = admin_.path() + "/ardnet.conf";
  const std::string names = admin_.path() + "/ardnames.conf";
  const std::string more = admin_.path() + "/more.conf";
  const std::string user = home_.path() + "/.ardnet.conf";
  const std::string named = "db = " + srv_->descriptor() + "\n";
  auto put = [](const std::string& path, const std::string& text, std::time_t at) {
    std::ofstream(path) << text;
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  auto replace = [&](const std::string& path, const std::string& text, std::time_t at) {
    put(path + ".new", text, at);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  struct Step {
    int no;
    std::function<void()> change;
    std::string connect;  // what follows "connect demo/demo"
    std::string answer;
  };
  const Step steps[] = {
      {1, [&] { put(net, "default.database = db\n", then); }, "", CONNECTED},
      {2, [&] { put(net, "default.database = dz\n", then + 1); }, "", CONNECT_FAIL},
      {3, [&] { replace(net, "default.database = db\n", then + 1); }, "", CONNECTED},
      {4, [&] { put(names, "dx = " + srv_->descriptor() + "\n", then + 1); }, "@db", CONNECT_FAIL},
      {5, [&] { put(names, "dx = " + srv_->descriptor() + "\n" + named, then + 1); }, "@db",
       CONNECTED},
      {6, [&] { put(more, "default.database = dz\n", then); }, "", CONNECTED},
      {7, [&] { put(net, "ifile = " + more + "\n", then); }, "", CONNECT_FAIL},
      {8, [&] { put(more, "default.database = db\n", then + 1); }, "", CONNECTED},
      {9, [&] { put(user, "default.database = dz\n", then); }, "", CONNECT_FAIL},
      {10, [&] { std::remove(user.c_str()); }, "", CONNECTED},
  };
  put(names, named, then);
  auto p = spawn();
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(s.no));
    s.change();
    const auto got = p->command("connect demo/demo" + s.connect);
    EXPECT_EQ(got, s.answer);
    if (got == CONNECTED) {
      EXPECT_EQ(p->command("close"), CLOSED);
    }
  }
  finish(*p, "");
}

// Files left in the current directory under the user files' names say nothing
// when the home has none: the settings and addresses are the installation's.
TEST_F(Diagnostics, UserFilesAreNotTakenFromTheCurrentDirectory) {
  std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
  std::ofstream(admin_.path() + "/ardnet.conf") << "default.database = db\n";
  const std::string dead = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=1)))";
  std::ofstream(work_.path() + "/.ardnet.conf") << "default.database = dz\n";
  std::ofstream(work_.path() + "/.ardnames.conf") << "db = " << dead << "\n";
  auto p = spawn();
  for (const std::string alias : {"", "@db"}) {
    SCOPED_TRACE("connect demo/demo" + alias);
    EXPECT_EQ(p->command("connect demo/demo" + alias), CONNECTED);
    EXPECT_EQ(p->command("close"), CLOSED);
  }
  finish(*p, "");
}

TEST_F(Diagnostics, IgnoredSettingsAreNotedInTheTrace) {
  struct Case {
    int no;
    std::string params;
    std::vector<std::string> notes;  // each must be in the log
  };
  const Case cases[] = {
      {1,
       "upi.prefetch_rows = 0\n",
       {"func=settings :cmd=upi.prefetch_rows 0 is not a whole number from 1 to 1000: ignored, "
        "1000 rows are used"}},
      {2,
       "upi.prefetch_rows = 5000\n",
       {"func=settings :cmd=upi.prefetch_rows 5000 is above 1000: 1000 rows are used"}},
      {3, "upi.prefetch_rows = many\n", {"func=settings :cmd=upi.prefetch_rows many is not"}},
      {4,
       "# fine\nupi.prefetch_rows = 7\nbad line\n",
       {"func=settings :cmd=parameter file " + admin_.path() +
        "/ardnet.conf line 3 ignored, error 424"}},
      {5,
       "a = 1\n= 2\nb = 3\n",
       {"func=settings :cmd=parameter file " + admin_.path() +
        "/ardnet.conf line 2 ignored, error 423"}},
  };
  for (const Case& c : cases) {
    conf(c.params);
    auto p = spawn();
    EXPECT_EQ(p->command("connect demo/demo@db"), CONNECTED) << "case " << c.no;
    EXPECT_EQ(p->command("sexec=SELECT 1 FROM DUAL"), "1~|;\n") << "case " << c.no;
    finish(*p, CLOSED);
    const std::string log = take_log();
    for (const auto& n : c.notes)
      EXPECT_NE(log.find(n), std::string::npos) << "case " << c.no << "\n" << log;
  }
  // A sound file notes nothing.
  conf("upi.prefetch_rows = 1000\n");
  auto p = spawn();
  EXPECT_EQ(p->command("connect demo/demo@db"), CONNECTED);
  finish(*p, CLOSED);
  EXPECT_EQ(take_log().find("func=settings"), std::string::npos);
}

// What the Troubleshooting section tells a newcomer about a lost server.
TEST_F(Diagnostics, CloseAfterTheServerIsLost) {
  auto p = spawn();
  ASSERT_EQ(p->command("connect demo/demo@db"), CONNECTED);
  srv_.reset();
  EXPECT_EQ(p->command("close"),
            "Error: Error closing cursor!\nError: Error logging off!\n" + CLOSED);
  EXPECT_EQ(p->command("close"), "");
  finish(*p, "");
}

TEST_F(Diagnostics, AServerOnTheIpv6LoopbackIsReachedThroughItsAddress) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  rt::temp_dir dir;
  const std::string data = dir.path() + "/db";
  {
    rt::spawn_options o;
    o.args = {"init", "--data", data, "--user", "demo/demo"};
    rt::process init(rt::bin_path("redori-server"), o);
    auto st = init.wait();
    ASSERT_TRUE(st && st->exited && st->code == 0) << init.stderr_text();
  }
  rt::spawn_options o;
  o.args = {"serve", "--data", data, "--listen", "[::1]:0", "--quiet"};
  o.env_changes["ARDEN_HOME"] = rt::home_path();
  rt::process server(rt::bin_path("redori-server"), o);
  const auto line = server.read_line();
  const std::string head = "listening on [::1]:";
  ASSERT_TRUE(line && line->rfind(head, 0) == 0) << line.value_or("<nothing>");
  const std::string port = line->substr(head.size());
  ASSERT_GT(std::stoi(port), 0) << *line;

  // The alias names the IPv6 address; the IPv4 server of the fixture is not it.
  std::ofstream(admin_.path() + "/ardnames.conf")
      << "db6 = (DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=::1)(PORT=" << port << ")))\n";
  auto p = spawn();
  ASSERT_EQ(p->command("connect demo/demo@db6"), CONNECTED);
  EXPECT_EQ(p->command("exec=CREATE TABLE t6 (a NUMBER)"), "");
  EXPECT_EQ(p->command("exec=INSERT INTO t6 VALUES (6)"), "");
  EXPECT_EQ(p->command("exec=COMMIT"), "");
  EXPECT_EQ(p->command("exec=SELECT a FROM t6"),
            "\nA                      \n---------------------- \n\n6                      \n");
  finish(*p, CLOSED);
  // The host:port form with the address in brackets reaches the same server.
  p = spawn();
  ASSERT_EQ(p->command("connect demo/demo@[::1]:" + port), CONNECTED);
  EXPECT_EQ(p->command("exec=SELECT a FROM t6"),
            "\nA                      \n---------------------- \n\n6                      \n");
  finish(*p, CLOSED);
  server.signal(SIGTERM);
  server.wait();
}

}  // namespace
