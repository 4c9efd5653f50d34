// User program interface against a scripted peer: the logon phases and their
// fallbacks, the ALTER SESSION text, the entries' prologues and errors, and
// the rows a fetch receives ahead of the caller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../ttc/peer.h"
#include "upi_peer.h"

namespace {

TEST_F(Upi, TwoPhaseLogonSendsNoClearPassword) {
  script_logon();
  ASSERT_EQ(upilog(hda, "  scott ", -1, "tiger", -1, "db", -1, nullptr, 0), 0);
  EXPECT_EQ(connected_to, "db");
  ASSERT_EQ(p.requests.size(), 8u);
  const call a = call::of(p.requests[2]);
  EXPECT_EQ(a.fn, opi::logon_a);
  EXPECT_EQ(a.text(0), "scott");          // trimmed only
  EXPECT_EQ(a.word(ttcf::lon2::pw), 0u);  // no password in phase A
  EXPECT_EQ(a.word(ttcf::lon2::sesssz), 4400u);
  EXPECT_EQ(a.word(ttcf::lon2::keysz), 33u);
  const call b = call::of(p.requests[3]);
  EXPECT_EQ(b.fn, opi::logon_b);
  std::string pw;
  ASSERT_EQ(ztvopd(b.text(2), sk, pw), 0);
  EXPECT_EQ(pw, "tiger");
  EXPECT_EQ(p.requests[4][1], 59);
  EXPECT_EQ(p.requests[5][1], 2);
  const call alter = call::of(p.requests[6]);
  EXPECT_EQ(alter.fn, opi::parse_exec);
  EXPECT_EQ(alter.text(1).substr(0, 36), "ALTER SESSION SET NLS_LANGUAGE= 'AME");
  EXPECT_NE(alter.text(1).find("NLS_CALENDAR="), std::string::npos);
  EXPECT_EQ(p.requests[7][1], 8);
  // The session key is kept for the network layer.
  EXPECT_EQ(upiget(hda, false)->h->ext->sk.kind, 1);
}

TEST_F(Upi, PhaseAOutcomes) {
  struct Case {
    int no;
    std::vector<int> answers;  // phase A answers in order
    bool weak;                 // the weaker logons allowed by the parameter file
    int rc;                    // result of the logon
    int single;                // 0: no single-phase logon; 1: clear; 2: under the fixed key
  };
  const Case cases[] = {
      // An answer that asks for the password in clear or under a fixed key is
      // refused unless the weaker logons are allowed: a rogue server must not learn
      // it that way.
      {1, {TTCENOMTH}, true, 0, 1},      {2, {TTCEBADFN}, true, 0, 1},
      {3, {28037}, true, 0, 2},          {8, {TTCENOMTH}, false, 1017, 0},
      {9, {TTCEBADFN}, false, 1017, 0},  {10, {28037}, false, 1017, 0},
      {4, {60, 60, 60}, false, 60, 0},   {5, {60, 0}, false, 0, 0},
      {6, {1017}, false, 1017, 0},       {7, {28035}, false, 12697, 0},
      {11, {60, 28037}, false, 1017, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no);
    reset();
    weak_logon = c.weak;
    p.reply(proreply6());
    p.reply(dtyreply());
    for (int a : c.answers) p.reply(a ? errmsg(static_cast<std::uint16_t>(a)) : phase_a_reply());
    if (c.answers.back() == 0) p.reply(phase_b_reply());
    if (c.single) p.reply(phase_b_reply());
    if (c.rc == 0) script_after_logon();
    ASSERT_EQ(upilog(hda, "scott", -1, "tiger", -1, "db", -1, nullptr, 0), c.rc);
    std::size_t sent82 = 0, sent58 = 0;
    for (const bytes& r : p.requests) {
      sent82 += r.size() > 1 && r[0] == ttcmsg::call && r[1] == opi::logon_a;
      sent58 += r.size() > 1 && r[0] == ttcmsg::call && r[1] == opi::logon;
    }
    EXPECT_EQ(sent82, c.answers.size());
    EXPECT_EQ(sent58, c.single ? 1u : 0u);
    if (c.single) {
      const call s = call::of(p.requests[2 + c.answers.size()]);
      ASSERT_EQ(s.fn, opi::logon);
      if (c.single == 1) {
        EXPECT_EQ(s.text(2), "tiger");
      } else {
        ztvsk fk;
        fk.kind = 1;
        std::copy(ztvdefkeys().fallback.begin(), ztvdefkeys().fallback.end(), fk.key.begin());
        std::string pw;
        ASSERT_EQ(ztvopd(s.text(2), fk, pw), 0);
        EXPECT_EQ(pw, "tiger");
      }
    }
    // A failed logon leaves nothing connected behind.
    if (c.rc) {
      EXPECT_EQ(p.disconnects, 1);
    }
  }
}

TEST_F(Upi, UserTextForms) {
  struct Case {
    const char* user;
    const char* pw;
    const char* conn;
    int rc;
    const char* sentuser;
    const char* sentconn;
  };
  const Case cases[] = {
      {"scott/tiger", nullptr, "db", 0, "scott", "db"},
      {"scott/tiger@far", nullptr, nullptr, 0, "scott", "far"},
      {"scott", nullptr, "db", 1017, nullptr, "db"},
      {"internal", nullptr, "db", 9275, nullptr, "db"},
      {"InTeRnAl", "", "db", 9275, nullptr, "db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    reset();
    if (c.rc == 0) script_logon();
    p.reply(proreply6());  // never read when the logon stops before sending
    EXPECT_EQ(upilog(hda, c.user, -1, c.pw, -1, c.conn, -1, nullptr, 0), c.rc);
    EXPECT_EQ(connected_to, c.sentconn);
    if (c.sentuser) {
      EXPECT_EQ(call::of(p.requests[2]).text(0), c.sentuser);
    }
    if (c.rc) {
      EXPECT_TRUE(p.requests.empty());
    }
  }
}

TEST_F(Upi, ExternalLogonIsSinglePhase) {
  p.reply(proreply6());
  p.reply(dtyreply());
  p.reply(phase_b_reply());
  script_after_logon();
  ASSERT_EQ(upilog(hda, "/", -1, nullptr, -1, "db", -1, nullptr, 0), 0);
  const call s = call::of(p.requests[2]);
  EXPECT_EQ(s.fn, opi::logon);
  EXPECT_EQ(s.text(0), "/");
  EXPECT_EQ(s.word(ttcf::lon2::pw), 0u);
}

TEST_F(Upi, ModeChecks) {
  for (std::uint32_t mode : {0x10000u, 0x14u, 0x110u, 0x104u}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(upilogc(hda, "scott", -1, "tiger", -1, "db", -1, mode, 0, 0, 0, 0, 4400), 24300);
  }
  EXPECT_TRUE(connected_to.empty());
}

TEST(UpiAlter, QuotesDoubledAndOldServerForm) {
  upinls n{"AMERICAN",  "AMERICA",   "$",        "AMERICA", ".,",
           "GREGORIAN", "DD-MON-RR", "AMERICAN", "BINARY"};
  n.numchars = "',";
  n.currency = "x' OR '1";
  const std::string s = upialter(n, 0x08100000);
  EXPECT_EQ(s,
            "ALTER SESSION SET NLS_LANGUAGE= 'AMERICAN' NLS_TERRITORY= 'AMERICA' NLS_CURRENCY= "
            "'x'' OR ''1' NLS_ISO_CURRENCY= 'AMERICA' NLS_NUMERIC_CHARACTERS= ''',' "
            "NLS_CALENDAR= 'GREGORIAN' NLS_DATE_FORMAT= 'DD-MON-RR' NLS_DATE_LANGUAGE= "
            "'AMERICAN' NLS_SORT= 'BINARY'");
  // 7.1 and 6.x servers do not know NLS_CALENDAR; 7.2 does.
  EXPECT_EQ(upialter(n, 0x07100000).find("NLS_CALENDAR"), std::string::npos);
  EXPECT_EQ(upialter(n, 0x06000000).find("NLS_CALENDAR"), std::string::npos);
  EXPECT_NE(upialter(n, 0x07200000).find("NLS_CALENDAR"), std::string::npos);
  n.specialalpha = true;
  EXPECT_TRUE(upialter(n, 0x08100000).ends_with(" nls_special_chars= '|@'"));
}

TEST_F(Upi, PrologueErrors) {
  std::int32_t cur = 0;
  EXPECT_EQ(upiopn(hda, &cur, -1), TTCENOTCON);
  logon();
  ASSERT_EQ(open_cursor(), 0);
  const std::size_t sent = p.requests.size();
  EXPECT_EQ(upiexn(hda, cursor, 0, 0), 1084);
  EXPECT_EQ(upiexn(hda, cursor, 2, 2), 1084);
  EXPECT_EQ(upiosd(hda, cursor, "select 1 from dual", -1, 0, 0), 24375);
  EXPECT_EQ(upifcn(hda, 99, 1), 1023);
  EXPECT_EQ(upilgt(hda, cursor, 1, buf, 7, xty::units4, nullptr, 0), 1084);
  EXPECT_EQ(upiret(hda)->rc, 1084);
  EXPECT_EQ(p.requests.size(), sent);
}

TEST_F(Upi, QueryRoadRoundTrips) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  p.requests.clear();
  p.reply(parse_reply({{1, 1, 22, 0, 0, "NAME"}, {2, 1, 22, 10, 2, "N"}}));
  const char* sql = "select name, n from t";
  ASSERT_EQ(upiosd(hda, cursor, sql, -1, 2, 0), 0);
  const call ps = call::of(p.requests[0]);
  EXPECT_EQ(ps.fn, opi::all7_parse);
  EXPECT_EQ(ps.word(ttcf::al7::options), 0x21u);
  EXPECT_EQ(ps.text(2), sql);  // length -1: the whole text

  // Described from the parse reply: no exchange.
  std::uint16_t maxsz = 0, namel = 8, disp = 0;
  std::uint8_t type = 0, prec = 0, nullok = 0;
  std::int8_t scale = 0;
  char name[8];
  ASSERT_EQ(upidsc(hda, cursor, 2, &maxsz, nullptr, nullptr, &type, name, &namel, &disp, &prec,
                   &scale, &nullok),
            0);
  EXPECT_EQ(std::string(name, 8), "N       ");
  EXPECT_EQ(namel, 1);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(disp, 40);
  EXPECT_EQ(prec, 10);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(upidsc(hda, cursor, 3, &maxsz, nullptr, nullptr, &type, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr),
            1007);
  EXPECT_EQ(p.requests.size(), 1u);

  // The older form (field size, column return code) is asked of the server.
  p.reply(
      msg().u8(8).u32(22).u32(9).u32(0).u32(1).u32(0).u32(40).u32(0).u32(0).u32(1).raw(okmsg()));
  std::uint16_t fsize = 0, crc = 7;
  ASSERT_EQ(upidsc(hda, cursor, 1, &maxsz, &fsize, &crc, &type, nullptr, nullptr, &disp, nullptr,
                   nullptr, &nullok),
            0);
  const call d = call::of(p.requests.back());
  EXPECT_EQ(d.fn, opi::describe);
  EXPECT_EQ(d.word(ttcf::dsc::pos), 1u);
  EXPECT_EQ(fsize, 9);
  EXPECT_EQ(crc, 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(nullok, 1);
}

TEST_F(Upi, FetchServesRowsAheadWithTheirCodes) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  // One reply: three rows, the second NULL, then the end of the result.
  msg m;
  m.raw(rowmsg("a")).raw(rowmsg(nullptr)).raw(rowmsg("ccccccccc")).raw(errmsg(1403, 3));
  p.reply(m);
  struct Want {
    int rc;
    const char* val;
    std::int16_t ind;
  };
  const Want want[] = {{0, "a", 0}, {1405, nullptr, -1}, {1406, "cccc", 10}, {1403, nullptr, 0}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.rc);
    EXPECT_EQ(upifcn(hda, cursor, 1), w.rc);
    EXPECT_EQ(upiret(hda)->rc, w.rc);
    if (w.val) {
      EXPECT_STREQ(reinterpret_cast<char*>(buf), w.val);
      EXPECT_EQ(ind, w.ind);
    }
  }
  EXPECT_EQ(upiret(hda)->rows, 3u);
  std::size_t fetches = 0;
  for (const bytes& r : p.requests) fetches += r[1] == opi::fetch;
  EXPECT_EQ(fetches, 1u);
  const call f = call::of(p.requests.back());
  EXPECT_EQ(f.word(ttcf::fch::rows), 10u);  // the server's limit is below the default
}

