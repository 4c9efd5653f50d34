// User program interface: host contexts in the caller's HDA, the common
// prologue, the cursor records, and the cursor, transaction and message
// entries.
//
// The HDA holds a mark and the address of the logon's upiconn; everything
// else (the host context with its extension, the cursor records, the
// connection) lives in a heap of the logon and goes with it at logoff.
#include <algorithm>
#include <cstring>

#include "core/lms/lms.h"
#include "nls/lx/lx.h"
#include "upi/upii.h"

bool upitsf = false;

namespace {

constexpr std::uint32_t HDAMARK = 0x52445531;

struct hdarec {
  std::uint32_t mark;
  std::uint32_t pad;
  upiconn* conn;
};
static_assert(sizeof(hdarec) <= UPIHDASIZE);

// Room for one describe batch: the server's name bytes plus the fixed part
// of as many entries as a select list can have.
constexpr std::size_t DSCBUFSZ = 4096;

upiconn& defconn() {
  static upiconn d(true);
  return d;
}

// Statement type of a deferred text, from its first word.
std::uint8_t stmtscan(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == '(')) ++i;
  std::string w;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i])) && w.size() < 8)
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(t[i++])));
  if (w == "SELECT" || w == "WITH") return TTCCMDSELECT;
  if (w == "INSERT") return TTCCMDINSERT;
  if (w == "UPDATE") return TTCCMDUPDATE;
  if (w == "DELETE") return TTCCMDDELETE;
  return 0;
}

// Parse with the first describe batch in the reply. With `execute` the statement
// runs in the same call: one round trip where a statement needs nothing between
// its parse and its execute.
int parse(upiconn& c, upicur& r, const char* text, std::int32_t len, bool execute = false) {
  hstctx& h = *c.h;
  c.dscbuf.resize(DSCBUFSZ);
  std::uint32_t got = 0;
  namespace f = ttcf::al7;
  std::array<ttcfld, f::count> cs{};
  cs[f::options] = ttcfld::num(ttcopt::parse | ttcopt::describe | (execute ? ttcopt::execute : 0u));
  cs[f::cursor] = ttcfld::num(r.no);
  cs[f::text] = ttcfld::src(text);
  cs[f::textl] = ttcfld::num(len);
  cs[f::out] = ttcfld::dst(c.dscbuf.data());
  cs[f::outsz] = ttcfld::num(static_cast<std::int64_t>(c.dscbuf.size()));
  cs[f::outlen] = ttcfld::dst(&got);
  r.dscok = false;
  r.state &= ~(UPICDEFER | UPICFPEND | UPICEXEC);
  r.nrows = r.nextrow = r.served = 0;
  r.batchend = false;
  if (execute) r.state |= UPICEXEC;
  const int rc = upirtr(&h, opi::all7_parse, cs);
  r.state &= ~UPICEXEC;
  if (rc) return rc;
  r.stmttype = h.ret.cmd;
  if (int e = upidscset(c, r, got); e) return upidone(h, e);
  return 0;
}

std::byte* slot(upicur& r, std::size_t k) {
  return r.rows.data() + k * r.rowsize;
}

// A row has been read into its slot (the staging defines were moved there);
// its defines' states go in front of their values.
void keeprow(void* arg) {
  upicur& r = *static_cast<upicur*>(arg);
  // A server that sends more rows than were asked for is not followed past
  // the room the rows were asked into: such a row went to the spare slot.
  if (r.nrows >= r.limit) {
    r.overrun = true;
    return;
  }
  std::byte* row = slot(r, r.nrows);
  for (std::size_t i = 0; i < r.stage.count(); ++i) {
    std::memcpy(row, &r.stage.saved[i], sizeof(ttcdsv));
    row += sizeof(ttcdsv) + r.stage.us[i].maxl;
  }
  r.stage.prevshift = r.stage.shift;
  ++r.nrows;
  r.stage.shift = static_cast<std::ptrdiff_t>((r.nrows < r.limit ? r.nrows : r.cap) * r.rowsize);
}

// The column return code of a row as the caller sees it: the first
// column's that is not 0 (a NULL or a cut value).
int rowrc(std::span<const ttcdsv> sv) {
  for (const ttcdsv& s : sv)
    if (s.rc) return s.rc;
  return 0;
}

// Hands the next kept row to the caller's defines.
int serverow(hstctx& h, upicur& r) {
  const std::byte* row = slot(r, r.nextrow);
  int rc = 0;
  for (std::size_t i = 0; i < r.defs.count(); ++i) {
    const uac& u = r.defs.us[i];
    ttcdsv sv;
    std::memcpy(&sv, row, sizeof sv);
    const std::byte* data = row + sizeof(ttcdsv);
    if (u.buf && sv.len) std::memcpy(u.buf, data, std::min<std::size_t>(sv.len, u.maxl));
    if (u.ind) *u.ind = sv.ind;
    if (u.rlen) *u.rlen = static_cast<std::uint16_t>(sv.len);
    if (u.rc) *u.rc = sv.rc;
    r.defs.saved[i] = sv;
    if (!rc) rc = sv.rc;
    row += sizeof(ttcdsv) + u.maxl;
  }
  h.ret = r.nextrow < r.splitrow ? r.splitret : r.endret;
  ++r.nextrow;
  ++r.served;
  h.ret.rows = r.served;
  h.ret.rc = static_cast<std::uint16_t>(rc);
  if (r.nextrow < r.nrows || !r.batchend || r.endrc == 0) h.msglen = 0;
  return rc;
}

// A row's bytes in the store are those the server counts for its budget.
static_assert(sizeof(ttcdsv) == 8);

// Builds the staging copy of the defines and the row store for them: room for
// two batches of `most` rows at most (and at least `minrows` rows), a spare
// slot, the staging buffers in slot 0.
void stageprep(upicur& r, std::uint32_t most, std::size_t minrows = 0) {
  std::size_t total = 0;
  for (const uac& u : r.defs.us) total += u.maxl;
  r.rowsize = total + r.defs.count() * sizeof(ttcdsv);
  r.batch = ttcbatchrows(r.rowsize, most);
  const std::size_t cap = std::max<std::size_t>(std::size_t{2} * r.batch, minrows);
  r.cap = static_cast<std::uint32_t>(cap);
  // Only the slots rows are read into are ever read, so the store is not
  // cleared, and it keeps its room for the cursor's next statements.
  if (r.rows.size() < r.rowsize * (cap + 1)) r.rows.resize(r.rowsize * (cap + 1));
  r.stage.clear();
  r.stage.allowrep = r.defs.allowrep;
  r.stage.shift = r.stage.prevshift = 0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < r.defs.count(); ++i) {
    uac u = r.defs.us[i];
    off += sizeof(ttcdsv);
    u.buf = r.rows.data() + off;
    u.ind = nullptr;
    u.rlen = nullptr;
    u.rc = nullptr;
    off += u.maxl;
    r.stage.add(u, r.defs.oacs[i]);
  }
  r.defschg = false;
}

