#include "oci/oci.h"

#include <gtest/gtest.h>
TEST(OciGuard, ClearedCursor) {
  oci_cda c{};
  EXPECT_EQ(ofetch(&c), -1001);
}
