// Text to number and number to text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lnx_ref.h"
#include "nls/lnx/lnx.h"

using namespace lnxtest;

namespace {

// One row of the parse table: the text handed to lnxcpn, how many characters it must consume, the
// decimal text of the value those characters stand for (or "+inf"/"-inf"), and the sign lnxcpn
// must return: 1, -1, or 0 when the stored value is zero.
struct Parse {
  int no;
  const char* text;
  std::size_t consumed;
  const char* value;  // what the consumed part stands for
  int sign;
};

// Blanks on either side are consumed with the number. Case 1 takes all 7 characters of " 12.50 ",
// and case 23 stops after "12 ". Parsing stops at the first character that cannot continue a
// number. An 'e' with no digits after it is left unread: "1e" consumes 1. A lone sign or point
// consumes nothing. Values whose first digit lies above 10^125 become infinity, and those below
// 10^-130 become zero. Case 28 has 49 zeros and a 1 after the point, giving 1e-50, and times e-80
// that is exactly the smallest kept weight.
const Parse kParses[] = {
    {1, " 12.50 ", 7, "12.5", 1},
    {2, "12a", 2, "12", 1},
    {3, "1E126", 5, "+inf", 1},
    {4, "-1E126", 6, "-inf", -1},
    {5, "1E-131", 6, "0", 0},
    {6, "1E125", 5, "1e125", 1},
    {7, "+", 0, "0", 0},
    {8, ".", 0, "0", 0},
    {9, "-", 0, "0", 0},
    {10, "", 0, "0", 0},
    {11, "abc", 0, "0", 0},
    {12, "-.5", 3, "-0.5", -1},
    {13, "5.", 2, "5", 1},
    {14, "1e", 1, "1", 1},
    {15, "1e+", 1, "1", 1},
    {16, "1E0005", 6, "1e5", 1},
    {17, "1E1000", 6, "+inf", 1},
    {18, "-1E-1000", 8, "0", 0},
    {19, "0E5000", 6, "0", 0},
    {20, "  -007.0100e+02  ", 17, "-701", -1},
    {21, "- 5", 0, "0", 0},
    {22, "0.000", 5, "0", 0},
    {23, "12 34", 3, "12", 1},
    {24, "1e2.5", 3, "100", 1},
    // 40 integral digits fill 20 bytes; the next digit rounds half up.
    {25, "1234567890123456789012345678901234567890.5", 42,
     "1234567890123456789012345678901234567891", 1},
    // 39 with a single first digit in its byte: 39 kept.
    {26, "123456789012345678901234567890123456789.5", 41, "123456789012345678901234567890123456790",
     1},
    // Rounding up past the largest value overflows.
    {27, "9.9999999999999999999999999999999999999999E125", 46, "+inf", 1},
    {28, "0.00000000000000000000000000000000000000000000000001e-80", 56, "1e-130", 1},
};

// Each case checks the consumed count, the returned sign, that lnxchk accepts the bytes (0), and
// that the reference decoder reads back the expected value.
TEST(LnxText, Parse) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.no);
    const std::string t = c.text;
    unsigned char out[LNXHOLD];
    // Starting from 99 rather than 0 makes the zero-consumed cases fail if lnxcpn never writes the
    // count.
    std::size_t len = 0, used = 99;
    const int sign = lnxcpn(t.data(), t.size(), out, &len, nullptr, &used);
    EXPECT_EQ(used, c.consumed);
    EXPECT_EQ(sign, c.sign);
    const Bytes b = out_bytes(out, len);
    EXPECT_EQ(lnxchk(b.data(), b.size()), 0);
    const std::string v = c.value;
    // ref_parse has no form for infinity, so the two infinite spellings are mapped to Ref values
    // by hand.
    const Ref want = v == "+inf"   ? Ref{false, true, "", 0}
                     : v == "-inf" ? Ref{true, true, "", 0}
                                   : ref_parse(v);
    EXPECT_EQ(decode(b), want);
  }
}

