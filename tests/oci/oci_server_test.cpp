// The legacy calls end to end: this process's client library against the
// real redori-server on loopback (open, parse, describe, define, execute,
// fetch, LONG pieces, cancel, close, commit, rollback, logoff).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "../server/client.h"
#include "oci/oci.h"

namespace {

class OciServer : public ::testing::Test {
 protected:
  static inline srvtest::Server* srv = nullptr;
  static void SetUpTestSuite() { srv = new srvtest::Server(); }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  oci_lda lda{};
  oci_cda cda{};
  unsigned char hda[OCI_HDA_SIZE]{};

  void SetUp() override {
    setenv("ARDEN_HOME", redori::test::home_path().c_str(), 1);
    ASSERT_EQ(opinit(1), 0);
    const std::string conn = "127.0.0.1:" + std::to_string(srv->port());
    ASSERT_EQ(olog(&lda, hda, "scott", -1, "tiger", -1, conn.c_str(), -1, 0), 0) << lda.retcode;
    ASSERT_EQ(oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1), 0) << cda.retcode;
  }
  void TearDown() override {
    if (cda.check == OCI_CDA_CHECK) {
      EXPECT_EQ(oclose(&cda), 0);
    }
    if (lda.check == OCI_LDA_CHECK) {
      EXPECT_EQ(ologof(&lda), 0);
    }
  }
  int run(const char* sql) {
    if (int e = oparse(&cda, sql, -1, 0, 2); e) return e;
    return oexec(&cda);
  }
};

TEST_F(OciServer, QueryRowsCodesAndCounts) {
  ASSERT_EQ(run("create table q (id number, name varchar2(10))"), 0) << cda.retcode;
  for (int i = 1; i <= 45; ++i) {
    const std::string sql = "insert into q values (" + std::to_string(i) + ", " +
                            (i % 10 == 0 ? std::string("null") : "'n" + std::to_string(i) + "'") +
                            ")";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
    EXPECT_EQ(cda.rowcount, 1u);
    EXPECT_EQ(cda.fntype, OCI_FT_INSERT);
  }
  ASSERT_EQ(ocom(&lda), 0);

  ASSERT_EQ(oparse(&cda, "select id, name from q order by id", -1, 0, 2), 0);
  EXPECT_EQ(cda.fntype, OCI_FT_SELECT);
  std::int32_t size = 0, namel = 8, disp = 0;
  std::int16_t type = 0;
  char name[8];
  ASSERT_EQ(odescr(&cda, 2, &size, &type, name, &namel, &disp, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(type, OCI_T_VARCHAR2);
  EXPECT_EQ(std::string(name, static_cast<std::size_t>(namel)), "NAME");
  EXPECT_EQ(odescr(&cda, 3, &size, &type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            OCI_V2_END_OF_LIST);

  char id[12], nm[11];
  std::int16_t iid = 0, inm = 0;
  std::uint16_t lid = 0, lnm = 0, cid = 0, cnm = 0;
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1, &iid,
                   nullptr, -1, -1, &lid, &cid),
            0);
  ASSERT_EQ(odefin(&cda, 2, reinterpret_cast<unsigned char*>(nm), sizeof nm, OCI_T_STRING, -1, &inm,
                   nullptr, -1, -1, &lnm, &cnm),
            0);
  ASSERT_EQ(oexec(&cda), 0);
  // Every row in order, the NULLs with 1405, then 1403: the rows a fetch
  // received ahead are handed out one by one.
  for (int i = 1; i <= 45; ++i) {
    const int rc = ofetch(&cda);
    ASSERT_EQ(rc, i % 10 == 0 ? OCI_V2_NULL_VALUE : 0) << i;
    EXPECT_EQ(std::string(id), std::to_string(i));
    if (i % 10 == 0) {
      EXPECT_EQ(inm, -1);
    } else {
      EXPECT_EQ(std::string(nm), "n" + std::to_string(i));
    }
    EXPECT_EQ(cda.rowcount, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(ofetch(&cda), OCI_V2_NO_DATA);
  EXPECT_EQ(cda.retcode, 1403);
  EXPECT_EQ(cda.rowcount, 45u);
}

TEST_F(OciServer, LongPiecesCancelAndRollback) {
  ASSERT_EQ(run("create table l (id number, body long)"), 0) << cda.retcode;
  const std::string body(700, 'x');
  ASSERT_EQ(run(("insert into l values (1, '" + body + "y')").c_str()), 0) << cda.retcode;
  ASSERT_EQ(run("insert into l values (2, 'short')"), 0);
  ASSERT_EQ(ocom(&lda), 0);

  ASSERT_EQ(oparse(&cda, "select id, body from l order by id", -1, 0, 2), 0);
  std::int16_t type = 0;
  std::int32_t size = 0;
  ASSERT_EQ(odescr(&cda, 2, &size, &type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(type, OCI_T_LONG);
  char id[8];
  unsigned char piece[256];
  std::int16_t iid = 0, ib = 0;
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1, &iid,
                   nullptr, -1, -1, nullptr, nullptr),
            0);
  ASSERT_EQ(
      odefin(&cda, 2, piece, sizeof piece, OCI_T_LONG, -1, &ib, nullptr, -1, -1, nullptr, nullptr),
      0);
  ASSERT_EQ(oexec(&cda), 0);
  // The row holds the first bytes of the value; the pieces give all of it.
  ASSERT_EQ(ofetch(&cda), OCI_V2_TRUNCATED) << cda.retcode;
  EXPECT_EQ(ib, 701);
  std::string whole;
  for (std::int32_t off = 0; off < 2000;) {
    std::uint32_t got = 0;
    ASSERT_EQ(oflng(&cda, 2, piece, sizeof piece, OCI_T_LONG, &got, off), 0) << cda.retcode;
    whole.append(reinterpret_cast<char*>(piece), got);
    off += static_cast<std::int32_t>(got);
    if (got < sizeof piece) break;
  }
  EXPECT_EQ(whole, body + "y");
  ASSERT_EQ(ofetch(&cda), 0);
  EXPECT_STREQ(id, "2");

  // Cancel ends the query: its rows are gone.
  ASSERT_EQ(oparse(&cda, "select id from l", -1, 0, 2), 0);
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1, &iid,
                   nullptr, -1, -1, nullptr, nullptr),
            0);
  ASSERT_EQ(oexec(&cda), 0);
  ASSERT_EQ(ocan(&cda), 0);
  EXPECT_NE(ofetch(&cda), 0);

  // Rollback takes back what was not committed.
  ASSERT_EQ(run("delete from l"), 0);
  EXPECT_EQ(cda.rowcount, 2u);
  ASSERT_EQ(orol(&lda), 0);
  ASSERT_EQ(oparse(&cda, "select count(*) from l", -1, 0, 2), 0);
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1, &iid,
                   nullptr, -1, -1, nullptr, nullptr),
            0);
  ASSERT_EQ(oexec(&cda), 0);
  ASSERT_EQ(ofetch(&cda), 0);
  EXPECT_STREQ(id, "2");
}

