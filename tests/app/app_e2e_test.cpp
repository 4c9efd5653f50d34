// The redori binary driven through pipes as a parent program drives it: one command
// per line in, output read up to the next prompt line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using redori::test::bin_path;
using redori::test::process;
using redori::test::spawn_options;
using redori::test::temp_dir;

const std::string UNKNOWN = "Error: unknown command\n";
const std::string NOT_CONNECTED = "Error: database is not connected.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";
const std::string NO_PASSWORD = "Error: no password.\n";
const std::string PROMPT = "REDORI>\n";

using env_map = std::map<std::string, std::optional<std::string>>;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class Redori : public ::testing::Test {
 protected:
  // Starts redori in the test's own directory with the trace variables removed,
  // then `env` applied, and reads the first prompt.
  process& start(const env_map& env = {}, const std::string& cwd = "",
                 const std::vector<std::string>& args = {}) {
    spawn_options o;
    o.cwd = cwd.empty() ? dir_.path() : cwd;
    o.env_changes = {{"KESTRAVIN_TRACE", std::nullopt},
                     {"SELVANTO_TRACE", std::nullopt},
                     {"KESTRAVIN_TRACE_DIR", std::nullopt}};
    for (const auto& [k, v] : env) o.env_changes[k] = v;
    o.args = args;
    p_ = std::make_unique<process>(bin_path("redori"), o);
    EXPECT_EQ(p_->read_until_prompt(), "");
    return *p_;
  }

  // The process has ended by itself, successfully, with nothing on stderr.
  void expect_clean_exit() {
    auto st = p_->wait();
    ASSERT_TRUE(st.has_value()) << "redori did not end";
    EXPECT_TRUE(st->exited) << "signal " << st->signal;
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(p_->stderr_text(), "");
  }

  // "EXIT" answers with one more prompt and ends the output.
  void exit_redori() {
    EXPECT_EQ(p_->command("EXIT"), "");
    EXPECT_EQ(p_->read_to_end(), "");
    expect_clean_exit();
  }

  temp_dir dir_;
  std::unique_ptr<process> p_;
};

TEST_F(Redori, CommandTable) {
  struct Case {
    int no;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {1, "connect scott/tiger@db", CONNECT_FAIL},
      {2, "connect", NO_PASSWORD},
      {3, "connection", NO_PASSWORD},
      {31, "connection/x", CONNECT_FAIL},
      {4, "Connect scott/tiger", UNKNOWN},
      {5, "CONNECT scott/tiger", UNKNOWN},
      {6, "close", ""},
      {7, "closed", ""},
      {8, "Close", UNKNOWN},
      {9, "exec=select 1 from dual", NOT_CONNECTED},
      {10, "exec=", NOT_CONNECTED},
      {11, "sexec=2;3;select 1 from dual", NOT_CONNECTED},
      {12, "updins=*IT\vA;x", NOT_CONNECTED},
      {13, "EXEC=select 1", UNKNOWN},
      {14, "exec select 1", UNKNOWN},
      {15, " exec=select 1", UNKNOWN},
      {16, "setmsg=2", ""},
      {17, "setflush=3", ""},
      {18, "setecho=1", ""},
      {19, "setrd=|", ""},
      {20, "setcd=,", ""},
      {21, "setnull=", ""},
      {22, "setppid=4711", ""},
      {23, "setrd=" + std::string(1000, 'r'), ""},
      {24, "setmsg", UNKNOWN},
      {25, "SETMSG=1", UNKNOWN},
      {26, "setppid", UNKNOWN},
      {27, "EXI", UNKNOWN},
      {28, " EXIT", UNKNOWN},
      {29, "hello %s %n", UNKNOWN},
      {30, "", UNKNOWN},
  };
  process& p = start();
  for (const Case& c : cases) EXPECT_EQ(p.command(c.line), c.answer) << "case " << c.no;
  exit_redori();
}

TEST_F(Redori, ExitInAnyCaseAndWithTrailingLetters) {
  for (const char* line : {"EXIT", "exit", "ExIt", "EXITNOW", "exit now", "exit\r"}) {
    SCOPED_TRACE(line);
    process& p = start();
    EXPECT_EQ(p.command("setmsg=2"), "");
    // The extra prompt, then nothing: no logon was open to close.
    EXPECT_EQ(p.command(line), "");
    EXPECT_EQ(p.read_to_end(), "");
    expect_clean_exit();
  }
}

