// The cursor calls: open numbers, parse, execute, describe, define, fetch
// (with repetition of unchanged columns), LONG pieces and the combined calls
// that do several of these in one round trip.
#include "server/cursors.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "server/conn.h"

// The engine names the column types it describes on its own side of the
// layering; they go out as the wire's numbers unchanged.
static_assert(int{srvsql::kVarchar2} == xty::varchar2);
static_assert(int{srvsql::kNumber} == xty::number);
static_assert(int{srvsql::kLong} == xty::longtext);
static_assert(int{srvsql::kRowid} == xty::rowid);
static_assert(int{srvsql::kDate} == xty::date);
static_assert(int{srvsql::kRaw} == xty::raw);
static_assert(int{srvsql::kChar} == xty::fixchar);

namespace redori_server {

int Cursors::open(srvsql::Session& s, std::uint32_t& no) {
  if (open_.size() >= kMaxCursors) return srvsql::kMaxCursors;
  Cur k;
  if (int e = s.open_cursor(k.c); e) return e;
  // A closed number goes out first, so that the numbers in use or closed
  // never outgrow the cursors open at once.
  no = next_;
  if (closed_.empty()) {
    ++next_;
  } else {
    no = *closed_.begin();
    closed_.erase(closed_.begin());
  }
  open_.emplace(no, std::move(k));
  return 0;
}

Cur* Cursors::find(std::uint32_t no) {
  auto it = open_.find(no);
  return it == open_.end() ? nullptr : &it->second;
}

int Cursors::reopen(srvsql::Session& s, std::uint32_t no, Cur*& k) {
  if (open_.size() >= kMaxCursors) return srvsql::kMaxCursors;
  Cur fresh;
  if (int e = s.open_cursor(fresh.c); e) return e;
  closed_.erase(no);
  k = &open_.emplace(no, std::move(fresh)).first->second;
  return 0;
}

void Cursors::close(std::uint32_t no) {
  open_.erase(no);
  closed_.insert(no);
}

void Cursors::end_queries() {
  for (auto& [no, k] : open_) {
    if (k.executed && k.query && !k.done) {
      k.c->cancel();
      k.executed = k.has_row = false;
    }
  }
}

// ---- the calls ----

int Conn::Impl::on_close(const Call& c) {
  drop_held(c.k);
  curs.close(c.no);
  return answer(0);
}

int Conn::Impl::on_cancel(const Call& c) {
  drop_held(c.k);
  c.k->c->cancel();
  c.k->executed = c.k->has_row = false;
  return answer(0);
}

// Parse alone (3), or parse and run what is no query.
int Conn::Impl::on_parse(const Call& c) {
  int e = do_parse(*c.k, intext(ttcf::osq::text));
  if (e == 0 && c.fn != opi::parse && !c.k->query) e = do_execute(*c.k);
  return answer(e);
}

// Execute alone (4), or execute and fetch the first rows of a query (78).
int Conn::Impl::on_execute(const Call& c) {
  const int e = do_execute(*c.k);
  if (e != 0 || c.fn == opi::execute || !c.k->query) return answer(e);
  return fetch_rows(*c.k, cs[ttcf::exe::iters].val) ? 1 : -1;
}

int Conn::Impl::on_fetch(const Call& c) {
  return fetch_rows(*c.k, cs[ttcf::fch::rows].val) ? 1 : -1;
}

int Conn::Impl::on_describe(const Call& c) {
  srvsql::ColumnInfo ci;
  namespace f = ttcf::dsc;
  const int e = c.k->query ? c.k->c->describe(static_cast<int>(cs[f::pos].val), ci)
                           : srvsql::kNotInSelectList;
  if (e) return answer(e);
  outw(f::maxsz, client_size(ci));
  outw(f::fldsz, client_size(ci));
  outw(f::colrc, 0);
  outw(f::type, ci.type);
  cset.to_client(ci.name, scratch);
  outb(f::name, scratch.data(), scratch.size());
  outw(f::namel,
       static_cast<std::uint32_t>(std::min<std::size_t>(scratch.size(), cs[f::namesz].val)));
  outw(f::dispsz, client_size(ci));
  outw(f::prec, ci.precision);
  outw(f::scale, static_cast<std::uint32_t>(static_cast<std::int32_t>(ci.scale)));
  outw(f::nullok, ci.nullable ? 1 : 0);
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_define(const Call& c) {
  namespace f = ttcf::dfn;
  const std::uint32_t pos = cs[f::pos].val;
  if (pos < 1 || pos > kMaxDefines) return answer(srvsql::kNotInSelectList);
  if (c.k->defs.size() < pos) c.k->defs.resize(pos);
  oac a;
  a.type = static_cast<std::uint8_t>(cs[f::type].val);
  a.maxl = cs[f::bufl].val;
  a.flags = wanted(f::ind) ? UACIND : 0;
  c.k->defs[pos - 1] = a;
  return answer(0);
}

int Conn::Impl::on_describe_batch(const Call& c) {
  namespace f = ttcf::dsa;
  const std::size_t n =
      describe_batch(*c.k, static_cast<int>(cs[f::first].val), cs[f::batchsz].val);
  outb(f::batch, scratch.data(), n);
  outw(f::len, static_cast<std::uint32_t>(n));
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

int Conn::Impl::on_long_piece(const Call& c) {
  namespace f = ttcf::lnf;
  scratch.clear();
  const int e =
      long_piece(*c.k, static_cast<int>(cs[f::col].val), cs[f::off].val, cs[f::bufsz].val);
  if (e) return answer(e);
  outb(f::buf, scratch.data(), scratch.size());
  outw(f::len, static_cast<std::uint32_t>(scratch.size()));
  return sendout(c.fn) && endcall(0) ? 1 : -1;
}

// The combined calls: the options word says what the one call does, in the
// order parse, define, describe, LONG piece, execute, fetch. The larger call
// structure (all) adds a row count, a column and an offset in it.
int Conn::Impl::on_combined(const Call& c) {
  namespace f = ttcf::all;
  Cur& k = *c.k;
  const std::uint32_t ops = cs[f::options].val;
  const bool big = c.fn == opi::all_describe || c.fn == opi::all_long || c.fn == opi::all_alt;
  int e = 0;
  std::size_t outn = 0;
  bool haveout = false;
  if (ops & ttcopt::parse) e = do_parse(k, intext(f::text));
  if (e == 0 && (ops & ttcopt::define) && cs[f::defs].in) {
    ttcrd r(
        {static_cast<const std::uint8_t*>(cs[f::defs].in), std::size_t{cs[f::ndefs].val} * OACSIZ});
    std::vector<oac> defs(cs[f::ndefs].val);
    for (auto& a : defs)
      if (oacget(r, a) != 0) e = TTCEPROTO;
    if (e == 0) k.defs = std::move(defs);
  }
  // The first rows with the parse need room for the byte after the batch.
  const bool textrows = big && (ops & ttcopt::textrows) && (ops & ttcopt::describe) &&
                        cs[f::outsz].val > 0 && wanted(f::out);
  if (e == 0 && (ops & ttcopt::describe)) {
    const int first = big ? static_cast<int>(cs[f::col].val) : 1;
    outn = describe_batch(k, std::max(first, 1), cs[f::outsz].val - (textrows ? 1 : 0));
    haveout = true;
  }
  if (e == 0 && textrows) return parse_with_rows(c, outn);
  if (e == 0 && (ops & ttcopt::longpiece) && big) {
    scratch.clear();
    e = long_piece(k, static_cast<int>(cs[f::col].val), cs[f::longoff].val, cs[f::outsz].val);
    outn = scratch.size();
    haveout = true;
  }
  if (e == 0 && (ops & ttcopt::execute)) e = do_execute(k);
  if (e == 0 && haveout) {
    outb(f::out, scratch.data(), outn);
    outw(f::outlen, static_cast<std::uint32_t>(outn));
    if (!sendout(c.fn)) return -1;
  }
  if (e == 0 && (ops & ttcopt::fetch)) return fetch_rows(k, big ? cs[f::iters].val : 1) ? 1 : -1;
  return answer(e);
}

// A query whose describe batch holds all its columns, none of them a LONG, is
// defined by ttctextdef, executed and its first rows sent after the batch; the
// byte after the batch tells the client whether it ran, so that a failed
// execute is told from a first row that failed. Anything else is only parsed.
int Conn::Impl::parse_with_rows(const Call& c, std::size_t outn) {
  namespace f = ttcf::all;
  Cur& k = *c.k;
  bool run = k.query && dsc.first == 1 && dsc.ncols > 0 && dsc.cols.size() == dsc.ncols;
  std::size_t rowbytes = 0;
  if (run) {
    k.defs.clear();
    for (const dscol& col : dsc.cols) {
      if (ttclongtype(col.type)) run = false;
      k.defs.push_back(ttctextdef(col.type, col.maxsz));
      rowbytes += k.defs.back().maxl + 8;
    }
  }
  int e = 0;
  if (run) e = do_execute(k);
  const bool ran = run && e == 0;
  scratch.resize(outn);
  scratch.push_back(ran ? 1 : 0);
  outb(f::out, scratch.data(), scratch.size());
  outw(f::outlen, static_cast<std::uint32_t>(scratch.size()));
  if (!sendout(c.fn)) return -1;
  if (!ran) return answer(e);
  const std::uint32_t most = std::min<std::uint32_t>(cs[f::iters].val, kMaxRows);
  return fetch_rows(k, ttcbatchrows(rowbytes, most)) ? 1 : -1;
}

// ---- what the calls share ----

namespace {
// A statement run again may put another value at the same row and column.
void forget_piece(Cur& k) {
  if (k.piece_col == 0) return;
  k.piece = {};
  k.piece_col = 0;
}
}  // namespace

int Conn::Impl::do_parse(Cur& k, std::string_view text) {
  drop_held(&k);
  k.has_long = -1;
  k.executed = k.has_row = k.done = false;
  k.fetched = 0;
  forget_piece(k);
  const std::string_view sql = cset.from_client(text, sqlbuf);
  const int e = k.c->parse(sql);
  oc = k.c->outcome();
  oc.parse_offset = cset.client_offset(sql, oc.parse_offset, convbuf);
  k.query = e == 0 && k.c->stmt_type() == srvsql::kStmtSelect;
  return e;
}

int Conn::Impl::do_execute(Cur& k) {
  drop_held(&k);
  k.has_row = k.done = false;
  k.fetched = 0;
  forget_piece(k);
  const int e = k.c->execute();
  oc = k.c->outcome();
  k.executed = e == 0;
  if (k.c->stmt_type() == srvsql::kStmtAlterSession) refresh_form();
  return e;
}

// A column's maximum size in the bytes the client receives: text in a set
// that can take more bytes than the engine's grows by the set's factor, so
// that a buffer sized from the describe holds every value.
std::uint32_t Conn::Impl::client_size(const srvsql::ColumnInfo& ci) const {
  if (cset.growth() == 1 || (ci.type != srvsql::kVarchar2 && ci.type != srvsql::kChar))
    return ci.max_size;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{ci.max_size} * cset.growth(), 0xFFFFu));
}

std::size_t Conn::Impl::describe_batch(Cur& k, int first, std::size_t cap) {
  const int n = k.query ? k.c->column_count() : 0;
  dsc.ncols = static_cast<std::uint16_t>(n);
  dsc.first = static_cast<std::uint16_t>(first);
  std::size_t used = 6, names = 0, nc = 0;
  for (int p = std::max(first, 1); p <= n; ++p) {
    if (k.c->describe(p, colinfo) != 0) break;
    cset.to_client_in_place(colinfo.name, convbuf);
    if (colinfo.name.size() > 255) colinfo.name.resize(255);
    const std::size_t sz = 9 + colinfo.name.size();
    if (used + sz > cap || names + colinfo.name.size() > h.fd.namebytes) break;
    used += sz;
    names += colinfo.name.size();
    // The entries keep their names' room from one statement to the next.
    if (nc == dsc.cols.size()) dsc.cols.emplace_back();
    dscol& d = dsc.cols[nc++];
    d.type = colinfo.type;
    d.nullok = colinfo.nullable ? 1 : 0;
    d.maxsz = client_size(colinfo);
    d.prec = colinfo.precision;
    d.scale = colinfo.scale;
    d.name.assign(colinfo.name);
  }
  dsc.cols.resize(nc);
  dscout.clear();
  ttcwr w(dscout);
  dsbput(w, dsc);
  scratch.assign(dscout.begin(), dscout.end());
  return scratch.size();
}

// A piece of a LONG (or any) column of the current row, into scratch.
int Conn::Impl::long_piece(Cur& k, int col, std::uint32_t off, std::uint32_t size) {
  // The client's current row is the last one it was sent, not the engine's.
  if (held.k == &k && held.encoded) replay_held(k);
  if (!k.has_row) return srvsql::kFetchOutOfSequence;
  if (col < 1 || col > k.c->column_count()) return srvsql::kNotInSelectList;
  if (k.piece_col != col || k.piece_row != k.fetched) {
    std::string& all = k.piece;
    all.clear();
    const srvsql::Value v = value_of(k, col - 1);
    if (v.kind == srvsql::Kind::Bytes)
      all.assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    else if (v.kind != srvsql::Kind::Null)
      text_of(v, text_form(), all);
    // Offsets count the bytes the client receives.
    cset.to_client_in_place(all, convbuf);
    k.piece_col = col;
    k.piece_row = k.fetched;
  }
  if (off < k.piece.size()) scratch.assign(k.piece, off, size);
  return 0;
}

bool Conn::Impl::has_long(Cur& k) {
  if (k.has_long < 0) {
    k.has_long = 0;
    for (int p = 1, n = k.c->column_count(); p <= n && !k.has_long; ++p)
      if (k.c->describe(p, colinfo) == 0 && ttclongtype(colinfo.type)) k.has_long = 1;
  }
  return k.has_long != 0;
}

// Sends up to `want` rows; ends the call with 0 or 1403 (or an error).
bool Conn::Impl::fetch_rows(Cur& k, std::uint32_t want) {
  if (!k.executed) {
    oc.stmt_type = k.c->stmt_type();
    return endcall(srvsql::kFetchOutOfSequence);
  }
  const std::size_t nd = k.defs.size();
  const int ncol = k.c->column_count();
  if (nd > static_cast<std::size_t>(ncol)) return endcall(srvsql::kNotInSelectList);
  want = std::min<std::uint32_t>(std::max<std::uint32_t>(want, 1), kMaxRows);
  int code = 0;
  bool lost = false;
  if (held.k == &k && held.encoded && held_fits(k, want)) {
    // The rows read ahead are this reply's first ones; the rest is made now.
    // Nothing of this call has gone out before its rows.
    assert(h.wbuf.empty());
    std::swap(rows, held.run);
    code = held.code;
    rows.want = want;
    held.k = nullptr;
    if (!send(held.bytes)) return false;
    if (code == 0 && rows.sent < want) code = run_rows(rows, k, h.wbuf, false, &lost);
  } else {
    if (held.k == &k && held.encoded) replay_held(k);
    rows.start(want, (caps & TTCCAPREP) && ver >= TTCVCAPS && (nd + 7) / 8 <= 128);
    code = run_rows(rows, k, h.wbuf, false, &lost);
  }
  if (lost) return false;
  oc = k.c->outcome();
  oc.rows = k.fetched;
  oc.stmt_type = srvsql::kStmtSelect;
  // A whole batch of a query that goes on: the next is read while the client
  // takes this one in. Not for one row at a time, which is how a client asks
  // when it reads LONG pieces of the current row, and not with a LONG column,
  // whose values (of any size) would be held whole.
  if (code == 0 && want > 1 && !held.k && !watch.broken() && !has_long(k)) due = &k;
  return endcall(code);
}

int Conn::Impl::run_rows(RowRun& b, Cur& k, std::pmr::vector<std::uint8_t>& out, bool ahead,
                         bool* lost) {
  const std::size_t nd = k.defs.size();
  b.vals.resize(nd);
  b.rowend.resize(nd);
  b.prevend.resize(nd);
  b.prevnull.resize(nd);
  const TextForm& form = text_form();
  const std::size_t bl = (nd + 7) / 8;
  if (k.done) return srvsql::kNoDataFound;
  unsigned since = 0;  // rows since the socket was looked at (ahead)
  while (b.sent < b.want) {
    if (ahead) {
      // The client's next request stops the reading ahead: it may want
      // something else, and what it wants from these rows is served from
      // what is held.
      if (++since == 64) {
        since = 0;
        if (watch.arrived()) return 0;
      }
    } else if (watch.broken()) {
      return 0;
    }
    const int e = next_row(k);
    if (ahead) held.engine_end = e;
    if (e == srvsql::kNoDataFound) {
      k.done = true;
      k.has_row = false;
      return srvsql::kNoDataFound;
    }
    if (e != 0) return e;
    k.has_row = true;
    int cerr = 0;
    b.row.clear();
    if (ahead) held.starts.push_back(static_cast<std::uint32_t>(held.vals.size()));
    std::size_t i = 0;
    for (; i < nd && !cerr; ++i) {
      const srvsql::Value v = value_of(k, static_cast<int>(i));
      if (ahead) keep_value(v);
      ttccolv& cv = b.vals[i];
      cv = {};
      std::uint16_t colrc = 0;
      const std::size_t start = b.row.size();
      const bool present = append_value(v, k.defs[i], form, vtmp, b.row, &cerr, &colrc);
      if (!present) {
        cv.nodata = true;
        cv.rc = TTCENULL;
        cv.ind = -1;
      } else if (colrc != 0) {
        cv.nodata = true;
        cv.rc = colrc;
        b.row.resize(start);
      }
      b.rowend[i] = static_cast<std::uint32_t>(b.row.size());
    }
    // The values of the columns not defined (or after a failed one) are kept
    // too: a later call may want them.
    if (ahead)
      for (const int n = k.c->column_count(); static_cast<int>(i) < n; ++i)
        keep_value(k.c->value(static_cast<int>(i)));
    if (cerr) return cerr;
    // The row's buffer stands still now: the values can point into it.
    const auto* base = reinterpret_cast<const std::uint8_t*>(b.row.data());
    for (std::size_t i = 0; i < nd; ++i) {
      const std::size_t start = i ? b.rowend[i - 1] : 0;
      const std::size_t n = b.rowend[i] - start;
      ttccolv& cv = b.vals[i];
      if (!cv.nodata) cv.v = {base + start, n};
      if (!b.rep) continue;
      // A column error is sent every time: it has no bytes to compare.
      const bool null = cv.nodata && cv.rc == TTCENULL;
      const bool colerr = cv.nodata && !null;
      bool same = false;
      if (!colerr && b.sent > 0 && b.prevnull[i] == null) {
        const std::size_t pstart = i ? b.prevend[i - 1] : 0;
        same = b.prevend[i] - pstart == n &&
               std::memcmp(b.prevrow.data() + pstart, b.row.data() + start, n) == 0;
      }
      cv.sent = !same;
      if (cv.sent)
        b.bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      else
        b.bits[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
      b.prevnull[i] = null;
    }
    ++k.fetched;
    ++b.sent;
    ttcwr w(out);
    if (b.rep) {
      rxh x;
      x.rowno = static_cast<std::uint16_t>(b.sent);
      x.ndef = static_cast<std::uint16_t>(nd);
      x.bitvec = {b.bits.data(), bl};
      w.u8(ttcmsg::rowhdr);
      rxhput(w, x);
    }
    ttcrowput(w, k.defs, b.vals);
    if (b.rep) {
      b.row.swap(b.prevrow);
      b.rowend.swap(b.prevend);
    }
    // Rows gather in the reply buffer and go out a piece at a time (the rest
    // with the call's end), not one call into the transport per row.
    if (!ahead && out.size() >= kPiece && !send(out)) {
      *lost = true;
      return 0;
    }
  }
  return 0;
}

}  // namespace redori_server
