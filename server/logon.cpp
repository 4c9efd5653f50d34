// The logon: two phases (a session key under the user's verifier, then the
// password encrypted with it), or one phase with a clear or fallback-encrypted
// password when the server is told to take it. A logon failure says nothing
// about which names exist.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "server/conn.h"
#include "server/log.h"

namespace redori_server {
namespace {

std::atomic<std::uint32_t> session_ids{0};

}  // namespace

int Conn::Impl::on_logon(const Call& c) {
  const std::uint8_t fn = c.fn;
  const int e = fn == opi::logon_a ? phase_a(fn) : fn == opi::logon_b ? phase_b(fn) : single(fn);
  if (e != 0 && fn != opi::logon_a)  // the password's step; never the password itself
    logf("%s: logon of user %s failed (ARD-%05d)", slot.label().c_str(),
         printable(intext(ttcf::lon2::user)).c_str(), e);
  return answer(e);
}

std::string Conn::Impl::session_data() const {
  std::string d;
  auto put = [&](std::string_view s) {
    d.push_back(static_cast<char>(s.size() >> 8));
    d.push_back(static_cast<char>(s.size() & 0xFF));
    d.append(s);
  };
  put("SESSION_ID");
  put(std::to_string(sid));
  put("SERIAL_NUM");
  put("1");
  return d;
}

int Conn::Impl::verifier_of(std::string_view name, ztvkey& v) {
  std::vector<std::uint8_t> bytes;
  if (db.read_verifier(name, bytes) != 0 || bytes.size() != v.size()) return srvsql::kInvalidLogon;
  std::copy(bytes.begin(), bytes.end(), v.begin());
  return 0;
}

int Conn::Impl::phase_a(std::uint8_t fn) {
  if (opt.logon == Options::Logon::Single) return TTCENOMTH;
  if (opt.logon == Options::Logon::Fallback) {
    if (ver < TTCVCAPS) return srvsql::kInvalidLogon;
    return TTCEFALLBACK;
  }
  std::string name;
  if (kzsrcon(intext(ttcf::lon2::user), name) != 0) return srvsql::kInvalidLogon;
  // An unknown user gets a key all the same, so that phase A does not tell
  // which names exist; phase B refuses it.
  ztvkey v{};
  const bool known = verifier_of(name, v) == 0;
  if (!known && RAND_bytes(v.data(), static_cast<int>(v.size())) != 1) return srvsql::kInternal;
  sk = {};
  sk.kind = opt.key_kind;
  if (RAND_bytes(sk.key.data(), sk.kind == 1 ? 8 : 16) != 1) return srvsql::kInternal;
  std::string keytext;
  if (ztvoke(sk, v, keytext) != 0) return srvsql::kInternal;
  user = known ? name : std::string();
  have_key = true;
  const std::string sd = session_data();
  outb(ttcf::lon2::sess, sd.data(), sd.size());
  outb(ttcf::lon2::key, keytext.data(), keytext.size());
  outw(ttcf::lon2::keylen, static_cast<std::uint32_t>(keytext.size()));
  sendout(fn);
  return 0;
}

int Conn::Impl::finish_logon(std::uint8_t fn, const std::string& name, std::string_view password) {
  ztvkey stored{}, given{};
  if (name.empty() || verifier_of(name, stored) != 0) return srvsql::kInvalidLogon;
  if (ztvovg(name, password, opt.keys.verifier, given) != 0 || given != stored)
    return srvsql::kInvalidLogon;
  if (int e = db.open_session(sess); e) return e;
  sess->set_user(name);
  if (!slot.logged_on(printable(name))) {
    sess.reset();
    return srvsql::kMaxSessions;
  }
  nssetdeadline(&nc, std::chrono::steady_clock::time_point::max());
  sid = ++session_ids;
  dates.start(cset.global(), *sess);
  refresh_form();
  const std::string sd = session_data();
  outb(ttcf::lon2::sess, sd.data(), sd.size());
  sendout(fn);
  return 0;
}

int Conn::Impl::phase_b(std::uint8_t fn) {
  if (!have_key || opt.logon != Options::Logon::TwoPhase) return srvsql::kInvalidLogon;
  have_key = false;
  std::string name, password;
  if (kzsrcon(intext(ttcf::lon2::user), name) != 0 || name != user) return srvsql::kInvalidLogon;
  if (ztvopd(intext(ttcf::lon2::pw), sk, password) != 0) return srvsql::kInvalidLogon;
  return finish_logon(fn, name, password);
}

int Conn::Impl::single(std::uint8_t fn) {
  std::string name;
  if (kzsrcon(intext(ttcf::lon2::user), name) != 0) return srvsql::kInvalidLogon;
  // A clear password is in the client's set; an encrypted one was made
  // from the server's.
  const std::string_view given = intext(ttcf::lon2::pw);
  std::string password(opt.logon == Options::Logon::Fallback ? given
                                                             : cset.from_client(given, sqlbuf));
  if (opt.logon == Options::Logon::Fallback) {
    ztvsk fk;
    fk.kind = 1;
    std::copy(opt.keys.fallback.begin(), opt.keys.fallback.end(), fk.key.begin());
    if (ztvopd(password, fk, password) != 0) return srvsql::kInvalidLogon;
  } else if (opt.logon == Options::Logon::TwoPhase) {
    // A clear password on the wire is refused unless asked for.
    return TTCENOMTH;
  }
  return finish_logon(fn, name, password);
}

}  // namespace redori_server
