// Column data: user access descriptors, the access descriptors sent to the
// server, and the placing of one row's values into the defines.
//
// Packed user access descriptor (host byte order, pointers of the host's
// width P): 0 u16 flags | 2 u16 0 | 4 u32 maximum length | 8 buffer |
// 8+P indicator | 8+2P returned length | 8+3P return code | 8+4P callback
// argument | 8+5P u32 count (padded to P). It ends after the last field its
// flags announce (uacsiz).
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "ttc/ttc.h"

namespace {

constexpr std::size_t P = sizeof(void*);

constexpr std::size_t uacbytes(unsigned f) {
  if (f & UACCB) return 8 + 5 * P + (P > 4 ? P : 4);
  if (f & UACRC) return 8 + 4 * P;
  if (f & UACRLEN) return 8 + 3 * P;
  if (f & UACIND) return 8 + 2 * P;
  return 8 + P;
}

template <typename T>
void putp(std::byte* at, T* p) {
  std::memcpy(at, &p, sizeof p);
}
template <typename T>
T* getp(const std::byte* at) {
  T* p;
  std::memcpy(&p, at, sizeof p);
  return p;
}

// Fixed lengths of the descriptor types; 0 when the type is not one, -1
// when it keeps the length given.
int desclen(int type) {
  switch (type) {
    case 104:
      return 16;
    case 116:
      return 4;
    case 115:
    case 195:
    case 196:
    case 197:
      return 20;
    case 184:
    case 185:
    case 186:
    case 187:
    case 188:
    case 232:
      return 28;
    case 189:
    case 190:
      return 32;
    case 155:
      return -1;
    default:
      return 0;
  }
}

int maptype(int type) {
  switch (type) {
    case xty::longtext:
      return xty::varchar2;
    case xty::longraw:
      return xty::raw;
    case 112:
      return 195;
    case 113:
      return 196;
    case 114:
      return 197;
    default:
      return type;
  }
}

// Reads a decimal number; false when there are no digits or it overflows.
bool decnum(std::string_view& s, int& v) {
  std::size_t i = 0;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > 255) return false;
    ++i;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

// Reads the scale of a format: an optional sign, then a decimal number that
// fits the signed byte of the access descriptor.
bool decscale(std::string_view& s, int& v) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!decnum(s, v)) return false;
  if (neg) v = -v;
  return v >= -128 && v <= 127;
}

// Integers and reals of a define arrive big-endian (docs/wire.md); the
// caller's buffer holds them in the host's order.
void from_wire_order(void* buf, std::size_t len) {
  if constexpr (std::endian::native == std::endian::little) {
    auto* b = static_cast<std::byte*>(buf);
    for (std::size_t i = 0, j = len - 1; i < j; ++i, --j) std::swap(b[i], b[j]);
  }
}

}  // namespace

const std::array<std::uint8_t, 256> uacsiz = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned f = 0; f < 256; ++f) t[f] = static_cast<std::uint8_t>(uacbytes(f));
  return t;
}();

std::size_t uacput(std::span<std::byte> out, const uac& u) {
  const std::size_t n = uacsiz[u.flags & 0xff];
  if (out.size() < n) return 0;
  std::memset(out.data(), 0, n);
  std::memcpy(out.data(), &u.flags, 2);
  std::memcpy(out.data() + 4, &u.maxl, 4);
  std::byte* p = out.data() + 8;
  putp(p, u.buf);
  if (n >= 8 + 2 * P) putp(p + P, u.ind);
  if (n >= 8 + 3 * P) putp(p + 2 * P, u.rlen);
  if (n >= 8 + 4 * P) putp(p + 3 * P, u.rc);
  if (u.flags & UACCB) {
    putp(p + 4 * P, u.cbarg);
    std::memcpy(p + 5 * P, &u.cnt, 4);
  }
  return n;
}

uac uacget(std::span<const std::byte> in) {
  uac u;
  if (in.size() < 8 + P) return u;
  std::memcpy(&u.flags, in.data(), 2);
  const std::size_t n = uacsiz[u.flags & 0xff];
  if (in.size() < n) return uac{};
  std::memcpy(&u.maxl, in.data() + 4, 4);
  const std::byte* p = in.data() + 8;
  u.buf = getp<void>(p);
  if (n >= 8 + 2 * P) u.ind = getp<std::int16_t>(p + P);
  if (n >= 8 + 3 * P) u.rlen = getp<std::uint16_t>(p + 2 * P);
  if (n >= 8 + 4 * P) u.rc = getp<std::uint16_t>(p + 3 * P);
  if (u.flags & UACCB) {
    u.cbarg = getp<void>(p + 4 * P);
    std::memcpy(&u.cnt, p + 5 * P, 4);
  }
  return u;
}

