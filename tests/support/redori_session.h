// What every end-to-end test of redori does around its own cases: start redori
// as a parent program would, in an environment the test controls, and end it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace redori::test {

// redori's environment in a test: this build's installation home, parameter
// files from `admin`, a home folder of the test's own, and none of the
// caller's language or trace settings, so the developer's shell cannot change
// an answer. A case sets what it needs on top of this.
inline spawn_options redori_options(const std::string& cwd, const std::string& admin,
                                    const std::string& home) {
  spawn_options o;
  o.cwd = cwd;
  o.env_changes = {{"ARDEN_HOME", home_path()},
                   {"ANS_ADMIN", admin},
                   {"HOME", home},
                   {"NLS_LANG", std::nullopt},
                   {"KESTRAVIN_TRACE", std::nullopt},
                   {"KESTRAVIN_TRACE_DIR", std::nullopt},
                   {"SELVANTO_TRACE", std::nullopt}};
  return o;
}

// "EXIT": one more prompt, then what the logoff prints (`after`), then exit
// status 0 with nothing on standard error.
inline void expect_clean_exit(process& p, const std::string& after) {
  EXPECT_EQ(p.command("EXIT"), "");
  EXPECT_EQ(p.read_to_end(), after);
  auto st = p.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(p.stderr_text(), "");
}

}  // namespace redori::test
