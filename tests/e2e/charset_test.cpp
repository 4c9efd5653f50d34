// Text in the character set of NLS_LANG, as a parent program sees it: the
// redori binary driven through pipes against the real redori-server. What the
// database holds is read from its file with SQLite directly (with psql on
// PostgreSQL), and every
// expectation is written out byte for byte from the character tables, so
// that neither side's conversion code judges itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../server/client.h"
#include "support/process.h"
#include "support/redori_session.h"

namespace {

namespace rt = redori::test;

const std::string CONNECTED = "Connected.\n";
const std::string CLOSED = "Connection Closed.\n";
const std::string CONNECT_FAIL = "Error: Connection Fail.\n";
const std::string NOT_CONNECTED = "Error: database is not connected.\n";

// The characters used below, in UTF-8 (the database's set).
const std::string E_ACUTE = "\xC3\xA9";                    // U+00E9
const std::string SHARP_S = "\xC3\x9F";                    // U+00DF
const std::string U_UML = "\xC3\xBC";                      // U+00FC
const std::string O_UML_UP = "\xC3\x96";                   // U+00D6
const std::string EURO = "\xE2\x82\xAC";                   // U+20AC: not in Latin-1, 0x80 in cp1252
const std::string OE = "\xC5\x93";                         // U+0153: 0x9C in cp1252
const std::string GRIN = "\xF0\x9F\x98\x80";               // U+1F600: beyond the 16-bit plane
const std::string GRIN_CESU = "\xED\xA0\xBD\xED\xB8\x80";  // the same as two surrogates

class Charset : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }

  void serve(const std::vector<std::string>& options = {},
             const std::vector<std::string>& users = {"demo/demo", "scott/tiger"}) {
    srv_.reset();
    srv_ = std::make_unique<srvtest::Server>(options, users);
    std::ofstream(admin_.path() + "/ardnames.conf") << "db = " << srv_->descriptor() << "\n";
  }

  // A redori under NLS_LANG (nullptr: unset).
  std::unique_ptr<rt::process> spawn(const char* nls_lang) {
    rt::spawn_options o;
    o.cwd = work_.path();
    o.env_changes = {{"ARDEN_HOME", rt::home_path()},
                     {"ANS_ADMIN", admin_.path()},
                     {"HOME", home_.path()},
                     {"NLS_LANG", std::nullopt},
                     {"KESTRAVIN_TRACE", std::nullopt},
                     {"SELVANTO_TRACE", std::nullopt}};
    if (nls_lang) o.env_changes["NLS_LANG"] = nls_lang;
    auto p = std::make_unique<rt::process>(rt::bin_path("redori"), o);
    EXPECT_EQ(p->read_until_prompt(), "");
    return p;
  }

  std::unique_ptr<rt::process> connected(const char* nls_lang) {
    auto p = spawn(nls_lang);
    EXPECT_EQ(p->command("connect demo/demo@db"), CONNECTED) << nls_lang;
    return p;
  }

  void exit_redori(rt::process& p) { rt::expect_clean_exit(p, CLOSED); }

  // The bytes the database file holds for column `col` of the row `id` of
  // table `table`, read with SQLite and not through the server (the
  // arithmetic keeps the engine's own collation of numbers out of it).
  // On PostgreSQL psql reads the database, the text as hexadecimal UTF-8.
  std::string stored(const std::string& table, const std::string& col, int id) {
    if (srvtest::Server::on_postgresql()) {
      const auto rows =
          srv_->psql("SELECT encode(convert_to(" + col + "::text, 'UTF8'), 'hex') FROM " + table +
                     " WHERE id = " + std::to_string(id));
      if (rows.size() != 1) return "<none>";
      std::string out;
      for (std::size_t i = 0; i + 1 < rows[0].size(); i += 2)
        out += static_cast<char>(std::stoi(rows[0].substr(i, 2), nullptr, 16));
      return out;
    }
    sqlite3* db = nullptr;
    const std::string file = srv_->data_dir() + "/redori.db";
    std::string out = "<none>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string q = "SELECT CAST(" + col + " AS BLOB) FROM " + table +
                            " WHERE id + 0 = " + std::to_string(id);
      if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(st, 0));
        out.assign(b ? b : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  std::unique_ptr<srvtest::Server> srv_;
  rt::temp_dir admin_, home_, work_;
};

