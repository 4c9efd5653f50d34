// Every way redori reaches a database: the same session over TCP, a Unix-domain
// socket (IPC), TLS and a bequeathed server child gives the same bytes; each way's
// failures end in "Error: Connection Fail." with the reason in the trace log; and a
// connect without "@" reaches the configured default database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"
#include "support/testenv.h"
#include "support/testpki.h"

namespace {

namespace fs = std::filesystem;
namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data folder of its own (demo/demo, scott/tiger), for the bequeathed server: a
// folder is served by one server at a time.
std::string init_folder(const std::string& dir) {
  const std::string data = dir + "/beqdb";
  rt::spawn_options o;
  o.args = {"init", "--data", data, "--user", "demo/demo", "--user", "scott/tiger"};
  rt::process init(rt::bin_path("redori-server"), o);
  auto st = init.wait();
  EXPECT_TRUE(st && st->exited && st->code == 0);
  return data;
}

// One served database reached over TCP, IPC and TLS, a second folder for the
// bequeath adapter, and a private ANS_ADMIN naming each way.
class Transports : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<rt::test_pki>(certs_.path(), "good");
    cert_ = pki_->issue("server", "DNS:localhost,IP:127.0.0.1", -60, 3600);
    ipcdir_ = sockets_.path() + "/ipc";
    srv_ = std::make_unique<srvtest::Server>(std::vector<std::string>{
        "--ipc", "redori-e2e", "--ipc-dir", ipcdir_, "--tls-listen", "127.0.0.1:0", "--tls-cert",
        cert_, "--tls-key", pki_->key_of(cert_)});
    const auto ipc = srv_->proc().read_line();
    ASSERT_TRUE(ipc && ipc->rfind("listening on ipc:redori-e2e (", 0) == 0) << ipc.value_or("");
    const auto tls = srv_->proc().read_line();
    const std::string head = "listening on tcps:127.0.0.1:";
    ASSERT_TRUE(tls && tls->rfind(head, 0) == 0) << tls.value_or("");
    tls_port_ = tls->substr(head.size());
    beqdata_ = init_folder(work_.path());
    // The server of a bequeath connection between two plain pipes, as a program that
    // starts it by hand would give it.
    const std::string wrap = work_.path() + "/through-pipes";
    std::ofstream(wrap) << "#!/bin/sh\ncat | '" << rt::bin_path("redori-server")
                        << "' \"$@\" | cat\n";
    fs::permissions(wrap, fs::perms::owner_all);
    names_ = "tcp = " + srv_->descriptor() + "\n" +
             "ipc = (DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=redori-e2e)))\n" +
             "tcps = (DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=localhost)(PORT=" + tls_port_ +
             ")))\n" + "beq = (DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(DATA=" + beqdata_ + ")))\n" +
             "beqpipes = (DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(PROGRAM=" + wrap +
             ")(DATA=" + beqdata_ + ")))\n";
    conf("");
  }

  // The naming file and `params` (after the settings every test shares: the
  // folder of sockets and, unless ca_file is false, the test CA's file).
  void conf(const std::string& params, const std::string& more_names = "", bool ca_file = true) {
    std::ofstream(admin_.path() + "/ardnames.conf") << names_ << more_names;
    std::ofstream net(admin_.path() + "/ardnet.conf");
    net << "ipc.directory = " << ipcdir_ << "\n";
    if (ca_file) net << "tls.ca_file = " << pki_->ca_file() << "\n";
    net << params;
  }

  std::unique_ptr<rt::process> spawn(bool trace = false) {
    rt::spawn_options o = rt::redori_options(work_.path(), admin_.path(), home_.path());
    o.env_changes["NLS_LANG"] = "AMERICAN_AMERICA.AL32UTF8";
    if (trace) {
      o.env_changes["KESTRAVIN_TRACE"] = "1";
      o.env_changes["KESTRAVIN_TRACE_DIR"] = trace_.path();
    }
    auto p = std::make_unique<rt::process>(rt::bin_path("redori"), o);
    EXPECT_EQ(p->read_until_prompt(), "");
    return p;
  }

  // The one trace log written so far, then removed for the next run.
  std::string take_log() {
    auto names = trace_.list();
    EXPECT_EQ(names.size(), 1u);
    std::string text;
    for (const auto& n : names) {
      text += slurp(trace_.path() + "/" + n);
      fs::remove(trace_.path() + "/" + n);
    }
    return text;
  }

  // A connect that must fail: the answer, a clean exit, and the trace log.
  std::string failed_connect(const std::string& line) {
    auto p = spawn(true);
    EXPECT_EQ(p->command(line), CONNECT_FAIL) << line;
    rt::expect_clean_exit(*p, "");
    return take_log();
  }

  rt::temp_dir admin_, home_, work_, trace_, certs_, sockets_;
  std::unique_ptr<rt::test_pki> pki_;
  std::unique_ptr<srvtest::Server> srv_;
  std::string cert_, ipcdir_, tls_port_, beqdata_, names_;
};

