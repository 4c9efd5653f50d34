// redori-server: "init" makes a database directory with its users, "serve"
// answers clients on a loopback address until SIGTERM or SIGINT, "user" adds,
// drops or changes the password of a user.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "server/log.h"
#include "server/server.h"

namespace {

constexpr const char* kSynopsis =
    "usage: redori-server init --data DIR --user NAME[/PASSWORD] [--user ...] [--script FILE]\n"
    "                          [--engine sqlite|postgresql] [--dsn CONNINFO]\n"
    "       redori-server serve --data DIR [--listen HOST:PORT] [options]\n"
    "       redori-server user add|drop|password --data DIR NAME\n"
    "       redori-server --help | --version\n";

constexpr const char* kUsage =
    "\n"
    "init   creates DIR with the users given; a --user without /PASSWORD reads\n"
    "       the password from a line of standard input. Only verifiers are kept.\n"
    "       --script FILE runs its statements, one per line, and commits them.\n"
    "       --engine postgresql --dsn CONNINFO keeps the data in that PostgreSQL\n"
    "       database (libpq's connection string; a password in it is kept in a\n"
    "       file of mode 0600 in DIR); the default engine is sqlite, in DIR.\n"
    "serve  serves DIR until SIGTERM or SIGINT (default --listen 127.0.0.1:1521;\n"
    "       port 0 picks a free port) and prints \"listening on HOST:PORT\".\n"
    "user   adds a user, drops one or sets a new password; the password is one\n"
    "       line of standard input, or asked for without echo on a terminal.\n"
    "       Refused while a server serves DIR.\n"
    "\n"
    "serve options:\n"
    "  --log FILE             the operator's log goes to FILE (appended), not standard error\n"
    "  --quiet                no operator's log\n"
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

// HOST:PORT, or [IPV6]:PORT with the brackets taken off the host.
bool split_hostport(const std::string& s, std::string& host, int& port) {
  const auto c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  host = s.substr(0, c);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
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
  std::fprintf(stderr, "redori-server: %s\n%s(redori-server --help for the options)\n",
               what.c_str(), kSynopsis);
  return 2;
}

// The data folder belongs to one server at a time: the lock is held, through this
// descriptor, until the process ends.
bool lock_data(const std::string& data) {
  const std::string path = data + "/lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "redori-server: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      std::fprintf(stderr, "redori-server: %s is in use by another server\n", data.c_str());
    else
      std::fprintf(stderr, "redori-server: cannot lock %s: %s\n", path.c_str(),
                   std::strerror(errno));
    ::close(fd);
    return false;
  }
  return true;
}

// One line of standard input; on a terminal, asked for with the echo off.
bool read_password(const std::string& name, std::string& out) {
  if (!::isatty(STDIN_FILENO)) return static_cast<bool>(std::getline(std::cin, out));
  termios old{};
  const bool got = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (got) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fprintf(stderr, "Password for %s: ", name.c_str());
  std::fflush(stderr);
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (got) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputc('\n', stderr);
  return ok;
}

