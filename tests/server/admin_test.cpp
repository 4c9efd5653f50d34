// The operator's side of redori-server: its command line, its log, the lock on the
// data folder, a failed init that leaves nothing behind, and user administration.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client.h"
#include "support/process.h"
#include "upi/upi.h"

namespace {

namespace rt = redori::test;
namespace fs = std::filesystem;

// code is -1 unless the process exited normally.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs redori-server with ARDEN_HOME pointed at the test home. Any input goes to standard input,
// which is then always closed, so a command that reads a password sees end of input. Output is
// read to the end before the wait, and standard error is collected after it.
Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
  rt::spawn_options o;
  o.args = args;
  o.env_changes["ARDEN_HOME"] = rt::home_path();
  rt::process p(rt::bin_path("redori-server"), o);
  if (!input.empty()) p.write(input);
  p.close_stdin();
  Outcome r;
  // A failed read counts as empty output.
  r.out = p.read_to_end().value_or("");
  auto st = p.wait();
  // A failed wait, or an end by signal, counts as -1.
  r.code = st && st->exited ? st->code : -1;
  r.err = p.stderr_text();
  return r;
}

// Each case gives the arguments, the exit code, and a fragment expected in standard error and in
// standard output. Usage errors end with status 2; help and version end with 0.
TEST(ServerCommandLine, Cases) {
  struct Case {
    int n;
    std::vector<std::string> args;
    int code;
    std::string err;  // expected in standard error ("" : nothing)
    std::string out;  // expected in standard output
  };
  // Cases 2 and 3 show that an option given as --name=value is reported by name alone. Cases 17 to
  // 19 refuse an IPv6 address that lacks brackets or has empty ones.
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
      {20, {"serve", "--data", "d", "--ipc", "../x"}, 2, "bad --ipc ../x", ""},
      {21, {"serve", "--data", "d", "--ipc", ".hidden"}, 2, "bad --ipc .hidden", ""},
      {22,
       {"serve", "--data", "d", "--ipc-dir", "rel"},
       2,
       "bad --ipc-dir rel (not absolute)\n",
       ""},
      {23, {"pipe", "--data", "d", "--ipc", "k"}, 2, "--ipc is an option of serve\n", ""},
      {24, {"pipe", "--data", "d", "--listen", "x:1"}, 2, "--listen is an option of serve\n", ""},
      {25, {"init", "--data", "d", "--log", "f"}, 2, "--log is an option of serve and pipe\n", ""},
      {26, {"serve", "--data", "d", "--tls"}, 2, "--tls is an option of init\n", ""},
      {27,
       {"serve", "--data", "d", "--tls-listen", "127.0.0.1:0"},
       2,
       "--tls-listen needs --tls-cert\n",
       ""},
      {28,
       {"serve", "--data", "d", "--tls-cert", "c.pem"},
       2,
       "--tls-cert, --tls-key and --tls-client-ca need --tls-listen\n",
       ""},
      {29, {"serve", "--data", "d", "--tls-listen", "nohost"}, 2, "bad --tls-listen nohost\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.n));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    // An empty err means standard error must be wholly empty, not only free of some fragment.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // A usage error prints nothing on standard output.
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ServerLock, SecondServerOnTheFolderRefused) {
  srvtest::Server s;  // init and serve as the other tests do
  rt::spawn_options o;
  // The second server is started directly rather than through run, on the folder s already serves.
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
  // restart sends SIGTERM and waits before starting the new process, so the logon that follows
  // shows the lock was released.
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
    // The second statement names a table that does not exist, so the script fails after the first
    // one has run.
    f << "CREATE TABLE T (A NUMBER)\nINSERT INTO NO_SUCH_TABLE VALUES (1)\n";
  }
  Outcome r = run({"init", "--data", data, "--user", "scott/tiger", "--script", script});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ARD-"), std::string::npos) << r.err;
  // The folder did not exist before init, so after the failure it is gone as well.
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
  // The same folder now inits cleanly, so the failed runs left nothing in its way.
  r = run({"init", "--data", data, "--user", "scott/tiger", "--script", script});
  EXPECT_EQ(r.code, 0) << r.err;
}

