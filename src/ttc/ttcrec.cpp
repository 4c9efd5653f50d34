// Encoders and decoders of the two-task wire records, one put/get pair per
// format, all big-endian. Field tables (offset, size, content):
//
// V8 error record (88 bytes; the first 48 are the V7 record):
//   0 u32 rows | 4 u16 rc | 6,8,10 u16 status | 12 i16 parse error offset |
//   14 u8 command type | 15,16,17 u8 status (16 flags) | 18 u8 | 19 u8 warnings |
//   20 16 rowid | 36 i32 os error | 40,41 u8 | 42 u16 | 44 u32 | 48 16 zero |
//   64 u16 + 2 zero | 68 u16 | 70 2 zero | 72 u32 | 76 u32 | 80 4 zero |
//   84 u16 message length | 86 2 zero; then the message text.
// Row header: 0 u8 flags | 1 u16 row number | 3 u16 defines | 5 u16 0 | 7 u16 0 |
//   9 u16 bit vector length L | 11 u16 rowid length R | 13 L bytes | 13+L R bytes.
// Access descriptor (32): 0 u8 type | 1 u8 flags | 2 u8 precision | 3 u8 scale |
//   4 u32 maximum length | 8 u32 count | 12 20 zero.
// Describe batch: u16 columns | u16 first | u16 count | entries of u8 type,
//   u8 null ok, u32 maximum size, u8 precision, i8 scale, u8 name length, name.
// Protocol negotiation: request u8 1 | versions z | platform z (22 bytes);
//   reply u8 1 | versions z (<= 8) | platform z (<= 32) | [v>=3 u16 cs, u16 ncs]
//   | [v>=5 u16 n, n bytes of (u8 id, u16 value)] | [v>=6 u8 n, n capability bytes].
// Data type negotiation: request u8 2 | [v>=3 u16 cs, u16 ncs] | [v>=6 u8 n,
//   caps; when caps has the time zone bit: u8 n, text] | u16 n, n (u8 index,
//   u8 code); reply u8 2 | u16 n, n (u8 index, u8 code).
// Access block: u32 defines | u32 binds | 32-byte descriptors.
// Error message: u8 4 | [u32 end-of-call status] | 88-byte record | text.
// Status: u8 9 | [u32 end-of-call status]. Warning: u8 15 | u16 number |
//   u16 n | n bytes.
// Row data: u8 7 | per define: [u32 count (flag 0x40)] [value in the column
//   length representation, unless repeated] [i16 indicator (flag 0x01)]
//   [u16 column return code (flag 0x04)]; a repeated define has no entry and
//   a count of 0 ends the define's entry.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/kgd/kgd.h"
#include "ttc/ttc.h"

void ttcwr::u16(std::uint16_t v) {
  out_.resize(out_.size() + 2);
  kgdput16(out_.data() + out_.size() - 2, v);
}

void ttcwr::u32(std::uint32_t v) {
  out_.resize(out_.size() + 4);
  kgdput32(out_.data() + out_.size() - 4, v);
}

int ttcrd::ztext(std::size_t max, std::string& v) {
  const auto rest = b_.subspan(pos_, std::min(left(), max));
  const auto z = std::find(rest.begin(), rest.end(), 0);
  if (z == rest.end()) return rest.size() == max ? TTCEPROTO : TTCEWBLK;
  v.assign(rest.begin(), z);
  pos_ += static_cast<std::size_t>(z - rest.begin()) + 1;
  return 0;
}

// Runs a sequence of reads and stops at the first failure.
#define TTC_TRY(x)               \
  do {                           \
    if (int e_ = (x)) return e_; \
  } while (0)

