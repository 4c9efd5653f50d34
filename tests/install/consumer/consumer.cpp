// Logs on through the legacy calls with the connect string given, runs one
// query and prints what it fetched, or the error number of the call that failed.
#include <cstdio>

#include "oci.h"

namespace {

int fail(const char* call, const oci_record& rec) {
  std::printf("%s failed: %u\n", call, static_cast<unsigned>(rec.retcode));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consumer USER PASSWORD CONNECT\n");
    return 2;
  }
  oci_lda lda{};
  oci_cda cda{};
  unsigned char hda[OCI_HDA_SIZE] = {};
  if (opinit(1) != 0) {
    std::printf("opinit failed\n");
    return 1;
  }
  if (olog(&lda, hda, argv[1], -1, argv[2], -1, argv[3], -1, 0) != 0) return fail("olog", lda);
  if (oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1) != 0) return fail("oopen", cda);
  const char* sql = "SELECT 'fetched ' || dummy FROM dual";
  if (oparse(&cda, sql, -1, 0, 2) != 0) return fail("oparse", cda);
  char value[64] = {};
  std::int16_t indicator = 0;
  if (odefin(&cda, 1, reinterpret_cast<unsigned char*>(value), sizeof value, OCI_T_STRING, -1,
             &indicator, nullptr, -1, -1, nullptr, nullptr) != 0)
    return fail("odefin", cda);
  if (oexec(&cda) != 0) return fail("oexec", cda);
  if (ofetch(&cda) != 0) return fail("ofetch", cda);
  std::printf("%s\n", value);
  oclose(&cda);
  ologof(&lda);
  return 0;
}
