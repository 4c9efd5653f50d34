// Format models: compiling, printing, parsing, and the context's default model.
#include <cstdlib>

#include "ldxfix.h"

namespace {

TEST_F(Ldx, CompileErrors) {
  struct Case {
    int no;
    std::string fmt;
    int err;  // for an input model
  } cases[] = {
      {1, "HH24:MI AM", 1818},
      {2, "DDD J", 1811},
      {3, "MM-MM", 1810},
      {4, "FM FMDD FX FX", 0},
      {5, "YYYY YY", 1812},
      {6, "HH HH24", 1813},
      {7, "AM A.M.", 1814},
      {8, "AD B.C.", 1815},
      {9, "MON MM", 1816},
      {10, "DY D", 1817},
      {11, "SYYYY BC", 1819},
      {12, "CC", 1820},
      {13, "WW", 1820},
      {14, "IYYY", 1820},
      {15, "YEAR", 1820},
      {16, "DDSP", 1820},
      {17, "XYZ", 1821},
      {18, "DDX", 1821},
      {19, "\"open", 1821},
      {20, "DD\xC3\xA9", 1821},
      {21, "DD 12", 1821},
      {22, "\"" + std::string(211, 'x') + "\"", 1800},
      {23, "\"" + std::string(210, 'x') + "\"", 0},
      {24, "HH HH12", 1810},
      {25, "AM PM", 1810},
      {26, "dd-mon-rr hh24:mi:ss", 0},
      {27, "E", 0},
      {28, "J HH24 SSSSS", 0},
  };
  // Cases 22 and 23 place the limit for a quoted literal at 210 bytes, and case 4 shows that FM
  // and FX may appear more than once.
  for (const auto& c : cases) {
    unsigned char prog[512];
    int got = errOf([&] { ldxsti(&ctx_, c.fmt.data(), c.fmt.size(), prog, sizeof prog, 0); });
    EXPECT_EQ(got, c.err) << "case " << c.no;
    // Output models only have the scanning errors.
    int out = errOf([&] { ldxsto(&ctx_, c.fmt.data(), c.fmt.size(), prog, sizeof prog, 0); });
    // Only the input compiler rejects repeated or conflicting fields and elements that cannot be
    // read back, such as CC or WW. The output compiler accepts those and fails only where scanning
    // fails.
    EXPECT_EQ(out, c.err == 1821 || c.err == 1800 ? c.err : 0) << "case " << c.no;
  }
  unsigned char small[5];
  // Five bytes cannot hold the compiled program. 1801 is also what printing into a buffer that is
  // too short gives further down.
  EXPECT_EQ(errOf([&] { ldxsti(&ctx_, "DD-MM-YYYY", LX_NTS, small, sizeof small, 0); }), 1801);
}

TEST_F(Ldx, PrintEveryElement) {
  // Tuesday 2024-03-05 14:07:09 is day 065 of a leap year (31 + 29 + 5) and second 50829 of its
  // day (14·3600 + 7·60 + 9).
  const ldxdate d = D(2024, 3, 5, 14, 7, 9);  // a Tuesday
  struct Case {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"DD-MON-RR", "05-MAR-24"},
      {"YYYY-MM-DD HH24:MI:SS", "2024-03-05 14:07:09"},
      {"Y YY YYY YYYY RR RRRR", "4 24 024 2024 24 2024"},
      {"Y,YYY SYYYY SY,YYY", "2,024  2024  2,024"},
      {"CC SCC Q", "21  21 1"},
      {"MONTH|Month|month|MON|Mon", "MARCH    |March    |march    |MAR|Mar"},
      {"fmMonth\"!\"", "March!"},
      {"DAY|Day|DY|dy|D", "TUESDAY  |Tuesday  |TUE|tue|3"},
      {"HH HH12 HH24 MI SS SSSSS", "02 02 14 07 09 50829"},
      {"HH:MI AM|hh:mi p.m.", "02:07 PM|02:07 p.m."},
      {"DDD WW W IW IYYY IYY IY I", "065 10 1 10 2024 024 24 4"},
      {"J", "2460375"},
      {"AD A.D. bc b.c.", "AD A.D. ad a.d."},
      {"RM rm fmRM", "III  iii  III"},
      {"DDTH DDth fmDDth", "05TH 05th 5th"},
      {"DDSP Ddsp DDSPTH Ddspth", "FIVE Five FIFTH Fifth"},
      {"YEAR Year SYEAR", "TWENTY TWENTY-FOUR Twenty Twenty-Four  TWENTY TWENTY-FOUR"},
      {"\"Quarter\" Q, \"week\" WW", "Quarter 1, week 10"},
      {"FMDD FMMM", "5 03"},  // the second FM turns fill mode off again
  };
  // Full names are padded to the longest name of their kind unless fm is on, and their case
  // follows the model's spelling. SYYYY and SCC put a blank where a minus would go, and RM is
  // padded to four characters.
  for (const auto& c : cases) EXPECT_EQ(print(d, c.fmt), c.want) << c.fmt;

