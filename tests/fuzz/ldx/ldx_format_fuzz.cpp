// Format models and date texts: the input is a model, a NUL byte, and a text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nls/ldx/ldx.h"

namespace {
// Fixed clock, so parts of a date taken from the current date are the same on every run.
int fixedClock(void*, ldxdate* now) {
  *now = ldxdate{2024, 6, 15, 0, 0, 0, 0};
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The data is loaded once per process; h, the German language handle for AL32UTF8, is built from
  // it.
  static lxglo* g = [] {
    int st;
    return lxlinitd(REDORI_HOME "/common/nls/admin/data", nullptr, &st);
  }();
  static lxhnd h = [] {
    lxhnd x{};
    int st;
    lxhLaToId("GERMAN_GERMANY.AL32UTF8", static_cast<std::size_t>(-1), &x, 1, g, &st);
    return x;
  }();
  // Without the loaded data there is nothing to exercise, so every input is skipped.
  if (!g) return 0;
  static ldxctx ctx{};
  if (ldxnbeg(&ctx, nullptr, nullptr, &h, 0, LDXO_ERRNUM) != 0) return 0;
  ldxsclk(&ctx, fixedClock, nullptr);
  const char* p = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(p, 0, size);
  // The model is everything before the first NUL byte and the text is everything after it; with no
  // NUL the whole input is the model and the text is empty.
  std::size_t flen = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size;
  const char* text = nul ? p + flen + 1 : "";
  std::size_t tlen = nul ? size - flen - 1 : 0;
  unsigned char prog[256];
  // A negative n means the model did not compile; otherwise the text is read with it and the
  // resulting date printed back.
  int n = ldxsti(&ctx, p, flen, prog, sizeof prog, LDXO_ERRNUM);
  ldxdate d{};
  if (n >= 0 && ldxstd(&ctx, text, tlen, prog, static_cast<std::size_t>(n), &d, LDXO_ERRNUM) == 0) {
    char out[512];
    (void)ldxdts(&ctx, out, sizeof out, &d, prog, static_cast<std::size_t>(n), LDXO_ERRNUM);
  }
  n = ldxsto(&ctx, p, flen, prog, sizeof prog, LDXO_ERRNUM);
  if (n >= 0) {
    char out[512];
    // The year defaults to -4712; with two or more text bytes it comes from the first one, e.g.
    // 'A' (65): 65*39 % 9999 + 1 = 2536.
    ldxdate when{-4712, 1, 1, 0, 0, 0, 0};
    if (tlen >= 2)
      when = ldxdate{static_cast<std::int16_t>(text[0] * 39 % 9999 + 1), 12, 31, 23, 59, 59, 0};
    (void)ldxdts(&ctx, out, sizeof out, &when, prog, static_cast<std::size_t>(n), LDXO_ERRNUM);
  }
  return 0;
}
