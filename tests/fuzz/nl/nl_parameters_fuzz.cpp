// Reads arbitrary bytes as a parameter file and asks the getters about the
// names the seeds use. Inputs that include other files are skipped: the
// fuzzer must not wander the file system.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/nl/nl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("ifile") != std::string::npos) return 0;

  nlepctx e{};
  nlpatab* tab = nullptr;
  if (nlpains(&e, &tab, nullptr, nullptr, 0) != 0) std::abort();
  nlpaparse(&e, tab, text.data(), text.size(), "fuzz");
  for (const char* name : {"a", "b", "l", "names.directory_path"}) {
    std::size_t nl = std::char_traits<char>::length(name);
    std::size_t count = 0;
    int rc = nlpagvc(&e, tab, name, nl, &count);
    for (std::size_t i = 0; i <= count + 1; ++i) {
      const char* v = nullptr;
      std::size_t vl = 0;
      int r = nlpagsp(&e, tab, name, nl, i, &v, &vl);
      if (r == 0 && v[vl] != '\0') std::abort();
      if (rc == 0 && i >= 1 && i <= count && r != 0) std::abort();
    }
    bool b = false;
    long l = 0;
    nlpagbp(&e, tab, name, nl, &b);
    nlpagip(&e, tab, name, nl, &l);
  }
  nlpatrm(&e, tab);
  return 0;
}
