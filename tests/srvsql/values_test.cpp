// The engine's pure helpers: decimal text, dates, rowids and statement rewriting.
#include "server/sql/values.h"

#include <gtest/gtest.h>

#include <tuple>

#include "server/sql/decimal.h"
#include "server/sql/lexer.h"
#include "server/sql/srvsql.h"

using namespace srvsql;
using namespace srvsql::detail;

// Each row gives input text, precision, scale, the expected return code and, when that code is 0,
// the normalized text. Case 8 rounds 99.995 at scale 2 to 100.00, which is five digits, so it fits
// precision 5 and prints as 100. Case 7 rounds 999.995 to 1000.00, which is six digits, so it
// fails with 1438. A negative scale rounds left of the point, as case 11 turns 1250 into 1300.
// Case 20 fails because 0.0012 at scale 5 needs three digits where precision allows two.
TEST(Decimal, NormalizeTable) {
  struct Case {
    int no;
    const char* in;
    int precision, scale;
    int rc;
    const char* out;
  } cases[] = {
      {1, "12.50", 0, kNoScale, 0, "12.5"},
      {2, " -0012.345 ", 5, 2, 0, "-12.35"},  // rounds half away from zero
      {3, "12345678901234567890.12", 30, 2, 0, "12345678901234567890.12"},
      {4, "1e3", 0, kNoScale, 0, "1000"},
      {5, "1.5E-3", 0, kNoScale, 0, "0.0015"},
      {6, "-0.000", 0, kNoScale, 0, "0"},
      {7, "999.995", 5, 2, 1438, ""},  // rounding carries past the precision
      {8, "99.995", 5, 2, 0, "100"},
      {9, "1234.5", 5, 2, 1438, ""},
      {10, "12345", 5, 0, 0, "12345"},
      {11, "1250", 5, -2, 0, "1300"},
      {12, "abc", 0, kNoScale, 1722, ""},
      {13, "1.2.3", 0, kNoScale, 1722, ""},
      {14, "", 0, kNoScale, 1722, ""},
      {15, "1e", 0, kNoScale, 1722, ""},
      {16, "1e200", 0, kNoScale, 1426, ""},
      {17, "0.4", 1, 0, 0, "0"},
      {18, ".5", 0, kNoScale, 0, "0.5"},
      {19, "0.00012", 2, 5, 0, "0.00012"},
      {20, "0.0012", 2, 5, 1438, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The return code is checked on every row, but the text only where success is expected, since
    // failing rows carry no expected output.
    EXPECT_EQ(decimal_normalize(c.in, c.precision, c.scale, out), c.rc) << "case " << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << "case " << c.no;
    }
  }
}

// Whether a stored text is a number decides how every fetched NUMBER value is
// sent; the quick answer for plain digits must be the general parse's.
TEST(Decimal, IsDecimalAgreesWithTheGeneralParse) {
  // Signs, lone points, exponents, surrounding whitespace, non-ASCII digits and a very long value
  // sit where a quick digit scan and the full parse could disagree.
  const char* texts[] = {"0",
                         "-0",
                         "7",
                         "-12.50",
                         "5.",
                         "-.5",
                         ".5",
                         ".",
                         "-",
                         "",
                         "--1",
                         "1.2.3",
                         "1-",
                         "-1.",
                         " 1",
                         "1 ",
                         "+1",
                         "1e5",
                         "-1.5E-3",
                         "12a",
                         "0.0000",
                         "1..2",
                         "-.",
                         "Ù¡Ù¢",  // Arabic-Indic digits
                         "12345678901234567890123456789012345678901234567890.25"};
  for (const char* t : texts) {
    std::string out;
    // 1722 is the code the normalize table expects for unparsable text such as abc, 1.2.3, the
    // empty string and 1e. is_decimal must therefore be true exactly when the full parse returns
    // anything else, including a range failure like the 1426 that 1e200 gets.
    EXPECT_EQ(is_decimal(t), decimal_normalize(t, 0, kNoScale, out) != 1722) << '"' << t << '"';
  }
}

