// The answering side on arbitrary bytes from a caller: CONNECT (and connect data that follows
// as DATA), negotiation, the answer chosen by byte 0, then the services negotiation's server
// rounds. Writes go nowhere; the end of the input is the caller going away.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/na/na.h"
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
  size_t n = *len < m->left ? *len : m->left;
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
  if (size < 1) return 0;
  static const ntvec vec = memvec();
  static ntadp adp;
  adp.vec = &vec;
  static nsgbl g;
  static bool once = [] {
    nainstall(&g);
    return true;
  }();
  (void)once;
  auto cx = std::make_unique<MemCx>();
  cx->tchar = NTTCP_CHAR;
  cx->p = data + 1;
  cx->left = size - 1;
  const uint8_t pick = data[0];
  nslsnopt o;
  o.decide = [pick](const nsconreq& q, nsansdec* d) {
    d->kind = (pick + q.resends) % 4;
    d->sreason = pick;
    d->data.assign(q.cdata.size() % 64, 'd');
  };
  nsconn c;
  std::string cdata;
  if (nsanswer(&g, &c, &adp, std::move(cx), o, &cdata) == 0) {
    uint8_t buf[64];
    size_t got = 0;
    for (int i = 0; i < 100 && nioqrc(&c, buf, sizeof buf, &got, false) == 0; ++i) {
    }
  }
  nsclose(&c);
  return 0;
}