namespace {
// The error records end every reply: their fixed size is made room for once
// and filled in place rather than grown field by field.
class fixedwr {
 public:
  fixedwr(ttcwr& w, std::size_t n) : p_(w.room(n)), end_(p_ + n) {}
  ~fixedwr() { assert(p_ == end_); }
  fixedwr(const fixedwr&) = delete;
  fixedwr& operator=(const fixedwr&) = delete;
  void u8(std::uint8_t v) { *p_++ = v; }
  void u16(std::uint16_t v) {
    kgdput16(p_, v);
    p_ += 2;
  }
  void u32(std::uint32_t v) {
    kgdput32(p_, v);
    p_ += 4;
  }
  void bytes(std::span<const std::uint8_t> b) {
    std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void zero(std::size_t n) { p_ += n; }  // the room is zeroed already

 private:
  std::uint8_t* p_;
  [[maybe_unused]] std::uint8_t* end_;  // only the assert reads it
};

void oer8fill(fixedwr& w, const oer8& r) {
  w.u32(r.rows);
  w.u16(r.rc);
  for (auto s : r.sw) w.u16(s);
  w.u16(static_cast<std::uint16_t>(r.peo));
  w.u8(r.cmd);
  for (auto b : r.sb) w.u8(b);
  w.u8(r.sb2);
  w.u8(r.warn);
  w.bytes(r.rowid);
  w.u32(static_cast<std::uint32_t>(r.oserr));
  for (auto b : r.sb3) w.u8(b);
  w.u16(r.sw2);
  w.u32(r.sw3);
}
}  // namespace

void oer8put(ttcwr& w, const oer8& r) {
  fixedwr f(w, OER8SIZ);
  oer8fill(f, r);
}

int oer8get(ttcrd& r, oer8& v) {
  if (r.left() < OER8SIZ) return TTCEWBLK;
  std::uint16_t u = 0;
  std::uint32_t l = 0;
  std::span<const std::uint8_t> b;
  r.u32(v.rows);
  r.u16(v.rc);
  for (auto& s : v.sw) r.u16(s);
  r.u16(u);
  v.peo = static_cast<std::int16_t>(u);
  r.u8(v.cmd);
  for (auto& x : v.sb) r.u8(x);
  r.u8(v.sb2);
  r.u8(v.warn);
  r.bytes(16, b);
  std::copy(b.begin(), b.end(), v.rowid.begin());
  r.u32(l);
  v.oserr = static_cast<std::int32_t>(l);
  for (auto& x : v.sb3) r.u8(x);
  r.u16(v.sw2);
  r.u32(v.sw3);
  return 0;
}

void oerput(ttcwr& out, const oer& r) {
  fixedwr w(out, OERSIZ);
  oer8fill(w, r.v7);
  w.zero(16);
  w.u16(r.w64);
  w.zero(2);
  w.u16(r.w68);
  w.zero(2);
  w.u32(r.w72);
  w.u32(r.w76);
  w.zero(4);
  w.u16(r.msglen);
  w.zero(2);
}

int oerget(ttcrd& r, oer& v) {
  if (r.left() < OERSIZ) return TTCEWBLK;
  oer8get(r, v.v7);
  r.skip(16);
  r.u16(v.w64);
  r.skip(2);
  r.u16(v.w68);
  r.skip(2);
  r.u32(v.w72);
  r.u32(v.w76);
  r.skip(4);
  r.u16(v.msglen);
  r.skip(2);
  return 0;
}

// Goes out before every row of a reply: room is made once and filled in place.
void rxhput(ttcwr& w, const rxh& h) {
  auto& out = w.buf();
  const std::size_t at = out.size();
  out.resize(at + 13 + h.bitvec.size() + h.rowid.size());
  std::uint8_t* p = out.data() + at;
  *p++ = h.flags;
  for (const std::size_t v : {std::size_t{h.rowno}, std::size_t{h.ndef}, std::size_t{0},
                              std::size_t{0}, h.bitvec.size(), h.rowid.size()}) {
    kgdput16(p, static_cast<std::uint16_t>(v));
    p += 2;
  }
  if (!h.bitvec.empty()) std::memcpy(p, h.bitvec.data(), h.bitvec.size());
  p += h.bitvec.size();
  if (!h.rowid.empty()) std::memcpy(p, h.rowid.data(), h.rowid.size());
}

int rxhget(ttcrd& r, rxh& h) {
  const std::size_t start = r.pos();
  std::uint16_t z = 0, lbv = 0, lrid = 0;
  int e = 0;
  if ((e = r.u8(h.flags)) || (e = r.u16(h.rowno)) || (e = r.u16(h.ndef)) || (e = r.u16(z)) ||
      (e = r.u16(z)) || (e = r.u16(lbv)) || (e = r.u16(lrid)) || (e = r.bytes(lbv, h.bitvec)) ||
      (e = r.bytes(lrid, h.rowid))) {
    r.seek(start);
    return e;
  }
  if ((h.flags & 0x01) == 0 && lrid != 0) {
    r.seek(start);
    return TTCEPROTO;
  }
  return 0;
}

void oacput(ttcwr& w, const oac& a) {
  w.u8(a.type);
  w.u8(a.flags);
  w.u8(a.prec);
  w.u8(a.scale);
  w.u32(a.maxl);
  w.u32(a.cnt);
  w.zero(20);
}

int oacget(ttcrd& r, oac& a) {
  if (r.left() < OACSIZ) return TTCEWBLK;
  r.u8(a.type);
  r.u8(a.flags);
  r.u8(a.prec);
  r.u8(a.scale);
  r.u32(a.maxl);
  r.u32(a.cnt);
  r.skip(20);
  return 0;
}

void dsbput(ttcwr& w, const dsbatch& b) {
  w.u16(b.ncols);
  w.u16(b.first);
  w.u16(static_cast<std::uint16_t>(b.cols.size()));
  for (const auto& c : b.cols) {
    w.u8(c.type);
    w.u8(c.nullok);
    w.u32(c.maxsz);
    w.u8(c.prec);
    w.u8(static_cast<std::uint8_t>(c.scale));
    const auto n = std::min<std::size_t>(c.name.size(), 255);
    w.u8(static_cast<std::uint8_t>(n));
    w.bytes({reinterpret_cast<const std::uint8_t*>(c.name.data()), n});
  }
}

// The batch arrives whole inside an output parameter, so a short read here is
// a malformed batch, not a reason to wait.
int dsbget(ttcrd& r, dsbatch& b) {
  std::uint16_t n = 0;
  auto bad = [](int e) { return e == TTCEWBLK ? TTCEPROTO : e; };
  if (int e = r.u16(b.ncols); e) return bad(e);
  if (int e = r.u16(b.first); e) return bad(e);
  if (int e = r.u16(n); e) return bad(e);
  if (n > b.ncols || (n > 0 && (b.first < 1 || b.first - 1 + n > b.ncols))) return TTCEPROTO;
  b.cols.clear();
  b.cols.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    dscol c;
    std::uint8_t sc = 0, nl = 0;
    std::span<const std::uint8_t> nm;
    int e = 0;
    if ((e = r.u8(c.type)) || (e = r.u8(c.nullok)) || (e = r.u32(c.maxsz)) || (e = r.u8(c.prec)) ||
        (e = r.u8(sc)) || (e = r.u8(nl)) || (e = r.bytes(nl, nm)))
      return bad(e);
    c.scale = static_cast<std::int8_t>(sc);
    c.name.assign(nm.begin(), nm.end());
    b.cols.push_back(std::move(c));
  }
  return 0;
}