// Where the rows of the next reply go: after the rows still held (moved to
// the front of the store when the reply would not fit behind them), else
// from the first slot. Each value a row repeats comes from the row before.
void place(upicur& r) {
  const std::size_t held = r.nrows - r.nextrow;
  if (held == 0) {
    if (r.nrows > 0) r.stage.prevshift = static_cast<std::ptrdiff_t>((r.nrows - 1) * r.rowsize);
    r.nrows = r.nextrow = 0;
    r.splitrow = 0;
  } else {
    if (r.nrows + r.batch > r.cap) {
      std::memmove(r.rows.data(), slot(r, r.nextrow), held * r.rowsize);
      r.nextrow = 0;
      r.nrows = static_cast<std::uint32_t>(held);
    }
    r.stage.prevshift = static_cast<std::ptrdiff_t>((r.nrows - 1) * r.rowsize);
    r.splitrow = r.nrows;
    r.splitret = r.endret;
  }
  r.limit = std::min(r.nrows + r.batch, r.cap);
  r.stage.shift = static_cast<std::ptrdiff_t>((r.nrows < r.limit ? r.nrows : r.cap) * r.rowsize);
  r.endmsg.clear();
}

// Rows may be asked for ahead of the caller unless a define is delivered
// piecewise or a LONG column's pieces are read for the current row.
bool canstage(const upicur& r) {
  if (r.haslong) return false;
  for (const uac& u : r.defs.us)
    if (u.flags & UACCB) return false;
  return true;
}

// Puts a kept message text back as the current call's.
void putmsg(hstctx& h, std::string_view m) {
  if (m.empty() || !h.msgbuf() || h.msgbufsz() == 0) return;
  const std::size_t n = std::min(m.size(), h.msgbufsz() - 1);
  std::memcpy(h.msgbuf(), m.data(), n);
  h.msgbuf()[n] = '\0';
  h.msglen = n;
}

void resetrows(upicur& r) {
  r.state &= ~(UPICTEXT | UPICEXERR);
  r.nrows = r.nextrow = r.served = 0;
  r.splitrow = 0;
  r.batchend = false;
  r.endrc = 0;
  r.refetch = false;
  r.endmsg.clear();
}

// Whether a value received for the define `from` is the value the define
// `to` would receive: same external type and format, and for the types whose
// form the server picks by the length, the same length.
bool samevalue(const oac& from, const oac& to) {
  if (from.type != to.type || from.prec != to.prec || from.scale != to.scale) return false;
  switch (to.type) {
    case xty::integer:
    case xty::real:
    case xty::packed:
    case xty::display:
      return from.maxl == to.maxl;
    default:
      return true;
  }
}

// Carries the rows received ahead over to the defines after column `col`
// was defined again: each kept value of that column is placed as the new
// define would receive it (cut to its buffer and marked so). false when a
// kept value cannot give what the new define would receive (another type,
// or a value already cut to the old buffer); the rows are then left alone.
bool carryrows(upicur& r, std::size_t col, const oac& old, std::uint32_t most) {
  const oac& now = r.defs.oacs[col];
  if (!samevalue(old, now)) return false;
  // Offsets of the column in the old row layout, from the staging copy that
  // still describes it.
  std::size_t at = 0, off = 0, oldmax = 0;
  std::vector<std::size_t> oldlen;
  for (std::size_t i = 0; i < r.stage.count(); ++i) {
    const uac u = uacget(std::span<const std::byte>(r.stage.uacs).subspan(at));
    at += uacsiz[u.flags & 0xff];
    oldlen.push_back(u.maxl);
    if (i < col) off += sizeof(ttcdsv) + u.maxl;
    if (i == col) oldmax = u.maxl;
  }
  const std::size_t oldsize = r.rowsize, held = r.nrows - r.nextrow;
  for (std::size_t k = r.nextrow; k < r.nrows; ++k) {
    ttcdsv sv;
    std::memcpy(&sv, r.rows.data() + k * oldsize + off, sizeof sv);
    if (sv.rc == TTCETRUNC) return false;
  }
  std::vector<std::byte> keep(r.rows.begin() + static_cast<std::ptrdiff_t>(r.nextrow * oldsize),
                              r.rows.begin() + static_cast<std::ptrdiff_t>(r.nrows * oldsize));
  stageprep(r, most, held);
  std::size_t ua = 0, newmax = 0;
  for (std::size_t i = 0; i <= col; ++i) {
    const uac u = uacget(std::span<const std::byte>(r.defs.uacs).subspan(ua));
    ua += uacsiz[u.flags & 0xff];
    newmax = u.maxl;
  }
  for (std::size_t k = 0; k < held; ++k) {
    const std::byte* from = keep.data() + k * oldsize;
    std::byte* to = r.rows.data() + k * r.rowsize;
    for (std::size_t i = 0; i < oldlen.size(); ++i) {
      ttcdsv sv;
      std::memcpy(&sv, from, sizeof sv);
      const std::byte* data = from + sizeof sv;
      if (i == col) {
        const std::size_t n = std::min<std::size_t>(sv.len, newmax);
        std::memcpy(to + sizeof sv, data, n);
        if (sv.len > newmax) {
          sv.rc = TTCETRUNC;
          sv.ind = sv.len > 32767 ? -2 : static_cast<std::int16_t>(sv.len);
          if (now.type == xty::string && n > 0) to[sizeof sv + n - 1] = std::byte{0};
          sv.len = static_cast<std::uint32_t>(n);
        }
        std::memcpy(to, &sv, sizeof sv);
        to += sizeof sv + newmax;
        from += sizeof sv + oldmax;
      } else {
        std::memcpy(to, from, sizeof sv + oldlen[i]);
        to += sizeof sv + oldlen[i];
        from += sizeof sv + oldlen[i];
      }
    }
  }
  r.nextrow = 0;
  r.nrows = static_cast<std::uint32_t>(held);
  return true;
}

// The most rows a fetch may ask for on this logon.
std::uint32_t mostrows(const upiconn& c, const hstctx& h) {
  return std::min<std::uint32_t>({c.set.prefetch, h.fd.maxrows, UPIPREFETCHMAX});
}

// What a fetch reply left: its rows are in the store; its end (0, 1403 or an
// error) is kept to follow the last of them.
int batchdone(hstctx& h, upicur& r, int rc) {
  if (r.overrun) {
    resetrows(r);
    h.peererr = false;  // whatever the reply ended with, it broke the protocol
    return upidone(h, TTCEPROTO);
  }
  r.endrc = rc;
  r.endret = h.ret;
  r.batchend = rc != 0;
  return rc;
}

// Asks for a batch of rows with a fetch (code 5) or an execute-and-fetch
// (code 78), waits for them and keeps them in the cursor record.
int fetchahead(upiconn& c, hstctx& h, upicur& r, std::uint8_t fn, std::span<ttcfld> cs) {
  if (r.defschg || r.rows.empty()) stageprep(r, mostrows(c, h));
  place(r);
  ttckpu kpu;
  // Repeated values refer to the previous row received, which the store
  // still holds.
  kpu.defs = &r.stage;
  kpu.onrow = keeprow;
  kpu.rowarg = &r;
  // Both calls ask for their rows in the same field.
  static_assert(int{ttcf::exe::iters} == int{ttcf::fch::rows});
  cs[ttcf::fch::rows] = ttcfld::num(r.batch);
  r.overrun = false;
  return batchdone(h, r, upirtrc(&h, fn, cs, nullptr, &kpu, 0));
}

