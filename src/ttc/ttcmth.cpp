// Method table and the per-connection method index array.
//
// The representation codes exchanged in the data type negotiation name a
// value's wire form; a method carries a data-type index between the host's
// memory form and that wire form. The wire is big-endian, so plain copying of
// an integer is right only on a big-endian host; elsewhere the integer method
// converts.
#include <bit>
#include <cstring>

#include "ttc/ttc.h"

const std::array<std::uint8_t, osnnrp> osnrep = [] {
  std::array<std::uint8_t, osnnrp> t{};
  for (int i : {1, 2, 9, 13, 29}) t[i] = 10;
  t[25] = t[26] = 1;
  t[27] = 28;
  t[28] = t[33] = 29;
  t[30] = 26;
  t[31] = t[32] = 27;
  return t;
}();

std::vector<ttcrep> ttcownreps() {
  std::vector<ttcrep> r;
  for (int i = 1; i < osnnrp; ++i)
    if (osnrep[static_cast<std::size_t>(i)])
      r.push_back({static_cast<std::uint8_t>(i), osnrep[static_cast<std::size_t>(i)]});
  return r;
}

namespace {

// Width of the integer indices; 0 for byte strings.
int intwidth(std::uint8_t dty) {
  switch (dty) {
    case pieb1:
      return 1;
    case pieub2:
    case pieb2:
      return 2;
    case pieub4:
    case pieb4:
    case pieword:
    case pieuword:
    case piepb:
    case piepw:
      return 4;
    default:
      return 0;
  }
}

// Reps of a data-type index: x1 own, x2 peer (probe mode).
bool samerep(std::uintptr_t x1, std::uintptr_t x2) {
  return x1 != 0 && x1 == x2;
}

int ttcerr(void*, ttcwire*, void*, std::uint32_t, std::uint8_t, int dir, std::uintptr_t,
           std::uintptr_t) {
  return dir == TTCPROBE ? 1 : TTCENOMTH;
}

// Copy method: the bytes as they stand. For column values (x1 given) it is
// the column length representation.
int ttcclr(void*, ttcwire* h, void* data, std::uint32_t n, std::uint8_t dty, int dir,
           std::uintptr_t x1, std::uintptr_t x2) {
  if (dir == TTCPROBE) {
    if (dty == piefun) return 0;  // two single bytes
    const int w = intwidth(dty);
    const bool same = w <= 1 || std::endian::native == std::endian::big;
    return samerep(x1, x2) && same ? 0 : 1;
  }
  if (dir == TTCSEND) {
    ttcwr w(h->wbuf);
    const std::span<const std::uint8_t> v(static_cast<const std::uint8_t*>(data), n);
    // Without a length state a value within the connection's plain limit
    // goes as it stands; the receiver knows its length.
    if (x1 == 0 && n > 0 && n <= h->fd.plainmax) {
      w.bytes(v);
      return 0;
    }
    clrput(w, v);
    return 0;
  }
  ttcrd& r = *reinterpret_cast<ttcrd*>(x2);
  auto* st = reinterpret_cast<ttclen*>(x1);
  if (!st) {
    std::span<const std::uint8_t> b;
    if (int e = r.bytes(n, b); e) return e;
    std::memcpy(data, b.data(), n);
    return 0;
  }
  return ttcclrget(r, data, *st);
}

// Integers between host order and big-endian of their width; n is the
// value's size in bytes (a multiple of the width for arrays).
int ttci2u(void*, ttcwire* h, void* data, std::uint32_t n, std::uint8_t dty, int dir,
           std::uintptr_t x1, std::uintptr_t x2) {
  const int w = intwidth(dty);
  if (dir == TTCPROBE) return w > 0 && samerep(x1, x2) ? 0 : 1;
  if (w == 0 || n % static_cast<std::uint32_t>(w) != 0) return TTCEFRAME;
  if (dir == TTCSEND) {
    ttcwr o(h->wbuf);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < n; i += static_cast<std::uint32_t>(w)) {
      if (w == 1) {
        o.u8(p[i]);
      } else if (w == 2) {
        std::uint16_t v;
        std::memcpy(&v, p + i, 2);
        o.u16(v);
      } else {
        std::uint32_t v;
        std::memcpy(&v, p + i, 4);
        o.u32(v);
      }
    }
    return 0;
  }
  ttcrd& r = *reinterpret_cast<ttcrd*>(x2);
  if (r.left() < n) return TTCEWBLK;
  auto* p = static_cast<std::uint8_t*>(data);
  for (std::uint32_t i = 0; i < n; i += static_cast<std::uint32_t>(w)) {
    if (w == 1) {
      r.u8(p[i]);
    } else if (w == 2) {
      std::uint16_t v = 0;
      r.u16(v);
      std::memcpy(p + i, &v, 2);
    } else {
      std::uint32_t v = 0;
      r.u32(v);
      std::memcpy(p + i, &v, 4);
    }
  }
  return 0;
}

