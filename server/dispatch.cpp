// Calls routed by function code through one table: a call the server learns is
// its entry in the two-task layer's function table (what kind of call it is)
// and one entry here (its handler). What a call needs before the handler runs
// (a logon or none, a cursor) and whether a break may stop it come from those
// two. The calls that need no cursor are answered here too.
#include <array>
#include <string>

#include "server/conn.h"

namespace redori_server {

struct Route {
  int (Conn::Impl::*run)(const Call&) = nullptr;
  bool cursor = false;          // runs on the cursor its call structure names
  bool closed_is_done = false;  // a closed cursor number is answered as done
};

namespace {

constexpr std::string_view kBanner = "Redori reference server 8.1.0";
constexpr std::uint32_t kVersion = 0x08100000;

using Handler = int (Conn::Impl::*)(const Call&);

constexpr std::array<Route, opi::maxfn + 1> routes() {
  std::array<Route, opi::maxfn + 1> t{};
  using I = Conn::Impl;
  auto set = [&](std::initializer_list<std::uint8_t> fns, Handler h, bool cursor = false) {
    for (std::uint8_t fn : fns) t[fn] = {h, cursor, false};
  };
  set({opi::logon, opi::logon_b, opi::logon_a}, &I::on_logon);
  set({opi::version_short, opi::version}, &I::on_version);
  set({opi::message}, &I::on_error_text);
  set({opi::logoff}, &I::on_logoff);
  set({opi::autocommit_on, opi::autocommit_off}, &I::on_autocommit);
  set({opi::commit}, &I::on_commit);
  set({opi::rollback}, &I::on_rollback);
  set({opi::open}, &I::on_open);
  set({opi::close}, &I::on_close, true);
  t[opi::close].closed_is_done = true;
  set({opi::cancel}, &I::on_cancel, true);
  set({opi::parse, opi::parse_alt, opi::parse_exec, opi::parse_exec_alt, opi::parse_exec_alt2},
      &I::on_parse, true);
  set({opi::execute, opi::execute_fetch}, &I::on_execute, true);
  set({opi::fetch}, &I::on_fetch, true);
  set({opi::describe}, &I::on_describe, true);
  set({opi::define}, &I::on_define, true);
  set({opi::describe_array}, &I::on_describe_batch, true);
  set({opi::long_fetch}, &I::on_long_piece, true);
  set({opi::all7_parse, opi::all7_alt, opi::all7_alt2, opi::all_describe, opi::all_long,
       opi::all_alt},
      &I::on_combined, true);
  return t;
}

constexpr std::array<Route, opi::maxfn + 1> kRoutes = routes();

}  // namespace

int Conn::Impl::call(std::uint8_t fn) {
  // Only calls that can run long are watched; the session owns its engine
  // session from the logon on.
  const bool watched = sess && (opiattr(fn) & OPILONG);
  due = nullptr;
  if (watched) watch.begin(*sess);
  const int rc = route(fn);
  if (watched) watch.end();
  if (watch.broken()) {
    drop_held(nullptr);
    curs.end_queries();
  }
  watch.clear();
  return rc;
}

int Conn::Impl::route(std::uint8_t fn) {
  const int field = opicurfld(fn);
  // A code the marshaller knows and the server has no answer to.
  if (fn > opi::maxfn || !kRoutes[fn].run || (kRoutes[fn].cursor && field < 0))
    return answer(TTCEBADFN);
  const Route& r = kRoutes[fn];
  const std::uint16_t attr = opiattr(fn);
  if ((attr & OPILOGON) && sess) return answer(srvsql::kInvalidLogon);  // already logged on
  if ((attr & OPISESS) && !sess) return answer(TTCENOLOGON);
  Call c{fn};
  if (r.cursor) {
    c.no = cs[static_cast<std::size_t>(field)].val;
    c.k = curs.find(c.no);
    // A combined call that parses may take a closed number back too.
    const bool parses =
        (attr & OPIREOPEN) || ((attr & OPICOMB) && (cs[ttcf::al7::options].val & ttcopt::parse));
    if (!c.k && parses && curs.was_closed(c.no)) {
      if (int e = curs.reopen(*sess, c.no, c.k); e) return answer(e);
    }
    // A client that took a closed number back may close it again unused.
    if (!c.k && r.closed_is_done && curs.was_closed(c.no)) return answer(0);
    if (!c.k) return answer(TTCEBADCUR);
  }
  return (this->*r.run)(c);
}

int Conn::Impl::on_version(const Call& c) {
  outb(ttcf::ver::banner, kBanner.data(), kBanner.size());
  outw(ttcf::ver::len, static_cast<std::uint32_t>(kBanner.size()));
  outw(ttcf::ver::version, kVersion);
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_error_text(const Call& c) {
  const std::string t = errtext(static_cast<int>(cs[ttcf::gem::errnum].val));
  outb(ttcf::gem::buf, t.data(), t.size());
  outw(ttcf::gem::len,
       static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), cs[ttcf::gem::bufsz].val)));
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_logoff(const Call&) {
  drop_held(nullptr);
  curs.clear();
  sess.reset();
  slot.ended();  // before the answer: the client may connect again at once
  endcall(0);
  return -1;
}

int Conn::Impl::on_autocommit(const Call& c) {
  return answer(sess->set_autocommit(c.fn == opi::autocommit_on));
}

int Conn::Impl::on_commit(const Call&) {
  return answer(sess->commit());
}

int Conn::Impl::on_rollback(const Call&) {
  return answer(sess->rollback());
}

int Conn::Impl::on_open(const Call& c) {
  std::uint32_t n = 0;
  if (int e = curs.open(*sess, n); e) return answer(e);
  outw(ttcf::ope::cursor, n);
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

}  // namespace redori_server
