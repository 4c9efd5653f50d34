// Session packet formats: every encoder beside its decoder, bounds checked on every read.
#include <cstring>

#include "net/ns/ns.h"
#include "net/ns/nsi.h"

void nsput16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t nsget16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

namespace {

void put32(uint8_t* p, uint32_t v) {
  nsput16(p, static_cast<uint16_t>(v >> 16));
  nsput16(p + 2, static_cast<uint16_t>(v));
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{nsget16(p)} << 16) | nsget16(p + 2);
}

// Fixed body end (before any data) of CONNECT and ACCEPT by version.
size_t cnfixed(uint16_t ver) {
  if (ver < 300) return 26;
  if (ver < 306) return 28;
  if (ver < 309) return 34;
  if (ver < 310) return 50;
  return 58;
}
size_t acfixed(uint16_t ver) {
  if (ver < 300) return 20;
  if (ver < 306) return 22;
  if (ver < 310) return 24;
  return 32;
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
  nsput16(p, h.len);
  nsput16(p + 2, h.pck);
  p[4] = h.type;
  p[5] = h.flags;
  nsput16(p + 6, h.hck);
}

nshdr nshdrget(const uint8_t* p) {
  nshdr h;
  h.len = nsget16(p);
  h.pck = nsget16(p + 2);
  h.type = p[4];
  h.flags = p[5];
  h.hck = nsget16(p + 6);
  return h;
}

namespace {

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
  if (ver < 300) return 26;
  if (ver < 306) return 28;
  if (ver < 310) return 50;
  return 58 + palen;
}

int nscnput(std::span<uint8_t> out, const nscnpk& k, std::span<const uint8_t> cdata, size_t* end) {
  const size_t palen = k.ver >= 310 ? k.pooladdr.size() : 0;
  const size_t off = nscndoff(k.ver, palen);
  const bool inl = cdata.size() <= NS_CDINLINE;
  const size_t total = off + (inl ? cdata.size() : 0);
  if (total > out.size() || cdata.size() > 0xFFFF || palen > 0xFFFF) return NSPE_BAD;
  uint8_t* p = out.data();
  std::memset(p + NS_HDR, 0, off - NS_HDR);
  nsput16(p + 8, k.ver);
  nsput16(p + 10, k.lowver);
  nsput16(p + 12, k.opts);
  nsput16(p + 14, k.sdu);
  nsput16(p + 16, k.tdu);
  nsput16(p + 18, k.tchar);
  nsput16(p + 20, k.turn);
  p[22] = k.one[0];
  p[23] = k.one[1];
  nsput16(p + 24, static_cast<uint16_t>(cdata.size()));
  if (k.ver >= 300) nsput16(p + 26, static_cast<uint16_t>(off));
  if (k.ver >= 306) {
    put32(p + 28, k.maxcd);
    p[32] = k.flags0;
    p[33] = k.flags1;
  }
  if (k.ver >= 309) std::memcpy(p + 34, k.cfi, sizeof k.cfi);
  if (k.ver >= 310) {
    nsput16(p + 50, k.poola);
    nsput16(p + 52, k.poolb);
    nsput16(p + 54, static_cast<uint16_t>(palen));
    nsput16(p + 56, palen != 0 ? 58 : 0);
    if (palen != 0) std::memcpy(p + 58, k.pooladdr.data(), palen);
  }
  if (inl && !cdata.empty()) std::memcpy(p + off, cdata.data(), cdata.size());
  *end = total;
  return 0;
}

