// Session packet formats: every encoder beside its decoder, no I/O. Each function
// works on a whole packet (header included) so that the field names of ns.h are
// offsets from the packet start, as in the layout table there. Decoders check the
// length before the first read and never trust a length or offset field of the
// packet: a packet that does not add up is NSPE_BAD, which the caller turns into an
// ANS number.
#include <cassert>
#include <cstring>

#include "core/kgd/kgd.h"
#include "net/ns/ns.h"
#include "net/ns/nsi.h"

namespace {

// Fixed body end (before any data) of CONNECT and ACCEPT by version: the packet
// must reach it before any field is read. Not always the data offset: between
// NSV_FLAGS and NSV_POOL a sender leaves room for fields it does not fill.
size_t cnfixed(uint16_t ver) {
  if (ver < NSV_DATAOFF) return NSCN_CDOFF;
  if (ver < NSV_FLAGS) return NSCN_MAXCD;
  if (ver < NSV_CFI) return NSCN_CFI;
  if (ver < NSV_POOL) return NSCN_POOLA;
  return NSCN_PADDR;
}
size_t acfixed(uint16_t ver) {
  if (ver < NSV_DATAOFF) return NSAC_ADOFF;
  if (ver < NSV_FLAGS) return NSAC_FLAGS0;
  if (ver < NSV_POOL) return NSAC_POOLA;
  return NSAC_PADDR;
}

std::string text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

const char* nsptname(int type) {
  switch (type) {
    case NSPTCN:
      return "NSPTCN";
    case NSPTAC:
      return "NSPTAC";
    case NSPTRF:
      return "NSPTRF";
    case NSPTRD:
      return "NSPTRD";
    case NSPTDA:
      return "NSPTDA";
    case NSPTRS:
      return "NSPTRS";
    case NSPTMK:
      return "NSPTMK";
    case NSPTCNL:
      return "NSPTCNL";
    default:
      return nullptr;
  }
}

void nshdrput(uint8_t* p, const nshdr& h) {
  kgdput16(p + NSH_LEN, h.len);
  kgdput16(p + NSH_PCK, h.pck);
  p[NSH_TYPE] = h.type;
  p[NSH_FLAGS] = h.flags;
  kgdput16(p + NSH_HCK, h.hck);
}

nshdr nshdrget(const uint8_t* p) {
  nshdr h;
  h.len = kgdget16(p + NSH_LEN);
  h.pck = kgdget16(p + NSH_PCK);
  h.type = p[NSH_TYPE];
  h.flags = p[NSH_FLAGS];
  h.hck = kgdget16(p + NSH_HCK);
  return h;
}

namespace {

// The checksum is the ones'-complement sum of 16-bit big-endian words; the running
// sum lets the header and the rest of a packet be added from two buffers.
uint32_t ck16add(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 2) {
    uint32_t w = static_cast<uint32_t>(p[i]) << 8;
    if (i + 1 < n) w |= p[i + 1];
    sum += w;
    if ((sum & 0x10000) != 0) sum -= 65535;  // end-around carry
  }
  return sum;
}

// Checksum of an 8-byte header followed by the rest of a packet held elsewhere.
uint16_t ck16join(const uint8_t* hdr, const uint8_t* rest, size_t n) {
  return static_cast<uint16_t>(~ck16add(ck16add(0, hdr, NS_HDR), rest, n));
}

}  // namespace

uint16_t nsck16(const uint8_t* p, size_t n) {
  return static_cast<uint16_t>(~ck16add(0, p, n));
}

size_t nscndoff(uint16_t ver, size_t palen) {
  if (ver < NSV_DATAOFF) return NSCN_CDOFF;
  if (ver < NSV_FLAGS) return NSCN_MAXCD;
  if (ver < NSV_POOL) return NSCN_POOLA;
  return NSCN_PADDR + palen;
}

