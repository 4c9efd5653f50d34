// Speed of the conversions the server and the client run per column value:
// text and native values to numbers and back, and the arithmetic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nls/lnx/lnx.h"

namespace {

struct Num {
  unsigned char b[LNXHOLD];
  std::size_t len;
};

// Builds 1024 decimal strings from the fixed seed 1, so every run converts the same inputs. Each
// string has an optional minus sign, 1 to 14 integral digits and 0 to 6 fractional digits; for
// example, whole 3 with frac 0 gives a string like "-407" with no point.
std::vector<std::string> texts() {
  std::mt19937_64 rng(1);
  std::vector<std::string> v;
  for (int i = 0; i < 1024; ++i) {
    // Column-like values: up to 14 integral and 6 fractional digits.
    std::string t = rng() % 2 ? "-" : "";
    const int whole = 1 + static_cast<int>(rng() % 14), frac = static_cast<int>(rng() % 7);
    for (int k = 0; k < whole; ++k) t += static_cast<char>('0' + rng() % 10);
    // The point is written only when fractional digits follow, so integral values carry none.
    if (frac > 0) t += '.';
    for (int k = 0; k < frac; ++k) t += static_cast<char>('0' + rng() % 10);
    v.push_back(t);
  }
  return v;
}

// Each text is converted once, outside the timed loops, so the benchmarks that start from numbers
// time only their own operation.
std::vector<Num> numbers() {
  std::vector<Num> v;
  for (const auto& t : texts()) {
    Num n{};
    std::size_t used = 0;
    lnxcpn(t.data(), t.size(), n.b, &n.len, nullptr, &used);
    v.push_back(n);
  }
  return v;
}

void BM_TextToNumber(benchmark::State& state) {
  const auto in = texts();
  Num n{};
  std::size_t used = 0, i = 0;
  for (auto _ : state) {
    const auto& t = in[i++ % in.size()];
    benchmark::DoNotOptimize(lnxcpn(t.data(), t.size(), n.b, &n.len, nullptr, &used));
  }
}
BENCHMARK(BM_TextToNumber);

void BM_NumberToText(benchmark::State& state) {
  const auto in = numbers();
  char out[40];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& n = in[i++ % in.size()];
    benchmark::DoNotOptimize(lnxnuc(n.b, n.len, out, 40, nullptr));
  }
}
BENCHMARK(BM_NumberToText);

void BM_Int64ToNumber(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<std::int64_t> in(1024);
  // The right shift by 0 to 63 spreads magnitudes: a shift of 0 keeps the full 64-bit value, and a
  // shift of 63 leaves only 0 or -1. The shift is arithmetic on a signed value, so the sign is
  // kept.
  for (auto& v : in) v = static_cast<std::int64_t>(rng()) >> (rng() % 64);
  Num n{};
  std::size_t i = 0;
  for (auto _ : state) {
    // The 8 is the byte size of the int64 input.
    benchmark::DoNotOptimize(lnxmin(&in[i++ % in.size()], 8, 2, n.b, &n.len));
  }
}
BENCHMARK(BM_Int64ToNumber);

void BM_NumberToInt64(benchmark::State& state) {
  const auto in = numbers();
  std::int64_t out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& n = in[i++ % in.size()];
    benchmark::DoNotOptimize(lnxsni(n.b, n.len, &out, 8, LNXSGN));
  }
}
BENCHMARK(BM_NumberToInt64);

void BM_DoubleToNumber(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> in(1024);
  for (auto& v : in) v = dist(rng);
  Num n{};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lnxren(&in[i++ % in.size()], 8, n.b, &n.len));
  }
}
BENCHMARK(BM_DoubleToNumber);

void BM_NumberToDouble(benchmark::State& state) {
  const auto in = numbers();
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& n = in[i++ % in.size()];
    benchmark::DoNotOptimize(lnxnur(n.b, n.len, &out, 8));
  }
}
BENCHMARK(BM_NumberToDouble);

// One loop serves every two-operand operation with this signature, so add, multiply and divide are
// timed over the same operand pairs.
template <int (*Op)(const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                    unsigned char*, std::size_t*)>
void BM_Binary(benchmark::State& state) {
  const auto in = numbers();
  Num r{};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = in[i % in.size()];
    // Operand i is paired with operand (i*7+3) mod 1024, so the two sides differ and change every
    // iteration; i=0 pairs 0 with 3, and i=1 pairs 1 with 10.
    const auto& b = in[(i * 7 + 3) % in.size()];
    ++i;
    benchmark::DoNotOptimize(Op(a.b, a.len, b.b, b.len, r.b, &r.len));
  }
}
// Name replaces the template spelling in the report.
BENCHMARK(BM_Binary<lnxadd>)->Name("BM_Add");
BENCHMARK(BM_Binary<lnxmul>)->Name("BM_Mul");
BENCHMARK(BM_Binary<lnxdiv>)->Name("BM_Div");

}  // namespace