// The list mixes values that are equal by value but not by text (0 and 0.0, 1 and 1.000), exponent
// forms and a 22-digit value. Non-numeric text comes after every number here and is ordered among
// itself.
TEST(Decimal, CompareIsATotalOrderByValue) {
  // Ascending; equal neighbours are marked.
  const char* order[] = {"-1e3", "-999.5", "-1",    "0", "0.0", "1e-7",
                         "0.5",  "1",      "1.000", "9", "10",  "12345678901234567890.1",
                         "abc",  "abd"};
  // Entry i says whether order[i] equals order[i-1]; entry 0 has no predecessor and is never read.
  const bool same_as_prev[] = {false, false, false, false, true,  false, false,
                               false, true,  false, false, false, false, false};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    const int c = decimal_compare(order[i - 1], order[i]);
    if (same_as_prev[i])
      EXPECT_EQ(c, 0) << order[i - 1] << " vs " << order[i];
    else
      EXPECT_LT(c, 0) << order[i - 1] << " vs " << order[i];
    // Swapping the arguments must negate the result, so equal pairs stay 0 and the ordering holds
    // in both directions.
    EXPECT_EQ(decimal_compare(order[i], order[i - 1]), -c);
  }
}

// Stored DATE text is read only in the exact form the engine writes; anything
// else stays text.
TEST(Dates, StoredTextIsReadOnlyInItsExactForm) {
  struct Case {
    int no;
    const char* text;
    bool date;
    DateFields want;
  } cases[] = {
      {1, "2024-02-29 08:05:09", true, {2024, 2, 29, 8, 5, 9}},
      {2, "-9999-12-31 23:59:59", true, {-1, 12, 31, 23, 59, 59}},  // 1 BC
      {3, "-5288-01-01 00:00:00", true, {-4712, 1, 1, 0, 0, 0}},
      {4, "9999-12-31 23:59:59", true, {9999, 12, 31, 23, 59, 59}},
      {5, "2023-02-29 00:00:00", false, {}},  // no such day
      {6, "0000-01-01 00:00:00", false, {}},  // no year 0
      {7, "-0000-01-01 00:00:00", false, {}},
      {8, "2024-13-01 00:00:00", false, {}},
      {9, "2024-02-29 24:00:00", false, {}},
      {10, "2024-2-29 08:05:09", false, {}},
      {11, "2024-02-29T08:05:09", false, {}},
      {12, "2024/02/29 08:05:09", false, {}},
      {13, "2024-02-29 08:05:9", false, {}},
      {14, "2024-02-29 08:05:09 ", false, {}},
      {15, "+2024-02-29 08:05:09", false, {}},
      {16, "", false, {}},
      {17,
       "\xef\xbc\x92"
       "024-02-29 08:05:0",
       false,
       {}},  // a full-width digit
      {18, "2024-02-29 08:05:0\xd9", false, {}},
  };
  // Years before 1 AD are stored as a minus sign followed by 10000 minus the year's absolute
  // value, as cases 2 and 3 show: -1 is written -9999 and -4712 is written -5288. Year 0 in either
  // sign, impossible days and any deviation in width, separators, sign or trailing space are all
  // rejected.
  for (const Case& c : cases) {
    // Every field is seeded with 7 so that a failed parse can be checked for leaving its output
    // untouched.
    const DateFields untouched{7, 7, 7, 7, 7, 7};
    DateFields got = untouched;
    EXPECT_EQ(date_from_text(c.text, got), c.date) << "case " << c.no;
    const DateFields& want = c.date ? c.want : untouched;
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(want.year, want.month, want.day, want.hour, want.minute, want.second))
        << "case " << c.no;
  }
}

TEST(Dates, TextFormOrdersChronologically) {
  const DateFields dates[] = {{-4712, 1, 1, 0, 0, 0},    {-44, 3, 15, 12, 0, 0},
                              {-1, 12, 31, 23, 59, 59},  {1, 1, 1, 0, 0, 0},
                              {1999, 12, 31, 0, 0, 0},   {2024, 2, 29, 8, 5, 9},
                              {9999, 12, 31, 23, 59, 59}};
  std::string prev;
  for (const DateFields& d : dates) {
    // A BC date such as -4712-01-01 00:00:00 is 20 characters and fills buf with no terminator, so
    // the string is built from the length that date_to_text returns.
    char buf[20];
    const std::string text(buf, date_to_text(d, buf));
    DateFields back;
    ASSERT_TRUE(date_from_text(text, back)) << text;
    EXPECT_EQ(back.year, d.year);
    // Year and second stand in for the full round trip; the year checks that the BC encoding
    // decodes back.
    EXPECT_EQ(back.second, d.second);
    // prev starts empty, which sorts below any text. Plain string order matches time across the
    // sign because the minus sign sorts before every digit. Within BC years, -5288 comes before
    // -9999 lexically, just as -4712 comes before -1.
    EXPECT_LT(prev, text);
    prev = text;
  }
}