// Asks for the next batch before the caller is handed the rows held, so the
// server reads them while the caller works on these. Not when the result has
// ended, a fetch is already on its way, the context must not wait, or the
// rows held leave no room for a batch.
void sendahead(upiconn& c, hstctx& h, upicur& r) {
  if (r.batchend || c.ahead || (h.flags & HSTNBLK) || r.nrows - r.nextrow + r.batch > r.cap) return;
  r.acs[ttcf::fch::cursor] = ttcfld::num(r.no);
  r.acs[ttcf::fch::rows] = ttcfld::num(r.batch);
  r.akpu = ttckpu{};
  r.akpu.defs = &r.stage;
  r.akpu.onrow = keeprow;
  r.akpu.rowarg = &r;
  const oer8 held = h.ret;
  const int rc = upirtrc(&h, opi::fetch, r.acs, &r.actx, &r.akpu, TTCFSEND);
  if (rc == 0) {
    r.ahead = true;
    c.ahead = &r;
    h.ret = held;
    return;
  }
  // The request did not go out: the rows held come first, then this failure.
  r.splitrow = r.nrows;
  r.splitret = r.endret;
  r.endrc = rc;
  r.endret = h.ret;
  r.batchend = true;
}

// Reads the reply of the fetch asked for ahead on r.
int recvahead(upiconn& c, hstctx& h, upicur& r) {
  c.ahead = nullptr;
  r.ahead = false;
  place(r);
  r.overrun = false;
  return batchdone(h, r, upirtrc(&h, opi::fetch, r.acs, &r.actx, &r.akpu, TTCFRECV));
}

// The output of the parse that brings the first rows: its describe batch, then
// the byte that says whether the query ran. When it did, its rows follow under
// the text defines of its columns, which the store is laid out for here.
int rowsout(void* arg) {
  upicur& r = *static_cast<upicur*>(arg);
  upiconn& c = *r.conn;
  if (r.outgot == 0 || r.outgot > c.dscbuf.size()) return TTCEPROTO;
  const std::uint8_t ran = c.dscbuf[r.outgot - 1];
  if (ran > 1) return TTCEPROTO;
  if (int e = upidscset(c, r, r.outgot - 1); e) return e == TTCEWBLK ? TTCEPROTO : e;
  r.ran = ran == 1;
  r.outseen = !r.ran;
  if (!r.ran) return 0;
  // A server runs only a query whose batch holds every column, none a LONG.
  if (r.dsc.ncols == 0 || r.dsc.first != 1 || r.dsc.cols.size() != r.dsc.ncols || r.haslong)
    return TTCEPROTO;
  r.defs.clear();
  for (const dscol& col : r.dsc.cols) {
    const oac a = ttctextdef(col.type, col.maxsz);
    uac u;
    u.flags = a.flags;
    u.maxl = a.maxl;
    r.defs.add(u, a);
  }
  stageprep(r, r.most);
  // The caller's defines are yet to come.
  r.defs.clear();
  r.defschg = true;
  place(r);
  r.outseen = true;
  return 0;
}

// Parse, describe, execute and the first rows of a deferred query in one call
// (code 62 with the first rows option). A parse that fails is this call's
// failure; an execute that fails is kept for the execute; rows are kept for
// the fetches, after the execute has checked the caller's defines.
int parserows(upiconn& c, upicur& r) {
  hstctx& h = *c.h;
  c.dscbuf.resize(DSCBUFSZ + 1);
  namespace f = ttcf::all;
  std::array<ttcfld, f::count> cs{};
  cs[f::options] = ttcfld::num(ttcopt::parse | ttcopt::describe | ttcopt::execute | ttcopt::fetch |
                               ttcopt::textrows);
  cs[f::cursor] = ttcfld::num(r.no);
  cs[f::text] = ttcfld::src(r.text.data());
  cs[f::textl] = ttcfld::num(static_cast<std::int64_t>(r.text.size()));
  cs[f::out] = ttcfld::dst(c.dscbuf.data());
  cs[f::outsz] = ttcfld::num(static_cast<std::int64_t>(c.dscbuf.size()));
  cs[f::outlen] = ttcfld::dst(&r.outgot);
  r.most = std::max<std::uint32_t>(mostrows(c, h), 1);
  cs[f::iters] = ttcfld::num(r.most);
  cs[f::col] = ttcfld::num(1);
  r.dscok = false;
  r.state &= ~(UPICDEFER | UPICFPEND | UPICEXEC);
  resetrows(r);
  r.outseen = r.ran = r.overrun = false;
  r.outgot = 0;
  // Until the output lays the store out, a row has nowhere to go.
  r.stage.clear();
  r.limit = 0;
  ttckpu kpu;
  kpu.defs = &r.stage;
  kpu.onrow = keeprow;
  kpu.onout = rowsout;
  kpu.rowarg = &r;
  r.state |= UPICEXEC;
  int rc = upirtrc(&h, opi::all_describe, cs, nullptr, &kpu, 0);
  r.state &= ~UPICEXEC;
  // Rows without the output that lays them out, or more than were asked for,
  // break the protocol whatever the reply ended with.
  if (r.overrun) {
    resetrows(r);
    r.dscok = false;
    h.peererr = false;
    return upidone(h, TTCEPROTO);
  }
  if (!r.outseen) {
    // The parse failed, or the reply broke before its output.
    resetrows(r);
    r.dscok = false;
    return rc ? rc : upidone(h, TTCEPROTO);
  }
  r.stmttype = h.ret.cmd;
  if (!r.ran && rc == 0) return 0;  // parsed only
  // A reply that broke before its first row is the execute's failure, as an
  // execute that failed is.
  const bool execfailed = !r.ran || (rc != 0 && rc != KGEN_NODATA && r.nrows == 0 && !h.peererr);
  r.endmsg.assign(rc && h.msglen && h.msgbuf() ? std::string_view(h.msgbuf(), h.msglen)
                                               : std::string_view());
  r.endrc = rc;
  r.endret = h.ret;
  if (execfailed) {
    r.nrows = 0;
    r.state |= UPICEXERR;
  } else {
    r.batchend = rc != 0;
    r.state |= UPICTEXT;
  }
  oer8 parsed = h.ret;
  // What a parse alone leaves; the execute's outcome waits for the execute.
  parsed.rc = 0;
  parsed.rows = 0;
  h.ret = parsed;
  h.msglen = 0;
  return 0;
}

