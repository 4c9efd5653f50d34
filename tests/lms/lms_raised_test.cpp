// Every error number the code can raise has a text in the installed message
// files. The numbers are read from the sources themselves, so that a number
// added to the code without its text fails here:
//   - the enumerators of the error enumerations named below (each layer keeps
//     its numbers in one; the 7236..7242 of the message reader are statuses
//     kept in its handle, never raised), and
//   - the numbers raised as plain literals in the forms endcall(N), fail(N),
//     *err = N, and return N; (N at least 600) in the layers that answer
//     database error numbers from plain functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/lms/lms.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Facility {
  const char* product;
  const char* facility;
};
constexpr Facility ARD{"rdbms", "ard"};
constexpr Facility ANS{"network", "ans"};
constexpr Facility NL{"network", "nl"};
constexpr Facility NNF{"network", "nnf"};
constexpr Facility NT{"network", "nt"};

// A number of the client's layers is reported in the network facility when it
// is a network number (12xxx) or a services negotiation number (25xx), as
// docs/messages.md assigns them; the SQL engine's are all database errors.
Facility database_or_network(long n) {
  return (n >= 12000 && n <= 12999) || (n >= 2500 && n <= 2599) ? ANS : ARD;
}

// The enumerators whose names match, in the enumerations whose heads match.
struct Enumeration {
  const char* file;  // below the source root
  const char* head;  // what stands between "enum" and "{" (a regular expression)
  const char* name;  // enumerator names (a regular expression)
  Facility (*facility)(long);
};
const std::vector<Enumeration> kEnumerations = {
    {"src/nls/ldx/ldxint.h", ": int", "k[A-Z]\\w*", database_or_network},
    {"src/ttc/ttc.h", ": int", "TTCE\\w+", database_or_network},
    {"src/upi/upi.h", ": int", "UPIE\\w+", database_or_network},
    {"src/oci/oci.h", ": int", "OCI_ERR_\\w+", database_or_network},
    {"server/sql/srvsql.h", "Err", "k[A-Z]\\w*", [](long) { return ARD; }},
    {"src/net/na/na.h", ": int", "NAE_\\w+", [](long) { return ANS; }},
    {"src/net/ns/ns.h", ": int", "NSE_\\w+", [](long) { return ANS; }},
    {"src/net/nn/nn.h", ": int", "NIQE_\\w+", [](long) { return ANS; }},
    {"src/net/nn/nn.h", ": int", "NNFE_\\w+", [](long) { return NNF; }},
    {"src/net/nt/nt.h", ": int", "NTE_\\w+", [](long) { return NT; }},
    {"src/net/nl/nl.h", ": int", "NL(?:NV|PA|FN)E_\\w+", [](long) { return NL; }},
};

// Folders whose functions answer database error numbers as plain literals.
const std::vector<const char*> kLiteralDirs = {"server", "src/upi"};

struct Raised {
  long number;
  std::string where;
  Facility facility;
};

std::vector<Raised> raised_numbers() {
  const fs::path root(REDORI_SOURCE_DIR);
  std::vector<Raised> out;
  for (const Enumeration& e : kEnumerations) {
    const std::string text = slurp(root / e.file);
    EXPECT_FALSE(text.empty()) << e.file;
    const std::regex block("\\benum\\b([^{;]*)\\{([^}]*)\\}");
    const std::regex head(e.head);
    const std::regex re("\\b(" + std::string(e.name) + ")\\s*=\\s*([0-9]+)\\b");
    int found = 0;
    for (std::sregex_iterator b(text.begin(), text.end(), block), end; b != end; ++b) {
      if (!std::regex_search((*b)[1].str(), head)) continue;
      const std::string body = (*b)[2].str();
      for (std::sregex_iterator it(body.begin(), body.end(), re); it != end; ++it) {
        const long n = std::stol((*it)[2]);
        if (n == 0) continue;  // the success value
        out.push_back({n, std::string(e.file) + " " + (*it)[1].str(), e.facility(n)});
        ++found;
      }
    }
    EXPECT_GT(found, 0) << e.file << " has no enumerators " << e.name;
  }
  const std::regex lit(
      "\\b(?:endcall|fail)\\(\\s*([0-9]+)\\s*\\)|\\*err = ([0-9]+);|\\breturn ([0-9]+);");
  for (const char* dir : kLiteralDirs) {
    for (const auto& f : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = f.path().extension().string();
      if (ext != ".cpp" && ext != ".cc" && ext != ".h") continue;
      const std::string text = slurp(f.path());
      for (std::sregex_iterator it(text.begin(), text.end(), lit), end; it != end; ++it) {
        const std::string digits = (*it)[1].matched   ? (*it)[1].str()
                                   : (*it)[2].matched ? (*it)[2].str()
                                                      : (*it)[3].str();
        const long n = std::stol(digits);
        if (n == 0 || ((*it)[3].matched && n < 600)) continue;  // success, a length, a count
        out.push_back({n, fs::relative(f.path(), root).string(), database_or_network(n)});
      }
    }
  }
  return out;
}

TEST(LmsRaised, EveryRaisedNumberHasAText) {
  ::setenv("ARDEN_HOME", REDORI_HOME, 1);
  const std::vector<Raised> numbers = raised_numbers();
  // The DATE library's numbers are among them (a check that the scan sees).
  std::set<long> all;
  for (const Raised& r : numbers) all.insert(r.number);
  for (long n : {1846L, 1848L, 1862L, 1017L, 12705L, 12697L}) EXPECT_TRUE(all.count(n)) << n;

  std::map<std::string, lmshd> handles;
  auto handle = [&](const Facility& f) -> lmshd& {
    const std::string key = std::string(f.product) + "/" + f.facility;
    auto [it, fresh] = handles.try_emplace(key);
    if (fresh)
      lmsaicmt(&it->second, f.product, f.facility, "us", "US7ASCII", nullptr, false, nullptr,
               nullptr, nullptr, nullptr, nullptr);
    return it->second;
  };
  for (const Raised& r : numbers) {
    const Facility& f = r.facility;
    lmshd& h = handle(f);
    char buf[512];
    lmsagbf(&h, static_cast<std::uint32_t>(r.number), buf, sizeof buf);
    EXPECT_EQ(h.status, LMSFOUND) << f.facility << " " << r.number << " raised in " << r.where
                                  << " has no text";
  }
  for (auto& [key, h] : handles) lmsatrm(&h);
}

}  // namespace