TEST_F(Redori, LineEnds) {
  struct Case {
    int no;
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      // A line of a carriage return alone is dropped unanswered: the next prompt
      // follows at once.
      {1, "\r\n", ""},
      // A newline alone is a line, not an empty read.
      {4, "\n", UNKNOWN},
      // Only the carriage return that ends the line goes; one inside it stays part
      // of the command, so nothing behind it is cut off or hidden.
      {2, "\rEXIT\n", UNKNOWN},
      {5, "setppid=1\r\n", ""},
      {6, "hello\rEXIT\n", UNKNOWN},
      {7, "setppid=1\rjunk\n", ""},
      {9, "exec=select 1\r\n", NOT_CONNECTED},
      {10, "exec\r=select 1\r\n", UNKNOWN},
      {11, "setppid=1\r\r\n", ""},
  };
  process& p = start();
  for (const Case& c : cases) {
    ASSERT_TRUE(p.write(c.bytes));
    EXPECT_EQ(p.read_until_prompt(), c.answer) << "case " << c.no;
  }
  exit_redori();
}

TEST_F(Redori, LinesOver32767CharactersAreRefusedWhole) {
  const std::string too_long = "Error: command line too long\n";
  struct Case {
    int no;
    std::size_t length;  // of the line without its line end
    std::string end;     // the line end
    std::string answer;
  };
  const Case cases[] = {
      {1, 32766, "\n", ""},
      {2, 32767, "\n", ""},
      {3, 32767, "\r\n", ""},
      {4, 32768, "\n", too_long},
      {5, 32768, "\r\n", too_long},
      {6, 40000, "\n", too_long},
      {7, 2 * 32767 + 5, "\n", too_long},
      {8, 1 << 20, "\n", too_long},
  };
  process& p = start();
  for (const Case& c : cases) {
    // An "EXIT" where a piece of the line would have started a command of its own.
    std::string line = "setppid=" + std::string(c.length - 8, 'x');
    if (c.length > 32767 + 4) line.replace(32767, 4, "EXIT");
    ASSERT_TRUE(p.write(line + c.end));
    EXPECT_EQ(p.read_until_prompt(), c.answer) << "case " << c.no;
    EXPECT_EQ(p.command("close"), "") << "case " << c.no << ": out of step";
  }
  // A refused line is dropped up to its newline even when that comes much later.
  ASSERT_TRUE(p.write(std::string(40000, 'y')));
  EXPECT_EQ(p.read_until_prompt(), too_long);
  ASSERT_TRUE(p.write(std::string(40000, 'y') + "EXIT\nclose\n"));
  EXPECT_EQ(p.read_until_prompt(), "");
  exit_redori();
}

TEST_F(Redori, CommandsSentTogetherAreAllAnsweredInOrder) {
  const std::string input =
      "setppid=1\nhello\nconnect a/b\r\nclose\n\r\nexec=x\n\nsetrd=|\nsexec=y\nEXIT\nhello\n";
  const std::string output = PROMPT + UNKNOWN + PROMPT + CONNECT_FAIL + PROMPT + PROMPT + PROMPT +
                             NOT_CONNECTED + PROMPT + UNKNOWN + PROMPT + PROMPT + NOT_CONNECTED +
                             PROMPT + PROMPT;
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte per write" : "one write");
    process& p = start();
    if (bytewise) {
      for (char c : input) ASSERT_TRUE(p.write(std::string(1, c)));
    } else {
      ASSERT_TRUE(p.write(input));
    }
    EXPECT_EQ(p.read_to_end(), output);
    expect_clean_exit();
  }
}

