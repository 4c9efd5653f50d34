// Every #include in src/, server/ and tools/ against the table of allowed uses
// (cmake/layers.txt): a layer includes its own headers, and the interface headers
// of the layers the table lets it use, nothing else. The checker is tried first on
// small trees made to break each rule, so that a clean report on the real tree
// means something.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
  std::string name;
  std::string folder;             // from the top of the tree
  std::set<std::string> headers;  // what other layers may include
  std::set<std::string> uses;
};

std::vector<Layer> read_table(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Layer> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Layer l;
    std::string headers, use;
    words >> l.name >> l.folder >> headers;
    std::istringstream h(headers);
    for (std::string one; std::getline(h, one, ',');)
      if (one != "-") l.headers.insert(one);
    while (words >> use)
      if (use != "-") l.uses.insert(use);
    out.push_back(std::move(l));
  }
  return out;
}

const Layer* layer_of_folder(const std::vector<Layer>& table, const std::string& folder) {
  for (const Layer& l : table)
    if (l.folder == folder) return &l;
  return nullptr;
}

std::string rel(const fs::path& root, const fs::path& p) {
  return fs::path(p).lexically_normal().lexically_relative(root).generic_string();
}

// The file an include names, as the compiler looks for it: beside the including
// file, then below src/ (the layers' include paths), then from the top of the tree
// (the server's). Empty when there is none.
fs::path resolve(const fs::path& root, const fs::path& from, const std::string& name) {
  for (const fs::path& base : {from.parent_path(), root / "src", root}) {
    const fs::path p = (base / name).lexically_normal();
    if (fs::is_regular_file(p)) return p;
  }
  return {};
}

// One line per include that breaks a rule: "file: "header": why".
std::vector<std::string> check(const fs::path& root, const std::vector<Layer>& table) {
  static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<std::string> bad;
  for (const char* top : {"src", "server", "tools"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".cc" && ext != ".h")) continue;
      const std::string file = rel(root, e.path());
      const Layer* own = layer_of_folder(table, rel(root, e.path().parent_path()));
      if (own == nullptr) {
        bad.push_back(file + ": in no layer of the table");
        continue;
      }
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string name = m[2];
        const fs::path target = resolve(root, e.path(), name);
        const std::string where = file + ": \"" + name + "\": ";
        if (target.empty()) {
          // A system header in angle brackets is no layer's business.
          if (m[1] == "\"") bad.push_back(where + "no such header");
          continue;
        }
        const Layer* to = layer_of_folder(table, rel(root, target.parent_path()));
        if (to == own) continue;
        if (to == nullptr) {
          bad.push_back(where + "outside every layer");
        } else if (own->uses.count(to->name) == 0) {
          bad.push_back(where + own->name + " may not use " + to->name);
        } else if (to->headers.count(target.filename().string()) == 0) {
          bad.push_back(where + "not an interface header of " + to->name);
        }
      }
    }
  }
  std::sort(bad.begin(), bad.end());
  return bad;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

const fs::path kRoot = REDORI_SOURCE_DIR;