// Records built of integer fields: they need the integer indices first,
// which is why method choice runs until nothing changes.
bool intsready(const ttcwire* h) {
  return h->mix[pieub2] != 0 && h->mix[pieub4] != 0;
}

int ttcoac(void*, ttcwire* h, void* data, std::uint32_t, std::uint8_t dty, int dir, std::uintptr_t,
           std::uintptr_t x2) {
  if (dir == TTCPROBE) return dty == pieoac && intsready(h) ? 0 : 1;
  if (dir == TTCSEND) {
    ttcwr w(h->wbuf);
    oacput(w, *static_cast<const oac*>(data));
    return 0;
  }
  return oacget(*reinterpret_cast<ttcrd*>(x2), *static_cast<oac*>(data));
}

int ttcrxh(void*, ttcwire* h, void* data, std::uint32_t, std::uint8_t dty, int dir, std::uintptr_t,
           std::uintptr_t x2) {
  if (dir == TTCPROBE) return dty == pierxh && intsready(h) ? 0 : 1;
  if (dir == TTCSEND) {
    ttcwr w(h->wbuf);
    rxhput(w, *static_cast<const rxh*>(data));
    return 0;
  }
  return rxhget(*reinterpret_cast<ttcrd*>(x2), *static_cast<rxh*>(data));
}

int ttcfoer(void*, ttcwire* h, void* data, std::uint32_t, std::uint8_t dty, int dir, std::uintptr_t,
            std::uintptr_t x2) {
  if (dir == TTCPROBE) return dty == pieoer8 && intsready(h) ? 0 : 1;
  if (dir == TTCSEND) {
    ttcwr w(h->wbuf);
    oer8put(w, *static_cast<const oer8*>(data));
    return 0;
  }
  return oer8get(*reinterpret_cast<ttcrd*>(x2), *static_cast<oer8*>(data));
}

int ttcoer(void*, ttcwire* h, void* data, std::uint32_t, std::uint8_t dty, int dir, std::uintptr_t,
           std::uintptr_t x2) {
  if (dir == TTCPROBE) return dty == pieoer && intsready(h) ? 0 : 1;
  if (dir == TTCSEND) {
    ttcwr w(h->wbuf);
    oerput(w, *static_cast<const oer*>(data));
    return 0;
  }
  return oerget(*reinterpret_cast<ttcrd*>(x2), *static_cast<oer*>(data));
}

}  // namespace

int ttcclrget(ttcrd& r, void* data, ttclen& st0) {
  ttclen* st = &st0;
  const std::size_t start = r.pos();
  auto fail = [&](int e) {
    r.seek(start);
    return e;
  };
  std::uint8_t lb = 0;
  if (int e = r.u8(lb); e) return e;
  st->len = st->full = 0;
  st->rc = 0;
  auto place = [&](std::span<const std::uint8_t> b) {
    const std::uint32_t room = st->cap > st->len ? st->cap - st->len : 0;
    const std::uint32_t k = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(b.size()));
    if (k) std::memcpy(static_cast<std::uint8_t*>(data) + st->len, b.data(), k);
    st->len += k;
    st->full += static_cast<std::uint32_t>(b.size());
  };
  if (lb == 0) return 0;
  if (lb <= 252) {
    std::span<const std::uint8_t> b;
    if (int e = r.bytes(lb, b); e) return fail(e);
    place(b);
    return 0;
  }
  if (lb == 253) {
    std::uint8_t m = 0;
    if (int e = r.u8(m); e) return fail(e);
    return m == 1 ? TTCEMARK1 : TTCEMARK2;
  }
  if (lb == 255) {
    std::uint16_t rc = 0;
    if (int e = r.u16(rc); e) return fail(e);
    st->rc = rc;
    return 0;
  }
  for (;;) {  // 254: pieces
    std::uint8_t pl = 0;
    std::span<const std::uint8_t> b;
    if (int e = r.u8(pl); e) return fail(e);
    if (pl == 0) return 0;
    if (int e = r.bytes(pl, b); e) return fail(e);
    place(b);
  }
}

