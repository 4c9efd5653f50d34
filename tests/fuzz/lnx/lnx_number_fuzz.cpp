// Fuzz target: bytes from outside as numbers, and text as numbers. Whatever
// the input, every result is well-formed; well-formed numbers print and parse
// back unchanged and order the same way their difference says.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nls/lnx/lnx.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_out(const unsigned char* out, std::size_t len) {
  require(lnxchk(out, len) == 0);
}

void fuzz_text(const std::uint8_t* data, std::size_t size, std::uint8_t mode) {
  const lnxlang lang{(mode & 2) != 0 ? lnxqebc_chars : lnxqasc_chars,
                     static_cast<unsigned char>((mode & 4) != 0 ? ',' : '.'), LNXNARROW};
  unsigned char num[LNXHOLD];
  std::size_t len = 0, used = 0;
  lnxcpn(reinterpret_cast<const char*>(data), size, num, &len, (mode & 8) != 0 ? &lang : nullptr,
         &used);
  require(used <= size);
  check_out(num, len);
  char text[2 * 90];
  const int width = static_cast<int>(mode >> 4) * 6 - 45;
  const std::size_t n = lnxnuc(num, len, text, width, nullptr);
  require(n == static_cast<std::size_t>(width < 0 ? -width : width));
}

bool infinite(const unsigned char* p, std::size_t n) {
  return (n == 1 && p[0] == 0x00) || (n == 2 && p[0] == 0xFF && p[1] == 0x65);
}

void fuzz_bytes(const std::uint8_t* a, std::size_t n, const std::uint8_t* b, std::size_t bn,
                std::uint8_t mode) {
  unsigned char out[LNXHOLD];
  std::size_t len = 0;
  // Malformed bytes: nothing may crash, every result is well-formed.
  double d;
  lnxnur(a, n, &d, 8);
  unsigned char quad[16];
  lnxnur(a, n, quad, 16);
  std::int64_t i64;
  lnxsni(a, n, &i64, 8, LNXSGN | LNXFULLMIN);
  lnxrou(a, n, out, &len, static_cast<int>(mode % 90) - 45);
  check_out(out, len);
  lnxmul(a, n, a, n, out, &len);
  check_out(out, len);
  lnxdiv(lnxqgtpi(), 0, a, n, out, &len);
  check_out(out, len);
  lnxmod(a, n, lnxqgte(), 0, out, &len);
  check_out(out, len);
  lnxshift(a, n, out, &len, static_cast<int>(mode) - 128);
  check_out(out, len);
  for (std::size_t w : {4u, 8u, 16u}) {
    if (n >= w) {
      lnxren(a, w, out, &len);
      check_out(out, len);
    }
  }
  if (lnxchk(a, n) != 0 || infinite(a, n)) return;
  // Well-formed: printed with every digit, the text reads back the same.
  char text[48];
  lnxnuc(a, n, text, -48, nullptr);
  std::size_t used = 0;
  lnxcpn(text, sizeof text, out, &len, nullptr, &used);
  require(used == sizeof text && lnxcmp(a, n, out, len) == 0);
  // The byte order agrees with the sign of the difference, except that a
  // difference below the smallest value there is underflows to zero.
  if (bn == 0 || lnxchk(b, bn) != 0 || infinite(b, bn)) return;
  lnxsub(a, n, b, bn, out, &len);
  check_out(out, len);
  const int c = lnxcmp(a, n, b, bn);
  const int s = lnxsgn(out, len);
  require(s == (c > 0) - (c < 0) || (s == 0 && c != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[1];
  if ((data[0] & 1) == 0) {
    fuzz_text(data + 2, size - 2, mode);
  } else {
    // The selector gives the first value's length; the rest is the second.
    const std::size_t first = 1 + data[0] / 2 % LNXMAXLEN;
    if (size - 2 < first) return 0;
    const std::size_t rest = size - 2 - first;
    fuzz_bytes(data + 2, first, data + 2 + first, rest > LNXMAXLEN ? LNXMAXLEN : rest, mode);
  }
  return 0;
}