TEST_F(Upi, QueryExecutesWithItsFirstRows) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  p.reply(parse_reply({{1, 1, 5, 0, 0, "S"}}, 3));
  ASSERT_EQ(upiosd(hda, cursor, "select s from t", -1, 2, 0), 0);
  ASSERT_EQ(upidfn(hda, cursor, 1, buf, 5, xty::string, &ind, nullptr, -1, nullptr, nullptr, -1),
            0);
  p.reply(msg().raw(rowmsg("a")).raw(rowmsg("b")).raw(endmsg(1403, 2, 3)));
  ASSERT_EQ(upiexe(hda, cursor), 0);
  const call x = call::of(p.requests.back());
  EXPECT_EQ(x.fn, opi::execute_fetch);
  EXPECT_EQ(x.word(ttcf::exe::iters), 10u);  // rows asked for with the execute
  EXPECT_EQ(upiret(hda)->rows, 0u);
  EXPECT_EQ(upiret(hda)->cmd, 3);
  const std::size_t sent = p.requests.size();
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "a");
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "b");
  EXPECT_EQ(upifcn(hda, cursor, 1), 1403);
  EXPECT_EQ(upiret(hda)->rows, 2u);
  EXPECT_EQ(p.requests.size(), sent);  // parse, execute-and-fetch, and nothing more

  // A query that fails before its first row: the execute alone tells whether
  // the failure is the execute's. When it succeeds the first fetch fails.
  p.reply(errmsg(1476, 0, "ARD-01476: divisor is equal to zero"));
  p.reply(okmsg());
  EXPECT_EQ(upiexe(hda, cursor), 0);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::execute);
  EXPECT_EQ(call::of(p.requests.back()).word(ttcf::exe::iters), 1u);
  p.reply(errmsg(1476, 0, "ARD-01476: divisor is equal to zero"));
  EXPECT_EQ(upifcn(hda, cursor, 1), 1476);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::fetch);
  // When it fails, the execute fails.
  p.reply(errmsg(1476, 0, "ARD-01476: divisor is equal to zero"));
  p.reply(errmsg(1002, 0, "ARD-01002: fetch out of sequence"));
  EXPECT_EQ(upiexe(hda, cursor), 1002);
  // An empty result: the execute succeeds, the first fetch says so.
  p.reply(endmsg(1403, 0, 3));
  EXPECT_EQ(upiexe(hda, cursor), 0);
  EXPECT_EQ(upifcn(hda, cursor, 1), 1403);
  // A failure of the channel is no answer of the server's: nothing is asked again.
  const std::size_t before = p.requests.size();
  p.rcerr.push_back(TTCEEOF);
  EXPECT_EQ(upiexe(hda, cursor), TTCEEOF);
  EXPECT_EQ(p.requests.size(), before + 1);
}

