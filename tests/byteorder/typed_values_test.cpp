// Integers and reals (external types 3 and 4) fetched from the real
// redori-server into a caller's buffer, which must then hold the value in this
// host's own order whatever the server's host is. The values are chosen at
// the widths' edges and with bytes that all differ, so that any byte left in
// the wrong place changes the value; the truth is the C++ value itself.
// scripts/test-bigendian runs this with a server of the other byte order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "../server/client.h"

namespace {

using srvtest::Client;
using srvtest::Defines;
using srvtest::Server;

// What the buffer must hold: a value of the define's width, or the column
// return code when the width cannot hold the value.
using Value = std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, float, double>;

struct Case {
  int no;
  const char* expr;  // SELECT <expr> FROM dual
  int type;
  std::size_t width;
  Value want;
  std::uint16_t rc = 0;  // when not 0 the value is not placed
};

template <typename T>
T host_value(const std::vector<std::uint8_t>& buf) {
  T v;
  std::memcpy(&v, buf.data(), sizeof v);
  return v;
}

const Case kCases[] = {
    {1, "127", 3, 1, std::int8_t{127}},
    {2, "-128", 3, 1, std::int8_t{-128}},
    {3, "128", 3, 1, std::int8_t{0}, 1455},
    {4, "32767", 3, 2, std::int16_t{32767}},
    {5, "-32768", 3, 2, std::int16_t{-32768}},
    {6, "258", 3, 2, std::int16_t{0x0102}},
    {7, "32768", 3, 2, std::int16_t{0}, 1455},
    {8, "16909060", 3, 4, std::int32_t{0x01020304}},
    {9, "-16909060", 3, 4, std::int32_t{-0x01020304}},
    {10, "2147483647", 3, 4, std::numeric_limits<std::int32_t>::max()},
    {11, "-2147483648", 3, 4, std::numeric_limits<std::int32_t>::min()},
    {12, "2147483648", 3, 4, std::int32_t{0}, 1455},
    {13, "72623859790382856", 3, 8, std::int64_t{0x0102030405060708}},
    {14, "9223372036854775807", 3, 8, std::numeric_limits<std::int64_t>::max()},
    {15, "-9223372036854775807 - 1", 3, 8, std::numeric_limits<std::int64_t>::min()},
    {16, "-12.9", 3, 4, std::int32_t{-12}},  // cut toward zero
    {17, "1.5", 4, 4, 1.5f},
    {18, "-0.1", 4, 4, -0.1f},
    {19, "0.1", 4, 8, 0.1},
    {20, "-2.5e-300", 4, 8, -2.5e-300},
    {21, "1e100", 4, 8, 1e100},
    {22, "3 + 0.25", 4, 8, 3.25},
};

TEST(TypedValues, ArriveInTheHostsOrder) {
  Server s;
  Client c;
  ASSERT_EQ(c.connect(s.descriptor()), 0);
  ASSERT_EQ(c.logon("demo", "demo"), 0);
  for (const Case& k : kCases) {
    SCOPED_TRACE("case " + std::to_string(k.no) + ": " + k.expr);
    std::uint32_t cur = 0;
    ASSERT_EQ(c.open(cur), 0);
    ASSERT_EQ(c.parse(cur, std::string("SELECT ") + k.expr + " FROM dual"), 0);
    Defines d;
    d.add(k.type, k.width);
    ASSERT_EQ(c.exec(cur, &d.kpu), 0);
    ASSERT_EQ(c.fetch(cur, 1, d.kpu), 0);
    const auto& col = *d.cols[0];
    EXPECT_EQ(col.rc, k.rc);
    if (k.rc != 0) continue;
    EXPECT_EQ(col.ind, 0);
    std::visit(
        [&](auto want) {
          using T = decltype(want);
          ASSERT_GE(col.buf.size(), sizeof(T));
          EXPECT_EQ(host_value<T>(col.buf), want);
        },
        k.want);
    std::array<ttcfld, 1> close{ttcfld::num(cur)};
    ASSERT_EQ(c.call(8, close), 0);
  }
}

}  // namespace