int nscnput(std::span<uint8_t> out, const nscnpk& k, std::span<const uint8_t> cdata, size_t* end) {
  const size_t palen = k.ver >= NSV_POOL ? k.pooladdr.size() : 0;
  const size_t off = nscndoff(k.ver, palen);
  // Longer connect data does not fit the first packet of a small SDU; the caller
  // sends it as DATA packets after this one, and the length field still tells it.
  const bool inl = cdata.size() <= NS_CDINLINE;
  const size_t total = off + (inl ? cdata.size() : 0);
  if (total > out.size() || cdata.size() > 0xFFFF || palen > 0xFFFF) return NSPE_BAD;
  kgdwr w(out.first(total));
  // Fields a version does not have, and the room left before the data, go out as zero.
  w.at(NS_HDR).zero(off - NS_HDR);
  w.at(NSCN_VER).u16(k.ver);
  w.at(NSCN_LOWVER).u16(k.lowver);
  w.at(NSCN_OPTS).u16(k.opts);
  w.at(NSCN_SDU).u16(k.sdu);
  w.at(NSCN_TDU).u16(k.tdu);
  w.at(NSCN_TCHAR).u16(k.tchar);
  w.at(NSCN_TURN).u16(k.turn);
  w.at(NSCN_ONE).bytes(k.one);
  w.at(NSCN_CDLEN).u16(static_cast<uint16_t>(cdata.size()));
  if (k.ver >= NSV_DATAOFF) w.at(NSCN_CDOFF).u16(static_cast<uint16_t>(off));
  if (k.ver >= NSV_FLAGS) {
    w.at(NSCN_MAXCD).u32(k.maxcd);
    w.at(NSCN_FLAGS0).u8(k.flags0);
    w.at(NSCN_FLAGS1).u8(k.flags1);
  }
  if (k.ver >= NSV_CFI) w.at(NSCN_CFI).bytes(k.cfi);
  if (k.ver >= NSV_POOL) {
    w.at(NSCN_POOLA).u16(k.poola);
    w.at(NSCN_POOLB).u16(k.poolb);
    w.at(NSCN_PALEN).u16(static_cast<uint16_t>(palen));
    w.at(NSCN_PAOFF).u16(palen != 0 ? uint16_t{NSCN_PADDR} : uint16_t{0});
    w.at(NSCN_PADDR).text(std::string_view(k.pooladdr).substr(0, palen));
  }
  if (inl) w.at(off).bytes(cdata);
  assert(w.ok());  // total was checked against out above
  *end = total;
  return 0;
}

int nscnget(std::span<const uint8_t> pkt, nscnpk* k, std::span<const uint8_t>* cdata) {
  if (pkt.size() < cnfixed(0)) return NSPE_BAD;
  kgdrd r(pkt);
  nscnpk v;
  r.at(NSCN_VER).u16(v.ver);
  if (pkt.size() < cnfixed(v.ver)) return NSPE_BAD;
  r.at(NSCN_LOWVER).u16(v.lowver);
  r.at(NSCN_OPTS).u16(v.opts);
  r.at(NSCN_SDU).u16(v.sdu);
  r.at(NSCN_TDU).u16(v.tdu);
  r.at(NSCN_TCHAR).u16(v.tchar);
  r.at(NSCN_TURN).u16(v.turn);
  r.at(NSCN_ONE).copy(v.one);
  r.at(NSCN_CDLEN).u16(v.cdlen);
  if (v.ver >= NSV_DATAOFF)
    r.at(NSCN_CDOFF).u16(v.cdoff);
  else
    v.cdoff = NSCN_CDOFF;
  if (v.ver >= NSV_FLAGS) {
    r.at(NSCN_MAXCD).u32(v.maxcd);
    r.at(NSCN_FLAGS0).u8(v.flags0);
    r.at(NSCN_FLAGS1).u8(v.flags1);
  }
  if (v.ver >= NSV_CFI) r.at(NSCN_CFI).copy(v.cfi);
  if (v.ver >= NSV_POOL) {
    uint16_t palen = 0, paoff = 0;
    r.at(NSCN_POOLA).u16(v.poola);
    r.at(NSCN_POOLB).u16(v.poolb);
    r.at(NSCN_PALEN).u16(palen);
    r.at(NSCN_PAOFF).u16(paoff);
    assert(r.ok());  // every field so far lies within cnfixed(v.ver)
    std::span<const uint8_t> pa;
    if (palen != 0) {
      if (paoff < NSCN_PADDR || !r.at(paoff).bytes(palen, pa)) return NSPE_BAD;
      v.pooladdr = text(pa);
    }
  }
  std::span<const uint8_t> d;
  // Data that is not in the packet follows as DATA; only long data may do that.
  if (v.cdlen > 0 && v.cdoff + size_t{v.cdlen} <= pkt.size() && v.cdoff >= cnfixed(v.ver)) {
    d = pkt.subspan(v.cdoff, v.cdlen);
  } else if (v.cdlen > 0 && v.cdlen <= NS_CDINLINE) {
    return NSPE_BAD;
  }
  *k = std::move(v);
  *cdata = d;
  return 0;
}