namespace {

// A value with its length in front: one byte up to 252, else 254, pieces of
// at most 255 each with its length, and a 0.
std::size_t clrsize(std::size_t n) {
  return n <= 252 ? 1 + n : 2 + n + (n + 254) / 255;
}

std::uint8_t* clrwrite(std::uint8_t* p, std::span<const std::uint8_t> v) {
  if (v.size() <= 252) {
    *p++ = static_cast<std::uint8_t>(v.size());
  } else {
    *p++ = 254;
    while (v.size() > 255) {
      *p++ = 255;
      std::memcpy(p, v.data(), 255);
      p += 255;
      v = v.subspan(255);
    }
    *p++ = static_cast<std::uint8_t>(v.size());  // 1..255 left: never 0
    std::memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = 0;
    return p;
  }
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p + v.size();
}

}  // namespace

void clrput(ttcwr& w, std::span<const std::uint8_t> v) {
  auto& out = w.buf();
  const std::size_t at = out.size();
  out.resize(at + clrsize(v.size()));
  clrwrite(out.data() + at, v);
}

void ttcproput(ttcwr& w, const ttcproreq& m) {
  w.u8(ttcmsg::pro);
  w.bytes(m.versions);
  w.u8(0);
  w.bytes({reinterpret_cast<const std::uint8_t*>(m.platform.data()), m.platform.size()});
  w.u8(0);
}

