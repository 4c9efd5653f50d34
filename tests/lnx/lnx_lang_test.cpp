/*
 * Checks that the number language read from an NLS handle, or the default when no handle is given,
 * yields the expected character table, decimal character and width mode. It also checks that a
 * decimal character changed on the handle is the one the text conversions lnxcpn and lnxnuc then
 * use. Glo opens the data directory for the length of one test and closes it when the test ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "nls/lnx/lnx.h"
#include "nls/lx/lx.h"

namespace {

const char* kData = REDORI_HOME "/common/nls/admin/data";

struct Glo {
  lxglo* g = nullptr;
  Glo() {
    int st = 0;
    // The status is not checked here; each test instead asserts that g is not null before using
    // it.
    g = lxlinitd(kData, nullptr, &st);
  }
  ~Glo() { lxlterm(g); }
};

TEST(LnxLang, FromHandle) {
  Glo glo;
  ASSERT_NE(glo.g, nullptr);
  struct Case {
    int no;
    const char* nls;
    unsigned char decimal;
    int wide;
  } cases[] = {
      {1, "AMERICAN_AMERICA.AL32UTF8", '.', LNXNARROW},
      {2, "GERMAN_GERMANY.AL32UTF8", ',', LNXNARROW},
      {3, "GERMAN_GERMANY.UTF8", ',', LNXNARROW},
      {4, "GERMAN_GERMANY.UTF16", ',', LNXU16BE},
      {5, "GERMAN_GERMANY.AL16UTF16LE", ',', LNXU16LE},
      {6, "AMERICAN_AMERICA.AL16UTF16LE", '.', LNXU16LE},
  };
  for (const Case& c : cases) {
    lxhnd h{};
    int st = 0;
    ASSERT_NE(lxhLaToId(c.nls, LX_NTS, &h, 1, glo.g, &st), nullptr) << c.no;
    lnxlang l{};
    lnxhlang(&h, &l);
    EXPECT_EQ(l.chars, lnxqasc_chars) << c.no;
    EXPECT_EQ(l.decimal, c.decimal) << c.no;
    EXPECT_EQ(l.wide, c.wide) << c.no;
  }
}

// A changed numeric-characters item is what the text conversions see, and the
// result round-trips through lnxcpn and lnxnuc in that language.
TEST(LnxLang, ChangedItemDrivesConversions) {
  Glo glo;
  ASSERT_NE(glo.g, nullptr);
  lxhnd h{};
  int st = 0;
  ASSERT_NE(lxhLaToId("AMERICAN_AMERICA.AL32UTF8", LX_NTS, &h, 1, glo.g, &st), nullptr);
  ASSERT_EQ(lxhlmod(&h, LXI_NUMCHARS, ",.", 2), LXE_OK);
  lnxlang l{};
  lnxhlang(&h, &l);
  ASSERT_EQ(l.decimal, ',');
  unsigned char n[LNXHOLD];
  std::size_t nl = 0, used = 0;
  // used shows that all five characters were consumed, with the comma read as the decimal point.
  EXPECT_EQ(lnxcpn("-0,25", 5, n, &nl, &l, &used), -1);
  EXPECT_EQ(used, 5u);
  char out[8];
  // The eight-character field is filled right-aligned with spaces, and the zero before the decimal
  // character is dropped.
  ASSERT_EQ(lnxnuc(n, nl, out, 8, &l), 8u);
  EXPECT_EQ(std::string(out, 8), "    -,25");
}

TEST(LnxLang, NoHandle) {
  // The fields start at values other than the defaults, so the checks below show that lnxhlang
  // overwrote each one.
  lnxlang l{nullptr, 0, 9};
  lnxhlang(nullptr, &l);
  EXPECT_EQ(l.chars, lnxqasc_chars);
  EXPECT_EQ(l.decimal, '.');
  EXPECT_EQ(l.wide, LNXNARROW);
}

}  // namespace
