// In-process tests of the command processor's pieces whose effect the parent cannot
// see: the line splitting, the settings kept in dbstr and the trace log's helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/line_reader.h"
#include "app/redori.h"
#include "app/trace.h"
#include "support/process.h"

namespace {

using redori::test::temp_dir;

// Splits `chunks`, fed one after the other, into lines of at most `max` characters;
// a refused line shows as "<too long>".
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max,
                               bool at_end) {
  app::line_splitter s(max);
  // Room for a line of max characters, a two-byte "\r\n" ending and the terminating NUL: with max
  // 7, case 8 yields "1234567\r\n", which is nine characters plus the NUL, exactly 10 = 7 + 3.
  std::vector<char> buf(max + 3);
  std::vector<std::string> lines;
  // Takes every line the splitter can give right now. A result of none means it needs more input
  // or, with end set, that nothing at all is left.
  auto drain = [&](bool end) {
    for (;;) {
      app::take_status t = s.take(buf, end);
      if (t == app::take_status::none) return;
      // A taken line is read back from buf as a C string, so it must end in a NUL. A refused line
      // leaves nothing usable in buf and is recorded by its marker instead.
      lines.emplace_back(t == app::take_status::line ? buf.data() : "<too long>");
    }
  };
  for (const std::string& c : chunks) {
    s.feed(c);
    // Draining after each chunk with end false keeps an unfinished last piece inside the splitter
    // until a later chunk completes it. In case 2, "ab" and "c\n" join into "abc\n".
    drain(false);
  }
  // Only this last call may pass end true, and only then is a tail without a newline given out:
  // case 3 yields nothing for "abc", while case 4 yields "abc".
  drain(at_end);
  return lines;
}

TEST(LineSplitter, Cases) {
  struct Case {
    int no;
    std::vector<std::string> chunks;
    std::size_t max;
    bool at_end;
    std::vector<std::string> lines;
  };
  const std::string too_long = "<too long>";
  const Case cases[] = {
      {1, {"a\nbc\n"}, 16, false, {"a\n", "bc\n"}},
      {2, {"ab", "c\nd", "e\n"}, 16, false, {"abc\n", "de\n"}},
      {3, {"abc"}, 16, false, {}},
      {4, {"abc"}, 16, true, {"abc"}},
      {5, {"a\nlast"}, 16, true, {"a\n", "last"}},
      {6, {"\n\n"}, 16, false, {"\n", "\n"}},
      {11, {}, 8, true, {}},
      // At most 7 characters: the line end does not count, a longer line is refused
      // whole and nothing of it comes back as a line of its own.
      {7, {"1234567\n"}, 7, false, {"1234567\n"}},
      {8, {"1234567\r\n"}, 7, false, {"1234567\r\n"}},
      {9, {"12345678\nok\n"}, 7, false, {too_long, "ok\n"}},
      {10, {"1234567\r\r\nok\n"}, 7, false, {too_long, "ok\n"}},
      {12, {"1234567890123456789\nok\n"}, 7, false, {too_long, "ok\n"}},
      // Refused as soon as it cannot fit; the rest is dropped as it arrives, however
      // it is cut, up to and including its newline.
      {13, {"123456789", "abc", "EXIT", "\nok\n"}, 7, false, {too_long, "ok\n"}},
      {14, {"123456789", "abc", "\n", "ok\n"}, 7, false, {too_long, "ok\n"}},
      {15, {"123456789", "abc"}, 7, true, {too_long}},
      {16, {"12345678"}, 7, true, {too_long}},
      {17, {"1234567"}, 7, true, {"1234567"}},
      {18, {"1234567\r"}, 7, true, {"1234567\r"}},
  };
  // Each case goes through split, so it gets a fresh splitter and no state carries over between
  // cases. The number in the message identifies a failing case, since the list is not in numeric
  // order.
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.chunks, c.max, c.at_end), c.lines) << "case " << c.no;
  }
}