// Numbers into native integers of each width, reals, packed decimals and
// display digits (scale 2). The expected values are written out by hand; a
// value a define cannot hold is that column's error, never another value.
TEST_F(OciServer, NumbersIntoIntegersRealsPackedAndDisplay) {
  struct Case {
    int no;
    const char* v;
    long long whole;  // the value cut toward zero, when it fits 64 bits
    bool fits64;
    const char* display;  // the value times 100, rounded, in 8 bytes; null: too many digits
  };
  const Case cases[] = {
      {1, "0", 0, true, "+0000000"},
      {2, "1", 1, true, "+0000100"},
      {3, "-1", -1, true, "-0000100"},
      {4, "127", 127, true, "+0012700"},
      {5, "128", 128, true, "+0012800"},
      {6, "-128", -128, true, "-0012800"},
      {7, "-129", -129, true, "-0012900"},
      {8, "32767", 32767, true, "+3276700"},
      {9, "32768", 32768, true, "+3276800"},
      {10, "-32769", -32769, true, "-3276900"},
      {11, "2147483647", 2147483647LL, true, nullptr},
      {12, "2147483648", 2147483648LL, true, nullptr},
      {13, "-2147483648", -2147483648LL, true, nullptr},
      {14, "-2147483649", -2147483649LL, true, nullptr},
      {15, "9223372036854775807", 9223372036854775807LL, true, nullptr},
      {16, "-9223372036854775808", -9223372036854775807LL - 1, true, nullptr},
      {17, "9223372036854775808", 0, false, nullptr},
      {18, "1.9", 1, true, "+0000190"},
      {19, "-1.9", -1, true, "-0000190"},
      {20, "123.455", 123, true, "+0012346"},
      {21, "-0.004", 0, true, "+0000000"},
      {22, "-0.005", 0, true, "-0000001"},
      {23, "99999.994", 99999, true, "+9999999"},
      {24, "99999.995", 99999, true, nullptr},
      {25, "1e30", 0, false, nullptr},
  };
  ASSERT_EQ(run("create table nv (id number, v number)"), 0) << cda.retcode;
  for (const Case& c : cases) {
    const std::string sql =
        "insert into nv values (" + std::to_string(c.no) + ", '" + std::string(c.v) + "')";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
  }
  ASSERT_EQ(oparse(&cda, "select v, v, v, v, v, v, v, v from nv order by id", -1, 0, 2), 0);
  std::int8_t i1 = 0;
  std::int16_t i2 = 0;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  float f4 = 0;
  double f8 = 0;
  unsigned char packed[4];
  char display[8];
  struct Def {
    void* buf;
    std::int32_t len, type, scale;
  } defs[] = {{&i1, 1, 3, -1}, {&i2, 2, 3, -1}, {&i4, 4, 3, -1},   {&i8, 8, 3, -1},
              {&f4, 4, 4, -1}, {&f8, 8, 4, -1}, {packed, 4, 7, 2}, {display, 8, 91, 2}};
  std::int16_t ind[8];
  std::uint16_t rlen[8], crc[8];
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(odefin(&cda, k + 1, static_cast<unsigned char*>(defs[k].buf), defs[k].len,
                     defs[k].type, defs[k].scale, &ind[k], nullptr, -1, -1, &rlen[k], &crc[k]),
              0)
        << "define " << k + 1 << ": " << cda.retcode;
  }
  ASSERT_EQ(oexec(&cda), 0) << cda.retcode;
  for (const Case& c : cases) {
    ofetch(&cda);
    const auto fits = [&](long long lo, long long hi) {
      return c.fits64 && c.whole >= lo && c.whole <= hi;
    };
    const bool fit[4] = {fits(INT8_MIN, INT8_MAX), fits(INT16_MIN, INT16_MAX),
                         fits(INT32_MIN, INT32_MAX), c.fits64};
    const long long got[4] = {i1, i2, i4, i8};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(crc[k], fit[k] ? 0 : 1455) << "case " << c.no << " width " << defs[k].len;
      if (fit[k]) {
        EXPECT_EQ(got[k], c.whole) << "case " << c.no << " width " << defs[k].len;
      }
    }
    EXPECT_EQ(crc[4], 0) << "case " << c.no;
    EXPECT_EQ(f4, std::strtof(c.v, nullptr)) << "case " << c.no;
    EXPECT_EQ(crc[5], 0) << "case " << c.no;
    EXPECT_EQ(f8, std::strtod(c.v, nullptr)) << "case " << c.no;
    if (c.display == nullptr) {
      EXPECT_EQ(crc[6], 1438) << "case " << c.no;
      EXPECT_EQ(crc[7], 1438) << "case " << c.no;
      continue;
    }
    EXPECT_EQ(crc[7], 0) << "case " << c.no;
    EXPECT_EQ(std::string(display, 8), c.display) << "case " << c.no;
    // The packed form: the same seven digits two to a byte, then the sign.
    const std::string d = std::string(c.display + 1) + (c.display[0] == '-' ? "\x0D" : "\x0C");
    unsigned char want[4];
    for (int b = 0; b < 4; ++b)
      want[b] = static_cast<unsigned char>((d[2 * b] & 0x0F) << 4 | (d[2 * b + 1] & 0x0F));
    EXPECT_EQ(crc[6], 0) << "case " << c.no;
    EXPECT_EQ(std::memcmp(packed, want, 4), 0) << "case " << c.no;
  }
  EXPECT_EQ(ofetch(&cda), OCI_V2_NO_DATA);
  // A row with a column that does not fit is reported with that column's error.
  ASSERT_EQ(oparse(&cda, "select v from nv where id = 5", -1, 0, 2), 0);
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(&i1), 1, 3, -1, &ind[0], nullptr, -1,
                   -1, &rlen[0], &crc[0]),
            0);
  ASSERT_EQ(oexec(&cda), 0);
  EXPECT_EQ(ofetch(&cda), -1455);
  EXPECT_EQ(cda.retcode, 1455);
  EXPECT_EQ(crc[0], 1455);
}