// The children of a process, from the kernel's list of them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// Whether a process is gone (reaped, or at least ended).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return all.empty() || (close != std::string::npos && close + 2 < all.size() &&
                         (all[close + 2] == 'Z' || all[close + 2] == 'X'));
}

// Waits for a process to end; gives up (and fails) only to stop a hang.
bool wait_ended(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (ended(pid)) return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(Transports, OneSessionGivesTheSameBytesOverEveryAdapter) {
  // Non-ASCII text, an updins block, both layouts, a result larger than any buffer.
  const std::vector<std::string> script = {
      "exec=CREATE TABLE tr (id NUMBER(6) PRIMARY KEY, name VARCHAR2(40))",
      "updins=*Itr\vID\vNAME;1\vÄrger über Öl "
      "€\x7f*Itr\vID\vNAME;2\vplain\x7f*Utr\v1\vID\vNAME;2\vrenamed",
      "exec=INSERT INTO tr WITH RECURSIVE c(x) AS (SELECT 3 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 6000) SELECT x, 'row ' || x FROM c",
      "exec=COMMIT",
      "exec=SELECT id, name FROM tr WHERE id < 6 ORDER BY id",
      "sexec=SELECT id, name FROM tr ORDER BY id",
      "sexec=3:4:SELECT id, name FROM tr ORDER BY id",
      "setmsg=2",
      "exec=SELECT COUNT(*) FROM tr",
      "setmsg=1",
  };
  struct Adapter {
    const char* alias;
  };
  const Adapter adapters[] = {{"tcp"}, {"ipc"}, {"tcps"}, {"beq"}, {"beqpipes"}};
  std::string reference;
  for (const Adapter& a : adapters) {
    SCOPED_TRACE(a.alias);
    const std::string alias = a.alias;
    std::string transcript;
    {
      auto p = spawn();
      ASSERT_EQ(p->command("connect demo/demo@" + alias), CONNECTED);
      pid_t child = -1;
      if (alias.starts_with("beq")) {
        const auto kids = children_of(p->pid());
        ASSERT_EQ(kids.size(), 1u);
        child = kids[0];
        EXPECT_EQ(::getpgid(child), child);  // a process group of its own
      }
      for (const auto& line : script) {
        const auto answer = p->command(line);
        ASSERT_TRUE(answer.has_value()) << line;
        transcript += "> " + line + "\n" + *answer;
      }
      // A break: the interrupt lands while an endless result streams; the call is
      // stopped, the logon closed, and redori ends cleanly.
      ASSERT_EQ(p->command("setflush=50"), "");
      ASSERT_TRUE(p->write("sexec=SELECT a.id FROM tr a, tr b\n"));
      ASSERT_TRUE(p->read_line().has_value());
      ASSERT_TRUE(p->signal(SIGINT));
      const auto rest = p->read_to_end();
      ASSERT_TRUE(rest.has_value());
      EXPECT_TRUE(rest->ends_with(CLOSED))
          << rest->substr(rest->size() - std::min<size_t>(rest->size(), 200));
      auto st = p->wait();
      ASSERT_TRUE(st.has_value());
      EXPECT_TRUE(st->exited && st->code == 0);
      EXPECT_EQ(p->stderr_text(), "");
      // The child ended with the session.
      if (child > 0) {
        EXPECT_TRUE(wait_ended(child));
      }
    }
    {
      // The server (or a new child) still serves after the break.
      auto p = spawn();
      ASSERT_EQ(p->command("connect demo/demo@" + alias), CONNECTED);
      EXPECT_EQ(p->command("sexec=SELECT COUNT(*) FROM tr"), "6000~|;\n");
      EXPECT_EQ(p->command("exec=DROP TABLE tr"), "");
      rt::expect_clean_exit(*p, CLOSED);
    }
    if (reference.empty())
      reference = transcript;
    else
      EXPECT_EQ(transcript, reference);
  }
  EXPECT_NE(reference.find("Ärger über Öl €"), std::string::npos);
  EXPECT_NE(reference.find("2~|renamed~|;"), std::string::npos) << reference.substr(0, 400);
}

// Each way's failures: redori answers "Error: Connection Fail." and ends cleanly; the
// trace log names the number and, where the transport knows more, the reason.
TEST_F(Transports, EachFailureIsAConnectFailWithItsReasonInTheTrace) {
  rt::test_pki other(certs_.path(), "other");
  const std::string expired = pki_->issue("expired", "DNS:localhost,IP:127.0.0.1", -7200, -3600);
  const std::string misnamed = pki_->issue("misnamed", "DNS:elsewhere.invalid", -60, 3600);
  // A server of its own with a TLS listener and the certificate given.
  auto tls_server = [&](const std::string& cert, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--tls-listen", "127.0.0.1:0", "--tls-cert",
                                     cert,           "--tls-key",   pki_->key_of(cert)};
    args.insert(args.end(), more.begin(), more.end());
    auto s = std::make_unique<srvtest::Server>(args);
    const auto line = s->proc().read_line();
    const std::string head = "listening on tcps:127.0.0.1:";
    EXPECT_TRUE(line && line->rfind(head, 0) == 0);
    return std::make_pair(std::move(s), line ? line->substr(head.size()) : "0");
  };
  auto [exp_srv, exp_port] = tls_server(expired);
  auto [name_srv, name_port] = tls_server(misnamed);
  auto [ca_srv, ca_port] = tls_server(cert_, {"--tls-client-ca", pki_->ca_file()});
  const std::string client = pki_->issue("client", "", -60, 3600);
  auto tcps = [](const std::string& host, const std::string& port) {
    return "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=" + host + ")(PORT=" + port + ")))";
  };
  const std::string stray = sockets_.path() + "/stray";
  fs::create_directory(stray);
  ::chmod(stray.c_str(), 0777);
  struct Case {
    int no;
    std::string params;   // ardnet.conf lines
    std::string target;   // after "connect demo/demo@"
    std::string number;   // ANS number in the trace
    std::string reason;   // text of the transport's own note, "" for none
    bool ca_file = true;  // the test CA's file among the settings
  };
  const Case cases[] = {
      {1, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=nobody-here)))", "12541", ""},
      {2, "ipc.directory = " + stray + "\n", "ipc", "12541", "may be written by others"},
      {3, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=../escape)))", "12533", ""},
      {4, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=PIGEON)(KEY=x)))", "12533", ""},
      // A child that ends at once, and one whose folder holds no database.
      {5, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(PROGRAM=/bin/false)(DATA=/tmp)))", "125", ""},
      {6, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(DATA=" + sockets_.path() + ")))", "125", ""},
      {7, "", "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(PROGRAM=/nonexistent/server)(DATA=/tmp)))",
       "125", ""},
      {8, "tls.ca_file = " + other.ca_file() + "\n", "tcps", "12588", "not trusted"},
      {9, "", tcps("localhost", exp_port), "12588", "certificate has expired"},
      {10, "", tcps("localhost", name_port), "12588", "not trusted"},
      {11, "", tcps("127.0.0.1", ca_port), "125", ""},
      // A folder of trusted certificates that holds another CA only.
      {12, "tls.ca_dir = " + other.hashed_dir() + "\n", "tcps", "12588", "not trusted", false},
      {13, "tls.ciphers = NO-SUCH-CIPHER\n", "tcps", "12588",
       "no usable cipher in tls.ciphers NO-SUCH-CIPHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    conf(c.params, "", c.ca_file);
    const std::string log = failed_connect("connect demo/demo@" + c.target);
    EXPECT_NE(log.find(":rc=" + c.number), std::string::npos) << log;
    if (!c.reason.empty()) {
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
  }
  // The same servers let in who passes the checks: verification off for the wrong
  // name, and a client certificate for the server that asks for one.
  struct Good {
    int no;
    std::string params, target;
    bool ca_file = true;
  };
  const Good good[] = {
      {1, "tls.verify = off\n", tcps("localhost", name_port)},
      {2, "tls.cert = " + client + "\ntls.key = " + pki_->key_of(client) + "\n",
       tcps("127.0.0.1", ca_port)},
      // The test CA found in a folder of trusted certificates instead of its file.
      {3, "tls.ca_dir = " + pki_->hashed_dir() + "\n", "tcps", false},
      {4, "tls.ciphers = ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305\n", "tcps"},
  };
  for (const Good& g : good) {
    SCOPED_TRACE("good " + std::to_string(g.no));
    conf(g.params, "", g.ca_file);
    auto p = spawn();
    EXPECT_EQ(p->command("connect demo/demo@" + g.target), CONNECTED);
    EXPECT_EQ(p->command("sexec=SELECT 1 FROM DUAL"), "1~|;\n");
    rt::expect_clean_exit(*p, CLOSED);
  }
}

