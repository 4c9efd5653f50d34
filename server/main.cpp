// redori-server: "init" makes a database directory with its users, "serve"
// answers clients on a loopback address or an IPC KEY until SIGTERM or SIGINT,
// "pipe" answers one client on standard input and output, "user" adds, drops or
// changes the password of a user.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/admin.h"
#include "server/log.h"
#include "server/server.h"
#include "server/tlscert.h"

namespace {

// Printed by fail after each error message, and by --help ahead of kUsage.
constexpr const char* kSynopsis =
    "usage: redori-server init --data DIR --user NAME[/PASSWORD] [--user ...] [--script FILE]\n"
    "                          [--tls] [--engine sqlite|postgresql] [--dsn CONNINFO]\n"
    "       redori-server serve --data DIR [--listen HOST:PORT] [--ipc KEY] [options]\n"
    "       redori-server pipe --data DIR [--log FILE | --quiet]\n"
    "       redori-server user add|drop|password --data DIR NAME\n"
    "       redori-server --help | --version\n";

constexpr const char* kUsage =
    "\n"
    "init   creates DIR with the users given; a --user without /PASSWORD reads\n"
    "       the password from a line of standard input. Only verifiers are kept.\n"
    "       --script FILE runs its statements, one per line, and commits them.\n"
    "       --tls also makes a self-signed certificate and key (DIR/tls) for\n"
    "       trying --tls-listen out.\n"
    "       --engine postgresql --dsn CONNINFO keeps the data in that PostgreSQL\n"
    "       database (libpq's connection string; a password in it is kept in a\n"
    "       file of mode 0600 in DIR); the default engine is sqlite, in DIR.\n"
    "serve  serves DIR until SIGTERM or SIGINT (default --listen 127.0.0.1:1521;\n"
    "       port 0 picks a free port; none with --ipc alone) and prints one line\n"
    "       \"listening on ...\" for each listener.\n"
    "pipe   serves one session on standard input and output, then ends (a\n"
    "       client's bequeath connection starts it).\n"
    "user   adds a user, drops one or sets a new password; the password is one\n"
    "       line of standard input, or asked for without echo on a terminal.\n"
    "       Refused while a server serves DIR.\n"
    "\n"
    "serve options:\n"
    "  --ipc KEY              also answer on the IPC socket KEY (only it without --listen)\n"
    "  --ipc-dir DIR          the folder of IPC sockets (default /tmp/redori-ipc-UID)\n"
    "  --ipc-group            the IPC socket is open to the folder's group, not only its owner\n"
    "  --tls-listen HOST:PORT also answer TLS callers there (only them without --listen)\n"
    "  --tls-cert FILE        the server's certificate (PEM, with its chain)\n"
    "  --tls-key FILE         its private key (PEM)\n"
    "  --tls-client-ca FILE   every TLS caller must show a certificate this CA signed\n"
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
    "  --sdu N                largest session data unit granted, 512..32767 (default\n"
    "                         32767); a caller that offers less gets what it offered\n"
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

// The self-pipe that turns SIGTERM and SIGINT into something readable: both ends stay -1 until
// main creates the pipe, and the read end is what serve and serve_pipe wait on.
int g_stop[2] = {-1, -1};

// Only a one-byte write happens here, since write may be called from a signal handler. A failed
// write, such as on a full pipe, is ignored.
void on_signal(int) {
  const char b = 1;
  [[maybe_unused]] auto n = write(g_stop[1], &b, 1);
}

// HOST:PORT, or [IPV6]:PORT with the brackets taken off the host.
bool split_hostport(const std::string& s, std::string& host, int& port) {
  // The last colon splits off the port, so "[::1]:1521" gives host "[::1]" and port 1521. A colon
  // at index 0 would leave an empty host and is refused.
  const auto c = s.rfind(':');
  if (c == std::string::npos || c == 0) return false;
  host = s.substr(0, c);
  // The brackets are stripped only when both are there around at least one character: "[::1]"
  // becomes "::1", while "[]" and "[::1" are refused.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  try {
    std::size_t used = 0;
    port = std::stoi(s.substr(c + 1), &used);
    // Any characters stoi leaves unread fail the check: "1521x" reads 4 of 5 characters. Port 0 is
    // allowed and asks for a free port.
    if (used != s.size() - c - 1 || port < 0 || port > 65535) return false;
  } catch (...) {
    return false;
  }
  return true;
}