int nscnget(std::span<const uint8_t> pkt, nscnpk* k, std::span<const uint8_t>* cdata) {
  if (pkt.size() < 26) return NSPE_BAD;
  const uint8_t* p = pkt.data();
  nscnpk r;
  r.ver = nsget16(p + 8);
  if (pkt.size() < cnfixed(r.ver)) return NSPE_BAD;
  r.lowver = nsget16(p + 10);
  r.opts = nsget16(p + 12);
  r.sdu = nsget16(p + 14);
  r.tdu = nsget16(p + 16);
  r.tchar = nsget16(p + 18);
  r.turn = nsget16(p + 20);
  r.one[0] = p[22];
  r.one[1] = p[23];
  r.cdlen = nsget16(p + 24);
  r.cdoff = r.ver >= 300 ? nsget16(p + 26) : 26;
  if (r.ver >= 306) {
    r.maxcd = get32(p + 28);
    r.flags0 = p[32];
    r.flags1 = p[33];
  }
  if (r.ver >= 309) std::memcpy(r.cfi, p + 34, sizeof r.cfi);
  if (r.ver >= 310) {
    r.poola = nsget16(p + 50);
    r.poolb = nsget16(p + 52);
    const size_t palen = nsget16(p + 54), paoff = nsget16(p + 56);
    if (palen != 0) {
      if (paoff < 58 || paoff + palen > pkt.size()) return NSPE_BAD;
      r.pooladdr.assign(reinterpret_cast<const char*>(p + paoff), palen);
    }
  }
  std::span<const uint8_t> d;
  // Data that is not in the packet follows as DATA; only long data may do that.
  if (r.cdlen > 0 && r.cdoff + size_t{r.cdlen} <= pkt.size() && r.cdoff >= cnfixed(r.ver)) {
    d = pkt.subspan(r.cdoff, r.cdlen);
  } else if (r.cdlen > 0 && r.cdlen <= NS_CDINLINE) {
    return NSPE_BAD;
  }
  *k = std::move(r);
  *cdata = d;
  return 0;
}

size_t nsacdoff(uint16_t ver, size_t palen) {
  if (ver < 300) return 20;
  if (ver < 310) return 24;
  return 32 + palen;
}

int nsacput(std::span<uint8_t> out, const nsacpk& k, std::span<const uint8_t> adata, size_t* end) {
  const size_t palen = k.ver >= 310 ? k.pooladdr.size() : 0;
  const size_t off = nsacdoff(k.ver, palen);
  const size_t total = off + adata.size();
  if (total > out.size() || adata.size() > 0xFFFF) return NSPE_BAD;
  uint8_t* p = out.data();
  std::memset(p + NS_HDR, 0, off - NS_HDR);
  nsput16(p + 8, k.ver);
  nsput16(p + 10, k.opts);
  nsput16(p + 12, k.sdu);
  nsput16(p + 14, k.tdu);
  p[16] = k.one[0];
  p[17] = k.one[1];
  nsput16(p + 18, static_cast<uint16_t>(adata.size()));
  if (k.ver >= 300) nsput16(p + 20, static_cast<uint16_t>(off));
  if (k.ver >= 306) {
    p[22] = k.flags0;
    p[23] = k.flags1;
  }
  if (k.ver >= 310) {
    nsput16(p + 24, k.poola);
    nsput16(p + 26, k.poolb);
    nsput16(p + 28, static_cast<uint16_t>(palen));
    nsput16(p + 30, palen != 0 ? 32 : 0);
    if (palen != 0) std::memcpy(p + 32, k.pooladdr.data(), palen);
  }
  if (!adata.empty()) std::memcpy(p + off, adata.data(), adata.size());
  *end = total;
  return 0;
}

int nsacget(std::span<const uint8_t> pkt, nsacpk* k, std::span<const uint8_t>* adata) {
  if (pkt.size() < 20) return NSPE_BAD;
  const uint8_t* p = pkt.data();
  nsacpk r;
  r.ver = nsget16(p + 8);
  if (pkt.size() < acfixed(r.ver)) return NSPE_BAD;
  r.opts = nsget16(p + 10);
  r.sdu = nsget16(p + 12);
  r.tdu = nsget16(p + 14);
  r.one[0] = p[16];
  r.one[1] = p[17];
  r.adlen = nsget16(p + 18);
  r.adoff = r.ver >= 300 ? nsget16(p + 20) : 20;
  if (r.ver >= 306) {
    r.flags0 = p[22];
    r.flags1 = p[23];
  }
  if (r.ver >= 310) {
    r.poola = nsget16(p + 24);
    r.poolb = nsget16(p + 26);
    const size_t palen = nsget16(p + 28), paoff = nsget16(p + 30);
    if (palen != 0) {
      if (paoff < 32 || paoff + palen > pkt.size()) return NSPE_BAD;
      r.pooladdr.assign(reinterpret_cast<const char*>(p + paoff), palen);
    }
  }
  std::span<const uint8_t> d;
  if (r.adlen > 0) {
    if (r.adoff < acfixed(r.ver) || r.adoff + size_t{r.adlen} > pkt.size()) return NSPE_BAD;
    d = pkt.subspan(r.adoff, r.adlen);
  }
  *k = std::move(r);
  *adata = d;
  return 0;
}