TEST_F(Redori, EndOfInputEndsAfter1001EmptyReads) {
  struct Case {
    int no;
    std::string input;
    std::size_t answers;  // "Error: unknown command" lines until the end
    std::size_t prompts;  // after the first one
  };
  const Case cases[] = {
      {1, "", 1000, 1000},
      {2, "setppid=1\n", 1000, 1001},
      // A last line without newline is still a command.
      {3, "hello", 1001, 1001},
      // A line starting with NUL reads as empty and counts; a newline alone does not
      // and starts the count again.
      {4, repeat(std::string("\0\n", 2), 600), 1000, 1000},
      {5, repeat(std::string("\0\n", 2), 600) + "\n", 1601, 1601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no);
    process& p = start();
    ASSERT_TRUE(p.write(c.input));
    p.close_stdin();
    auto out = p.read_to_end();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(count(*out, UNKNOWN), c.answers);
    EXPECT_EQ(count(*out, PROMPT), c.prompts);
    EXPECT_EQ(out->size(), c.answers * UNKNOWN.size() + c.prompts * PROMPT.size());
    expect_clean_exit();
  }
  // The exact tail after a last command: 1001 prompts and 1000 answers.
  process& p = start();
  ASSERT_TRUE(p.write("setppid=1\n"));
  p.close_stdin();
  EXPECT_EQ(p.read_to_end(), PROMPT + repeat(UNKNOWN + PROMPT, 1000));
  expect_clean_exit();
}

TEST_F(Redori, SignalWhileWaitingEndsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    process& p = start();
    EXPECT_EQ(p.command("setmsg=2"), "");
    ASSERT_TRUE(p.signal(sig));
    // Not connected: nothing to close, nothing printed.
    EXPECT_EQ(p.read_to_end(), "");
    expect_clean_exit();
  }
}

TEST_F(Redori, BrokenOutputPipeEndsWithStatusZero) {
  process& p = start();
  p.close_stdout();
  // The answer and the next prompt go to a pipe nobody reads.
  ASSERT_TRUE(p.write("hello\nhello\n"));
  expect_clean_exit();
}

TEST_F(Redori, VersionAndHelpAloneAnswerAndEnd) {
  struct Case {
    int no;
    std::string arg;
    std::string pattern;  // the whole of standard output
  };
  const Case cases[] = {
      {1, "--version", R"(redori \d+\.\d+(\.\d+)*\n)"},
      {2, "--help", R"(Usage: redori \[--version \| --help\]\n(.*\n)+)"},
  };
  for (const Case& c : cases) {
    spawn_options o;
    o.cwd = dir_.path();
    o.args = {c.arg};
    o.env_changes = {{"KESTRAVIN_TRACE", "1"}};
    process p(bin_path("redori"), o);
    auto out = p.read_to_end();
    ASSERT_TRUE(out.has_value()) << "case " << c.no;
    EXPECT_TRUE(std::regex_match(*out, std::regex(c.pattern))) << "case " << c.no << ": " << *out;
    auto st = p.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0) << "case " << c.no;
    EXPECT_EQ(p.stderr_text(), "") << "case " << c.no;
    // It ran no co-process: no trace log either.
    EXPECT_TRUE(dir_.list().empty()) << "case " << c.no;
  }
}