// A whole number from lo to hi, written in decimal digits only.
bool number(const std::string& s, long lo, long hi, int& out) {
  // Only digits are accepted, so signs and spaces are refused. At most nine digits keep the value
  // below 10^9, so stol never throws and the result fits an int. "007" reads as 7.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long v = std::stol(s);
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Exit status 2 marks a usage error; failures found after parsing return 1.
int fail(const std::string& what) {
  std::fprintf(stderr, "redori-server: %s\n%s(redori-server --help for the options)\n",
               what.c_str(), kSynopsis);
  return 2;
}

// Long option codes start at 256, above any single-byte character, so none can be mistaken for 'h'
// or for the '?' and ':' that getopt_long returns on errors.
enum Opt {
  kData = 256,
  kUser,
  kScript,
  kListen,
  kLogonTimeout,
  kIdleTx,
  kMaxSessions,
  kMaxCallers,
  kSdu,
  kMaxVersion,
  kLogon,
  kSessionKey,
  kConnect,
  kRedirect,
  kVerifierKey,
  kFallbackKey,
  kLog,
  kQuiet,
  kIpc,
  kIpcDir,
  kIpcGroup,
  kTls,
  kTlsListen,
  kTlsCert,
  kTlsKey,
  kTlsClientCa,
  kEngine,
  kDsn,
  kVersion
};

// The command an option belongs to; the others belong to both.
struct Owner {
  int opt;
  const char* cmd;
};
// An option's command list is a string of words separated by spaces. Options not listed here
// (--data, the two key options, --help, --version) are accepted with any command.
constexpr Owner kOwners[] = {
    {kUser, "init"},          {kScript, "init"},       {kListen, "serve"},
    {kLogonTimeout, "serve"}, {kIdleTx, "serve"},      {kMaxSessions, "serve"},
    {kMaxCallers, "serve"},   {kSdu, "serve"},         {kMaxVersion, "serve"},
    {kLogon, "serve"},        {kSessionKey, "serve"},  {kConnect, "serve"},
    {kRedirect, "serve"},     {kLog, "serve pipe"},    {kQuiet, "serve pipe"},
    {kIpc, "serve"},          {kIpcDir, "serve"},      {kIpcGroup, "serve"},
    {kTls, "init"},           {kTlsListen, "serve"},   {kTlsCert, "serve"},
    {kTlsKey, "serve"},       {kTlsClientCa, "serve"}, {kEngine, "init"},
    {kDsn, "init"},
};

// Whether cmd is one of the words of an owner's list.
bool owned_by(std::string_view list, const std::string& cmd) {
  // The loop walks the words of the list: for "serve pipe" and cmd "pipe", it tests "serve"
  // (0..5), then "pipe" (6..10), and matches. After the last word, at becomes size+1 and the loop
  // ends.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == cmd) return true;
    at = end + 1;
  }
  return false;
}

// The all-null entry at the end is the terminator that getopt_long needs.
const option kLong[] = {
    {"data", required_argument, nullptr, kData},
    {"user", required_argument, nullptr, kUser},
    {"script", required_argument, nullptr, kScript},
    {"listen", required_argument, nullptr, kListen},
    {"logon-timeout", required_argument, nullptr, kLogonTimeout},
    {"idle-transaction-timeout", required_argument, nullptr, kIdleTx},
    {"max-sessions", required_argument, nullptr, kMaxSessions},
    {"max-callers", required_argument, nullptr, kMaxCallers},
    {"sdu", required_argument, nullptr, kSdu},
    {"max-version", required_argument, nullptr, kMaxVersion},
    {"logon", required_argument, nullptr, kLogon},
    {"session-key", required_argument, nullptr, kSessionKey},
    {"connect", required_argument, nullptr, kConnect},
    {"redirect", required_argument, nullptr, kRedirect},
    {"verifier-key", required_argument, nullptr, kVerifierKey},
    {"fallback-key", required_argument, nullptr, kFallbackKey},
    {"log", required_argument, nullptr, kLog},
    {"quiet", no_argument, nullptr, kQuiet},
    {"ipc", required_argument, nullptr, kIpc},
    {"ipc-dir", required_argument, nullptr, kIpcDir},
    {"ipc-group", no_argument, nullptr, kIpcGroup},
    {"tls", no_argument, nullptr, kTls},
    {"tls-listen", required_argument, nullptr, kTlsListen},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"tls-client-ca", required_argument, nullptr, kTlsClientCa},
    {"engine", required_argument, nullptr, kEngine},
    {"dsn", required_argument, nullptr, kDsn},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Gives the long name for an option code, used in the message about a misplaced option. "?" is