TEST(Dates, DefaultParser) {
  struct Case {
    int no;
    const char* in;
    int rc;
  } cases[] = {
      {1, "2024-02-29 23:59:59", 0},
      {2, "2024-02-29", 0},
      {3, " 0044-03-15 ", 0},
      {4, "-0044-03-15 10:00:00", 0},
      {5, "2023-02-29", kBadDay},
      {6, "2024-13-01", kBadMonth},
      {7, "2024-01-01 24:00:00", kBadHour},
      {8, "2024-01-01 10:60:00", kBadMinute},
      {9, "2024-01-01 10:00:60", kBadSecond},
      {10, "0000-01-01", kBadYear},
      {11, "01-JAN-24", kDateFormatMismatch},
      {12, "2024-01-01T10:00:00", kDateFormatMismatch},
      {13, "", kDateFormatMismatch},
  };
  for (const Case& c : cases) {
    DateFields d;
    // The format argument is empty here. With it, date-only text and surrounding spaces are
    // accepted, and each out-of-range field has its own code. Text in another layout, including
    // the T separator and the empty string, gives kDateFormatMismatch.
    EXPECT_EQ(default_date_parser(c.in, "", d), c.rc) << "case " << c.no;
  }
}

TEST(Rowids, TextRoundTrip) {
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{63}, int64_t{64}, int64_t{-1},
                    int64_t{9223372036854775807}}) {
    // rowid_text writes exactly 18 characters with no terminator, so the view is given its length
    // explicitly.
    char buf[18];
    rowid_text(v, buf);
    int64_t back = 0;
    ASSERT_TRUE(rowid_parse(std::string_view(buf, 18), back));
    EXPECT_EQ(back, v);
  }
  int64_t v;
  // Parsing requires exactly 18 characters, all from the alphabet rowid_text uses, and a value
  // that fits in 64 bits.
  EXPECT_FALSE(rowid_parse("AAAAAAAAAAAAAAAAA", v));   // 17 characters
  EXPECT_FALSE(rowid_parse("AAAAAAAAAAAAAAAAA*", v));  // outside the alphabet
  EXPECT_FALSE(rowid_parse("BAAAAAAAAAAAAAAAAA", v));  // more than 64 bits
}

TEST(Rewrite, PseudoColumnsAndOffsetsBack) {
  const std::string sql = "select sysdate, t.rowid from t where rowid = :r and x = 'sysdate'";
  // Bare sysdate and rowid references become function calls, and a bind compared with rowid is
  // wrapped in redori_rowid_in. The quoted 'sysdate' stays as written.
  const Rewrite rw = rewrite(sql, lex(sql));
  EXPECT_EQ(rw.text,
            "select redori_sysdate(), redori_rowid(t.rowid) from t where rowid = "
            "redori_rowid_in(:r) and x = 'sysdate'");
  // Offsets after an edit map back by the length difference; inside one, to its start.
  EXPECT_EQ(rw.to_original(static_cast<uint32_t>(rw.text.find(" from"))), sql.find(" from"));
  // Offset 10 lies inside redori_sysdate(), which replaced sysdate at offset 7 in both texts, so
  // it maps to 7. Offset 3 precedes every edit and maps to itself.
  EXPECT_EQ(rw.to_original(10), 7u);
  EXPECT_EQ(rw.to_original(3), 3u);
}

TEST(Rewrite, LeavesLiteralsCommentsAndNamesAlone) {
  struct Case {
    int no;
    const char* in;
    const char* out;
  } cases[] = {
      {1, "select 'sysdate', \"ROWID\" from t -- sysdate\n", nullptr},
      {2, "select x /* rowid */ from t where s = 'it''s rowid'", nullptr},
      {3, "select t.sysdate, sysdate(1) from t", nullptr},
      {4, "select user.x from user", nullptr},
      {5, "select 1 from t where rowid = :1 || 'x'",
       "select 1 from t where redori_rowid(rowid) = :1 || 'x'"},
      {6, "select a from t for update of a nowait;", "select a from t ;"},
      {7, "select 'unterminated sysdate", nullptr},
  };
  for (const Case& c : cases) {
    const std::string sql = c.in;
    // A null out means the rewrite must return the input unchanged. In case 5 the bind is part of
    // an expression, so the rowid column is wrapped instead of the bind. Case 6 drops the locking
    // clause but keeps the space before the semicolon.
    EXPECT_EQ(rewrite(sql, lex(sql)).text, c.out ? c.out : c.in) << "case " << c.no;
  }
}