namespace {

// The reply to a parse that brings the first rows: the describe batch and the
// byte that says whether the query ran, then what follows (rows and the end).
bytes rows_reply(const std::vector<colspec>& cols, std::uint8_t ran, const bytes& rest,
                 std::uint16_t ncols = 0) {
  bytes out = describe_batch(cols, ncols);
  out.push_back(ran);
  return msg()
      .u8(8)
      .u32(static_cast<std::uint32_t>(out.size()))
      .raw(out)
      .u32(static_cast<std::uint32_t>(out.size()))
      .raw(rest);
}

// One row of one text define with indicator and column return code, as the
// server sends the columns of a query that ran with its parse; null: NULL.
bytes textrow(const char* v) {
  msg m;
  m.u8(7);
  if (!v) return m.u8(255).u16(1405).u16(0xffff).u16(1405);
  const std::string s = std::string(v) + '\0';
  return m.u8(static_cast<std::uint8_t>(s.size())).text(s).u16(0).u16(0);
}

constexpr std::uint32_t kParseWithRows =
    ttcopt::parse | ttcopt::describe | ttcopt::execute | ttcopt::fetch | ttcopt::textrows;

}  // namespace

// A caller that defines text has a deferred query parsed, described, executed and
// its first rows fetched in one request; its calls report what they would report
// with the work done apart, and a value cut on the way in is cut again to a
// smaller buffer with its full length kept.
TEST_F(Upi, QueryRunsWithItsParseInOneRequest) {
  caps |= TTCCAPROWS;
  logon();
  ASSERT_EQ(open_cursor(), 0);
  ASSERT_EQ(upitextrows(hda, cursor), 0);
  const char* sql = "select s from t";
  ASSERT_EQ(upiosd(hda, cursor, sql, -1, 2, 1), 0);
  EXPECT_TRUE(p.requests.empty());
  msg m;
  m.raw(textrow("a")).raw(textrow(nullptr)).raw(textrow("ccccccccc")).raw(endmsg(1403, 3, 3));
  p.reply(rows_reply({{1, 1, 5, 0, 0, "S"}}, 1, m));
  std::uint16_t maxsz = 0, namel = 4;
  std::uint8_t type = 0;
  char name[4];
  ASSERT_EQ(upidsc(hda, cursor, 1, &maxsz, nullptr, nullptr, &type, name, &namel, nullptr, nullptr,
                   nullptr, nullptr),
            0);
  EXPECT_EQ(std::string(name, namel), "S");
  EXPECT_EQ(type, 1);
  EXPECT_EQ(maxsz, 5);
  EXPECT_EQ(upiret(hda)->rows, 0u);
  EXPECT_EQ(upiret(hda)->cmd, 3);
  ASSERT_EQ(p.requests.size(), 1u);
  const call c = call::of(p.requests[0]);
  EXPECT_EQ(c.fn, opi::all_describe);
  EXPECT_EQ(c.word(ttcf::all::options), kParseWithRows);
  EXPECT_EQ(c.text(ttcf::all::text), sql);
  EXPECT_EQ(c.word(ttcf::all::iters), 10u);  // the server's limit
  EXPECT_EQ(c.word(ttcf::all::col), 1u);
  std::uint16_t rlen = 0, crc = 0;
  ASSERT_EQ(upidfn(hda, cursor, 1, buf, 5, xty::string, &ind, nullptr, -1, &rlen, &crc, -1), 0);
  ASSERT_EQ(upiexe(hda, cursor), 0);
  EXPECT_EQ(upiret(hda)->rows, 0u);
  EXPECT_EQ(upiret(hda)->cmd, 3);
  struct Want {
    int rc;
    const char* val;
    std::int16_t ind;
    std::uint16_t rlen;
  };
  const Want want[] = {{0, "a", 0, 2}, {1405, nullptr, -1, 0}, {1406, "cccc", 10, 5}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.rc);
    EXPECT_EQ(upifcn(hda, cursor, 1), w.rc);
    EXPECT_EQ(crc, w.rc);
    EXPECT_EQ(ind, w.ind);
    EXPECT_EQ(rlen, w.rlen);
    if (w.val) {
      EXPECT_STREQ(reinterpret_cast<char*>(buf), w.val);
    }
  }
  EXPECT_EQ(upifcn(hda, cursor, 1), 1403);
  EXPECT_EQ(upiret(hda)->rows, 3u);
  EXPECT_EQ(p.requests.size(), 1u);
}

