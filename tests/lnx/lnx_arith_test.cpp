// Rounding, signs and exact decimal arithmetic, checked against the
// reference decimal of the tests.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "lnx_ref.h"
#include "nls/lnx/lnx.h"

using namespace lnxtest;

namespace {

using Unary = std::function<int(const unsigned char*, std::size_t, unsigned char*, std::size_t*)>;
using Binary = int (*)(const unsigned char*, std::size_t, const unsigned char*, std::size_t,
                       unsigned char*, std::size_t*);

// Calls a one-operand operation with plain lengths: the input size goes in, and the result length
// comes back through len. The return code is stored only when rc is given, so tests that check
// just the value can leave it out.
Bytes run(const Unary& f, const Bytes& a, int* rc = nullptr) {
  unsigned char out[LNXHOLD];
  std::size_t len = 0;
  const int r = f(a.data(), a.size(), out, &len);
  if (rc != nullptr) *rc = r;
  return out_bytes(out, len);
}

// Two-operand twin of the call above. Binary is a plain function pointer, so only library
// functions with exactly this signature fit it; the operations that take an extra count go through
// Unary instead.
Bytes run(Binary f, const Bytes& a, const Bytes& b, int* rc = nullptr) {
  unsigned char out[LNXHOLD];
  std::size_t len = 0;
  const int r = f(a.data(), a.size(), b.data(), b.size(), out, &len);
  if (rc != nullptr) *rc = r;
  return out_bytes(out, len);
}

// Binds the place count so lnxrou fits Unary. p counts places after the decimal point, so a
// negative p rounds to tens, hundreds and so on (case 8: rou(-2) turns 1234 into 1200).
Unary rou(int p) {
  return [p](auto n, auto l, auto o, auto ol) { return lnxrou(n, l, o, ol, p); };
}
// Truncates toward zero for both signs (case 4: -1.29 at one place gives -1.2).
Unary tru(int p) {
  return [p](auto n, auto l, auto o, auto ol) { return lnxtru(n, l, o, ol, p); };
}
// Here p counts significant digits from the leading one, not places (case 15: fpr(2) turns 12345
// into 12000; case 17: zero digits gives 0).
Unary fpr(int p) {
  return [p](auto n, auto l, auto o, auto ol) { return lnxfpr(n, l, o, ol, p); };
}
// By the expected results, c of 0 rounds toward minus infinity and c of 1 toward plus infinity
// (cases 21 to 24).
Unary flo(int c) {
  return [c](auto n, auto l, auto o, auto ol) { return lnxflo(n, l, o, ol, c); };
}
// Multiplies by 10^p. A result reaching 1E126 saturates with LNXOVF (case 33), and a result far
// below the smallest magnitude becomes 0 (case 34).
Unary shift(int p) {
  return [p](auto n, auto l, auto o, auto ol) { return lnxshift(n, l, o, ol, p); };
}

// no is printed through SCOPED_TRACE, so a failure names its row.
struct UnaryCase {
  int no;
  Unary op;
  const char* in;
  const char* out;
  int rc;
};

// Rounding is half away from zero for both signs. A carry can add a digit (case 12: 99.95 at one
// place gives 100), rounding past every digit gives 0, and 1E126 acts as the saturated overflow
// value.
TEST(LnxArith, RoundingAndUnaryOperations) {
  // Forty nines at the top of the range: rounding at 10^125 carries into 1E126 and overflows (case
  // 19).
  const std::string big40 = "9999999999999999999999999999999999999999E86";
  const UnaryCase cases[] = {
      {1, rou(1), "1.25", "1.3", 0},
      {2, rou(1), "-1.25", "-1.3", 0},
      {3, tru(1), "1.29", "1.2", 0},
      {4, tru(1), "-1.29", "-1.2", 0},
      {5, rou(0), "0.5", "1", 0},
      {6, rou(0), "0.05", "0", 0},
      {7, rou(0), "0.49", "0", 0},
      {8, rou(-2), "1234", "1200", 0},
      {9, rou(-2), "1250", "1300", 0},
      {10, rou(-3), "1250", "1000", 0},
      {11, rou(-5), "1250", "0", 0},
      {12, rou(1), "99.95", "100", 0},
      {13, rou(3), "1.5", "1.5", 0},
      {14, tru(-1), "-199", "-190", 0},
      {15, fpr(2), "12345", "12000", 0},
      {16, fpr(3), "0.012345", "0.0123", 0},
      {17, fpr(0), "5", "0", 0},
      {18, fpr(1), "-0.96", "-1", 0},
      {19, rou(-125), big40.c_str(), "1E126", LNXOVF},  // the carry overflows
      {20, rou(2), "1E126", "1E126", 0},
      {21, flo(0), "1.5", "1", 0},
      {22, flo(0), "-1.5", "-2", 0},
      {23, flo(1), "1.5", "2", 0},
      {24, flo(1), "-1.5", "-1", 0},
      {25, flo(0), "-2", "-2", 0},
      {26, flo(1), "0.001", "1", 0},
      {27, lnxinc, "-1", "0", 0},
      {28, lnxinc, "99.5", "100.5", 0},
      {29, lnxdec, "0", "-1", 0},
      {30, shift(1), "12.5", "125", 0},
      {31, shift(-3), "12.5", "0.0125", 0},
      {32, shift(125), "1", "1E125", 0},
      {33, shift(126), "1", "1E126", LNXOVF},
      {34, shift(-131), "1", "0", 0},
      {35, lnxneg, "0", "0", 0},
      {36, lnxneg, "1E126", "-1E126", 0},
      {37, lnxabs, "-3.5", "3.5", 0},
      {38, lnxabs, "-1E126", "1E126", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    int rc = -1;
    EXPECT_EQ(run(c.op, parse(c.in), &rc), parse(c.out));
    EXPECT_EQ(rc, c.rc);
  }
}

// 0 counts as integral and 1E125 does too, but the saturated values plus and minus 1E126 count as
// not integral.
TEST(LnxArith, SignIntegerTestAndScale) {
  const struct {
    const char* v;
    int sgn, integral;
  } cases[] = {{"0", 0, 1},     {"-0.5", -1, 0}, {"1200", 1, 1},   {"12.01", 1, 0},
               {"1E125", 1, 1}, {"1E126", 1, 0}, {"-1E126", -1, 0}};
  for (const auto& c : cases) {
    const Bytes n = parse(c.v);
    EXPECT_EQ(lnxsgn(n.data(), n.size()), c.sgn) << c.v;
    EXPECT_EQ(lnxint(n.data(), n.size()), c.integral) << c.v;
  }
  // Allowed integer digits are prec minus scale. With 5 and 2, 1234.5 needs four and overflows;
  // 999.995 rounds to 1000, which also needs four. With 5 and -2, seven are allowed, so 1234600
  // fits and 12345700 does not.
  const struct {
    const char* v;
    int prec, scale;
    const char* out;
    int ovf;
  } scales[] = {{"123.456", 5, 2, "123.46", 0},   {"1234.5", 5, 2, "1234.5", 1},
                {"999.995", 5, 2, "1000", 1},     {"-999.994", 5, 2, "-999.99", 0},
                {"0.0004", 3, 3, "0", 0},         {"12345", 5, -2, "12300", 0},
                {"1234567", 5, -2, "1234600", 0}, {"12345678", 5, -2, "12345700", 1}};
  for (const auto& c : scales) {
    const Bytes n = parse(c.v);
    unsigned char out[LNXHOLD];
    std::size_t len = 0;
    int ovf = -1;
    // The call returns 0 even when the value overflows. Overflow shows only through ovf, and the
    // rounded value is written either way.
    EXPECT_EQ(lnxsca(n.data(), n.size(), out, &len, c.prec, c.scale, &ovf), 0);
    EXPECT_EQ(out_bytes(out, len), parse(c.out)) << c.v;
    EXPECT_EQ(ovf, c.ovf) << c.v;
  }
}

struct BinaryCase {
  int no;
  Binary op;
  const char* a;
  const char* b;
  const char* out;
  int rc;
};

// Quotients carry 40 significant digits with the last one rounded half up, so 2/3 ends in 7. A
// zero divisor gives plus or minus 1E126 by the dividend's sign, or 0 for 0/0, with LNXDIVZ.
// lnxmod takes the dividend's sign and returns the dividend when the divisor is zero. An operand
// of 1E126 gives LNXOVF, except as a divisor (cases 17 and 28).
TEST(LnxArith, BinaryOperations) {
  const std::string third = "0." + std::string(40, '3');
  const std::string two_thirds = "0." + std::string(39, '6') + "7";
  const BinaryCase cases[] = {
      {1, lnxadd, "1", "1", "2", 0},
      {2, lnxadd, "0.1", "0.2", "0.3", 0},
      {3, lnxsub, "1", "1", "0", 0},
      {4, lnxsub, "1E100", "1E-100", "1E100", 0},
      {5, lnxadd, "-5", "3", "-2", 0},
      {6, lnxadd, "9E125", "9E125", "1E126", LNXOVF},
      {7, lnxadd, "1E126", "-5", "1E126", LNXOVF},
      {8, lnxmul, "1E125", "10", "1E126", LNXOVF},
      {9, lnxmul, "-1E125", "10", "-1E126", LNXOVF},
      {10, lnxmul, "1E-130", "0.1", "0", 0},
      {11, lnxmul, "-12.5", "-0.4", "5", 0},
      {12, lnxdiv, "1", "3", third.c_str(), 0},
      {13, lnxdiv, "2", "3", two_thirds.c_str(), 0},
      {14, lnxdiv, "1", "0", "1E126", LNXDIVZ},
      {15, lnxdiv, "-1", "0", "-1E126", LNXDIVZ},
      {16, lnxdiv, "0", "0", "0", LNXDIVZ},
      {17, lnxdiv, "1", "1E126", "0", 0},
      {18, lnxdiv, "1E-130", "1E10", "0", 0},
      {19, lnxmod, "-7", "3", "-1", 0},
      {20, lnxmod, "7", "-3", "1", 0},
      {21, lnxmod, "5", "0", "5", 0},
      {22, lnxmod, "7.5", "2", "1.5", 0},
      {23, lnxmod, "1E100", "3", "1", 0},
      {24, lnxmod, "2", "1E100", "2", 0},
      {25, lnxsub, "1", "1E126", "-1E126", LNXOVF},
      {26, lnxmul, "1E126", "0", "1E126", LNXOVF},
      {27, lnxdiv, "-1E126", "2", "-1E126", LNXOVF},
      {28, lnxmod, "5", "-1E126", "5", 0},
      {29, lnxdiv, "1E125", "1E-10", "1E126", LNXOVF},
      {30, lnxdiv, "-98765432109876543210987654321098765432", "-0.0000123456789",
       "800000007370000067076000610392505554571E4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    int rc = -1;
    EXPECT_EQ(run(c.op, parse(c.a), parse(c.b), &rc), parse(c.out));
    EXPECT_EQ(rc, c.rc);
  }
}

// Random operands: each operation's result is the exact reference result
// rounded to the number's digits.
TEST(LnxArith, RandomAgainstReference) {
  // The fixed seed makes a failing operand pair reproducible; the trace prints both operands.
  std::mt19937_64 rng(1234567);
  for (int i = 0; i < 1500; ++i) {
    const Ref a = random_ref(rng, -60, 60);
    // Half the time b is close in size to a, so cancellation happens.
    Ref b = random_ref(rng, -60, 60);
    // Every second iteration draws b again from a range centred on lead(a).
    if (i % 2 == 0) b = random_ref(rng, lead(a) - 2, lead(a) + 2);
    // Every tenth iteration, which is also an even one, replaces that b with the negation of a
    // plus one unit thirty places below a's lead. a+b then cancels down to a single digit, which
    // tests how the result is renormalised.
    if (i % 10 == 0) b = ref_neg(ref_round(ref_add(a, make(false, "1", lead(a) - 30))));
    const Bytes x = parse(ref_text(a)), y = parse(ref_text(b));
    SCOPED_TRACE(ref_text(a) + " , " + ref_text(b));
    // The reference computes exactly, and ref_round brings that to the number's digits, so this
    // checks the library's rounding as well as its arithmetic.
    EXPECT_EQ(decode(run(lnxadd, x, y)), ref_round(ref_add(a, b)));
    EXPECT_EQ(decode(run(lnxsub, x, y)), ref_round(ref_add(a, ref_neg(b))));
    EXPECT_EQ(decode(run(lnxmul, x, y)), ref_round(ref_mul(a, b)));
    EXPECT_EQ(decode(run(lnxdiv, x, y)), ref_round(ref_div(a, b)));
    if (std::abs(lead(a) - lead(b)) < 80) {
      EXPECT_EQ(decode(run(lnxmod, x, y)), ref_round(ref_mod(a, b)));
    }
  }
}

// Random rounding positions against the reference.
TEST(LnxArith, RandomRoundingAgainstReference) {
  std::mt19937_64 rng(55);
  // exp is the weight of the last digit in dig, so drop is the count of trailing digits removed.
  // For example, dig 12345 with exp -3 (12.345) at unit -1 drops two digits, keeps 123, and sees 4
  // next, so the result is 12.3.
  auto round_ref = [](Ref r, long unit, bool half_up) {
    // Keep the digits of weight 10^unit and above.
    if (r.dig.empty() || r.exp >= unit) return r;
    const long drop = unit - r.exp;
    // When every digit is dropped, kept is empty and half-up still applies: 0.5 at unit 0 rounds
    // up to 1. Dropping more digits than exist always gives zero.
    if (drop > static_cast<long>(r.dig.size())) return Ref{};
    const std::string kept = r.dig.substr(0, r.dig.size() - static_cast<std::size_t>(drop));
    const bool up = half_up && r.dig[kept.size()] >= '5';
    return make(r.neg, up ? uadd(kept.empty() ? "0" : kept, "1") : (kept.empty() ? "0" : kept),
                unit);
  };
  for (int i = 0; i < 3000; ++i) {
    const Ref r = random_ref(rng, -30, 30);
    // Places run from -35 to 34, so the rounding point falls both inside the digits and beyond
    // them on either side.
    const int places = static_cast<int>(rng() % 70) - 35;
    const Bytes n = parse(ref_text(r));
    SCOPED_TRACE(ref_text(r) + " at " + std::to_string(places));
    EXPECT_EQ(decode(run(rou(places), n)), ref_round(round_ref(r, -places, true)));
    EXPECT_EQ(decode(run(tru(places), n)), ref_round(round_ref(r, -places, false)));
    const int prec = 1 + static_cast<int>(rng() % 40);
    // Keeping prec digits from the leading one puts the unit at lead(r) - prec + 1. For 12345
    // (lead 4) with prec 2 the unit is 3, giving 12000, which matches case 15.
    EXPECT_EQ(decode(run(fpr(prec), n)), ref_round(round_ref(r, lead(r) - prec + 1, true)));
  }
}

}  // namespace