// Places the first rows that came with the parse into the layout of the
// caller's defines, cutting each value to its buffer as it would have been cut
// on the way in. false when the defines are not text the rows can give.
bool adopt(upiconn& c, hstctx& h, upicur& r) {
  const std::size_t n = r.defs.count();
  if (n == 0 || n > r.stage.count()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t had = r.stage.us[i].maxl;
    if ((r.defs.us[i].flags & UACCB) || !samevalue(r.stage.oacs[i], r.defs.oacs[i])) return false;
    // A value cut to the staging width cannot fill a wider buffer.
    if (r.defs.us[i].maxl <= had) continue;
    std::size_t off = 0;
    for (std::size_t j = 0; j < i; ++j) off += sizeof(ttcdsv) + r.stage.us[j].maxl;
    for (std::uint32_t k = r.nextrow; k < r.nrows; ++k) {
      ttcdsv sv;
      std::memcpy(&sv, slot(r, k) + off, sizeof sv);
      if (sv.rc == TTCETRUNC) return false;
    }
  }
  r.oldw.clear();
  for (const uac& u : r.stage.us) r.oldw.push_back(u.maxl);
  const std::size_t oldsize = r.rowsize, held = r.nrows - r.nextrow, first = r.nextrow;
  r.spare.swap(r.rows);
  stageprep(r, mostrows(c, h), held);
  for (std::size_t k = 0; k < held; ++k) {
    const std::byte* from = r.spare.data() + (first + k) * oldsize;
    std::byte* to = slot(r, k);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t max = r.defs.us[i].maxl;
      ttcdsv sv;
      std::memcpy(&sv, from, sizeof sv);
      const std::size_t len = std::min<std::size_t>(sv.len, max);
      std::memcpy(to + sizeof sv, from + sizeof sv, len);
      if (sv.len > max) {
        // The indicator keeps the full length of a value cut before.
        if (sv.rc != TTCETRUNC) sv.ind = sv.len > 32767 ? -2 : static_cast<std::int16_t>(sv.len);
        sv.rc = TTCETRUNC;
        if (len > 0) to[sizeof sv + len - 1] = std::byte{0};
        sv.len = static_cast<std::uint32_t>(len);
      }
      std::memcpy(to, &sv, sizeof sv);
      from += sizeof sv + r.oldw[i];
      to += sizeof sv + max;
    }
  }
  r.nextrow = 0;
  r.nrows = static_cast<std::uint32_t>(held);
  return true;
}

// The execute of a query that ran with its parse: its rows go to the caller's
// defines, or, when those are not what the rows can give, it runs again under
// them (false). The record is what an execute with its first rows leaves.
bool textexec(upiconn& c, hstctx& h, upicur& r) {
  r.state &= ~UPICTEXT;
  if (!adopt(c, h, r)) {
    resetrows(r);
    return false;
  }
  h.ret = r.endret;
  h.ret.rc = 0;
  h.ret.rows = 0;
  h.msglen = 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts.

upiconn::upiconn(bool dflt)
    : heap(&kge, "upi logon", "upi heap"),
      own(&heap),
      h(dflt ? &upihst : &own),
      curs(&heap),
      closed(&heap),
      sessid(&heap),
      dscbuf(&heap) {}

upiconn* upiget(void* hda, bool create) {
  if (!hda) {
    upioep = &upihst.ret;
    return &defconn();
  }
  hdarec rec;
  std::memcpy(&rec, hda, sizeof rec);
  if (rec.mark == HDAMARK && rec.conn) return rec.conn;
  if (!create) return nullptr;
  auto c = std::make_unique<upiconn>(false);
  rec = {HDAMARK, 0, c.release()};
  std::memcpy(hda, &rec, sizeof rec);
  return rec.conn;
}

void upirel(void* hda) {
  if (!hda) {
    upiconn& d = defconn();
    upidisc(d);
    d.h->flags = 0;
    return;
  }
  hdarec rec;
  std::memcpy(&rec, hda, sizeof rec);
  if (rec.mark != HDAMARK || !rec.conn) return;
  std::unique_ptr<upiconn> c(rec.conn);
  upidisc(*c);
  std::memset(hda, 0, sizeof rec);
}

void upidisc(upiconn& c) {
  hstctx& h = *c.h;
  if (kpudft.disc && c.drvown) kpudft.disc(h, c.drvown);
  c.drvown = nullptr;
  ttcextfree(h);
  h.flags &= ~(HSTCON | HSTLOGON | HSTSETUP | HSTNEGDONE | HSTDTYPEND | HSTALLOC);
  h.rpos = h.rend = 0;
  h.wbuf.clear();
  h.seq = 0;
  h.ver = 0;
  c.ahead = nullptr;
  c.curs.clear();
  c.closed.clear();
  c.sessid.clear();
  c.srvver = 0;
  c.phase = 0;
}

oer8* upiret(void* hda) {
  static oer8 none;
  upiconn* c = upiget(hda, false);
  if (!c) {
    none = oer8{};
    none.rc = TTCENOTCON;
    return &none;
  }
  return &c->h->ret;
}

upicur* upicurget(upiconn& c, std::int32_t no) {
  for (upicur& r : c.curs)
    if (r.no == no) return &r;
  return nullptr;
}

upicur* upicuradd(upiconn& c, std::int32_t no) {
  upicurdel(c, no);
  upicur& r = c.curs.emplace_back(&c.heap);
  r.no = no;
  r.conn = &c;
  return &r;
}

void upicurdel(upiconn& c, std::int32_t no) {
  c.curs.remove_if([no](const upicur& r) { return r.no == no; });
}

int upidscset(upiconn& c, upicur& r, std::size_t n) {
  if (n > c.dscbuf.size()) return TTCEPROTO;
  ttcrd rd({c.dscbuf.data(), n});
  dsbatch b;
  if (n == 0) {
    r.dsc = dsbatch{};
    r.dscok = true;
    r.haslong = false;
    return 0;
  }
  if (int e = dsbget(rd, b); e) return e == TTCEWBLK ? TTCEPROTO : e;
  if (rd.left() != 0) return TTCEPROTO;
  if (!b.cols.empty() && (b.first < 1 || b.first + b.cols.size() - 1 > b.ncols)) return TTCEPROTO;
  if (r.dsc.ncols != b.ncols || b.first == 1) r.haslong = false;
  for (const dscol& col : b.cols)
    if (ttclongtype(col.type)) r.haslong = true;
  r.dsc = std::move(b);
  r.dscok = true;
  return 0;
}

int upilock::take(upiconn& c) {
  if (!(c.xflags & UPIXTHREAD)) return 0;
  if (c.owner == std::this_thread::get_id()) return 0;
  if (c.xflags & UPIXNOWAIT) {
    if (!c.mtx.try_lock()) return UPIEBUSY;
  } else {
    c.mtx.lock();
  }
  c.owner = std::this_thread::get_id();
  c_ = &c;
  return 0;
}

void upilock::release() {
  if (!c_) return;
  c_->owner = std::thread::id();
  c_->mtx.unlock();
  c_ = nullptr;
}

int upidone(hstctx& h, int rc) {
  h.ret.rc = static_cast<std::uint16_t>(rc);
  if (rc) h.msglen = 0;
  return rc;
}

int upipro(void* hda, upiconn*& c, upilock& lk, bool keep) {
  c = upiget(hda, false);
  if (!c) return TTCENOTCON;
  hstctx& h = *c->h;
  if (!(h.flags & HSTLOGON))
    return upidone(h, (h.flags & HSTCON) ? int{UPIENOTLOG} : int{TTCENOTCON});
  if (!(h.flags & HSTEXT) || !h.ext) return upidone(h, TTCENOEXT);
  if (int e = lk.take(*c); e) return upidone(h, e);
  if (!keep) upidrain(*c);
  return 0;
}

void upidrain(upiconn& c) {
  if (!c.ahead) return;
  upicur& r = *c.ahead;
  hstctx& h = *c.h;
  // The reply's end reaches the caller after the rows held, with its own
  // message text: the call this drain serves leaves its own in the buffer.
  if (recvahead(c, h, r) != 0 && h.msglen && h.msgbuf()) r.endmsg.assign(h.msgbuf(), h.msglen);
}

// ---------------------------------------------------------------------------
// Cursor entries.

int upiopn(void* hda, std::int32_t* cur, std::int32_t opt) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  if (h.ver >= TTCVCUR) {
    auto it = std::find_if(c->closed.begin(), c->closed.end(),
                           [&](const upiconn::closedcur& k) { return k.sess == c->sessid; });
    if (it != c->closed.end()) {
      const std::int32_t no = it->no;
      c->closed.erase(it);
      upicuradd(*c, no);
      *cur = no;
      h.ret = oer8{};
      h.msglen = 0;
      return 0;
    }
  }
  std::uint32_t no = 0;
  std::array<ttcfld, 2> cs{};
  cs[ttcf::ope::cursor] = ttcfld::dst(&no);
  cs[ttcf::ope::options] = ttcfld::num(opt == -1 && h.ver >= TTCVSTAT ? 0 : opt);
  const int rc = upirtr(&h, opi::open, cs);
  if (rc) return rc;
  *cur = static_cast<std::int32_t>(no);
  if (h.ver >= TTCVCUR) upicuradd(*c, *cur);
  return 0;
}

