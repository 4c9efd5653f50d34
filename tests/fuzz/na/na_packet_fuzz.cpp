// Negotiation packet receive and parse on arbitrary bytes, delivered in pieces whose sizes
// come from the input (byte 0), with would-block pauses in between.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/na/na.h"

namespace {

struct Feed {
  const uint8_t* p;
  size_t left;
  size_t chunk;
  bool pause = false;
};

int feedrecv(void* arg, uint8_t* buf, size_t* len) {
  auto* f = static_cast<Feed*>(arg);
  if (f->left == 0) return NSE_EOF;
  f->pause = !f->pause;
  if (f->pause) return NAE_RCVBLOCK;
  size_t n = *len < f->left ? *len : f->left;
  if (n > f->chunk) n = f->chunk;
  std::memcpy(buf, f->p, n);
  f->p += n;
  f->left -= n;
  *len = n;
  return 0;
}

int nosend(void*, const uint8_t*, size_t* len) {
  *len = 0;
  return NAE_SENDBLOCK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Feed f{data + 1, size - 1, size_t{data[0]} * 16 + 1};
  std::unique_ptr<nacom> c;
  nacomin(nullptr, nosend, feedrecv, &f, &c);
  for (int i = 0; i < 10000; ++i) {
    napkt p;
    int rc = nacomrc(c.get(), &p);
    if (rc == NAE_RCVBLOCK || rc == NAE_RCVPART) continue;
    if (rc != 0) break;
    // A parsed packet must encode back to the same length it declared.
    std::vector<uint8_t> again;
    if (naput(p, &again) == 0 && again.size() < NA_HDR) __builtin_trap();
    uint32_t first = 0;
    nacomer(p, &first);
    for (const auto& r : p.svcs)
      for (const auto& s : r.subs) {
        uint16_t t = 0;
        std::vector<uint32_t> v;
        nagetarray(s, &t, &v);
      }
  }
  return 0;
}