// init --tls: a private, self-signed pair for localhost that a TLS listener takes.
TEST(ServerInit, TlsMakesAPrivateSelfSignedPairTheListenerTakes) {
  rt::temp_dir dir;
  const std::string data = dir.path() + "/db";
  const Outcome r = run({"init", "--data", data, "--user", "a/b", "--tls"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string cert = data + "/tls/cert.pem", key = data + "/tls/key.pem";
  EXPECT_NE(r.out.find(cert), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
  // Each file must have mode 0600 exactly: owner read and write, with no other bits.
  for (const std::string& f : {cert, key})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  // The certificate signs itself and names the loopback host.
  std::FILE* cf = std::fopen(cert.c_str(), "r");
  ASSERT_NE(cf, nullptr);
  X509* x = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  ASSERT_NE(x, nullptr);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  // The signature checks out against the certificate's own public key only if the certificate
  // signed itself.
  EXPECT_EQ(X509_verify(x, pub), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  // A name outside the certificate must not match, so the two matches above are not a certificate
  // that accepts every host.
  EXPECT_NE(X509_check_host(x, "example.invalid", 0, 0, nullptr), 1);
  X509_free(x);
  // The pair serves as it is.
  rt::spawn_options o;
  o.args = {"serve", "--data",    data, "--tls-listen", "127.0.0.1:0", "--tls-cert",
            cert,    "--tls-key", key,  "--quiet"};
  o.env_changes["ARDEN_HOME"] = rt::home_path();
  rt::process srv(rt::bin_path("redori-server"), o);
  const auto line = srv.read_line();
  // rfind with position 0 is a prefix test on the first line, which names the TLS listener.
  EXPECT_TRUE(line && line->rfind("listening on tcps:127.0.0.1:", 0) == 0) << line.value_or("");
  // On SIGTERM the server ends with status 0.
  srv.signal(SIGTERM);
  const auto st = srv.wait();
  EXPECT_TRUE(st && st->exited && st->code == 0);
  // A key that is not the certificate's is a start failure.
  const Outcome bad = run({"serve", "--data", data, "--tls-listen", "127.0.0.1:0", "--tls-cert",
                           cert, "--tls-key", cert});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("cannot listen on tcps:127.0.0.1:0"), std::string::npos) << bad.err;
}

// s already listens on its port, so a second server on another folder binds that same port and
// must report the system's reason, followed by the ANS error.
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
    // The wrong password is refused with 1017, and the connection then ends with no user logged
    // on.
    EXPECT_EQ(bad.logon("scott", "wrong-password"), 1017);
  }
  {
    srvtest::Client c;
    ASSERT_EQ(c.connect(s.descriptor()), 0);
    ASSERT_EQ(c.logon("scott", "tiger"), 0);
    EXPECT_EQ(c.run("SELECT * FROM NO_SUCH_TABLE"), 942);
    c.call0(opi::logoff);  // logoff
  }
  s.proc().signal(SIGTERM);
  s.proc().wait();
  const std::string& log = s.proc().stderr_text();
  // The first connection ends with user (none) because its logon failed; the second ends with user
  // SCOTT.
  for (const char* want : {"Z started: serving ", "connection 1 from 127.0.0.1:", " accepted\n",
                           ": logon of user scott failed (ARD-01017)\n",
                           "connection 2 from 127.0.0.1:", ": ARD-00942: ", "ended: user SCOTT, ",
                           "ended: user (none), ", "Z stopped\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  // Neither password may appear anywhere in the log.
  EXPECT_EQ(log.find("wrong-password"), std::string::npos);
  EXPECT_EQ(log.find("tiger"), std::string::npos);
}

TEST(ServerLog, QuietAndFile) {
  rt::temp_dir dir;
  const std::string logfile = dir.path() + "/server.log";
  {
    // The quiet server is stopped inside the block so that its log is checked before the second
    // server starts.
    srvtest::Server quiet({"--quiet"});
    quiet.proc().signal(SIGTERM);
    quiet.proc().wait();
    EXPECT_EQ(quiet.proc().stderr_text(), "");
  }
  srvtest::Server s({"--log", logfile});
  srvtest::Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  EXPECT_EQ(c.logon("scott", "tiger"), 0);
  c.call0(opi::logoff);
  s.proc().signal(SIGTERM);
  s.proc().wait();
  // With --log, standard error stays empty and the lines go to the file instead.
  EXPECT_EQ(s.proc().stderr_text(), "");
  std::ifstream f(logfile);
  // Reads the whole log file into one string.
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ended: user SCOTT"), std::string::npos) << text;
}

// The logon of user/password against a server of the folder: 0 or the error number.
int logon_on(srvtest::Server& s, const std::string& user, const std::string& password) {
  srvtest::Client c;
  if (const int e = c.connect(s.descriptor()); e) return e;
  return c.logon(user, password);
}

// The admin commands need the folder free, so the server is stopped first. The cases then run in
// order on the same folder, and a final restart checks the passwords left behind.
TEST(ServerUsers, Commands) {
  srvtest::Server s;
  const std::string data = s.data_dir();
  // While a server serves the folder, the users are not changed under it.
  Outcome r = run({"user", "add", "--data", data, "alice"}, "secret\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is in use by another server"), std::string::npos) << r.err;
  // Once the server has stopped, the folder's lock is free for the commands.
  s.proc().signal(SIGTERM);
  s.proc().wait();

  struct Case {
    int n;
    std::vector<std::string> args;  // after "user"; --data DATA is added
    std::string input;
    int code;
    std::string err;  // expected in standard error ("" : nothing)
  };
  // Each case sees the users the earlier ones left: case 2 finds alice from case 1, so names match
  // in any case, and case 12 finds carol already dropped by case 11. Case 10 takes only the first
  // line of input as the password.
  const Case cases[] = {
      {1, {"add", "alice"}, "secret\n", 0, ""},
      {2, {"add", "ALICE"}, "other\n", 1, "redori-server: user ALICE already exists\n"},
      {3, {"add", "bob"}, "\n", 1, "redori-server: an empty password is refused\n"},
      {4, {"add", "bob"}, "", 1, "no password for bob on standard input\n"},
      {5, {"drop", "bob"}, "", 1, "redori-server: no user bob\n"},
      {6, {"password", "nobody"}, "x\n", 1, "redori-server: no user nobody\n"},
      {7, {"password", "alice"}, "", 1, "no password for alice on standard input\n"},
      {8, {"password", "alice"}, "\n", 1, "an empty password is refused\n"},
      {9, {"password", "Alice"}, "n\xC3\xA9w pw\n", 0, ""},  // the name in any case
      {10, {"add", "carol"}, "c1\nignored\n", 0, ""},
      {11, {"drop", "carol"}, "", 0, ""},
      {12, {"drop", "carol"}, "", 1, "no user carol\n"},
      {13, {"add", "dave"}, "d\n", 0, ""},
      {14, {"add", "bad name!"}, "x\n", 1, "bad user name bad name!\n"},
      {15, {"frob", "alice"}, "", 2, "unknown user action frob\n"},
      {16, {"add"}, "", 2, "user add needs a user name\n"},
      {17, {}, "", 2, "user needs add, drop or password\n"},
      {18, {"add", "x", "y"}, "", 2, "unexpected argument y\n"},
      {19, {"add", "x", "--listen", "127.0.0.1:1"}, "", 2, "--listen is an option of serve\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.n));
    // --data and the folder come right after "user", ahead of the action and its arguments.
    std::vector<std::string> args = {"user", "--data", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args, c.input);
    EXPECT_EQ(r.code, c.code);
    // No user command writes to standard output, whether it succeeds or fails.
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // A folder that does not exist cannot be opened, and the command ends with status 1.
  r = run({"user", "add", "--data", data + "/none", "x"}, "x\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;

  s.restart();
  // alice has the new non-ASCII password from case 9, and the old one is refused; carol, dropped
  // in case 11, is refused too.
  EXPECT_EQ(logon_on(s, "alice", "n\xC3\xA9w pw"), 0);
  EXPECT_EQ(logon_on(s, "alice", "secret"), 1017);
  EXPECT_EQ(logon_on(s, "carol", "c1"), 1017);
  EXPECT_EQ(logon_on(s, "dave", "d"), 0);
  EXPECT_EQ(logon_on(s, "scott", "tiger"), 0);  // from init, untouched
}

// A logged-on user's SQL can neither read nor change the users' table. Every statement must fail,
// and the users must still log on afterwards.
TEST(ServerUsers, TableOutOfClientsReach) {
  srvtest::Server s;
  srvtest::Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  ASSERT_EQ(c.logon("scott", "tiger"), 0);
  // The users' table as each engine keeps it: SQLite's hidden table, the
  // table of PostgreSQL's schema "redori".
  const bool pg = srvtest::Server::on_postgresql();
  // The SQLite name is quoted because it contains '$'; the second statement tries the unquoted
  // spelling as well.
  const std::string users = pg ? "redori.users" : "\"redori$users\"";
  const std::string statements[] = {
      "SELECT * FROM " + users,
      pg ? "SELECT NAME FROM REDORI.USERS" : "SELECT NAME FROM REDORI$USERS",
      "SELECT COUNT(*) FROM DUAL WHERE EXISTS (SELECT 1 FROM " + users + ")",
      "UPDATE " + users + " SET VERIFIER = X'00'",
      "DELETE FROM " + users,
      "INSERT INTO " + users + " VALUES ('EVE', X'0011223344556677')",
      "DROP TABLE " + users,
      "ALTER TABLE " + users + " RENAME TO U2",
      "CREATE INDEX UX ON " + users + " (VERIFIER)",
      pg ? "CREATE TABLE redori.users2 (A NUMBER)" : "CREATE TABLE \"redori$users2\" (A NUMBER)",
      "CREATE TRIGGER TX AFTER INSERT ON " + users + " BEGIN SELECT 1; END",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    EXPECT_NE(c.run(sql), 0);
  }
  // The plain select is refused with 1031 in particular.
  EXPECT_EQ(c.run("SELECT * FROM " + users), 1031);
  c.call0(opi::logoff);
  // The users are as they were.
  EXPECT_EQ(logon_on(s, "scott", "tiger"), 0);
  EXPECT_EQ(logon_on(s, "demo", "demo"), 0);
}

TEST(ServerUsers, OlderUsersFileMigratedOnce) {
  if (srvtest::Server::on_postgresql())
    GTEST_SKIP() << "an older server's directory is always SQLite's";
  // The folder is inited with demo as its only user, so scott can come only from the file written
  // below.
  srvtest::Server s({}, {"demo/demo"});
  s.proc().signal(SIGTERM);
  s.proc().wait();
  // The file an older server kept: one line per user, the verifier in hexadecimal.
  ztvkey v{};
  // The verifier is made from the name SCOTT, the password and the default verifier key; a result
  // of 0 is required.
  ASSERT_EQ(ztvovg("SCOTT", "tiger", ztvdefkeys().verifier, v), 0);
  std::string line = "SCOTT ";
  // Each byte becomes two uppercase hexadecimal digits, high nibble first: 0x3A gives "3A".
  for (const std::uint8_t b : v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    line += hex[b >> 4];
    line += hex[b & 15];
  }
  const fs::path folder = s.data_dir();
  {
    std::ofstream f(folder / "users");
    f << line << "\n";
  }
  s.restart();
  EXPECT_EQ(logon_on(s, "scott", "tiger"), 0);
  EXPECT_EQ(logon_on(s, "demo", "demo"), 0);
  // After the migration the old file is renamed rather than kept under its old name.
  EXPECT_FALSE(fs::exists(folder / "users"));
  EXPECT_TRUE(fs::exists(folder / "users.migrated"));
  s.proc().signal(SIGTERM);
  s.proc().wait();
  // Dropped after the migration, the user stays dropped.
  EXPECT_EQ(run({"user", "drop", "--data", folder.string(), "scott"}).code, 0);
  s.restart();
  // scott stays dropped after the restart, so the renamed file is not migrated again.
  EXPECT_EQ(logon_on(s, "scott", "tiger"), 1017);
}

}  // namespace