  struct Other {
    ldxdate d;
    const char* fmt;
    const char* want;
  } others[] = {
      {D(-44, 3, 15), "SYYYY YYYY BC SCC CC", "-0044 0044 BC -01 01"},
      {D(-4712, 1, 1), "J SYEAR", "0000001 -FORTY-SEVEN TWELVE"},
      {D(2000, 1, 1), "YEAR D IW IYYY", "TWO THOUSAND 7 52 1999"},
      {D(1905, 12, 31), "YEAR DDDSPTH", "NINETEEN OH-FIVE THREE HUNDRED SIXTY-FIFTH"},
      {D(1900, 1, 1), "YEAR CC", "NINETEEN HUNDRED 19"},
      {D(2024, 1, 1, 0, 0, 0), "HH AM", "12 AM"},
      {D(2024, 1, 1, 12, 0, 0), "HH AM", "12 PM"},
      {D(2011, 11, 11), "DDth DDSPTH", "11th ELEVENTH"},
      {D(2022, 12, 22), "DDth DDSPTH", "22nd TWENTY-SECOND"},
      {D(9999, 12, 31, 23, 59, 59), "J SSSSS", "5373484 86399"},
  };
  // Before year 1 only the signed elements carry the minus. 2000-01-01 falls in ISO week 52 of
  // 1999, and both midnight and noon print as hour 12.
  for (const auto& c : others) EXPECT_EQ(print(c.d, c.fmt), c.want) << c.fmt;

  unsigned char prog[64];
  int n = ldxsto(&ctx_, "E", LX_NTS, prog, sizeof prog, 0);
  char buf[64];
  // E compiles as an output model and fails only when the program is run.
  EXPECT_EQ(
      errOf([&] { ldxdts(&ctx_, buf, sizeof buf, &d, prog, static_cast<std::size_t>(n), 0); }),
      1822);
  n = ldxsto(&ctx_, "YYYY-MM-DD", LX_NTS, prog, sizeof prog, 0);
  EXPECT_EQ(errOf([&] { ldxdts(&ctx_, buf, 5, &d, prog, static_cast<std::size_t>(n), 0); }), 1801);
  const unsigned char badProg[] = {99, 0};
  // Hand-made programs that ldxsto did not write fail with 600 instead of printing.
  EXPECT_EQ(errOf([&] { ldxdts(&ctx_, buf, sizeof buf, &d, badProg, 2, 0); }), 600);
  const unsigned char cutProg[] = {0xFF, 10, 'a'};
  EXPECT_EQ(errOf([&] { ldxdts(&ctx_, buf, sizeof buf, &d, cutProg, 3, 0); }), 600);
}