size_t nsacdoff(uint16_t ver, size_t palen) {
  if (ver < NSV_DATAOFF) return NSAC_ADOFF;
  if (ver < NSV_POOL) return NSAC_POOLA;
  return NSAC_PADDR + palen;
}

int nsacput(std::span<uint8_t> out, const nsacpk& k, std::span<const uint8_t> adata, size_t* end) {
  const size_t palen = k.ver >= NSV_POOL ? k.pooladdr.size() : 0;
  const size_t off = nsacdoff(k.ver, palen);
  const size_t total = off + adata.size();
  if (total > out.size() || adata.size() > 0xFFFF) return NSPE_BAD;
  kgdwr w(out.first(total));
  w.at(NS_HDR).zero(off - NS_HDR);
  w.at(NSAC_VER).u16(k.ver);
  w.at(NSAC_OPTS).u16(k.opts);
  w.at(NSAC_SDU).u16(k.sdu);
  w.at(NSAC_TDU).u16(k.tdu);
  w.at(NSAC_ONE).bytes(k.one);
  w.at(NSAC_ADLEN).u16(static_cast<uint16_t>(adata.size()));
  if (k.ver >= NSV_DATAOFF) w.at(NSAC_ADOFF).u16(static_cast<uint16_t>(off));
  if (k.ver >= NSV_FLAGS) {
    w.at(NSAC_FLAGS0).u8(k.flags0);
    w.at(NSAC_FLAGS1).u8(k.flags1);
  }
  if (k.ver >= NSV_POOL) {
    w.at(NSAC_POOLA).u16(k.poola);
    w.at(NSAC_POOLB).u16(k.poolb);
    w.at(NSAC_PALEN).u16(static_cast<uint16_t>(palen));
    w.at(NSAC_PAOFF).u16(palen != 0 ? uint16_t{NSAC_PADDR} : uint16_t{0});
    w.at(NSAC_PADDR).text(std::string_view(k.pooladdr).substr(0, palen));
  }
  w.at(off).bytes(adata);
  assert(w.ok());  // total was checked against out above
  *end = total;
  return 0;
}