// Slots left empty hold conversions between unlike representations, which a
// peer speaking this wire format never needs; selecting one is method 0.
const std::array<ttcmth, ttcnmth> osnttc = [] {
  std::array<ttcmth, ttcnmth> t{};
  t[0] = ttcerr;
  t[TTCMCLR] = ttcclr;
  t[TTCMI2U] = ttci2u;
  t[TTCMOAC] = ttcoac;
  t[TTCMRXH] = ttcrxh;
  t[TTCMFOER] = ttcfoer;
  t[TTCMOER] = ttcoer;
  return t;
}();

void ttcmix(ttcwire& h, std::span<const ttcrep> peer) {
  std::array<std::uint8_t, ttcnpi> prep{};
  for (const auto& p : peer)
    if (p.idx < ttcnpi) prep[p.idx] = p.code;
  h.mix.fill(0);
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 1; i < ttcnpi; ++i) {
      const std::uintptr_t own = i < osnnrp ? osnrep[static_cast<std::size_t>(i)] : 0;
      std::uint8_t m = 0;
      for (int k = 1; k < ttcnmth && m == 0; ++k)
        if (osnttc[k] && osnttc[k](nullptr, &h, nullptr, 0, static_cast<std::uint8_t>(i), TTCPROBE,
                                   own, prep[static_cast<std::size_t>(i)]) == 0)
          m = static_cast<std::uint8_t>(k);
      if (m != h.mix[static_cast<std::size_t>(i)]) {
        h.mix[static_cast<std::size_t>(i)] = m;
        changed = true;
      }
    }
  }
}

int ttcsend(ttcwire& h, std::uint8_t dty, const void* v, std::uint32_t n) {
  const std::uint8_t m = h.mix[dty];
  if (m == TTCMCLR) {  // same representation: the bytes as they stand
    const auto* p = static_cast<const std::uint8_t*>(v);
    h.wbuf.insert(h.wbuf.end(), p, p + n);
    return 0;
  }
  // One word, as every call's fixed part is: no trip through the table.
  if (m == TTCMI2U && n == 4 && intwidth(dty) == 4) {
    std::uint32_t w;
    std::memcpy(&w, v, 4);
    ttcwr(h.wbuf).u32(w);
    return 0;
  }
  const ttcmth f = osnttc[m] ? osnttc[m] : osnttc[0];
  return f(nullptr, &h, const_cast<void*>(v), n, dty, TTCSEND, 0, 0);
}

int ttcrecv(ttcwire& h, ttcrd& r, std::uint8_t dty, void* v, std::uint32_t n) {
  const std::uint8_t m = h.mix[dty];
  if (m == TTCMCLR) {
    std::span<const std::uint8_t> b;
    if (int e = r.bytes(n, b); e) return e;
    std::memcpy(v, b.data(), n);
    return 0;
  }
  if (m == TTCMI2U && n == 4 && intwidth(dty) == 4) {
    std::uint32_t w = 0;
    if (int e = r.u32(w); e) return e;
    std::memcpy(v, &w, 4);
    return 0;
  }
  const ttcmth f = osnttc[m] ? osnttc[m] : osnttc[0];
  return f(nullptr, &h, v, n, dty, TTCRECV, 0, reinterpret_cast<std::uintptr_t>(&r));
}
