#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "core/kgh/kgh.h"
#include "core/lms/lms.h"

namespace {

struct Ctx {
  kgectx ctx;
  Ctx() { kgefpi(&ctx, kgedefcb()); }
};

// Allocate and free a window of chunks of mixed sizes, as cursor buffers do.
void BM_HeapChurn(benchmark::State& state) {
  Ctx c;
  const kghbkt b[] = {{0, KGHCFRE}, {64, KGHCFRE}, {256, KGHCFRE}, {1024, KGHCFRE}};
  kghds ds;
  kghini(&c.ctx, &ds, 65536, nullptr, 0, 0, b, 0, "bench");
  std::vector<void*> live(64, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % live.size()];
    if (slot) kghfrf(&c.ctx, &ds, slot);
    slot = kghalf(&c.ctx, &ds, 16 + (i * 37) % 1500, "churn");
    ++i;
  }
  kghfrh(&c.ctx, &ds);
}
BENCHMARK(BM_HeapChurn);

// The same pattern through the system allocator, for comparison.
void BM_NewDeleteChurn(benchmark::State& state) {
  std::vector<void*> live(64, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    void*& slot = live[i % live.size()];
    ::operator delete(slot);
    slot = ::operator new(16 + (i * 37) % 1500);
    ++i;
  }
  for (void* p : live) ::operator delete(p);
}
BENCHMARK(BM_NewDeleteChurn);

// A container growing in a heap through the memory resource.
void BM_ResourceVector(benchmark::State& state) {
  Ctx c;
  kghresource r(&c.ctx, "bench rows");
  for (auto _ : state) {
    std::pmr::vector<std::pmr::string> rows(&r);
    for (int k = 0; k < state.range(0); ++k) rows.emplace_back(40, 'x');
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_ResourceVector)->Arg(100)->Arg(10000);

// Message lookups in the installed American file (cache warm) and with the
// German file falling back to it.
void BM_MessageLookup(benchmark::State& state) {
  ::setenv("ARDEN_HOME", REDORI_HOME, 1);
  lmshd h;
  lmsaicmt(&h, "RDBMS", "ARD", state.range(0) ? "d" : "us", "US7ASCII", nullptr, false, nullptr,
           nullptr, nullptr, nullptr, nullptr);
  const std::uint32_t nums[] = {1403, 1722, 3113, 12345, 600, 1017};
  char buf[512];
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lmsagbf(&h, nums[i++ % 6], buf, sizeof buf));
  lmsatrm(&h);
}
BENCHMARK(BM_MessageLookup)->Arg(0)->Arg(1);

}  // namespace