// The second field of lnxlang is the decimal mark the parser accepts. Under the comma language a
// '.' ends the number, so "12.5" yields only 12.
TEST(LnxText, ParseUnderLanguage) {
  const lnxlang comma{lnxqasc_chars, ',', LNXNARROW};
  const lnxlang ebcdic{lnxqebc_chars, 0x4B, LNXNARROW};
  const struct {
    int no;
    const lnxlang* lang;
    std::string text;
    std::size_t consumed;
    const char* value;
  } cases[] = {
      {1, &comma, "12,5", 4, "12.5"},
      {2, &comma, "12.5", 2, "12"},
      {3, &ebcdic, "\xF1\xF2\x4B\xF5\xC5\x60\xF1", 7, "1.25"},  // 12.5E-1
      {4, &ebcdic, "\x40\x60\xF3\x40", 4, "-3"},
      {5, &ebcdic, "12", 0, "0"},  // ASCII digits are no digits in EBCDIC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    unsigned char out[LNXHOLD];
    std::size_t len = 0, used = 0;
    // Passing a language instead of nullptr makes lnxcpn read digits, signs and the mark from that
    // language's character table.
    lnxcpn(c.text.data(), c.text.size(), out, &len, c.lang, &used);
    EXPECT_EQ(used, c.consumed);
    EXPECT_EQ(decode(out_bytes(out, len)), ref_parse(c.value));
  }
}

// Twice |width| bytes are reserved because the two-byte layouts (LNXU16BE/LE) take two bytes per
// field character. The string is cut to the byte count lnxnuc returns. A negative width asks for E
// notation in a field of |width| characters, as in print cases 4, 23 and 24.
std::string to_text(const Bytes& n, int width, const lnxlang* lang = nullptr) {
  std::string s(2 * static_cast<std::size_t>(std::abs(width)), '\0');
  const std::size_t w = lnxnuc(n.data(), n.size(), s.data(), width, lang);
  s.resize(w);
  return s;
}

// One row of the print table: a value as text for parse, the width passed to lnxnuc, and the exact
// field expected.
struct Print {
  int no;
  const char* value;
  int width;
  const char* text;
};

// Fixed fields are right-aligned and rounded half away from zero at the last place that fits:
// 12345.6 in 5 gives 12346. The integral zero before the point is dropped (".05"). A field the
// integral part cannot fit is filled with '#'. Values too large for the field switch to E form:
// 1E39 fits 40 characters fixed, but 1E40 does not. Values that round to zero print as a bare 0
// with no minus sign, and width 0 gives an empty text.
const Print kPrints[] = {
    {1, "12345", 3, "###"},
    {2, "12345", 5, "12345"},
    {3, "0", 3, "  0"},
    {4, "0", -7, "  0E+00"},
    {5, "0", -4, "####"},
    {6, "-1", 5, "   -1"},
    {7, "12.5", 6, "  12.5"},
    {8, "0.05", 5, "  .05"},
    {9, "12345.6", 5, "12346"},
    {10, "1234.5678", 5, " 1235"},
    {11, "1234.5678", 7, "1234.57"},
    {12, "99999.7", 5, "#####"},
    {13, "99999.7", 7, "99999.7"},
    {14, "99999.7", 6, "100000"},
    {15, "1E100", 10, "1.000E+100"},
    {16, "1.5E-10", 10, "1.5000E-10"},
    {17, "1E-7", 10, "  .0000001"},
    {18, "0.123456789012", 10, ".123456789"},
    {19, "0.99999", 4, "   1"},
    {20, "1E-12", 6, "     0"},
    {21, "-0.4", 3, "-.4"},
    {22, "-0.04", 3, "  0"},
    {23, "12.5", -10, "1.2500E+01"},
    {24, "-12.5", -10, "-1.250E+01"},
    {25, "1E125", 40, "1.000000000000000000000000000000000E+125"},
    {26, "1E39", 40, "1000000000000000000000000000000000000000"},
    {27, "1E40", 40, "1.0000000000000000000000000000000000E+40"},
    {28, "-1.2345678E-8", 11, "-1.2346E-08"},
    {29, "-1.2345678E-8", 6, "     0"},
    {30, "9.99999E99", 9, "1.00E+100"},
    {31, "0.5", 1, "1"},
    {32, "-7", 1, "#"},
    {33, "7", 0, ""},
    {34, "1.5", 2, " 2"},
};

