// An in-memory transport for fuzz targets of the session layer and the server: reads
// come from the fuzz input, writes go nowhere, and the end of the input is the peer
// going away. With short_reads the reads hand out pieces smaller than asked for, so
// the session must keep reading until a packet is whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/nt/nt.h"

struct memcx : ntcx {
  std::vector<uint8_t> in;
  size_t pos = 0;
  bool short_reads = false;
};

inline int memrd(ntcx* cx, uint8_t* buf, size_t* len, nterr* err) {
  auto* m = static_cast<memcx*>(cx);
  const size_t left = m->in.size() - m->pos;
  if (left == 0) {
    *err = nterr{NTO_RD, NTE_EOF, 0, 0};
    return -1;
  }
  size_t n = std::min(*len, left);
  if (m->short_reads && n > 7) n = n / 2 + 1;
  std::memcpy(buf, m->in.data() + m->pos, n);
  m->pos += n;
  *len = n;
  return 0;
}

inline int memsink(ntcx*, const uint8_t*, size_t*, nterr*) {
  return 0;
}

inline int memdisc(ntcxp* cx, int, nterr*) {
  cx->reset();
  return 0;
}

// Readiness test that never finds input waiting (no break is ever pending).
inline int memnotready(ntcx*, int* ready, nterr*) {
  *ready = 0;
  return 0;
}

// The operation vector; with_readiness fills the readiness test too.
inline ntvec memvec(bool with_readiness) {
  ntvec v{};
  v.rd = memrd;
  v.wr = memsink;
  v.disc = memdisc;
  if (with_readiness) v.seltst = memnotready;
  return v;
}
