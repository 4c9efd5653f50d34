// Session receive path on arbitrary bytes: packet checks, then dispatch of every packet kind
// of the data phase (DATA with its flags, MARKER, CONTROL, end, stray connect packets).
// Input: byte 0 picks the peer version, byte 1 the checksum options; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../memtransport.h"
#include "net/ns/ns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const ntvec vec = memvec(false);
  static ntadp adp;
  adp.vec = &vec;
  static nsgbl g;
  auto cx = std::make_unique<memcx>();
  cx->short_reads = true;
  cx->tchar = NTTCP_CHAR;
  cx->in.assign(data + 2, data + size);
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
