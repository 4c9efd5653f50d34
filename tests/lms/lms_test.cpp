/*
 * Tests the message reader (lmsaicmt, lmsagbf, lmsagbcmt, lmsatrm) against message files that the
 * msbc compiler builds in a temporary home, then tests the format's block, header and index codecs
 * directly. The fixture's SetUp compiles two sources into home/rdbms/mesg and points ARDEN_HOME
 * there. Each test opens the handle h, and TearDown always terminates it and deletes the
 * directory, so each test gets fresh files. The tests cover lookup statuses, fallback to the "us"
 * file, missing files, comments and attributes, a caller's conversion hook, a caller-owned cache
 * shared by threads, compiler rejections and the error stack.
 */
#include "core/lms/lms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Runs the message compiler; returns its exit status.
int msbc(const fs::path& src, const fs::path& out) {
  // Both paths are single-quoted for the shell, and stderr is discarded so the rejection cases
  // stay quiet.
  std::string cmd =
      redori::test::bin_path("msbc") + " '" + src.string() + "' '" + out.string() + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status. A compiler killed by a signal yields -1, which matches
  // neither the 0 nor the 1 that the tests expect.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Message texts of a source file: number -> (attribute, text, comment).
struct srcmsg {
  std::uint16_t attr;
  std::string text, comment;
};
// Reads a source the way the tests understand it. Blank lines and lines starting with '#' or '@'
// (such as "@charset") are skipped. "N[,attr] text" starts an entry, and each following "// " line
// is appended to that entry's comment, with a newline between lines.
std::map<std::uint32_t, srcmsg> readsource(const fs::path& p) {
  std::map<std::uint32_t, srcmsg> m;
  std::ifstream in(p);
  std::string line;
  srcmsg* last = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    if (line.rfind("// ", 0) == 0) {
      last->comment += (last->comment.empty() ? "" : "\n") + line.substr(3);
      continue;
    }
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::uint16_t attr = 0;
    if (auto c = key.find(','); c != std::string::npos)
      attr = static_cast<std::uint16_t>(std::stoul(key.substr(c + 1)));
    // stoul stops at the comma, so the key "2000,7" gives number 2000 and attribute 7. The pointer
    // stays valid after later inserts because std::map nodes never move.
    last = &(m[static_cast<std::uint32_t>(std::stoul(key))] = {attr, line.substr(sp + 1), ""});
  }
  return m;
}

struct Lms : ::testing::Test {
  fs::path home;
  lmshd h;

  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    home = fs::temp_directory_path() / ("lms_test_" + std::to_string(::getpid()));
    fs::create_directories(home / "rdbms" / "mesg");
    // The us file holds 1403, 1722 (with a two-line comment) and 2000 (attribute 7). The French
    // file has only 1403, so a French lookup of 1722 must come from the us file.
    write("ardus",
          "1403 no data found\n1722 invalid number\n// why\n// and what to do\n2000,7 last\n");
    write("ardf", "@charset we8test\n1403 aucune donnee\n");
    ::setenv("ARDEN_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    lmsatrm(&h);
    fs::remove_all(home);
  }
  void write(const std::string& name, const std::string& text) {
    fs::path src = home / (name + ".msg");
    // The temporary stream closes at the end of this statement, so the source is complete before
    // msbc reads it.
    std::ofstream(src) << text;
    // A failing ASSERT here returns only from write, not from the calling test.
    ASSERT_EQ(msbc(src, home / "rdbms" / "mesg" / (name + ".msb")), 0);
  }
  std::string get(std::uint32_t num) {
    char buf[512];
    // The caller copies the returned text into a std::string before buf goes out of scope.
    return lmsagbf(&h, num, buf, sizeof buf);
  }
  // With dir null, the reader looks in ARDEN_HOME. NoMessageFile shows that an unset variable
  // gives LMSENAME and an unopenable dir gives LMSEOPEN.
  void open(const char* lang, const char* dir = nullptr) {
    lmsaicmt(&h, "RDBMS", "ARD", lang, "US7ASCII", dir, false, nullptr, nullptr, nullptr, nullptr,
             nullptr);
  }
};

TEST_F(Lms, LookupStatuses) {
  struct {
    const char* lang;
    std::uint32_t num;
    int status;
    std::string text;
  } cases[] = {
      {"f", 1403, LMSFOUND, "aucune donnee"},
      {"f", 1722, LMSFOUNDUS, "invalid number"},
      {"f", 1, LMSNOTFOUND, "Message 1 not found;  product=RDBMS; facility=ARD\n"},
      {"f", 2001, LMSNOTFOUND, "Message 2001 not found;  product=RDBMS; facility=ARD\n"},
      {"us", 2000, LMSFOUND, "last"},
      {"d", 1403, LMSFOUND, "no data found"},      // no German file: "us" is the language's file
      {"../us", 1403, LMSFOUND, "no data found"},  // not a plain code: "us" instead
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.num));
    open(c.lang);
    EXPECT_EQ(get(c.num), c.text);
    EXPECT_EQ(h.status, c.status);
    // Each case terminates the handle before the next open reuses it.
    lmsatrm(&h);
  }
}