TEST_F(Redori, AnyOtherCommandLineIsIgnored) {
  const std::vector<std::string> cases[] = {
      {"--version", "--help"}, {"--help", "x"}, {"-v"}, {"-h"}, {"--versions"}, {"version"}, {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    process& p = start({}, "", args);
    EXPECT_EQ(p.command("hello"), UNKNOWN);
    exit_redori();
  }
}

// Until the client library is linked in, no logon can succeed: every connect string
// that gets as far as a logon is answered "Connection Fail", and the process stays
// not connected.
TEST_F(Redori, ConnectWithoutADatabase) {
  struct Case {
    int no;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {1, "connect scott/tiger", CONNECT_FAIL},
      {2, "connect scott/tiger@demo", CONNECT_FAIL},
      {3, "connect scott/a/b@demo", CONNECT_FAIL},
      {4, "connect scott@demo", NO_PASSWORD},
      {5, "connect scott", NO_PASSWORD},
      {6, "connect " + std::string(300, 'u') + "/tiger", CONNECT_FAIL},
      {7, "connect scott/tiger", CONNECT_FAIL},
      {8, "close", ""},
      {9, "close", ""},
      {10, "exec=select 1 from dual", NOT_CONNECTED},
      {11, "sexec=1;1;select 1 from dual", NOT_CONNECTED},
      {12, "updins=*IT\vA;x", NOT_CONNECTED},
  };
  process& p = start();
  for (const Case& c : cases) EXPECT_EQ(p.command(c.line), c.answer) << "case " << c.no;
  // Not connected: EXIT prints its prompt and nothing else.
  exit_redori();
}

// The trace log of a run: the only file of its directory, read as lines.
class Trace : public Redori {
 protected:
  static std::string log_name(const temp_dir& dir) {
    auto names = dir.list();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0];
  }
  static std::vector<std::string> log_lines(const temp_dir& dir) {
    std::ifstream in(dir.path() + "/" + log_name(dir));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The line with its time replaced by "T".
  static std::string untimed(const std::string& line) {
    static const std::regex time(R"(<<<END TM \d+ msec$)");
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    return std::regex_replace(line, time, "<<<END TM T msec");
  }
};

TEST_F(Trace, LogsEveryCommandWithPasswordsMasked) {
  std::time_t before = std::time(nullptr);
  process& p = start({{"KESTRAVIN_TRACE", "1"}});
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(p.command("setppid=%s%n%d"), "");
  EXPECT_EQ(p.command("connect scott/tiger@db"), CONNECT_FAIL);
  EXPECT_EQ(p.command("connect bob/s3cr/et"), CONNECT_FAIL);
  // Lines the table does not take, written as logons all the same.
  EXPECT_EQ(p.command("CONNECT scott/tiger@db"), UNKNOWN);
  EXPECT_EQ(p.command("logon scott/tiger@db"), UNKNOWN);
  ASSERT_TRUE(p.write("exec=select 1\r\n\r\n"));
  EXPECT_EQ(p.read_until_prompt(), NOT_CONNECTED);
  EXPECT_EQ(p.read_until_prompt(), "");
  pid_t pid = p.pid();
  exit_redori();

  const std::string name = log_name(dir_);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex("selvanto_(\\d+)_(\\d+)\\.log"))) << name;
  EXPECT_EQ(m[1], std::to_string(pid));
  // The random number and the start time in seconds stand side by side.
  const std::string digits = m[2];
  bool time_found = false;
  for (std::time_t t = before; t <= after; ++t) {
    time_found |= digits.ends_with(std::to_string(t));
  }
  EXPECT_TRUE(time_found) << digits;
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // No naming file knows the alias: the error hook says so.
  const std::string NO_ALIAS =
      "func=oci_error :cmd=ANS-12154: the connect identifier could not be resolved :rc=12154 "
      ":res=>>NA<<<END TM T msec";
  const char* home = std::getenv("HOME");
  const std::string NO_DEFAULT =
      "func=settings :cmd=no default database: " +
      (home == nullptr || *home == '\0'
           ? std::string(
                 "default.database and default.data are not set, and HOME is not set either")
           : "default.database is not set and " + std::string(home) +
                 "/.redori/data (the default of default.data) holds no database") +
      " :rc=norc :res=>>NA<<<END TM T msec";
  std::vector<std::string> want = {
      "func=main :cmd=enter loop :rc=norc :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=setppid=%s%n%d :rc=norc :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=connect scott/********@db :rc=norc :res=>>NA<<<END TM T msec",
      "func=open_db_connection :cmd=enter :rc=norc :res=>>NA<<<END TM T msec",
      NO_ALIAS,
      "func=open_db_connection :cmd=error_return rc=-1 :rc=-1 :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=connect bob/******** :rc=norc :res=>>NA<<<END TM T msec",
      "func=open_db_connection :cmd=enter :rc=norc :res=>>NA<<<END TM T msec",
      // Without "@" the default database is asked for; none is configured.
      NO_DEFAULT,
      NO_ALIAS,
      "func=open_db_connection :cmd=error_return rc=-1 :rc=-1 :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=CONNECT scott/********@db :rc=norc :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=logon scott/********@db :rc=norc :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=exec=select 1 :rc=norc :res=>>NA<<<END TM T msec",
      "func=exec_db_sql :cmd=enter :rc=norc :res=>>NA<<<END TM T msec",
      "func=exec_db_sql :cmd=db not connect, return rc=-1 :rc=-1 :res=>>NA<<<END TM T msec",
      "func=get_command :cmd=EXIT :rc=norc :res=>>NA<<<END TM T msec",
      "func=close_db_connection :cmd=enter :rc=norc :res=>>NA<<<END TM T msec",
      "func=close_db_connection :cmd=not connected, return rc=-1 :rc=-1 :res=>>NA<<<END TM T "
      "msec",
      "func=get_command :cmd=return rc=-1 :rc=-1 :res=>>NA<<<END TM T msec",
      "func=main :cmd=loop finished, return :rc=-1 :res=>>NA<<<END TM T msec",
  };
  std::vector<std::string> got;
  for (const std::string& l : log_lines(dir_)) got.push_back(untimed(l));
  EXPECT_EQ(got, want);
}

