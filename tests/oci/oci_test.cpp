// The legacy calls over the real user program interface and a scripted
// peer: the record guards, the code translations, the status copy and the
// packed-decimal formats.
#include "oci/oci.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../upi/upi_peer.h"

namespace {

// Adds a logon record and a cursor record to the Upi fixture, whose scripted peer p answers the
// calls these tests make.
class Oci : public Upi {
 protected:
  // Both records start zeroed, so every guard sees them as cleared until olog and oopen fill them.
  oci_lda lda{};
  oci_cda cda{};

  // Scripts the logon replies, logs on and opens the cursor, then clears p.requests so later
  // checks on the request list see only the test's own traffic.
  void olog_ok() {
    script_logon();
    ASSERT_EQ(olog(&lda, hda, "scott", -1, "tiger", -1, "db", -1, 0), 0);
    ASSERT_EQ(oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1), 0);
    p.requests.clear();
  }
};

TEST(OciGuard, ClearedRecordsNeverReachTheInterface) {
  oci_cda cda{};
  oci_lda lda{};
  std::int32_t size = 0;
  std::uint32_t got = 0;
  unsigned char b[8];
  // The first eight calls take the cursor record and the last three the logon record; the loop
  // below relies on that split.
  const std::function<int()> calls[] = {
      [&] { return oparse(&cda, "select 1 from dual", -1, 0, 2); },
      [&] { return oexec(&cda); },
      [&] {
        return odescr(&cda, 1, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
      },
      [&] {
        return odefin(&cda, 1, b, 8, OCI_T_STRING, -1, nullptr, nullptr, -1, -1, nullptr, nullptr);
      },
      [&] { return ofetch(&cda); },
      [&] { return oflng(&cda, 1, b, 8, OCI_T_LONG, &got, 0); },
      [&] { return ocan(&cda); },
      [&] { return oclose(&cda); },
      [&] { return ocom(&lda); },
      [&] { return orol(&lda); },
      [&] { return ologof(&lda); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    // The return is the v2 code, the negative of retcode: 1001 comes back as -1001, as the
    // translation table below also shows.
    EXPECT_EQ(calls[i](), -1001);
    // Indices 0 to 7 are the cursor calls and 8 to 10 the logon calls, so the error is looked for
    // in the record each call was given.
    const oci_record& r = i < 8 ? cda : lda;
    EXPECT_EQ(r.retcode, 1001);
    EXPECT_EQ(r.v2rc, -1001);
  }
  // A cursor bound elsewhere may be used although it was never opened here:
  // the call goes on to the interface, which knows no logon.
  cda.cursor_flags = OCI_CF_FOREIGN;
  // The flag only lets the fetch past the guard, and the interface's 3114 comes back as -3114.
  EXPECT_EQ(ofetch(&cda), -3114);
  EXPECT_EQ(cda.retcode, 3114);
}

// With logon_state zero, oopen fails with 1012 on the cursor record; with the state set but no
// check word, it fails with 1001 on the logon record instead.
TEST(OciGuard, OpenNeedsAPreparedLogon) {
  oci_lda lda{};
  oci_cda cda{};
  EXPECT_EQ(oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1), -1012);
  EXPECT_EQ(cda.retcode, 1012);
  lda.logon_state = OCI_LOGON_DONE;  // but not logged on
  cda = {};
  EXPECT_EQ(oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1), -1001);
  EXPECT_EQ(lda.retcode, 1001);
  EXPECT_EQ(cda.retcode, 0);  // the cursor record is untouched
}

TEST_F(Oci, FailedLogonRecordsTheError) {
  // The peer answers the logon's three requests in order, and the last answer is error 1017.
  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(errmsg(1017));
  EXPECT_EQ(olog(&lda, hda, "scott", -1, "wrong", -1, "db", -1, 0), -1017);
  EXPECT_EQ(lda.retcode, 1017);
  // Without the check word the record counts as cleared, so the later commit is refused by the
  // guard with -1001, although host_ctx was already set.
  EXPECT_NE(lda.check, OCI_LDA_CHECK);
  EXPECT_EQ(lda.host_ctx, hda);
  EXPECT_EQ(ocom(&lda), -1001);
}

