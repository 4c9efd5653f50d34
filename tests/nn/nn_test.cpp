/*
 * Tests name resolution and connect-string building against a fake platform instead of the real
 * host. fakeplat is a table of callbacks for host checks, domain, node, user and a tick counter,
 * all reading the global fake. Naming points HOME, ANS_ADMIN and ARDEN_HOME at a fresh temporary
 * tree and resets fake. It then feeds parameter text through settings() into the context, resolves
 * names with nnfsn2a and builds connect strings with niqname. Teardown shuts the context down
 * before freeing its parameter table.
 */
#include "net/nn/nn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/testenv.h"

namespace fs = std::filesystem;

namespace {

// The operating system as the tests want it.
struct FakeSystem {
  // Host names the fake platform reports as known; any_host makes every check succeed.
  std::set<std::string> hosts;
  bool any_host = false;
  std::string domain;
  std::string node = "node1";
  std::string user = "joe";
  // The tick value the resolver reads; tests advance it to trigger the reload of an address file.
  long long ticks = 1000;
} fake;

// Copies at most sz-1 bytes and NUL-terminates, so sz must be at least 1. Writing "node1" with sz
// 4 stores "nod" and returns 3.
std::size_t put(const std::string& s, char* buf, std::size_t sz) {
  std::size_t l = std::min(s.size(), sz - 1);
  std::memcpy(buf, s.data(), l);
  buf[l] = '\0';
  return l;
}

// The lambdas capture nothing, so they convert to plain function pointers; their order must match
// the nnplat fields.
const nnplat fakeplat = {
    [](const char* h) { return fake.any_host || fake.hosts.count(h) != 0; },
    [](char* b, std::size_t sz) { return put(fake.domain, b, sz); },
    [](char* b, std::size_t sz) { return put(fake.node, b, sz); },
    [](char* b, std::size_t sz) { return put(fake.user, b, sz); },
    [] { return fake.ticks; },
};

std::string addr(const std::string& host) {
  return "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=" + host + ")(PORT=1521)))";
}

class Naming : public ::testing::Test {
 protected:
  // Members are set up in declaration order, and dir_ comes first, so it exists before the three
  // scoped_env paths are built from it.
  Naming()
      : dir_(make_dir()),
        home_("HOME", dir_ + "/home"),
        admin_("ANS_ADMIN", dir_ + "/admin"),
        arden_("ARDEN_HOME", dir_ + "/arden") {
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/admin");
    fs::create_directories(dir_ + "/arden");
    // fake is global, so each test restarts from the defaults.
    fake = FakeSystem{};
  }
  ~Naming() override {
    // Shuts the context down before the table it points at is freed.
    nnfterm(&ctx_);
    nlpatrm(nullptr, params_);
    fs::remove_all(dir_);
  }

  static std::string make_dir() {
    char tmpl[] = "/tmp/nn_test_XXXXXX";
    return ::mkdtemp(tmpl);
  }

  // An ASSERT here only returns from this helper. Setting ctx_.params makes the resolver read the
  // new table.
  void settings(const std::string& text) {
    nlepctx e{};
    ASSERT_EQ(nlpains(&e, &params_, nullptr, nullptr, 0), 0);
    ASSERT_EQ(nlpaparse(&e, params_, text.data(), text.size(), "test"), 0);
    ctx_.params = params_;
  }