int ttcproget(ttcrd& r, ttcproreq& m) {
  const std::size_t start = r.pos();
  std::uint8_t t = 0;
  std::string v;
  int e = r.u8(t);
  if (!e && t != ttcmsg::pro) e = TTCEPROTO;
  if (!e) e = r.ztext(8, v);
  if (!e) e = r.ztext(32, m.platform);
  if (e) {
    r.seek(start);
    return e;
  }
  m.versions.assign(v.begin(), v.end());
  return 0;
}

std::uint8_t ttcprover(std::span<const std::uint8_t> mine, std::span<const std::uint8_t> theirs) {
  for (auto v : mine)
    if (v >= 1 && v <= TTCVERS.front() &&
        std::find(theirs.begin(), theirs.end(), v) != theirs.end())
      return v;
  return 0;
}

void ttcprorput(ttcwr& w, const ttcprorep& m, std::uint8_t ver) {
  w.u8(ttcmsg::pro);
  w.bytes(m.versions);
  w.u8(0);
  w.bytes({reinterpret_cast<const std::uint8_t*>(m.platform.data()), m.platform.size()});
  w.u8(0);
  if (ver >= TTCVCS) {
    w.u16(m.csid);
    w.u16(m.ncsid);
  }
  if (ver >= TTCVFD) {
    w.u16(9);
    w.u8(TTCFDPLAIN);
    w.u16(m.fd.plainmax);
    w.u8(TTCFDROWS);
    w.u16(m.fd.maxrows);
    w.u8(TTCFDNAMES);
    w.u16(m.fd.namebytes);
  }
  if (ver >= TTCVCAPS) {
    w.u8(1);
    w.u8(m.caps);
  }
}

int ttcprorget(ttcrd& r, ttcprorep& m) {
  const std::size_t start = r.pos();
  auto fail = [&](int e) {
    r.seek(start);
    return e;
  };
  std::uint8_t t = 0;
  std::string v;
  if (int e = r.u8(t); e) return fail(e);
  if (t != ttcmsg::pro) return fail(TTCEPROTO);
  if (int e = r.ztext(8, v); e) return fail(e);
  if (int e = r.ztext(32, m.platform); e) return fail(e);
  m.versions.assign(v.begin(), v.end());
  const std::uint8_t ver = ttcprover(TTCVERS, m.versions);
  if (ver == 0) return fail(TTCENOVER);
  if (ver >= TTCVCS) {
    if (int e = r.u16(m.csid); e) return fail(e);
    if (int e = r.u16(m.ncsid); e) return fail(e);
  }
  if (ver >= TTCVFD) {
    std::uint16_t n = 0;
    std::span<const std::uint8_t> fb;
    if (int e = r.u16(n); e) return fail(e);
    if (int e = r.bytes(n, fb); e) return fail(e);
    if (n % 3 != 0) return fail(TTCEPROTO);
    for (std::size_t i = 0; i < n; i += 3) {
      const auto val = static_cast<std::uint16_t>(fb[i + 1] << 8 | fb[i + 2]);
      switch (fb[i]) {
        case TTCFDPLAIN:
          m.fd.plainmax = val;
          break;
        case TTCFDROWS:
          m.fd.maxrows = val;
          break;
        case TTCFDNAMES:
          m.fd.namebytes = val;
          break;
        default:
          break;
      }
    }
  }
  if (ver >= TTCVCAPS) {
    std::uint8_t n = 0;
    std::span<const std::uint8_t> cb;
    if (int e = r.u8(n); e) return fail(e);
    if (int e = r.bytes(n, cb); e) return fail(e);
    m.caps = n > 0 ? cb[0] : 0;
  }
  return 0;
}

