// One client connection: the negotiations, the logon, and every function call
// of the road answered from the SQL engine. Requests are parsed tentatively
// from the bytes received so far; only a whole message is acted on.
#include "server/session.h"

#include <openssl/rand.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/kgd/kgd.h"
#include "net/ns/ns.h"
#include "nls/ldx/ldx.h"
#include "nls/lnx/lnx.h"
#include "nls/lx/lx.h"
#include "server/log.h"
#include "ttc/ttc.h"

namespace redori_server {
namespace {

constexpr std::uint8_t kServerCaps = TTCCAPEOCS | TTCCAPREP;
constexpr std::string_view kBanner = "Redori reference server 8.1.0";
constexpr std::uint32_t kVersion = 0x08100000;
constexpr std::uint16_t kMaxRows = 1000;  // rows in one fetch reply
// Column return codes of a value that its define's external type cannot hold.
constexpr std::uint16_t kColumnIntegerOverflow = 1455;
constexpr std::uint16_t kColumnPrecisionOverflow = 1438;
constexpr std::size_t kMaxCursors = 256;
constexpr std::size_t kMaxDefines = 1000;

struct Cur {
  std::unique_ptr<srvsql::Cursor> c;
  std::vector<oac> defs;
  bool executed = false;
  bool query = false;
  bool has_row = false;  // a current row for LONG pieces
  bool done = false;     // the last row has been fetched
  std::uint32_t fetched = 0;
  std::vector<std::string> prev;  // previous row's bytes per define (repetition)
  std::vector<bool> prev_null;
};

// Texts of the numbers the protocol half answers itself (the message file
// has the same ones).
std::string_view proto_text(int code) {
  switch (code) {
    case 1001:
      return "the cursor is not valid";
    case 1010:
      return "the call function code is not valid";
    case 1012:
      return "not logged on";
    case 3106:
      return "two-task protocol violation";
    case 3115:
      return "the selected conversion method does not exist";
    case 28037:
      return "cannot get session key for authentication";
    default:
      return "";
  }
}

}  // namespace

struct Conn::Impl {
  srvsql::Database& db;
  const Options& opt;
  nsconn& nc;
  Slot& slot;
  ttcwire h;
  std::uint8_t ver = 0;
  std::uint8_t caps = 0;
  bool negotiated = false;
  std::vector<std::uint8_t> in;  // bytes of requests not yet acted on
  std::array<ttcfld, 32> cs{};
  std::unique_ptr<srvsql::Session> sess;
  std::string user;  // normalised, between phase A and B
  ttcsk sk;
  bool have_key = false;
  std::map<std::uint32_t, Cur> curs;
  // Numbers this session closed: a client may hand one out again without an
  // open, and its next parse opens it anew.
  std::set<std::uint32_t> closed;
  std::uint32_t next_cursor = 1;
  std::uint32_t out_dummy = 0;
  srvsql::Outcome oc;   // for the error record of the call
  std::string msg;      // message text of the call's error
  std::string scratch;  // reused output buffers
  std::vector<std::string> colbuf;
  std::string digits;  // scratch of the packed and display conversions
  std::vector<ttccolv> vals;
  std::pmr::vector<std::uint8_t> rowbuf;
  static std::atomic<std::uint32_t> session_ids;
  std::uint32_t sid = 0;

  // While a call runs, a watcher looks for the client's break: the session
  // thread is inside the engine and cannot read it. What the call still has
  // to send is then dropped; the break marker itself is read afterwards.
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, quit = false;
  std::uint64_t calls = 0;  // watched calls begun; tells one call from the next
  std::atomic<bool> brk{false};
  std::thread watcher;

  // Dates under the session's NLS_DATE_FORMAT: text out of DATE columns and
  // text into them. Without the setting, or without language data, the
  // engine's own form "YYYY-MM-DD HH24:MI:SS" stands.
  ldxctx dctx{};
  bool dctx_ok = false;
  std::string ofmt_src;
  std::array<unsigned char, 256> ofmt{};
  int ofmt_len = -1;

  void start_dates() {
    // Names in dates are written and read in the engine's UTF-8, whatever set
    // the server's own environment names.
    int st = 0;
    dctx.own = lxhnd{};
    dctx_ok = lxg && lxhLangEnv(&dctx.own, 1, lxg, &st) &&
              lxhlmod(&dctx.own, LXI_CHARSET, "AL32UTF8", 8) == LXE_OK &&
              ldxnbeg(&dctx, nullptr, nullptr, &dctx.own, 1, LDXO_ERRNUM) == 0;
    if (!dctx_ok) return;
    sess->set_date_parser([this](std::string_view text, std::string_view format,
                                 srvsql::DateFields& out) -> int {
      if (format.empty()) return srvsql::default_date_parser(text, format, out);
      std::array<unsigned char, 256> f{};
      const int fl = ldxsti(&dctx, format.data(), format.size(), f.data(), f.size(), LDXO_ERRNUM);
      if (fl < 0) return -fl;
      ldxdate d{};
      const int e = ldxstd(&dctx, text.data(), text.size(), f.data(), static_cast<std::size_t>(fl),
                           &d, LDXO_ERRNUM);
      if (e < 0) return -e;
      out = {d.year, d.month, d.day, d.hour, d.minute, d.second};
      return 0;
    });
  }

  // The session's output model, compiled again when the setting changed;
  // false when dates go out in the engine's form.
  bool date_model() {
    if (!dctx_ok || !sess) return false;
    const std::string_view f = sess->date_format();
    if (f.empty()) return false;
    if (f != ofmt_src) {
      ofmt_src.assign(f);
      ofmt_len = ldxsto(&dctx, f.data(), f.size(), ofmt.data(), ofmt.size(), LDXO_ERRNUM);
    }
    return ofmt_len >= 0;
  }