int nsrfput(std::span<uint8_t> out, uint8_t ureason, uint8_t sreason, std::string_view data,
            size_t* end) {
  if (12 + data.size() > out.size() || data.size() > 0xFFFF) return NSPE_BAD;
  out[8] = ureason;
  out[9] = sreason;
  nsput16(out.data() + 10, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + 12, data.data(), data.size());
  *end = 12 + data.size();
  return 0;
}

int nsrfget(std::span<const uint8_t> pkt, uint8_t* ureason, uint8_t* sreason, std::string* data) {
  if (pkt.size() < 12) return NSPE_BAD;
  const size_t n = nsget16(pkt.data() + 10);
  if (12 + n > pkt.size()) return NSPE_BAD;
  *ureason = pkt[8];
  *sreason = pkt[9];
  data->assign(reinterpret_cast<const char*>(pkt.data() + 12), n);
  return 0;
}

int nsrdput(std::span<uint8_t> out, std::string_view data, size_t* end) {
  if (10 + data.size() > out.size() || data.size() > 0xFFFF) return NSPE_BAD;
  nsput16(out.data() + 8, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + 10, data.data(), data.size());
  *end = 10 + data.size();
  return 0;
}

int nsrdget(std::span<const uint8_t> pkt, std::string* data) {
  if (pkt.size() < 10) return NSPE_BAD;
  const size_t n = nsget16(pkt.data() + 8);
  if (10 + n > pkt.size()) return NSPE_BAD;
  data->assign(reinterpret_cast<const char*>(pkt.data() + 10), n);
  return 0;
}

int nsmkput(std::span<uint8_t> out, uint16_t ver, const nsmkpk& m, size_t* end) {
  const size_t len = (ver >= 305 && m.hasdata) ? 11 : 10;
  if (out.size() < len) return NSPE_BAD;
  out[8] = m.type;
  out[9] = 0;
  if (m.hasdata) out[ver >= 305 ? 10 : 9] = m.data;
  *end = len;
  return 0;
}

int nsmkget(std::span<const uint8_t> pkt, uint16_t ver, nsmkpk* m) {
  if (pkt.size() < 10 || pkt[8] > 2) return NSPE_BAD;
  nsmkpk r;
  r.type = pkt[8];
  if (ver >= 305) {
    r.hasdata = pkt.size() >= 11;
    if (r.hasdata) r.data = pkt[10];
  } else {
    r.hasdata = r.type == 1;
    r.data = pkt[9];
  }
  *m = r;
  return 0;
}

int nscnlget(std::span<const uint8_t> pkt, uint16_t* cmd, std::span<const uint8_t>* args) {
  if (pkt.size() < 10) return NSPE_BAD;
  *cmd = nsget16(pkt.data() + 8);
  *args = pkt.subspan(10);
  return 0;
}

int nscnlput(std::span<uint8_t> out, uint16_t cmd, std::span<const uint8_t> args, size_t* end) {
  if (10 + args.size() > out.size()) return NSPE_BAD;
  nsput16(out.data() + 8, cmd);
  if (!args.empty()) std::memcpy(out.data() + 10, args.data(), args.size());
  *end = 10 + args.size();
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
    h[6] = h[7] = 0;
    if (nsck16(h, NS_HDR) != hd.hck) {
      *pkerr = NSPE_CHECKSUM;
      return -1;
    }
  }
  const size_t trailer = (hd.flags & 1) != 0 ? NS_CIDLEN : 0;
  if (hd.len < NS_HDR + trailer || hd.len > bufmax) {
    *pkerr = NSPE_BAD;
    return -1;
  }
  if (hd.type == 0 || hd.type > 19) {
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
    zh[2] = zh[3] = zh[6] = zh[7] = 0;
    if (ck16join(zh, in.data() + NS_HDR, n - NS_HDR) != hd.pck) {
      *pkerr = NSPE_CHECKSUM;
      return -1;
    }
  }
  *len = hd.len;
  return 0;
}