static void repsput(ttcwr& w, std::span<const ttcrep> reps) {
  w.u16(static_cast<std::uint16_t>(reps.size()));
  for (const auto& p : reps) {
    w.u8(p.idx);
    w.u8(p.code);
  }
}

static int repsget(ttcrd& r, std::vector<ttcrep>& reps) {
  std::uint16_t n = 0;
  std::span<const std::uint8_t> b;
  TTC_TRY(r.u16(n));
  TTC_TRY(r.bytes(std::size_t{n} * 2, b));
  reps.clear();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (b[i] == 0 || b[i] >= ttcnpi) return TTCEPROTO;
    reps.push_back({b[i], b[i + 1]});
  }
  return 0;
}

void ttcdtyput(ttcwr& w, const ttcdtyreq& m, std::uint8_t ver) {
  w.u8(ttcmsg::dty);
  if (ver >= TTCVCS) {
    w.u16(m.csid);
    w.u16(m.ncsid);
  }
  if (ver >= TTCVCAPS) {
    w.u8(1);
    w.u8(m.caps);
    if (m.caps & TTCCAPTZ) {
      w.u8(static_cast<std::uint8_t>(m.tz.size()));
      w.bytes({reinterpret_cast<const std::uint8_t*>(m.tz.data()), m.tz.size()});
    }
  }
  repsput(w, m.reps);
}

int ttcdtyget(ttcrd& r, ttcdtyreq& m, std::uint8_t ver) {
  const std::size_t start = r.pos();
  auto run = [&]() -> int {
    std::uint8_t t = 0;
    TTC_TRY(r.u8(t));
    if (t != ttcmsg::dty) return TTCEPROTO;
    if (ver >= TTCVCS) {
      TTC_TRY(r.u16(m.csid));
      TTC_TRY(r.u16(m.ncsid));
    }
    if (ver >= TTCVCAPS) {
      std::uint8_t n = 0;
      std::span<const std::uint8_t> b;
      TTC_TRY(r.u8(n));
      TTC_TRY(r.bytes(n, b));
      m.caps = n > 0 ? b[0] : 0;
      if (m.caps & TTCCAPTZ) {
        TTC_TRY(r.u8(n));
        TTC_TRY(r.bytes(n, b));
        m.tz.assign(b.begin(), b.end());
      }
    }
    return repsget(r, m.reps);
  };
  const int e = run();
  if (e) r.seek(start);
  return e;
}

void ttcdtyrput(ttcwr& w, std::span<const ttcrep> reps) {
  w.u8(ttcmsg::dty);
  repsput(w, reps);
}

int ttcdtyrget(ttcrd& r, std::vector<ttcrep>& reps) {
  const std::size_t start = r.pos();
  std::uint8_t t = 0;
  int e = r.u8(t);
  if (!e && t != ttcmsg::dty) e = TTCEPROTO;
  if (!e) e = repsget(r, reps);
  if (e) r.seek(start);
  return e;
}

void ttckpuDoOAC(ttcwr& w, std::span<const oac> defs, std::span<const oac> binds) {
  w.u32(static_cast<std::uint32_t>(defs.size()));
  w.u32(static_cast<std::uint32_t>(binds.size()));
  for (const auto& a : defs) oacput(w, a);
  for (const auto& a : binds) oacput(w, a);
}

int ttckpuget(ttcrd& r, std::vector<oac>& defs, std::vector<oac>& binds) {
  const std::size_t start = r.pos();
  auto run = [&]() -> int {
    std::uint32_t nd = 0, nb = 0;
    TTC_TRY(r.u32(nd));
    TTC_TRY(r.u32(nb));
    // Bound the counts by the bytes present before reserving anything.
    if ((std::uint64_t{nd} + nb) * OACSIZ > r.left()) return TTCEWBLK;
    defs.resize(nd);
    binds.resize(nb);
    for (auto& a : defs) oacget(r, a);
    for (auto& a : binds) oacget(r, a);
    return 0;
  };
  const int e = run();
  if (e) r.seek(start);
  return e;
}