TEST_F(Oci, QueryThroughTheLegacyCalls) {
  olog_ok();
  EXPECT_EQ(lda.check, OCI_LDA_CHECK);
  EXPECT_EQ(lda.logon_state, OCI_LOGON_DONE);
  EXPECT_EQ(cda.check, OCI_CDA_CHECK);
  // fncode follows the last call: 14 after open, 54 after parse, 4 after execute and 12 after
  // fetch.
  EXPECT_EQ(cda.fncode, 14);

  bytes pr = parse_reply({{1, 1, 5, 0, 0, "S"}});
  // The parse reply's own closing ok message is cut off so that endmsg can close the reply
  // instead.
  pr.resize(pr.size() - okmsg().size());
  p.reply(msg().raw(pr).raw(endmsg(0, 0, 3)));
  ASSERT_EQ(oparse(&cda, "select s from t", -1, 0, 2), 0);
  EXPECT_EQ(cda.fntype, OCI_FT_SELECT);
  EXPECT_EQ(cda.fncode, 54);

  std::int32_t size = 0, namel = 4, disp = 0;
  std::int16_t type = 0;
  // namel goes in as the buffer size 4 and comes back as 1, the length of the column name "S".
  char name[4];
  ASSERT_EQ(odescr(&cda, 1, &size, &type, name, &namel, &disp, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(namel, 1);
  // The statement has one column, so asking for column 2 ends the list with retcode 1007.
  EXPECT_EQ(odescr(&cda, 2, &size, &type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            OCI_V2_END_OF_LIST);
  EXPECT_EQ(cda.retcode, 1007);

  ASSERT_EQ(odefin(&cda, 1, buf, 5, OCI_T_STRING, -1, &ind, nullptr, -1, -1, nullptr, nullptr), 0);
  p.reply(endmsg(0, 0, 3));
  ASSERT_EQ(oexec(&cda), 0);
  EXPECT_EQ(cda.fncode, 4);

  // Three fetches consume this reply: a row "a", a null row, then 1403 for no more data.
  p.reply(msg().raw(rowmsg("a")).raw(rowmsg(nullptr)).raw(errmsg(1403, 2)));
  EXPECT_EQ(ofetch(&cda), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "a");
  // A null column gives 1405, reported as OCI_V2_NULL_VALUE, and sets the indicator to -1.
  EXPECT_EQ(ofetch(&cda), OCI_V2_NULL_VALUE);
  EXPECT_EQ(cda.retcode, 1405);
  EXPECT_EQ(ind, -1);
  EXPECT_EQ(ofetch(&cda), OCI_V2_NO_DATA);
  EXPECT_EQ(cda.retcode, 1403);
  // Only the two rows delivered are counted; the 1403 adds none.
  EXPECT_EQ(cda.rowcount, 2u);
  EXPECT_EQ(cda.fncode, 12);
}

TEST_F(Oci, InsertCountsItsRow) {
  olog_ok();
  // An empty column list describes a statement with no select items.
  bytes pr = parse_reply({});
  pr.resize(pr.size() - okmsg().size());
  p.reply(msg().raw(pr).raw(endmsg(0, 0, 2)));
  ASSERT_EQ(oparse(&cda, "insert into t values (1)", -1, 0, 2), 0);
  p.reply(endmsg(0, 1, 2));
  ASSERT_EQ(oexec(&cda), 0);
  EXPECT_EQ(cda.rowcount, 1u);
  EXPECT_EQ(cda.fntype, OCI_FT_INSERT);
  p.reply(okmsg());
  EXPECT_EQ(ocom(&lda), 0);
  // Only the first two bytes of the commit request are checked, because the third is copied from
  // the request itself.
  EXPECT_EQ(p.requests.back(), (bytes{3, 14, p.requests.back()[2]}));
}

// odefin checks each length and scale itself and answers 1457 without sending anything to the
// peer.
TEST_F(Oci, PackedDecimalFormatsOutOfRange) {
  olog_ok();
  struct Case {
    int type, len, scale;
  };
  // Precision 2 * 50 - 1 = 99 is the largest for type 7; a display buffer holds
  // a sign and the digits, so 101 bytes (precision 100) and 1 byte (0) are out.
  const Case bad[] = {{7, 51, 0}, {7, 0, 0}, {91, 101, 0}, {91, 1, 0}, {91, 4, 100}, {7, 4, -100}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(
        odefin(&cda, 1, buf, c.len, c.type, c.scale, nullptr, nullptr, -1, -1, nullptr, nullptr),
        -1457);
    EXPECT_EQ(cda.retcode, 1457);
  }
  EXPECT_TRUE(p.requests.empty());
}

TEST_F(Oci, FailedCloseKeepsTheCursorOpen) {
  olog_ok();
  p.reply(errmsg(1013));
  EXPECT_EQ(oclose(&cda), -1013);
  EXPECT_EQ(cda.check, OCI_CDA_CHECK);
  p.reply(okmsg());
  EXPECT_EQ(oclose(&cda), 0);
  EXPECT_EQ(cda.check, 0);
  EXPECT_EQ(ofetch(&cda), -1001);
  p.reply(okmsg());
  EXPECT_EQ(ologof(&lda), 0);
  EXPECT_EQ(lda.check, 0);
  EXPECT_EQ(lda.host_ctx, nullptr);
}

TEST(OciCodes, TranslationTable) {
  const std::pair<int, int> t[] = {{0, 0},        {1, -9},      {1006, -605}, {1007, -303},
                                   {1403, 4},     {1405, 2},    {1406, 3},    {1001, -1001},
                                   {3113, -3113}, {1017, -1017}};
  // oci_v2_code maps an error number to its v2 code, for example 1403 to 4 and 1007 to -303;
  // numbers not given their own code come back negated, as 3113 becomes -3113.
  for (auto [err, v2] : t) EXPECT_EQ(oci_v2_code(err), v2) << err;
}

}  // namespace