int upiosd(void* hda, std::int32_t cur, const char* text, std::int32_t len, std::uint32_t longflag,
           std::int32_t defer) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  if (h.ver >= TTCVCUR && longflag == 0) return upidone(h, UPIEV6);
  if (text == reinterpret_cast<const char*>(-1)) text = nullptr;
  if (len == -1) len = text ? static_cast<std::int32_t>(std::strlen(text)) : 0;
  if (h.ver < TTCVCUR) {
    if (longflag >= 2) return upidone(h, UPIEMISSING);
    std::array<ttcfld, 3> cs{};
    cs[ttcf::osq::cursor] = ttcfld::num(cur);
    cs[ttcf::osq::text] = ttcfld::src(text);
    cs[ttcf::osq::textl] = ttcfld::num(len);
    return upirtr(&h, opi::parse, cs);
  }
  upicur* r = upicurget(*c, cur);
  if (!r) return upidone(h, UPIENOCUR);
  r->defs.clear();
  r->defschg = true;
  resetrows(*r);
  if (defer) {
    r->text.assign(text ? text : "", static_cast<std::size_t>(std::max(len, 0)));
    r->stmttype = stmtscan(r->text);
    r->state = UPICDEFER;
    r->dscok = false;
    h.ret = oer8{};
    h.ret.cmd = r->stmttype;
    h.msglen = 0;
    return 0;
  }
  return parse(*c, *r, text, len);
}

int upiexn(void* hda, std::int32_t cur, std::int32_t iters, std::int32_t rowoff) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  if (iters < 1 || rowoff < 0 || rowoff >= iters) return upidone(h, UPIEARG);
  std::array<ttcfld, 3> cs{};
  cs[ttcf::exe::cursor] = ttcfld::num(cur);
  cs[ttcf::exe::iters] = ttcfld::num(iters);
  cs[ttcf::exe::rowoff] = ttcfld::num(rowoff);
  upicur* r = h.ver >= TTCVCUR ? upicurget(*c, cur) : nullptr;
  if (!r) return upirtr(&h, opi::execute, cs);
  if (r->state & UPICEXERR) {
    // The execute went with the parse and failed there.
    const int rc = r->endrc;
    h.ret = r->endret;
    putmsg(h, r->endmsg);
    resetrows(*r);
    return rc;
  }
  if ((r->state & UPICTEXT) && iters == 1 && rowoff == 0 && textexec(*c, h, *r)) return 0;
  // Rows of a query that ran with its parse and that these defines cannot take
  // are dropped: the query runs again under them.
  if (r->state & UPICTEXT) resetrows(*r);
  // A deferred statement that is no query goes to the server once, parsed and
  // executed together; its text stays in the record while the call runs.
  if ((r->state & UPICDEFER) && r->stmttype != TTCCMDSELECT && iters == 1 && rowoff == 0)
    return parse(*c, *r, r->text.data(), static_cast<std::int32_t>(r->text.size()), true);
  if (r->state & UPICDEFER) {
    const std::string t(r->text);
    if (int e = parse(*c, *r, t.c_str(), static_cast<std::int32_t>(t.size())); e) return e;
  }
  resetrows(*r);
  if (r->stmttype == TTCCMDSELECT && iters == 1 && rowoff == 0 && r->defs.count() && canstage(*r)) {
    // A query is executed together with its first rows; they and
    // the end of the batch are handed out by the fetches that follow.
    r->state |= UPICEXEC;
    int rc = fetchahead(*c, h, *r, opi::execute_fetch, cs);
    r->state &= ~UPICEXEC;
    if (rc != 0 && rc != KGEN_NODATA && r->nrows == 0) {
      resetrows(*r);
      if (!h.peererr) return rc;
      // The server's answer does not tell an execute that failed from a first
      // row that failed. The execute alone does: its failure is the
      // statement's, and after its success the first fetch meets the row's
      // error, just as when the two travel apart.
      cs[ttcf::exe::iters] = ttcfld::num(iters);
      ttckpu kpu;
      kpu.defs = &r->defs;
      r->state |= UPICEXEC;
      rc = upirtrc(&h, opi::execute, cs, nullptr, &kpu, 0);
      r->state &= ~UPICEXEC;
      return rc;
    }
    h.ret.rc = 0;
    h.ret.rows = 0;
    return 0;
  }
  ttckpu kpu;
  kpu.defs = &r->defs;
  r->state |= UPICEXEC;
  const int rc = upirtrc(&h, opi::execute, cs, nullptr, &kpu, 0);
  r->state &= ~UPICEXEC;
  return rc;
}

int upiexe(void* hda, std::int32_t cur) {
  return upiexn(hda, cur, 1, 0);
}

int upitextrows(void* hda, std::int32_t cur) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  upicur* r = h.ver >= TTCVCUR ? upicurget(*c, cur) : nullptr;
  if (r) r->textrows = true;
  return upidone(h, 0);
}

