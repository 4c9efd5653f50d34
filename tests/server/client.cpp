/*
 * Test helpers that drive redori-server. Server inits a data folder, on SQLite or in a fresh
 * PostgreSQL database when the run names a cluster, then starts serve on a loopback port taken
 * from its first output line; on destruction it stops the server, flags sanitizer reports and
 * drops the database. Client connects through the session layer and wires its I/O vector to it. It
 * then makes the logon, cursor and statement calls, each filling a field array and handing it to
 * call. Defines keeps the column buffers given to fetches, and dial opens a plain TCP socket.
 */
#include "client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace srvtest {

namespace rt = redori::test;

namespace {

// The throw-away PostgreSQL cluster of a run on PostgreSQL (see
// tests/support/pg_cluster.sh), or nullptr for SQLite.
const char* pg_socket_dir() {
  const char* dir = std::getenv("REDORI_TEST_PGHOST");
  // An unset or empty variable both mean a SQLite run.
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// Runs one of PostgreSQL's client programs as the cluster's role redori; its
// standard output into *out when asked for.
bool pg_tool(const std::string& tool, std::vector<std::string> args, std::string* out = nullptr) {
  rt::spawn_options o;
  o.args = std::move(args);
  o.env_changes["PGHOST"] = pg_socket_dir();
  o.env_changes["PGUSER"] = "redori";
  o.env_changes["PGPASSWORD"] = "redori-secret";
  o.env_changes["PGDATABASE"] = "postgres";
  const char* bin = std::getenv("REDORI_TEST_PGBIN");
  // The tools are taken from REDORI_TEST_PGBIN, or from /usr/bin when it is unset.
  rt::process p(std::string(bin ? bin : "/usr/bin") + "/" + tool, o);
  const auto text = p.read_to_end();
  if (out != nullptr) *out = text.value_or("");
  const auto st = p.wait();
  return text && st && st->exited && st->code == 0;
}

}  // namespace

Server::Server(std::vector<std::string> options, const std::vector<std::string>& users,
               Engine kind) {
  data_ = dir_.path() + "/db";
  std::vector<std::string> engine;
  if (const char* sock = kind == Engine::OfTheRun ? pg_socket_dir() : nullptr) {
    // Whether the cluster's socket for port 5432 exists decides if the cluster is up.
    if (std::filesystem::exists(std::string(sock) + "/.s.PGSQL.5432")) {
      static int serial = 0;
      // The process id and a per-process counter give each Server its own database: pid 4242's
      // second Server uses rt_4242_2.
      pgdb_ = "rt_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
      if (!pg_tool("createdb", {pgdb_})) throw std::runtime_error("createdb failed");
    } else {
      // The cluster could not be started: the run's notice says why, and the
      // test is reported skipped.
      std::printf("NOTICE: no PostgreSQL cluster at %s; the test is skipped\n", sock);
      std::fflush(stdout);
      throw std::runtime_error("no PostgreSQL");
    }
    engine = {"--engine", "postgresql", "--dsn",
              "host=" + std::string(sock) + " user=redori password=redori-secret dbname=" + pgdb_};
  }
  {
    rt::spawn_options o;
    o.args = {"init", "--data", data_};
    // Each user adds its own "--user u" pair to the arguments.
    for (const std::string& u : users) o.args.insert(o.args.end(), {"--user", u});
    o.args.insert(o.args.end(), engine.begin(), engine.end());
    rt::process init(rt::bin_path("redori-server"), o);
    auto st = init.wait();
    if (!st || !st->exited || st->code != 0)
      throw std::runtime_error("init failed: " + init.stderr_text());
  }
  // options_ is set before restart, which appends it to the serve arguments.
  options_ = std::move(options);
  restart();
}

bool Server::on_postgresql() {
  return pg_socket_dir() != nullptr;
}

std::vector<std::string> Server::psql(const std::string& query) const {
  std::string text;
  if (pgdb_.empty() ||
      !pg_tool("psql",
               {"-XAtq", "-v", "ON_ERROR_STOP=1", "-P", "null=NULL", "-d", pgdb_, "-c", query},
               &text)) {
    ADD_FAILURE() << "psql failed: " << query;
    return {};
  }
  std::vector<std::string> rows;
  // Splits the output at newlines; a trailing newline adds no empty row, so "a\nb\n" gives {"a",
  // "b"}.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    rows.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return rows;
}

void Server::restart() {
  // The running server is stopped and waited for first, so the folder's lock is free for the new
  // one.
  if (proc_) {
    proc_->signal(SIGTERM);
    proc_->wait();
  }
  std::vector<std::string> args = {"serve", "--data", data_, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), options_.begin(), options_.end());
  rt::spawn_options o;
  o.args = args;
  // The server's own language names the months in every session, whatever the
  // test's environment says.
  o.env_changes = {{"ARDEN_HOME", rt::home_path()},
                   {"NLS_LANG", std::nullopt},
                   {"NLS_DATE_FORMAT", std::nullopt},
                   {"NLS_DATE_LANGUAGE", std::nullopt}};
  proc_ = std::make_unique<rt::process>(rt::bin_path("redori-server"), o);
  auto line = proc_->read_line();
  const std::string head = "listening on 127.0.0.1:";
  if (!line || line->rfind(head, 0) != 0) throw std::runtime_error("no listening line");
  port_ = std::stoi(line->substr(head.size()));
}