int nsacget(std::span<const uint8_t> pkt, nsacpk* k, std::span<const uint8_t>* adata) {
  if (pkt.size() < acfixed(0)) return NSPE_BAD;
  kgdrd r(pkt);
  nsacpk v;
  r.at(NSAC_VER).u16(v.ver);
  if (pkt.size() < acfixed(v.ver)) return NSPE_BAD;
  r.at(NSAC_OPTS).u16(v.opts);
  r.at(NSAC_SDU).u16(v.sdu);
  r.at(NSAC_TDU).u16(v.tdu);
  r.at(NSAC_ONE).copy(v.one);
  r.at(NSAC_ADLEN).u16(v.adlen);
  if (v.ver >= NSV_DATAOFF)
    r.at(NSAC_ADOFF).u16(v.adoff);
  else
    v.adoff = NSAC_ADOFF;
  if (v.ver >= NSV_FLAGS) {
    r.at(NSAC_FLAGS0).u8(v.flags0);
    r.at(NSAC_FLAGS1).u8(v.flags1);
  }
  if (v.ver >= NSV_POOL) {
    uint16_t palen = 0, paoff = 0;
    r.at(NSAC_POOLA).u16(v.poola);
    r.at(NSAC_POOLB).u16(v.poolb);
    r.at(NSAC_PALEN).u16(palen);
    r.at(NSAC_PAOFF).u16(paoff);
    assert(r.ok());  // every field so far lies within acfixed(v.ver)
    std::span<const uint8_t> pa;
    if (palen != 0) {
      if (paoff < NSAC_PADDR || !r.at(paoff).bytes(palen, pa)) return NSPE_BAD;
      v.pooladdr = text(pa);
    }
  }
  std::span<const uint8_t> d;
  // Unlike connect data, accept data never follows in packets of its own.
  if (v.adlen > 0) {
    if (v.adoff < acfixed(v.ver) || v.adoff + size_t{v.adlen} > pkt.size()) return NSPE_BAD;
    d = pkt.subspan(v.adoff, v.adlen);
  }
  *k = std::move(v);
  *adata = d;
  return 0;
}

int nsrfput(std::span<uint8_t> out, uint8_t ureason, uint8_t sreason, std::string_view data,
            size_t* end) {
  if (NSRF_DATA + data.size() > out.size() || data.size() > 0xFFFF) return NSPE_BAD;
  kgdwr w(out);
  w.at(NSRF_UREASON).u8(ureason);
  w.at(NSRF_SREASON).u8(sreason);
  w.at(NSRF_DLEN).u16(static_cast<uint16_t>(data.size()));
  w.at(NSRF_DATA).text(data);
  assert(w.ok());
  *end = NSRF_DATA + data.size();
  return 0;
}

int nsrfget(std::span<const uint8_t> pkt, uint8_t* ureason, uint8_t* sreason, std::string* data) {
  kgdrd r(pkt);
  uint8_t u = 0, s = 0;
  uint16_t n = 0;
  std::span<const uint8_t> d;
  r.at(NSRF_UREASON).u8(u);
  r.at(NSRF_SREASON).u8(s);
  r.at(NSRF_DLEN).u16(n);
  if (!r.at(NSRF_DATA).bytes(n, d)) return NSPE_BAD;
  *ureason = u;
  *sreason = s;
  *data = text(d);
  return 0;
}

int nsrdput(std::span<uint8_t> out, std::string_view data, size_t* end) {
  if (NSRD_DATA + data.size() > out.size() || data.size() > 0xFFFF) return NSPE_BAD;
  kgdwr w(out);
  w.at(NSRD_DLEN).u16(static_cast<uint16_t>(data.size()));
  w.at(NSRD_DATA).text(data);
  assert(w.ok());
  *end = NSRD_DATA + data.size();
  return 0;
}

int nsrdget(std::span<const uint8_t> pkt, std::string* data) {
  kgdrd r(pkt);
  uint16_t n = 0;
  std::span<const uint8_t> d;
  r.at(NSRD_DLEN).u16(n);
  if (!r.at(NSRD_DATA).bytes(n, d)) return NSPE_BAD;
  *data = text(d);
  return 0;
}