int upifcn(void* hda, std::int32_t cur, std::int32_t rows) {
  upiconn* c;
  upilock lk;
  // A fetch asked for ahead on this cursor is read when its rows are due.
  if (int e = upipro(hda, c, lk, true); e) return e;
  hstctx& h = *c->h;
  std::array<ttcfld, 2> cs{};
  cs[ttcf::fch::cursor] = ttcfld::num(cur);
  cs[ttcf::fch::rows] = ttcfld::num(rows);
  upicur* r = h.ver >= TTCVCUR ? upicurget(*c, cur) : nullptr;
  if (c->ahead && c->ahead != r) upidrain(*c);
  if (h.ver < TTCVCUR) return upirtr(&h, opi::fetch, cs);
  if (!r) return upidone(h, UPIENOCUR);
  if (r->state & UPICTEXT) {
    // A fetch before the execute of a query that ran with its parse: the
    // query's run is ended, so that the fetch is out of sequence as it was
    // before the query ran.
    resetrows(*r);
    std::array<ttcfld, 1> ccs{};
    ccs[ttcf::cls::cursor] = ttcfld::num(cur);
    if (int e = upirtr(&h, opi::cancel, ccs); e) return e;
  }
  ttckpu kpu;
  kpu.defs = &r->defs;
  if (r->defs.count() == 0 || rows != 1 || !canstage(*r)) {
    upidrain(*c);
    resetrows(*r);
    const int rc = upirtrc(&h, opi::fetch, cs, nullptr, &kpu, 0);
    if (rc == 0 && kpu.nextrow > 0 && r->defs.count()) return upidone(h, rowrc(r->defs.saved));
    return rc;
  }
  if (r->refetch) {
    // The query runs again under the new defines; the rows the caller
    // already has are passed over, so none is lost or given twice.
    r->refetch = false;
    std::uint32_t skip = r->served;
    std::array<ttcfld, 3> ecs{};
    ecs[ttcf::exe::cursor] = ttcfld::num(cur);
    ecs[ttcf::exe::iters] = ttcfld::num(1);
    ecs[ttcf::exe::rowoff] = ttcfld::num(0);
    r->state |= UPICEXEC;
    int rc = fetchahead(*c, h, *r, opi::execute_fetch, ecs);
    r->state &= ~UPICEXEC;
    while (skip > 0 && rc == 0 && !r->overrun) {
      const std::uint32_t drop = std::min(skip, r->nrows - r->nextrow);
      r->nextrow += drop;
      skip -= drop;
      if (skip > 0) rc = fetchahead(*c, h, *r, opi::fetch, cs);
    }
    if (r->overrun) return rc;
    r->nextrow += std::min(skip, r->nrows - r->nextrow);
  }
  // Rows already received are served first; the end of their batch (no
  // more rows, or an error) comes with the fetch after the last of them.
  // The next batch is asked for before a row is handed out.
  if (r->nextrow == r->nrows && r->ahead) recvahead(*c, h, *r);
  if (r->nextrow < r->nrows) {
    sendahead(*c, h, *r);
    return serverow(h, *r);
  }
  if (r->batchend) {
    const int rc = r->endrc;
    h.ret = r->endret;
    h.ret.rows = r->served;
    putmsg(h, r->endmsg);
    resetrows(*r);
    return rc;
  }
  const int rc = fetchahead(*c, h, *r, opi::fetch, cs);
  if (r->nrows == 0) {
    resetrows(*r);
    return rc;
  }
  sendahead(*c, h, *r);
  return serverow(h, *r);
}

int upidsc(void* hda, std::int32_t cur, std::int32_t pos, std::uint16_t* maxsz,
           std::uint16_t* fsize, std::uint16_t* crc, std::uint8_t* type, char* name,
           std::uint16_t* namel, std::uint16_t* dispsz, std::uint8_t* prec, std::int8_t* scale,
           std::uint8_t* nullok) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  upicur* r = h.ver >= TTCVCUR ? upicurget(*c, cur) : nullptr;
  if (h.ver >= TTCVCUR && !r) return upidone(h, UPIENOCUR);
  if (r && (r->state & UPICDEFER)) {
    // A query of a caller that defines text runs with its parse when the
    // server can send its first rows along (never in non-blocking mode, which
    // does not wait on a reply the caller did not ask for).
    const bool rows = r->textrows && r->stmttype == TTCCMDSELECT && !fsize && !crc &&
                      (h.caps & TTCCAPROWS) && !(h.flags & HSTNBLK);
    if (int e = rows ? parserows(*c, *r)
                     : parse(*c, *r, r->text.data(), static_cast<std::int32_t>(r->text.size()));
        e)
      return e;
  }
  if (!r || fsize || crc) {
    // The older form is the server's to answer. Each output is stored in
    // the width of its descriptor field.
    std::uint32_t maxw = 0, fsw = 0, nlw = 0, dsw = 0, prw = 0;
    std::uint16_t crc16 = 0, type16 = 0, null16 = 0, scale16 = 0;
    namespace f = ttcf::dsc;
    std::array<ttcfld, 13> cs{};
    cs[f::cursor] = ttcfld::num(cur);
    cs[f::pos] = ttcfld::num(pos);
    cs[f::maxsz] = ttcfld::dst(&maxw);
    cs[f::fldsz] = ttcfld::dst(&fsw);
    cs[f::colrc] = ttcfld::dst(&crc16);
    cs[f::type] = ttcfld::dst(&type16);
    cs[f::name] = name ? ttcfld::dst(name) : ttcfld{};
    cs[f::namesz] = ttcfld::num(name && namel ? *namel : 0);
    cs[f::namel] = ttcfld::dst(&nlw);
    cs[f::dispsz] = ttcfld::dst(&dsw);
    cs[f::prec] = ttcfld::dst(&prw);
    cs[f::scale] = ttcfld::dst(&scale16);
    cs[f::nullok] = ttcfld::dst(&null16);
    if (int e = upirtr(&h, opi::describe, cs); e) return e;
    if (maxsz) *maxsz = static_cast<std::uint16_t>(maxw);
    if (fsize) *fsize = static_cast<std::uint16_t>(fsw);
    if (crc) *crc = crc16;
    if (type) *type = static_cast<std::uint8_t>(type16);
    if (namel) *namel = static_cast<std::uint16_t>(std::min<std::uint32_t>(nlw, *namel));
    if (dispsz) *dispsz = static_cast<std::uint16_t>(dsw);
    if (prec) *prec = static_cast<std::uint8_t>(prw);
    if (scale) *scale = static_cast<std::int8_t>(scale16);
    if (nullok) *nullok = static_cast<std::uint8_t>(null16);
    return 0;
  }
  // kpudsc: the answer from the cursor record.
  if (pos < 1 || !r->dscok || pos > r->dsc.ncols) return upidone(h, TTCEBADSEL);
  const auto idx = static_cast<std::size_t>(pos - r->dsc.first);
  if (pos < r->dsc.first || idx >= r->dsc.cols.size()) {
    c->dscbuf.resize(DSCBUFSZ);
    std::uint32_t got = 0;
    namespace f = ttcf::all;
    std::array<ttcfld, f::count> cs{};
    cs[f::options] = ttcfld::num(ttcopt::describe);
    cs[f::cursor] = ttcfld::num(cur);
    cs[f::out] = ttcfld::dst(c->dscbuf.data());
    cs[f::outsz] = ttcfld::num(static_cast<std::int64_t>(c->dscbuf.size()));
    cs[f::outlen] = ttcfld::dst(&got);
    cs[f::iters] = ttcfld::num(1);
    cs[f::col] = ttcfld::num(pos);
    if (int e = upirtr(&h, opi::all_describe, cs); e) return e;
    if (int e = upidscset(*c, *r, got); e) return upidone(h, e);
    if (pos < r->dsc.first || static_cast<std::size_t>(pos - r->dsc.first) >= r->dsc.cols.size())
      return upidone(h, TTCEPROTO);
  }
  const dscol& col = r->dsc.cols[static_cast<std::size_t>(pos - r->dsc.first)];
  std::uint8_t t = col.type;
  if (t == 58 || t == 121 || t == 122 || t == 123) t = 108;
  if (maxsz) *maxsz = static_cast<std::uint16_t>(std::min<std::uint32_t>(col.maxsz, 65535));
  if (type) *type = t;
  if (name && namel) {
    std::memset(name, ' ', *namel);
    const std::size_t n = std::min<std::size_t>(col.name.size(), *namel);
    std::memcpy(name, col.name.data(), n);
    *namel = static_cast<std::uint16_t>(n);
  }
  if (dispsz) *dispsz = kpudsp(col.type, col.maxsz);
  if (prec) *prec = t == xty::number ? col.prec : 0;
  if (scale) *scale = t == xty::number ? col.scale : 0;
  if (nullok) *nullok = col.nullok;
  h.ret.rc = 0;
  h.msglen = 0;
  return 0;
}