// TLS on the IPv6 loopback: the server's certificate must name ::1, as a
// certificate for 127.0.0.1 and localhost does not.
TEST_F(Transports, TlsOnTheIpv6LoopbackChecksTheAddressInTheCertificate) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string v6 = pki_->issue("server6", "IP:::1", -60, 3600);
  struct Case {
    int no;
    std::string cert;
    bool connects;
  };
  const Case cases[] = {{1, v6, true}, {2, cert_, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    srvtest::Server s(
        {"--tls-listen", "[::1]:0", "--tls-cert", c.cert, "--tls-key", pki_->key_of(c.cert)});
    const auto line = s.proc().read_line();
    const std::string head = "listening on tcps:[::1]:";
    ASSERT_TRUE(line && line->rfind(head, 0) == 0) << line.value_or("<nothing>");
    const std::string target =
        "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=::1)(PORT=" + line->substr(head.size()) + ")))";
    conf("");
    if (c.connects) {
      auto p = spawn();
      EXPECT_EQ(p->command("connect demo/demo@" + target), CONNECTED);
      EXPECT_EQ(p->command("sexec=SELECT 'Grüße' FROM DUAL"), "Grüße~|;\n");
      rt::expect_clean_exit(*p, CLOSED);
    } else {
      const std::string log = failed_connect("connect demo/demo@" + target);
      EXPECT_NE(log.find(":rc=12588"), std::string::npos) << log;
    }
  }
}

