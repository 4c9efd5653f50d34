// Calls routed by function code through one table: a call the server learns is
// one entry here and its handler. The table also says what a call needs before
// its handler runs (a logon, a cursor) and whether a break may stop it. The
// calls that need no cursor are answered here too.
#include <array>
#include <string>

#include "server/conn.h"

namespace redori_server {

struct Route {
  int (Conn::Impl::*run)(const Call&) = nullptr;
  std::uint8_t needs = 0;   // what the call needs before it runs (below)
  std::int8_t cursor = -1;  // the field holding the cursor number; -1: none
};

namespace {

constexpr std::string_view kBanner = "Redori reference server 8.1.0";
constexpr std::uint32_t kVersion = 0x08100000;

using Handler = int (Conn::Impl::*)(const Call&);

enum : std::uint8_t {
  kBeforeLogon = 0x01,  // a logon phase: refused once logged on
  kLoggedOn = 0x02,     // refused before the logon
  kWatched = 0x04,      // can run long: the client's break stops it
  kReopens = 0x08,      // a closed cursor number is opened anew
  kClosedIsDone = 0x10  // a closed cursor number is answered as done
};

constexpr std::array<Route, 256> routes() {
  std::array<Route, 256> t{};
  using I = Conn::Impl;
  auto set = [&](std::initializer_list<int> fns, Handler h, std::uint8_t needs,
                 std::int8_t cursor = -1) {
    for (int fn : fns) t[static_cast<std::size_t>(fn)] = {h, needs, cursor};
  };
  set({58, 81, 82}, &I::on_logon, kBeforeLogon);
  set({18, 59}, &I::on_version, 0);
  set({21}, &I::on_error_text, 0);
  set({9}, &I::on_logoff, kLoggedOn);
  set({12, 13}, &I::on_autocommit, kLoggedOn);
  set({14}, &I::on_commit, kLoggedOn | kWatched);
  set({15}, &I::on_rollback, kLoggedOn);
  set({2}, &I::on_open, kLoggedOn);
  set({8}, &I::on_close, kLoggedOn | kClosedIsDone, 0);
  set({20}, &I::on_cancel, kLoggedOn, 0);
  set({3}, &I::on_parse, kLoggedOn | kWatched | kReopens, 0);
  set({19}, &I::on_parse, kLoggedOn | kWatched, 0);
  set({39}, &I::on_parse, kLoggedOn | kReopens, 0);
  set({40, 41}, &I::on_parse, kLoggedOn, 0);
  set({4, 78}, &I::on_execute, kLoggedOn | kWatched, 0);
  set({5}, &I::on_fetch, kLoggedOn | kWatched, 0);
  set({10}, &I::on_describe, kLoggedOn, 0);
  set({11}, &I::on_define, kLoggedOn, 0);
  set({43}, &I::on_describe_batch, kLoggedOn, 0);
  set({26}, &I::on_long_piece, kLoggedOn, 0);
  set({74}, &I::on_combined, kLoggedOn | kWatched | kReopens, 1);
  set({62}, &I::on_combined, kLoggedOn | kWatched, 1);
  set({71, 72, 76, 133}, &I::on_combined, kLoggedOn, 1);
  return t;
}

constexpr std::array<Route, 256> kRoutes = routes();

}  // namespace

int Conn::Impl::call(std::uint8_t fn) {
  const Route& r = kRoutes[fn];
  // Only calls that can run long are watched; the session owns its engine
  // session from the logon on.
  const bool watched = sess && (r.needs & kWatched);
  if (watched) watch.begin(*sess);
  const int rc = route(r, fn);
  if (watched) watch.end();
  if (watch.broken()) curs.end_queries();
  watch.clear();
  return rc;
}

int Conn::Impl::route(const Route& r, std::uint8_t fn) {
  // The marshaller knows the code, the server has no answer to it.
  if (!r.run) return answer(1010);
  if ((r.needs & kBeforeLogon) && sess) return answer(1017);  // already logged on
  if ((r.needs & kLoggedOn) && !sess) return answer(1012);
  Call c{fn};
  if (r.cursor >= 0) {
    c.no = cs[static_cast<std::size_t>(r.cursor)].val;
    c.k = curs.find(c.no);
    if (!c.k && (r.needs & kReopens) && curs.was_closed(c.no)) {
      if (int e = curs.reopen(*sess, c.no, c.k); e) return answer(e);
    }
    // A client that took a closed number back may close it again unused.
    if (!c.k && (r.needs & kClosedIsDone) && curs.was_closed(c.no)) return answer(0);
    if (!c.k) return answer(1001);
  }
  return (this->*r.run)(c);
}

int Conn::Impl::on_version(const Call& c) {
  outb(0, kBanner.data(), kBanner.size());
  outw(2, static_cast<std::uint32_t>(kBanner.size()));
  outw(3, kVersion);
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_error_text(const Call& c) {
  const std::string t = errtext(static_cast<int>(cs[0].val));
  outb(2, t.data(), t.size());
  outw(4, static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), cs[3].val)));
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_logoff(const Call&) {
  curs.clear();
  sess.reset();
  slot.ended();  // before the answer: the client may connect again at once
  endcall(0);
  return -1;
}

int Conn::Impl::on_autocommit(const Call& c) {
  return answer(sess->set_autocommit(c.fn == 12));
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
  outw(0, n);
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

}  // namespace redori_server
