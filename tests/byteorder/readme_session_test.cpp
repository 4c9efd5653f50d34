// The session README.md shows, replayed byte for byte: the demo database of
// scripts/run (its table script taken from that script), served by the real
// redori-server, and the real redori driven through pipes with the lines the
// README says the parent writes. What redori prints must be exactly the rest of
// the README's transcript. scripts/test-bigendian runs it again with the client
// and the server taken from builds of opposite byte order.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the first fenced block after the line that starts with `lead`.
std::vector<std::string> readme_block(const std::string& lead) {
  const auto lines = lines_of(REDORI_SOURCE_DIR "/README.md");
  std::vector<std::string> block;
  bool seen = false, inside = false;
  for (const auto& l : lines) {
    if (!seen) {
      seen = l.starts_with(lead);
      continue;
    }
    if (l.starts_with("```")) {
      if (inside) return block;
      inside = true;
      continue;
    }
    if (inside) block.push_back(l);
  }
  return {};
}

// The statements scripts/run loads into the demo database.
std::string demo_script() {
  const auto lines = lines_of(REDORI_SOURCE_DIR "/scripts/run");
  std::string out;
  bool inside = false;
  for (const auto& l : lines) {
    if (inside && l == "SQL") return out;
    if (inside) out += l + "\n";
    if (l.find("sample.sql\" <<'SQL'") != std::string::npos) inside = true;
  }
  return {};
}

// One exchange of the transcript: the line the parent writes after a prompt
// and everything redori prints before the next prompt.
struct exchange {
  std::string command;
  std::string output;
};

struct transcript {
  std::string before_first_prompt;
  std::vector<exchange> exchanges;
  std::string after_last_prompt;  // what redori prints once it has ended
};

transcript parse(const std::vector<std::string>& block) {
  transcript t;
  std::vector<std::vector<std::string>> segments(1);
  for (const auto& l : block) {
    if (l == "REDORI>")
      segments.emplace_back();
    else
      segments.back().push_back(l);
  }
  for (const auto& l : segments.front()) t.before_first_prompt += l + "\n";
  for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
    exchange e;
    e.command = segments[i].at(0);
    for (std::size_t k = 1; k < segments[i].size(); ++k) e.output += segments[i][k] + "\n";
    t.exchanges.push_back(e);
  }
  for (const auto& l : segments.back()) t.after_last_prompt += l + "\n";
  return t;
}

TEST(ReadmeSession, RedoriPrintsWhatTheReadmeShows) {
  const auto block = readme_block("A short session against the demo database");
  ASSERT_FALSE(block.empty()) << "README.md has no session block";
  const transcript t = parse(block);
  ASSERT_FALSE(t.exchanges.empty());
  ASSERT_EQ(t.exchanges.back().command, "EXIT");
  const std::string script = demo_script();
  ASSERT_FALSE(script.empty()) << "scripts/run has no demo table script";

  rt::temp_dir dir, work, admin, home;
  const std::string data = dir.path() + "/db";
  std::ofstream(dir.path() + "/sample.sql") << script;
  {
    rt::spawn_options o;
    o.args = {
        "init", "--data", data, "--user", "demo/demo", "--script", dir.path() + "/sample.sql"};
    o.env_changes["ARDEN_HOME"] = rt::home_path();
    rt::process init(rt::bin_path("redori-server"), o);
    init.read_to_end();
    auto st = init.wait();
    ASSERT_TRUE(st && st->exited && st->code == 0) << init.stderr_text();
  }
  rt::spawn_options so;
  so.args = {"serve", "--data", data, "--listen", "127.0.0.1:0"};
  so.env_changes["ARDEN_HOME"] = rt::home_path();
  rt::process server(rt::bin_path("redori-server"), so);
  const auto listening = server.read_line();
  const std::string head = "listening on 127.0.0.1:";
  ASSERT_TRUE(listening && listening->starts_with(head)) << server.stderr_text();
  std::ofstream(admin.path() + "/ardnames.conf")
      << "local = (DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT="
      << listening->substr(head.size()) << ")))\n";

  rt::process redori(rt::bin_path("redori"),
                     rt::redori_options(work.path(), admin.path(), home.path()));
  EXPECT_EQ(redori.read_until_prompt(), t.before_first_prompt);
  for (const auto& e : t.exchanges) EXPECT_EQ(redori.command(e.command), e.output) << e.command;
  EXPECT_EQ(redori.read_to_end(), t.after_last_prompt);
  const auto st = redori.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(redori.stderr_text(), "");

  server.signal(SIGTERM);
  server.wait();
}

}  // namespace