  // Writes an address file and gives it a distinct modification time.
  void write(const std::string& rel, const std::string& text, int age_seconds = 100) {
    std::string p = dir_ + "/" + rel;
    std::ofstream(p) << text;
    // Backdating by age_seconds gives each rewrite its own time; the reload test uses 300, 200 and
    // then 100 seconds so each version is newer than the last.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }

  // The outputs are written only on success. The canonical name is the qualified form actually
  // looked up.
  int resolve(const std::string& name, std::string* desc, std::string* canon = nullptr) {
    char d[NNF_MAXANSWER];
    char c[NNF_MAXNAME];
    std::size_t dl = 0, cl = 0;
    int r = nnfsn2a(&ctx_, name.data(), name.size(), d, sizeof d, &dl, c, sizeof c, &cl);
    if (r == 0) {
      *desc = std::string(d, dl);
      if (canon != nullptr) *canon = std::string(c, cl);
    }
    return r;
  }

  std::string source() const {
    const char* m = nullptr;
    // nnfgsrc's second output names the method that answered the last lookup.
    nnfgsrc(&ctx_, &m, nullptr);
    return m;
  }

  std::string dir_;
  scoped_env home_, admin_, arden_;
  nlpatab* params_ = nullptr;
  // Everything but the platform starts null; DescriptorNeedsNoAdapter checks that eng stays null
  // until a lookup needs it.
  nnctx ctx_{nullptr, nullptr, &fakeplat, nullptr};
};

// A name with no inner unescaped dot gets ".domain", a name with one is kept, and a trailing dot
// is dropped with no domain added. Escaped dots and a leading dot do not count (cases 5 to 7), and
// an empty domain leaves the name unchanged.
TEST(Qualify, ThreeRules) {
  struct Case {
    int no;
    const char* name;
    const char* domain;
    const char* want;
  };
  const Case cases[] = {
      {1, "sales", "example", "sales.example"},
      {2, "sales.corp", "example", "sales.corp"},
      {3, "sales.", "example", "sales"},
      {4, "", "example", "example"},
      {5, ".sales", "example", ".sales.example"},
      {6, "sal\\.es", "example", "sal\\.es.example"},
      {7, "sales\\.", "example", "sales\\..example"},
      {8, "sales", "", "sales"},
  };
  for (const Case& c : cases) {
    char out[64];
    std::size_t l = 0;
    ASSERT_EQ(
        nnciqdn(c.name, std::strlen(c.name), c.domain, std::strlen(c.domain), out, sizeof out, &l),
        0)
        << c.no;
    EXPECT_EQ(std::string(out, l), c.want) << c.no;
  }
  char small[8];
  std::size_t l = 0;
  // "sales.example" plus its terminator is 14 bytes, which does not fit 8.
  EXPECT_EQ(nnciqdn("sales", 5, "example", 7, small, sizeof small, &l), NNFE_BUFSMALL);
}

TEST_F(Naming, AddressFilesWithDefaultDomain) {
  settings("names.default_domain = example\nnames.directory_path = (ARDNAMES)\n");
  write("home/.ardnames.conf", "sales.example = " + addr("a") + "\nSALES.CORP=" + addr("b") +
                                   "\nsales=" + addr("c") + "\nx, y = " + addr("xy") + "\n");
  struct Case {
    const char* name;
    const char* host;
    const char* canon;
  };
  // "sales" is qualified with the default domain before lookup, and keys in the file match without
  // regard to case. "Y." keeps the caller's case in its canonical name.
  const Case cases[] = {{"sales", "a", "sales.example"},
                        {"sales.corp", "b", "sales.corp"},
                        {"sales.", "c", "sales"},
                        {"Y.", "xy", "Y"}};
  for (const Case& c : cases) {
    std::string d, canon;
    ASSERT_EQ(resolve(c.name, &d, &canon), 0) << c.name;
    EXPECT_EQ(d, addr(c.host)) << c.name;
    EXPECT_EQ(canon, c.canon) << c.name;
  }
  std::string d;
  EXPECT_EQ(resolve("nothere", &d), NNFE_NONAME);
  // A text that is already a descriptor comes back unchanged.
  EXPECT_EQ(resolve("(A=1)", &d), 0);
  EXPECT_EQ(d, "(A=1)");
}

TEST_F(Naming, LocalFileBeforeSystemFile) {
  settings("names.directory_path = (ARDNAMES)\n");
  write("home/.ardnames.conf", "db = " + addr("local") + "\n");
  write("admin/ardnames.conf", "db = " + addr("system") + "\nonly_sys=" + addr("s2") + "\n");
  std::string d;
  ASSERT_EQ(resolve("db", &d), 0);
  EXPECT_EQ(d, addr("local"));
  const char* file = nullptr;
  // The file reported is the one that answered, which is first the home file and then the admin
  // file.
  nnfgsrc(&ctx_, nullptr, &file);
  EXPECT_EQ(std::string(file), dir_ + "/home/.ardnames.conf");
  ASSERT_EQ(resolve("ONLY_SYS", &d), 0);
  EXPECT_EQ(d, addr("s2"));
  nnfgsrc(&ctx_, nullptr, &file);
  EXPECT_EQ(std::string(file), dir_ + "/admin/ardnames.conf");
}

TEST_F(Naming, AddressFileReloadsOnChange) {
  settings("names.directory_path = (ARDNAMES)\n");
  write("home/.ardnames.conf", "db = " + addr("v1") + "\n", 300);
  std::string d;
  ASSERT_EQ(resolve("db", &d), 0);
  EXPECT_EQ(d, addr("v1"));

  write("home/.ardnames.conf", "db = " + addr("v2") + "\n", 200);
  // One tick short of NNF_RELOAD_TICKS, the file is not checked again, so the old answer stays.
  fake.ticks += NNF_RELOAD_TICKS - 1;  // too soon
  ASSERT_EQ(resolve("db", &d), 0);
  EXPECT_EQ(d, addr("v1"));
  fake.ticks += 1;
  ASSERT_EQ(resolve("db", &d), 0);
  EXPECT_EQ(d, addr("v2"));

  // A file that no longer reads keeps the previous table.
  write("home/.ardnames.conf", "db = (DESCRIPTION=\nnew = " + addr("v3") + "\n", 100);
  fake.ticks += NNF_RELOAD_TICKS;
  ASSERT_EQ(resolve("db", &d), 0);
  EXPECT_EQ(d, addr("v2"));
  EXPECT_EQ(resolve("new", &d), NNFE_NONAME);
}

TEST_F(Naming, HostNameAdapter) {
  fake.hosts = {"dbhost", "dbhost.example"};
  fake.domain = "corp";
  settings("names.directory_path = (HOSTNAME)\n");
  std::string d;
  ASSERT_EQ(resolve("dbhost", &d), 0);
  // The host is checked as given, while SERVICE_NAME is qualified with the system domain.
  EXPECT_EQ(d,
            "(DESCRIPTION=(CONNECT_DATA=(SID=*)(SERVICE_NAME=dbhost.corp))"
            "(ADDRESS=(PROTOCOL=TCP)(HOST=dbhost)(PORT=1521)))");
  EXPECT_EQ(resolve("otherhost", &d), NNFE_NONAME);
  // Only host-name characters reach the descriptor.
  fake.any_host = true;
  // Characters outside host-name syntax are refused even though every host would be accepted.
  EXPECT_EQ(resolve("a)(PORT=1", &d), NNFE_NONAME);
}

TEST_F(Naming, HostNameAdapterWithDefaultDomain) {
  fake.hosts = {"dbhost.example"};
  fake.domain = "corp";
  settings("names.directory_path = (HOSTNAME)\nnames.default_domain = example\n");
  std::string d;
  ASSERT_EQ(resolve("dbhost", &d), 0);
  // The default domain applies before the host check, so both HOST and SERVICE_NAME use
  // dbhost.example.
  EXPECT_EQ(d,
            "(DESCRIPTION=(CONNECT_DATA=(SID=*)(SERVICE_NAME=dbhost.example))"
            "(ADDRESS=(PROTOCOL=TCP)(HOST=dbhost.example)(PORT=1521)))");
}

TEST_F(Naming, SearchPath) {
  fake.hosts = {"db", "other"};
  write("home/.ardnames.conf", "db = " + addr("file") + "\n");
  struct Case {
    int no;
    std::string settings;
    const char* name;
    int rc;
    const char* method;
  };
  // Unknown method names are skipped and a bare value works like a list.
  // native_names.directory_path is used only when names.directory_path is absent (cases 6 and 7).
  const Case cases[] = {
      {1, "", "db", 0, "ARDNAMES"},  // every adapter, in table order
      {2, "", "other", 0, "HOSTNAME"},
      {3, "names.directory_path=(ANAMES, NIS, LDAP, DCE, bogus, HOSTNAME)\n", "db", 0, "HOSTNAME"},
      {4, "names.directory_path=(LDAP, NIS)\n", "db", NNFE_NONAME, ""},
      {5, "names.directory_path=hostname\n", "db", 0, "HOSTNAME"},
      {6, "native_names.directory_path=(HOSTNAME)\n", "db", 0, "HOSTNAME"},
      {7, "names.directory_path=(ARDNAMES)\nnative_names.directory_path=(HOSTNAME)\n", "other",
       NNFE_NONAME, ""},
  };
  for (const Case& c : cases) {
    // The context and table are rebuilt per case so no state from one case's search path carries
    // over.
    nnfterm(&ctx_);
    nlpatrm(nullptr, params_);
    params_ = nullptr;
    settings(c.settings);
    std::string d;
    EXPECT_EQ(resolve(c.name, &d), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(source(), c.method) << c.no;
    }
  }
}

TEST_F(Naming, ConnectStrings) {
  // "#" in the user name is turned into "?" in the CID.
  fake.user = "jo#e";
  write("home/.ardnames.conf", "sales = " + addr("h") + "\nbig = (DESCRIPTION=(X=" +
                                   std::string(5000, 'x') + "))\nnotdesc = hello\n");
  const std::string cid = "(CID=(PROGRAM=)(HOST=node1)(USER=jo?e))";
  struct Case {
    int no;
    std::string settings;
    std::string cs;
    int rc;
    std::string want;
  };
  const std::string plain =
      "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=s)))";
  // Old CID entries are removed and an atom CONNECT_DATA is replaced (cases 4 and 5). A bare
  // ADDRESS is wrapped with CONNECT_DATA placed first (7), and each description in a list gets its
  // own CID (8). A registration value holding parentheses is dropped along with SERVER (3), and an
  // "ans:" prefix is stripped before resolving (10).
  const Case cases[] = {
      {1, "", plain, 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=s)" + cid +
           "))"},
      {2, "USE_DEDICATED_SERVER=yes\nARDNET.CLIENT_REGISTRATION=abc\n", plain, 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=s)" + cid +
           "(SERVER=dedicated)(CLIENT_REGISTRATION=abc)))"},
      {3, "USE_DEDICATED_SERVER=no\nARDNET.CLIENT_REGISTRATION=\"x)(SERVER=shared\"\n", plain, 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SID=s)" + cid +
           "))"},
      {4, "", "(DESCRIPTION=(CONNECT_DATA=(CID=(USER=old))(SID=s)(CID=x)))", 0,
       "(DESCRIPTION=(CONNECT_DATA=(SID=s)" + cid + "))"},
      {5, "", "(DESCRIPTION=(CONNECT_DATA=atom)(A=1))", 0,
       "(DESCRIPTION=(CONNECT_DATA=" + cid + ")(A=1))"},
      {6, "", "(DESCRIPTION=(A=1))", 0, "(DESCRIPTION=(A=1)(CONNECT_DATA=" + cid + "))"},
      {7, "", "(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1))", 0,
       "(DESCRIPTION=(CONNECT_DATA=" + cid + ")(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1)))"},
      {8, "", "(DESCRIPTION_LIST=(DESCRIPTION=(A=1))(description=(B=2)))", 0,
       "(DESCRIPTION_LIST=(DESCRIPTION=(A=1)(CONNECT_DATA=" + cid +
           "))(description=(B=2)(CONNECT_DATA=" + cid + ")))"},
      {9, "names.directory_path=(ARDNAMES)\n", "sales", 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=" + cid + "))"},
      {10, "names.directory_path=(ARDNAMES)\n", "ans:sales", 0,
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=" + cid + "))"},
      {11, "", "(DESCRIPTION=(HO=1)(A=1))", NIQE_NOHO, ""},
      {12, "", "(DESCRIPTION=(A=1)", NIQE_UNRESOLVED, ""},
      {13, "names.directory_path=(ARDNAMES)\n", "nosuch", NIQE_UNRESOLVED, ""},
      {14, "names.directory_path=(ARDNAMES)\n", "notdesc", NIQE_UNRESOLVED, ""},
      {15, "names.directory_path=(ARDNAMES)\n", "big", NIQE_TOOLONG, ""},
      {16, "", "(DESCRIPTION=(A=" + std::string(600, 'a') + "))", NIQE_TOOLONG, ""},
      {17, "", "(DESCRIPTION=(A=" + std::string(470, 'a') + "))", NIQE_TOOLONG, ""},
  };
  for (const Case& c : cases) {
    nnfterm(&ctx_);
    nlpatrm(nullptr, params_);
    params_ = nullptr;
    settings(c.settings);
    char buf[512];
    std::size_t l = 0;
    ASSERT_EQ(niqname(&ctx_, c.cs.data(), c.cs.size(), buf, sizeof buf, &l), c.rc) << c.no;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buf, l), c.want) << c.no;
      // The result must be NUL-terminated within the buffer.
      EXPECT_EQ(buf[l], '\0') << c.no;
    }
  }
}