// Text typed in the client's set is stored as the same characters in UTF-8,
// through exec= and through updins=; a character the database cannot take
// from the set (a byte US7ASCII does not define) becomes "?". Read back under
// the same setting, the client gets its own bytes again.
TEST_F(Charset, TextIsStoredInTheDatabasesSet) {
  auto p = connected(nullptr);
  ASSERT_EQ(p->command("exec=CREATE TABLE cs (id NUMBER(3), v VARCHAR2(40))"), "");
  exit_redori(*p);
  struct Case {
    int no;
    const char* nls_lang;
    std::string typed;   // in the client's set
    std::string stored;  // UTF-8
    std::string back;    // what the same client reads
  };
  const std::vector<Case> cases = {
      {1, "AMERICAN_AMERICA.AL32UTF8", "Gr" + U_UML + SHARP_S + "e " + EURO + GRIN,
       "Gr" + U_UML + SHARP_S + "e " + EURO + GRIN, "Gr" + U_UML + SHARP_S + "e " + EURO + GRIN},
      {2, "GERMAN_GERMANY.WE8ISO8859P1",
       "Gr\xFC\xDF"
       "e caf\xE9",
       "Gr" + U_UML + SHARP_S + "e caf" + E_ACUTE,
       "Gr\xFC\xDF"
       "e caf\xE9"},
      {3, "FRENCH_FRANCE.WE8MSWIN1252", "\x80 \x9C\xE9", EURO + " " + OE + E_ACUTE,
       "\x80 \x9C\xE9"},
      {4, "AMERICAN_AMERICA.US7ASCII", "caf\xE9!", "caf?!", "caf?!"},
      {5, "AMERICAN_AMERICA.UTF8", GRIN_CESU + " " + E_ACUTE, GRIN + " " + E_ACUTE,
       GRIN_CESU + " " + E_ACUTE},
  };
  for (const Case& c : cases) {
    auto q = connected(c.nls_lang);
    const std::string id = std::to_string(c.no), id2 = std::to_string(100 + c.no);
    EXPECT_EQ(q->command("exec=INSERT INTO cs VALUES (" + id + ", '" + c.typed + "')"), "")
        << "case " << c.no;
    EXPECT_EQ(q->command("updins=*Ics\vid\vv;" + id2 + "\v" + c.typed), "") << "case " << c.no;
    EXPECT_EQ(q->command("exec=COMMIT"), "");
    EXPECT_EQ(q->command("sexec=SELECT v FROM cs WHERE id = " + id2), c.back + "~|;\n")
        << "case " << c.no;
    // The SQL text is converted as a whole: a condition on the text finds it.
    EXPECT_EQ(q->command("sexec=SELECT id FROM cs WHERE v = '" + c.typed + "' ORDER BY id"),
              id + "~|;" + id2 + "~|;\n")
        << "case " << c.no;
    exit_redori(*q);
    EXPECT_EQ(stored("cs", "v", c.no), c.stored) << "case " << c.no;
    EXPECT_EQ(stored("cs", "v", 100 + c.no), c.stored) << "case " << c.no;
  }
}