TEST_F(Ldx, NamesFromEachLanguage) {
  const ldxdate d = D(2024, 3, 5);
  struct Case {
    const char* lang;
    const char* fmt;
    const char* want;
  } cases[] = {
      {"GERMAN_GERMANY.AL32UTF8", "DD. MONTH YYYY|Day|D", "05. M\xC3\x84RZ      2024|Dienstag  |2"},
      {"GERMAN_GERMANY.WE8ISO8859P1", "fmMonth", "M\xE4rz"},
      {"FRENCH_FRANCE.AL32UTF8", "fmDay DD Month|Mon", "Mardi 5 Mars|Mars"},
      {"FRENCH_FRANCE.AL32UTF8", "Day|Mon|", "Mardi   |Mars |"},
      {"FRENCH_FRANCE.AL32UTF8", "fmMONTH", "MARS"},
      {"GERMAN_GERMANY.AL32UTF8", "Y,YYY", "2.024"},
  };
  // Padding counts characters, not bytes. MÄRZ takes five bytes in AL32UTF8 yet is followed by
  // five blanks to fill nine characters. The German territory also uses the period as the group
  // separator in Y,YYY.
  for (const auto& c : cases) {
    use(c.lang);
    EXPECT_EQ(print(d, c.fmt), c.want) << c.lang << " " << c.fmt;
  }
  use("FRENCH_FRANCE.AL32UTF8");
  EXPECT_EQ(print(D(2024, 12, 1), "fmMonth Mon"),
            "D\xC3\xA9"
            "cembre D\xC3\xA9"
            "c.");
  // Names are read back without regard to case, in the handle's set.
  ldxdate d2{};
  // The French name is matched in lower case in UTF-8, the handle's set, and the time fields the
  // text leaves out become zero.
  EXPECT_EQ(parse("1 d\xC3\xA9"
                  "cembre 2024",
                  "DD MONTH YYYY", &d2),
            0);
  EXPECT_EQ(show(d2), "2024-12-01 00:00:00");
  use("GERMAN_GERMANY.WE8ISO8859P1");
  // In the single-byte set the ä of the abbreviation is the one byte 0xE4. Case 66 of the next
  // test shows that the same name under the American handle is an unknown month.
  EXPECT_EQ(parse("05-m\xE4r-24", "DD-MON-RR", &d2), 0);
  EXPECT_EQ(show(d2), "2024-03-05 00:00:00");
  EXPECT_EQ(parse("Dienstag 05.03.2024", "DAY DD.MM.YYYY", &d2), 0);
}