TEST(LineSplitter, ManyLinesInOneChunkKeepOrder) {
  std::string chunk;
  for (int i = 0; i < 5000; ++i) chunk += std::to_string(i) + "\n";
  // The bound is far above any of these short lines, so none is refused. The 5000 lines arrive as
  // one chunk, and "tail", which has no newline, only comes out through the final end-of-input
  // drain, making 5001 lines.
  std::vector<std::string> lines = split({chunk, "tail"}, 32767, true);
  ASSERT_EQ(lines.size(), 5001u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(lines[i], std::to_string(i) + "\n");
  EXPECT_EQ(lines.back(), "tail");
}

// Each test gets two fresh pipes: one carries input, and the other signals an interrupt when it
// becomes readable. The reader is given only their read ends.
class LineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(input_), 0);
    ASSERT_EQ(pipe(intr_), 0);
  }
  void TearDown() override {
    // A test that closes an end early sets it to -1, so that end is skipped here and not closed
    // twice.
    for (int fd : {input_[0], input_[1], intr_[0], intr_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void send(std::string_view s) {
    ASSERT_EQ(write(input_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int input_[2] = {-1, -1};
  int intr_[2] = {-1, -1};
};

TEST_F(LineReader, KeepsWhatFollowsAndEndsForGood) {
  send("one\ntwo\nthree");
  // Closing the only write end makes the input pipe report end of file once the buffered bytes
  // have been read.
  close(input_[1]);
  input_[1] = -1;
  app::line_reader r(input_[0], intr_[0], 32);
  char buf[64];
  // "three" has no newline, yet it still comes back as a line because end of file follows it.
  for (const char* want : {"one\n", "two\n", "three"}) {
    ASSERT_EQ(r.next(buf), app::read_status::line);
    EXPECT_STREQ(buf, want);
  }
  for (int i = 0; i < 3; ++i) {
    // Overwriting the first byte on each pass shows that every end result writes an empty string,
    // even on repeated calls after the end.
    buf[0] = 'x';
    EXPECT_EQ(r.next(buf), app::read_status::end);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST_F(LineReader, InterruptEndsTheWait) {
  // No input will ever come: only the interrupt pipe can end this wait.
  ASSERT_EQ(write(intr_[1], "x", 1), 1);
  app::line_reader r(input_[0], intr_[0], 32);
  char buf[64];
  EXPECT_EQ(r.next(buf), app::read_status::interrupted);
  // An interrupted read also leaves an empty string in the buffer.
  EXPECT_EQ(buf[0], '\0');
}

TEST(InitDbstr, StartValues) {
  // A null record is refused with -1.
  EXPECT_EQ(init_dbstr(nullptr), -1);
  dbstr db;
  // Filling with 0x55 makes every byte non-zero beforehand, so each zero or default checked below
  // must have been written by init_dbstr.
  std::memset(&db, 0x55, sizeof db);
  ASSERT_EQ(init_dbstr(&db), 0);
  EXPECT_EQ(db.empty_reads, 0);
  EXPECT_EQ(db.connected, 0);
  EXPECT_EQ(db.echo, 0);
  EXPECT_EQ(db.msglevel, 1);
  EXPECT_EQ(db.flushcount, 0);
  EXPECT_STREQ(db.row_delim, ";");
  EXPECT_STREQ(db.col_delim, "~|");
  EXPECT_STREQ(db.null_token, "~^");
  EXPECT_STREQ(db.alias, "");
  EXPECT_STREQ(db.user, "");
  // Only the first OCI_CLEARED_BYTES of lda and cda are compared against a value-initialised
  // record, whereas every byte of hda must be zero.
  const oci_record cleared{};
  EXPECT_EQ(std::memcmp(&db.lda, &cleared, OCI_CLEARED_BYTES), 0);
  EXPECT_EQ(std::memcmp(&db.cda, &cleared, OCI_CLEARED_BYTES), 0);
  for (unsigned char b : db.hda) ASSERT_EQ(b, 0);
}

// Runs `lines` on a fresh record.
dbstr after(const std::vector<std::string>& lines) {
  dbstr db;
  init_dbstr(&db);
  // run_command takes a mutable char pointer, so each line is copied into a local string whose
  // buffer is handed over. Every command must return 0.
  for (std::string line : lines) EXPECT_EQ(run_command(&db, line.data()), 0) << line;
  return db;
}

TEST(Settings, Numbers) {
  struct Case {
    int no;
    std::string line;
    // Pointer to the int member this case checks, read through db.*field.
    int dbstr::*field;
    int want;
  };
  // Read together, these cases show that setmsg keeps only 0, 1 and 2, turns any other number into
  // 1 and text it cannot parse into 0, and accepts leading blanks and trailing junk as in case 8.
  // setecho gives 1 only for the exact text "1".
  const Case cases[] = {
      {1, "setmsg=0", &dbstr::msglevel, 0},
      {2, "setmsg=1", &dbstr::msglevel, 1},
      {3, "setmsg=2", &dbstr::msglevel, 2},
      {4, "setmsg=5", &dbstr::msglevel, 1},
      {5, "setmsg=-2", &dbstr::msglevel, 1},
      {6, "setmsg=abc", &dbstr::msglevel, 0},
      {7, "setmsg=", &dbstr::msglevel, 0},
      {8, "setmsg= 2x", &dbstr::msglevel, 2},
      // Out of range saturates instead of wrapping into 0 or 2.
      {9, "setmsg=4294967296", &dbstr::msglevel, 1},
      {10, "setmsg=4294967298", &dbstr::msglevel, 1},
      {11, "setflush=10", &dbstr::flushcount, 10},
      {12, "setflush=-3", &dbstr::flushcount, -3},
      {13, "setflush=x", &dbstr::flushcount, 0},
      {14, "setflush=99999999999999999999", &dbstr::flushcount, INT_MAX},
      {15, "setflush=-99999999999999999999", &dbstr::flushcount, INT_MIN},
      {16, "setecho=1", &dbstr::echo, 1},
      {17, "setecho=01", &dbstr::echo, 0},
      {18, "setecho=1 ", &dbstr::echo, 0},
      {19, "setecho=", &dbstr::echo, 0},
      {20, "setecho=2", &dbstr::echo, 0},
  };
  for (const Case& c : cases) {
    // Start from values that differ from every expected result.
    dbstr db = after({"setmsg=2", "setflush=7", "setecho=1"});
    // 9 is set directly because no setmsg line can produce it (case 4 turns 5 into 1). So every
    // msglevel case proves that the command wrote the field.
    db.msglevel = 9;
    std::string line = c.line;
    EXPECT_EQ(run_command(&db, line.data()), 0);
    EXPECT_EQ(db.*c.field, c.want) << "case " << c.no << ": " << c.line;
  }
}

TEST(Settings, Texts) {
  const std::string long_text = std::string(200, 'a') + std::string(100, 'b');
  // A text field keeps at most the first 255 characters: cut is the 200 'a's followed by 55 'b's.
  const std::string cut = long_text.substr(0, 255);
  struct Case {
    int no;
    std::vector<std::string> lines;
    // Pointer to one of the TEXT_FIELD-sized char arrays, turned into a std::string at the check.
    char (dbstr::*field)[TEXT_FIELD];
    std::string want;
  };
  // An empty setrd or setcd leaves the earlier value in place, while an empty setnull clears the
  // token to the empty string, as cases 2, 3, 6 and 9 show.
  const Case cases[] = {
      {1, {"setrd=|"}, &dbstr::row_delim, "|"},
      {2, {"setrd=|", "setrd="}, &dbstr::row_delim, "|"},
      {3, {"setrd="}, &dbstr::row_delim, ";"},
      {4, {"setrd=" + long_text}, &dbstr::row_delim, cut},
      {5, {"setcd=\t "}, &dbstr::col_delim, "\t "},
      {6, {"setcd=,", "setcd="}, &dbstr::col_delim, ","},
      {7, {"setcd=" + long_text}, &dbstr::col_delim, cut},
      {8, {"setnull=NULL"}, &dbstr::null_token, "NULL"},
      {9, {"setnull=NULL", "setnull="}, &dbstr::null_token, ""},
      {10, {"setnull=" + long_text}, &dbstr::null_token, cut},
      {11, {"setnull=" + cut}, &dbstr::null_token, cut},
  };
  for (const Case& c : cases) {
    dbstr db = after(c.lines);
    EXPECT_EQ(std::string(db.*c.field), c.want) << "case " << c.no;
  }
}

TEST(Settings, PpidAndUnknownChangeNothing) {
  // Two changed settings make this baseline differ from a fresh record. Each line below must then
  // leave every byte of a copy untouched, compared with memcmp over the whole struct.
  dbstr before = after({"setrd=|", "setmsg=2"});
  // These show that an upper-case setting name and a setting without '=' change nothing, just like
  // setppid.
  for (std::string line : {"setppid=123", "setppid=", "SETMSG=0", "setmsg", "setrd"}) {
    dbstr db = before;
    EXPECT_EQ(run_command(&db, line.data()), 0);
    EXPECT_EQ(std::memcmp(&db, &before, sizeof db), 0) << line;
  }
}

TEST(TraceMode, FromEnvironment) {
  struct Case {
    int no;
    const char* kestravin;
    const char* selvanto;
    bool on;
    bool data;
  };
  // kestravin wins whenever it is non-null, even when empty (cases 7 and 8). Any non-null value
  // turns tracing on, and only the whole word nodata, in any letter case, turns data off; "nodata
  // " and "nodat" do not.
  const Case cases[] = {
      {1, nullptr, nullptr, false, true},  {2, "", nullptr, true, true},
      {3, "1", nullptr, true, true},       {4, "NoDaTa", nullptr, true, false},
      {5, nullptr, "nodata", true, false}, {6, nullptr, "", true, true},
      {7, "x", "nodata", true, true},      {8, "nodata", "x", true, false},
      {9, "nodata ", nullptr, true, true}, {10, "nodat", nullptr, true, true},
  };
  for (const Case& c : cases) {
    app::trace_mode m = app::trace_mode_of(c.kestravin, c.selvanto);
    EXPECT_EQ(m.on, c.on) << "case " << c.no;
    EXPECT_EQ(m.data, c.data) << "case " << c.no;
  }
}

TEST(TraceFileName, Format) {
  // The name joins the process id and an underscore with the other two numbers, which have no
  // separator between them: 123 and 1700000000 become 1231700000000. The second call shows minus
  // signs dropped, with -4711, -5 and 7 giving 4711_57.
  EXPECT_EQ(app::trace_file_name(4711, 123, 1700000000), "selvanto_4711_1231700000000.log");
  EXPECT_EQ(app::trace_file_name(-4711, -5, 7), "selvanto_4711_57.log");
}

TEST(TraceText, MasksEveryLogonPassword) {
  struct Case {
    int no;
    std::string line;
    std::string want;
  };
  // Each case is one independent call on the whole line. The mask is always eight stars whatever
  // the password's length, as case 8 with 300 characters shows.
  const Case cases[] = {
      {1, "connect scott/tiger@db", "connect scott/********@db"},
      {2, "connect scott/tiger", "connect scott/********"},
      {3, "connect scott/a/b@x@y", "connect scott/********@x@y"},
      {4, "connect a/", "connect a/********"},
      {5, "connect /pw", "connect /********"},
      {6, "connect a/%s%n", "connect a/********"},
      {7, "connectXscott/pw", "connectXscott/********"},
      {8, "connect scott/" + std::string(300, 'p'), "connect scott/********"},
      // No password in the logon's own split: nothing to hide.
      {9, "connect scott@db/x", "connect scott@db/x"},
      {10, "connect scott", "connect scott"},
      {11, "connect", "connect"},
      {12, "connect ", "connect "},
      // A connect in any other letter case is masked the same way.
      {13, "Connect a/b", "Connect a/********"},
      {15, "CONNECT scott/tiger@db", "CONNECT scott/********@db"},
      {16, "cOnNeCt scott/tiger", "cOnNeCt scott/********"},
      // A line that is no command: every user/password@ word.
      {17, "logon scott/tiger@db", "logon scott/********@db"},
      {18, "conect  a/b@x\tc/d@y", "conect  a/********@x\tc/********@y"},
      {19, "scott/tiger@db", "scott/********@db"},
      {20, "a/b c/d /e@f", "a/b c/d /e@f"},
      // A command that is understood keeps its text: a query is not a logon.
      {14, "exec=select 'a/b' from t", "exec=select 'a/b' from t"},
      {21, "exec=select 'a/b@c' from t", "exec=select 'a/b@c' from t"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::trace_text(c.line), c.want) << "case " << c.no;
}

class TraceFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  static std::string content(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode_of(const std::string& p) {
    // lstat examines a link itself rather than its target, and the mask keeps the permission bits
    // together with the setuid, setgid and sticky bits.
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  temp_dir dir_;
};

TEST_F(TraceFile, NewFileIsOwnerOnlyWhateverTheUmask) {
  // With the umask cleared, a 0600 result must come from the mode open_trace_file asks for, not
  // from the process's umask. The old umask is restored at once.
  mode_t old = umask(0);
  std::FILE* f = app::open_trace_file(path("log").c_str());
  umask(old);
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fclose(f);
  EXPECT_EQ(mode_of(path("log")), 0600u);
  EXPECT_EQ(content(path("log")), "x");
}

TEST_F(TraceFile, ExistingFilesAreNeverOpened) {
  // A file of someone else's, and a hard link to it planted under the log's name.
  std::ofstream(path("victim")) << "old contents";
  ASSERT_EQ(chmod(path("victim").c_str(), 0644), 0);
  ASSERT_EQ(link(path("victim").c_str(), path("hard").c_str()), 0);
  for (const char* name : {"victim", "hard"}) {
    // errno is cleared first, so the EEXIST checked below must have been set during this call.
    errno = 0;
    std::FILE* f = app::open_trace_file(path(name).c_str());
    EXPECT_EQ(f, nullptr) << name;
    EXPECT_EQ(errno, EEXIST) << name;
    if (f != nullptr) std::fclose(f);
  }
  // Nothing was written through either name: the shared file keeps both its mode and its contents.
  EXPECT_EQ(mode_of(path("victim")), 0644u);
  EXPECT_EQ(content(path("victim")), "old contents");
}

TEST_F(TraceFile, NamesAreDrawnAfreshOnEveryClash) {
  // The same process id and second every time: only the random part tells the
  // names apart, and a name taken already is never reused.
  struct dir_guard {
    std::string old;
    // create_trace_file is given no directory, so the working directory is switched to the test's
    // temporary directory. The destructor restores it, also when an ASSERT leaves the test early.
    explicit dir_guard(const std::string& to) : old(std::filesystem::current_path()) {
      std::filesystem::current_path(to);
    }
    ~dir_guard() { std::filesystem::current_path(old); }
  } in(dir_.path());
  for (int i = 0; i < 50; ++i) {
    std::FILE* f = app::create_trace_file(4711, 1700000000);
    ASSERT_NE(f, nullptr) << i;
    std::fclose(f);
  }
  std::vector<std::string> names = dir_.list();
  // Fifty successful creations must leave fifty distinct files. The \d+ in the pattern spans the
  // random part together with the fixed second that follows it.
  EXPECT_EQ(names.size(), 50u);
  const std::regex form("selvanto_4711_\\d+1700000000\\.log");
  for (const std::string& n : names) EXPECT_TRUE(std::regex_match(n, form)) << n;
}

TEST_F(TraceFile, RefusesLinksAndSpecialFiles) {
  std::ofstream(path("target")) << "keep";
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  // Each of these names already exists in some form, and none may be opened.
  for (const char* name : {"link", "dangling", "fifo", "dir"}) {
    std::FILE* f = app::open_trace_file(path(name).c_str());
    EXPECT_EQ(f, nullptr) << name;
    if (f != nullptr) std::fclose(f);
  }
  EXPECT_EQ(content(path("target")), "keep");
  // Opening through the dangling link must not have created its target.
  EXPECT_EQ(access(path("nowhere").c_str(), F_OK), -1);
}

}  // namespace