TEST(Rewrite, CreateTableTypes) {
  const std::string sql =
      "create table t (a number(10,2) not null, b char(3), c long, d raw(4), e varchar2(9), "
      "f date, constraint pk primary key (e))";
  // NUMBER, DATE and LONG get declared types containing TEXT, so SQLite gives them text affinity.
  // NUMBER and DATE also get their own collations. CHAR uses RTRIM, so trailing spaces are ignored
  // in comparisons. RAW gains BLOB, while varchar2 and constraints pass through.
  EXPECT_EQ(rewrite(sql, lex(sql)).text,
            "create table t (a NUMBER TEXT(10,2) COLLATE redori_number not null, "
            "b char(3) COLLATE RTRIM, c LONG TEXT, d RAW BLOB(4), e varchar2(9), "
            "f DATE COLLATE redori_date, constraint pk primary key (e))");
}

// Number literals that SQLite would keep as a 15-digit double are stored from
// their exact digits; every other literal and place stays as written.
TEST(Rewrite, StoredNumberLiteralsKeepTheirDigits) {
  struct Case {
    int no;
    const char* in;
    const char* out;  // null: unchanged
  } cases[] = {
      {1, "insert into t values (1, 12345678901234567890123456789012345678)",
       "insert into t values (1, '12345678901234567890123456789012345678.0')"},
      {2, "insert into t (a, b) values (-1234567890.1234567, +0.10000000000000000001)",
       "insert into t (a, b) values ('-1234567890.1234567', '0.10000000000000000001')"},
      {3, "INSERT INTO t VALUES (1, 2.5e-40), (2, 98765432109876543210E5);",
       "INSERT INTO t VALUES (1, 2.5e-40), (2, '9876543210987654321000000.0');"},
      // 41 significant digits round to NUMBER's 40.
      {4, "insert into t values (1234567890123456789012345678901234567890.5)",
       "insert into t values ('1234567890123456789012345678901234567891.0')"},
      {5, "update t set a = 9223372036854775808, b = 'x' where k = 12345678901234567890.5",
       "update t set a = '9223372036854775808.0', b = 'x' where k = 12345678901234567890.5"},
      {6, "UPDATE t SET a = -12345678901234567890 WHERE k = 1",
       "UPDATE t SET a = '-12345678901234567890.0' WHERE k = 1"},
      // SQLite reads these exactly: 64-bit integers, 15 significant digits.
      {7, "insert into t values (9223372036854775807, -9223372036854775808, 123456789012345.0)",
       nullptr},
      {8, "insert into t values (1.000000000000000000000, 0.1, 1e300)", nullptr},
      // Computed values and values not stored as they stand keep SQLite's arithmetic.
      {9, "insert into t values (12345678901234567890.5 * 2, round(12345678901234567890.5))",
       nullptr},
      {10, "insert into t select 12345678901234567890.5 from dual", nullptr},
      {11, "select 12345678901234567890.5, n from t where n = 12345678901234567890.5", nullptr},
      {12, "update t set a = b + 12345678901234567890.5", nullptr},
      {13, "insert into t values (0x1234567890ABCDEF1234, '12345678901234567890.5')", nullptr},
      {14, "insert into t values (1e999, 1.2345678901234567e200)", nullptr},
  };
  for (const Case& c : cases) {
    const std::string sql = c.in;
    // Only literals stored as they stand are rewritten: values in an insert list and whole right
    // sides of an update SET become quoted text. Integers gain .0, and case 2 drops the unary
    // plus. Case 4 rounds to 40 significant digits, so the trailing 890.5 becomes 891.0. Case 3
    // expands the exponent into digits, while 2.5e-40 stays.
    EXPECT_EQ(rewrite(sql, lex(sql)).text, c.out ? c.out : c.in) << "case " << c.no;
  }
}

TEST(Describe, DisplaySizes) {
  struct Case {
    uint8_t type;
    uint32_t size, display;
  } cases[] = {{kNumber, 22, 40}, {kRowid, 18, 18},    {kDate, 7, 75}, {kRaw, 16, 32},
               {kRaw, 200, 255},  {kVarchar2, 30, 30}, {kChar, 1, 1},  {kLong, 0, 0}};
  for (const Case& c : cases) {
    ColumnInfo ci;
    ci.type = c.type;
    ci.max_size = c.size;
    // RAW sizes double, so 16 gives 32, but they stop at 255, so 200 also gives 255. NUMBER, ROWID
    // and DATE get fixed sizes, character types keep their own size, and LONG reports 0.
    EXPECT_EQ(display_size(ci), c.display) << int{c.type} << "/" << c.size;
  }
}