void ttcdfl::add(const uac& u, const oac& a) {
  const std::size_t at = uacs.size();
  uacs.resize(at + uacsiz[u.flags & 0xff]);
  uacput(std::span<std::byte>(uacs).subspan(at), u);
  us.push_back(uacget(std::span<const std::byte>(uacs).subspan(at)));
  oacs.push_back(a);
  saved.push_back({});
}

void ttcdfl::clear() {
  uacs.clear();
  us.clear();
  oacs.clear();
  saved.clear();
}

int upiacp0(int kind, void* buf, std::int64_t maxl, int type, std::int16_t* ind,
            std::uint16_t* rlen, std::uint16_t* rc, void* cbarg, std::int64_t cnt, const char* fmt,
            std::int64_t fmtl, oac& a, uac& u) {
  type = maptype(type);
  a = oac{};
  u = uac{};
  if (buf == UPIM1 || static_cast<void*>(ind) == UPIM1 || static_cast<void*>(rlen) == UPIM1 ||
      static_cast<void*>(rc) == UPIM1 || static_cast<const void*>(fmt) == UPIM1)
    return TTCEBADARG;
  if (maxl < 0 || maxl > 2147483647) return TTCELEN;
  if ((cbarg != nullptr) != (cnt != 0)) return TTCECB;
  if (kind == 3 || kind == 4) {
    if (maxl == 0) return TTCEREQ;
  } else if (maxl == 0) {
    buf = nullptr;
    if (type == xty::rowid) maxl = 16;
  }
  std::uint16_t flags = 0;
  if (ind) flags |= UACIND;
  if (rlen) flags |= UACRLEN;
  if (rc) flags |= UACRC;
  if (kind == 0) flags |= UACKIND0;
  if (type == xty::varchar2 && !rlen) flags |= UACT1NOLEN;
  if (cbarg) flags |= UACCB;
  if (const int dl = desclen(type); dl != 0) {
    if (dl > 0) maxl = dl;
    flags = static_cast<std::uint16_t>((flags | UACDESC) & ~UACRLEN);
    rlen = nullptr;
  }
  if (flags & UACCB) {
    if (kind != 2 && kind != 4) return TTCEPWKIND;
    if (maxl > 4000) {
      const bool wide = ((type == xty::varchar || type == xty::varraw) && maxl <= 4002) ||
                        ((type == xty::longvarchar || type == xty::longvarraw) && maxl <= 4004);
      if (!wide) return TTCELEN;
      if (kind == 0) return TTCEPWLEN;
    }
  }
  int prec = 0, scale = 0;
  const bool hasfmt = fmt != nullptr && fmtl != 0;
  if (type == xty::number || type == xty::packed || type == xty::display) {
    if (hasfmt) {
      std::string_view f(fmt, fmtl < 0 ? std::strlen(fmt) : static_cast<std::size_t>(fmtl));
      if (!decnum(f, prec)) return TTCEFMTP;
      if (f.empty() || f.front() != '.') return TTCEFMT;
      f.remove_prefix(1);
      if (!decscale(f, scale)) return TTCEFMTS;
      if (!f.empty()) return TTCEFMT;
      if (type == xty::packed && maxl != prec / 2 + 1) return TTCEFMTP;
      if (type == xty::display && maxl != prec + 1) return TTCEFMTP;
      if (prec % 2 == 0) ++prec;
    } else if (type != xty::number) {
      return TTCEFMT;
    }
  }
  a.type = static_cast<std::uint8_t>(type);
  a.flags = static_cast<std::uint8_t>(flags & 0xff);
  a.prec = static_cast<std::uint8_t>(prec);
  a.scale = static_cast<std::uint8_t>(scale);
  a.maxl = static_cast<std::uint32_t>(maxl);
  a.cnt = static_cast<std::uint32_t>(cnt);
  u.flags = flags;
  u.maxl = static_cast<std::uint32_t>(maxl);
  u.buf = buf;
  u.ind = ind;
  u.rlen = rlen;
  u.rc = rc;
  u.cbarg = cbarg;
  u.cnt = static_cast<std::uint32_t>(cnt);
  return 0;
}

int upiacp(int kind, void* buf, std::int64_t maxl, int type, std::int16_t* ind, std::uint16_t* rlen,
           std::uint16_t* rc, void* cbarg, std::int64_t cnt, const char* fmt, std::int64_t fmtl,
           oac& a, uac& u, int* out_method) {
  const int e = upiacp0(kind, buf, maxl, type, ind, rlen, rc, cbarg, cnt, fmt, fmtl, a, u);
  if (e == 0 && out_method) *out_method = TTCMCLR;
  return e;
}

