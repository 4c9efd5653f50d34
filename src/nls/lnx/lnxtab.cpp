// The shared tables and constants. Tables are computed at compile time from
// their definitions, so no hand-typed entry can be wrong.
#include <array>
#include <cstdint>

#include "nls/lnx/lnx.h"

namespace {

// A positive digit byte d + 1 and a negative one 101 - d sum to 102, so 102 - b turns a digit byte
// of one sign into the byte of the same digit in the other. Index 0 stays 0.
constexpr lnxtab102 make_negate() {
  lnxtab102 t{};
  for (int b = 1; b <= 101; ++b) t[b] = static_cast<unsigned char>(102 - b);
  return t;
}

// Digit 0..99 to its byte: positive bytes run 1..100, negative bytes run 101 down to 2.
constexpr lnxtab100 make_digit(bool neg) {
  lnxtab100 t{};
  for (int d = 0; d < 100; ++d) t[d] = static_cast<unsigned char>(neg ? 101 - d : d + 1);
  return t;
}

// A byte read as positive (digit b - 1) and as negative (digit 101 - b) has
// digits that add up to 100, so both readings agree on multiples of ten.
constexpr lnxtab102 make_first_digit() {
  lnxtab102 t{};
  // Byte 11 (digit 10) and byte 1 (digit 0) give 1, byte 12 gives 0, and index 0 stays 0.
  for (int b = 1; b <= 101; ++b) t[b] = static_cast<unsigned char>((b - 1) % 10 == 0);
  return t;
}

// Maps a digit byte to the byte of its digit truncated to tens, or rounded half up to tens.
// Positive byte 48 is digit 47, which rounds to 50 (byte 51) and truncates to 40 (byte 41). Digit
// 95 rounds to 100, giving byte 101 positive or 1 negative, which cut reads back as 100 and
// carries.
constexpr lnxtab102 make_round(bool neg, bool round) {
  lnxtab102 t{};
  for (int d = 0; d < 100; ++d) {
    int r = d / 10 * 10;
    if (round && d % 10 >= 5) r += 10;  // may reach 100: a carry
    const int byte = neg ? 101 - d : d + 1;
    t[byte] = static_cast<unsigned char>(neg ? 101 - r : r + 1);
  }
  return t;
}

// A positive integer's stored magnitude, length-prefixed.
constexpr lnxbound bound(std::uint64_t magnitude, std::uint64_t limit) {
  // Builds the positive stored form with a length prefix in mag[0]. Digits are gathered lowest
  // first, the exponent byte is 0xC1 + n - 1, low-order zero digits are skipped, and the rest are
  // written highest first as d + 1. For 255 this gives digits {55, 2} and mag {3, 0xC2, 3, 56}.
  lnxbound b{};
  unsigned char dig[10] = {};
  int n = 0;
  for (std::uint64_t v = magnitude; v != 0; v /= 100)
    dig[n++] = static_cast<unsigned char>(v % 100);
  int len = 0;
  b.mag[1 + len++] = static_cast<unsigned char>(0xC1 + n - 1);
  int last = 0;  // drop trailing zero digits
  while (last < n && dig[last] == 0) ++last;
  for (int i = n - 1; i >= last; --i) b.mag[1 + len++] = static_cast<unsigned char>(dig[i] + 1);
  b.mag[0] = static_cast<unsigned char>(len);
  b.limit = limit;
  b.magnitude = magnitude;
  return b;
}

// Two's-complement negation, so a minimum's limit holds the 64-bit pattern of the negative value
// and write_native keeps its low bytes.
constexpr std::uint64_t neg(std::uint64_t m) {
  return ~m + 1;
}

}  // namespace

// constinit makes every table a compile-time constant, with no start-up initialisation order to
// depend on.
constinit const lnxtab102 LnxqNegate = make_negate();
constinit const lnxtab100 LnxqDigit_P = make_digit(false);
constinit const lnxtab100 LnxqDigit_N = make_digit(true);
constinit const lnxtab102 LnxqFirstDigit = make_first_digit();
constinit const lnxtab102 LnxqRound_P = make_round(false, true);
constinit const lnxtab102 LnxqRound_N = make_round(true, true);
constinit const lnxtab102 LnxqTruncate_P = make_round(false, false);
constinit const lnxtab102 LnxqTruncate_N = make_round(true, false);
constinit const std::array<std::uint32_t, 4> LnxnurPositiveOffsets = {1010101, 10101, 101, 1};
constinit const std::array<std::uint32_t, 4> LnxnurNegativeOffsets = {102020201, 1020201, 10201,
                                                                      101};

constinit const unsigned char lnxqasc_chars[50] = {
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '-', ' ', '.', ',', '$', '<',
    '>', '(', ')', '#', '~', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'i', 'l', 'm', 'p', 'r',
    's', 't', 'v', 'A', 'B', 'C', 'D', 'E', 'F', 'I', 'L', 'M', 'P', 'R', 'S', 'T'};
// Same characters, in the same order, as the ASCII table. In every table, index d below ten is the
// digit d.
constinit const unsigned char lnxqcom_chars[50] = {
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '-', ' ', '.', ',', '$', '<',
    '>', '(', ')', '#', '~', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'i', 'l', 'm', 'p', 'r',
    's', 't', 'v', 'A', 'B', 'C', 'D', 'E', 'F', 'I', 'L', 'M', 'P', 'R', 'S', 'T'};
