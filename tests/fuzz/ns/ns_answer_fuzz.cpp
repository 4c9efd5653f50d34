// The answering side on arbitrary bytes from a caller: CONNECT (and connect data that follows
// as DATA), negotiation, the answer chosen by byte 0, then the services negotiation's server
// rounds. Writes go nowhere; the end of the input is the caller going away.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../memtransport.h"
#include "net/na/na.h"
#include "net/ns/ns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const ntvec vec = memvec(false);
  static ntadp adp;
  adp.vec = &vec;
  static nsgbl g;
  static bool once = [] {
    nainstall(&g);
    return true;
  }();
  (void)once;
  auto cx = std::make_unique<memcx>();
  cx->tchar = NTTCP_CHAR;
  cx->in.assign(data + 1, data + size);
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