// Defining a column again in the middle of a result: every row comes once, in
// order, through the define in force when it is fetched.
TEST_F(OciServer, DefiningAgainMidResultLosesNoRow) {
  ASSERT_EQ(run("create table rd (id number, s varchar2(12))"), 0) << cda.retcode;
  for (int i = 1; i <= 50; ++i) {
    const std::string sql =
        "insert into rd values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
  }
  ASSERT_EQ(ocom(&lda), 0);
  struct Case {
    int no;
    int after;  // rows fetched before the second define
    std::int32_t type, len;
  };
  const Case cases[] = {
      {1, 1, OCI_T_STRING, 20},   // same type, larger buffer: the rows held are carried over
      {2, 1, OCI_T_STRING, 2},    // same type, smaller buffer: cut as the new define says
      {3, 1, 3, 4},               // another type: received again
      {4, 0, 3, 4},               // before the first fetch
      {5, 19, 3, 8},              // at the end of the first batch
      {6, 20, OCI_T_STRING, 20},  // just after it
      {7, 37, 3, 2},
      {8, 50, OCI_T_STRING, 20},  // after the last row
  };
  for (const Case& c : cases) {
    ASSERT_EQ(oparse(&cda, "select id, s from rd order by id", -1, 0, 2), 0);
    char id[8] = {}, sbuf[24] = {};
    std::int16_t iid = 0, is = 0;
    std::uint16_t lid = 0, ls = 0, cid = 0, cs = 0;
    ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1,
                     &iid, nullptr, -1, -1, &lid, &cid),
              0);
    ASSERT_EQ(odefin(&cda, 2, reinterpret_cast<unsigned char*>(sbuf), 12, OCI_T_STRING, -1, &is,
                     nullptr, -1, -1, &ls, &cs),
              0);
    ASSERT_EQ(oexec(&cda), 0) << cda.retcode;
    int row = 0;
    for (; row < c.after; ++row) {
      ASSERT_EQ(ofetch(&cda), 0) << "case " << c.no << " row " << row + 1;
      EXPECT_STREQ(id, std::to_string(row + 1).c_str()) << "case " << c.no;
    }
    char big[24] = {};
    std::int64_t n8 = 0;
    std::int32_t n4 = 0;
    std::int16_t n2 = 0;
    void* buf = c.type == OCI_T_STRING ? static_cast<void*>(big)
                : c.len == 8           ? static_cast<void*>(&n8)
                : c.len == 4           ? static_cast<void*>(&n4)
                                       : static_cast<void*>(&n2);
    ASSERT_EQ(odefin(&cda, 1, static_cast<unsigned char*>(buf), c.len, c.type, -1, &iid, nullptr,
                     -1, -1, &lid, &cid),
              0)
        << "case " << c.no;
    for (; row < 50; ++row) {
      const int rc = ofetch(&cda);
      const std::string want = std::to_string(row + 1);
      const std::string got = c.type == OCI_T_STRING ? std::string(big)
                              : c.len == 8           ? std::to_string(n8)
                              : c.len == 4           ? std::to_string(n4)
                                                     : std::to_string(n2);
      if (c.type == OCI_T_STRING && want.size() + 1 > static_cast<std::size_t>(c.len)) {
        EXPECT_EQ(rc, OCI_V2_TRUNCATED) << "case " << c.no << " row " << row + 1;
        EXPECT_EQ(iid, static_cast<std::int16_t>(want.size() + 1)) << "case " << c.no;
        EXPECT_EQ(got, want.substr(0, static_cast<std::size_t>(c.len) - 1))
            << "case " << c.no << " row " << row + 1;
      } else {
        ASSERT_EQ(rc, 0) << "case " << c.no << " row " << row + 1 << ": " << cda.retcode;
        EXPECT_EQ(got, want) << "case " << c.no << " row " << row + 1;
      }
      EXPECT_EQ(std::string(sbuf), "row " + want) << "case " << c.no << " row " << row + 1;
      EXPECT_EQ(cda.rowcount, static_cast<std::uint32_t>(row + 1)) << "case " << c.no;
    }
    EXPECT_EQ(ofetch(&cda), OCI_V2_NO_DATA) << "case " << c.no;
    EXPECT_EQ(cda.rowcount, 50u) << "case " << c.no;
  }
}