// user add|drop|password: one committed change to the users' table. The folder's
// lock is taken as serve takes it, so a running server is never changed under it.
int user_command(const std::string& data, const std::string& action, const std::string& name,
                 const redori_server::Options& opt) {
  std::string norm;
  if (kzsrcon(name, norm) != 0 || !srvsql::Database::valid_user_name(norm)) {
    std::fprintf(stderr, "redori-server: bad user name %s\n", name.c_str());
    return 1;
  }
  if (!lock_data(data)) return 1;
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::open(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot open %s: ARD-%05d: %s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str());
    return 1;
  }
  int e = 0;
  if (action == "drop") {
    e = db->drop_user(norm);
  } else {
    // Before asking for a password, so that a mistake costs none.
    std::vector<std::uint8_t> old;
    const bool known = db->read_verifier(norm, old) == 0;
    if (action == "add" && known) {
      std::fprintf(stderr, "redori-server: user %s already exists\n", name.c_str());
      return 1;
    }
    if (action == "password" && !known) {
      std::fprintf(stderr, "redori-server: no user %s\n", name.c_str());
      return 1;
    }
    std::string password;
    if (!read_password(name, password)) {
      std::fprintf(stderr, "redori-server: no password for %s on standard input\n", name.c_str());
      return 1;
    }
    if (password.empty()) {
      std::fprintf(stderr, "redori-server: an empty password is refused\n");
      return 1;
    }
    ztvkey v{};
    e = ztvovg(name, password, opt.keys.verifier, v);
    if (e == 0)
      e = db->store_verifier(
          norm, v,
          action == "add" ? srvsql::Database::Store::New : srvsql::Database::Store::Existing);
  }
  if (e == srvsql::kNameInUse) {
    std::fprintf(stderr, "redori-server: user %s already exists\n", name.c_str());
    return 1;
  }
  if (e == srvsql::kInvalidLogon) {
    std::fprintf(stderr, "redori-server: no user %s\n", name.c_str());
    return 1;
  }
  if (e) {
    std::fprintf(stderr, "redori-server: cannot %s user %s: ARD-%05d: %s\n", action.c_str(),
                 name.c_str(), e, std::string(srvsql::error_text(e)).c_str());
    return 1;
  }
  return 0;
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

// The engine's own words after the number, when it has any.
std::string open_detail() {
  const std::string d = srvsql::Database::last_open_detail();
  return d.empty() ? d : " (" + d + ")";
}

int fill(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const srvsql::EngineChoice& engine, const redori_server::Options& opt) {
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::create(data, srvsql::Limits{}, engine, db); e) {
    std::fprintf(stderr, "redori-server: cannot create %s: ARD-%05d: %s%s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str(), open_detail().c_str());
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
      std::fprintf(stderr, "redori-server: cannot add user %s: ARD-%05d: %s\n", name.c_str(), e,
                   std::string(srvsql::error_text(e)).c_str());
      return 1;
    }
  }
  return script.empty() ? 0 : run_script(*db, script);
}

// A failed init takes back what it made, so that the same command can be run again:
// the folder when it made it, else the files of the database.
int init(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const srvsql::EngineChoice& engine, const redori_server::Options& opt) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::exists(data, ec);
  if (existed &&
      (fs::exists(fs::path(data) / "redori.db", ec) || fs::exists(fs::path(data) / "users", ec) ||
       fs::exists(fs::path(data) / "engine", ec))) {
    std::fprintf(stderr, "redori-server: %s already holds a database\n", data.c_str());
    return 1;
  }
  const int rc = fill(data, users, script, engine, opt);
  if (rc == 0) return 0;
  if (!existed) {
    fs::remove_all(data, ec);
  } else {
    for (const char* f :
         {"redori.db", "redori.db-wal", "redori.db-shm", "users", "engine", "pgpass"})
      fs::remove(fs::path(data) / f, ec);
  }
  return rc;
}

enum Opt {
  kData = 256,
  kUser,
  kScript,
  kListen,
  kLogonTimeout,
  kIdleTx,
  kMaxSessions,
  kMaxCallers,
  kMaxVersion,
  kLogon,
  kSessionKey,
  kConnect,
  kRedirect,
  kVerifierKey,
  kFallbackKey,
  kLog,
  kQuiet,
  kEngine,
  kDsn,
  kVersion
};

// The command an option belongs to; the others belong to both.
struct Owner {
  int opt;
  const char* cmd;
};
constexpr Owner kOwners[] = {
    {kUser, "init"},    {kScript, "init"},       {kListen, "serve"},     {kLogonTimeout, "serve"},
    {kIdleTx, "serve"}, {kMaxSessions, "serve"}, {kMaxCallers, "serve"}, {kMaxVersion, "serve"},
    {kLogon, "serve"},  {kSessionKey, "serve"},  {kConnect, "serve"},    {kRedirect, "serve"},
    {kLog, "serve"},    {kQuiet, "serve"},       {kEngine, "init"},      {kDsn, "init"},
};

