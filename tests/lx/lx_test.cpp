// Language handle, items, environment, conversion and string operations over
// the real compiled data in the build's installation home.
#include "nls/lx/lx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The compiled language data in the installation home that REDORI_HOME names at build time.
const char* kData = REDORI_HOME "/common/nls/admin/data";

// Owns a context loaded from kData with lxlinitd and requires LXE_OK. The destructor ends it with
// lxlterm, so any handle taken from it must not be used after the Glo is gone.
struct Glo {
  lxglo* g = nullptr;
  Glo() {
    int st = -1;
    g = lxlinitd(kData, nullptr, &st);
    EXPECT_EQ(st, LXE_OK);
  }
  ~Glo() { lxlterm(g); }
};

// Reads a text item into a 300-byte buffer and returns exactly the byte count lxhlinfo reports.
// The status must be LXE_OK.
std::string item(const lxhnd& h, int it) {
  char buf[300];
  int st = -1;
  std::size_t n = lxhlinfo(&h, it, buf, sizeof buf, &st);
  EXPECT_EQ(st, LXE_OK) << "item " << it;
  return std::string(buf, n);
}

// Builds a handle from a language text with strict checking (the 1), failing the test on a null
// return or any status other than LXE_OK.
lxhnd handle(lxglo* g, const char* text) {
  lxhnd h{};
  int st = -1;
  EXPECT_NE(lxhLaToId(text, LX_NTS, &h, 1, g, &st), nullptr) << text;
  EXPECT_EQ(st, LXE_OK);
  return h;
}