// Opened for "us", only slot 0 holds a file. Opened for another language, slot 0 is that
// language's file and slot 1 the us fallback. "F" in capitals still finds ardf.
TEST_F(Lms, FallbackFileOnlyForOtherLanguages) {
  open("us");
  EXPECT_GE(h.f[0].fd, 0);
  EXPECT_LT(h.f[1].fd, 0);
  lmsatrm(&h);
  open("F");
  EXPECT_GE(h.f[1].fd, 0);
  // The charset comes from the French source's "@charset" line.
  EXPECT_STREQ(h.f[0].hdr.cs, "we8test");
}

TEST_F(Lms, NoMessageFile) {
  struct {
    const char* name;
    bool unset;
    const char* dir;
  } cases[] = {{"no ARDEN_HOME", true, nullptr}, {"empty directory", false, "/nonexistent"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable stays unset for the next case, which supplies its own directory.
    if (c.unset) ::unsetenv("ARDEN_HOME");
    open("us", c.dir);
    EXPECT_EQ(h.status, LMSNOFILE);
    EXPECT_EQ(h.ferr, c.unset ? LMSENAME : LMSEOPEN);
    // The no-file text differs from the LMSNOTFOUND text in both wording and punctuation.
    EXPECT_EQ(get(1722), "Message 1722 not found; No message file for product=RDBMS, facility=ARD");
    EXPECT_EQ(h.status, LMSNOFILE);
    lmsatrm(&h);
  }
}

TEST_F(Lms, HandleNotInitialised) {
  EXPECT_EQ(get(5), "message 5 not found; message handle not initialized\n");
}

TEST_F(Lms, FormatLevelAboveTwoIsRefused) {
  fs::path f = home / "rdbms" / "mesg" / "ardus.msb";
  std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites the header byte that this test treats as the format level. The reader must then act
  // as though the file did not exist.
  io.seekp(55);
  io.put(3);
  io.close();
  open("us");
  EXPECT_EQ(h.status, LMSNOFILE);
  EXPECT_EQ(get(1403).rfind("Message 1403 not found; No message file", 0), 0u);
}

TEST_F(Lms, CommentAttributeConversionAndCut) {
  lmsaicmt(
      &h, "RDBMS", "ARD", "f", "WE8CALLER", nullptr, true,
      [](void*, const char* from, const char* to, std::string_view in, char* out, std::size_t n) {
        std::string s = std::string(from) + ">" + to + ":" + std::string(in);
        std::size_t k = std::min(s.size(), n);
        std::memcpy(out, s.data(), k);
        return k;
      },
      nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(get(1403), "we8test>WE8CALLER:aucune donnee");
  // The not-found text is built in US7ASCII and then converted like any found text.
  EXPECT_EQ(get(9), "US7ASCII>WE8CALLER:Message 9 not found;  product=RDBMS; facility=ARD\n");
  char buf[64], cmt[64];
  std::uint16_t attr = 99;
  lmsagbcmt(&h, 2000, buf, sizeof buf, cmt, sizeof cmt, &attr);
  EXPECT_EQ(attr, 7);
  EXPECT_STREQ(cmt, "");
  lmsagbcmt(&h, 1722, buf, sizeof buf, cmt, sizeof cmt, &attr);
  // 1722 comes from the us file, so its comment is converted from that file's charset, which the
  // header reports in lower case.
  EXPECT_STREQ(cmt, "us7ascii>WE8CALLER:why\nand what to do");
  char small[5];
  // Five bytes hold four characters and the terminator, and the cut happens after conversion.
  EXPECT_STREQ(lmsagbf(&h, 1403, small, sizeof small), "we8t");
}

TEST_F(Lms, CompiledFileReadsBackEveryMessage) {
  // Enough long texts for more than 256 data blocks, so both index levels work.
  std::ostringstream src;
  std::map<std::uint32_t, std::string> want;
  // Numbers 10, 17, ... 5995 give 856 entries, with texts of up to 479 repeated letters after the
  // prefix.
  for (std::uint32_t n = 10; n < 6000; n += 7) {
    std::string t = "text " + std::to_string(n) + " " + std::string((n * 13) % 480, 'a' + n % 26);
    want[n] = t;
    src << n << ",3 " << t << "\n// comment of " << n << "\n";
  }
  write("ardus", src.str());
  // lmsacin prepares the area before lmsacb attaches it to the handle. With only three units, most
  // lookups have to replace a cached unit.
  std::vector<char> area(3 * LMSCUSZ);  // a small caller-owned cache forces replacement
  open("us");
  EXPECT_GE(h.f[0].hdr.m1, 2u);
  lmsacin(area.data(), area.size());
  lmsacb(&h, area.data(), area.size());
  for (auto& [n, t] : want) {
    char buf[512], cmt[64];
    std::uint16_t attr = 0;
    ASSERT_EQ(std::string(lmsagbcmt(&h, n, buf, sizeof buf, cmt, sizeof cmt, &attr)), t) << n;
    ASSERT_EQ(h.status, LMSFOUND);
    ASSERT_EQ(attr, 3);
    ASSERT_EQ(std::string(cmt), "comment of " + std::to_string(n));
    get(n + 1);
    ASSERT_EQ(h.status, LMSNOTFOUND) << n + 1;
  }
}

TEST_F(Lms, SharedHandleServesThreads) {
  std::ostringstream src;
  for (std::uint32_t n = 1; n <= 400; ++n)
    src << n << " message " << n << std::string(n % 200, '.') << "\n";
  write("ardus", src.str());
  bool locked = false;
  // The final pointer must come back true before the handle is shared by four threads.
  lmsaicmt(&h, "RDBMS", "ARD", "us", "US7ASCII", nullptr, true, nullptr, nullptr, nullptr, nullptr,
           &locked);
  ASSERT_TRUE(locked);
  std::vector<char> area(2 * LMSCUSZ);  // two units: the threads keep replacing them
  lmsacin(area.data(), area.size());
  lmsacb(&h, area.data(), area.size());
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 2000; ++i) {
        // The "t * 13" term shifts each thread's sequence so the threads ask for different numbers
        // at the same time. Every number stays in 1..400.
        std::uint32_t n = 1 + (i * 7 + static_cast<std::uint32_t>(t) * 13) % 400;
        char buf[512];
        lmsagbf(&h, n, buf, sizeof buf);
        // The expected text is rebuilt exactly as the source wrote it, so any text mixed up
        // between threads counts as wrong.
        if (std::string(buf) != "message " + std::to_string(n) + std::string(n % 200, '.')) ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(Lms, InstalledFilesHoldEverySourceMessage) {
  fs::path data = fs::path(REDORI_SOURCE_DIR) / "data" / "mesg";
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(data)) {
    if (e.path().extension() != ".msg") continue;
    ++files;
    std::string product = e.path().parent_path().filename().string();
    std::string stem = e.path().stem().string();
    // "ardus" gives language "us" and facility "ard", and "ardf" gives language "f". A stem that
    // is just "us" is not split as us.
    bool us = stem.size() > 2 && stem.substr(stem.size() - 2) == "us";
    std::string lang = us ? "us" : stem.substr(stem.size() - 1);
    std::string fac = stem.substr(0, stem.size() - lang.size());
    ::setenv("ARDEN_HOME", REDORI_HOME, 1);
    lmsaicmt(&h, product.c_str(), fac.c_str(), lang.c_str(), "US7ASCII", nullptr, false, nullptr,
             nullptr, nullptr, nullptr, nullptr);
    for (auto& [num, m] : readsource(e.path())) {
      char buf[512], cmt[512];
      std::uint16_t attr;
      ASSERT_EQ(std::string(lmsagbcmt(&h, num, buf, sizeof buf, cmt, sizeof cmt, &attr)), m.text)
          << e.path() << " " << num;
      EXPECT_EQ(h.status, LMSFOUND);
      EXPECT_EQ(std::string(cmt), m.comment);
    }
    lmsatrm(&h);
  }
  EXPECT_GE(files, 2);
}

TEST_F(Lms, CompilerRejectsBadSources) {
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"number zero", "0 zero\n"},
      {"number too large", "65536 big\n"},
      {"not a number", "12a text\n"},
      {"bad attribute", "12,x text\n"},
      {"no text", "12\n"},
      {"duplicate", "12 a\n12 b\n"},
      {"text too long", "12 " + std::string(499, 'x') + "\n"},
      {"comment first", "// orphan\n12 a\n"},
  };
  for (auto& c : cases) {
    fs::path src = home / "bad.msg";
    std::ofstream(src) << c.text;
    // Exit status 1 is rejection. Each case reuses the same source and output paths.
    EXPECT_EQ(msbc(src, home / "bad.msb"), 1) << c.name;
    // A rejected source must leave no partial output file behind.
    EXPECT_FALSE(fs::exists(home / "bad.msb")) << c.name;
  }
  // 498 characters are accepted and 499 rejected, so 498 is the longest text allowed.
  std::ofstream(home / "ok.msg") << "12 " << std::string(498, 'x') << "\n";
  EXPECT_EQ(msbc(home / "ok.msg", home / "ok.msb"), 0);
}