const option kLong[] = {
    {"data", required_argument, nullptr, kData},
    {"user", required_argument, nullptr, kUser},
    {"script", required_argument, nullptr, kScript},
    {"listen", required_argument, nullptr, kListen},
    {"logon-timeout", required_argument, nullptr, kLogonTimeout},
    {"idle-transaction-timeout", required_argument, nullptr, kIdleTx},
    {"max-sessions", required_argument, nullptr, kMaxSessions},
    {"max-callers", required_argument, nullptr, kMaxCallers},
    {"max-version", required_argument, nullptr, kMaxVersion},
    {"logon", required_argument, nullptr, kLogon},
    {"session-key", required_argument, nullptr, kSessionKey},
    {"connect", required_argument, nullptr, kConnect},
    {"redirect", required_argument, nullptr, kRedirect},
    {"verifier-key", required_argument, nullptr, kVerifierKey},
    {"fallback-key", required_argument, nullptr, kFallbackKey},
    {"log", required_argument, nullptr, kLog},
    {"quiet", no_argument, nullptr, kQuiet},
    {"engine", required_argument, nullptr, kEngine},
    {"dsn", required_argument, nullptr, kDsn},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

const char* name_of(int o) {
  for (const option& l : kLong)
    if (l.name && l.val == o) return l.name;
  return "?";
}

void help() {
  std::fputs(kSynopsis, stdout);
  std::fputs(kUsage, stdout);
}

void version() {
  std::printf("redori-server %s\n", REDORI_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("no command");
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    help();
    return 0;
  }
  if (cmd == "--version") {
    version();
    return 0;
  }
  if (cmd != "init" && cmd != "serve" && cmd != "user") {
    if (!cmd.empty() && cmd[0] == '-') return fail("unknown option " + cmd);
    return fail("unknown command " + cmd);
  }
  redori_server::Options opt;
  std::string data, script, logfile;
  bool quiet = false;
  std::vector<std::string> users;
  std::optional<std::string> vkey, fkey;
  srvsql::EngineChoice engine;
  opterr = 0;  // the messages are ours
  optind = 1;
  const int n = argc - 1;
  char** av = argv + 1;
  for (;;) {
    const int prev = optind;
    const int o = getopt_long(n, av, ":h", kLong, nullptr);
    if (o == -1) break;
    // The word as written, for the messages ("--data=x" names "--data").
    std::string word = prev < n ? av[prev] : "";
    if (const auto eq = word.find('='); eq != std::string::npos) word.resize(eq);
    if (o == '?') {
      if (optopt != 0 && optopt < 256)
        return fail(std::string("unknown option -") + static_cast<char>(optopt));
      return fail("unknown option " + word);
    }
    if (o == ':') return fail("missing value after " + word);
    if (o == 'h') {
      help();
      return 0;
    }
    if (o == kVersion) {
      version();
      return 0;
    }
    for (const Owner& w : kOwners)
      if (w.opt == o && cmd != w.cmd)
        return fail("--" + std::string(name_of(o)) + " is an option of " + w.cmd);
    const std::string v = optarg ? optarg : "";
    switch (o) {
      case kData:
        data = v;
        break;
      case kUser:
        users.push_back(v);
        break;
      case kScript:
        script = v;
        break;
      case kListen:
        if (!split_hostport(v, opt.host, opt.port)) return fail("bad --listen " + v);
        break;
      case kLogonTimeout:
        if (!number(v, 1, 3600000, opt.logon_timeout_ms)) return fail("bad --logon-timeout " + v);
        break;
      case kIdleTx:
        if (!number(v, 0, 86400000, opt.idle_transaction_timeout_ms))
          return fail("bad --idle-transaction-timeout " + v);
        break;
      case kMaxSessions:
        if (!number(v, 1, 4096, opt.max_sessions)) return fail("bad --max-sessions " + v);
        break;
      case kMaxCallers:
        if (!number(v, 1, 4096, opt.max_callers)) return fail("bad --max-callers " + v);
        break;
      case kMaxVersion:
        if (v.size() != 1 || v[0] < '1' || v[0] > '6') return fail("bad --max-version " + v);
        opt.max_version = static_cast<std::uint8_t>(v[0] - '0');
        break;
      case kLogon:
        if (v == "two-phase")
          opt.logon = redori_server::Options::Logon::TwoPhase;
        else if (v == "single")
          opt.logon = redori_server::Options::Logon::Single;
        else if (v == "fallback")
          opt.logon = redori_server::Options::Logon::Fallback;
        else
          return fail("bad --logon " + v);
        break;
      case kSessionKey:
        if (v == "des")
          opt.key_kind = 1;
        else if (v == "3des")
          opt.key_kind = 2;
        else
          return fail("bad --session-key " + v);
        break;
      case kConnect:
        if (v == "accept")
          opt.connect = redori_server::Options::Connect::Accept;
        else if (v == "refuse")
          opt.connect = redori_server::Options::Connect::Refuse;
        else if (v == "resend-once")
          opt.connect = redori_server::Options::Connect::ResendOnce;
        else
          return fail("bad --connect " + v);
        break;
      case kRedirect: {
        std::string h;
        int p = 0;
        if (!split_hostport(v, h, p)) return fail("bad --redirect " + v);
        opt.connect = redori_server::Options::Connect::Redirect;
        opt.redirect_to = v;
        break;
      }
      case kVerifierKey:
        vkey = v;
        break;
      case kFallbackKey:
        fkey = v;
        break;
      case kLog:
        if (v.empty()) return fail("bad --log (empty)");
        logfile = v;
        break;
      case kQuiet:
        quiet = true;
        break;
      case kEngine:
        if (v == "sqlite")
          engine.kind = srvsql::EngineChoice::Kind::Sqlite;
        else if (v == "postgresql")
          engine.kind = srvsql::EngineChoice::Kind::Postgresql;
        else
          return fail("bad --engine " + v);
        break;
      case kDsn:
        engine.dsn = v;
        break;
      default:
        return fail("unknown option " + word);
    }
  }
  // The user command's words, in order, wherever the options stood among them.
  std::vector<std::string> words;
  if (cmd == "user")
    while (optind < n && words.size() < 2) words.emplace_back(av[optind++]);
  if (optind < n) return fail(std::string("unexpected argument ") + av[optind]);
  if (cmd == "user") {
    if (words.empty()) return fail("user needs add, drop or password");
    if (words[0] != "add" && words[0] != "drop" && words[0] != "password")
      return fail("unknown user action " + words[0]);
    if (words.size() < 2) return fail("user " + words[0] + " needs a user name");
  }
  if (data.empty()) return fail("--data is required");
  if (vkey || fkey) {
    const bool ok = ztvkeysload(
        [&](std::string_view nm) -> std::optional<std::string> {
          if (nm == "auth.verifier_key") return vkey;
          if (nm == "auth.fallback_key") return fkey;
          return std::nullopt;
        },
        opt.keys);
    if (!ok) return fail("a key is not 16 hexadecimal digits");
  }
  if (cmd == "init") {
    if (users.empty()) return fail("init needs at least one --user");
    if ((engine.kind == srvsql::EngineChoice::Kind::Postgresql) != !engine.dsn.empty())
      return fail("--dsn goes with --engine postgresql, and only with it");
    return init(data, users, script, engine, opt);
  }
  if (cmd == "user") return user_command(data, words[0], words[1], opt);

  if (quiet) {
    redori_server::log_quiet();
  } else if (!logfile.empty()) {
    if (const int e = redori_server::log_to_file(logfile); e) {
      std::fprintf(stderr, "redori-server: cannot open %s: %s\n", logfile.c_str(),
                   std::strerror(e));
      return 1;
    }
  }
  if (!lock_data(data)) return 1;
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::open(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot open %s: ARD-%05d: %s%s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str(), open_detail().c_str());
    return 1;
  }
  if (pipe2(g_stop, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return redori_server::serve(*db, opt, g_stop[0], data);
}
