// The user program interface on the road of one query, with every byte the
// server sends after the negotiations taken from the input: logon, open,
// parse, describe, define, execute, fetch, a LONG piece, close and logoff.
// Whatever the bytes, each entry must end with an error number.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "upi/upii.h"

namespace {

struct feed {
  std::vector<std::uint8_t> b;
  std::size_t pos = 0;
};
feed f;

void prefix(std::vector<std::uint8_t>& b) {
  // Protocol version 6 with row repetition and the end-of-call word, then
  // the client's own representation table.
  const std::uint8_t pro[] = {1,   6,   5,   4,   3,   2,   1,   0,   'S', 'V',  'R', '4',
                              '-', 'b', 'e', '-', '8', '.', '1', '.', '0', 0,    0,   1,
                              0,   2,   0,   6,   2,   0,   10,  3,   3,   0xc0, 1,   3};
  b.insert(b.end(), std::begin(pro), std::end(pro));
  const std::vector<ttcrep> reps = ttcownreps();
  b.push_back(2);
  b.push_back(0);
  b.push_back(static_cast<std::uint8_t>(reps.size()));
  for (const ttcrep& r : reps) {
    b.push_back(r.idx);
    b.push_back(r.code);
  }
}

int connect(hstctx& h, std::string_view, upiset&, void** own) {
  h.iov.hdl = &f;
  h.iov.nioqsn = [](void*, const std::uint8_t*, std::size_t, bool) { return 0; };
  h.iov.nioqrc = [](void*, std::uint8_t* p, std::size_t cap, std::size_t* got, bool) {
    *got = 0;
    if (f.pos >= f.b.size()) return static_cast<int>(TTCEEOF);
    const std::size_t k = std::min({cap, f.b.size() - f.pos, std::size_t{97}});
    std::memcpy(p, f.b.data() + f.pos, k);
    f.pos += k;
    *got = k;
    return 0;
  };
  h.iov.nioqwa = [](void*, int (*cb)(void*, int), void* arg) {
    for (int i = 0; i < 100000 && cb(arg, 0); ++i) {
    }
    return 0;
  };
  h.iov.nioqrs = [](void*) { return 0; };
  h.iov.nioqds = [](void*) { return 0; };
  *own = &f;
  return 0;
}

void disc(hstctx& h, void*) {
  h.iov = niotniov{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  f.b.clear();
  f.pos = 0;
  prefix(f.b);
  f.b.insert(f.b.end(), data, data + size);
  kpudft = {connect, disc};
  unsigned char hda[UPIHDASIZE]{};
  if (upilog(hda, "/", -1, nullptr, -1, "db", -1, nullptr, 0) == 0) {
    std::int32_t cur = 0;
    upiopn(hda, &cur, -1);
    upiosd(hda, cur, "select a, b from t", -1, 2, 0);
    char name[16];
    std::uint16_t maxsz = 0, namel = sizeof name, disp = 0;
    std::uint8_t type = 0, prec = 0, nullok = 0;
    std::int8_t scale = 0;
    for (int pos = 1; pos <= 3; ++pos)
      upidsc(hda, cur, pos, &maxsz, nullptr, nullptr, &type, name, &namel, &disp, &prec, &scale,
             &nullok);
    char b1[8], b2[24];
    std::int16_t i1 = 0, i2 = 0;
    std::uint16_t l1 = 0, c1 = 0;
    upidfn(hda, cur, 1, b1, sizeof b1, xty::string, &i1, nullptr, -1, &l1, &c1, -1);
    upidfn(hda, cur, 2, b2, sizeof b2, xty::string, &i2, nullptr, -1, nullptr, nullptr, -1);
    upiexe(hda, cur);
    for (int i = 0; i < 50 && upifcn(hda, cur, 1) == 0; ++i) {
    }
    std::uint32_t got = 0;
    upilgt(hda, cur, 1, b2, sizeof b2, xty::longtext, &got, 0);
    char msg[64];
    upigml(hda, msg, sizeof msg);
    upicls(hda, cur);
    upilof(hda);
  }
  upirel(hda);
  return 0;
}
