// The legacy calls end to end: this process's client library against the
// real redori-server on loopback (open, parse, describe, define, execute,
// fetch, LONG pieces, cancel, close, commit, rollback, logoff).
#include <gtest/gtest.h>

#include <cstring>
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