TEST_F(Ldx, ParseErrorsAndFields) {
  struct Case {
    int no;
    const char *text, *fmt;
    int err;
    const char* want;
  } cases[] = {
      {1, "05-MAR-24", "DD-MON-RR", 0, "2024-03-05 00:00:00"},
      {2, "5-mar-24", "DD-MON-RR", 0, "2024-03-05 00:00:00"},
      {3, "05 March 24", "DD-MON-RR", 0, "2024-03-05 00:00:00"},
      {4, "05-MAR-1999", "DD-MON-RR", 1830, nullptr},
      {5, "2024-03-05 14:07:09", "YYYY-MM-DD HH24:MI:SS", 0, "2024-03-05 14:07:09"},
      {6, "2024-02-30", "YYYY-MM-DD", 1839, nullptr},
      {7, "2024-13-01", "YYYY-MM-DD", 1843, nullptr},
      {8, "2024-03-32", "YYYY-MM-DD", 1847, nullptr},
      {9, "2024-03-05 24:00", "YYYY-MM-DD HH24:MI", 1850, nullptr},
      {10, "2024-03-05 10:60", "YYYY-MM-DD HH24:MI", 1851, nullptr},
      {11, "2024-03-05 10:00:60", "YYYY-MM-DD HH24:MI:SS", 1852, nullptr},
      {12, "2024-03", "YYYY-MM-DD", 1840, nullptr},
      {13, "2024-03-05x", "YYYY-MM-DD", 1830, nullptr},
      {14, "abcd-03-05", "YYYY-MM-DD", 1858, nullptr},
      {15, "0000-01-01", "YYYY-MM-DD", 1841, nullptr},
      {16, "02:07 PM", "HH:MI AM", 0, "2024-06-01 14:07:00"},
      {17, "12:00 am", "HH:MI AM", 0, "2024-06-01 00:00:00"},
      {18, "13:00 PM", "HH:MI AM", 1849, nullptr},
      {19, "02:07 XM", "HH:MI AM", 1855, nullptr},
      {20, "2299161", "J", 0, "1582-10-15 00:00:00"},
      {21, "2299161 1583", "J YYYY", 1831, nullptr},
      {22, "2299161 11", "J MM", 1833, nullptr},
      {23, "2299161 14", "J DD", 1834, nullptr},
      {24, "2299161 MONDAY", "J DAY", 1835, nullptr},
      {25, "2299161 FRIDAY", "J DAY", 0, "1582-10-15 00:00:00"},
      {26, "0 ", "J", 1854, nullptr},
      {27, "065 2024", "DDD YYYY", 0, "2024-03-05 00:00:00"},
      {28, "065 04 2024", "DDD MM YYYY", 1833, nullptr},
      {29, "065 06 2024", "DDD DD YYYY", 1834, nullptr},
      {30, "366 2023", "DDD YYYY", 1848, nullptr},
      {31, "50829 14", "SSSSS HH24", 0, "2024-06-01 14:07:09"},
      {32, "50829 13", "SSSSS HH24", 1836, nullptr},
      {33, "50829 08", "SSSSS MI", 1837, nullptr},
      {34, "50829 10", "SSSSS SS", 1838, nullptr},
      {35, "86400", "SSSSS", 1853, nullptr},
      {36, "TUESDAY 05-03-2024", "DAY DD-MM-YYYY", 0, "2024-03-05 00:00:00"},
      {37, "MONDAY 05-03-2024", "DAY DD-MM-YYYY", 1835, nullptr},
      {38, "3 05-03-2024", "D DD-MM-YYYY", 0, "2024-03-05 00:00:00"},
      {39, "4 05-03-2024", "D DD-MM-YYYY", 1835, nullptr},
      {40, "SOMEDAY 05-03-2024", "DAY DD-MM-YYYY", 1846, nullptr},
      {41, "05-03-2024", "FXDD-MM-YYYY", 0, "2024-03-05 00:00:00"},
      {42, "5-03-2024", "FXDD-MM-YYYY", 1862, nullptr},
      {43, "05/03/2024", "FXDD-MM-YYYY", 1861, nullptr},
      {44, "5-3-2024", "FXFMDD-MM-YYYY", 0, "2024-03-05 00:00:00"},
      {45, "05/03/2024", "DD-MM-YYYY", 0, "2024-03-05 00:00:00"},
      {46, "20240305", "YYYYMMDD", 0, "2024-03-05 00:00:00"},
      {47, "99", "YY", 0, "2099-06-01 00:00:00"},
      {48, "999", "YYY", 0, "2999-06-01 00:00:00"},
      {49, "7", "Y", 0, "2027-06-01 00:00:00"},
      {50, "-4712", "SYYYY", 0, "-4712-06-01 00:00:00"},
      {51, "0044 BC", "YYYY BC", 0, "-44-06-01 00:00:00"},
      {52, "0044 AD", "YYYY B.C.", 0, "44-06-01 00:00:00"},
      {53, "0044 XX", "YYYY AD", 1856, nullptr},
      {54, "2,024", "Y,YYY", 0, "2024-06-01 00:00:00"},
      {55, "XII 2024", "RM YYYY", 0, "2024-12-01 00:00:00"},
      {56, "iv 2024", "RM YYYY", 0, "2024-04-01 00:00:00"},
      {57, "5TH 03 2024", "DDTH MM YYYY", 0, "2024-03-05 00:00:00"},
      {58, "2024-03-05T10:11", "YYYY-MM-DD\"T\"HH24:MI", 0, "2024-03-05 10:11:00"},
      {59, "2024-03-05X10:11", "FXYYYY-MM-DD\"T\"HH24:MI", 1861, nullptr},
      {60, "05-FOO-24", "DD-MON-RR", 1843, nullptr},
      {61, "", "DD", 1840, nullptr},
      {62, "1582-10-10", "YYYY-MM-DD", 1839, nullptr},
      {63, "  05-MAR-24  ", "DD-MON-RR", 0, "2024-03-05 00:00:00"},
      {64, "12:30", "HH:MI", 0, "2024-06-01 12:30:00"},
      {65, "12:30 AM", "HH12:MI AM", 0, "2024-06-01 00:30:00"},
      {66, "05-M\xC3\xA4r-24", "DD-MON-RR", 1843, nullptr},  // a German name, American handle
  };
  // Fields the text leaves out come from the clock, set to 2024-06-15 by use(). The year and month
  // are taken from it, while the day becomes 1 and the time 0, as case 16 shows. YY, YYY and Y
  // replace only the last digits of the clock's year, so 99 gives 2099.
  for (const auto& c : cases) {
    ldxdate d{};
    // J fixes the whole date, so any other date field must agree with it; FRIDAY passes in case 25
    // because 1582-10-15 is a Friday. Without FX, other punctuation and short numbers are accepted
    // (cases 2 and 45). FX demands both the exact literal and the full width, unless FM follows it
    // (case 44).
    int err = parse(c.text, c.fmt, &d);
    EXPECT_EQ(err, c.err) << "case " << c.no;
    // Rows that expect an error carry no date, so only successful parses are compared.
    if (c.want && err == 0) {
      EXPECT_EQ(show(d), c.want) << "case " << c.no;
    }
  }
}