// Each stage's failure reaches the call it belongs to, in one request: the parse's
// the describe that sent it, the execute's the execute, the first row's the first
// fetch, each with its message text; a query that the server only parsed (a LONG
// column) is executed apart. A server that does not offer it gets parse and
// execute apart.
TEST_F(Upi, FailuresOfAQueryRunWithItsParseReachTheirCalls) {
  struct Case {
    int no;
    bool offered;
    bytes reply;
    int describe, execute, fetch;
    std::size_t requests;  // up to the first fetch
    std::string text;      // the failure's message
  };
  const std::vector<colspec> one = {{1, 1, 5, 0, 0, "S"}};
  const std::vector<Case> cases = {
      {1, true, errmsg(900, 0, "ARD-00900: invalid SQL statement"), 900, -1, -1, 1,
       "ARD-00900: invalid SQL statement"},
      {2, true, rows_reply(one, 0, errmsg(1008, 0, "ARD-01008: not all variables bound")), 0, 1008,
       -1, 1, "ARD-01008: not all variables bound"},
      {3, true, rows_reply(one, 1, errmsg(1722, 0, "ARD-01722: invalid number")), 0, 0, 1722, 1,
       "ARD-01722: invalid number"},
      {4, true, rows_reply({{8, 1, 0, 0, 0, "L"}}, 0, endmsg(0, 0, 3)), 0, 0, 1403, 3, ""},
      {5, false, parse_reply(one, 3), 0, 0, 1403, 2, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.no);
    reset();
    caps = k.offered ? TTCCAPEOCS | TTCCAPREP | TTCCAPROWS : TTCCAPEOCS | TTCCAPREP;
    logon();
    ASSERT_EQ(open_cursor(), 0);
    ASSERT_EQ(upitextrows(hda, cursor), 0);
    ASSERT_EQ(upiosd(hda, cursor, "select s from t", -1, 2, 1), 0);
    p.reply(k.reply);
    std::uint8_t type = 0;
    const int d = upidsc(hda, cursor, 1, nullptr, nullptr, nullptr, &type, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(d, k.describe);
    if (d == 0) {
      ASSERT_EQ(upidfn(hda, cursor, 1, buf, 5, type == xty::longtext ? xty::longtext : xty::string,
                       &ind, nullptr, -1, nullptr, nullptr, -1),
                0);
      // A query executed apart finds its end with the execute or the first fetch.
      if (type == 8) p.reply(endmsg(0, 0, 3));
      p.reply(endmsg(1403, 0, 3));
      const int e = upiexe(hda, cursor);
      EXPECT_EQ(e, k.execute);
      if (e == 0) {
        EXPECT_EQ(upifcn(hda, cursor, 1), k.fetch);
      }
    }
    EXPECT_EQ(p.requests.size(), k.requests);
    const call first = call::of(p.requests[0]);
    EXPECT_EQ(first.fn, k.offered ? opi::all_describe : opi::all7_parse);
    if (!k.text.empty()) {
      char text[64] = {};
      const std::size_t sent = p.requests.size();
      EXPECT_EQ(upigml(hda, text, sizeof text), static_cast<int>(k.text.size()));
      EXPECT_EQ(std::string(text), k.text);
      EXPECT_EQ(p.requests.size(), sent);  // the text came with the failure
    }
  }
}

// A server that breaks the exchange: each of these replies is a protocol
// violation, never rows placed where no define says.
TEST_F(Upi, BrokenRepliesToAParseWithRows) {
  const std::vector<colspec> one = {{1, 1, 5, 0, 0, "S"}};
  msg eleven;
  for (int i = 0; i < 11; ++i) eleven.raw(textrow("a"));  // 10 were asked for at most
  const std::vector<std::pair<int, bytes>> cases = {
      {1, rows_reply(one, 2, endmsg(1403, 0, 3))},
      {2, rows_reply({{8, 1, 0, 0, 0, "L"}}, 1, endmsg(1403, 0, 3))},  // a LONG never runs
      {3, rows_reply(one, 1, endmsg(1403, 0, 3), 2)},        // a column missing from the batch
      {4, msg().raw(textrow("a")).raw(endmsg(1403, 1, 3))},  // rows without the output
      {5, rows_reply(one, 0, msg().raw(textrow("a")).raw(endmsg(0, 0, 3)))},  // rows unasked
      {6, rows_reply(one, 1, msg().raw(eleven).raw(endmsg(0, 11, 3)))},
      {7, msg().u8(8).u32(0).u32(0).raw(endmsg(0, 0, 3))},  // no byte after the batch
  };
  for (const auto& [no, reply] : cases) {
    SCOPED_TRACE(no);
    reset();
    caps = TTCCAPEOCS | TTCCAPREP | TTCCAPROWS;
    logon();
    ASSERT_EQ(open_cursor(), 0);
    ASSERT_EQ(upitextrows(hda, cursor), 0);
    ASSERT_EQ(upiosd(hda, cursor, "select s from t", -1, 2, 1), 0);
    p.reply(reply);
    EXPECT_EQ(upidsc(hda, cursor, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr),
              TTCEPROTO);
  }
}

// Defines the rows that came with the parse cannot serve (an integer) have the
// execute run the query again under them; a caller that never asked for it
// gets parse and execute apart.
TEST_F(Upi, DefinesOtherThanTextRunTheQueryAgain) {
  caps |= TTCCAPROWS;
  logon();
  ASSERT_EQ(open_cursor(), 0);
  ASSERT_EQ(upitextrows(hda, cursor), 0);
  ASSERT_EQ(upiosd(hda, cursor, "select n from t", -1, 2, 1), 0);
  p.reply(rows_reply({{2, 1, 22, 0, 0, "N"}}, 1, msg().raw(textrow("7")).raw(endmsg(1403, 1, 3))));
  ASSERT_EQ(upidsc(hda, cursor, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr),
            0);
  std::int32_t n = 0;
  ASSERT_EQ(upidfn(hda, cursor, 1, &n, 4, xty::integer, &ind, nullptr, -1, nullptr, nullptr, -1),
            0);
  p.reply(msg().u8(7).u8(4).u32(7).u16(0).raw(endmsg(1403, 1, 3)));
  ASSERT_EQ(upiexe(hda, cursor), 0);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::execute_fetch);
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(upifcn(hda, cursor, 1), 1403);
  EXPECT_EQ(p.requests.size(), 2u);

  // Without the caller's word the first describe is a parse alone.
  p.reply(okmsg());
  ASSERT_EQ(upicls(hda, cursor), 0);
  ASSERT_EQ(upiopn(hda, &cursor, -1), 0);
  p.requests.clear();
  ASSERT_EQ(upiosd(hda, cursor, "select s from t", -1, 2, 1), 0);
  p.reply(parse_reply({{1, 1, 5, 0, 0, "S"}}, 3));
  ASSERT_EQ(upidsc(hda, cursor, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::all7_parse);
}

TEST_F(Upi, MoreRowsThanAskedForIsAProtocolError) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  msg m;
  for (int i = 0; i < 11; ++i) m.raw(rowmsg("a"));  // 10 were asked for
  p.reply(m.raw(errmsg(0, 11)));
  EXPECT_EQ(upifcn(hda, cursor, 1), TTCEPROTO);
}