// UTF-8 text of the database reaches each client in its own set; characters
// the set lacks arrive as "?", in values, LONG values and column names alike.
TEST_F(Charset, TextArrivesInTheClientsSet) {
  auto p = connected(nullptr);
  const std::string text = E_ACUTE + EURO + GRIN + SHARP_S;
  std::string longtext;
  for (int i = 0; i < 700; ++i) longtext += E_ACUTE + "a" + EURO;  // 4200 bytes in UTF-8
  ASSERT_EQ(p->command("exec=CREATE TABLE cs (id NUMBER(3), v VARCHAR2(20), l LONG)"), "");
  ASSERT_EQ(p->command("exec=INSERT INTO cs VALUES (1, '" + text + "', '" + longtext + "')"), "");
  ASSERT_EQ(p->command("exec=CREATE VIEW cv AS SELECT id AS \"GR" + O_UML_UP + "SSE\" FROM cs"),
            "");
  ASSERT_EQ(p->command("exec=COMMIT"), "");
  exit_redori(*p);
  ASSERT_EQ(stored("cs", "v", 1), text);

  struct Case {
    int no;
    const char* nls_lang;
    std::string value;  // the four characters in the client's set
    std::string piece;  // "éa€" in the client's set
    std::string name;   // the column name "GRÖSSE"
  };
  const std::vector<Case> cases = {
      {1, nullptr, text, E_ACUTE + "a" + EURO, "GR" + O_UML_UP + "SSE"},
      {2, "AMERICAN_AMERICA.AL32UTF8", text, E_ACUTE + "a" + EURO, "GR" + O_UML_UP + "SSE"},
      {3, "GERMAN_GERMANY.WE8ISO8859P1", "\xE9??\xDF",
       "\xE9"
       "a?",
       "GR\xD6SSE"},
      {4, "FRENCH_FRANCE.WE8MSWIN1252", "\xE9\x80?\xDF",
       "\xE9"
       "a\x80",
       "GR\xD6SSE"},
      {5, "AMERICAN_AMERICA.US7ASCII", "????", "?a?", "GR?SSE"},
      {6, "AMERICAN_AMERICA.UTF8", E_ACUTE + EURO + GRIN_CESU + SHARP_S, E_ACUTE + "a" + EURO,
       "GR" + O_UML_UP + "SSE"},
  };
  for (const Case& c : cases) {
    auto q = connected(c.nls_lang);
    std::string longwant;
    for (int i = 0; i < 700; ++i) longwant += c.piece;
    EXPECT_EQ(q->command("sexec=SELECT v, l FROM cs"), c.value + "~|" + longwant + "~|;\n")
        << "case " << c.no;
    // The column name in the plain layout's header.
    const auto out = q->command("exec=SELECT * FROM cv");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->substr(0, 1 + c.name.size()), "\n" + c.name) << "case " << c.no;
    exit_redori(*q);
  }
}

// Lengths are bytes of the database's set: Latin-1 "é" takes two of them, so
// four fit a VARCHAR2(8) and five do not. A client whose set takes more bytes
// than UTF-8 for a character (UTF8 writes U+1F600 in six) still gets whole
// values of a full column.
TEST_F(Charset, LengthsAcrossSets) {
  auto p = connected(nullptr);
  ASSERT_EQ(p->command("exec=CREATE TABLE cs (id NUMBER(3), v VARCHAR2(8))"), "");
  ASSERT_EQ(p->command("exec=INSERT INTO cs VALUES (1, '" + GRIN + GRIN + "')"), "");
  ASSERT_EQ(p->command("exec=COMMIT"), "");
  exit_redori(*p);

  auto l = connected("GERMAN_GERMANY.WE8ISO8859P1");
  EXPECT_EQ(l->command("exec=INSERT INTO cs VALUES (2, '\xE9\xE9\xE9\xE9')"), "");
  EXPECT_NE(l->command("exec=INSERT INTO cs VALUES (3, '\xE9\xE9\xE9\xE9\xE9')"), "");
  EXPECT_EQ(l->command("exec=COMMIT"), "");
  EXPECT_EQ(l->command("sexec=SELECT id, v FROM cs ORDER BY id"),
            "1~|??~|;2~|\xE9\xE9\xE9\xE9~|;\n");
  exit_redori(*l);
  EXPECT_EQ(stored("cs", "v", 2), E_ACUTE + E_ACUTE + E_ACUTE + E_ACUTE);
  EXPECT_EQ(stored("cs", "v", 3), "<none>");

  auto u = connected("AMERICAN_AMERICA.UTF8");
  EXPECT_EQ(u->command("sexec=SELECT v FROM cs WHERE id = 1"), GRIN_CESU + GRIN_CESU + "~|;\n");
  exit_redori(*u);
}