// returned for a code with no long entry.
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

// argv[1] is the command. Options are parsed from argv+1, so the command takes the place of the
// program name that getopt_long skips.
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
  if (cmd != "init" && cmd != "serve" && cmd != "pipe" && cmd != "user") {
    // A first word starting with a dash is reported as an option and anything else as a command,
    // so "--data" before the command does not read as an unknown command.
    if (!cmd.empty() && cmd[0] == '-') return fail("unknown option " + cmd);
    return fail("unknown command " + cmd);
  }
  redori_server::Options opt;
  std::string data, script, logfile;
  bool quiet = false, listen_given = false, init_tls = false;
  std::vector<std::string> users;
  srvsql::EngineChoice engine;
  std::optional<std::string> vkey, fkey;
  opterr = 0;  // the messages are ours
  optind = 1;
  // getopt_long may reorder av so that words that are not options end up after the options; this
  // is what lets the words of the user command stand anywhere.
  const int n = argc - 1;
  char** av = argv + 1;
  for (;;) {
    const int prev = optind;
    // The leading ':' makes a missing value come back as ':' instead of '?', so the two errors get
    // their own messages.
    const int o = getopt_long(n, av, ":h", kLong, nullptr);
    if (o == -1) break;
    // The word as written, for the messages ("--data=x" names "--data").
    std::string word = prev < n ? av[prev] : "";
    if (const auto eq = word.find('='); eq != std::string::npos) word.resize(eq);
    if (o == '?') {
      // A short option letter is reported from optopt. Otherwise the unknown long option is named
      // as it was written.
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
    // Ownership is checked before the value is looked at, so "--listen" with init fails even when
    // its value is good. The message reads "--listen is an option of serve", or "... of serve and
    // pipe" for a list of two words.
    for (const Owner& w : kOwners) {
      if (w.opt != o || owned_by(w.cmd, cmd)) continue;
      std::string of = w.cmd;
      if (const auto sp = of.find(' '); sp != std::string::npos) of.replace(sp, 1, " and ");
      return fail("--" + std::string(name_of(o)) + " is an option of " + of);
    }
    // Options taking no value leave optarg null; v is then empty and unused.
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
        // listen_given records that --listen was written out, which decides below whether TCP
        // stays on next to --ipc or --tls-listen.
        if (!split_hostport(v, opt.host, opt.port)) return fail("bad --listen " + v);
        listen_given = true;
        break;
      case kIpc:
        // The key is 1 to 64 letters, digits, '.', '-' or '_'. Since '/' is never allowed and a
        // leading dot is refused, "." and ".." cannot be given.
        if (v.empty() || v.size() > 64 || v.front() == '.' ||
            v.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                std::string::npos)
          return fail("bad --ipc " + v + " (letters, digits, '.', '-', '_')");
        opt.ipc_key = v;
        break;
      case kIpcDir:
        // Only a leading '/' is checked; the rest of the path is taken as given.
        if (v.empty() || v.front() != '/') return fail("bad --ipc-dir " + v + " (not absolute)");
        opt.ipc_dir = v;
        break;
      case kIpcGroup:
        opt.ipc_group = true;
        break;
      case kTls:
        init_tls = true;
        break;
      case kTlsListen:
        if (!split_hostport(v, opt.tls_host, opt.tls_port)) return fail("bad --tls-listen " + v);
        break;
      case kTlsCert:
        opt.tls_cert = v;
        break;
      case kTlsKey:
        opt.tls_key = v;
        break;
      case kTlsClientCa:
        opt.tls_client_ca = v;
        break;
      case kLogonTimeout:
        // Between 1 ms and 3600000 ms, which is one hour. Zero is refused because this bounds the
        // whole logon.
        if (!number(v, 1, 3600000, opt.logon_timeout_ms)) return fail("bad --logon-timeout " + v);
        break;
      case kIdleTx:
        // Between 0 and 86400000 ms, which is one day, where 0 means never, as the usage text
        // says.
        if (!number(v, 0, 86400000, opt.idle_transaction_timeout_ms))
          return fail("bad --idle-transaction-timeout " + v);
        break;
      case kMaxSessions:
        if (!number(v, 1, 4096, opt.max_sessions)) return fail("bad --max-sessions " + v);
        break;
      case kMaxCallers:
        if (!number(v, 1, 4096, opt.max_callers)) return fail("bad --max-callers " + v);
        break;
      case kSdu:
        if (!number(v, 512, 32767, opt.sdu)) return fail("bad --sdu " + v + " (512..32767)");
        break;
      case kMaxVersion:
        // Exactly one digit from '1' to '6'; "06" and "7" are refused.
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
        // Kind 1 is DES and 2 is 3DES. The logon draws 8 random key bytes for kind 1 and 16
        // otherwise.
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
      // The host and port are parsed only to check them; the text is kept as written. Because
      // --connect also sets opt.connect, whichever of the two comes last decides it.
      case kRedirect: {
        std::string h;
        int p = 0;
        if (!split_hostport(v, h, p)) return fail("bad --redirect " + v);
        opt.connect = redori_server::Options::Connect::Redirect;
        opt.redirect_to = v;
        break;
      }
      case kVerifierKey:
        // Both keys are kept as text and checked only after all options are read, when ztvkeysload
        // parses them.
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
  // Up to two words, the action and the name, are taken for user. A third word, as in "user add
  // bob extra", is left over and refused just below.
  if (cmd == "user")
    while (optind < n && words.size() < 2) words.emplace_back(av[optind++]);
  // Every other command takes no words besides its options.
  if (optind < n) return fail(std::string("unexpected argument ") + av[optind]);
  if (cmd == "user") {
    if (words.empty()) return fail("user needs add, drop or password");
    if (words[0] != "add" && words[0] != "drop" && words[0] != "password")
      return fail("unknown user action " + words[0]);
    if (words.size() < 2) return fail("user " + words[0] + " needs a user name");
  }
  // Checked only after the user words, so a bad action is reported before a missing --data.
  if (data.empty()) return fail("--data is required");
  // The loader asks for each key by name. The lambda hands back the text given for the two known
  // names, or nothing for a key that was not given or a name it does not know.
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
    // The two conditions must agree: postgresql without --dsn, or --dsn with sqlite, makes them
    // differ and fails.
    if ((engine.kind == srvsql::EngineChoice::Kind::Postgresql) != !engine.dsn.empty())
      return fail("--dsn goes with --engine postgresql, and only with it");
    // A failed init returns its code. A successful one returns 0 at once unless --tls was given,
    // in which case the certificate is made next.
    if (const int rc = redori_server::init(data, users, script, engine, opt); rc != 0 || !init_tls)
      return rc;
    if (const std::string why = redori_server::make_tls_cert(data); !why.empty()) {
      std::fprintf(stderr, "redori-server: %s\n", why.c_str());
      return 1;
    }
    std::printf(
        "a self-signed certificate for localhost: %s/tls/cert.pem, its key: %s/tls/key.pem\n",
        data.c_str(), data.c_str());
    return 0;
  }
  if (cmd == "user") return redori_server::user_command(data, words[0], words[1], opt);
  // --ipc or --tls-listen alone turns plain TCP off, and an explicit --listen keeps it. tls_port
  // is read as the mark that --tls-listen was given.
  if ((!opt.ipc_key.empty() || opt.tls_port >= 0) && !listen_given) opt.listen_tcp = false;
  if (opt.tls_port >= 0 && opt.tls_cert.empty()) return fail("--tls-listen needs --tls-cert");
  if (opt.tls_port < 0 &&
      !(opt.tls_cert.empty() && opt.tls_key.empty() && opt.tls_client_ca.empty()))
    return fail("--tls-cert, --tls-key and --tls-client-ca need --tls-listen");

  // --quiet wins over --log: the file is then never opened.
  if (quiet) {
    redori_server::log_quiet();
  } else if (!logfile.empty()) {
    if (const int e = redori_server::log_to_file(logfile); e) {
      std::fprintf(stderr, "redori-server: cannot open %s: %s\n", logfile.c_str(),
                   std::strerror(e));
      return 1;
    }
  }
  // The data directory is locked before the database is opened; if the lock fails, main returns 1.
  if (!redori_server::lock_data(data)) return 1;
  std::unique_ptr<srvsql::Database> db;
  if (int e = srvsql::Database::open(data, srvsql::Limits{}, db); e) {
    std::fprintf(stderr, "redori-server: cannot open %s: ARD-%05d: %s%s\n", data.c_str(), e,
                 std::string(srvsql::error_text(e)).c_str(), redori_server::open_detail().c_str());
    return 1;
  }
  // The pipe is made before the handlers are installed, so on_signal never writes to a descriptor
  // of -1.
  if (pipe2(g_stop, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a peer that has gone fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  if (cmd == "pipe") return redori_server::serve_pipe(*db, opt, g_stop[0], data);
  return redori_server::serve(*db, opt, g_stop[0], data);
}
