// The definition-object format: round trips and one corruption per error path.
#include "nls/lx/lxobj.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

lxo::Territory sampleTerritory() {
  lxo::Territory t;
  t.id = 9;
  t.name = "TESTLAND";
  t.currency = "$";
  t.numchars = ".,";
  t.firstday = 2;
  return t;
}

TEST(LxObj, RoundTripsEveryKind) {
  auto terr = sampleTerritory();
  lxo::Territory t2;
  ASSERT_EQ(lxo::get_territory(lxo::put_territory(terr), t2), lxo::kOk);
  EXPECT_EQ(t2.name, "TESTLAND");
  EXPECT_EQ(t2.id, 9);
  EXPECT_EQ(t2.numchars, ".,");
  EXPECT_EQ(t2.firstday, 2);

  lxo::Charset cs;
  cs.id = 31;
  cs.name = "X";
  cs.table.assign(256, lxo::kUnmapped);
  cs.table[0x41] = 0x41;
  lxo::Charset cs2;
  ASSERT_EQ(lxo::get_charset(lxo::put_charset(cs), cs2), lxo::kOk);
  EXPECT_EQ(cs2.table[0x41], 0x41u);
  EXPECT_EQ(cs2.table[0x42], lxo::kUnmapped);

  lxo::Boot b;
  b.deflang = 1;
  b.defterr = 2;
  b.defcs = 873;
  b.entries.push_back({0, 1, 500, "AMERICAN"});
  lxo::Boot b2;
  ASSERT_EQ(lxo::get_boot(lxo::put_boot(b), b2), lxo::kOk);
  ASSERT_EQ(b2.entries.size(), 1u);
  EXPECT_EQ(b2.entries[0].name, "AMERICAN");
  EXPECT_EQ(b2.entries[0].size, 500u);
  EXPECT_EQ(b2.defcs, 873);

  EXPECT_EQ(lxo::file_name(2, 873), "lx20369.nlb");
}

// Each case corrupts one field of a valid territory object.
TEST(LxObj, CorruptObjectsAreRefused) {
  const auto good = lxo::put_territory(sampleTerritory());
  struct Case {
    int no;
    void (*corrupt)(std::vector<std::uint8_t>&);
    lxo::Err want;
  } cases[] = {
      {1, [](auto& v) { v.resize(50); }, lxo::kShort},
      {2, [](auto& v) { v[0] = 'X'; }, lxo::kBadMagic},
      {3, [](auto& v) { v[4] = 0x08; }, lxo::kTooOld},  // version 0x08..
      {4, [](auto& v) { v[15] = static_cast<std::uint8_t>(v[15] + 1); }, lxo::kBadSize},
      {5, [](auto& v) { v.pop_back(); }, lxo::kBadSize},  // bytes behind header
      {6, [](auto& v) { v[19] = static_cast<std::uint8_t>(v[19] + 1); }, lxo::kBadSize},  // count
      {7, [](auto& v) { v[100] = 0x7F; }, lxo::kBadField},          // unknown first tag
      {8, [](auto& v) { v[102] = 0xFF; }, lxo::kShort},             // field length past end
      {9, [](auto& v) { v[9] = lxo::kLanguage; }, lxo::kBadField},  // wrong object type
      {10, [](auto& v) { v[v.size() - 1] = 0; }, lxo::kBadField},   // first day 0
      {11,
       [](auto& v) {
         v[12] = 0;
         v[13] = 0;
         v[14] = 0;
         v[15] = 10;
       },
       lxo::kBadSize},
  };
  for (const Case& c : cases) {
    auto v = good;
    c.corrupt(v);
    lxo::Territory t;
    EXPECT_EQ(lxo::get_territory(v, t), c.want) << "case " << c.no;
  }
}

TEST(LxObj, MissingAndMisorderedFields) {
  lxo::Language l;  // no names at all
  l.msgcode = "us";
  l.datefmt = "DD";
  lxo::Language out;
  EXPECT_EQ(lxo::get_language(lxo::put_language(l), out), lxo::kMissing);

  lxo::Classes c;
  c.ranges.push_back({0x41, 0x5A, lxo::kClUpper, 0, 32});
  c.ranges.push_back({0x50, 0x60, lxo::kClLower, 0, -32});  // overlaps
  lxo::Classes c2;
  EXPECT_EQ(lxo::get_classes(lxo::put_classes(c), c2), lxo::kBadField);

  lxo::Charset cs;  // a table set with an empty table
  cs.name = "X";
  lxo::Charset cs2;
  EXPECT_EQ(lxo::get_charset(lxo::put_charset(cs), cs2), lxo::kBadField);
  cs.form = lxo::kUtf8;  // no table needed, but then not one byte a character
  cs.maxbytes = 3;
  EXPECT_EQ(lxo::get_charset(lxo::put_charset(cs), cs2), lxo::kOk);
}

}  // namespace