TEST_F(Upi, ErrorComesWithTheRowItEnds) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  msg m;
  m.raw(rowmsg("a")).raw(errmsg(1476, 1, "ARD-01476: divisor is equal to zero"));
  p.reply(m);
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_EQ(upifcn(hda, cursor, 1), 1476);
  char text[100];
  EXPECT_GT(upigml(hda, text, sizeof text), 0);
  EXPECT_STREQ(text, "ARD-01476: divisor is equal to zero");
  // A buffer of one byte only gets the terminator.
  EXPECT_EQ(upigml(hda, text, 1), 0);
  EXPECT_EQ(text[0], '\0');

  // A cached text of another number is dropped and the server asked.
  upiret(hda)->rc = 1403;
  const std::string_view srv = "ARD-01403: no data found";
  p.reply(msg()
              .u8(8)
              .u32(static_cast<std::uint32_t>(srv.size()))
              .text(srv)
              .u32(static_cast<std::uint32_t>(srv.size()))
              .raw(okmsg()));
  EXPECT_EQ(upigml(hda, text, sizeof text), static_cast<int>(srv.size()));
  EXPECT_EQ(std::string(text), srv);
  const call g = call::of(p.requests.back());
  EXPECT_EQ(g.fn, opi::message);
  EXPECT_EQ(g.word(ttcf::gem::errnum), 1403u);
  EXPECT_EQ(g.word(ttcf::gem::bufsz), sizeof text);
  EXPECT_EQ(upiret(hda)->rc, 1403);  // the call's outcome stays what it was
}

