// Session receive path on arbitrary bytes: packet checks, then dispatch of every packet kind
// of the data phase (DATA with its flags, MARKER, CONTROL, end, stray connect packets).
// Input: byte 0 picks the peer version, byte 1 the checksum options; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/ns/ns.h"

namespace {

struct MemCx : ntcx {
  const uint8_t* p = nullptr;
  size_t left = 0;
};

int memrd(ntcx* cx, uint8_t* buf, size_t* len, nterr* err) {
  auto* m = static_cast<MemCx*>(cx);
  if (m->left == 0) {
    *err = nterr{NTO_RD, NTE_EOF, 0, 0};
    return -1;
  }
  // Short reads on purpose: the session must keep reading until a packet is whole.
  size_t n = *len < m->left ? *len : m->left;
  if (n > 7) n = n / 2 + 1;
  std::memcpy(buf, m->p, n);
  m->p += n;
  m->left -= n;
  *len = n;
  return 0;
}

int sinkwr(ntcx*, const uint8_t*, size_t*, nterr*) {
  return 0;
}
int nodisc(ntcxp* cx, int, nterr*) {
  cx->reset();
  return 0;
}

ntvec memvec() {
  ntvec v{};
  v.rd = memrd;
  v.wr = sinkwr;
  v.disc = nodisc;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const ntvec vec = memvec();
  static ntadp adp;
  adp.vec = &vec;
  static nsgbl g;
  auto cx = std::make_unique<MemCx>();
  cx->tchar = NTTCP_CHAR;
  cx->p = data + 2;
  cx->left = size - 2;
  nsconn c;
  nsinfo info;
  if (nsopenfd(&g, &c, &adp, std::move(cx), info, nsopt{}, false) != 0) return 0;
  c.cxd->ver = static_cast<uint16_t>(300 + data[0] % 12);
  c.cxd->optneg = static_cast<uint16_t>(data[1] & (NSO_HDRCK | NSO_PKTCK));
  c.cxd->state = NSS_DATA;
  uint8_t buf[97];
  for (int i = 0; i < 1000; ++i) {
    size_t len = sizeof buf;
    int op = NSDO_DATA, flags = 0;
    if (nsdo(&c, NSD_RECV, buf, &len, &op, &flags) != 0) break;
    if (len > sizeof buf) __builtin_trap();
  }
  nsclose(&c);
  return 0;
}