// The server reads a query's next batch while the client takes in the one
// before it. Whatever the caller does between two fetches (defines a column
// again, changes the date format through another cursor, runs another query,
// parses the statement again), every row comes once, in order, as the defines
// and the format of the moment make it. The table is larger than three
// batches (a batch is at most 1000 rows), and its text is not all ASCII.
TEST_F(OciServer, RowsReadAheadMeetWhateverTheCallerDoesNext) {
  constexpr int kRows = 4500;
  // A fetch asks for as many rows as fit 64 KiB at its defines' widths (each
  // define's size and 8 bytes), at most 1000: here an id of 12, two texts of 40.
  constexpr int kBatch = 65536 / ((12 + 8) + (40 + 8) + (40 + 8));
  ASSERT_EQ(run("create table ra (id number(6), s varchar2(30), d date)"), 0) << cda.retcode;
  const auto text_of = [](int id) { return std::to_string(id) + " zeile \xC3\xA4"; };
  const auto date_of = [](int id, bool dmy) {
    char b[32];
    const int y = 2000 + id / 400, m = 1 + id / 28 % 12, d = 1 + id % 28;
    const int hh = id % 24, mi = id % 60, ss = id * 7 % 60;
    if (dmy)
      std::snprintf(b, sizeof b, "%02d.%02d.%04d %02d:%02d:%02d", d, m, y, hh, mi, ss);
    else
      std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, mi, ss);
    return std::string(b);
  };
  for (int from = 1; from <= kRows; from += 500) {
    std::string sql = "insert into ra values ";
    for (int id = from; id < from + 500; ++id)
      sql += (id > from ? ", (" : "(") + std::to_string(id) + ", '" + text_of(id) + "', to_date('" +
             date_of(id, false) + "', 'YYYY-MM-DD HH24:MI:SS'))";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
  }
  ASSERT_EQ(ocom(&lda), 0);

  enum Change { kIdAsInteger, kShorterText, kDateFormat, kOtherQuery, kParseAgain };
  struct Case {
    int no;
    int after;  // rows fetched before the change
    Change change;
  };
  const Case cases[] = {
      {1, 1, kIdAsInteger},          {2, kBatch, kIdAsInteger}, {3, kBatch + 1, kShorterText},
      {4, 2999, kShorterText},       {5, 1, kDateFormat},       {6, kBatch + 1, kDateFormat},
      {7, 2000, kDateFormat},        {8, 1001, kOtherQuery},    {9, 1500, kParseAgain},
      {10, kRows - 1, kIdAsInteger},
  };
  oci_cda other{};
  ASSERT_EQ(oopen(&other, &lda, nullptr, -1, -1, nullptr, -1), 0) << other.retcode;
  const auto on_other = [&](const char* sql) {
    ASSERT_EQ(oparse(&other, sql, -1, 0, 2), 0) << other.retcode;
    ASSERT_EQ(oexec(&other), 0) << other.retcode;
  };
  for (const Case& c : cases) {
    on_other("alter session set nls_date_format = 'YYYY-MM-DD HH24:MI:SS'");
    char id[12] = {}, sbuf[40] = {}, dbuf[40] = {};
    std::int32_t n4 = 0;
    std::int16_t ind[3] = {};
    std::uint16_t len[3] = {}, rc[3] = {};
    const auto define = [&](int pos, void* buf, std::int32_t size, std::int32_t type) {
      const auto i = static_cast<std::size_t>(pos - 1);
      return odefin(&cda, pos, static_cast<unsigned char*>(buf), size, type, -1, &ind[i], nullptr,
                    -1, -1, &len[i], &rc[i]);
    };
    const auto start = [&] {
      ASSERT_EQ(oparse(&cda, "select id, s, d from ra order by id", -1, 0, 2), 0);
      ASSERT_EQ(define(1, id, sizeof id, OCI_T_STRING), 0);
      ASSERT_EQ(define(2, sbuf, sizeof sbuf, OCI_T_STRING), 0);
      ASSERT_EQ(define(3, dbuf, sizeof dbuf, OCI_T_STRING), 0);
      ASSERT_EQ(oexec(&cda), 0) << cda.retcode;
    };
    start();
    bool as_int = false, shorter = false, dmy = false, changed = false;
    int row = 0;
    for (;;) {
      if (row == c.after && !changed) {
        changed = true;
        switch (c.change) {
          case kIdAsInteger:
            ASSERT_EQ(define(1, &n4, sizeof n4, 3), 0);
            as_int = true;
            break;
          case kShorterText:
            ASSERT_EQ(define(2, sbuf, 8, OCI_T_STRING), 0);
            shorter = true;
            break;
          case kDateFormat:
            on_other("alter session set nls_date_format = 'DD.MM.YYYY HH24:MI:SS'");
            dmy = true;
            break;
          case kOtherQuery: {
            ASSERT_EQ(oparse(&other, "select count(*) from ra where id > 10", -1, 0, 2), 0);
            char n[12] = {};
            ASSERT_EQ(odefin(&other, 1, reinterpret_cast<unsigned char*>(n), sizeof n, OCI_T_STRING,
                             -1, nullptr, nullptr, -1, -1, nullptr, nullptr),
                      0);
            ASSERT_EQ(oexec(&other), 0);
            ASSERT_EQ(ofetch(&other), 0) << other.retcode;
            EXPECT_STREQ(n, std::to_string(kRows - 10).c_str());
            break;
          }
          case kParseAgain:
            start();
            row = 0;
            break;
        }
      }
      const int got = ofetch(&cda);
      if (got == OCI_V2_NO_DATA) break;
      ++row;
      const std::string text = text_of(row);
      ASSERT_EQ(got, shorter && text.size() > 7 ? OCI_V2_TRUNCATED : 0)
          << "case " << c.no << " row " << row << ": " << cda.retcode;
      EXPECT_EQ(as_int ? std::to_string(n4) : std::string(id), std::to_string(row))
          << "case " << c.no << " row " << row;
      EXPECT_EQ(std::string(sbuf), shorter ? text.substr(0, 7) : text)
          << "case " << c.no << " row " << row;
      // Rows the client had before the change may show the format before it:
      // those of the batch of row `after` and of the one it asked for ahead.
      // Every row it asked for after the change shows the new one.
      const std::string old_form = date_of(row, false), new_form = date_of(row, true);
      if (!dmy || row <= c.after)
        EXPECT_EQ(std::string(dbuf), old_form) << "case " << c.no << " row " << row;
      else if (row > (c.after / kBatch + 2) * kBatch)
        EXPECT_EQ(std::string(dbuf), new_form) << "case " << c.no << " row " << row;
      else
        EXPECT_TRUE(dbuf == old_form || dbuf == new_form)
            << "case " << c.no << " row " << row << ": " << dbuf;
      EXPECT_EQ(cda.rowcount, static_cast<std::uint32_t>(row)) << "case " << c.no;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(row, kRows) << "case " << c.no;
    EXPECT_EQ(cda.rowcount, static_cast<std::uint32_t>(kRows)) << "case " << c.no;
  }
  EXPECT_EQ(oclose(&other), 0);
}

