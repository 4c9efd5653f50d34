// The byte form: encodings, order, length conventions, the well-formedness
// check, constants and shared tables.
#include <gtest/gtest.h>

#include <random>

#include "lnx_ref.h"
#include "nls/lnx/lnx.h"

using namespace lnxtest;

namespace {

struct Encoding {
  int no;
  const char* text;
  const char* bytes;
};

const Encoding kEncodings[] = {
    {1, "0", "80"},
    {2, "1", "C1 02"},
    {3, "100", "C2 02"},
    {4, "-1", "3E 64 66"},
    {5, "255", "C2 03 38"},
    {6, "12.5", "C1 0D 33"},
    {7, "-1.5", "3E 64 33 66"},
    {8, "-12345678901234567890", "35 59 43 2D 17 0B 59 43 2D 17 0B 66"},
    {9, "1E-130", "80 02"},
    {10, "-1E-130", "7F 64 66"},
    {11, "1E125", "FF 0B"},
    {12, "9999999999999999999999999999999999999999E86",
     "FF 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64 64"},
    // 20 mantissa bytes: 21 in all, no terminator.
    {13, "-1234567890123456789012345678901234567890",
     "2B 59 43 2D 17 0B 59 43 2D 17 0B 59 43 2D 17 0B 59 43 2D 17 0B"},
    // 19 mantissa bytes: 21 in all with the terminator.
    {14, "-12345678901234567890123456789012345678",
     "2C 59 43 2D 17 0B 59 43 2D 17 0B 59 43 2D 17 0B 59 43 2D 17 66"},
    {15, "1E126", "FF 65"},
    {16, "-1E126", "00"},
    {17, "1E-131", "80"},
    {18, "0.01", "C0 02"},
};

TEST(LnxForm, Encodings) {
  for (const auto& c : kEncodings) {
    SCOPED_TRACE(c.no);
    const Bytes b = parse(c.text);
    EXPECT_EQ(hex(b), c.bytes);
    EXPECT_EQ(lnxchk(b.data(), b.size()), 0);
  }
}

TEST(LnxForm, ByteOrderIsNumericOrder) {
  const char* ascending[] = {"-1E126", "-1E125", "-12.5", "-1.5", "-1",  "-1E-130", "0",
                             "1E-130", "1",      "1.5",   "12.5", "100", "1E125",   "1E126"};
  std::vector<Bytes> v;
  for (const char* t : ascending) v.push_back(parse(t));
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) {
      const int c = lnxcmp(v[i].data(), v[i].size(), v[j].data(), v[j].size());
      EXPECT_EQ(c < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(c == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
}

TEST(LnxForm, LengthPrefixedInputOutputAndOverlap) {
  unsigned char held[LNXHOLD];
  const Bytes a = parse("12.5");
  ASSERT_EQ(lnxcopy(a.data(), a.size(), held, nullptr), 0);
  EXPECT_EQ(held[0], a.size());
  EXPECT_EQ(Bytes(held + 1, held + 1 + held[0]), a);
  // A prefixed operand, and the result written over it.
  ASSERT_EQ(lnxadd(held, 0, lnxqgtone(), 0, held, nullptr), 0);
  EXPECT_EQ(Bytes(held + 1, held + 1 + held[0]), parse("13.5"));
  // Output over the input with plain lengths.
  unsigned char buf[LNXHOLD];
  std::copy(a.begin(), a.end(), buf);
  std::size_t len = 0;
  ASSERT_EQ(lnxneg(buf, a.size(), buf, &len), 0);
  EXPECT_EQ(out_bytes(buf, len), parse("-12.5"));
}

struct Check {
  int no;
  const char* bytes;
  bool ok;
};

const Check kChecks[] = {
    {1, "80", true},
    {2, "00", true},
    {3, "FF 65", true},
    {4, "C1 02", true},
    {5, "3E 64 66", true},
    {6, "7F 64 66", true},
    {7, "", false},              // empty: a prefixed length of 0
    {8, "C1", false},            // positive without mantissa
    {9, "3E 66", false},         // negative without mantissa
    {10, "42", false},           // lone negative exponent
    {11, "C1 01 02", false},     // leading zero digit
    {12, "C1 02 01", false},     // trailing zero digit
    {13, "C1 65", false},        // digit byte above 0x64
    {14, "C1 00", false},        // digit byte below 0x01
    {15, "3E 64", false},        // short negative without terminator
    {16, "3E 65 64 66", false},  // negative leading zero digit
    {17, "3E 64 65 66", false},  // negative trailing zero digit
    {18, "3E 01 66", false},     // negative digit byte below 0x02
    {19, "FF 65 02", false},     // infinity with a tail
    {20, "C1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02", false},  // 22
};

TEST(LnxForm, CheckTable) {
  for (const auto& c : kChecks) {
    SCOPED_TRACE(c.no);
    const Bytes b = from_hex(c.bytes);
    const unsigned char empty[1] = {0};
    EXPECT_EQ(lnxchk(b.empty() ? empty : b.data(), b.size()) == 0, c.ok);
    // Decoding the bad ones must not read past them or crash.
    unsigned char out[LNXHOLD];
    std::size_t len = 0;
    if (!b.empty()) lnxabs(b.data(), b.size(), out, &len);
  }
  unsigned char prefixed[LNXHOLD] = {22};
  EXPECT_NE(lnxchk(prefixed, 0), 0);
}

// Corrupting one field of a well-formed value at a time is always caught.
TEST(LnxForm, CheckCatchesEachCorruptedField) {
  const Bytes pos = parse("12.34"), neg = parse("-12.34");
  struct Corrupt {
    const char* field;
    Bytes b;
  };
  const Corrupt cases[] = {
      {"positive digit high",
       [&] {
         Bytes b = pos;
         b[1] = 0x65;
         return b;
       }()},
      {"positive digit zero byte",
       [&] {
         Bytes b = pos;
         b[2] = 0x00;
         return b;
       }()},
      {"positive first digit zero",
       [&] {
         Bytes b = pos;
         b[1] = 0x01;
         return b;
       }()},
      {"negative terminator",
       [&] {
         Bytes b = neg;
         b.back() = 0x65;
         return b;
       }()},
      {"negative digit low",
       [&] {
         Bytes b = neg;
         b[1] = 0x01;
         return b;
       }()},
      {"negative sign of exponent",
       [&] {
         Bytes b = neg;
         b[0] = 0xC1;
         return b;
       }()},
      {"length",
       [&] {
         Bytes b = pos;
         b.resize(1);
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_NE(lnxchk(c.b.data(), c.b.size()), 0) << c.field;
}

TEST(LnxForm, Constants) {
  auto prefixed = [](const unsigned char* p) { return Bytes(p + 1, p + 1 + p[0]); };
  EXPECT_EQ(hex(prefixed(lnxqgtzero())), "80");
  EXPECT_EQ(hex(prefixed(lnxqgtone())), "C1 02");
  EXPECT_EQ(hex(prefixed(lnxqgttwo())), "C1 03");
  EXPECT_EQ(hex(prefixed(lnxqgtten())), "C1 0B");
  EXPECT_EQ(hex(prefixed(lnxqgtneg1())), "3E 64 66");
  const struct {
    const unsigned char* v;
    const char* digits;
  } long_ones[] = {
      {lnxqgtpi(), "3.14159265358979323846264338327950288419716939937510"},
      {lnxqgte(), "2.71828182845904523536028747135266249775724709369995"},
      {lnxqgtln10(), "2.30258509299404568401799145468436420760110148862877"},
  };
  for (const auto& c : long_ones) {
    EXPECT_EQ(c.v[0], 21);
    EXPECT_EQ(decode(prefixed(c.v)), ref_round(ref_parse(c.digits))) << c.digits;
  }
}

TEST(LnxForm, SharedTables) {
  for (int d = 0; d < 100; ++d) {
    const int p = LnxqDigit_P[d], n = LnxqDigit_N[d];
    EXPECT_EQ(LnxqNegate[p], n);
    EXPECT_EQ(LnxqNegate[n], p);
    EXPECT_EQ(LnxqFirstDigit[p], d % 10 == 0);
    EXPECT_EQ(LnxqFirstDigit[n], d % 10 == 0);
    const int r = d / 10 * 10 + (d % 10 >= 5 ? 10 : 0), t = d / 10 * 10;
    EXPECT_EQ(LnxqRound_P[p], r + 1);
    EXPECT_EQ(LnxqRound_N[n], 101 - r);
    EXPECT_EQ(LnxqTruncate_P[p], t + 1);
    EXPECT_EQ(LnxqTruncate_N[n], 101 - t);
  }
  // Four mantissa bytes read as one base-100 integer, less the offset, give
  // the integer of their digits; shorter groups use the later offsets.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const int group = 1 + static_cast<int>(rng() % 4);
    std::uint32_t pos = 0, neg = 0, want = 0;
    for (int k = 0; k < group; ++k) {
      const int d = static_cast<int>(rng() % 100);
      pos = pos * 100 + LnxqDigit_P[d];
      neg = neg * 100 + LnxqDigit_N[d];
      want = want * 100 + static_cast<std::uint32_t>(d);
    }
    EXPECT_EQ(pos - LnxnurPositiveOffsets[4 - group], want);
    EXPECT_EQ(LnxnurNegativeOffsets[4 - group] - neg, want);
  }
}

}  // namespace