// Infinity prints as a signed '~'. A field too narrow for "-~" is filled with '#', like any value
// that does not fit.
TEST(LnxText, Print) {
  for (const auto& c : kPrints) {
    SCOPED_TRACE(c.no);
    EXPECT_EQ(to_text(parse(c.value), c.width), c.text);
  }
  const Bytes pinf = parse("1E126"), ninf = parse("-1E126");
  EXPECT_EQ(to_text(pinf, 3), "  ~");
  EXPECT_EQ(to_text(ninf, 3), " -~");
  EXPECT_EQ(to_text(ninf, 1), "#");
}

// The decimal mark comes from the language, and width counts characters. Under LNXU16BE each
// character is a zero byte followed by the ASCII one, and under LNXU16LE the order is reversed, so
// 6 characters take 12 bytes. The '#' fill follows the same layout.
TEST(LnxText, PrintUnderLanguage) {
  const lnxlang comma{lnxqasc_chars, ',', LNXNARROW};
  const lnxlang ebcdic{lnxqebc_chars, 0x6B, LNXNARROW};
  const lnxlang be{lnxqasc_chars, '.', LNXU16BE};
  const lnxlang le{lnxqasc_chars, ',', LNXU16LE};
  const Bytes n = parse("-12.5");
  EXPECT_EQ(to_text(n, 7, &comma), "  -12,5");
  EXPECT_EQ(to_text(n, 6, &ebcdic), std::string("\x40\x60\xF1\xF2\x6B\xF5", 6));
  EXPECT_EQ(to_text(n, 6, &be), std::string("\0 \0-\0001\0002\0.\0005", 12));
  EXPECT_EQ(to_text(n, 5, &le), std::string("-\0001\0002\0,\0005\0", 10));
  EXPECT_EQ(to_text(parse("123"), 2, &le), std::string("#\0#\0", 4));
}

// Random texts in many shapes parse to the exactly rounded value of the text.
TEST(LnxText, RandomParseMatchesExactDecimal) {
  // The seed is fixed, so a failing text comes out the same on every run.
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<int> digit(0, 9);
  for (int i = 0; i < 4000; ++i) {
    std::string mant;
    // Up to 29 digits on each side of the point. A point appears whenever there are fraction
    // digits, and one time in four otherwise. When both counts are zero a '7' is appended, so "."
    // becomes ".7" and the text always has a digit.
    const int before = static_cast<int>(rng() % 30), after = static_cast<int>(rng() % 30);
    for (int k = 0; k < before; ++k) mant += static_cast<char>('0' + digit(rng));
    if (after > 0 || rng() % 4 == 0) mant += '.';
    for (int k = 0; k < after; ++k) mant += static_cast<char>('0' + digit(rng));
    if (before + after == 0) mant += '7';
    // Zero to two leading blanks. The sign is '-' half the time, '+' a quarter of the time, and
    // absent otherwise.
    std::string text = std::string(rng() % 3, ' ') + (rng() % 2 ? "-" : rng() % 2 ? "+" : "");
    text += mant;
    // The exponent lies in [-150, 149] with either marker case, so both overflow and underflow are
    // reached.
    if (rng() % 2)
      text += (rng() % 2 ? "e" : "E") + std::to_string(static_cast<int>(rng() % 300) - 150);
    // ref_parse does not skip leading blanks, so the exact text starts at the sign. It is taken
    // before the trailing blanks are added.
    std::string exact = text.substr(text.find_first_not_of(' '));
    text += std::string(rng() % 3, ' ');
    SCOPED_TRACE(text);
    // parse also requires that every character, trailing blanks included, is consumed.
    const Bytes got = parse(text);
    // The expected value is the exact decimal passed through ref_round: 39 or 40 kept digits, half
    // away from zero, then the range limits.
    EXPECT_EQ(decode(got), ref_round(ref_parse(exact)));
  }
}