Server::~Server() {
  if (proc_) {
    proc_->signal(SIGTERM);
    proc_->wait();
    const std::string& err = proc_->stderr_text();
    // Sanitizer and runtime-error reports in the server's standard error turn into a test failure.
    if (err.find("runtime error") != std::string::npos ||
        err.find("Sanitizer") != std::string::npos)
      ADD_FAILURE() << "redori-server reported:\n" << err;
  }
  // --force drops the database even while sessions remain on it.
  if (!pgdb_.empty()) pg_tool("dropdb", {"--force", pgdb_});
}

std::string Server::descriptor() const {
  return "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" + std::to_string(port_) +
         ")))";
}

namespace {

// The session layer's entries fill the two-task I/O vector directly.
void attach(Client& cl) {
  // The handle points at cl.c, so this runs only after nscall has filled that connection.
  niotniov& v = cl.h.iov;
  v.hdl = &cl.c;
  v.nioqsn = nioqsn;
  v.nioqrc = nioqrc;
  v.nioqwa = nioqwa;
  v.nioqbr = nioqbr;
  v.nioqts = nioqts;
  v.nioqrs = nioqrs;
  v.nioqds = nioqds;
  v.nioqfl = nioqfl;
}

}  // namespace

Client::~Client() {
  // vanish clears connected, so a connection it already closed is not closed twice.
  if (connected) nsclose(&c);
}

int Client::connect(const std::string& descriptor) {
  nainstall(&g);
  std::string data;
  // On failure the connection's ANS error code is returned, and the client stays unconnected.
  if (nscall(&g, &c, descriptor, &data, 4096, nsopt{}) != 0) return c.err.ans;
  connected = true;
  attach(*this);
  ttcextalloc(h);
  h.flags |= HSTCON;
  return 0;
}

// First phase of the two-call logon: sends the user name and gets back the session key text. The
// text is cut to the smaller of keylen and the buffer's size. The call's error is returned even
// though keytext is set either way.
int Client::phase_a(const std::string& user, std::string& keytext) {
  namespace f = ttcf::lon2;
  std::array<ttcfld, f::count> cs{};
  std::array<char, TTCSESSSZ> sd{};
  std::array<char, TTCKEYSZ> key{};
  std::uint16_t keylen = 0;  // the width of the call's field: a wider one is wrong on big-endian
  cs[f::user] = ttcfld::src(user.data());
  cs[f::userl] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[f::sess] = ttcfld::dst(sd.data());
  cs[f::sessl] = ttcfld::num(sd.size());
  cs[f::key] = ttcfld::dst(key.data());
  cs[f::keysz] = ttcfld::num(key.size());
  cs[f::keylen] = ttcfld::dst(&keylen);
  const int e = call(opi::logon_a, cs);
  keytext.assign(key.data(), std::min<std::size_t>(keylen, key.size()));
  return e;
}

// Builds the verifier from user, password and the default verifier key, derives the session key
// from it and the phase-one key text, and encrypts the password into pw. The second call then
// sends the encrypted password. A failing step returns its own code at once.
int Client::logon(const std::string& user, const std::string& password) {
  std::string keytext;
  if (int e = phase_a(user, keytext); e) return e;
  ztvkey v{};
  ztvovg(user, password, ztvdefkeys().verifier, v);
  ztvsk sk;
  if (int e = ztvokd(keytext, v, sk); e) return e;
  char pw[600];
  std::size_t pwl = 0;
  if (int e = ztvope(password, sk, pw, sizeof pw, &pwl); e) return e;
  namespace f = ttcf::lon2;
  std::array<ttcfld, f::count> cs{};
  std::array<char, TTCSESSSZ> sd{};
  cs[f::user] = ttcfld::src(user.data());
  cs[f::userl] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[f::pw] = ttcfld::src(pw);
  cs[f::pwl] = ttcfld::num(static_cast<std::int64_t>(pwl));
  cs[f::sess] = ttcfld::dst(sd.data());
  cs[f::sessl] = ttcfld::num(sd.size());
  return call(opi::logon_b, cs);
}

// One-call logon that sends the password as given, with no key exchange.
int Client::single(const std::string& user, const std::string& pw) {
  namespace f = ttcf::lon2;
  std::array<ttcfld, f::count> cs{};
  cs[f::user] = ttcfld::src(user.data());
  cs[f::userl] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[f::pw] = ttcfld::src(pw.data());
  cs[f::pwl] = ttcfld::num(static_cast<std::int64_t>(pw.size()));
  return call(opi::logon, cs);
}