int ttcacr(ttcrd& r, ttcdfl& d, std::span<const std::uint8_t> bitvec, std::uint8_t ver) {
  const std::size_t start = r.pos();
  auto fail = [&](int e) {
    r.seek(start);
    return e;
  };
  const bool rep = ver >= TTCVCAPS && d.allowrep && !bitvec.empty();
  for (std::size_t i = 0; i < d.count(); ++i) {
    const uac& u = d.us[i];
    void* const buf = u.buf ? static_cast<std::byte*>(u.buf) + d.shift : nullptr;
    ttcdsv& sv = d.saved[i];
    if (u.flags & UACCB) {
      std::uint32_t n = 0;
      if (int e = r.u32(n); e) return fail(e);
      if (n > u.cnt) return fail(TTCECOUNT);
      if (n == 0) continue;
    }
    // Piecewise defines are always sent; the others may repeat.
    const bool sent = !rep || (u.flags & UACCB) || i / 8 >= bitvec.size() ||
                      (bitvec[i / 8] & (1u << (i % 8))) != 0;
    if (sent) {
      ttclen st;
      st.cap = buf ? u.maxl : 0;
      // Most values are one length byte and the bytes, all arrived: taken here
      // without the general reader, which also knows pieces, markers and
      // column errors.
      const std::span<const std::uint8_t> in = r.rest();
      if (!in.empty() && in[0] != 0 && in[0] <= 252 && in.size() > in[0]) {
        st.full = in[0];
        st.len = std::min(st.full, st.cap);
        if (st.len) std::memcpy(buf, in.data() + 1, st.len);
        r.skip(1 + std::size_t{in[0]});
      } else if (int e = ttcclrget(r, buf, st); e) {
        return fail(e);
      }
      std::int16_t ind = 0;
      std::uint16_t rc = st.rc;
      if (u.flags & UACIND) {
        std::uint16_t v = 0;
        if (int e = r.u16(v); e) return fail(e);
        ind = static_cast<std::int16_t>(v);
      }
      if (u.flags & UACRC) {
        if (int e = r.u16(rc); e) return fail(e);
      }
      const std::uint8_t type = d.oacs[i].type;
      if ((type == xty::integer || type == xty::real) && buf && st.full == st.len &&
          (st.len == 2 || st.len == 4 || st.len == 8))
        from_wire_order(buf, st.len);
      if (st.full > st.len) {
        rc = TTCETRUNC;
        ind = st.full > 32767 ? -2 : static_cast<std::int16_t>(st.full);
        if (type == xty::string && st.len > 0) static_cast<char*>(buf)[st.len - 1] = '\0';
      }
      sv = {st.len, ind, rc};
    } else if (buf && d.shift != d.prevshift && sv.len) {
      std::memcpy(buf, static_cast<const std::byte*>(u.buf) + d.prevshift,
                  std::min<std::size_t>(sv.len, u.maxl));
    }
    if (u.ind) *u.ind = sv.ind;
    if (u.rlen) *u.rlen = static_cast<std::uint16_t>(sv.len);
    if (u.rc) *u.rc = sv.rc;
  }
  return 0;
}

oac ttctextdef(std::uint8_t type, std::uint32_t maxsz) {
  // Characters of the widest text: a NUMBER's longest (a value whose digits the
  // 40-position field would round is written from its stored digits, from "-."
  // and 129 zeros before 40 digits), a DATE's display size, a ROWID's 18, RAW
  // in hexadecimal; a size the server could not tell holds any value.
  std::uint64_t chars = maxsz;
  switch (type) {
    case xty::number:
      chars = 171;
      break;
    case xty::date:
      chars = 75;
      break;
    case xty::rowid:
      chars = 18;
      break;
    case xty::raw:
      chars = std::uint64_t{2} * maxsz;
      break;
    default:
      break;
  }
  if (chars == 0) chars = 4000;
  oac a;
  a.type = xty::string;
  a.flags = UACIND | UACRLEN | UACRC;
  a.maxl = static_cast<std::uint32_t>(std::min<std::uint64_t>(chars + 1, 32767));
  return a;
}

std::uint32_t ttcbatchrows(std::size_t rowbytes, std::uint32_t most) {
  const std::size_t fit = TTCROWBUDGET / std::max<std::size_t>(rowbytes, 1);
  return static_cast<std::uint32_t>(
      std::clamp<std::size_t>(fit, 1, std::max<std::uint32_t>(most, 1)));
}
