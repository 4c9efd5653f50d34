// The offline call interface answers the way a library that cannot reach any
// database does, with the outcome recorded in the LDA and CDA.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "oci/oci.h"

namespace {

TEST(OciOffline, LogonFailsWithCannotResolve) {
  EXPECT_EQ(opinit(1), 0);
  oci_lda lda{};
  // Filling the reserved bytes with 0x5a lets the loop at the end show that a failed logon leaves
  // them as they were while it clears rowcount.
  std::memset(lda.reserved, 0x5a, sizeof lda.reserved);
  lda.rowcount = 77;  // a leftover that the logon clears
  unsigned char hda[OCI_HDA_SIZE] = {};
  // The offline library resolves no connect string, so the logon returns -12154. The LDA gets the
  // positive code in retcode, the negative one in v2rc, and the hda pointer in host_ctx.
  EXPECT_EQ(olog(&lda, hda, "scott", -1, "tiger", -1, "db", -1, 0), -12154);
  EXPECT_EQ(lda.retcode, 12154);
  EXPECT_EQ(lda.v2rc, -12154);
  EXPECT_EQ(lda.host_ctx, hda);
  // A check of 0 marks the LDA as not logged on, so later calls on it are refused.
  EXPECT_EQ(lda.check, 0);
  EXPECT_EQ(lda.logon_state, OCI_LOGON_NONE);
  EXPECT_EQ(lda.rowcount, 0u);
  for (unsigned char b : lda.reserved) EXPECT_EQ(b, 0x5a);
}

TEST(OciOffline, CallsOnClearedRecordsFailWith1001) {
  unsigned char buf[16];
  std::int16_t ind;
  std::uint16_t rlen, rcode;
  std::uint32_t lrlen;
  std::int32_t size, nlen = 16, dsize;
  std::int16_t type, prec, scale, nullok;
  char name[16];
  struct Case {
    const char* call;
    std::function<int(oci_cda*)> run;
  };
  const Case cases[] = {
      {"oparse", [](oci_cda* c) { return oparse(c, "SELECT 1", -1, 0, 2); }},
      {"oexec", [](oci_cda* c) { return oexec(c); }},
      {"odescr",
       [&](oci_cda* c) {
         return odescr(c, 1, &size, &type, name, &nlen, &dsize, &prec, &scale, &nullok);
       }},
      {"odefin",
       [&](oci_cda* c) {
         return odefin(c, 1, buf, 16, OCI_T_STRING, -1, &ind, nullptr, -1, -1, &rlen, &rcode);
       }},
      {"ofetch", [](oci_cda* c) { return ofetch(c); }},
      {"oflng", [&](oci_cda* c) { return oflng(c, 1, buf, 16, OCI_T_LONG, &lrlen, 0); }},
      {"ocan", [](oci_cda* c) { return ocan(c); }},
      {"oclose", [](oci_cda* c) { return oclose(c); }},
      {"ocom", [](oci_lda* l) { return ocom(l); }},
      {"orol", [](oci_lda* l) { return orol(l); }},
      {"ologof", [](oci_lda* l) { return ologof(l); }},
  };
  for (const Case& c : cases) {
    // A value-initialized record has check 0; each call in the table must refuse it with -1001,
    // leaving 1001 in retcode and check still 0.
    oci_record r{};
    r.os_error = 5;
    EXPECT_EQ(c.run(&r), -1001) << c.call;
    EXPECT_EQ(r.retcode, 1001) << c.call;
    EXPECT_EQ(r.v2rc, -1001) << c.call;
    EXPECT_EQ(r.check, 0) << c.call;
  }
}

TEST(OciOffline, OpenWithoutLogon) {
  oci_lda lda{};
  oci_cda cda{};
  unsigned char hda[OCI_HDA_SIZE] = {};
  // Even an empty connect string fails with 12154, so the LDA ends up with no logon behind it.
  olog(&lda, hda, "u", -1, "p", -1, "", -1, 0);
  // The refusal is written to the CDA as 1012; the LDA keeps its earlier code.
  EXPECT_EQ(oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1), -1012);
  EXPECT_EQ(cda.retcode, 1012);
  EXPECT_EQ(cda.check, 0);
  EXPECT_EQ(lda.retcode, 12154);  // untouched
}

}  // namespace