std::uint16_t kpudsp(std::uint8_t type, std::uint32_t maxsz) {
  switch (type) {
    case xty::number:
    case 14:
      return 40;
    case xty::rowid:
      return 18;
    case xty::date:
    case 13:
      return 75;
    case xty::raw:
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(2 * maxsz, 255));
    case 102:
    case 117:
      return 20;
    case 106:
      return 255;
    case 231:
    case 232:
      return 75;
    case 208: {
      if (maxsz == 0) return 1;
      const std::uint32_t q = (maxsz - 1) / 3;
      const std::uint32_t r = maxsz - 1 != 3 * q ? maxsz - 3 * q : 0;
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(4 * q + r + 1, 65535));
    }
    default:
      if ((type >= 178 && type <= 183) || (type >= 185 && type <= 190)) return 75;
      return static_cast<std::uint16_t>(std::min<std::uint32_t>(maxsz, 65535));
  }
}

int upidfn(void* hda, std::int32_t cur, std::int32_t pos, void* buf, std::int32_t bufl,
           std::int32_t type, std::int16_t* ind, const char* fmt, std::int32_t fmtl,
           std::uint16_t* rlen, std::uint16_t* rc, std::int32_t) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  if (h.ver < TTCVCUR) {
    namespace f = ttcf::dfn;
    std::array<ttcfld, 6> cs{};
    cs[f::cursor] = ttcfld::num(cur);
    cs[f::pos] = ttcfld::num(pos);
    cs[f::buf] = ttcfld::dst(buf);
    cs[f::bufl] = ttcfld::num(bufl);
    cs[f::type] = ttcfld::num(type);
    cs[f::ind] = ttcfld::dst(ind);
    return upirtr(&h, opi::define, cs);
  }
  upicur* r = upicurget(*c, cur);
  if (!r) return upidone(h, UPIENOCUR);
  if (pos < 1) return upidone(h, TTCEBADSEL);
  const std::size_t n = r->defs.count();
  // Defines are kept in position order; a position past the next free one
  // would leave a column without a define.
  if (static_cast<std::size_t>(pos) > n + 1) return upidone(h, TTCEBADSEL);
  oac a;
  uac u;
  if (int e = upiacp(2, buf, bufl, type, ind, rlen, rc, nullptr, 0, fmt, fmtl, a, u, nullptr); e)
    return upidone(h, e);
  const bool held = r->nextrow < r->nrows;
  const oac old =
      static_cast<std::size_t>(pos) <= n ? r->defs.oacs[static_cast<std::size_t>(pos) - 1] : oac{};
  if (static_cast<std::size_t>(pos) == n + 1) {
    r->defs.add(u, a);
  } else {
    std::vector<uac> us;
    std::vector<oac> as(r->defs.oacs.begin(), r->defs.oacs.end());
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      us.push_back(uacget(std::span<const std::byte>(r->defs.uacs).subspan(at)));
      at += uacsiz[us.back().flags & 0xff];
    }
    us[static_cast<std::size_t>(pos) - 1] = u;
    as[static_cast<std::size_t>(pos) - 1] = a;
    r->defs.clear();
    for (std::size_t i = 0; i < n; ++i) r->defs.add(us[i], as[i]);
  }
  r->defschg = true;
  // Rows that came with the parse wait for the execute to match them to the
  // defines.
  if (r->state & UPICTEXT) return upidone(h, 0);
  // Rows received ahead of the caller stay his: carried over to the new
  // define, or received again. A batch whose rows are all handed out keeps
  // its end.
  if (held) {
    const bool carried = static_cast<std::size_t>(pos) <= n &&
                         carryrows(*r, static_cast<std::size_t>(pos) - 1, old, mostrows(*c, h));
    if (!carried) {
      r->nrows = r->nextrow = 0;
      r->batchend = false;
      r->refetch = true;
    }
  } else if (!r->batchend) {
    r->nrows = r->nextrow = 0;
  }
  return upidone(h, 0);
}

int upilgt(void* hda, std::int32_t cur, std::int32_t col, void* buf, std::int32_t bufl,
           std::uint8_t type, std::uint32_t* rlen, std::int32_t off) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  std::uint32_t got = 0;
  if (h.ver < TTCVCUR) {
    namespace f = ttcf::lnf;
    std::array<ttcfld, 7> cs{};
    cs[f::cursor] = ttcfld::num(cur);
    cs[f::col] = ttcfld::num(col);
    cs[f::buf] = ttcfld::dst(buf);
    cs[f::bufsz] = ttcfld::num(bufl);
    cs[f::type] = ttcfld::num(type);
    cs[f::len] = ttcfld::dst(&got);
    cs[f::off] = ttcfld::num(off);
    const int rc = upirtr(&h, opi::long_fetch, cs);
    if (rc == 0 && rlen) *rlen = std::min<std::uint32_t>(got, static_cast<std::uint32_t>(bufl));
    return rc;
  }
  if ((type == xty::units4 && bufl % 4) || (type == xty::units2 && bufl % 2))
    return upidone(h, UPIEARG);
  oac a;
  uac u;
  if (int e = upiacp(2, buf, bufl, type, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, a, u,
                     nullptr);
      e)
    return upidone(h, e);
  namespace f = ttcf::all;
  std::array<ttcfld, f::count> cs{};
  cs[f::options] = ttcfld::num(ttcopt::longpiece);
  cs[f::cursor] = ttcfld::num(cur);
  cs[f::out] = ttcfld::dst(buf);
  cs[f::outsz] = ttcfld::num(bufl);
  cs[f::outlen] = ttcfld::dst(&got);
  cs[f::defs] = ttcfld::src(&a);
  cs[f::ndefs] = ttcfld::num(1);
  cs[f::iters] = ttcfld::num(1);
  cs[f::col] = ttcfld::num(col);
  cs[f::longoff] = ttcfld::num(off);
  const int rc = upirtr(&h, opi::all_long, cs);
  // The length comes from the server; what was placed is at most the buffer.
  if (rc == 0 && rlen) *rlen = std::min<std::uint32_t>(got, static_cast<std::uint32_t>(bufl));
  return rc;
}