TEST(Layers, TheTreeKeepsToTheTable) {
  const auto table = read_table(kRoot / "cmake/layers.txt");
  ASSERT_GE(table.size(), 10u);
  const auto bad = check(kRoot, table);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

TEST(Layers, TableNamesOnlyLayersOfItsOwnAndLowerLines) {
  // A layer may use only layers listed before it, so the table is also the order in
  // which they build, and no two layers can use each other.
  const auto table = read_table(kRoot / "cmake/layers.txt");
  std::set<std::string> seen;
  for (const Layer& l : table) {
    EXPECT_TRUE(fs::is_directory(kRoot / l.folder)) << l.name;
    for (const std::string& u : l.uses) EXPECT_TRUE(seen.count(u)) << l.name << " uses " << u;
    EXPECT_TRUE(seen.insert(l.name).second) << "twice: " << l.name;
  }
}

// Small trees that each break the rules (or look as if they did), checked against
// the real table.
TEST(Layers, CheckerCatchesEachKindOfBreach) {
  const auto table = read_table(kRoot / "cmake/layers.txt");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> want;
  };
  const std::string upi = "#pragma once\n";
  const std::vector<Case> cases = {
      {"a lower layer includes an upper one",
       {{"src/upi/upi.h", upi}, {"src/net/ns/nspkt.cpp", "#include \"upi/upi.h\"\n"}},
       {"src/net/ns/nspkt.cpp: \"upi/upi.h\": ns may not use upi"}},
      {"the command processor skips the layers beneath it",
       {{"src/net/nt/nt.h", upi}, {"src/app/main.cpp", "  #  include   \"net/nt/nt.h\"\n"}},
       {"src/app/main.cpp: \"net/nt/nt.h\": app may not use nt"}},
      {"a sideways include between language layers",
       {{"src/nls/ldx/ldx.h", upi}, {"src/nls/lnx/lnxint.cc", "#include \"nls/ldx/ldx.h\"\n"}},
       {"src/nls/lnx/lnxint.cc: \"nls/ldx/ldx.h\": lnx may not use ldx"}},
      {"another layer's own header",
       {{"src/net/ns/nsi.h", upi}, {"src/net/na/nacom.cpp", "#include \"net/ns/nsi.h\"\n"}},
       {"src/net/na/nacom.cpp: \"net/ns/nsi.h\": not an interface header of ns"}},
      {"a tool reaching past its layer, in angle brackets",
       {{"src/net/ns/ns.h", upi}, {"tools/msbc/msbc.cc", "#include <net/ns/ns.h>\n"}},
       {"tools/msbc/msbc.cc: \"net/ns/ns.h\": msbc may not use ns"}},
      {"the server's engine header only, not its parts",
       {{"server/sql/srvsql.h", upi},
        {"server/sql/lexer.h", upi},
        {"server/session.cpp",
         "#include \"server/sql/srvsql.h\"\n#include \"server/sql/lexer.h\"\n"}},
       {"server/session.cpp: \"server/sql/lexer.h\": not an interface header of srvsql"}},
      {"a header that is not there",
       {{"src/oci/oci.cpp", "#include \"oci/ocix.h\"\n"}},
       {"src/oci/oci.cpp: \"oci/ocix.h\": no such header"}},
      {"a folder the table does not know",
       {{"src/net/nz/nz.cpp", "#include <cstdio>\n"}},
       {"src/net/nz/nz.cpp: in no layer of the table"}},
      {"a test's header from the library",
       {{"tests/support/process.h", upi},
        {"src/upi/upi.cpp", "#include \"../tests/support/process.h\"\n"}},
       {"src/upi/upi.cpp: \"../tests/support/process.h\": outside every layer"}},
      {"allowed: own headers by path and by name, interface headers of used layers, "
       "system headers, and includes that are only text",
       {{"src/net/ns/ns.h", "#include \"net/nt/nt.h\"\n"},
        {"src/net/ns/nsi.h", "#include \"net/nl/nl.h\"\n"},
        {"src/net/nt/nt.h", upi},
        {"src/net/nl/nl.h", upi},
        {"src/net/ns/nscon.cpp",
         "#include \"net/ns/nsi.h\"\n#include <vector>\n// #include \"upi/upi.h\"\n"
         "const char* s = \"#include \\\"upi/upi.h\\\"\";\n"},
        {"server/sql/lexer.h", upi},
        {"server/sql/engine.cpp", "#include \"lexer.h\"\n"}},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = fs::path(::testing::TempDir()) / ("layers_" + std::to_string(n++));
    fs::remove_all(root);
    for (const auto& [path, content] : c.files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << content;
    }
    EXPECT_EQ(joined(check(root, table)), joined(c.want)) << c.what;
    fs::remove_all(root);
  }
}

}  // namespace