int Client::open(std::uint32_t& cursor) {
  std::array<ttcfld, 2> cs{};
  cs[ttcf::ope::cursor] = ttcfld::dst(&cursor);
  // The server writes the new cursor number into cursor.
  return call(opi::open, cs);
}

// Parses with describe. The description is decoded into batch only when one is given and the call
// succeeded; a description that cannot be decoded gives TTCEPROTO. The reply may take up to 8192
// bytes.
int Client::parse(std::uint32_t cursor, const std::string& sql, dsbatch* batch) {
  namespace f = ttcf::al7;
  std::array<ttcfld, f::count> cs{};
  std::array<std::uint8_t, 8192> out{};
  std::uint32_t n = 0;
  cs[f::options] = ttcfld::num(ttcopt::parse | ttcopt::describe);
  cs[f::cursor] = ttcfld::num(cursor);
  cs[f::text] = ttcfld::src(sql.data());
  cs[f::textl] = ttcfld::num(static_cast<std::int64_t>(sql.size()));
  cs[f::out] = ttcfld::dst(out.data());
  cs[f::outsz] = ttcfld::num(out.size());
  cs[f::outlen] = ttcfld::dst(&n);
  const int e = call(opi::all7_parse, cs);
  if (batch && e == 0) {
    ttcrd r({out.data(), n});
    if (dsbget(r, *batch) != 0) return TTCEPROTO;
  }
  return e;
}

int Client::exec(std::uint32_t cursor, ttckpu* kpu) {
  std::array<ttcfld, 3> cs{};
  cs[ttcf::exe::cursor] = ttcfld::num(cursor);
  // Runs the statement for a single iteration; kpu is optional.
  cs[ttcf::exe::iters] = ttcfld::num(1);
  return call(opi::execute, cs, kpu);
}

int Client::fetch(std::uint32_t cursor, std::uint32_t rows, ttckpu& kpu) {
  std::array<ttcfld, 2> cs{};
  cs[ttcf::fch::cursor] = ttcfld::num(cursor);
  cs[ttcf::fch::rows] = ttcfld::num(rows);
  // rowsleft is set before the call so that it starts at the number of rows asked for.
  kpu.rowsleft = rows;
  return call(opi::fetch, cs, &kpu);
}

// Opens a cursor, parses and runs sql, and returns the first error. If open fails, nothing else is
// sent.
int Client::run(const std::string& sql) {
  std::uint32_t cur = 0;
  if (int e = open(cur); e) return e;
  int e = parse(cur, sql);
  if (e == 0) e = exec(cur);
  // The message, row count and command are copied from the handle before the cursor is closed; the
  // close's own result is ignored.
  msg.assign(h.msgbuf(), h.msglen);
  rows = h.ret.rows;
  cmd = h.ret.cmd;
  std::array<ttcfld, 1> cs{ttcfld::num(cur)};
  call(opi::close, cs);
  return e;
}

int Client::send_raw(const std::vector<std::uint8_t>& bytes) {
  return nioqsn(&c, bytes.data(), bytes.size(), true);
}

int Client::send_break() {
  return nioqbr(&c);
}

// Closes the connection without a logoff, and clears connected so the destructor does not close it
// again.
void Client::vanish() {
  nsclose(&c);
  connected = false;
}

int Defines::add(int type, std::size_t size) {
  // Each Col sits behind a unique_ptr, so the addresses of ind, rlen and rc given to upiacp stay
  // fixed as cols grows.
  auto col = std::make_unique<Col>();
  col->buf.resize(size);
  oac a;
  uac u;
  int method = 0;
  const int e = upiacp(2, col->buf.data(), static_cast<std::int64_t>(size), type, &col->ind,
                       &col->rlen, &col->rc, nullptr, 0, nullptr, 0, a, u, &method);
  if (e) throw std::runtime_error("upiacp " + std::to_string(e));
  dfl.add(u, a);
  cols.push_back(std::move(col));
  // Returns the new column's index, counted from 0.
  return static_cast<int>(cols.size() - 1);
}

// Takes rlen bytes from the buffer and drops one trailing NUL: a buffer "ab\0" with rlen 3 gives
// "ab".
std::string Defines::text(int i) const {
  const Col& c = *cols[static_cast<std::size_t>(i)];
  std::string s(reinterpret_cast<const char*>(c.buf.data()), c.rlen);
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A failing assertion here ends only this helper, not the calling test.
void logon(Client& c, const Server& s, const char* user, const char* pw) {
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  ASSERT_EQ(c.logon(user, pw), 0);
}

int dial(int port, bool nonblock) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A nonblocking connect may still be in progress (EINPROGRESS); the socket is returned then as
  // well. Any other failure closes it and gives -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace srvtest
