/*
 * Tests the parameter-file library through gtest: its error stack, its parser and lookups, and its
 * file locator. Most tests build a table with nlpains, fill it with nlpaparse or from files, then
 * read values back by name and index. Each test checks both the return code and the codes left in
 * the nlepctx error stack. Table owns one table and its error context, and TempDir supplies a
 * throwaway directory for included and located files. Some tests change environment variables, the
 * default pmr resource or the global note sink, and set them back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "net/nl/nl.h"
#include "support/testenv.h"

namespace fs = std::filesystem;

namespace {

// Pairs a table with the error context its calls report into, so each test case starts with an
// empty stack.
struct Table {
  nlpatab* t = nullptr;
  nlepctx e{};
  // The destructor hands the pointer to nlpatrm whether or not a table was ever built.
  ~Table() { nlpatrm(nullptr, t); }
  // Index 0 returns the whole value and 1..n return list elements, as ListValues shows; a failed
  // lookup gives nullopt and leaves its code on e.
  std::optional<std::string> get(const std::string& name, std::size_t index = 0) {
    const char* v = nullptr;
    std::size_t l = 0;
    if (nlpagsp(&e, t, name.data(), name.size(), index, &v, &l) != 0) return std::nullopt;
    // The library's value must be NUL-terminated right after its reported length.
    EXPECT_EQ(v[l], '\0');
    return std::string(v, l);
  }
  // Copies the recorded codes oldest first; KeepsTheNewestErrors shows errs[0] is the oldest one
  // still held.
  std::vector<int> errors() const { return {e.errs, e.errs + e.count}; }
};

// Parses text into a fresh table.
int parse(Table& tb, const std::string& text) {
  // Builds an empty table with no file description and no arguments before parsing.
  nlpatab* t = nullptr;
  EXPECT_EQ(nlpains(&tb.e, &t, nullptr, nullptr, 0), 0);
  tb.t = t;
  // The source name "mem" is what notes print for lines from this text. The result is 0 or the
  // first error recorded, because parsing carries on past bad lines (case 23 in LineSyntax records
  // two errors but returns the first).
  return nlpaparse(&tb.e, tb.t, text.data(), text.size(), "mem");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nlpa_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in tmpl, so each instance gets its own directory.
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the whole tree, including files created by write and by the tests.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // Creates parent directories so nested names such as "env/f.conf" can be written.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

TEST(Nlep, KeepsTheNewestErrors) {
  nlepctx e{};
  EXPECT_EQ(nleptop(&e), 0);
  // Pushes codes 401 through 400+NLEP_DEPTH+3. Only the newest NLEP_DEPTH are kept, so 401..403
  // drop out and 404 becomes errs[0].
  for (int i = 1; i <= NLEP_DEPTH + 3; ++i) nlepepe(&e, 400 + i);
  EXPECT_EQ(e.count, NLEP_DEPTH);
  EXPECT_EQ(e.errs[0], 404);
  EXPECT_EQ(nleptop(&e), 400 + NLEP_DEPTH + 3);
  nlepclr(&e);
  EXPECT_EQ(nleptop(&e), 0);
  // A null context is accepted and the push is discarded.
  nlepepe(nullptr, 1);  // ignored
}

TEST(Nlpa, LineSyntax) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    int no;
    std::string text;
    Params want;
    std::vector<int> errors;
  };
  // After a value error the following B=1 is not stored either (cases 10, 20, 21). An unclosed
  // parenthesis or quote that reaches the end of the text is NLPAE_EOF (11, 12).
  const Case cases[] = {
      {1, "# comment\n\nA=1\n", {{"a", "1"}}, {}},
      {2, "A = (X=1)\n (Y=2)\n", {{"a", "(X=1) (Y=2)"}}, {}},
      {3, "A=1\na=2\n", {{"a", "2"}}, {}},
      {4, "A, B ,\n C=v\n", {{"a", "v"}, {"b", "v"}, {"c", "v"}}, {}},
      {5, " B=1\nC=2\n", {{"c", "2"}}, {NLPAE_INDENT}},
      {6, "\t# fine\n   \nC=2\n", {{"c", "2"}}, {}},
      {7, "=1\nC=2\n", {{"c", "2"}}, {NLPAE_EMPTYNAME}},
      {8, "A B=1\nC=2\n", {{"c", "2"}}, {NLPAE_NAMEEND}},
      {9, "Z=0\nA", {{"z", "0"}}, {NLPAE_EOF}},
      {10, "Z=0\nA=(x\nB=1\n", {{"z", "0"}}, {NLPAE_VALUE}},
      {11, "A=(x", {}, {NLPAE_EOF}},
      {12, "A='x\n", {}, {NLPAE_EOF}},
      {13, "A=x \t  y  # c\n", {{"a", "x y"}}, {}},
      {14, "A=\"a  #(b\" 'c  d'\n", {{"a", "\"a  #(b\" 'c  d'"}}, {}},
      {15, "A=\\#x \\(y\\) \\= \\\\ \\q\n", {{"a", "#x (y) = \\ \\q"}}, {}},
      {16, "A=ab\\\ncd\n", {{"a", "abcd"}}, {}},
      {17, "A=(X=1\n)\n", {{"a", "(X=1)"}}, {}},
      {18, "A=1\n\n# c\n  2\nB=3\n", {{"a", "1 2"}, {"b", "3"}}, {}},
      {19, "A=( X = 1 )\n", {{"a", "( X = 1)"}}, {}},
      {20, "A=x)\nB=1\n", {}, {NLPAE_VALUE}},
      {21, "A=(X=(Y=1)\nB=1\n", {}, {NLPAE_VALUE}},
      {22, "A=\n  (X=1)\nB=\n", {{"a", "(X=1)"}, {"b", ""}}, {}},
      {23, " x\n y=1\nA=1", {{"a", "1"}}, {NLPAE_INDENT, NLPAE_INDENT}},
  };
  for (const Case& c : cases) {
    Table tb;
    int r = parse(tb, c.text);
    EXPECT_EQ(r, c.errors.empty() ? 0 : c.errors.front()) << c.no;
    EXPECT_EQ(tb.errors(), c.errors) << c.no;
    for (const auto& [name, value] : c.want) EXPECT_EQ(tb.get(name), value) << c.no << " " << name;
    // Names the case does not expect must be absent, which catches entries leaking out of a
    // rejected line.
    for (const char* absent : {"b", "c", "x", "y"}) {
      if (c.want.count(absent) == 0) {
        EXPECT_FALSE(tb.get(absent)) << c.no << " " << absent;
      }
    }
  }
}

// Installs counting_resource as the default pmr resource and reruns the whole load with fail_at
// set to each k in turn until a run succeeds. The first success must come only after k=5, so at
// least six failure points are covered.
TEST(Nlpa, OutOfMemoryKeepsWhatWasRead) {
  counting_resource mr;
  std::pmr::memory_resource* old = std::pmr::set_default_resource(&mr);
  const std::string text = "A=1\nB=(x, y)\nA=3\nC=a longer value than fits inline\n";
  for (long k = 0;; ++k) {
    mr.fail_at = k;
    mr.allocs = 0;
    nlepctx e{};
    nlpatab* t = nullptr;
    int r = nlpains(&e, &t, nullptr, nullptr, 0);
    // The parse runs only if building the table worked.
    if (r == 0) r = nlpaparse(&e, t, text.data(), text.size(), "mem");
    if (r == 0) {
      EXPECT_GT(k, 5);
      nlpatrm(nullptr, t);
      break;
    }
    // Every failing run must report NLPAE_NOMEM both as the result and on top of the stack.
    EXPECT_EQ(r, NLPAE_NOMEM) << k;
    EXPECT_EQ(nleptop(&e), NLPAE_NOMEM) << k;
    // fail_at goes back to -1 before the read-back and cleanup, so these steps do not run under
    // the k setting.
    mr.fail_at = -1;
    // Whatever made it in is whole.
    for (auto [name, values] : {std::pair<const char*, std::vector<std::string>>{"a", {"1", "3"}},
                                {"b", {"(x, y)"}},
                                {"c", {"a longer value than fits inline"}}}) {
      const char* v = nullptr;
      std::size_t l = 0;
      // t is null when nlpains itself failed. Any value that is present must equal one of the full
      // values, never a partial one.
      if (t != nullptr && nlpagsp(nullptr, t, name, 1, 0, &v, &l) == 0) {
        EXPECT_NE(std::find(values.begin(), values.end(), std::string(v, l)), values.end())
            << k << " " << name;
      }
    }
    nlpatrm(nullptr, t);
    // After nlpatrm, live must be 0 for every k, including runs that stopped midway.
    EXPECT_EQ(mr.live, 0) << k;
  }
  // Restores the previous default resource so later tests use it.
  std::pmr::set_default_resource(old);
}

// Commas split a list only at the top level: not inside nested parentheses or quotes, and not
// after a backslash. Elements keep their quotes and escapes and lose surrounding blanks, so "a "
// becomes "a".
TEST(Nlpa, ListValues) {
  Table tb;
  ASSERT_EQ(parse(tb,
                  "NAMES.DIRECTORY_PATH= (ARDNAMES, HOSTNAME)\n"
                  "L=(a , (b,c), \"d,e\", f\\,g, 'h)')\n"
                  "S=plain\n"
                  "T=(a)b\n"),
            0);
  std::size_t n = 0;
  // 20 is the length of "names.directory_path". The count covers list elements, so it is 2 here.
  ASSERT_EQ(nlpagvc(&tb.e, tb.t, "names.directory_path", 20, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(tb.get("names.directory_path", 1), "ARDNAMES");
  EXPECT_EQ(tb.get("Names.Directory_Path", 2), "HOSTNAME");
  EXPECT_EQ(tb.get("names.directory_path"), "(ARDNAMES, HOSTNAME)");

  // "L" finds the entry stored as "l" because lookups ignore case.
  ASSERT_EQ(nlpagvc(&tb.e, tb.t, "L", 1, &n), 0);
  EXPECT_EQ(n, 5u);
  const char* want[] = {"a", "(b,c)", "\"d,e\"", "f\\,g", "'h)'"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(tb.get("l", i + 1), want[i]) << i;

  struct Bad {
    const char* name;
    std::size_t index;
  };
  // Each lookup fails with NLPAE_VALUE: index 3 is past a two-element list, "plain" is not a list,
  // and "(a)b" has text after its closing parenthesis.
  for (Bad b : {Bad{"names.directory_path", 3}, Bad{"s", 1}, Bad{"t", 1}}) {
    // Clearing first means nleptop reflects only this lookup.
    nlepclr(&tb.e);
    EXPECT_FALSE(tb.get(b.name, b.index)) << b.name;
    EXPECT_EQ(nleptop(&tb.e), NLPAE_VALUE) << b.name;
  }
  EXPECT_EQ(nlpagvc(&tb.e, tb.t, "S", 1, &n), NLPAE_VALUE);
}

TEST(Nlpa, TypedGetters) {
  Table tb;
  ASSERT_EQ(parse(tb,
                  "y=yes\nOff=Off\nm=maybe\nz=0\no=1\nT=TRUE\nnope=nope\nonw=onward\ne=\n"
                  "i=42abc\nneg=-7\nx=x\nu=17\n"),
            0);
  // The cases show that only the start of the value is judged and case is ignored: "onward" counts
  // as true and "nope" as false, while "maybe" and an empty value are NLPAE_NOTBOOL.
  struct BoolCase {
    const char* name;
    int rc;
    bool value;
  };
  const BoolCase bools[] = {{"y", 0, true},
                            {"off", 0, false},
                            {"m", NLPAE_NOTBOOL, false},
                            {"z", 0, false},
                            {"o", 0, true},
                            {"t", 0, true},
                            {"nope", 0, false},
                            {"onw", 0, true},
                            {"e", NLPAE_NOTBOOL, false},
                            {"missing", NLPAE_NOTFOUND, false}};
  for (const BoolCase& c : bools) {
    // Seeding v with the opposite of the expected value makes an untouched output fail the check.
    bool v = !c.value;
    nlepclr(&tb.e);
    EXPECT_EQ(nlpagbp(&tb.e, tb.t, c.name, std::strlen(c.name), &v), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.name;
    } else {
      EXPECT_EQ(nleptop(&tb.e), c.rc) << c.name;
    }
  }
  long l = 0;
  // Integers are read from the leading digits, so "42abc" gives 42 and "x" gives 0, both with code
  // 0.
  ASSERT_EQ(nlpagip(&tb.e, tb.t, "i", 1, &l), 0);
  EXPECT_EQ(l, 42);
  ASSERT_EQ(nlpagip(&tb.e, tb.t, "neg", 3, &l), 0);
  EXPECT_EQ(l, -7);
  ASSERT_EQ(nlpagip(&tb.e, tb.t, "x", 1, &l), 0);
  EXPECT_EQ(l, 0);
  unsigned long u = 0;
  ASSERT_EQ(nlpagup(&tb.e, tb.t, "U", 1, &u), 0);
  EXPECT_EQ(u, 17u);
  EXPECT_EQ(nlpagip(&tb.e, tb.t, "nothing", 7, &l), NLPAE_NOTFOUND);
  // A null table returns NLPAE_NOTAB and also pushes it onto the stack.
  EXPECT_EQ(nlpagip(&tb.e, nullptr, "i", 1, &l), NLPAE_NOTAB);
  EXPECT_EQ(nleptop(&tb.e), NLPAE_NOTAB);
}

TEST(Nlpa, IncludedFiles) {
  TempDir d;
  std::string sub = d.write("sub.conf", "B=from_sub\nC=from_sub\n");
  // The include is read where its line stands. So sub's B replaces B=early, C=late then replaces
  // sub's C, and the missing include below is skipped while D=4 still loads.
  std::string top = d.write("top.conf", "A=1\nB=early\nIFILE=" + sub +
                                            "\nC=late\nifile=" + d.path() + "/missing.conf\nD=4\n");
  Table tb;
  // Only an absolute name is given; FindsFiles shows such a name is used as it is.
  const nlfndesc fd = {top.c_str(), nullptr, nullptr, nullptr, nullptr, true};
  // The failed include makes the result NLPAE_OPEN even though the rest of the file loaded.
  EXPECT_EQ(nlpains(&tb.e, &tb.t, &fd, nullptr, 0), NLPAE_OPEN);
  EXPECT_EQ(tb.get("a"), "1");
  EXPECT_EQ(tb.get("b"), "from_sub");
  EXPECT_EQ(tb.get("c"), "late");
  EXPECT_EQ(tb.get("d"), "4");
  // Include lines are acted on, not stored as parameters.
  EXPECT_FALSE(tb.get("ifile"));
  const char* f = nullptr;
  const char* i = nullptr;
  // Reports the top file and, here, the one file it included.
  ASSERT_EQ(nlpainf(&tb.e, tb.t, &f, &i), 0);
  EXPECT_EQ(std::string(f), top);
  EXPECT_EQ(std::string(i), sub);

  // A file that includes itself stops at the nesting limit; the rest loads.
  std::string self = d.path() + "/self.conf";
  d.write("self.conf", "A=1\nifile=" + self + "\nB=2\n");
  Table rec;
  const nlfndesc sd = {self.c_str(), nullptr, nullptr, nullptr, nullptr, true};
  // The self-include repeats until the nesting limit, and only one NLPAE_NESTING is recorded.
  EXPECT_EQ(nlpains(&rec.e, &rec.t, &sd, nullptr, 0), NLPAE_NESTING);
  EXPECT_EQ(rec.errors(), std::vector<int>{NLPAE_NESTING});
  EXPECT_EQ(rec.get("a"), "1");
  EXPECT_EQ(rec.get("b"), "2");

  // Only regular files are read.
  Table dir;
  // Naming a directory as an include gives NLPAE_OPEN, and A=1 after it still loads.
  std::string text = "ifile=" + d.path() + "\nA=1\n";
  EXPECT_EQ(parse(dir, text), NLPAE_OPEN);
  EXPECT_EQ(dir.get("a"), "1");

  // A FIFO nobody writes to is refused at once instead of holding the reader, and a
  // symbolic link is not followed, even to a regular file.
  const std::string fifo = d.path() + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = d.path() + "/link.conf";
  ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
  // Each special file is tried both as an include and as the top-level file; in both cases sub's B
  // must not appear.
  for (const std::string& name : {fifo, link}) {
    SCOPED_TRACE(name);
    Table special;
    EXPECT_EQ(parse(special, "ifile=" + name + "\nA=1\n"), NLPAE_OPEN);
    EXPECT_EQ(special.get("a"), "1");
    EXPECT_FALSE(special.get("b"));
    Table top_level;
    const nlfndesc sd = {name.c_str(), nullptr, nullptr, nullptr, nullptr, true};
    // For a top-level file only a non-zero result is required.
    EXPECT_NE(nlpains(&top_level.e, &top_level.t, &sd, nullptr, 0), 0);
    EXPECT_FALSE(top_level.get("b"));
  }
}

// Notes gathered from the sink the program installs.
std::vector<std::string> notes;
void keep_note(std::string_view n) {
  notes.emplace_back(n);
}

TEST(Nlpa, PassedOverLinesAreNotedWithTheirFileAndLine) {
  TempDir d;
  const std::string sub = d.write("sub.conf", "B=1\n\n= 2\n");
  const std::string top =
      d.write("top.conf",
              "# c\nA=1\nIFILE=" + sub + "\nbad line\nifile=" + d.path() + "/missing.conf\nC=(x\n");
  // notes is global, so it is cleared before the sink is installed.
  notes.clear();
  nlnoteset(keep_note);
  Table tb;
  const nlfndesc fd = {top.c_str(), nullptr, nullptr, nullptr, nullptr, true};
  // The result is the first error met in reading order, which is the one in the included file.
  EXPECT_EQ(nlpains(&tb.e, &tb.t, &fd, nullptr, 0), NLPAE_EMPTYNAME);
  Table mem;
  parse(mem, "# x\n  B=2\n");
  nlnoteset(nullptr);
  Table quiet;
  // With the sink removed, this bad line adds no note.
  parse(quiet, "= 1\n");
  const std::vector<std::string> want = {
      "parameter file " + sub + " line 3 ignored, error " + std::to_string(NLPAE_EMPTYNAME),
      "parameter file " + top + " line 4 ignored, error " + std::to_string(NLPAE_NAMEEND),
      "parameter file " + d.path() + "/missing.conf not read, error " + std::to_string(NLPAE_OPEN),
      "parameter file " + top + " line 6 ignored, error " + std::to_string(NLPAE_VALUE),
      "parameter file mem line 2 ignored, error " + std::to_string(NLPAE_INDENT),
  };
  EXPECT_EQ(notes, want);
  EXPECT_EQ(tb.get("a"), "1");
  EXPECT_EQ(tb.get("b"), "1");
}

TEST(Nlpa, ArgumentsReadIfileFirst) {
  TempDir d;
  std::string inc = d.write("inc.conf", "B=1\nC=1\n");
  std::string ifile = "ifile=" + inc;
  // The include is listed between the settings but read first, so the argument b=2 wins over inc's
  // B=1 while C comes from the file. Blanks around "=" and inside the value are kept as "x y".
  const char* argv[] = {"b=2", ifile.c_str(), "D = x y"};
  Table tb;
  ASSERT_EQ(nlpains(&tb.e, &tb.t, nullptr, argv, 3), 0);
  EXPECT_EQ(tb.get("b"), "2");
  EXPECT_EQ(tb.get("c"), "1");
  EXPECT_EQ(tb.get("d"), "x y");
}

// The cases show the search order: the directory named by the environment variable, then the fixed
// directory, then ARDEN_HOME joined with sub, with name and extension joined by a dot.
TEST(Nlfn, FindsFiles) {
  TempDir d;
  std::string env_file = d.write("env/f.conf", "");
  std::string fix_file = d.write("fix/f.conf", "");
  std::string home_file = d.write("home/net/adm/f.conf", "");
  std::string env_dir = d.path() + "/env";
  std::string fix_dir = d.path() + "/fix";
  std::string empty_dir = d.path() + "/empty";
  fs::create_directories(empty_dir);
  scoped_env home("ARDEN_HOME", (d.path() + "/home").c_str());

  struct Case {
    int no;
    const char* env;  // value of NLFN_TEST_DIR
    const char* fix;
    const char* sub;
    bool must;
    int rc;
    std::string path;
  };
  // With must false the first candidate is returned without checking that it exists: case 5 gets
  // empty_dir/f.conf although fix holds the file, and case 6 gets the bare "f.conf".
  const Case cases[] = {
      {1, env_dir.c_str(), fix_dir.c_str(), "net/adm", true, 0, env_file},
      {2, empty_dir.c_str(), fix_dir.c_str(), "net/adm", true, 0, fix_file},
      {3, nullptr, empty_dir.c_str(), "net/adm", true, 0, home_file},
      {4, nullptr, empty_dir.c_str(), "none", true, NLFNE_NOTFOUND, ""},
      {5, empty_dir.c_str(), fix_dir.c_str(), nullptr, false, 0, empty_dir + "/f.conf"},
      {6, nullptr, nullptr, nullptr, false, 0, "f.conf"},
      {7, nullptr, nullptr, nullptr, true, NLFNE_NOTFOUND, ""},
  };
  for (const Case& c : cases) {
    // Setting the variable per case keeps one case's directory from leaking into the next.
    scoped_env env("NLFN_TEST_DIR", c.env);
    const nlfndesc fd = {"f", "conf", "NLFN_TEST_DIR", c.fix, c.sub, c.must};
    char path[NLPA_MAXPATH];
    std::size_t l = 0;
    EXPECT_EQ(nlfncons(&fd, path, sizeof path, &l), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(path, l), c.path) << c.no;
    }
  }
  // An absolute name is used as it is; a path that does not fit is 820.
  const nlfndesc abs = {env_file.c_str(), nullptr, nullptr, fix_dir.c_str(), nullptr, true};
  char path[NLPA_MAXPATH];
  std::size_t l = 0;
  ASSERT_EQ(nlfncons(&abs, path, sizeof path, &l), 0);
  EXPECT_EQ(std::string(path, l), env_file);
  // A buffer exactly the path's length leaves no byte for the terminator, so the call fails with
  // NLFNE_TOOLONG.
  EXPECT_EQ(nlfncons(&abs, path, env_file.size(), &l), NLFNE_TOOLONG);
}

// The cases show that a user file under HOME is read instead of the admin file, since SYS is
// absent, and that the admin file is read when HOME has none. ARDEN_HOME points at an empty
// directory so nothing is found there.
TEST(Nlpa, LoadPrefersTheUserFile) {
  TempDir d;
  d.write("home/.ardnet.conf", "WHO=user\n");
  d.write("admin/ardnet.conf", "WHO=system\nSYS=1\n");
  fs::create_directories(d.path() + "/arden");
  scoped_env arden("ARDEN_HOME", (d.path() + "/arden").c_str());
  scoped_env admin("ANS_ADMIN", (d.path() + "/admin").c_str());
  {
    scoped_env home("HOME", (d.path() + "/home").c_str());
    Table tb;
    ASSERT_EQ(nlpaload(&tb.e, &tb.t), 0);
    EXPECT_EQ(tb.get("who"), "user");
    EXPECT_FALSE(tb.get("sys"));
  }
  {
    scoped_env home("HOME", (d.path() + "/nowhere").c_str());
    Table tb;
    ASSERT_EQ(nlpaload(&tb.e, &tb.t), 0);
    EXPECT_EQ(tb.get("who"), "system");
    const char* f = nullptr;
    // The file in use is the admin file, since the user file was not found.
    ASSERT_EQ(nlpainf(&tb.e, tb.t, &f, nullptr), 0);
    EXPECT_EQ(std::string(f), d.path() + "/admin/ardnet.conf");
  }
  // Skipped when that fixed path exists on the machine, because this block expects nothing to be
  // found.
  if (!fs::exists("/var/opt/arden/ardnet.conf")) {
    scoped_env home("HOME", nullptr);
    scoped_env none("ANS_ADMIN", nullptr);
    Table tb;
    EXPECT_EQ(nlpaload(&tb.e, &tb.t), NLFNE_NOTFOUND);
    // A not-found load still leaves an empty table behind.
    ASSERT_NE(tb.t, nullptr);
    EXPECT_FALSE(tb.get("who"));
    EXPECT_EQ(nleptop(&tb.e), NLPAE_NOTFOUND);
  }
}

}  // namespace