  void watch() {
    std::unique_lock lk(mu);
    while (!quit) {
      cv.wait(lk, [&] { return busy || quit; });
      while (busy && !quit) {
        const std::uint64_t seen = calls;
        lk.unlock();
        // Only the socket is looked at: the session thread owns the
        // connection's buffers.
        int ready = 0;
        nterr te;
        nscxd* x = nc.cxd.get();
        const bool gone = !x || x->adp->vec->seltst(x->tr.get(), &ready, &te) != 0;
        // The server's shutdown stops a long statement too.
        pollfd stop{ntgetintr(), POLLIN, 0};
        const bool stopping = stop.fd >= 0 && poll(&stop, 1, 0) > 0;
        lk.lock();
        // Decided under the lock: once the call's last reply is on its way
        // (busy cleared first), the client's next request is no break, even
        // when the next call has begun by now.
        if ((ready || gone || stopping) && busy && calls == seen && !brk) {
          brk = true;
          if (sess) sess->interrupt();
        }
        if (brk) break;
        cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return !busy || quit; });
      }
      if (brk) cv.wait(lk, [&] { return !busy || quit; });
    }
  }
  void set_busy(bool b) {
    {
      std::lock_guard lk(mu);
      busy = b;
      if (b) ++calls;
    }
    cv.notify_all();
  }
  ~Impl() {
    {
      std::lock_guard lk(mu);
      quit = true;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();
    // The session's date parser refers to the date context: the session goes
    // first (rolling back what it left open).
    curs.clear();
    sess.reset();
    slot.ended();
    if (dctx_ok) ldxend(&dctx);
  }

  // Character sets: the engine holds UTF-8 text; a client that announced
  // another set gets its text converted, and its SQL converted back. Without
  // the language data (ARDEN_HOME) text passes unchanged.
  lxglo* lxg = nullptr;
  const lxcsd* srvcs = nullptr;
  const lxcsd* clics = nullptr;      // null: no conversion
  unsigned growout = 1, growin = 1;  // most bytes written per byte read, each way
  std::string convbuf;               // a value's text before conversion
  std::string sqlbuf;

  Impl(srvsql::Database& d, const Options& o, nsconn& c, Slot& sl)
      : db(d), opt(o), nc(c), slot(sl) {
    int st = 0;
    lxg = lxlinit(&st);
    if (lxg) srvcs = lxhchtoid("AL32UTF8", 8, lxg);
    if (srvcs) h.srvcsid = h.srvncsid = lxhh2ci(srvcs);
  }

  // The set the client announced; text in any other set than the engine's is
  // converted from then on.
  void client_set(std::uint16_t id) {
    clics = srvcs && id != 0 && id != h.srvcsid ? lxhci2h(id, lxg) : nullptr;
    if (!clics) return;
    int st = 0;
    growout = std::max(1u, lxgratio(clics, srvcs, &st));
    growin = std::max(1u, lxgratio(srvcs, clics, &st));
  }

  // Engine text into out in the client's set, converted once, through buffers
  // that keep their size from value to value.
  void to_client(std::string_view text, std::string& out) {
    if (!clics) {
      out.assign(text);
      return;
    }
    out.resize(text.size() * growout);
    out.resize(lxgcnv(out.data(), clics, out.size(), text.data(), srvcs, text.size()));
  }
  void to_client(std::string& text) {
    if (!clics || text.empty()) return;
    convbuf.assign(text);
    to_client(convbuf, text);
  }
  // An offset into converted statement text, counted in the client's bytes.
  std::uint16_t client_offset(std::string_view sql, std::uint16_t off) {
    if (!clics || off == 0) return off;
    const std::size_t n = std::min<std::size_t>(off, sql.size());
    convbuf.resize(n * growout);
    return static_cast<std::uint16_t>(
        lxgcnv(convbuf.data(), clics, convbuf.size(), sql.data(), srvcs, n));
  }
  std::string_view from_client(std::string_view text) {
    if (!clics || text.empty()) return text;
    sqlbuf.resize(text.size() * growin);
    const std::size_t n =
        lxgcnv(sqlbuf.data(), srvcs, sqlbuf.size(), text.data(), clics, text.size());
    return {sqlbuf.data(), n};
  }

  // ---- output ----
  // A reply goes out in pieces; between them the socket is looked at for a break, so a
  // large reply that the client stopped is not sent whole (the client reads on until the
  // echoed break). Looking costs a system call per piece, never one per row.
  static constexpr std::size_t kPiece = 16 * 1024;
  std::size_t unlooked = 0;  // bytes sent since the socket was last looked at

  bool send(std::pmr::vector<std::uint8_t>& b) {
    bool ok = true;
    for (std::size_t at = 0; ok && at < b.size() && !brk;) {
      if (unlooked >= kPiece) {
        unlooked = 0;
        if (look_for_break()) break;
      }
      const std::size_t n = std::min(b.size() - at, kPiece - unlooked);
      ok = nioqsn(&nc, b.data() + at, n, false) == 0;
      at += n;
      unlooked += n;
    }
    b.clear();
    return ok;
  }
  // During a watched call anything the client sends is its break.
  bool look_for_break() {
    std::lock_guard lk(mu);
    if (!busy || brk) return brk;
    int ready = 0;
    nterr te;
    nscxd* x = nc.cxd.get();
    if (x && x->adp->vec->seltst(x->tr.get(), &ready, &te) == 0 && ready == 0) return false;
    brk = true;
    return true;
  }
  // The break stopped the engine of this session: every query it had under way is over
  // (the engine would refuse each statement after it until they are).
  void end_queries() {
    for (auto& [no, k] : curs) {
      if (k.executed && k.query && !k.done) {
        k.c->cancel();
        k.executed = k.has_row = false;
      }
    }
  }
  bool flush() { return brk || nioqfl(&nc) == 0; }
  std::uint32_t eocs() const { return sess && sess->in_transaction() ? 1u : 0u; }

  // Ends the call: a status for plain success, else the error record.
  bool endcall(int code) {
    set_busy(false);
    ttcwr w(h.wbuf);
    if (code == 0 && ver >= 2 && !oc.has_rowid && oc.rows == 0 && oc.stmt_type == 0) {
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
      if (code != 0) msg = errtext(code);
      if (code != 0 && code != srvsql::kNoDataFound && sess)
        logf("%s: %.*s", slot.label().c_str(), static_cast<int>(msg.size()), msg.data());
      o.msglen = static_cast<std::uint16_t>(std::min<std::size_t>(msg.size(), 0xFFFF));
      ttcerrmsgput(w, caps, eocs(), o, msg);
    }
    oc = {};
    return send(h.wbuf) && flush();
  }

  static std::string errtext(int code) {
    std::string_view t = srvsql::error_text(code);
    if (t.empty()) t = proto_text(code);
    char head[16];
    std::snprintf(head, sizeof head, "ARD-%05d: ", code);
    // The installed American message file holds the numbers the engine's tables do
    // not know (those the DATE library raises).
    if (t.empty()) return std::string(head) + message_text("rdbms", "ard", code);
    return std::string(head) + std::string(t);
  }

  // A name from the wire as the log shows it: control bytes as "?", at most 64 bytes.
  static std::string printable(std::string_view name) {
    std::string out(name.substr(0, 64));
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
  }

  // Output parameters of the call: set before writing type 8.
  bool wanted(int i) const { return cs[i].val != 0; }
  void outw(int i, std::uint32_t v) {
    if (!wanted(i)) return;
    cs[i].out = &out_dummy;
    cs[i].val = v;
  }
  // A buffer is cut to the size the call gave (field i + 1).
  void outb(int i, const void* p, std::size_t n) {
    if (!wanted(i)) return;
    cs[i].out = &out_dummy;
    cs[i].in = p;
    cs[i].val = static_cast<std::uint32_t>(std::min<std::size_t>(n, cs[i + 1].val));
  }
  bool sendout(std::uint8_t fn) {
    bool any = false;
    for (auto& f : cs) any = any || f.out;
    if (!any) return true;
    ttcwr w(h.wbuf);
    w.u8(8);
    ttcoutput(h, fn, cs, TTCSEND);
    return send(h.wbuf);
  }

  // ---- request reading ----
  // 1: data appended; 0: a break was handled; -1: the connection ended.
  int readmore() {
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
  bool onbreak() {
    in.clear();
    h.wbuf.clear();
    return nioqbr(&nc) == 0 && nioqrs(&nc) == 0;
  }

  // ---- negotiation ----
  int protocol(ttcrd& r) {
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

  int datatypes(ttcrd& r) {
    ttcdtyreq q;
    if (int e = ttcdtyget(r, q, ver); e) return e;
    ttcmix(h, q.reps);
    caps = ver >= 6 ? static_cast<std::uint8_t>(q.caps & kServerCaps) : 0;
    h.caps = caps;
    h.csid = q.csid;
    h.ncsid = q.ncsid;
    client_set(q.csid);
    if (!q.tz.empty() && sess) sess->set_setting("TIME_ZONE", q.tz);
    ttcwr w(h.wbuf);
    const auto reps = ttcownreps();
    ttcdtyrput(w, reps);
    negotiated = true;
    return send(h.wbuf) && flush() ? 0 : -1;
  }

  // ---- logon ----
  std::string_view intext(int i) const {
    if (!cs[i].in) return {};
    return {static_cast<const char*>(cs[i].in), cs[i + 1].val};
  }

  std::string session_data() const {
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

  int verifier_of(std::string_view name, ztvkey& v) {
    std::vector<std::uint8_t> bytes;
    if (db.read_verifier(name, bytes) != 0 || bytes.size() != v.size()) return 1017;
    std::copy(bytes.begin(), bytes.end(), v.begin());
    return 0;
  }

  int phase_a(std::uint8_t fn) {
    if (opt.logon == Options::Logon::Single) return 3115;
    if (opt.logon == Options::Logon::Fallback) return ver >= 6 ? 28037 : 1017;
    std::string name;
    if (kzsrcon(intext(0), name) != 0) return 1017;
    // An unknown user gets a key all the same, so that phase A does not tell
    // which names exist; phase B refuses it.
    ztvkey v{};
    const bool known = verifier_of(name, v) == 0;
    if (!known && RAND_bytes(v.data(), static_cast<int>(v.size())) != 1) return 600;
    sk = {};
    sk.kind = opt.key_kind;
    if (RAND_bytes(sk.key.data(), sk.kind == 1 ? 8 : 16) != 1) return 600;
    std::string keytext;
    if (ztvoke(sk, v, keytext) != 0) return 600;
    user = known ? name : std::string();
    have_key = true;
    const std::string sd = session_data();
    outb(21, sd.data(), sd.size());
    outb(23, keytext.data(), keytext.size());
    outw(25, static_cast<std::uint32_t>(keytext.size()));
    sendout(fn);
    return 0;
  }

  int finish_logon(std::uint8_t fn, const std::string& name, std::string_view password) {
    ztvkey stored{}, given{};
    if (name.empty() || verifier_of(name, stored) != 0) return 1017;
    if (ztvovg(name, password, opt.keys.verifier, given) != 0 || given != stored) return 1017;
    if (int e = db.open_session(sess); e) return e;
    if (!slot.logged_on(printable(name))) {
      sess.reset();
      return srvsql::kMaxSessions;
    }
    nssetdeadline(&nc, std::chrono::steady_clock::time_point::max());
    sid = ++session_ids;
    start_dates();
    const std::string sd = session_data();
    outb(21, sd.data(), sd.size());
    sendout(fn);
    return 0;
  }

  int phase_b(std::uint8_t fn) {
    if (!have_key || opt.logon != Options::Logon::TwoPhase) return 1017;
    have_key = false;
    std::string name, password;
    if (kzsrcon(intext(0), name) != 0 || name != user) return 1017;
    if (ztvopd(intext(2), sk, password) != 0) return 1017;
    return finish_logon(fn, name, password);
  }

  int single(std::uint8_t fn) {
    std::string name;
    if (kzsrcon(intext(0), name) != 0) return 1017;
    // A clear password is in the client's set; an encrypted one was made
    // from the server's.
    std::string password(opt.logon == Options::Logon::Fallback ? intext(2)
                                                               : from_client(intext(2)));
    if (opt.logon == Options::Logon::Fallback) {
      ttcsk fk;
      fk.kind = 1;
      std::copy(opt.keys.fallback.begin(), opt.keys.fallback.end(), fk.key.begin());
      if (ztvopd(password, fk, password) != 0) return 1017;
    } else if (opt.logon == Options::Logon::TwoPhase) {
      // A clear password on the wire is refused unless asked for.
      return 3115;
    }
    return finish_logon(fn, name, password);
  }

  // ---- cursors ----
  Cur* cursor(std::uint32_t n) {
    auto it = curs.find(n);
    return it == curs.end() ? nullptr : &it->second;
  }

  int do_parse(Cur& k, std::string_view text) {
    k.executed = k.has_row = k.done = false;
    k.fetched = 0;
    const std::string_view sql = from_client(text);
    const int e = k.c->parse(sql);
    oc = k.c->outcome();
    oc.parse_offset = client_offset(sql, oc.parse_offset);
    k.query = e == 0 && k.c->stmt_type() == srvsql::kStmtSelect;
    return e;
  }

  // A column's maximum size in the bytes the client receives: text in a set
  // that can take more bytes than the engine's grows by the set's factor, so
  // that a buffer sized from the describe holds every value.
  std::uint32_t client_size(const srvsql::ColumnInfo& ci) const {
    if (growout == 1 || (ci.type != srvsql::kVarchar2 && ci.type != srvsql::kChar))
      return ci.max_size;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{ci.max_size} * growout, 0xFFFFu));
  }

  std::size_t describe_batch(Cur& k, int first, std::size_t cap) {
    dsbatch b;
    const int n = k.query ? k.c->column_count() : 0;
    b.ncols = static_cast<std::uint16_t>(n);
    b.first = static_cast<std::uint16_t>(first);
    std::size_t used = 6, names = 0;
    for (int p = std::max(first, 1); p <= n; ++p) {
      srvsql::ColumnInfo ci;
      if (k.c->describe(p, ci) != 0) break;
      to_client(ci.name);
      if (ci.name.size() > 255) ci.name.resize(255);
      const std::size_t sz = 9 + ci.name.size();
      if (used + sz > cap || names + ci.name.size() > h.fd.namebytes) break;
      used += sz;
      names += ci.name.size();
      b.cols.push_back({ci.type, static_cast<std::uint8_t>(ci.nullable ? 1 : 0), client_size(ci),
                        ci.precision, ci.scale, std::move(ci.name)});
    }
    std::pmr::vector<std::uint8_t> out;
    ttcwr w(out);
    dsbput(w, b);
    scratch.assign(out.begin(), out.end());
    return scratch.size();
  }

  int do_execute(Cur& k) {
    k.has_row = k.done = false;
    k.fetched = 0;
    const int e = k.c->execute();
    oc = k.c->outcome();
    k.executed = e == 0;
    return e;
  }

  // The value as NUMBER bytes; false with *err set when it is none.
  static bool number_of(const srvsql::Value& v, unsigned char* num, std::size_t& nl, int* err) {
    if (v.kind == srvsql::Kind::Integer) {
      lnxmin(&v.integer, 8, 2, num, &nl);
    } else if (v.kind == srvsql::Kind::Real) {
      lnxren(&v.real, 8, num, &nl);
    } else if (v.kind == srvsql::Kind::Decimal || v.kind == srvsql::Kind::Text) {
      std::size_t used = 0;
      lnxcpn(v.text.data(), v.text.size(), num, &nl, nullptr, &used);
      if (used != v.text.size() || used == 0) {
        *err = 1722;
        return false;
      }
    } else {
      *err = 932;
      return false;
    }
    return true;
  }

  // The decimal digits of the integer part of num's magnitude ("0" for zero);
  // false for an infinity.
  static bool integer_digits(const unsigned char* num, std::size_t nl, std::string& out) {
    unsigned char m[LNXHOLD];
    std::size_t ml = 0;
    lnxabs(num, nl, m, &ml);
    out.clear();
    if (ml == 2 && m[0] == 0xFF && m[1] == 0x65) return false;
    if (ml <= 1 || m[0] < 0xC1) {
      out = "0";
      return true;
    }
    const int e = m[0] - 0xC1;  // base-100 exponent of the first digit
    for (int k = 0; k <= e; ++k) {
      const int d = static_cast<std::size_t>(k) + 1 < ml ? m[k + 1] - 1 : 0;
      out.push_back(static_cast<char>('0' + d / 10));
      out.push_back(static_cast<char>('0' + d % 10));
    }
    if (out[0] == '0') out.erase(0, 1);
    return true;
  }

  // Integers and reals travel big-endian whatever the host (docs/wire.md).
  static void put_be(std::string& out, std::uint64_t v, std::size_t w) {
    char b[8];
    for (std::size_t k = 0; k < w; ++k) b[k] = static_cast<char>(v >> (8 * (w - 1 - k)));
    out.assign(b, w);
  }

  // Column value converted to the define's external type into out; false for
  // NULL. A value the define cannot hold is a column return code in *colrc
  // (the row goes on); any other conversion failure is its error number in
  // *err, which ends the fetch.
  bool convert(const srvsql::Value& v, const oac& d, std::string& out, int* err,
               std::uint16_t* colrc) {
    out.clear();
    if (v.kind == srvsql::Kind::Null) return false;
    switch (d.type) {
      case 2:
      case 6: {  // NUMBER
        unsigned char num[LNXHOLD];
        std::size_t nl = 0;
        if (!number_of(v, num, nl, err)) return true;
        out.assign(reinterpret_cast<char*>(num), nl);
        return true;
      }
      case 3: {  // signed integer of the define's width
        unsigned char num[LNXHOLD];
        std::size_t nl = 0;
        if (!number_of(v, num, nl, err)) return true;
        const std::size_t w = d.maxl == 1 || d.maxl == 2 || d.maxl == 4 ? d.maxl : 8;
        std::int64_t i = 0;
        int rc;
        if (w == 1) {
          std::int8_t x = 0;
          rc = lnxsni(num, nl, &x, 1, LNXSGN | LNXFULLMIN);
          i = x;
        } else if (w == 2) {
          std::int16_t x = 0;
          rc = lnxsni(num, nl, &x, 2, LNXSGN | LNXFULLMIN);
          i = x;
        } else if (w == 4) {
          std::int32_t x = 0;
          rc = lnxsni(num, nl, &x, 4, LNXSGN | LNXFULLMIN);
          i = x;
        } else {
          rc = lnxsni(num, nl, &i, 8, LNXSGN | LNXFULLMIN);
        }
        // A value beyond the width is the column's error, never a wrapped value.
        if (rc == LNXOVF) {
          *colrc = kColumnIntegerOverflow;
          return true;
        }
        put_be(out, static_cast<std::uint64_t>(i), w);
        return true;
      }
      case 4: {  // IEEE real: single for a length of 4, else double
        unsigned char num[LNXHOLD];
        std::size_t nl = 0;
        if (v.kind == srvsql::Kind::Real && d.maxl != 4) {
          std::uint64_t bits;
          std::memcpy(&bits, &v.real, 8);
          put_be(out, bits, 8);
          return true;
        }
        if (!number_of(v, num, nl, err)) return true;
        if (d.maxl == 4) {
          float f = 0;
          lnxnur(num, nl, &f, 4);
          std::uint32_t bits;
          std::memcpy(&bits, &f, 4);
          put_be(out, bits, 4);
        } else {
          double r = 0;
          lnxnur(num, nl, &r, 8);
          std::uint64_t bits;
          std::memcpy(&bits, &r, 8);
          put_be(out, bits, 8);
        }
        return true;
      }
      case 7:
      case 91: {  // packed decimal, display digits: the value times 10^scale
        unsigned char num[LNXHOLD], sc[LNXHOLD];
        std::size_t nl = 0, sl = 0;
        if (!number_of(v, num, nl, err)) return true;
        const int scale = static_cast<std::int8_t>(d.scale);
        lnxshift(num, nl, sc, &sl, scale);
        lnxrou(sc, sl, num, &nl, 0);
        const bool neg = lnxsgn(num, nl) < 0;
        const std::size_t room = d.type == 7  ? 2 * std::size_t{d.maxl} - 1
                                 : d.maxl > 0 ? std::size_t{d.maxl} - 1
                                              : 0;
        if (!integer_digits(num, nl, digits) || digits.size() > room || room == 0) {
          *colrc = kColumnPrecisionOverflow;
          return true;
        }
        digits.insert(0, room - digits.size(), '0');
        if (d.type == 91) {
          out.push_back(neg ? '-' : '+');
          out.append(digits);
          return true;
        }
        digits.push_back(static_cast<char>(neg ? 0xD : 0xC));  // the sign nibble
        for (std::size_t k = 0; k < digits.size(); k += 2) {
          const auto hi = static_cast<unsigned>(digits[k] & 0x0F);
          const auto lo = static_cast<unsigned>(digits[k + 1] & 0x0F);
          out.push_back(static_cast<char>(hi << 4 | lo));
        }
        return true;
      }
      case 12: {  // DATE, 7 bytes
        if (v.kind != srvsql::Kind::Date) {
          *err = 932;
          return true;
        }
        ldxdate dd{static_cast<std::int16_t>(v.date.year),
                   static_cast<std::uint8_t>(v.date.month),
                   static_cast<std::uint8_t>(v.date.day),
                   static_cast<std::uint8_t>(v.date.hour),
                   static_cast<std::uint8_t>(v.date.minute),
                   static_cast<std::uint8_t>(v.date.second),
                   0};
        unsigned char ext[7];
        ldxctx ctx{};
        ldxite(&ctx, &dd, ext, LDXO_ERRNUM);
        out.assign(reinterpret_cast<char*>(ext), 7);
        return true;
      }
      case 23:
      case 24: {  // RAW
        if (v.kind == srvsql::Kind::Bytes)
          out.assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        else
          text_of(v, out);
        return true;
      }
      default:  // 1, 5, 8, 96 and the rest: text
        if (clics) {
          convbuf.clear();
          text_of(v, convbuf);
          to_client(convbuf, out);
        } else {
          text_of(v, out);
        }
        if (d.type == 5) out.push_back('\0');
        return true;
    }
  }

  // Every number reaches the client in one text form, whether the engine
  // computed it as an integer or a double or a NUMBER column holds it as
  // decimal text: the NUMBER library's, through the NUMBER bytes, in a field of
  // 40 positions without its leading blanks, with the session's decimal
  // character (the first of NLS_NUMERIC_CHARACTERS). A column value that the
  // field would round keeps its stored digits instead.
  void number_text(const srvsql::Value& v, std::string& out) {
    lnxlang lang{lnxqasc_chars, '.', LNXNARROW};
    const std::string_view nc = sess ? sess->numeric_characters() : std::string_view();
    if (!nc.empty()) lang.decimal = static_cast<unsigned char>(nc[0]);
    unsigned char num[LNXHOLD];
    std::size_t nl = 0;
    if (v.kind == srvsql::Kind::Integer) {
      lnxmin(&v.integer, 8, 2, num, &nl);
    } else if (v.kind == srvsql::Kind::Real) {
      lnxren(&v.real, 8, num, &nl);
    } else {
      std::size_t used = 0;
      lnxcpn(v.text.data(), v.text.size(), num, &nl, nullptr, &used);
      if (used == 0 || used != v.text.size()) {
        out.assign(v.text);  // not a number after all: shown as it stands
        return;
      }
    }
    constexpr int kWidth = 40;
    char b[kWidth];
    lnxnuc(num, nl, b, kWidth, &lang);
    std::string_view t(b, kWidth);
    t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
    if (v.kind == srvsql::Kind::Decimal) {
      unsigned char back[LNXHOLD];
      std::size_t bl = 0, used = 0;
      lnxcpn(t.data(), t.size(), back, &bl, &lang, &used);
      if (used != t.size() || lnxcmp(back, bl, num, nl) != 0 || !bytes_hold(v.text)) {
        // Stored text has no exponent and a zero before a bare fraction;
        // the library's form drops that zero.
        std::string_view s = v.text;
        out.clear();
        if (!s.empty() && s[0] == '-') {
          out.push_back('-');
          s.remove_prefix(1);
        }
        if (s.size() > 1 && s[0] == '0' && s[1] == '.') s.remove_prefix(1);
        out.append(s);
        std::replace(out.begin(), out.end(), '.', static_cast<char>(lang.decimal));
        return;
      }
    }
    out.assign(t);
  }

  // Whether NUMBER bytes hold every digit of a stored decimal text: at most 20
  // base-100 digits from the first significant digit to the last. Forty digits
  // with a single one in the first base-100 place need 21, and the bytes (and so
  // the field written from them) keep only 39.
  static bool bytes_hold(std::string_view s) {
    const std::size_t point = std::min(s.find('.'), s.size());
    long first = 0, last = 0;
    bool any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] < '1' || s[i] > '9') continue;
      // The power of ten of this digit, and its base-100 place (floor of half).
      const long e = i < point ? static_cast<long>(point - i) - 1 : -static_cast<long>(i - point);
      const long place = e >= 0 ? e / 2 : -((1 - e) / 2);
      if (!any) first = place;
      last = place;
      any = true;
    }
    return !any || first - last < LNXMAXDIG;
  }

  void text_of(const srvsql::Value& v, std::string& out) {
    char b[64];
    switch (v.kind) {
      case srvsql::Kind::Integer:
      case srvsql::Kind::Real:
      case srvsql::Kind::Decimal:
        number_text(v, out);
        break;
      case srvsql::Kind::Date: {
        if (date_model()) {
          const ldxdate d{static_cast<std::int16_t>(v.date.year),
                          static_cast<std::uint8_t>(v.date.month),
                          static_cast<std::uint8_t>(v.date.day),
                          static_cast<std::uint8_t>(v.date.hour),
                          static_cast<std::uint8_t>(v.date.minute),
                          static_cast<std::uint8_t>(v.date.second),
                          0};
          const int n = ldxdts(&dctx, b, sizeof b, &d, ofmt.data(),
                               static_cast<std::size_t>(ofmt_len), LDXO_ERRNUM);
          if (n >= 0) {
            out.assign(b, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof b));
            break;
          }
        }
        const int y = v.date.year;
        std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", y < 0 ? -y : y, v.date.month,
                      v.date.day, v.date.hour, v.date.minute, v.date.second);
        out.assign(b);
        if (y < 0) out.insert(0, "-");
        break;
      }
      case srvsql::Kind::Bytes: {
        kgdhexenc(v.bytes, out);
        break;
      }
      default:
        out.assign(v.text);
        break;
    }
  }

  // Sends up to `want` rows; ends the call with 0 or 1403 (or an error).
  bool fetch_rows(Cur& k, std::uint32_t want) {
    if (!k.executed) {
      oc.stmt_type = k.c->stmt_type();
      return endcall(1002);
    }
    const std::size_t nd = k.defs.size();
    const int ncol = k.c->column_count();
    if (nd > static_cast<std::size_t>(ncol)) return endcall(1007);
    colbuf.resize(nd);
    vals.resize(nd);
    if (k.prev.size() != nd) {
      k.prev.assign(nd, std::string());
      k.prev_null.assign(nd, false);
    }
    const bool rep = (caps & TTCCAPREP) && ver >= 6;
    want = std::min<std::uint32_t>(std::max<std::uint32_t>(want, 1), kMaxRows);
    int code = 0;
    std::uint32_t sent = 0;
    std::array<std::uint8_t, 128> bits{};
    const std::size_t bl = (nd + 7) / 8;
    if (k.done) code = 1403;
    while (code == 0 && sent < want && !brk) {
      int e = k.c->fetch();
      if (e == 1403) {
        k.done = true;
        k.has_row = false;
        code = 1403;
        break;
      }
      if (e != 0) {
        code = e;
        break;
      }
      k.has_row = true;
      int cerr = 0;
      for (std::size_t i = 0; i < nd && !cerr; ++i) {
        const srvsql::Value v = k.c->value(static_cast<int>(i));
        ttccolv& cv = vals[i];
        cv = {};
        std::uint16_t colrc = 0;
        const bool present = convert(v, k.defs[i], colbuf[i], &cerr, &colrc);
        if (!present) {
          cv.nodata = true;
          cv.rc = 1405;
          cv.ind = -1;
        } else if (colrc != 0) {
          cv.nodata = true;
          cv.rc = colrc;
          colbuf[i].clear();
        } else {
          cv.v = {reinterpret_cast<const std::uint8_t*>(colbuf[i].data()), colbuf[i].size()};
        }
        if (rep && bl <= bits.size()) {
          // A column error is sent every time: it has no bytes to compare.
          const bool same = colrc == 0 && k.fetched > 0 && sent > 0 && k.prev_null[i] == !present &&
                            k.prev[i] == colbuf[i];
          cv.sent = !same;
          if (cv.sent)
            bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
          else
            bits[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
          k.prev[i] = colbuf[i];
          k.prev_null[i] = !present;
        }
      }
      if (cerr) {
        code = cerr;
        break;
      }
      ++k.fetched;
      ++sent;
      ttcwr w(h.wbuf);
      if (rep && bl <= bits.size()) {
        rxh x;
        x.rowno = static_cast<std::uint16_t>(sent);
        x.ndef = static_cast<std::uint16_t>(nd);
        x.bitvec = {bits.data(), bl};
        w.u8(6);
        rxhput(w, x);
      }
      ttcrowput(w, k.defs, vals);
      if (!send(h.wbuf)) return false;
    }
    oc = k.c->outcome();
    oc.rows = k.fetched;
    oc.stmt_type = srvsql::kStmtSelect;
    return endcall(code);
  }

  // ---- function calls ----
  // 1: answered; -1: the connection ends.
  int call(std::uint8_t fn) {
    if (fn == 58 || fn == 81 || fn == 82) {
      if (sess) return endcall(1017) ? 1 : -1;  // already logged on
      int e = fn == 82 ? phase_a(fn) : fn == 81 ? phase_b(fn) : single(fn);
      if (e != 0 && fn != 82)  // the password's step; never the password itself
        logf("%s: logon of user %s failed (ARD-%05d)", slot.label().c_str(),
             printable(intext(0)).c_str(), e);
      return endcall(e) ? 1 : -1;
    }
    if (fn == 18 || fn == 59) {
      outb(0, kBanner.data(), kBanner.size());
      outw(2, static_cast<std::uint32_t>(kBanner.size()));
      outw(3, kVersion);
      return sendout(fn) && endcall(0) ? 1 : -1;
    }
    if (fn == 21) {
      const std::string t = errtext(static_cast<int>(cs[0].val));
      outb(2, t.data(), t.size());
      outw(4, static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), cs[3].val)));
      return sendout(fn) && endcall(0) ? 1 : -1;
    }
    if (!sess) return endcall(1012) ? 1 : -1;
    switch (fn) {
      case 9:
        curs.clear();
        sess.reset();
        slot.ended();  // before the answer: the client may connect again at once
        endcall(0);
        return -1;
      case 12:
      case 13:
        return endcall(sess->set_autocommit(fn == 12)) ? 1 : -1;
      case 14:
        return endcall(sess->commit()) ? 1 : -1;
      case 15:
        return endcall(sess->rollback()) ? 1 : -1;
      case 2: {
        if (curs.size() >= kMaxCursors) return endcall(1000) ? 1 : -1;
        Cur k;
        if (int e = sess->open_cursor(k.c); e) return endcall(e) ? 1 : -1;
        // A closed number goes out first, so that the numbers in use or
        // closed never outgrow the cursors open at once.
        std::uint32_t n = next_cursor;
        if (closed.empty()) {
          ++next_cursor;
        } else {
          n = *closed.begin();
          closed.erase(closed.begin());
        }
        curs.emplace(n, std::move(k));
        outw(0, n);
        return sendout(fn) && endcall(0) ? 1 : -1;
      }
      default:
        break;
    }
    const std::uint32_t no = static_cast<std::uint32_t>(
        cs[fn == 71 || fn == 74 || fn == 76 || fn == 62 || fn == 72 || fn == 133 ? 1 : 0].val);
    Cur* k = cursor(no);
    if (!k && (fn == 3 || fn == 39 || fn == 74) && closed.count(no)) {
      if (curs.size() >= kMaxCursors) return endcall(1000) ? 1 : -1;
      Cur fresh;
      if (int e = sess->open_cursor(fresh.c); e) return endcall(e) ? 1 : -1;
      closed.erase(no);
      k = &curs.emplace(no, std::move(fresh)).first->second;
    }
    // A client that took a closed number back may close it again unused.
    if (!k && fn == 8 && closed.count(no)) return endcall(0) ? 1 : -1;
    if (!k) return endcall(1001) ? 1 : -1;
    switch (fn) {
      case 8:
        curs.erase(no);
        closed.insert(no);
        return endcall(0) ? 1 : -1;
      case 20:
        k->c->cancel();
        k->executed = k->has_row = false;
        return endcall(0) ? 1 : -1;
      case 3:
      case 19:
      case 39:
      case 40:
      case 41: {
        int e = do_parse(*k, intext(1));
        if (e == 0 && fn != 3 && !k->query) e = do_execute(*k);
        return endcall(e) ? 1 : -1;
      }
      case 4:
      case 78: {
        int e = do_execute(*k);
        if (e != 0 || fn == 4 || !k->query) return endcall(e) ? 1 : -1;
        return fetch_rows(*k, cs[1].val) ? 1 : -1;
      }
      case 5:
        return fetch_rows(*k, cs[1].val) ? 1 : -1;
      case 10: {
        srvsql::ColumnInfo ci;
        int e = k->query ? k->c->describe(static_cast<int>(cs[1].val), ci) : 1007;
        if (e) return endcall(e) ? 1 : -1;
        outw(2, client_size(ci));
        outw(3, client_size(ci));
        outw(4, 0);
        outw(5, ci.type);
        to_client(ci.name, scratch);
        outb(6, scratch.data(), scratch.size());
        outw(8, static_cast<std::uint32_t>(std::min<std::size_t>(scratch.size(), cs[7].val)));
        outw(9, client_size(ci));
        outw(10, ci.precision);
        outw(11, static_cast<std::uint32_t>(static_cast<std::int32_t>(ci.scale)));
        outw(12, ci.nullable ? 1 : 0);
        return sendout(fn) && endcall(0) ? 1 : -1;
      }
      case 11: {
        const std::uint32_t pos = cs[1].val;
        if (pos < 1 || pos > kMaxDefines) return endcall(1007) ? 1 : -1;
        if (k->defs.size() < pos) k->defs.resize(pos);
        oac a;
        a.type = static_cast<std::uint8_t>(cs[4].val);
        a.maxl = cs[3].val;
        a.flags = wanted(5) ? UACIND : 0;
        k->defs[pos - 1] = a;
        return endcall(0) ? 1 : -1;
      }
      case 43: {
        const std::size_t n = describe_batch(*k, static_cast<int>(cs[1].val), cs[3].val);
        outb(2, scratch.data(), n);
        outw(4, static_cast<std::uint32_t>(n));
        return sendout(fn) && endcall(0) ? 1 : -1;
      }
      case 26: {
        scratch.clear();
        int e = long_piece(*k, static_cast<int>(cs[1].val), cs[6].val, cs[3].val);
        if (e) return endcall(e) ? 1 : -1;
        outb(2, scratch.data(), scratch.size());
        outw(5, static_cast<std::uint32_t>(scratch.size()));
        return sendout(fn) && endcall(0) ? 1 : -1;
      }
      default:
        return combined(fn, *k);
    }
  }

  // A piece of a LONG (or any) column of the current row.
  int long_piece(Cur& k, int col, std::uint32_t off, std::uint32_t size) {
    if (!k.has_row) return 1002;
    if (col < 1 || col > k.c->column_count()) return 1007;
    std::string all;
    const srvsql::Value v = k.c->value(col - 1);
    if (v.kind == srvsql::Kind::Bytes)
      all.assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    else if (v.kind != srvsql::Kind::Null)
      text_of(v, all);
    // Offsets count the bytes the client receives.
    to_client(all);
    if (off < all.size()) scratch.assign(all, off, size);
    return 0;
  }

  // Codes 71, 74, 76 (fields 0..14) and 62, 72, 133 (also 15..18).
  int combined(std::uint8_t fn, Cur& k) {
    const std::uint32_t ops = cs[0].val;
    const bool big = fn == 62 || fn == 72 || fn == 133;
    int e = 0;
    std::size_t outn = 0;
    bool haveout = false;
    if (ops & 0x01) e = do_parse(k, intext(2));
    if (e == 0 && (ops & 0x04) && cs[13].in) {
      ttcrd r({static_cast<const std::uint8_t*>(cs[13].in), std::size_t{cs[14].val} * OACSIZ});
      std::vector<oac> defs(cs[14].val);
      for (auto& a : defs)
        if (oacget(r, a) != 0) e = 3106;
      if (e == 0) k.defs = std::move(defs);
    }
    if (e == 0 && (ops & 0x20)) {
      const int first = big ? static_cast<int>(cs[17].val) : 1;
      outn = describe_batch(k, std::max(first, 1), cs[9].val);
      haveout = true;
    }
    if (e == 0 && (ops & 0x40) && big) {
      scratch.clear();
      e = long_piece(k, static_cast<int>(cs[17].val), cs[18].val, cs[9].val);
      outn = scratch.size();
      haveout = true;
    }
    if (e == 0 && (ops & 0x08)) e = do_execute(k);
    if (e == 0 && haveout) {
      outb(8, scratch.data(), outn);
      outw(10, static_cast<std::uint32_t>(outn));
      if (!sendout(fn)) return -1;
    }
    if (e == 0 && (ops & 0x10)) return fetch_rows(k, big ? cs[15].val : 1) ? 1 : -1;
    return endcall(e) ? 1 : -1;
  }

  // ---- the loop ----
  // A message that cannot be part of this exchange ends the session: the
  // client is told when it can still read a reply.
  int violation() {
    in.clear();
    if (negotiated) endcall(TTCEPROTO);
    logf("%s: protocol violation, connection closed", slot.label().c_str());
    return -1;
  }

  // Parses one message from the front of `in`. 1: handled; 0: more bytes
  // needed; -1: the session ends.
  int step() {
    ttcrd r({in.data(), in.size()});
    std::uint8_t t = 0;
    if (r.u8(t)) return 0;
    int e = 0;
    if (t == 1 || t == 2) r.seek(0);  // their readers take the type byte too
    if (t == 1) {
      if (negotiated || ver) return violation();
      e = protocol(r);
    } else if (t == 2) {
      if (!ver || negotiated) return violation();
      e = datatypes(r);
    } else if (t == 3) {
      if (!negotiated) return -1;
      std::uint8_t fn = 0, seq = 0;
      if (r.u8(fn) || r.u8(seq)) return 0;
      cs.fill({});
      e = ttcpip(h, fn, cs, TTCRECV, &r);
      std::vector<oac> defs, binds;
      if (e == 0 && (fn == 4 || fn == 5 || fn == 78)) {
        e = ttckpuget(r, defs, binds);
        if (e == 0 && defs.size() > kMaxDefines) e = 1007;
      }
      if (e == TTCEWBLK) return 0;
      // Everything received belongs to this request; a rest cannot be told
      // apart from garbage.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.pos()));
      if (e) {
        in.clear();
        return endcall(e == TTCEBADFN || e == TTCETABLE ? 1010 : 3106) ? 1 : -1;
      }
      if (!defs.empty()) {
        Cur* k = cursor(cs[0].val);
        if (k) k->defs = std::move(defs);
      }
      // Only calls that can run long are watched; the session owns its
      // engine session from the logon on.
      const bool watched = sess && (fn == 3 || fn == 4 || fn == 5 || fn == 78 || fn == 19 ||
                                    fn == 74 || fn == 62 || fn == 14);
      if (watched) {
        if (!watcher.joinable()) watcher = std::thread([this] { watch(); });
        set_busy(true);
      }
      const int rc = call(fn);
      if (watched) set_busy(false);
      if (brk) end_queries();
      brk = false;
      return rc;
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
  void run() {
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
      if (bounded && !armed && sess && sess->in_transaction()) {
        nssetdeadline(&nc,
                      Clock::now() + std::chrono::milliseconds(opt.idle_transaction_timeout_ms));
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
};

std::atomic<std::uint32_t> Conn::Impl::session_ids{0};

Conn::Conn(srvsql::Database& db, const Options& opt, nsconn& c, Slot& slot)
    : impl_(std::make_unique<Impl>(db, opt, c, slot)) {}
Conn::~Conn() = default;
void Conn::run() {
  impl_->run();
}

}  // namespace redori_server