TEST_F(Ldx, RoundedYearsAroundTheCurrentCentury) {
  struct Case {
    int now;
    const char *text, *fmt;
    int year;
  } cases[] = {
      {2050, "49", "RR", 2049},     {2050, "50", "RR", 1950},   {2051, "49", "RR", 2149},
      {2051, "50", "RR", 2050},     {2024, "99", "RR", 1999},   {2024, "00", "RR", 2000},
      {1999, "01", "RR", 2001},     {2050, "49", "RRRR", 2049}, {2051, "0049", "RRRR", 49},
      {2051, "1950", "RRRR", 1950},
  };
  // When the clock's last two digits are 50 or less, digits of 50 and up go to the previous
  // century; when they are above 50, digits below 50 go to the next century; every other case
  // keeps the clock's century. So in 2050, 49 is 2049, and in 2051 it is 2149. RRRR takes four
  // digits as written, so 0049 is year 49.
  for (const auto& c : cases) {
    clock_.now = D(c.now, 1, 1);
    ldxdate d{};
    ASSERT_EQ(parse(c.text, c.fmt, &d), 0) << c.now << " " << c.text;
    EXPECT_EQ(d.year, c.year) << "now " << c.now << " " << c.fmt << " " << c.text;
  }
  // The clock's own error numbers pass through; anything else is internal.
  ldxdate d{};
  clock_.err = 1841;
  EXPECT_EQ(parse("24", "YY", &d), 1841);
  clock_.err = 42;
  EXPECT_EQ(parse("24", "RR", &d), 600);
  EXPECT_EQ(parse("2024-01-02", "YYYY-MM-DD", &d), 0);  // no clock needed
}

TEST_F(Ldx, DefaultModelRoundTripInEachLanguage) {
  for (const char* lang : {"AMERICAN_AMERICA.AL32UTF8", "GERMAN_GERMANY.WE8ISO8859P1",
                           "FRENCH_FRANCE.UTF8", "GERMAN_GERMANY.AL16UTF16LE"}) {
    use(lang);
    // The dates are picked so that the two-digit years of the American and German default models
    // read back to the same century under RR with the clock in 2024: 75 gives 1975 and 49 gives
    // 2049.
    for (ldxdate d : {D(2024, 3, 5), D(1975, 12, 31), D(2049, 2, 28), D(2000, 1, 1)}) {
      unsigned char ext[7], ext2[7];
      ASSERT_EQ(ldxite(&ctx_, &d, ext, 0), 0);
      ldxdate b;
      ASSERT_EQ(ldxeti(&ctx_, ext, &b, 0), 0);
      char text[64];
      int n = ldxdts(&ctx_, text, sizeof text, &b, nullptr, 0, 0);
      ASSERT_GT(n, 0);
      ldxdate back;
      ASSERT_EQ(ldxstd(&ctx_, text, static_cast<std::size_t>(n), nullptr, 0, &back, 0), 0) << lang;
      ASSERT_EQ(ldxite(&ctx_, &back, ext2, 0), 0);
      EXPECT_EQ(std::memcmp(ext, ext2, 7), 0) << lang << " " << show(d) << " " << show(back);
    }
  }
  // The 16-bit set prints 16-bit text.
  ldxdate d = D(2024, 3, 5);
  char text[64];
  int n = ldxdts(&ctx_, text, sizeof text, &d, nullptr, 0, 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)),
            std::string("0\0005\0.\0000\0003\0.\0002\0004\0", 16));
}

