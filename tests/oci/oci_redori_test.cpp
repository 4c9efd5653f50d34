// The real redori binary driven through pipes, as a parent program drives it,
// against a scripted two-task listener on loopback: the command processor's
// connect, exec= query and close go through the legacy calls, the user
// program interface and the network stack of the shipped client.
#include <gtest/gtest.h>

#include "../upi/loopback.h"
#include "support/process.h"

namespace {

using redori::test::process;

// An error record carrying the statement type and row count.
bytes endmsg(std::uint16_t rc, std::uint32_t rows, std::uint8_t cmd) {
  bytes b = errmsg(rc, rows);
  b[1 + 4 + 14] = cmd;
  return b;
}

// One row of a text define with indicator and column return code.
bytes row(std::initializer_list<const char*> vals) {
  msg m;
  m.u8(7);
  for (const char* v : vals) {
    if (!v) {
      m.u8(255).u16(1405).u16(0xffff).u16(1405);
      continue;
    }
    const std::string s = std::string(v) + '\0';
    m.u8(static_cast<std::uint8_t>(s.size())).text(s).u16(0).u16(0);
  }
  return m;
}

TEST_F(Loopback, RedoriConnectsQueriesAndCloses) {
  dsbatch b;
  b.ncols = 2;
  b.first = 1;
  b.cols = {{1, 1, 10, 0, 0, "NAME"}, {2, 1, 22, 0, 0, "N"}};
  std::pmr::vector<std::uint8_t> batch;
  ttcwr w(batch);
  dsbput(w, b);
  replies = logon_replies();
  replies.insert(replies.end(), {
                                    msg()
                                        .u8(8)
                                        .u32(static_cast<std::uint32_t>(batch.size()))
                                        .raw(bytes(batch.begin(), batch.end()))
                                        .u32(static_cast<std::uint32_t>(batch.size()))
                                        .raw(endmsg(0, 0, 3)),  // parse
                                    msg()
                                        .raw(row({"ann", "42"}))
                                        .raw(row({"bob", nullptr}))
                                        .raw(endmsg(1403, 2, 3)),  // execute and fetch
                                    okmsg(),                       // close cursor
                                    okmsg(),                       // logoff
                                });
  serve();
  redori::test::spawn_options o;
  o.env_changes["ARDEN_HOME"] = redori::test::home_path();
  o.env_changes["ANS_ADMIN"] = ::testing::TempDir();
  o.env_changes["NLS_LANG"] = std::nullopt;
  process p(redori::test::bin_path("redori"), o);
  ASSERT_TRUE(p.read_until_prompt());
  EXPECT_EQ(p.command("connect scott/tiger@127.0.0.1:" + std::to_string(l.port)), "Connected.\n");
  const auto out = p.command("exec=select name, n from t");
  ASSERT_TRUE(out);
  // The NULL of the second row prints as blanks.
  EXPECT_EQ(*out,
            "\nNAME       N                      \n---------- ---------------------- \n\n"
            "ann        42                     \nbob                               \n");
  EXPECT_EQ(p.command("close"), "Connection Closed.\n");
  p.write("EXIT\n");
  p.read_to_end();
  th.join();
  ASSERT_EQ(got.size(), replies.size());
  // The logon's own closed cursor is taken again: no open goes out.
  EXPECT_EQ(got[8][1], 74);
  EXPECT_EQ(got[9][1], 78);
  EXPECT_EQ(got[10][1], 8);
  EXPECT_EQ(got[11][1], 9);
}

}  // namespace
