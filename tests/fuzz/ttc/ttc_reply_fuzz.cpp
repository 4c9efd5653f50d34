// Reply parsing: the first byte picks what the rest is fed to — the reply of
// a fetch with three defines (client side), a call structure and access
// block as the server reads them, or the negotiation messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ttc/ttc.h"

namespace {

struct feed {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t step;
};

void attach(hstctx& h, feed& f) {
  h.iov.hdl = &f;
  h.iov.nioqsn = [](void*, const std::uint8_t*, std::size_t, bool) { return 0; };
  h.iov.nioqrc = [](void* a, std::uint8_t* b, std::size_t cap, std::size_t* got, bool) {
    auto& s = *static_cast<feed*>(a);
    *got = 0;
    if (s.n == 0) return static_cast<int>(TTCEEOF);
    const std::size_t k = std::min({cap, s.n, s.step});
    std::memcpy(b, s.p, k);
    s.p += k;
    s.n -= k;
    *got = k;
    return 0;
  };
  h.iov.nioqwa = [](void*, int (*cb)(void*, int), void* arg) {
    for (int i = 0; i < 100000 && cb(arg, 0); ++i) {
    }
    return 0;
  };
}

void negotiated(hstctx& h) {
  const std::vector<ttcrep> reps = ttcownreps();
  ttcmix(h, reps);
  h.ver = 6;
  h.caps = TTCCAPEOCS | TTCCAPREP;
  h.flags |= HSTCON | HSTNEGDONE;
  ttcextalloc(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t sel = data[0], arg = data[1];
  data += 2;
  size -= 2;
  hstctx h;
  switch (sel % 4) {
    case 0: {  // fetch reply into defines, delivered in chunks of 1..8 bytes
      negotiated(h);
      feed f{data, size, static_cast<std::size_t>(arg % 8) + 1};
      attach(h, f);
      char a[8], b[3], c[300];
      std::int16_t ia = 0, ib = 0;
      std::uint16_t la = 0, ra = 0, rc = 0;
      int cbarg = 0;
      ttcdfl d;
      oac o;
      uac u;
      if (upiacp0(2, a, sizeof a, 5, &ia, &la, &ra, nullptr, 0, nullptr, 0, o, u) == 0) d.add(u, o);
      if (upiacp0(2, b, sizeof b, 1, &ib, nullptr, nullptr, &cbarg, 2, nullptr, 0, o, u) == 0)
        d.add(u, o);
      if (upiacp0(2, c, sizeof c, 23, nullptr, nullptr, &rc, nullptr, 0, nullptr, 0, o, u) == 0)
        d.add(u, o);
      d.allowrep = (arg & 0x80) != 0;
      ttckpu kpu;
      kpu.defs = &d;
      std::vector<ttcfld> cs(8);
      cs[0] = ttcfld::num(1);
      cs[1] = ttcfld::num(10);
      upirtrc(&h, 5, cs, nullptr, &kpu, 0);
      // Output parameters of a version call.
      char banner[16];
      std::uint32_t len = 0, ver = 0;
      cs[0] = ttcfld::dst(banner);
      cs[1] = ttcfld::num(sizeof banner);
      cs[2] = ttcfld::dst(&len);
      cs[3] = ttcfld::dst(&ver);
      upirtr(&h, 59, cs);
      break;
    }
    case 1: {  // a call structure as the server reads it
      negotiated(h);
      std::vector<ttcfld> cs(32);
      ttcrd r({data, size});
      if (ttcpip(h, arg % 141, cs, TTCRECV, &r) == 0) {
        std::vector<oac> defs, binds;
        ttckpuget(r, defs, binds);
      }
      break;
    }
    case 2: {  // negotiation messages, both directions
      ttcrd r({data, size});
      ttcprorep p;
      ttcproreq q;
      ttcdtyreq dq;
      std::vector<ttcrep> reps;
      if (arg & 1)
        ttcprorget(r, p);
      else
        ttcproget(r, q);
      ttcdtyget(r, dq, static_cast<std::uint8_t>(arg % 7));
      ttcdtyrget(r, reps);
      if (!reps.empty()) ttcmix(h, reps);
      break;
    }
    default: {  // records
      ttcrd r({data, size});
      oer o;
      rxh x;
      dsbatch b;
      oerget(r, o);
      rxhget(r, x);
      dsbget(r, b);
      std::uint8_t buf[16];
      ttclen st;
      st.cap = arg % 17;
      ttcclrget(r, buf, st);
      break;
    }
  }
  return 0;
}
