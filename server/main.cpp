// redori-server: "init" makes a database directory with its users, "serve"
// answers clients on a loopback address until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"

namespace {

constexpr const char* kUsage =
    "usage: redori-server init --data DIR --user NAME[/PASSWORD] [--user ...] [--script FILE]\n"
    "       redori-server serve --data DIR [--listen HOST:PORT] [options]\n"
    "\n"
    "init   creates DIR with the users given; a --user without /PASSWORD reads\n"
    "       the password from a line of standard input. Only verifiers are kept.\n"
    "       --script FILE runs its statements, one per line, and commits them.\n"
    "serve  serves DIR until SIGTERM or SIGINT (default --listen 127.0.0.1:1521;\n"
    "       port 0 picks a free port) and prints \"listening on HOST:PORT\".\n"
    "\n"
    "serve options:\n"
    "  --logon-timeout MS     bound on the whole way from accept to a finished logon\n"
    "                         (default 10000)\n"
    "  --idle-transaction-timeout MS\n"
    "                         a session idle with a transaction open that long is rolled\n"
    "                         back and ended (default 60000; 0: never)\n"
    "  --max-sessions N       logged-on connections at once (default 128)\n"
    "  --max-callers N        connections not logged on yet, apart from the sessions\n"
    "                         (default 32)\n"
    "\n"
    "serve options (to reach a client's other paths):\n"
    "  --max-version N        offer protocol versions N down to 1 (1..6, default 6)\n"
    "  --logon MODE           two-phase (default); single: phase A is answered 3115\n"
    "                         and the single-phase logon takes the password as given;\n"
    "                         fallback: phase A is answered 28037 and the single-phase\n"
    "                         logon takes the password encrypted under the fallback key\n"
    "  --session-key KIND     3des (default, 32 digits) or des (16 digits)\n"
    "  --connect MODE         accept (default), refuse, resend-once\n"
    "  --redirect HOST:PORT   answer every CONNECT with a REDIRECT there\n"
    "  --verifier-key HEX     the verifier key (16 hexadecimal digits)\n"
    "  --fallback-key HEX     the fixed single-DES key used after 28037\n";

int g_stop[2] = {-1, -1};

void on_signal(int) {
  const char b = 1;
  [[maybe_unused]] auto n = write(g_stop[1], &b, 1);
}

bool split_hostport(const std::string& s, std::string& host, int& port) {
  const auto c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  host = s.substr(0, c);
  try {
    std::size_t used = 0;
    port = std::stoi(s.substr(c + 1), &used);
    if (used != s.size() - c - 1 || port < 0 || port > 65535) return false;
  } catch (...) {
    return false;
  }
  return true;
}

// A whole number from lo to hi, written in decimal digits only.
bool number(const std::string& s, long lo, long hi, int& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long v = std::stol(s);
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "redori-server: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// One statement per line; empty lines and lines starting with "--" are skipped.
int run_script(srvsql::Database& db, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "redori-server: cannot read %s\n", file.c_str());
    return 1;
  }
  std::unique_ptr<srvsql::Session> s;
  std::unique_ptr<srvsql::Cursor> c;
  if (db.open_session(s) != 0 || s->open_cursor(c) != 0) return 1;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    int e = c->parse(line);
    if (e == 0) e = c->execute();
    while (e == 0 && c->stmt_type() == srvsql::kStmtSelect && c->fetch() == 0) {
    }
    if (e) {
      std::fprintf(stderr, "redori-server: %s line %d: ARD-%05d: %s\n", file.c_str(), n, e,
                   std::string(srvsql::error_text(e)).c_str());
      return 1;
    }
  }
  return s->commit() == 0 ? 0 : 1;
}