// Numbers printed in a wide field, fixed or scientific, read back unchanged.
TEST(LnxText, RandomPrintParseRoundTrip) {
  // Values have up to 38 digits, with a first-digit exponent in [-40, 40].
  std::mt19937_64 rng(777);
  for (int i = 0; i < 4000; ++i) {
    const Ref r = random_ref(rng, -40, 40, 38);
    const Bytes n = parse(ref_text(r));
    // -48 is a 48-character E field and 82 a fixed one. The fixed width leaves room for a sign, a
    // point and the 77 fraction places of a 38-digit value whose first digit sits at 10^-40, so
    // neither field should fall back to '#'.
    for (int width : {-48, 82}) {
      const std::string t = to_text(n, width);
      ASSERT_EQ(t.size(), static_cast<std::size_t>(std::abs(width)));
      EXPECT_EQ(t.find('#'), std::string::npos) << t;
      // Reading the printed text back must give the identical bytes, not just a close value.
      EXPECT_EQ(parse(t), n) << ref_text(r) << " printed " << t;
    }
  }
}

// In a narrow field the text is the value rounded to the digits that fit.
TEST(LnxText, RandomNarrowFieldRounds) {
  // Short values (up to 20 digits, first-digit exponent in [-4, 8]) in widths 3 to 10. Fields the
  // value cannot fit show '#' and are skipped.
  std::mt19937_64 rng(31337);
  for (int i = 0; i < 3000; ++i) {
    const Ref r = random_ref(rng, -4, 8, 20);
    const int width = 3 + static_cast<int>(rng() % 8);
    const Bytes n = parse(ref_text(r));
    const std::string t = to_text(n, width);
    ASSERT_EQ(t.size(), static_cast<std::size_t>(width));
    if (t.find('#') != std::string::npos) continue;
    SCOPED_TRACE(ref_text(r) + " in " + std::to_string(width) + ": " + t);
    const Ref shown = decode(parse(t));
    // The shown value is the true one rounded at the last shown position:
    // off by at most half a unit there.
    const auto point = t.find('.');
    // The exponent of the last shown digit. In E form it is the printed exponent minus the digits
    // after the point: "1.5000E-10" gives -10 - 4 = -14. In fixed form with a point it is minus
    // the fraction digits ("1234.57" gives -2), and otherwise it is 0.
    const auto e = t.find('E');
    long unit;  // exponent of the last shown digit
    if (e != std::string::npos) {
      const long ex = std::stol(t.substr(e + 1));
      unit = ex - static_cast<long>(e - point - 1);
    } else if (point != std::string::npos) {
      unit = -static_cast<long>(t.size() - point - 1);
    } else {
      unit = 0;
    }
    // The absolute error |r - shown|, formed by adding the negation and then clearing the sign.
    Ref diff = ref_add(r, ref_neg(shown));
    diff.neg = false;
    // Half a unit in the last shown place, 5 x 10^(unit-1). For unit -2 that is 0.005.
    const Ref half = make(false, "5", unit - 1);
    // Both values are written as integers at the smaller of their two units and compared. A result
    // of at most 0 means the error does not exceed half a unit. A zero difference is compared as
    // "0".
    EXPECT_LE(ucmp(diff.dig.empty() ? "0" : at_unit(diff, std::min(diff.exp, half.exp)),
                   at_unit(half, std::min(diff.exp, half.exp))),
              0);
  }
}

}  // namespace
