#include "client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace srvtest {

namespace rt = redori::test;

Server::Server(std::vector<std::string> options, const std::vector<std::string>& users) {
  data_ = dir_.path() + "/db";
  {
    rt::spawn_options o;
    o.args = {"init", "--data", data_};
    for (const std::string& u : users) o.args.insert(o.args.end(), {"--user", u});
    rt::process init(rt::bin_path("redori-server"), o);
    auto st = init.wait();
    if (!st || !st->exited || st->code != 0) throw std::runtime_error("init failed");
  }
  options_ = std::move(options);
  restart();
}

void Server::restart() {
  if (proc_) {
    proc_->signal(SIGTERM);
    proc_->wait();
  }
  std::vector<std::string> args = {"serve", "--data", data_, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), options_.begin(), options_.end());
  rt::spawn_options o;
  o.args = args;
  o.env_changes["ARDEN_HOME"] = rt::home_path();
  proc_ = std::make_unique<rt::process>(rt::bin_path("redori-server"), o);
  auto line = proc_->read_line();
  const std::string head = "listening on 127.0.0.1:";
  if (!line || line->rfind(head, 0) != 0) throw std::runtime_error("no listening line");
  port_ = std::stoi(line->substr(head.size()));
}

Server::~Server() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  proc_->wait();
  const std::string& err = proc_->stderr_text();
  if (err.find("runtime error") != std::string::npos || err.find("Sanitizer") != std::string::npos)
    ADD_FAILURE() << "redori-server reported:\n" << err;
}

std::string Server::descriptor() const {
  return "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=" + std::to_string(port_) +
         ")))";
}

namespace {

// The session layer's entries fill the two-task I/O vector directly.
void attach(Client& cl) {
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
  if (connected) nsclose(&c);
}

int Client::connect(const std::string& descriptor) {
  nainstall(&g);
  std::string data;
  if (nscall(&g, &c, descriptor, &data, 4096, nsopt{}) != 0) return c.err.ans;
  connected = true;
  attach(*this);
  ttcextalloc(h);
  h.flags |= HSTCON;
  return 0;
}

int Client::phase_a(const std::string& user, std::string& keytext) {
  std::array<ttcfld, 26> cs{};
  std::array<char, 4400> sd{};
  std::array<char, 33> key{};
  std::uint16_t keylen = 0;  // the width of the call's field: a wider one is wrong on big-endian
  cs[0] = ttcfld::src(user.data());
  cs[1] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[21] = ttcfld::dst(sd.data());
  cs[22] = ttcfld::num(sd.size());
  cs[23] = ttcfld::dst(key.data());
  cs[24] = ttcfld::num(key.size());
  cs[25] = ttcfld::dst(&keylen);
  const int e = call(82, cs);
  keytext.assign(key.data(), std::min<std::size_t>(keylen, key.size()));
  return e;
}

int Client::logon(const std::string& user, const std::string& password) {
  std::string keytext;
  if (int e = phase_a(user, keytext); e) return e;
  ztvkey v{};
  ztvovg(user, password, ztvdefkeys().verifier, v);
  ttcsk sk;
  if (int e = ztvokd(keytext, v, sk); e) return e;
  char pw[600];
  std::size_t pwl = 0;
  if (int e = ztvope(password, sk, pw, sizeof pw, &pwl); e) return e;
  std::array<ttcfld, 26> cs{};
  std::array<char, 4400> sd{};
  cs[0] = ttcfld::src(user.data());
  cs[1] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[2] = ttcfld::src(pw);
  cs[3] = ttcfld::num(static_cast<std::int64_t>(pwl));
  cs[21] = ttcfld::dst(sd.data());
  cs[22] = ttcfld::num(sd.size());
  return call(81, cs);
}

int Client::single(const std::string& user, const std::string& pw) {
  std::array<ttcfld, 26> cs{};
  cs[0] = ttcfld::src(user.data());
  cs[1] = ttcfld::num(static_cast<std::int64_t>(user.size()));
  cs[2] = ttcfld::src(pw.data());
  cs[3] = ttcfld::num(static_cast<std::int64_t>(pw.size()));
  return call(58, cs);
}

int Client::open(std::uint32_t& cursor) {
  std::array<ttcfld, 2> cs{};
  cs[0] = ttcfld::dst(&cursor);
  return call(2, cs);
}

int Client::parse(std::uint32_t cursor, const std::string& sql, dsbatch* batch) {
  std::array<ttcfld, 15> cs{};
  std::array<std::uint8_t, 8192> out{};
  std::uint32_t n = 0;
  cs[0] = ttcfld::num(0x01 | 0x20);
  cs[1] = ttcfld::num(cursor);
  cs[2] = ttcfld::src(sql.data());
  cs[3] = ttcfld::num(static_cast<std::int64_t>(sql.size()));
  cs[8] = ttcfld::dst(out.data());
  cs[9] = ttcfld::num(out.size());
  cs[10] = ttcfld::dst(&n);
  const int e = call(74, cs);
  if (batch && e == 0) {
    ttcrd r({out.data(), n});
    if (dsbget(r, *batch) != 0) return TTCEPROTO;
  }
  return e;
}

int Client::exec(std::uint32_t cursor, ttckpu* kpu) {
  std::array<ttcfld, 3> cs{};
  cs[0] = ttcfld::num(cursor);
  cs[1] = ttcfld::num(1);
  return call(4, cs, kpu);
}

int Client::fetch(std::uint32_t cursor, std::uint32_t rows, ttckpu& kpu) {
  std::array<ttcfld, 2> cs{};
  cs[0] = ttcfld::num(cursor);
  cs[1] = ttcfld::num(rows);
  kpu.rowsleft = rows;
  return call(5, cs, &kpu);
}

int Client::run(const std::string& sql) {
  std::uint32_t cur = 0;
  if (int e = open(cur); e) return e;
  int e = parse(cur, sql);
  if (e == 0) e = exec(cur);
  msg.assign(h.msgbuf(), h.msglen);
  rows = h.ret.rows;
  cmd = h.ret.cmd;
  std::array<ttcfld, 1> cs{ttcfld::num(cur)};
  call(8, cs);
  return e;
}

int Client::send_raw(const std::vector<std::uint8_t>& bytes) {
  return nioqsn(&c, bytes.data(), bytes.size(), true);
}

int Client::send_break() {
  return nioqbr(&c);
}

void Client::vanish() {
  nsclose(&c);
  connected = false;
}

int Defines::add(int type, std::size_t size) {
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
  return static_cast<int>(cols.size() - 1);
}

std::string Defines::text(int i) const {
  const Col& c = *cols[static_cast<std::size_t>(i)];
  std::string s(reinterpret_cast<const char*>(c.buf.data()), c.rlen);
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace srvtest