namespace {

// A call that needs only the cursor.
int curcall(void* hda, std::int32_t cur, std::uint8_t fn) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  hstctx& h = *c->h;
  if (upicur* r = upicurget(*c, cur)) resetrows(*r);
  std::array<ttcfld, 1> cs{};
  cs[ttcf::cls::cursor] = ttcfld::num(cur);
  const int rc = upirtr(&h, fn, cs);
  if (rc == 0 && fn == opi::close && h.ver >= TTCVCUR) {
    upicurdel(*c, cur);
    c->closed.push_back({cur, std::pmr::string(c->sessid, &c->heap)});
  }
  return rc;
}

// A call without parameters.
int plaincall(void* hda, std::uint8_t fn) {
  upiconn* c;
  upilock lk;
  if (int e = upipro(hda, c, lk); e) return e;
  return upirtr(c->h, fn, {});
}

}  // namespace

int upicco(void* hda, std::int32_t cur) {
  return curcall(hda, cur, opi::cancel);
}
int upicls(void* hda, std::int32_t cur) {
  return curcall(hda, cur, opi::close);
}
int upicom(void* hda) {
  return plaincall(hda, opi::commit);
}
int upirol(void* hda) {
  return plaincall(hda, opi::rollback);
}
int upicon(void* hda) {
  return plaincall(hda, opi::autocommit_on);
}
int upicof(void* hda) {
  return plaincall(hda, opi::autocommit_off);
}

int upilof(void* hda) {
  upiconn* c;
  int rc;
  {
    upilock lk;
    if (int e = upipro(hda, c, lk); e) return e;
    rc = upirtr(c->h, opi::logoff, {});
  }
  // The session is over either way: what the logon held is released.
  const oer8 ret = c->h->ret;
  upirel(hda);
  if (!hda) upihst.ret = ret;
  return rc;
}

int upicinp(void* hda) {
  upiconn* c = upiget(hda, false);
  return c && c->h->ext ? c->h->ext->actfn : 0;
}

int upipi(std::uint32_t mode) {
  // Mode 1 asks for thread-safe operation: contexts get their mutex.
  upitsf = (mode & 1) != 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Message texts.

int upigml(void* hda, char* buf, std::size_t size) {
  if (size == 0) return 0;
  upiconn* c = upiget(hda, false);
  const int rcode = c ? int{c->h->ret.rc} : int{TTCENOTCON};
  if (!c) return upilem(rcode, buf, size);
  hstctx& h = *c->h;
  if (h.msglen && h.msgbuf()) {
    std::string_view m(h.msgbuf(), h.msglen);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    int no = -1;
    if (m.size() >= 9 && m.substr(0, 4) == "ARD-") {
      no = 0;
      for (std::size_t i = 4; i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])); ++i)
        no = no * 10 + (m[i] - '0');
    }
    if (no == rcode) {
      const std::size_t n = std::min(h.msglen, size - 1);
      std::memmove(buf, h.msgbuf(), n);
      buf[n] = '\0';
      return static_cast<int>(n);
    }
    h.msglen = 0;
  }
  if ((h.flags & HSTCON) && h.ext) {
    const oer8 keep = h.ret;
    upidrain(*c);
    const std::size_t lim = std::min<std::size_t>(size, h.ver < TTCVCUR ? 504 : 3072);
    std::uint32_t got = 0;
    namespace f = ttcf::gem;
    std::array<ttcfld, 5> cs{};
    cs[f::errnum] = ttcfld::num(rcode);
    cs[f::oserr] = ttcfld::num(keep.oserr);
    cs[f::buf] = ttcfld::dst(buf);
    cs[f::bufsz] = ttcfld::num(static_cast<std::int64_t>(lim));
    cs[f::len] = ttcfld::dst(&got);
    const int e = upirtr(&h, opi::message, cs);
    h.ret = keep;
    if (e == 0) {
      const std::size_t n = std::min<std::size_t>(got, size - 1);
      buf[n] = '\0';
      return static_cast<int>(n);
    }
  }
  return upilem(rcode, buf, size);
}

int upigem(void* hda, char* buf) {
  return upigml(hda, buf, 200);
}

namespace {

// Converts a message text from the message file's set into the client's.
std::size_t lmsconv(void*, const char* from, const char* to, std::string_view in, char* out,
                    std::size_t outlen) {
  int st = 0;
  lxglo* g = lxlinit(&st);
  const lxcsd* f = g ? lxhchtoid(from, std::strlen(from), g) : nullptr;
  const lxcsd* t = g ? lxhchtoid(to, std::strlen(to), g) : nullptr;
  if (!f || !t) {
    const std::size_t n = std::min(in.size(), outlen);
    std::memcpy(out, in.data(), n);
    return n;
  }
  return lxgcnv(out, t, outlen, in.data(), f, in.size());
}

}  // namespace

int upilem(int err, char* buf, std::size_t size) {
  if (size == 0) return 0;
  // The language handle gives the message file's language and the set the
  // caller reads in.
  char code[16] = "us";
  char cset[64] = "US7ASCII";
  int st = 0;
  if (lxglo* g = lxlinit(&st)) {
    lxhnd lh{};
    if (lxhLangEnv(&lh, 0, g, &st)) {
      lxhlinfo(&lh, LXI_MSGCODE, code, sizeof code, &st);
      lxhlinfo(&lh, LXI_CHARSET, cset, sizeof cset, &st);
    }
  }
  lmshd mh;
  lmsaicmt(&mh, "rdbms", "ard", code, cset, nullptr, false, lmsconv, nullptr, nullptr, nullptr,
           nullptr);
  std::string text;
  if (mh.nofile) {
    char t[96];
    std::snprintf(t, sizeof t, "Error while trying to retrieve text for error ARD-%05d\n", err);
    text = t;
  } else {
    char m[512];
    lmsagbf(&mh, static_cast<std::uint32_t>(err), m, sizeof m);
    char t[600];
    std::snprintf(t, sizeof t, "ARD-%05d: %s\n", err, m);
    text = t;
  }
  lmsatrm(&mh);
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}