// The next batch is asked for before a row of the one held is handed out. A call
// made while that batch is on its way reads it first: its rows and its end (with
// the end's own message text) reach the cursor after the rows held, and the call
// gets its own answer. The end of the result costs no request of its own.
TEST_F(Upi, NextRowsAreAskedForBeforeTheHeldOnesAreHandedOut) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  auto fetches = [this] {
    std::size_t n = 0;
    for (const bytes& r : p.requests) n += r[1] == opi::fetch;
    return n;
  };
  p.reply(msg().raw(rowmsg("a")).raw(rowmsg("b")).raw(errmsg(0, 2)));
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "a");
  EXPECT_EQ(fetches(), 2u);
  p.reply(msg().raw(rowmsg("c")).raw(errmsg(1476, 3, "ARD-01476: divisor is equal to zero")));
  p.reply(okmsg());
  EXPECT_EQ(upicom(hda), 0);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::commit);
  EXPECT_EQ(upiret(hda)->rc, 0);
  const std::size_t sent = p.requests.size();
  struct Want {
    int rc;
    const char* val;
  };
  const Want want[] = {{0, "b"}, {0, "c"}, {1476, nullptr}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.rc);
    EXPECT_EQ(upifcn(hda, cursor, 1), w.rc);
    if (w.val) {
      EXPECT_STREQ(reinterpret_cast<char*>(buf), w.val);
    }
  }
  EXPECT_EQ(upiret(hda)->rows, 3u);
  char text[100];
  EXPECT_GT(upigml(hda, text, sizeof text), 0);
  EXPECT_STREQ(text, "ARD-01476: divisor is equal to zero");
  EXPECT_EQ(p.requests.size(), sent);  // neither a fetch nor the message text asked for

  // A cursor cancelled while a batch is on its way: the batch is read and dropped,
  // and the cancel is answered as its own.
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  p.reply(msg().raw(rowmsg("a")).raw(rowmsg("b")).raw(errmsg(0, 2)));
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  p.reply(msg().raw(rowmsg("c")).raw(rowmsg("d")).raw(errmsg(0, 4)));
  p.reply(okmsg());
  EXPECT_EQ(upicco(hda, cursor), 0);
  EXPECT_EQ(call::of(p.requests.back()).fn, opi::cancel);
  // The next query on the cursor starts clean: an ended batch costs no request.
  query_with_defines({{1, 1, 5, 0, 0, "S"}});
  p.reply(msg().raw(rowmsg("e")).raw(errmsg(1403, 1)));
  const std::size_t before = fetches();
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "e");
  EXPECT_EQ(upifcn(hda, cursor, 1), 1403);
  EXPECT_EQ(fetches(), before + 1);
}