// A connect without "@": the alias or descriptor of default.database, else a
// bequeathed server on default.data (or ~/.redori/data), else a connect failure
// whose reason is in the trace.
TEST_F(Transports, AConnectWithoutAtReachesTheDefaultDatabase) {
  const std::string home_data = home_.path() + "/.redori/data";
  struct Case {
    int no;
    std::string params;
    bool home_folder;  // ~/.redori/data holds a database
    std::string answer;
    std::string reason;
  };
  const Case cases[] = {
      {1, "", false, CONNECT_FAIL, "no default database"},
      {2, "default.database = tcp\n", false, CONNECTED, ""},
      {3, "default.database = ipc\n", false, CONNECTED, ""},
      {4, "default.data = " + beqdata_ + "\n", false, CONNECTED, ""},
      {5, "default.data = " + work_.path() + "/none\n", false, CONNECT_FAIL, "holds no database"},
      {6, "default.data = relative/folder\n", false, CONNECT_FAIL, "not an absolute path"},
      {7, "", true, CONNECTED, ""},
      // The alias wins over the folder.
      {8, "default.database = (DESCRIPTION=(ADDRESS=(PROTOCOL=IPC)(KEY=nobody-here)))\n", true,
       CONNECT_FAIL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.no));
    conf(c.params);
    if (c.home_folder && !fs::exists(home_data)) {
      fs::create_directories(home_.path() + "/.redori");
      fs::rename(init_folder(work_.path() + "/.."), home_data);
    }
    auto p = spawn(true);
    EXPECT_EQ(p->command("connect demo/demo"), c.answer);
    if (c.answer == CONNECTED) {
      EXPECT_EQ(p->command("sexec=SELECT 1 FROM DUAL"), "1~|;\n");
    }
    rt::expect_clean_exit(*p, c.answer == CONNECTED ? CLOSED : "");
    const std::string log = take_log();
    if (!c.reason.empty()) {
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
  }
}

// The bequeathed child never outlives its client, even one killed outright.
TEST_F(Transports, TheChildEndsWhenTheClientDies) {
  auto p = spawn();
  ASSERT_EQ(p->command("connect demo/demo@beq"), CONNECTED);
  const auto kids = children_of(p->pid());
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_TRUE(p->signal(SIGKILL));
  ASSERT_TRUE(p->wait().has_value());
  EXPECT_TRUE(wait_ended(kids[0]));
  // The folder is free again for the next session.
  auto q = spawn();
  EXPECT_EQ(q->command("connect demo/demo@beq"), CONNECTED);
  rt::expect_clean_exit(*q, CLOSED);
}

}  // namespace