TEST_F(Lms, ErrorStackReadsTextsThroughHandles) {
  kgectx ctx;
  kgecb cb = kgedefcb();
  cb.msg = &lmskgemsg;
  kgefpi(&ctx, cb);
  char buf[512];
  // No facility registered: a temporary handle in the context's language.
  kgerec1(&ctx, nullptr, 1403, kgetxt("x"));
  kgebem(&ctx, buf, sizeof buf, false);
  // The temporary handle's lookup found 1403 in the us file.
  EXPECT_STREQ(buf, "ARD-01403: no data found\n");
  kgeces(&ctx);
  kgefac* fr = kgefaa(&ctx, "RDBMS", "ARD", "f", "US7ASCII", 600, 603);
  kgerec0(&ctx, fr, 1722);
  kgerec0(&ctx, nullptr, 1403);  // the registered facility is now the default
  kgebem(&ctx, buf, sizeof buf, false);
  // After kgeces, only the two later errors appear, newest first. Each is read through the French
  // facility, which falls back to the us file for 1722.
  EXPECT_STREQ(buf, "ARD-01403: aucune donnee\nARD-01722: invalid number\n");
  kgefaf(&ctx);
}

}  // namespace

// ---- the format's decoders against corrupted input ----

namespace {

// Builds a block with two entries, 5 and 9, so the corruption cases can damage either one.
lmsblk sampleblock() {
  const lmsdent e[] = {{5, 1, "five"}, {9, 2, "nine!"}};
  lmsblk b;
  EXPECT_TRUE(lmsputdb(e, b));
  return b;
}

TEST(LmsFormat, DataBlockRoundTripAndCorruption) {
  lmsblk b = sampleblock();
  lmsdent e;
  EXPECT_EQ(lmsgetdb(b, 9, &e), 1);
  EXPECT_EQ(e.text, "nine!");
  EXPECT_EQ(e.attr, 2);
  EXPECT_EQ(lmsgetdb(b, 7, &e), 0);
  // Layout: count at 0, entries of 6 bytes from 2 (number, attribute, offset).
  struct {
    int no;
    std::size_t off;
    std::uint16_t value;
  } cases[] = {
      {1, 0, 84},    // count whose entries overrun the block
      {2, 6, 3},     // first text offset inside the entry table
      {3, 12, 0},    // second text ends before it starts
      {4, 18, 513},  // end offset past the block
  };
  for (auto& c : cases) {
    lmsblk bad = b;
    bad[c.off] = static_cast<std::byte>(c.value >> 8);
    bad[c.off + 1] = static_cast<std::byte>(c.value);
    // Each corruption must make at least one of the two lookups fail instead of returning garbage.
    EXPECT_EQ(lmsgetdb(bad, 9, &e) == 1 && lmsgetdb(bad, 5, &e) == 1, false) << c.no;
  }
  const std::string text(499, 'x');
  const lmsdent big[] = {{1, 0, text}};
  lmsblk out;
  // A 499-character text does not fit in a block, matching the compiler's limit.
  EXPECT_FALSE(lmsputdb(big, out));
}

TEST(LmsFormat, HeaderAndIndex) {
  lmsfhdr h;
  std::snprintf(h.cs, sizeof h.cs, "AL32UTF8-x");
  h.level = 2;
  h.m1 = 1;
  h.md = 300;
  h.c1 = 4;
  h.cd = 5;
  lmsblk b;
  lmsputhdr(h, b);
  EXPECT_EQ(std::to_integer<int>(b[0]), 1);  // 'a' is character 1 of the alphabet
  lmsfhdr g;
  ASSERT_TRUE(lmsgethdr(b, &g));
  // The charset is read back in lower case.
  EXPECT_STREQ(g.cs, "al32utf8-x");
  EXPECT_EQ(g.md, 300u);
  EXPECT_EQ(g.cd, 5u);
  // A span shorter than 256 bytes is refused.
  EXPECT_FALSE(lmsgethdr(std::span<const std::byte>(b.data(), 255), &g));
  const std::uint16_t ix[] = {10, 20, 30};
  lmsputix(ix, b);
  struct {
    std::uint16_t num;
    int want;
  } cases[] = {{1, 0}, {10, 0}, {11, 1}, {30, 2}, {31, -1}};
  for (auto& c : cases) EXPECT_EQ(lmsgetix(b, LMSIXMAX, c.num), c.want) << c.num;
  EXPECT_EQ(lmsgetix(b, 2, 25), -1);  // only the first two entries count
}

}  // namespace