void ttcerrmsgput(ttcwr& w, std::uint8_t caps, std::uint32_t eocs, const oer& o,
                  std::string_view text) {
  w.u8(ttcmsg::error);
  if (caps & TTCCAPEOCS) w.u32(eocs);
  oer x = o;
  x.msglen = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
  oerput(w, x);
  w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), x.msglen});
}

int ttcerrmsgget(ttcrd& r, std::uint8_t caps, std::uint32_t& eocs, oer& o,
                 std::span<const std::uint8_t>& text) {
  const std::size_t start = r.pos();
  auto run = [&]() -> int {
    std::uint8_t t = 0;
    TTC_TRY(r.u8(t));
    if (t != ttcmsg::error) return TTCEPROTO;
    if (caps & TTCCAPEOCS) TTC_TRY(r.u32(eocs));
    TTC_TRY(oerget(r, o));
    return r.bytes(o.msglen, text);
  };
  const int e = run();
  if (e) r.seek(start);
  return e;
}

void ttcstatput(ttcwr& w, std::uint8_t caps, std::uint32_t eocs) {
  w.u8(ttcmsg::status);
  if (caps & TTCCAPEOCS) w.u32(eocs);
}

int ttcstatget(ttcrd& r, std::uint8_t caps, std::uint32_t& eocs) {
  const std::size_t start = r.pos();
  std::uint8_t t = 0;
  int e = r.u8(t);
  if (!e && t != ttcmsg::status) e = TTCEPROTO;
  if (!e && (caps & TTCCAPEOCS)) e = r.u32(eocs);
  if (e) r.seek(start);
  return e;
}

void ttcwarnput(ttcwr& w, std::uint16_t no, std::string_view text) {
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
  w.u8(ttcmsg::warning);
  w.u16(no);
  w.u16(n);
  w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), n});
}

int ttcwarnget(ttcrd& r, std::uint16_t& no, std::span<const std::uint8_t>& text) {
  const std::size_t start = r.pos();
  std::uint8_t t = 0;
  std::uint16_t n = 0;
  int e = r.u8(t);
  if (!e && t != ttcmsg::warning) e = TTCEPROTO;
  if (!e) e = r.u16(no);
  if (!e) e = r.u16(n);
  if (!e) e = r.bytes(n, text);
  if (e) r.seek(start);
  return e;
}

void ttcrowput(ttcwr& w, std::span<const oac> defs, std::span<const ttccolv> vals) {
  // The row's size first, so that it is written in one pass into room made once.
  const std::size_t n = std::min(defs.size(), vals.size());
  auto goes = [&](std::size_t i) {
    const bool cb = defs[i].flags & UACCB;
    return cb ? vals[i].cnt != 0 : vals[i].sent;
  };
  std::size_t size = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const oac& d = defs[i];
    const ttccolv& c = vals[i];
    if (d.flags & UACCB) size += 4;
    if (!goes(i)) continue;
    size += c.nodata ? 3 : clrsize(c.v.size());
    if (d.flags & UACIND) size += 2;
    if (d.flags & UACRC) size += 2;
  }
  auto& out = w.buf();
  const std::size_t at = out.size();
  out.resize(at + size);
  std::uint8_t* p = out.data() + at;
  *p++ = ttcmsg::row;
  for (std::size_t i = 0; i < n; ++i) {
    const oac& d = defs[i];
    const ttccolv& c = vals[i];
    if (d.flags & UACCB) {
      kgdput32(p, c.cnt);
      p += 4;
    }
    if (!goes(i)) continue;
    if (c.nodata) {
      *p++ = 255;
      kgdput16(p, c.rc);
      p += 2;
    } else {
      p = clrwrite(p, c.v);
    }
    if (d.flags & UACIND) {
      kgdput16(p, static_cast<std::uint16_t>(c.ind));
      p += 2;
    }
    if (d.flags & UACRC) {
      kgdput16(p, c.rc);
      p += 2;
    }
  }
  assert(p == out.data() + out.size());
}