// A LONG of megabytes reaches a single-byte client whole and in its own set,
// in both layouts. Its pieces used to be converted from the whole value each,
// so that such a fetch took minutes and seemed to hang.
TEST_F(Charset, LongValuesOfMegabytesInASingleByteSet) {
  constexpr std::size_t n = 4 << 20;
  auto p = connected(nullptr);
  ASSERT_EQ(p->command("exec=CREATE TABLE cl (id NUMBER(2), l LONG)"), "");
  ASSERT_EQ(p->command("exec=INSERT INTO cl VALUES (1, '" + E_ACUTE + "' || RPAD('abc', " +
                       std::to_string(n) + ", 'abc'))"),
            "");
  ASSERT_EQ(p->command("exec=COMMIT"), "");
  exit_redori(*p);

  std::string abc;
  while (abc.size() < n) abc += "abc";
  abc.resize(n);
  auto l = connected("GERMAN_GERMANY.WE8ISO8859P1");
  EXPECT_EQ(l->command("sexec=SELECT id, l FROM cl"), "1~|\xE9" + abc + "~|;\n");
  const auto plain = l->command("exec=SELECT l FROM cl");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("\n\xE9" + abc.substr(0, 1022) + " \n"), std::string::npos);
  exit_redori(*l);
}

// A password typed in the client's set logs on to the user made with the same
// characters (user names are plain ASCII words), whichever logon the server
// asks for: the verifier and the encrypted passwords are made from the
// database's bytes, a clear password is converted by the server.
TEST_F(Charset, LogonInTheClientsSet) {
  const std::string latin1 =
      "gr\xFC\xDF"
      "e";
  for (const char* mode : {"two-phase", "single", "fallback"}) {
    serve({"--logon", mode}, {"juergen/gr" + U_UML + SHARP_S + "e"});
    // The single-phase logons are downgrades the client takes only when told to.
    std::ofstream(admin_.path() + "/ardnet.conf")
        << (std::string_view(mode) == "two-phase" ? "" : "auth.allow_weak_logon = true\n");
    auto l = spawn("GERMAN_GERMANY.WE8ISO8859P1");
    EXPECT_EQ(l->command("connect juergen/gr\xFC"
                         "sse@db"),
              CONNECT_FAIL)
        << mode;
    EXPECT_EQ(l->command("connect juergen/" + latin1 + "@db"), CONNECTED) << mode;
    EXPECT_EQ(l->command("sexec=SELECT 'x' FROM DUAL"), "x~|;\n") << mode;
    exit_redori(*l);
    auto u = spawn("AMERICAN_AMERICA.AL32UTF8");
    EXPECT_EQ(u->command("connect juergen/" + latin1 + "@db"), CONNECT_FAIL) << mode;
    EXPECT_EQ(u->command("connect juergen/gr" + U_UML + SHARP_S + "e@db"), CONNECTED) << mode;
    exit_redori(*u);
  }
}

// A language, territory or character set that the installation does not
// define fails the logon; names are matched without regard to case, and a
// part left out takes its default.
TEST_F(Charset, UnknownLanguageSettingsFailTheLogon) {
  struct Case {
    int no;
    const char* nls_lang;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {1, nullptr, CONNECTED},
      {2, "", CONNECTED},
      {3, "american_america.al32utf8", CONNECTED},
      {4, "GERMAN", CONNECTED},
      {5, ".WE8ISO8859P1", CONNECTED},
      {6, "_GERMANY", CONNECTED},
      {7, "KLINGON_AMERICA.AL32UTF8", CONNECT_FAIL},
      {8, "AMERICAN_ATLANTIS.AL32UTF8", CONNECT_FAIL},
      {9, "AMERICAN_AMERICA.AL32UTF9", CONNECT_FAIL},
      {10, "AMERICAN_AMERICA.", CONNECTED},
      {11, "AMERCAN", CONNECT_FAIL},
      {12, ".UTF-8", CONNECT_FAIL},
  };
  for (const Case& c : cases) {
    auto p = spawn(c.nls_lang);
    EXPECT_EQ(p->command("connect demo/demo@db"), c.answer) << "case " << c.no;
    if (c.answer == CONNECT_FAIL) {
      EXPECT_EQ(p->command("sexec=SELECT 1 FROM DUAL"), NOT_CONNECTED) << "case " << c.no;
      EXPECT_EQ(p->command("EXIT"), "");
      EXPECT_EQ(p->read_to_end(), "");
      p->wait();
    } else {
      EXPECT_EQ(p->command("sexec=SELECT 1 FROM DUAL"), "1~|;\n") << "case " << c.no;
      exit_redori(*p);
    }
  }
}

}  // namespace
