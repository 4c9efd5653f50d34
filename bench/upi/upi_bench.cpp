// Fetching a query's rows through the user program interface from an
// in-memory server: rows per exchange, round trips and heap allocations per
// row, for a few "upi.prefetch_rows" values.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "upi/upii.h"

namespace {

std::atomic<long> allocs{0};

// The server side: answers each request from the client's own encoders.
struct server {
  std::vector<std::uint8_t> out;  // reply bytes not yet read
  std::size_t pos = 0;
  std::uint32_t rowsleft = 0, total = 0;
  long trips = 0;
  std::uint16_t maxrows = 100;

  // The server itself allocates nothing per row, so the count is the client's.
  void put(std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void ok() { put({9, 0, 0, 0, 0}); }
  void end(std::uint16_t rc, std::uint32_t rows) {
    put({4, 0, 0, 0, 0, static_cast<std::uint8_t>(rows >> 24),
         static_cast<std::uint8_t>(rows >> 16), static_cast<std::uint8_t>(rows >> 8),
         static_cast<std::uint8_t>(rows), static_cast<std::uint8_t>(rc >> 8),
         static_cast<std::uint8_t>(rc)});
    out.insert(out.end(), 82, 0);
  }
  void answer(const std::uint8_t* p, std::size_t n) {
    ++trips;
    if (p[0] == 1) {  // protocol negotiation
      put({1, 6, 5, 4, 3, 2, 1, 0});
      const std::string_view plat = "SVR4-be-8.1.0";
      out.insert(out.end(), plat.begin(), plat.end());
      // Character sets, field descriptions 2 (rows per reply) and 3, capabilities.
      put({0, 0, 1, 0, 2, 0, 6, 2, static_cast<std::uint8_t>(maxrows >> 8),
           static_cast<std::uint8_t>(maxrows), 3, 0x03, 0xc0, 1, 0x03});
      return;
    }
    if (p[0] == 2) {
      const std::vector<ttcrep> reps = ttcownreps();
      put({2, 0, static_cast<std::uint8_t>(reps.size())});
      for (const ttcrep& r : reps) put({r.idx, r.code});
      out.reserve(1 << 16);
      return;
    }
    if (n < 2 || p[1] != 5) return ok();
    const std::uint32_t want = (std::uint32_t{p[7]} << 24) | (std::uint32_t{p[8]} << 16) |
                               (std::uint32_t{p[9]} << 8) | p[10];
    const std::uint32_t k = std::min(want, rowsleft);
    for (std::uint32_t i = 0; i < k; ++i) {
      // Three text columns with indicators.
      put({7, 6, 'h', 'e', 'l', 'l', 'o', 0,   0,   0,   3,   '4', '2', 0,
           0, 0, 9,   '2', '0', '2', '6', '-', '1', '2', '-', 0,   0,   0});
    }
    rowsleft -= k;
    total += k;
    end(rowsleft ? 0 : 1403, total);
  }
};

server srv;

void attach(hstctx& h) {
  h.iov.hdl = &srv;
  h.iov.nioqsn = [](void*, const std::uint8_t* p, std::size_t n, bool) {
    srv.answer(p, n);
    return 0;
  };
  h.iov.nioqrc = [](void*, std::uint8_t* p, std::size_t cap, std::size_t* got, bool) {
    const std::size_t n = std::min(cap, srv.out.size() - srv.pos);
    std::copy_n(srv.out.begin() + static_cast<std::ptrdiff_t>(srv.pos), n, p);
    srv.pos += n;
    if (srv.pos == srv.out.size()) {
      srv.out.clear();
      srv.pos = 0;
    }
    *got = n;
    return n ? 0 : static_cast<int>(TTCEEOF);
  };
  h.iov.nioqwa = [](void*, int (*cb)(void*, int), void* arg) {
    while (cb(arg, 0)) {
    }
    return 0;
  };
}

void BM_FetchRows(benchmark::State& st) {
  constexpr std::uint32_t rows = 1000;
  unsigned char hda[UPIHDASIZE]{};
  upiconn* c = upiget(hda, true);
  hstctx& h = *c->h;
  attach(h);
  ttcextalloc(h);
  h.flags |= HSTCON | HSTLOGON;
  c->set.prefetch = static_cast<std::uint32_t>(st.range(0));
  srv.trips = 0;
  std::uint32_t one = 0;
  std::array<ttcfld, 1> cs{ttcfld::dst(&one)};
  upirtr(&h, 14, std::span<ttcfld>(cs.data(), 0));  // negotiations
  upicur* r = upicuradd(*c, 1);
  r->dscok = true;
  char b1[8], b2[8], b3[12];
  std::int16_t i1, i2, i3;
  upidfn(hda, 1, 1, b1, sizeof b1, 5, &i1, nullptr, -1, nullptr, nullptr, -1);
  upidfn(hda, 1, 2, b2, sizeof b2, 5, &i2, nullptr, -1, nullptr, nullptr, -1);
  upidfn(hda, 1, 3, b3, sizeof b3, 5, &i3, nullptr, -1, nullptr, nullptr, -1);
  long trips = 0, fetched = 0, allocated = 0;
  for (auto _ : st) {
    srv.rowsleft = rows;
    srv.total = 0;
    srv.trips = 0;
    upiexe(hda, 1);
    const long a0 = allocs.load();
    int rc;
    while ((rc = upifcn(hda, 1, 1)) == 0) ++fetched;
    if (rc != 1403) st.SkipWithError(("fetch failed: " + std::to_string(rc)).c_str());
    allocated += allocs.load() - a0;
    trips += srv.trips;
  }
  st.counters["rows"] =
      benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
  st.counters["trips/query"] = static_cast<double>(trips) / static_cast<double>(st.iterations());
  st.counters["allocs/row"] = static_cast<double>(allocated) / static_cast<double>(fetched);
  upirel(hda);
}
BENCHMARK(BM_FetchRows)->Arg(1)->Arg(20)->Arg(100);

}  // namespace

// Counts heap allocations of the whole process. The replacement pairs
// malloc with free on purpose, which one compiler cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
