// One client connection: requests read and parsed, the two negotiations, and
// the replies written. Requests are parsed tentatively from the bytes received
// so far; only a whole message is acted on (dispatch.cpp routes the calls).
#include "server/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/conn.h"
#include "server/log.h"

namespace redori_server {
namespace {

constexpr std::uint8_t kServerCaps = TTCCAPEOCS | TTCCAPREP | TTCCAPROWS;

// Texts of the numbers the protocol half answers itself (the message file
// has the same ones).
std::string_view proto_text(int code) {
  switch (code) {
    case TTCEBADCUR:
      return "the cursor is not valid";
    case TTCEBADFN:
      return "the call function code is not valid";
    case TTCENOLOGON:
      return "not logged on";
    case TTCEPROTO:
      return "two-task protocol violation";
    case TTCENOMTH:
      return "the selected conversion method does not exist";
    case TTCEFALLBACK:
      return "cannot get session key for authentication";
    default:
      return "";
  }
}

}  // namespace

Conn::Impl::Impl(srvsql::Database& d, const Options& o, nsconn& c, Slot& sl)
    : db(d), opt(o), nc(c), slot(sl), watch(c) {
  if (cset.server_id()) h.srvcsid = h.srvncsid = cset.server_id();
}

Conn::Impl::~Impl() {
  watch.stop();
  // The session's date parser refers to the date context: the session goes
  // first (rolling back what it left open).
  curs.clear();
  sess.reset();
  slot.ended();
}

// ---- output ----

bool Conn::Impl::send(std::pmr::vector<std::uint8_t>& b) {
  bool ok = true;
  for (std::size_t at = 0; ok && at < b.size() && !watch.broken();) {
    if (unlooked >= kPiece) {
      unlooked = 0;
      if (watch.look()) break;
    }
    const std::size_t n = std::min(b.size() - at, kPiece - unlooked);
    ok = nioqsn(&nc, b.data() + at, n, false) == 0;
    at += n;
    unlooked += n;
  }
  b.clear();
  return ok;
}

bool Conn::Impl::flush() {
  return watch.broken() || nioqfl(&nc) == 0;
}

std::uint32_t Conn::Impl::eocs() const {
  return sess && sess->in_transaction() ? 1u : 0u;
}

bool Conn::Impl::endcall(int code) {
  watch.end();
  ttcwr w(h.wbuf);
  if (code == 0 && ver >= TTCVSTAT && !oc.has_rowid && oc.rows == 0 && oc.stmt_type == 0) {
    ttcstatput(w, caps, eocs());
  } else {
    oer o;
    o.v7.rc = static_cast<std::uint16_t>(code);
    o.v7.rows = oc.rows;
    o.v7.peo = static_cast<std::int16_t>(oc.parse_offset);
    o.v7.cmd = oc.stmt_type;
    if (oc.has_rowid) {
      // 13 bytes: the rowid's text form does not fit; send the number.
      const std::uint64_t v = static_cast<std::uint64_t>(oc.rowid_value);
      for (int i = 0; i < 8; ++i) o.v7.rowid[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    msg.clear();
    if (code != 0) errtext(code, msg);
    if (code != 0 && code != srvsql::kNoDataFound && sess)
      // The catch-all number carries the engine's own words for the operator.
      logf("%s: %.*s%s%s%s", slot.label().c_str(), static_cast<int>(msg.size()), msg.data(),
           code == srvsql::kInternal && !oc.detail.empty() ? " (" : "",
           code == srvsql::kInternal ? oc.detail.c_str() : "",
           code == srvsql::kInternal && !oc.detail.empty() ? ")" : "");
    o.msglen = static_cast<std::uint16_t>(std::min<std::size_t>(msg.size(), 0xFFFF));
    ttcerrmsgput(w, caps, eocs(), o, msg);
  }
  oc = {};
  return send(h.wbuf) && flush();
}

std::string Conn::Impl::errtext(int code) {
  std::string out;
  errtext(code, out);
  return out;
}

// Every query's end is a text ("no data found"): it is written into the call's
// buffer, which keeps its room, without a format pass.
void Conn::Impl::errtext(int code, std::string& out) {
  std::string_view t = srvsql::error_text(code);
  if (t.empty()) t = proto_text(code);
  char head[] = "ARD-00000: ";
  for (int i = 8, v = code < 0 ? 0 : code; i >= 4 && v > 0; --i, v /= 10)
    head[i] = static_cast<char>('0' + v % 10);
  out.assign(head, sizeof head - 1);
  // The installed American message file holds the numbers the engine's tables do
  // not know (those the DATE library raises).
  if (t.empty())
    out += message_text("rdbms", "ard", code);
  else
    out += t;
}

// A name from the wire as the log shows it: control bytes as "?", at most 64 bytes.
std::string Conn::Impl::printable(std::string_view name) {
  std::string out(name.substr(0, 64));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

void Conn::Impl::outw(int i, std::uint32_t v) {
  if (!wanted(i)) return;
  cs[i].out = &out_dummy;
  cs[i].val = v;
}

// A buffer is cut to the size the call gave (field i + 1).
void Conn::Impl::outb(int i, const void* p, std::size_t n) {
  if (!wanted(i)) return;
  cs[i].out = &out_dummy;
  cs[i].in = p;
  cs[i].val = static_cast<std::uint32_t>(std::min<std::size_t>(n, cs[i + 1].val));
}

bool Conn::Impl::sendout(std::uint8_t fn) {
  bool any = false;
  for (auto& f : cs) any = any || f.out;
  if (!any) return true;
  ttcwr w(h.wbuf);
  w.u8(ttcmsg::output);
  ttcoutput(h, fn, cs, TTCSEND);
  return send(h.wbuf);
}

std::string_view Conn::Impl::intext(int i) const {
  if (!cs[i].in) return {};
  return {static_cast<const char*>(cs[i].in), cs[i + 1].val};
}

void Conn::Impl::refresh_form() {
  ++form_gen;
  form = TextForm{};
  const std::string_view numeric = sess ? sess->numeric_characters() : std::string_view();
  if (!numeric.empty()) form.decimal = static_cast<unsigned char>(numeric[0]);
  dates.refresh(sess.get());
  form.date_form = dates.form();
  form.charset = &cset;
}

// ---- requests ----

// 1: data appended; 0: a break was handled; -1: the connection ended.
int Conn::Impl::readmore() {
  std::uint8_t buf[8192];
  std::size_t got = 0;
  const int rc = nioqrc(&nc, buf, sizeof buf, &got, false);
  if (rc == NIO_BREAKRCVD) return onbreak() ? 0 : -1;
  if (rc != 0) return -1;
  if (in.size() + got > static_cast<std::size_t>(opt.max_message)) return violation();
  in.insert(in.end(), buf, buf + got);
  return 1;
}

// The call in progress is abandoned: the break is echoed and both sides
// reset, dropping whatever was in flight.
bool Conn::Impl::onbreak() {
  in.clear();
  h.wbuf.clear();
  return nioqbr(&nc) == 0 && nioqrs(&nc) == 0;
}

// A message that cannot be part of this exchange ends the session: the
// client is told when it can still read a reply.
int Conn::Impl::violation() {
  in.clear();
  if (negotiated) endcall(TTCEPROTO);
  logf("%s: protocol violation, connection closed", slot.label().c_str());
  return -1;
}

// ---- negotiation ----

int Conn::Impl::protocol(ttcrd& r) {
  ttcproreq q;
  if (int e = ttcproget(r, q); e) return e;
  std::vector<std::uint8_t> mine;
  for (int v = opt.max_version; v >= 1; --v) mine.push_back(static_cast<std::uint8_t>(v));
  ver = ttcprover(q.versions, mine);
  ttcprorep p;
  p.versions = mine;
  p.platform = std::string(TTCPLATFORM);
  p.csid = h.srvcsid;
  p.ncsid = h.srvncsid;
  p.fd.maxrows = kMaxRows;
  p.caps = kServerCaps;
  ttcwr w(h.wbuf);
  ttcprorput(w, p, ver);
  h.ver = ver;
  if (!send(h.wbuf) || !flush()) return -1;
  return ver == 0 ? TTCENOVER : 0;
}

int Conn::Impl::datatypes(ttcrd& r) {
  ttcdtyreq q;
  if (int e = ttcdtyget(r, q, ver); e) return e;
  ttcmix(h, q.reps);
  caps = ver >= TTCVCAPS ? static_cast<std::uint8_t>(q.caps & kServerCaps) : 0;
  h.caps = caps;
  h.csid = q.csid;
  h.ncsid = q.ncsid;
  cset.client(q.csid);
  if (!q.tz.empty() && sess) sess->set_setting("TIME_ZONE", q.tz);
  ttcwr w(h.wbuf);
  const auto reps = ttcownreps();
  ttcdtyrput(w, reps);
  negotiated = true;
  return send(h.wbuf) && flush() ? 0 : -1;
}

// ---- the loop ----

// Parses one message from the front of `in`. 1: handled; 0: more bytes
// needed; -1: the session ends.
int Conn::Impl::step() {
  ttcrd r({in.data(), in.size()});
  std::uint8_t t = 0;
  if (r.u8(t)) return 0;
  int e = 0;
  if (t == ttcmsg::pro || t == ttcmsg::dty) r.seek(0);  // their readers take the type byte too
  if (t == ttcmsg::pro) {
    if (negotiated || ver) return violation();
    e = protocol(r);
  } else if (t == ttcmsg::dty) {
    if (!ver || negotiated) return violation();
    e = datatypes(r);
  } else if (t == ttcmsg::call) {
    if (!negotiated) return -1;
    std::uint8_t fn = 0, seq = 0;
    if (r.u8(fn) || r.u8(seq)) return 0;
    cs.fill({});
    e = ttcpip(h, fn, cs, TTCRECV, &r);
    std::vector<oac> defs, binds;
    if (e == 0 && (opiattr(fn) & OPIACB)) {
      e = ttckpuget(r, defs, binds);
      if (e == 0 && defs.size() > kMaxDefines) e = srvsql::kNotInSelectList;
    }
    if (e == TTCEWBLK) return 0;
    // Everything received belongs to this request; a rest cannot be told
    // apart from garbage.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.pos()));
    if (e) {
      in.clear();
      return answer(e == TTCEBADFN || e == TTCETABLE ? TTCEBADFN : TTCEPROTO);
    }
    if (!defs.empty()) {
      Cur* k = curs.find(cs[static_cast<std::size_t>(opicurfld(fn))].val);
      if (k) k->defs = std::move(defs);
    }
    return call(fn);
  } else {
    return violation();
  }
  if (e == TTCEWBLK) return 0;
  if (e) return violation();
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.pos()));
  return 1;
}

// A session that sits between calls with a transaction open holds the write lock from
// everyone else: past the bound it is rolled back (by the session's end) and ended.
void Conn::Impl::run() {
  using Clock = std::chrono::steady_clock;
  const bool bounded = opt.idle_transaction_timeout_ms > 0;
  bool armed = false;
  slot.progress();  // the session connect and the services negotiation are done
  for (;;) {
    int s = in.empty() ? 0 : step();
    if (s < 0) return;
    if (s > 0) {
      if (!sess) slot.progress();  // a caller that is not logged on yet answered a step
      if (armed) {
        nssetdeadline(&nc, Clock::time_point::max());
        armed = false;
      }
      continue;
    }
    // Between a query's batches the next one is read while the client takes
    // in the last; the deadline starts after it.
    if (due && in.empty()) read_ahead();
    if (bounded && !armed && sess && sess->in_transaction()) {
      nssetdeadline(&nc, Clock::now() + std::chrono::milliseconds(opt.idle_transaction_timeout_ms));
      armed = true;
    }
    if (readmore() < 0) {
      if (armed && nc.err.ans == NSE_TIMEOUT)
        logf("%s: idle in a transaction for %d ms, rolled back and ended", slot.label().c_str(),
             opt.idle_transaction_timeout_ms);
      return;
    }
  }
}

Conn::Conn(srvsql::Database& db, const Options& opt, nsconn& c, Slot& slot)
    : impl_(std::make_unique<Impl>(db, opt, c, slot)) {}
Conn::~Conn() = default;
void Conn::run() {
  impl_->run();
}

}  // namespace redori_server
