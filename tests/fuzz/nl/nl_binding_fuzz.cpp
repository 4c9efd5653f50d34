// Parses arbitrary bytes as an NV binding; whatever parses must write back
// to exactly the size it reports, and its paths and copies must hold up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/nl/nl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  nlnvnode* tree = nullptr;
  nlnverr err{};
  int r = nlnvcrb(text, size, &tree, &err);
  if (r != 0) {
    if (r == NLNVE_SYNTAX && err.offset > size) std::abort();
    return 0;
  }
  std::size_t len = 0;
  if (nlnvszs(tree, &len) != 0) std::abort();
  std::string out(len, '\0');
  std::size_t written = 0;
  if (nlnvcrs(tree, out.data(), out.size(), &written) != 0 || written != len) std::abort();
  if (len > 0 && nlnvcrs(tree, out.data(), len - 1, &written) != NLNVE_BUFSMALL) std::abort();

  // The input doubles as a path into its own tree.
  nlnvnode* found = nullptr;
  if (nlnvfbp(tree, text, size, &found, &err) == 0 && found != tree) {
    nlnvibb(found, tree);  // linked: inserts a copy
    nlnvdeb(found);
  }
  nlnvlkn(tree, text, size);
  nlnvdeb(tree);
  return 0;
}