// A query that fails on a row far into its result, in a batch the server
// read ahead: the rows before it come, then the error, as when nothing is
// read ahead.
TEST_F(OciServer, AnErrorInARowReadAheadComesAfterTheRowsBeforeIt) {
  ASSERT_EQ(run("create table re (id number(6), t varchar2(10))"), 0) << cda.retcode;
  for (int from = 1; from <= 3000; from += 500) {
    std::string sql = "insert into re values ";
    for (int id = from; id < from + 500; ++id)
      sql += (id > from ? ", (" : "(") + std::to_string(id) + ", '" +
             (id == 2500 ? std::string("x") : std::to_string(id)) + "')";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
  }
  ASSERT_EQ(ocom(&lda), 0);
  // In the order the rows went in, so that the failing row is reached by
  // the fetch and not by a sort before the first row.
  ASSERT_EQ(oparse(&cda, "select id, to_number(t) from re", -1, 0, 2), 0);
  char id[12] = {}, n[12] = {};
  ASSERT_EQ(odefin(&cda, 1, reinterpret_cast<unsigned char*>(id), sizeof id, OCI_T_STRING, -1,
                   nullptr, nullptr, -1, -1, nullptr, nullptr),
            0);
  ASSERT_EQ(odefin(&cda, 2, reinterpret_cast<unsigned char*>(n), sizeof n, OCI_T_STRING, -1,
                   nullptr, nullptr, -1, -1, nullptr, nullptr),
            0);
  ASSERT_EQ(oexec(&cda), 0) << cda.retcode;
  int row = 0;
  while (ofetch(&cda) == 0) {
    ++row;
    ASSERT_EQ(std::string(id), std::to_string(row));
    ASSERT_EQ(std::string(n), std::to_string(row));
  }
  EXPECT_EQ(row, 2499);
  EXPECT_EQ(cda.retcode, 1722);
  EXPECT_EQ(cda.rowcount, 2499u);
}