// A directory that does not exist makes lxlinitd return null with LXE_LOAD.
TEST(LxLoad, MissingDirectoryOrBadFileFails) {
  int st = 0;
  EXPECT_EQ(lxlinitd("/nonexistent/dir", nullptr, &st), nullptr);
  EXPECT_EQ(st, LXE_LOAD);

  // A copy of the data with the French language file cut short: the context
  // comes up (French is not a default), a handle asking for French does not.
  namespace fs = std::filesystem;
  fs::path dir = fs::path(REDORI_BUILD_DIR) / "tests" / "lx_bad_data";
  // Any copy left from an earlier run is removed first, so each run starts from the installed
  // files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto& e : fs::directory_iterator(kData)) fs::copy(e.path(), dir / e.path().filename());
  // Cutting the file to 150 bytes leaves it too short to read.
  fs::resize_file(dir / "lx00007.nlb", 150);
  {
    std::fstream f(dir / "lx10007.nlb", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.put(0x08);  // version word below the oldest accepted
  }
  {
    // Longer than the boot data says, with a header that agrees with the file.
    fs::path p = dir / "lx10005.nlb";
    // The size after the four zero bytes are appended. It is then written at offset 12, most
    // significant byte first (shifts 24, 16, 8, 0), so the header's length matches the grown file.
    auto size = fs::file_size(p) + 4;
    std::ofstream(p, std::ios::binary | std::ios::app).write("\0\0\0\0", 4);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    for (int shift : {24, 16, 8, 0}) f.put(static_cast<char>(size >> shift));
  }
  // The context still comes up: damaged files only matter once a handle needs them. Requests
  // naming FRANCE or GERMANY as the territory fail with LXE_LOAD, while GERMAN_AMERICA succeeds,
  // so the German language data itself still loads.
  lxglo* g = lxlinitd(dir.c_str(), nullptr, &st);
  ASSERT_NE(g, nullptr);
  lxhnd h{};
  EXPECT_EQ(lxhLaToId("FRENCH", LX_NTS, &h, 1, g, &st), nullptr);
  EXPECT_EQ(st, LXE_LOAD);
  EXPECT_EQ(lxhLaToId("AMERICAN_FRANCE", LX_NTS, &h, 1, g, &st), nullptr);
  EXPECT_EQ(st, LXE_LOAD);
  EXPECT_EQ(lxhLaToId("GERMAN_GERMANY", LX_NTS, &h, 1, g, &st), nullptr);
  EXPECT_EQ(st, LXE_LOAD);
  EXPECT_NE(lxhLaToId("GERMAN_AMERICA", LX_NTS, &h, 1, g, &st), nullptr);
  lxlterm(g);
  // The damaged copy is removed so it cannot affect later tests.
  fs::remove_all(dir);
}

// Under strict checking an unknown language, territory or character set fails with its own status.
// Lenient checking (strict 0) replaces unknown parts with defaults and reports LXE_OK. Empty text
// means AMERICAN_AMERICA.AL32UTF8. A language alone brings its own territory (german gives
// GERMANY). Names match in any case and read back in capitals.
TEST(LxHandle, LanguageTerritoryCharsetText) {
  Glo G;
  struct Case {
    int no;
    const char* text;
    int strict;
    int status;
    const char *lang, *terr, *cs;
  } cases[] = {
      {1, "AMERICAN_AMERICA.US7ASCII", 1, LXE_OK, "AMERICAN", "AMERICA", "US7ASCII"},
      {2, "", 1, LXE_OK, "AMERICAN", "AMERICA", "AL32UTF8"},
      {3, "german", 1, LXE_OK, "GERMAN", "GERMANY", "AL32UTF8"},
      {4, "_FRANCE", 1, LXE_OK, "AMERICAN", "FRANCE", "AL32UTF8"},
      {5, ".we8iso8859p1", 1, LXE_OK, "AMERICAN", "AMERICA", "WE8ISO8859P1"},
      {6, "French_Germany.UTF8", 1, LXE_OK, "FRENCH", "GERMANY", "UTF8"},
      {7, "american_america.al16utf16le", 1, LXE_OK, "AMERICAN", "AMERICA", "AL16UTF16LE"},
      {8, "KLINGON_AMERICA.US7ASCII", 1, LXE_LANG, nullptr, nullptr, nullptr},
      {9, "AMERICAN_MARS", 1, LXE_TERR, nullptr, nullptr, nullptr},
      {10, "AMERICAN_AMERICA.EBCDIC", 1, LXE_CHARSET, nullptr, nullptr, nullptr},
      {11, "KLINGON_MARS.EBCDIC", 0, LXE_OK, "AMERICAN", "AMERICA", "AL32UTF8"},
      {12, "GERMAN_MARS", 0, LXE_OK, "GERMAN", "GERMANY", "AL32UTF8"},
  };
  for (const Case& c : cases) {
    lxhnd h{};
    int st = -1;
    // On success the call returns the handle passed in; on failure it returns null.
    lxhnd* r = lxhLaToId(c.text, LX_NTS, &h, c.strict, G.g, &st);
    EXPECT_EQ(st, c.status) << "case " << c.no;
    if (!c.lang) {
      EXPECT_EQ(r, nullptr) << "case " << c.no;
      continue;
    }
    ASSERT_EQ(r, &h) << "case " << c.no;
    // Items come in the handle's own character set.
    auto inSet = [&](const char* s) {
      char buf[64];
      std::size_t n = lxgcnv(buf, lxhcs(&h), sizeof buf, s, lxhci2h(LXCS_US7ASCII, G.g), LX_NTS);
      return std::string(buf, n);
    };
    EXPECT_EQ(item(h, LXI_LANGUAGE), inSet(c.lang)) << "case " << c.no;
    EXPECT_EQ(item(h, LXI_TERRITORY), inSet(c.terr)) << "case " << c.no;
    EXPECT_EQ(item(h, LXI_CHARSET), inSet(c.cs)) << "case " << c.no;
  }
}

// Message code, date format, number characters, currency and first day differ by language and
// territory. Calendar, sort, length semantics and implicit conversion read the same for all four
// handles.
TEST(LxHandle, ItemsFromTheData) {
  Glo G;
  struct Case {
    const char* text;
    const char *msg, *datefmt, *numchars, *currency;
    long firstday;
  } cases[] = {
      {"AMERICAN_AMERICA.AL32UTF8", "us", "DD-MON-RR", ".,", "$", 1},
      {"GERMAN_GERMANY.AL32UTF8", "d", "DD.MM.RR", ",.", "\xE2\x82\xAC", 2},
      {"FRENCH_FRANCE.WE8ISO8859P1", "f", "DD/MM/RR", ", ", "?", 2},  // no euro in Latin-1
      {"FRENCH_FRANCE.WE8MSWIN1252", "f", "DD/MM/RR", ", ", "\x80", 2},
  };
  for (const auto& c : cases) {
    lxhnd h = handle(G.g, c.text);
    EXPECT_EQ(item(h, LXI_MSGCODE), c.msg) << c.text;
    EXPECT_EQ(item(h, LXI_DATEFMT), c.datefmt) << c.text;
    EXPECT_EQ(item(h, LXI_NUMCHARS), c.numchars) << c.text;
    EXPECT_EQ(item(h, LXI_CURRENCY), c.currency) << c.text;
    int st;
    // lxhninfo returns numeric items directly; the status it writes is not checked here.
    EXPECT_EQ(lxhninfo(&h, LXI_FIRSTDAY, &st), c.firstday) << c.text;
    EXPECT_EQ(item(h, LXI_CALENDAR), "GREGORIAN");
    EXPECT_EQ(item(h, LXI_SORT), "BINARY");
    EXPECT_EQ(item(h, LXI_SEMANTICS), "byte");
    EXPECT_EQ(item(h, LXI_IMPCONV), "true");
  }
  // Names for dates come from the date language, converted to the handle's set.
  lxhnd h = handle(G.g, "GERMAN_GERMANY.WE8ISO8859P1");
  char buf[32];
  // Name indexes start at 0: month 2 is the third month and day 0 is Sunday. The returned count is
  // the bytes written, not counting the terminator.
  EXPECT_EQ(lxhdname(&h, LXN_MONTH, 2, buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "M\xC4RZ");
  // Changing the date language changes the names only; the handle's language stays GERMAN.
  EXPECT_EQ(lxhlmod(&h, LXI_DATELANG, "american", LX_NTS), LXE_OK);
  lxhdname(&h, LXN_DAYABBR, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, "SUN");
  EXPECT_EQ(item(h, LXI_DATELANG), "AMERICAN");
  EXPECT_EQ(item(h, LXI_LANGUAGE), "GERMAN");
  // A small buffer is cut at a whole character and terminated.
  lxhnd u = handle(G.g, "GERMAN_GERMANY.AL32UTF8");
  // After 'M' and the terminator, one byte is left, which is too little for the next character as
  // encoded in AL32UTF8. The name is therefore cut after 'M'.
  EXPECT_EQ(lxhdname(&u, LXN_MONTH, 2, buf, 3), 1u);
  EXPECT_STREQ(buf, "M");
}

// Every case changes the same handle in order, so later cases act on what earlier ones set. A
// fresh handle starts without LXF_CHANGED.
TEST(LxHandle, ChangingItems) {
  Glo G;
  lxhnd h = handle(G.g, "AMERICAN_AMERICA.US7ASCII");
  EXPECT_FALSE(h.flags & LXF_CHANGED);
  struct Case {
    int item;
    const char* value;
    int status;
    const char* after;  // the item read back; null: unchanged
  } cases[] = {
      {LXI_DATEFMT, "YYYY-MM-DD", LXE_OK, "YYYY-MM-DD"},
      {LXI_NUMCHARS, ",.", LXE_OK, ",."},
      {LXI_NUMCHARS, ",", LXE_VALUE, nullptr},
      {LXI_NUMCHARS, "..", LXE_VALUE, nullptr},
      {LXI_NUMCHARS, "1.", LXE_VALUE, nullptr},
      {LXI_SEMANTICS, "CHAR", LXE_OK, "char"},
      {LXI_SEMANTICS, "bytes", LXE_VALUE, nullptr},
      {LXI_CONVEXCP, "TRUE", LXE_OK, "true"},
      {LXI_DATELANG, "KLINGON", LXE_VALUE, nullptr},
      {LXI_LANGUAGE, "FRENCH", LXE_OK, "FRENCH"},
      {LXI_LANGUAGE, "KLINGON", LXE_LANG, nullptr},
      {LXI_TERRITORY, "GERMANY", LXE_OK, "GERMANY"},
      {LXI_CHARSET, "WE8ISO8859P1", LXE_OK, "WE8ISO8859P1"},
      {LXI_CHARSET, "NOSUCHSET", LXE_CHARSET, nullptr},
      {LXI_FIRSTDAY, "x", LXE_ITEM, nullptr},
      {999, "x", LXE_ITEM, nullptr},
  };
  // Only successful changes are read back. Values of the wrong length or with a repeated or digit
  // character are refused with LXE_VALUE, and unknown names with their category's status.
  for (const auto& c : cases) {
    EXPECT_EQ(lxhlmod(&h, c.item, c.value, LX_NTS), c.status) << c.item << " " << c.value;
    if (c.after) {
      EXPECT_EQ(item(h, c.item), c.after) << c.item;
    }
  }
  // Successful changes set LXF_CHANGED. Items tied to the language, such as the message code,
  // follow the new language, while an item set directly, such as the date format, keeps its value
  // across the language change.
  EXPECT_TRUE(h.flags & LXF_CHANGED);
  EXPECT_EQ(item(h, LXI_MSGCODE), "f");           // follows the new language
  EXPECT_EQ(item(h, LXI_DATEFMT), "YYYY-MM-DD");  // the override stays
  int st;
  EXPECT_EQ(lxhninfo(&h, LXI_CSID, &st), LXCS_WE8ISO8859P1);
  // The first day cannot be set as text (LXE_ITEM above) but can through lxhnmod, which accepts 1
  // and refuses 8.
  EXPECT_EQ(lxhnmod(&h, LXI_FIRSTDAY, 1), LXE_OK);
  EXPECT_EQ(lxhninfo(&h, LXI_FIRSTDAY, &st), 1);
  EXPECT_EQ(lxhnmod(&h, LXI_FIRSTDAY, 8), LXE_VALUE);
  // One character over LX_ITEMMAX is refused as LXE_ITEM rather than LXE_VALUE.
  std::string longText(LX_ITEMMAX + 1, 'D');
  EXPECT_EQ(lxhlmod(&h, LXI_DATEFMT, longText.c_str(), LX_NTS), LXE_ITEM);
}

// Environment variables are read into a fresh context each time.
class LxEnv : public ::testing::Test {
 protected:
  // Every variable these tests may set is cleared after each test, so the next test sees an unset
  // environment.
  void TearDown() override {
    for (const char* v : {"NLS_LANG", "NLS_LENGTH_SEMANTICS", "NCHAR_CONV_EXCP", "NCHAR_IMP_CONV",
                          "NLS_DATE_FORMAT", "NLS_DATE_LANGUAGE", "ARDEN_NLS33", "ARDEN_HOME"})
      unsetenv(v);
  }
  int fill(lxhnd* h, int strict = 1) {
    Glo G;
    int st = -1;
    lxhLangEnv(h, strict, G.g, &st);
    h->glo = nullptr;  // the context goes away with G
    return st;
  }
};

// The context reads the environment once and keeps the result. A strict call fails on the unknown
// language every time, even after the variable changes and after a lenient call has succeeded.
TEST_F(LxEnv, UnknownLanguageFailsEveryStrictCall) {
  setenv("NLS_LANG", "KLINGON_AMERICA.AL32UTF8", 1);
  Glo G;
  lxhnd h{};
  int st = 0;
  EXPECT_EQ(lxhLangEnv(&h, 1, G.g, &st), nullptr);
  EXPECT_EQ(st, LXE_LANG);
  setenv("NLS_LANG", "AMERICAN", 1);  // read once: the change is not seen
  EXPECT_EQ(lxhLangEnv(&h, 1, G.g, &st), nullptr);
  EXPECT_EQ(st, LXE_LANG);
  ASSERT_EQ(lxhLangEnv(&h, 0, G.g, &st), &h);  // lenient takes the default language
  EXPECT_EQ(item(h, LXI_LANGUAGE), "AMERICAN");
  EXPECT_EQ(lxhLangEnv(&h, 1, G.g, &st), nullptr);
  EXPECT_EQ(st, LXE_LANG);
}

// With nothing set, the handle is AMERICAN_AMERICA.AL32UTF8 and carries LXF_UNICODE.
TEST_F(LxEnv, UnsetMeansAmericanAmericaAl32utf8) {
  Glo G;
  lxhnd h{};
  int st = -1;
  ASSERT_EQ(lxhLangEnv(&h, 1, G.g, &st), &h);
  EXPECT_EQ(item(h, LXI_LANGUAGE), "AMERICAN");
  EXPECT_EQ(item(h, LXI_TERRITORY), "AMERICA");
  EXPECT_EQ(item(h, LXI_CHARSET), "AL32UTF8");
  EXPECT_TRUE(h.flags & LXF_UNICODE);
  // The saved handle is copied by later calls.
  setenv("NLS_DATE_FORMAT", "YYYY", 1);
  lxhnd h2{};
  ASSERT_EQ(lxhLangEnv(&h2, 1, G.g, &st), &h2);
  // NLS_DATE_FORMAT was set after the first call, so the saved result, still the default date
  // format, is what later handles receive.
  EXPECT_EQ(item(h2, LXI_DATEFMT), "DD-MON-RR");
}

// Length semantics are accepted in either case and read back in lower case. A bad value for a
// switch makes the strict call fail with that switch's own status. An unknown NLS_DATE_LANGUAGE is
// not an error: the date language stays AMERICAN.
TEST_F(LxEnv, SwitchItemsAndTheirCodes) {
  struct Case {
    const char* var;
    const char* value;
    int status;
    int item;
    const char* after;
  } cases[] = {
      {"NLS_LENGTH_SEMANTICS", "CHAR", LXE_OK, LXI_SEMANTICS, "char"},
      {"NLS_LENGTH_SEMANTICS", "char", LXE_OK, LXI_SEMANTICS, "char"},
      {"NLS_LENGTH_SEMANTICS", "BYTE", LXE_OK, LXI_SEMANTICS, "byte"},
      {"NLS_LENGTH_SEMANTICS", "byte", LXE_OK, LXI_SEMANTICS, "byte"},
      {"NLS_LENGTH_SEMANTICS", "word", LXE_SEMANTICS, 0, nullptr},
      {"NCHAR_CONV_EXCP", "TRUE", LXE_OK, LXI_CONVEXCP, "true"},
      {"NCHAR_CONV_EXCP", "yes", LXE_CONVEXCP, 0, nullptr},
      {"NCHAR_IMP_CONV", "false", LXE_OK, LXI_IMPCONV, "false"},
      {"NCHAR_IMP_CONV", "0", LXE_IMPCONV, 0, nullptr},
      {"NLS_DATE_FORMAT", "YYYY-MM-DD HH24:MI:SS", LXE_OK, LXI_DATEFMT, "YYYY-MM-DD HH24:MI:SS"},
      {"NLS_DATE_LANGUAGE", "german", LXE_OK, LXI_DATELANG, "GERMAN"},
      {"NLS_DATE_LANGUAGE", "KLINGON", LXE_OK, LXI_DATELANG, "AMERICAN"},  // left as it was
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    lxhnd h{};
    // A new context for each case, because a context reads the environment only once.
    Glo G;
    int st = -1;
    lxhnd* r = lxhLangEnv(&h, 1, G.g, &st);
    EXPECT_EQ(st, c.status) << c.var << "=" << c.value;
    if (c.after) {
      ASSERT_EQ(r, &h);
      EXPECT_EQ(item(h, c.item), c.after) << c.var << "=" << c.value;
    } else {
      EXPECT_EQ(r, nullptr);
    }
    unsetenv(c.var);
  }
}

// lxlinit builds the process context from ARDEN_HOME. A second call returns the same context.
TEST_F(LxEnv, ProcessContextFindsTheDataThroughArdenHome) {
  // ARDEN_HOME without a trailing '/' still reaches common/nls/admin/data.
  setenv("ARDEN_HOME", REDORI_HOME, 1);
  int st = -1;
  lxglo* g = lxlinit(&st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(lxlinit(&st), g);
  lxhnd h{};
  EXPECT_EQ(lxhLangEnv(&h, 1, g, &st), &h);
  lxlterm(g);  // a no-op for the process's context
  // The context still answers after lxlterm.
  EXPECT_NE(lxhci2h(LXCS_US7ASCII, g), nullptr);
}

// Two hex digits per byte with no separators, matching the out column of the conversion cases.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02X", p[i]), s += b;
  return s;
}

// Characters the target lacks, malformed or cut-off sequences, and unassigned codes each turn into
// one '?' (3F). A four-byte AL32UTF8 character becomes two three-byte sequences in LXCS_UTF8 and
// back. The UTF-16 targets write two bytes per unit in their own byte order.
TEST(LxConvert, BetweenSets) {
  Glo G;
  auto cs = [&](std::uint16_t id) { return lxhci2h(id, G.g); };
  struct Case {
    int no;
    std::uint16_t from, to;
    std::string in;
    const char* out;  // hex
  } cases[] = {
      {1, LXCS_US7ASCII, LXCS_AL32UTF8, "Az", "417A"},
      {2, LXCS_WE8ISO8859P1, LXCS_AL32UTF8, "\xE9\xFF", "C3A9C3BF"},
      {3, LXCS_AL32UTF8, LXCS_WE8ISO8859P1, "\xC3\xA9\xE2\x82\xAC", "E93F"},  // euro lacking
      {4, LXCS_AL32UTF8, LXCS_US7ASCII, "a\xC3\xA9z", "613F7A"},
      {5, LXCS_AL32UTF8, 178, "\xE2\x82\xAC\xC5\x92", "808C"},
      {6, 178, LXCS_AL32UTF8, "\x81\x80", "3FE282AC"},  // 81 is unassigned
      {7, LXCS_US7ASCII, LXCS_AL32UTF8, "\x80", "3F"},  // not a 7-bit character
      {8, LXCS_AL32UTF8, LXCS_UTF8, "\xF0\x9F\x98\x80", "EDA0BDEDB880"},
      {9, LXCS_UTF8, LXCS_AL32UTF8, "\xED\xA0\xBD\xED\xB8\x80", "F09F9880"},
      {10, LXCS_AL32UTF8, LXCS_AL32UTF8,
       "\xC0\xAF\xFF"
       "a",
       "3F3F3F61"},                                              // malformed
      {11, LXCS_AL32UTF8, LXCS_AL32UTF8, "\xED\xA0\x80", "3F"},  // a lone surrogate
      {12, LXCS_AL32UTF8, LXCS_UTF16, "A\xC3\xA9", "004100E9"},
      {13, LXCS_AL32UTF8, LXCS_AL16UTF16LE, "A\xF0\x9F\x98\x80", "41003DD800DE"},
      {14, LXCS_AL16UTF16LE, LXCS_AL32UTF8, std::string("A\0\x00\xD8", 4), "413F"},
      {15, LXCS_AL32UTF8, LXCS_AL32UTF8, "a\xE2\x82", "613F"},  // cut short at the end
  };
  for (const auto& c : cases) {
    unsigned char out[64];
    // The returned count is the bytes written to out.
    std::size_t n = lxgcnv(out, cs(c.to), sizeof out, c.in.data(), cs(c.from), c.in.size());
    EXPECT_EQ(hex(out, n), c.out) << "case " << c.no;
  }
}

// A high surrogate as the last thing of the input: the decoder looks for its
// low half and must find the end instead of reading past it. The input sits in
// a heap block of its exact size so that a sanitizer sees any overread.
TEST(LxConvert, HighSurrogateAtTheEnd) {
  Glo G;
  const lxcsd* cesu = lxhci2h(LXCS_UTF8, G.g);
  const lxcsd* u8 = lxhci2h(LXCS_AL32UTF8, G.g);
  // Each input must give exactly one '?', after the 'a' when there is one, including the input
  // where a stray byte follows the high half.
  for (const std::string text : {"\xED\xA0\xBD", "a\xED\xA0\xBD", "\xED\xA0\xBD\xED"}) {
    auto in = std::make_unique<unsigned char[]>(text.size());
    std::memcpy(in.get(), text.data(), text.size());
    unsigned char out[16];
    const std::size_t n = lxgcnv(out, u8, sizeof out, in.get(), cesu, text.size());
    EXPECT_EQ(hex(out, n), (text[0] == 'a' ? "613F" : "3F")) << hex(in.get(), text.size());
  }
}

TEST(LxConvert, NeverOverrunsOrSplitsACharacter) {
  Glo G;
  const lxcsd* u8 = lxhci2h(LXCS_AL32UTF8, G.g);
  const lxcsd* l1 = lxhci2h(LXCS_WE8ISO8859P1, G.g);
  unsigned char out[8];
  // The fill byte shows whether anything was written past the returned count.
  std::memset(out, 0xEE, sizeof out);
  // "ééé" needs 6 bytes; 5 allowed: two characters, nothing half-written.
  EXPECT_EQ(lxgcnv(out, u8, 5, "\xE9\xE9\xE9", l1, 3), 4u);
  EXPECT_EQ(out[4], 0xEE);
  // A target size of 0 writes nothing and returns 0.
  EXPECT_EQ(lxgcnv(out, u8, 0, "a", l1, 1), 0u);
}

// lxgcvpb starts a conversion state for a source and target set. lxgcvp takes the state, target,
// target size, source, source length, a last-piece flag and a pointer for the bytes used. A
// non-last piece is used in full even when it ends inside a character (used equals cut), and the
// state carries the partial character into the next call. The euro has no Latin-1 form and becomes
// '?'.
TEST(LxConvert, PiecewiseConversionCarriesSplitCharacters) {
  Glo G;
  const lxcsd* u8 = lxhci2h(LXCS_AL32UTF8, G.g);
  const lxcsd* l1 = lxhci2h(LXCS_WE8ISO8859P1, G.g);
  const std::string text =
      "a\xC3\xA9\xE2\x82\xAC"
      "b";  // a, é, euro, b
  // Every split point; the target has room for everything.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    lxcvp st;
    lxgcvpb(&st, l1, u8);
    unsigned char out[16];
    std::size_t used, w = lxgcvp(&st, out, sizeof out, text.data(), cut, 0, &used);
    EXPECT_EQ(used, cut);
    w += lxgcvp(&st, out + w, sizeof out - w, text.data() + cut, text.size() - cut, 1, &used);
    EXPECT_EQ(hex(out, w), "61E93F62") << "cut " << cut;
  }
  // A small target: the caller resumes with what was not used.
  lxcvp st;
  lxgcvpb(&st, u8, l1);
  const std::string lat = "\xE9\xE9\xE9";
  std::string got;
  std::size_t pos = 0;
  // The three-byte target holds one two-byte character per round, so each round uses one source
  // byte. Resuming at pos += used joins the pieces. The round limit stops the loop should a call
  // use nothing.
  for (int round = 0; round < 10 && pos < lat.size(); ++round) {
    unsigned char out[3];
    std::size_t used,
        w = lxgcvp(&st, out, sizeof out, lat.data() + pos, lat.size() - pos, 1, &used);
    got.append(reinterpret_cast<char*>(out), w);
    pos += used;
  }
  EXPECT_EQ(got, "\xC3\xA9\xC3\xA9\xC3\xA9");
}

// lxgratio takes the target set first and gives the most target bytes one source byte can need: 3
// from one-byte sets into UTF-8, 1 for same-set or narrowing cases, 2 between UTF-16 and UTF-8. A
// null set gives 0 with LXE_NOCS.
TEST(LxConvert, GrowthFactor) {
  Glo G;
  auto cs = [&](std::uint16_t id) { return lxhci2h(id, G.g); };
  struct Case {
    std::uint16_t to, from;
    unsigned ratio;
  } cases[] = {
      {LXCS_UTF8, LXCS_UTF8, 1},         {LXCS_US7ASCII, LXCS_AL32UTF8, 1},
      {LXCS_AL32UTF8, LXCS_US7ASCII, 3}, {LXCS_UTF8, LXCS_WE8ISO8859P1, 3},
      {LXCS_UTF16, LXCS_AL32UTF8, 2},    {LXCS_UTF8, LXCS_UTF16, 2},
  };
  for (const auto& c : cases) {
    int st = -1;
    EXPECT_EQ(lxgratio(cs(c.to), cs(c.from), &st), c.ratio) << c.to << "<-" << c.from;
    EXPECT_EQ(st, LXE_OK);
  }
  int st = 0;
  EXPECT_EQ(lxgratio(nullptr, cs(LXCS_UTF8), &st), 0u);
  EXPECT_EQ(st, LXE_NOCS);
}

TEST(LxConvert, Utf16Units) {
  Glo G;
  const lxcsd* u8 = lxhci2h(LXCS_AL32UTF8, G.g);
  const lxcsd* l1 = lxhci2h(LXCS_WE8ISO8859P1, G.g);
  char16_t u[8];
  // lxgt2u returns UTF-16 units written. A four-byte character becomes a surrogate pair, so three
  // characters make four units.
  std::size_t n = lxgt2u(u, 8, "a\xC3\xA9\xF0\x9F\x98\x80", 7, u8);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(u[0], u'a');
  EXPECT_EQ(u[1], u'\u00E9');
  EXPECT_EQ(u[2], 0xD83D);
  EXPECT_EQ(u[3], 0xDE00);
  EXPECT_EQ(lxgt2u(u, 3, "a\xC3\xA9\xF0\x9F\x98\x80", 7, u8), 2u);  // pair does not fit
  char out[8];
  // Back into Latin-1 the surrogate pair becomes a single '?', so four units give three bytes.
  EXPECT_EQ(lxgu2t(out, sizeof out, u, 4, l1), 3u);
  EXPECT_EQ(std::string(out, 3), "a\xE9?");
}

// lxsCnvCase writes at most the given size including a terminator and returns the bytes before it.
// A lower-case character whose capital is missing from the set stays as it is. In INITCAP a letter
// after a blank or '-' is capitalised, but one after a digit is not, so "x1a" becomes "X1a".
TEST(LxString, CaseCompareCountCopy) {
  Glo G;
  lxhnd u = handle(G.g, "AMERICAN_AMERICA.AL32UTF8");
  lxhnd l = handle(G.g, "AMERICAN_AMERICA.WE8ISO8859P1");
  char out[32];
  struct Case {
    const lxhnd* h;
    const char* in;
    unsigned how;
    const char* out;
  } cases[] = {
      {&u,
       "stra\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9",
       LXS_UPPER,
       "STRA\xC3\x9F"
       "E \xC3\x89T\xC3\x89"},
      {&u,
       "\xC3\x89T\xC3\x89 \xC5\x81\xC3\x93"
       "D\xC5\xB9",
       LXS_LOWER,
       "\xC3\xA9t\xC3\xA9 \xC5\x82\xC3\xB3"
       "d\xC5\xBA"},
      {&u, "hello wORLD-x1a", LXS_INITCAP, "Hello World-X1a"},
      {&l, "\xE9t\xE9", LXS_UPPER, "\xC9T\xC9"},
      {&l, "\xFF", LXS_UPPER, "\xFF"},  // its capital is not in Latin-1
  };
  for (const auto& c : cases) {
    std::size_t n = lxsCnvCase(out, sizeof out, c.in, LX_NTS, c.how, c.h);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    EXPECT_EQ(out[n], 0);
  }
  // Cut at a whole character, terminator included.
  EXPECT_EQ(lxsCnvCase(out, 3, "\xC3\xA9\xC3\xA9", LX_NTS, LXS_UPPER, &u), 2u);

  // Without LXS_NOCASE the comparison is binary, so "abc" sorts after "ABC". A proper prefix sorts
  // first.
  EXPECT_EQ(lxsCmpStr("abc", LX_NTS, "ABC", LX_NTS, LXS_NOCASE, &u), 0);
  EXPECT_GT(lxsCmpStr("abc", LX_NTS, "ABC", LX_NTS, 0, &u), 0);
  EXPECT_LT(lxsCmpStr("ab", LX_NTS, "abc", LX_NTS, 0, &u), 0);
  EXPECT_EQ(lxsCmpStr("\xC3\xA9", LX_NTS, "\xC3\x89", LX_NTS, LXS_NOCASE, &u), 0);
  // lxoCmpStr takes a character-set descriptor instead of a handle, and explicit lengths.
  EXPECT_EQ(lxoCmpStr("\xE9", 1, "\xC9", 1, LXS_NOCASE, lxhcs(&l)), 0);

  // Characters are counted by the handle's set: three in AL32UTF8, but six in Latin-1, where each
  // byte is a character. lxsCntByte gives the byte length of the first 2 characters.
  EXPECT_EQ(lxsCntChar("a\xC3\xA9\xE2\x82\xAC", LX_NTS, &u), 3u);
  EXPECT_EQ(lxsCntChar("a\xC3\xA9\xE2\x82\xAC", LX_NTS, &l), 6u);
  EXPECT_EQ(lxsCntByte("a\xC3\xA9\xE2\x82\xAC", LX_NTS, 2, &u), 3u);
  // With 5 bytes the euro does not fit next to the 3 bytes already copied and the terminator, so
  // the copy stops at 3 bytes.
  EXPECT_EQ(lxsCpStr(out, 5, "a\xC3\xA9\xE2\x82\xAC", LX_NTS, &u), 3u);
  EXPECT_STREQ(out, "a\xC3\xA9");
}

// lxmopen sets a cursor on text and handle, lxmcpen is true at the end, and lxmfwdx steps one
// character. Each want entry lists the classes found: letters show "a", lower case "-l" (written
// "a--l" after the rewrite), upper case "-u", digits "-d", blanks "--s". '|' and '@' belong to
// none.
TEST(LxCursor, ClassifiesCharacters) {
  Glo G;
  lxhnd u = handle(G.g, "AMERICAN_AMERICA.AL32UTF8");
  lxhnd a = handle(G.g, "AMERICAN_AMERICA.US7ASCII");
  // alpha, digit, space, upper, lower for each character of the text.
  const char* text = "aZ9 |@\xC3\xA9\xC3\x9F\xD0\x96";
  const char* want[] = {"a--l", "a-u", "-d", "--s", "", "", "a--l", "a--l", "a-u"};
  lxmcur c;
  int i = 0;
  for (lxmopen(&c, text, LX_NTS, &u); !lxmcpen(&c); lxmfwdx(&c), ++i) {
    ASSERT_LT(i, 9);
    std::string got;
    if (lxmalpx(&c)) got += "a";
    if (lxmdigx(&c)) got += (got.empty() ? "-d" : "d");
    if (lxmspax(&c)) got += "--s";
    if (lxmuppx(&c)) got += "-u";
    if (lxmlowx(&c)) got += "-l";
    if (got == "a-l") got = "a--l";
    EXPECT_EQ(got, want[i]) << "character " << i;
  }
  // Nine steps over twelve bytes show that the cursor moves by whole characters.
  EXPECT_EQ(i, 9);
  // The logon's question: are '|' and '@' letters in the client's set?
  for (const char* s : {"|", "@"}) {
    // '|' and '@' must not count as letters under US7ASCII either.
    lxmopen(&c, s, LX_NTS, &a);
    EXPECT_FALSE(lxmalpx(&c)) << s;
  }
}

}  // namespace