TEST_F(Upi, LongColumnFetchesOneRowAtATime) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  query_with_defines({{8, 1, 0, 0, 0, "L"}});
  p.reply(msg().raw(rowmsg("x")).raw(errmsg(0, 1)));
  EXPECT_EQ(upifcn(hda, cursor, 1), 0);
  EXPECT_EQ(call::of(p.requests.back()).word(ttcf::fch::rows), 1u);
  // A piece: the LONG piece call with the column and offset, the length from the reply.
  p.reply(msg().u8(8).u32(3).text("abc").u32(3).raw(okmsg()));
  std::uint32_t got = 0;
  EXPECT_EQ(upilgt(hda, cursor, 1, buf, sizeof buf, xty::longtext, &got, 5), 0);
  EXPECT_EQ(got, 3u);
  const call l = call::of(p.requests.back());
  EXPECT_EQ(l.fn, opi::all_long);
  EXPECT_EQ(l.word(ttcf::all::options), 0x40u);
  EXPECT_EQ(l.word(ttcf::all::col), 1u);
  EXPECT_EQ(l.word(ttcf::all::longoff), 5u);
}

TEST_F(Upi, ClosedCursorIsReusedWithoutARoundTrip) {
  logon();
  ASSERT_EQ(open_cursor(), 0);
  p.reply(okmsg());
  p.reply(okmsg());
  ASSERT_EQ(upicls(hda, cursor), 0);
  const std::size_t sent = p.requests.size();
  std::int32_t again = -1;
  ASSERT_EQ(upiopn(hda, &again, -1), 0);
  EXPECT_EQ(again, cursor);
  EXPECT_EQ(p.requests.size(), sent);
}