// A deferred parse goes to the server with its execute, in one call. The record it
// leaves is the one that a parse and an execute sent apart leave, for statements that
// succeed, that fail to parse (with their error's position) and that fail to run.
TEST_F(OciServer, DeferredParseLeavesWhatParseAndExecuteLeave) {
  ASSERT_EQ(run("create table dp (id number primary key, s varchar2(20))"), 0) << cda.retcode;
  ASSERT_EQ(run("insert into dp values (1, 'one')"), 0) << cda.retcode;
  ASSERT_EQ(run("insert into dp values (2, 'two')"), 0) << cda.retcode;
  ASSERT_EQ(ocom(&lda), 0);
  struct Outcome {
    int rc;
    std::uint16_t retcode, fntype, parse_offset;
    std::uint32_t rowcount;
    bool operator==(const Outcome&) const = default;
  };
  const auto outcome = [&](int rc) {
    return Outcome{rc, cda.retcode, cda.fntype, cda.parse_offset, cda.rowcount};
  };
  const char* cases[] = {
      "insert into dp values (3, 'drei')",
      "insert into dp values (4, 'Grüße, 東京')",  // text beyond ASCII
      "update dp set s = 'x' where id <= 2",
      "update dp set s = 'x' where id > 99",
      "delete from dp where id = 1",
      "insert into dp values (1, 'again')",  // runs and breaks the key
      "insert into dp values (5, 'much too long for the column')",
      "insert into nosuch values (1)",      // no such table
      "insert into dp values (1, 'x'",      // cut short
      "update dp set s = 'x' wher id = 1",  // a misspelt word in the middle
      "insert dp values (1)",
      "create table dp2 (n number)",
      "commit",
  };
  for (const char* sql : cases) {
    ASSERT_EQ(orol(&lda), 0);
    int rc = oparse(&cda, sql, -1, 0, 2);
    if (rc == 0) rc = oexec(&cda);
    const Outcome apart = outcome(rc);
    ASSERT_EQ(orol(&lda), 0);
    // The create table and commit of the first run are undone by hand.
    if (apart.rc == 0 && std::strncmp(sql, "create", 6) == 0) {
      ASSERT_EQ(run("drop table dp2"), 0);
    }
    rc = oparse(&cda, sql, -1, 1, 2);
    EXPECT_EQ(rc, 0) << sql;
    rc = oexec(&cda);
    EXPECT_EQ(outcome(rc), apart) << sql << ": " << apart.retcode << " vs " << cda.retcode;
  }
  ASSERT_EQ(orol(&lda), 0);
}