TEST_F(Ldx, DefaultModelFollowsTheHandle) {
  const ldxdate d = D(2024, 3, 5, 14, 7, 9);
  char buf[64];
  auto dflt = [&] {
    int n = ldxdts(&ctx_, buf, sizeof buf, &d, nullptr, 0, 0);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(dflt(), "05-MAR-24");
  // A changed handle is recompiled when the context is switched to it.
  ASSERT_EQ(lxhlmod(&hnd_, LXI_DATEFMT, "YYYY-MM-DD HH24:MI:SS", LX_NTS), LXE_OK);
  // Changing the handle does not reach the model the context already compiled. ldxsen recompiles
  // it and clears LXF_CHANGED.
  EXPECT_EQ(dflt(), "05-MAR-24");
  ASSERT_EQ(ldxsen(&ctx_, &hnd_, 0), 0);
  EXPECT_EQ(dflt(), "2024-03-05 14:07:09");
  EXPECT_FALSE(hnd_.flags & LXF_CHANGED);
  // Another handle with other settings.
  lxhnd g{};
  int st;
  ASSERT_NE(lxhLaToId("GERMAN", LX_NTS, &g, 1, glo_, &st), nullptr);
  // With LXF_CHANGED cleared, only the switch to a different handle can bring in its model, which
  // for German gives 05.03.24.
  g.flags &= ~LXF_CHANGED;
  ASSERT_EQ(ldxsen(&ctx_, &g, 0), 0);
  EXPECT_EQ(dflt(), "05.03.24");
  // A bad default model fails the set-up with its own error.
  ASSERT_EQ(lxhlmod(&g, LXI_DATEFMT, "DD-XX", LX_NTS), LXE_OK);
  // With a null callback and LDXO_ERRNUM, the model's scanning error comes back negated. A handle
  // with nothing loaded gives 600.
  EXPECT_EQ(ldxnbeg(&ctx_, nullptr, nullptr, &g, 0, LDXO_ERRNUM), -1821);
  lxhnd empty{};
  EXPECT_EQ(ldxnbeg(&ctx_, nullptr, nullptr, &empty, 0, LDXO_ERRNUM), -600);
}

TEST(LdxBegin, LoadsItsOwnHandleFromTheEnvironment) {
  setenv("ARDEN_HOME", REDORI_HOME, 1);
  setenv("NLS_DATE_FORMAT", "DD.MM.YYYY", 1);
  ldxctx ctx{};
  ASSERT_EQ(ldxbegin(&ctx, throwError, nullptr, 0), 0);
  // Without a caller's handle, ldxbegin loads one into ctx.own from the environment, and
  // NLS_DATE_FORMAT replaces the default model, as the printed 05.03.2024 shows.
  EXPECT_EQ(ctx.hnd, &ctx.own);
  ldxdate d = D(2024, 3, 5);
  char buf[32];
  int n = ldxdts(&ctx, buf, sizeof buf, &d, nullptr, 0, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "05.03.2024");
  ldxend(&ctx);
  EXPECT_EQ(ctx.hnd, nullptr);
  unsetenv("NLS_DATE_FORMAT");
  unsetenv("ARDEN_HOME");
}

}  // namespace

