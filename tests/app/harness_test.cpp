// The end-to-end harness itself, on plain system programs: every later end-to-end
// test trusts its environment handling, its prompt matching and its exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "support/process.h"

namespace {

using redori::test::milliseconds;
using redori::test::process;
using redori::test::spawn_options;
using redori::test::temp_dir;

// Runs script through the shell's -c option; callers fill in the other options.
spawn_options shell(const std::string& script) {
  spawn_options o;
  o.args = {"-c", script};
  return o;
}

TEST(Harness, EnvironmentAndDirectory) {
  // Set in this process so that an inherited environment has something to show and to remove.
  ASSERT_EQ(setenv("REDORI_HARNESS_INHERITED", "yes", 1), 0);
  ASSERT_EQ(setenv("REDORI_HARNESS_REMOVED", "yes", 1), 0);
  const std::string script =
      "echo \"${REDORI_HARNESS_INHERITED-unset}|${REDORI_HARNESS_REMOVED-unset}|${ADDED-unset}\"";
  struct Case {
    int no;
    std::optional<std::vector<std::string>> env;
    std::map<std::string, std::optional<std::string>> changes;
    std::string want;
  };
  // Read together: with env unset the child inherits this process's environment, and changes add
  // variables or, with nullopt, remove them. A given env replaces the environment whole, and
  // changes still apply on top of it, as case 4 shows.
  const Case cases[] = {
      {1, std::nullopt, {}, "yes|yes|unset"},
      {2, std::nullopt, {{"REDORI_HARNESS_REMOVED", std::nullopt}, {"ADDED", "a"}}, "yes|unset|a"},
      {3, std::vector<std::string>{"ADDED=whole"}, {}, "unset|unset|whole"},
      {4, std::vector<std::string>{"ADDED=whole"}, {{"ADDED", "changed"}}, "unset|unset|changed"},
  };
  for (const Case& c : cases) {
    spawn_options o = shell(script);
    o.env = c.env;
    o.env_changes = c.changes;
    process p("/bin/sh", o);
    EXPECT_EQ(p.read_line(), c.want) << "case " << c.no;
  }
  temp_dir dir;
  spawn_options o = shell("pwd");
  o.cwd = dir.path();
  process p("/bin/sh", o);
  // pwd's output is compared with the directory's canonical path, in which symbolic links are
  // resolved.
  EXPECT_EQ(p.read_line(), std::filesystem::canonical(dir.path()).string());
}

TEST(Harness, PromptLinesAreMatchedWhole) {
  process cat("/bin/cat");
  // cat echoes the text back. Only a line that is exactly REDORI> ends a read, so REDORI>X and
  // xREDORI> stay in the text, and the first, immediate prompt yields an empty string.
  ASSERT_TRUE(cat.write("REDORI>\nabc\nREDORI>X\nxREDORI>\nREDORI>\nrest\nREDORI>\n"));
  EXPECT_EQ(cat.read_until_prompt(), "");
  EXPECT_EQ(cat.read_until_prompt(), "abc\nREDORI>X\nxREDORI>\n");
  EXPECT_EQ(cat.read_until_prompt(), "rest\n");
  // Nothing more is coming: the wait ends at its timeout.
  EXPECT_EQ(cat.read_until_prompt(milliseconds(50)), std::nullopt);
  // Once its stdin closes, cat ends with nothing left to print, and a further prompt read finds
  // none.
  cat.close_stdin();
  EXPECT_EQ(cat.read_to_end(), "");
  EXPECT_EQ(cat.read_until_prompt(), std::nullopt);
}

TEST(Harness, ExitStatusesAndStderr) {
  process p("/bin/sh", shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(p.read_to_end(), "out\n");
  auto st = p.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(p.stderr_text(), "err\n");

  process cat("/bin/cat");
  // A child killed by a signal reports exited as false, together with the signal's number.
  ASSERT_TRUE(cat.signal(SIGTERM));
  st = cat.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(cat.write("x")) << "stdin of a dead child";

  // Both a missing program and a missing working directory make the constructor throw.
  EXPECT_THROW(process("/nonexistent/program"), std::runtime_error);
  spawn_options bad_dir;
  bad_dir.cwd = "/nonexistent/dir";
  EXPECT_THROW(process("/bin/cat", bad_dir), std::runtime_error);
}

}  // namespace