// A cursor whose queries run with their parse (ocitextrows) and one whose queries
// are parsed and executed apart leave the same records after every call and fetch
// the same values, indicators, lengths and codes: rows that fit, rows cut to
// small buffers (in the middle of a character beyond ASCII), no rows, failures at
// parse, execute and a row, integer defines (the query runs again under them),
// and more rows than one reply carries.
TEST_F(OciServer, QueriesRunWithTheirParseLeaveWhatTheyLeaveApart) {
  ASSERT_EQ(run("create table dq (id number primary key, name varchar2(20), d date, "
                "amt number(10,2), big varchar2(400))"),
            0)
      << cda.retcode;
  for (int i = 1; i <= 300; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = i == 2 ? "'Grüße, 東京'" : i % 7 == 0 ? "null" : "'" + n + "'";
    const std::string sql = "insert into dq values (" + n + ", " + name +
                            ", '2024-03-17 14:05:09', " + n + ".25, '" + std::string(300, 'b') + n +
                            "')";
    ASSERT_EQ(run(sql.c_str()), 0) << cda.retcode;
  }
  ASSERT_EQ(ocom(&lda), 0);
  oci_cda early{};
  ASSERT_EQ(oopen(&early, &lda, nullptr, -1, -1, nullptr, -1), 0) << early.retcode;
  ASSERT_EQ(ocitextrows(&early), 0);
  struct Case {
    int no;
    const char* sql;
    std::int32_t width;  // of each define; 0: an integer
    const char* has;     // a part of the transcript
  };
  const Case cases[] = {
      {1, "select id, name, d, amt from dq where id <= 3 order by id", 60, "Grüße, 東京"},
      {2, "select id, name, d, amt from dq where id <= 3 order by id", 5, " 1406 Gr\xc3"},
      {3, "select id, name from dq where id > 1000", 60, "fetch 4 1403 4 0 0"},
      {4, "select id frm dq", 60, "describe -"},
      {5, "select :1 from dual", 60, "execute -1008 1008"},
      {6, "select id, to_number(name) from dq where id < 4 order by id", 60, "fetch -"},
      {7, "select id, amt from dq where id <= 3 order by id", 0, "[0 8 0 3]"},
      {8, "select id, big, name from dq order by id", 400, "fetch 4 1403 4 300 0"},
      {9, "select id, big from dq order by id", 40, "fetch 4 1403 4 300 0"},
  };
  // Every call's return and record, and every value fetched.
  const auto transcript = [](oci_cda* c, const Case& k) {
    std::ostringstream t;
    const auto rec = [&](const char* what, int rc) {
      t << what << " " << rc << " " << c->retcode << " " << c->fntype << " " << c->rowcount << " "
        << c->parse_offset << "\n";
      return rc;
    };
    if (rec("parse", oparse(c, k.sql, -1, 1, 2)) != 0) return t.str();
    char val[8][401];
    std::int64_t num[8];
    std::int16_t ind[8];
    std::uint16_t len[8], code[8];
    int n = 0;
    for (; n < 8; ++n) {
      std::int32_t size = 0, namel = 30;
      std::int16_t type = 0;
      char name[30];
      const int rc =
          odescr(c, n + 1, &size, &type, name, &namel, nullptr, nullptr, nullptr, nullptr);
      rec("describe", rc);
      if (rc != 0) break;
      t << std::string(name, static_cast<std::size_t>(namel)) << " " << size << " " << type << "\n";
      auto* buf = k.width ? reinterpret_cast<unsigned char*>(val[n])
                          : reinterpret_cast<unsigned char*>(&num[n]);
      rec("define", odefin(c, n + 1, buf, k.width ? k.width : 8, k.width ? OCI_T_STRING : 3, -1,
                           &ind[n], nullptr, -1, -1, &len[n], &code[n]));
    }
    if (rec("execute", oexec(c)) != 0) return t.str();
    for (int row = 0; row < 400; ++row) {
      const int rc = rec("fetch", ofetch(c));
      if (rc != 0 && c->retcode != 1405 && c->retcode != 1406) break;
      for (int i = 0; i < n; ++i) {
        t << " [" << ind[i] << " " << len[i] << " " << code[i] << " ";
        if (k.width)
          t << std::string(val[i],
                           std::min<std::size_t>(len[i], static_cast<std::size_t>(k.width)));
        else
          t << num[i];
        t << "]";
      }
      t << "\n";
    }
    return t.str();
  };
  for (const Case& k : cases) {
    const std::string apart = transcript(&cda, k);
    EXPECT_EQ(transcript(&early, k), apart) << "case " << k.no;
    EXPECT_NE(apart.find(k.has), std::string::npos) << "case " << k.no << "\n" << apart;
  }
  EXPECT_EQ(oclose(&early), 0);
}

TEST(OciServerLogon, WrongPasswordAndUnknownUser) {
  srvtest::Server s;
  setenv("ARDEN_HOME", redori::test::home_path().c_str(), 1);
  const std::string conn = "127.0.0.1:" + std::to_string(s.port());
  for (const char* pw : {"wrong", "TIGER2"}) {
    oci_lda lda{};
    unsigned char hda[OCI_HDA_SIZE]{};
    EXPECT_EQ(olog(&lda, hda, "scott", -1, pw, -1, conn.c_str(), -1, 0), -1017) << pw;
    EXPECT_EQ(lda.retcode, 1017);
  }
  // The password's letter case does not matter to the verifier.
  oci_lda lda{};
  unsigned char hda[OCI_HDA_SIZE]{};
  ASSERT_EQ(olog(&lda, hda, "SCOTT", -1, "TIGER", -1, conn.c_str(), -1, 0), 0);
  EXPECT_EQ(ologof(&lda), 0);
}

}  // namespace