// From NSV_MKRES on the data byte moved one place back, and a marker without data
// became one byte shorter than one with; before, every marker has the data byte.
int nsmkput(std::span<uint8_t> out, uint16_t ver, const nsmkpk& m, size_t* end) {
  const size_t len = (ver >= NSV_MKRES && m.hasdata) ? NSMK_DATA + 1 : NSMK_DATA;
  if (out.size() < len) return NSPE_BAD;
  out[NSMK_TYPE] = m.type;
  out[NSMK_OLDDATA] = 0;
  if (m.hasdata) out[ver >= NSV_MKRES ? NSMK_DATA : NSMK_OLDDATA] = m.data;
  *end = len;
  return 0;
}

int nsmkget(std::span<const uint8_t> pkt, uint16_t ver, nsmkpk* m) {
  if (pkt.size() < NSMK_DATA || pkt[NSMK_TYPE] > 2) return NSPE_BAD;
  nsmkpk r;
  r.type = pkt[NSMK_TYPE];
  if (ver >= NSV_MKRES) {
    r.hasdata = pkt.size() > NSMK_DATA;
    if (r.hasdata) r.data = pkt[NSMK_DATA];
  } else {
    r.hasdata = r.type == 1;
    r.data = pkt[NSMK_OLDDATA];
  }
  *m = r;
  return 0;
}

int nscnlget(std::span<const uint8_t> pkt, uint16_t* cmd, std::span<const uint8_t>* args) {
  kgdrd r(pkt);
  if (!r.at(NSCNL_CMD).u16(*cmd)) return NSPE_BAD;
  *args = pkt.subspan(NSCNL_ARGS);
  return 0;
}

int nscnlput(std::span<uint8_t> out, uint16_t cmd, std::span<const uint8_t> args, size_t* end) {
  if (NSCNL_ARGS + args.size() > out.size()) return NSPE_BAD;
  kgdwr w(out);
  w.at(NSCNL_CMD).u16(cmd);
  w.at(NSCNL_ARGS).bytes(args);
  assert(w.ok());
  *end = NSCNL_ARGS + args.size();
  return 0;
}

int nspktchk(std::span<const uint8_t> in, uint16_t opts, size_t bufmax, int expect, size_t* len,
             int* pkerr) {
  if (in.size() < NS_HDR) {
    *len = NS_HDR;
    return 1;
  }
  uint8_t h[NS_HDR];
  std::memcpy(h, in.data(), NS_HDR);
  const nshdr hd = nshdrget(h);
  if ((opts & NSO_HDRCK) != 0 || hd.hck != 0) {
    kgdput16(h + NSH_HCK, 0);  // the header checksum covers the header with itself zeroed
    if (nsck16(h, NS_HDR) != hd.hck) {
      *pkerr = NSPE_CHECKSUM;
      return -1;
    }
  }
  const size_t trailer = (hd.flags & NSHF_CID) != 0 ? NS_CIDLEN : 0;
  if (hd.len < NS_HDR + trailer || hd.len > bufmax) {
    *pkerr = NSPE_BAD;
    return -1;
  }
  if (hd.type == 0 || hd.type > NSPT_MAX) {
    *pkerr = NSPE_BAD;
    return -1;
  }
  if (expect != 0 && hd.type != expect) {
    *pkerr = NSPE_UNEXPECTED;
    return -1;
  }
  if (in.size() < hd.len) {
    *len = hd.len;
    return 1;
  }
  if ((opts & NSO_PKTCK) != 0) {
    // Both sides leave the identifier trailer out of the packet checksum.
    const size_t n = hd.len - trailer;
    // The header with both checksum fields zeroed, then the rest as it stands; the header is
    // 8 bytes, so the word boundaries of the two parts line up.
    uint8_t zh[NS_HDR];
    std::memcpy(zh, in.data(), NS_HDR);
    kgdput16(zh + NSH_PCK, 0);
    kgdput16(zh + NSH_HCK, 0);
    if (ck16join(zh, in.data() + NS_HDR, n - NS_HDR) != hd.pck) {
      *pkerr = NSPE_CHECKSUM;
      return -1;
    }
  }
  *len = hd.len;
  return 0;
}