TEST_F(Upi, TransactionsAndLogoff) {
  logon();
  p.reply(okmsg());
  p.reply(okmsg());
  EXPECT_EQ(upicom(hda), 0);
  EXPECT_EQ(upirol(hda), 0);
  EXPECT_EQ(p.requests[p.requests.size() - 2],
            (bytes{3, 14, p.requests[p.requests.size() - 2][2]}));
  EXPECT_EQ(p.requests.back()[1], 15);
  p.reply(okmsg());
  EXPECT_EQ(upilof(hda), 0);
  EXPECT_EQ(p.requests.back()[1], 9);
  EXPECT_EQ(p.disconnects, 1);
  EXPECT_EQ(upicom(hda), TTCENOTCON);
}

// A server that speaks protocol version 3 at most.
bytes proreply3() {
  return msg().u8(1).raw({3, 2, 1, 0}).text("SVR4-be-8.1.0").u8(0).u16(1).u16(2);
}

TEST_F(Upi, ProtocolBelowFourUsesTheOldCodes) {
  // 28037 needs protocol version 6 for the fixed-key fallback.
  weak_logon = true;
  p.reply(proreply3());
  p.reply(dtyreply());
  p.reply(errmsg(28037, 0, {}, false));
  EXPECT_EQ(upilog(hda, "scott", -1, "tiger", -1, "db", -1, nullptr, 0), 1017);

  // Without the capabilities of version 6 a status message has no word.
  auto nowd = [](bytes b) {
    b.resize(b.size() - 4);
    return b;
  };
  const bytes ok{9};
  reset();
  p.reply(proreply3());
  p.reply(dtyreply());
  p.reply(nowd(phase_a_reply()));
  p.reply(nowd(phase_b_reply()));
  p.reply(msg().u8(8).u32(3).text("old").u32(3).u32(0x07100000).raw(ok));
  ASSERT_EQ(upilog(hda, "scott", -1, "tiger", -1, "db", -1, nullptr, 0), 0);
  EXPECT_EQ(p.requests.size(), 5u);  // no language cursor below version 4
  p.requests.clear();
  p.reply(msg().u8(8).u32(4).raw(ok));
  ASSERT_EQ(upiopn(hda, &cursor, -1), 0);
  EXPECT_EQ(cursor, 4);
  EXPECT_EQ(call::of(p.requests[0]).word(ttcf::ope::options), 0u);  // option -1 goes as 0
  EXPECT_EQ(upiosd(hda, cursor, "select 1 from dual", -1, 2, 0), 1011);
  p.reply(ok);
  ASSERT_EQ(upiosd(hda, cursor, "select 1 from dual", -1, 1, 0), 0);
  const call ps = call::of(p.requests.back());
  EXPECT_EQ(ps.fn, opi::parse);
  EXPECT_EQ(ps.text(1), "select 1 from dual");
  p.reply(ok);
  ASSERT_EQ(upidfn(hda, cursor, 1, buf, 8, xty::string, &ind, nullptr, -1, nullptr, nullptr, -1),
            0);
  const call df = call::of(p.requests.back());
  EXPECT_EQ(df.fn, opi::define);
  EXPECT_EQ(df.word(ttcf::dfn::bufl), 8u);
  EXPECT_EQ(df.word(ttcf::dfn::type), 5u);
}

TEST(UpiMessages, LocalFileAndDisplaySizes) {
  setenv("ARDEN_HOME", REDORI_HOME, 1);
  char b[200];
  ASSERT_GT(upilem(1403, b, sizeof b), 0);
  EXPECT_EQ(std::string(b).substr(0, 11), "ARD-01403: ");
  EXPECT_EQ(b[std::strlen(b) - 1], '\n');
  struct Case {
    std::uint8_t type;
    std::uint32_t size;
    std::uint16_t disp;
  };
  const Case cases[] = {{2, 22, 40},  {12, 7, 75},  {23, 100, 200}, {23, 200, 255},
                        {11, 16, 18}, {1, 30, 30},  {208, 1, 1},    {208, 4, 5},
                        {208, 5, 7},  {180, 5, 75}, {106, 1, 255}};
  for (const Case& c : cases) EXPECT_EQ(kpudsp(c.type, c.size), c.disp) << int(c.type);
}

}  // namespace