TEST_F(Trace, EndOfInput) {
  process& p = start({{"SELVANTO_TRACE", ""}});
  p.close_stdin();
  ASSERT_TRUE(p.read_to_end().has_value());
  expect_clean_exit();
  std::vector<std::string> lines = log_lines(dir_);
  ASSERT_EQ(lines.size(), 1u + 1001u + 1000u + 1u + 1u);
  std::size_t empty = 0, dispatched = 0;
  for (const std::string& l : lines) {
    std::string u = untimed(l);
    empty += u == "func=get_command(empty line) :cmd= :rc=norc :res=>>NA<<<END TM T msec";
    dispatched += u == "func=get_command :cmd= :rc=norc :res=>>NA<<<END TM T msec";
  }
  EXPECT_EQ(empty, 1001u);
  EXPECT_EQ(dispatched, 1000u);
  EXPECT_EQ(untimed(lines[lines.size() - 2]),
            "func=get_command(SELVANTO_LOOP_LIMIT exceeded) :cmd=exit :rc=norc :res=>>NA<<<END TM "
            "T msec");
  EXPECT_EQ(untimed(lines.back()),
            "func=main :cmd=loop finished, return :rc=-1 :res=>>NA<<<END TM T msec");
}

TEST_F(Trace, SwitchedOnByEitherVariable) {
  // Whether result data is copied as well cannot show before a query runs; here
  // every form must give the same command log.
  const env_map cases[] = {
      {{"KESTRAVIN_TRACE", ""}},
      {{"KESTRAVIN_TRACE", "NoDaTa"}},
      {{"SELVANTO_TRACE", "nodata"}},
      {{"SELVANTO_TRACE", "yes"}},
      {{"KESTRAVIN_TRACE", "x"}, {"SELVANTO_TRACE", "nodata"}},
  };
  for (const env_map& env : cases) {
    SCOPED_TRACE(env.begin()->first + "=" + *env.begin()->second);
    temp_dir run_dir;
    process& p = start(env, run_dir.path());
    EXPECT_EQ(p.command("hello"), UNKNOWN);
    exit_redori();
    std::vector<std::string> lines = log_lines(run_dir);
    // enter loop, the command, EXIT with the close it runs, the two closing lines.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(untimed(lines[1]), "func=get_command :cmd=hello :rc=norc :res=>>NA<<<END TM T msec");
  }
}

TEST_F(Trace, MadeInTheFolderTheDirectoryVariableNames) {
  temp_dir logs;
  process& p = start({{"KESTRAVIN_TRACE", "1"}, {"KESTRAVIN_TRACE_DIR", logs.path()}});
  EXPECT_EQ(p.command("hello"), UNKNOWN);
  exit_redori();
  EXPECT_TRUE(dir_.list().empty());
  std::vector<std::string> lines = log_lines(logs);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(std::regex_match(log_name(logs), std::regex(R"(selvanto_\d+_\d+\.log)")));
  EXPECT_EQ(untimed(lines[1]), "func=get_command :cmd=hello :rc=norc :res=>>NA<<<END TM T msec");
}

TEST_F(Trace, AMissingTraceFolderRunsWithoutLog) {
  process& p = start({{"KESTRAVIN_TRACE", "1"}, {"KESTRAVIN_TRACE_DIR", dir_.path() + "/none"}});
  EXPECT_EQ(p.command("hello"), UNKNOWN);
  exit_redori();
  EXPECT_TRUE(dir_.list().empty());
}

TEST_F(Trace, OffWithoutVariables) {
  process& p = start();
  EXPECT_EQ(p.command("hello"), UNKNOWN);
  exit_redori();
  EXPECT_TRUE(dir_.list().empty());
}

TEST_F(Trace, UnwritableDirectoryRunsWithoutLog) {
  // Not even root may create a file in /proc.
  process& p = start({{"KESTRAVIN_TRACE", "1"}}, "/proc");
  EXPECT_EQ(p.command("hello"), UNKNOWN);
  EXPECT_EQ(p.command("exec=select 1"), NOT_CONNECTED);
  exit_redori();
}

}  // namespace