int init(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const redori_server::Options& opt) {
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::create(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot create %s: ARD-%05d: %s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str());
    return 1;
  }
  for (const std::string& u : users) {
    std::string name = u, password;
    if (const auto s = u.find('/'); s != std::string::npos) {
      name = u.substr(0, s);
      password = u.substr(s + 1);
    } else if (!std::getline(std::cin, password)) {
      std::fprintf(stderr, "redori-server: no password for %s on standard input\n", name.c_str());
      return 1;
    }
    ztvkey v{};
    int e = ztvovg(name, password, opt.keys.verifier, v);
    std::string norm;
    if (e == 0) e = kzsrcon(name, norm);
    if (e == 0) e = db->store_verifier(norm, v);
    if (e) {
      std::fprintf(stderr, "redori-server: cannot add user %s: ARD-%05d\n", name.c_str(), e);
      return 1;
    }
  }
  return script.empty() ? 0 : run_script(*db, script);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  if (cmd != "init" && cmd != "serve") return fail("unknown command " + cmd);
  redori_server::Options opt;
  std::string data;
  std::vector<std::string> users;
  std::string script;
  std::optional<std::string> vkey, fkey;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= args.size()) return fail("missing value after " + a);
    const std::string& v = args[++i];
    if (a == "--data") {
      data = v;
    } else if (a == "--user" && cmd == "init") {
      users.push_back(v);
    } else if (a == "--script" && cmd == "init") {
      script = v;
    } else if (a == "--listen" && cmd == "serve") {
      if (!split_hostport(v, opt.host, opt.port)) return fail("bad --listen " + v);
    } else if (a == "--logon-timeout" && cmd == "serve") {
      if (!number(v, 1, 3600000, opt.logon_timeout_ms)) return fail("bad --logon-timeout " + v);
    } else if (a == "--idle-transaction-timeout" && cmd == "serve") {
      if (!number(v, 0, 86400000, opt.idle_transaction_timeout_ms))
        return fail("bad --idle-transaction-timeout " + v);
    } else if (a == "--max-sessions" && cmd == "serve") {
      if (!number(v, 1, 4096, opt.max_sessions)) return fail("bad --max-sessions " + v);
    } else if (a == "--max-callers" && cmd == "serve") {
      if (!number(v, 1, 4096, opt.max_callers)) return fail("bad --max-callers " + v);
    } else if (a == "--max-version" && cmd == "serve") {
      if (v.size() != 1 || v[0] < '1' || v[0] > '6') return fail("bad --max-version " + v);
      opt.max_version = static_cast<std::uint8_t>(v[0] - '0');
    } else if (a == "--logon" && cmd == "serve") {
      if (v == "two-phase")
        opt.logon = redori_server::Options::Logon::TwoPhase;
      else if (v == "single")
        opt.logon = redori_server::Options::Logon::Single;
      else if (v == "fallback")
        opt.logon = redori_server::Options::Logon::Fallback;
      else
        return fail("bad --logon " + v);
    } else if (a == "--session-key" && cmd == "serve") {
      if (v == "des")
        opt.key_kind = 1;
      else if (v == "3des")
        opt.key_kind = 2;
      else
        return fail("bad --session-key " + v);
    } else if (a == "--connect" && cmd == "serve") {
      if (v == "accept")
        opt.connect = redori_server::Options::Connect::Accept;
      else if (v == "refuse")
        opt.connect = redori_server::Options::Connect::Refuse;
      else if (v == "resend-once")
        opt.connect = redori_server::Options::Connect::ResendOnce;
      else
        return fail("bad --connect " + v);
    } else if (a == "--redirect" && cmd == "serve") {
      std::string h;
      int p = 0;
      if (!split_hostport(v, h, p)) return fail("bad --redirect " + v);
      opt.connect = redori_server::Options::Connect::Redirect;
      opt.redirect_to = v;
    } else if (a == "--verifier-key") {
      vkey = v;
    } else if (a == "--fallback-key") {
      fkey = v;
    } else {
      return fail("unknown option " + a);
    }
  }
  if (data.empty()) return fail("--data is required");
  if (vkey || fkey) {
    const bool ok = ztvkeysload(
        [&](std::string_view n) -> std::optional<std::string> {
          if (n == "auth.verifier_key") return vkey;
          if (n == "auth.fallback_key") return fkey;
          return std::nullopt;
        },
        opt.keys);
    if (!ok) return fail("a key is not 16 hexadecimal digits");
  }
  if (cmd == "init") {
    if (users.empty()) return fail("init needs at least one --user");
    return init(data, users, script, opt);
  }

  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::open(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot open %s: ARD-%05d: %s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str());
    return 1;
  }
  if (pipe2(g_stop, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return redori_server::serve(*db, opt, g_stop[0]);
}