TEST_F(Naming, DescriptorNeedsNoAdapter) {
  settings("");
  const std::string cs = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))";
  char buf[512];
  std::size_t l = 0;
  ASSERT_EQ(niqname(&ctx_, cs.data(), cs.size(), buf, sizeof buf, &l), 0);
  EXPECT_EQ(ctx_.eng, nullptr);  // the naming engine never started

  // A name of 255 characters or more is refused before any adapter is asked.
  const std::string name(300, 'n');
  EXPECT_EQ(niqname(&ctx_, name.data(), name.size(), buf, sizeof buf, &l), NIQE_TOOLONG);
  EXPECT_EQ(ctx_.eng, nullptr);
}

TEST_F(Naming, UserFromTheContextDescriptor) {
  settings("");
  const std::string cs = "(DESCRIPTION=(A=1))";
  struct Case {
    const char* own;
    const char* user;
  };
  const Case cases[] = {{"(DESCRIPTION=(CONNECT_DATA=(CID=(USER=scott))))", "scott"},
                        {"(DESCRIPTION=(CONNECT_DATA=(CID=(USER=\"a(b\"))))", "a?b"},
                        {"(DESCRIPTION=(CONNECT_DATA=))", ""}};
  for (const Case& c : cases) {
    // The user comes from the context's own descriptor instead of the platform; with no USER
    // there, the field is left empty rather than filled with "joe".
    ctx_.descriptor = c.own;
    char buf[512];
    std::size_t l = 0;
    ASSERT_EQ(niqname(&ctx_, cs.data(), cs.size(), buf, sizeof buf, &l), 0) << c.own;
    EXPECT_EQ(std::string(buf, l),
              "(DESCRIPTION=(A=1)(CONNECT_DATA=(CID=(PROGRAM=)(HOST=node1)(USER=" +
                  std::string(c.user) + "))))")
        << c.own;
  }
}

TEST_F(Naming, IdentityCharacters) {
  settings("");
  fake.user = "a()=\\'\"#b<>/,.:;-_$+*&!%?@ c";
  const std::string cs = "(DESCRIPTION=(CONNECT_DATA=))";
  char buf[512];
  std::size_t l = 0;
  ASSERT_EQ(niqname(&ctx_, cs.data(), cs.size(), buf, sizeof buf, &l), 0);
  EXPECT_EQ(std::string(buf, l),
            "(DESCRIPTION=(CONNECT_DATA=(CID=(PROGRAM=)(HOST=node1)"
            "(USER=a???????b<>/,.:;-_$+*&!%?@?c))))");
}

}  // namespace