// A compiled output form prints what the one-shot printer prints with the same
// model and handle: every element, in each language and set, at the edges of
// the calendar and of the caller's buffer, errors included.
TEST_F(Ldx, CompiledFormPrintsWhatTheOneShotPrints) {
  const lxcsd* utf8 = lxhchtoid("AL32UTF8", 8, glo_);
  ASSERT_NE(utf8, nullptr);
  // A model written in UTF-8, in the handle's own set.
  auto inSet = [&](const std::string& f) {
    // The buffer allows four output bytes per input byte plus four, and the string is cut to the
    // length lxgcnv returns.
    std::string out(f.size() * 4 + 4, '\0');
    out.resize(lxgcnv(out.data(), lxhcs(&hnd_), out.size(), f.data(), utf8, f.size()));
    return out;
  };
  std::string longModel;
  for (int k = 0; k < 6; ++k) longModel += "fmDay Month DD YYYY fm\"\xC3\xA9t\xC3\xA9\" ";
  const char* const langs[] = {"AMERICAN_AMERICA.AL32UTF8",   "GERMAN_GERMANY.AL32UTF8",
                               "GERMAN_GERMANY.WE8ISO8859P1", "FRENCH_FRANCE.AL32UTF8",
                               "FRENCH_FRANCE.UTF8",          "FRENCH_FRANCE.WE8ISO8859P1",
                               "GERMAN_GERMANY.AL16UTF16LE"};
  const std::string models[] = {
      "DD-MON-RR", "YYYY-MM-DD HH24:MI:SS", "fmDay, DD Month YYYY", "Month|MONTH|month|Mon|MON|mon",
      "DAY|Day|day|DY|Dy|dy",
      "fmMonth FMMonth fmMonth|Day fmDay",  // FM switched on, off and on again
      "HH:MI:SS AM|hh p.m.|A.M.|am", "AD A.D. bc b.c. SYYYY SCC CC",
      "Y,YYY SY,YYY fmY,YYY fmSY,YYY", "D DDD WW W IW IYYY IYY IY I Q J SSSSS",
      "DDSPTH Ddspth fmDDth ddTH YEAR Year syear", "RM rm fmRM",
      "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \"Month\"!\"",  // a literal the single-byte set lacks in
                                                        // part
      longModel,
      "DD E",  // printing fails
  };
  const ldxdate dates[] = {D(2024, 1, 1),
                           D(2024, 2, 29, 12, 0, 0),
                           D(2024, 3, 5, 14, 7, 9),
                           D(1999, 4, 10, 0, 0, 1),
                           D(2000, 5, 21),
                           D(2023, 6, 3),
                           D(1, 7, 1),
                           D(-44, 8, 15),
                           D(-4712, 1, 1),
                           D(1582, 10, 4),
                           D(1582, 10, 15),
                           D(2021, 9, 30),
                           D(2022, 11, 11),
                           D(1905, 12, 31, 23, 59, 59),
                           D(9999, 12, 31, 23, 59, 59),
                           D(2023, 2, 29)};  // no such day
  // The sizes cover plenty of room, exactly the nine characters of 05-MAR-24, one byte short of
  // that, and no room at all. Both printers must therefore agree on failure as well as on success.
  const std::size_t sizes[] = {512, 9, 8, 0};
  for (const char* lang : langs) {
    use(lang);
    for (const std::string& m : models) {
      const std::string f = inSet(m);
      unsigned char prog[256];
      const int n = ldxsto(&ctx_, f.data(), f.size(), prog, sizeof prog, LDXO_ERRNUM);
      ASSERT_GT(n, 0) << lang << " " << m;
      ldxofm form;
      ASSERT_EQ(ldxofc(&ctx_, prog, static_cast<std::size_t>(n), &form, LDXO_ERRNUM), 0);
      for (const ldxdate& d : dates) {
        for (std::size_t size : sizes) {
          char a[512], b[512];
          // Both buffers start filled with x, so the full-buffer memcmp also catches a byte that
          // one printer writes past the returned length and the other leaves alone.
          std::memset(a, 'x', sizeof a);
          std::memset(b, 'x', sizeof b);
          const int na = ldxdts(&ctx_, a, size, &d, prog, static_cast<std::size_t>(n), LDXO_ERRNUM);
          // No context at all: the form needs nothing from one to print.
          const int nb = ldxofp(nullptr, &form, b, size, &d, LDXO_ERRNUM);
          // With LDXO_ERRNUM a failure is a negative return, so equal returns also mean the same
          // error, as for the nonexistent 2023-02-29 and the model ending in E.
          ASSERT_EQ(na, nb) << lang << " " << m << " " << show(d) << " size " << size;
          EXPECT_EQ(std::memcmp(a, b, sizeof a), 0)
              << lang << " " << m << " " << show(d) << " size " << size;
        }
      }
    }
  }

  // The form keeps the language it was compiled in when the context moves on.
  use("FRENCH_FRANCE.AL32UTF8");
  unsigned char prog[64];
  const int n = ldxsto(&ctx_, "fmDay DD Month", LX_NTS, prog, sizeof prog, 0);
  ldxofm form;
  ASSERT_EQ(ldxofc(&ctx_, prog, static_cast<std::size_t>(n), &form, 0), 0);
  use("AMERICAN_AMERICA.AL32UTF8");
  const ldxdate d = D(2024, 12, 1);
  char buf[64];
  const int k = ldxofp(&ctx_, &form, buf, sizeof buf, &d, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(k)),
            "Dimanche 1 D\xC3\xA9"
            "cembre");
  // The same model printed through the context now comes out in English, so the French names come
  // from the form alone.
  EXPECT_EQ(print(d, "fmDay DD Month"), "Sunday 1 December");
  // The context's default model when none is given; a bad date is its error.
  ASSERT_EQ(ldxofc(&ctx_, nullptr, 0, &form, 0), 0);
  EXPECT_EQ(
      std::string(buf, static_cast<std::size_t>(ldxofp(&ctx_, &form, buf, sizeof buf, &d, 0))),
      "01-DEC-24");
  const ldxdate bad = D(2024, 13, 1);
  // The form checks the date before printing: month 13 fails with the same number the
  // external-form and parsing tests give for a bad month.
  EXPECT_EQ(errOf([&] { ldxofp(&ctx_, &form, buf, sizeof buf, &bad, 0); }), 1843);
}