// EBCDIC code page 037.
constinit const unsigned char lnxqebc_chars[50] = {
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x4E, 0x60, 0x40,
    0x4B, 0x6B, 0x5B, 0x4C, 0x6E, 0x4D, 0x5D, 0x7B, 0xA1, 0x81, 0x82, 0x83, 0x84,
    0x85, 0x86, 0x87, 0x89, 0x93, 0x94, 0x97, 0x99, 0xA2, 0xA3, 0xA5, 0xC1, 0xC2,
    0xC3, 0xC4, 0xC5, 0xC6, 0xC9, 0xD3, 0xD4, 0xD7, 0xD9, 0xE2, 0xE3};

constinit const lnxbound LnxsniUb1Maximum = bound(0xFF, 0xFF);
constinit const lnxbound LnxsniSb1Maximum = bound(0x7F, 0x7F);
// The plain minimum is symmetric with the maximum, so -128 into one signed byte overflows unless
// LNXFULLMIN selects the full minimum below.
constinit const lnxbound LnxsniSb1Minimum = bound(0x7F, neg(0x7F));
constinit const lnxbound LnxsniSb1FullMin = bound(0x80, neg(0x80));
// The either bounds have the same magnitudes as the signed maxima.
constinit const lnxbound LnxsniEb1Maximum = bound(0x7F, 0x7F);
constinit const lnxbound LnxsniUb2Maximum = bound(0xFFFF, 0xFFFF);
constinit const lnxbound LnxsniSb2Maximum = bound(0x7FFF, 0x7FFF);
constinit const lnxbound LnxsniSb2Minimum = bound(0x7FFF, neg(0x7FFF));
constinit const lnxbound LnxsniSb2FullMin = bound(0x8000, neg(0x8000));
constinit const lnxbound LnxsniEb2Maximum = bound(0x7FFF, 0x7FFF);
constinit const lnxbound LnxsniUbgMaximum = bound(0xFFFFFFFF, 0xFFFFFFFF);
constinit const lnxbound LnxsniSbgMaximum = bound(0x7FFFFFFF, 0x7FFFFFFF);
constinit const lnxbound LnxsniSbgMinimum = bound(0x7FFFFFFF, neg(0x7FFFFFFF));
constinit const lnxbound LnxsniSbgFullMin = bound(0x80000000, neg(0x80000000));
constinit const lnxbound LnxsniEbgMaximum = bound(0x7FFFFFFF, 0x7FFFFFFF);
constinit const lnxbound LnxsniUb8Maximum = bound(~0ULL, ~0ULL);
constinit const lnxbound LnxsniSb8Maximum = bound(~0ULL >> 1, ~0ULL >> 1);
constinit const lnxbound LnxsniSb8Minimum = bound(~0ULL >> 1, neg(~0ULL >> 1));
constinit const lnxbound LnxsniSb8FullMin = bound(1ULL << 63, neg(1ULL << 63));
constinit const lnxbound LnxsniEb8Maximum = bound(~0ULL >> 1, ~0ULL >> 1);

namespace {

// A stored value with its length in v[0].
struct Constant {
  unsigned char v[LNXHOLD];
};

// Parsed once from their decimal text; the text carries more digits than the
// form keeps, so the stored value is the correctly rounded one.
Constant parse(const char* text, std::size_t len) {
  Constant c{};
  std::size_t used = 0;
  // The return code and the used count are not checked.
  lnxcpn(text, len, c.v, nullptr, nullptr, &used);
  return c;
}

// Hand-built length-prefixed forms. kOne is exponent byte 0xC1 (E = 0) with digit byte 2 (digit
// 1), and kTen has digit byte 0x0B (digit 10). kNeg1 has exponent byte 0x3E, digit byte 0x64 (101
// - 100 = 1) and the 0x66 terminator.
constexpr Constant kZero{{1, 0x80}};
constexpr Constant kOne{{2, 0xC1, 0x02}};
constexpr Constant kTwo{{2, 0xC1, 0x03}};
constexpr Constant kTen{{2, 0xC1, 0x0B}};
constexpr Constant kNeg1{{3, 0x3E, 0x64, 0x66}};

}  // namespace

// Each getter returns static storage in length-prefixed form, so callers pass a length of 0.
const unsigned char* lnxqgtzero() {
  return kZero.v;
}
const unsigned char* lnxqgtone() {
  return kOne.v;
}
const unsigned char* lnxqgttwo() {
  return kTwo.v;
}
const unsigned char* lnxqgtten() {
  return kTen.v;
}
const unsigned char* lnxqgtneg1() {
  return kNeg1.v;
}

const unsigned char* lnxqgtpi() {
  static constexpr char kText[] = "3.14159265358979323846264338327950288419716939937510";
  // The function-local static is parsed once, on the first call, with thread-safe initialisation,
  // and later calls return the same buffer.
  static const Constant c = parse(kText, sizeof kText - 1);
  return c.v;
}
const unsigned char* lnxqgte() {
  static constexpr char kText[] = "2.71828182845904523536028747135266249775724709369995";
  static const Constant c = parse(kText, sizeof kText - 1);
  return c.v;
}
const unsigned char* lnxqgtln10() {
  static constexpr char kText[] = "2.30258509299404568401799145468436420760110148862877";
  static const Constant c = parse(kText, sizeof kText - 1);
  return c.v;
}
