// The session README.md shows, replayed byte for byte: the demo database of
// scripts/run (its table script taken from that script), served by the real
// redori-server, and the real redori driven through pipes with the lines the
// README says the parent writes. What redori prints must be exactly the rest of
// the README's transcript. scripts/test-bigendian runs it again with the client
// and the server taken from builds of opposite byte order; the ".postgresql"
// case with the server on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

// The run's throw-away PostgreSQL cluster (tests/support/pg_cluster.sh), when
// the run is on PostgreSQL: a database of its own, made and dropped with
// PostgreSQL's tools as the cluster's role.
class pg_database {
 public:
  pg_database() {
    const char* sock = std::getenv("REDORI_TEST_PGHOST");
    if (sock == nullptr || *sock == '\0') return;
    sock_ = sock;
    name_ = "readme_" + std::to_string(::getpid());
    running_ = std::filesystem::exists(sock_ + "/.s.PGSQL.5432");
    ok_ = running_ && tool("createdb");
  }
  ~pg_database() {
    if (ok_) tool("dropdb", "--force");
  }
  bool wanted() const { return !sock_.empty(); }
  bool running() const { return running_; }
  bool ok() const { return ok_; }
  std::vector<std::string> init_args() const {
    return {"--engine", "postgresql", "--dsn",
            "host=" + sock_ + " user=redori password=redori-secret dbname=" + name_};
  }

 private:
  bool tool(const std::string& name, const std::string& option = {}) const {
    rt::spawn_options o;
    if (!option.empty()) o.args.push_back(option);
    o.args.push_back(name_);
    o.env_changes = {{"PGHOST", sock_},
                     {"PGUSER", "redori"},
                     {"PGPASSWORD", "redori-secret"},
                     {"PGDATABASE", "postgres"}};
    rt::process p("/usr/bin/" + name, o);
    p.read_to_end();
    const auto st = p.wait();
    return st && st->exited && st->code == 0;
  }
  std::string sock_, name_;
  bool running_ = false, ok_ = false;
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
  const pg_database pg;
  if (pg.wanted() && !pg.running()) GTEST_SKIP() << "NOTICE: no PostgreSQL cluster for this run";
  ASSERT_TRUE(!pg.wanted() || pg.ok()) << "createdb failed";
  {
    rt::spawn_options o;
    o.args = {
        "init", "--data", data, "--user", "demo/demo", "--script", dir.path() + "/sample.sql"};
    if (pg.wanted())
      for (const std::string& a : pg.init_args()) o.args.push_back(a);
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
