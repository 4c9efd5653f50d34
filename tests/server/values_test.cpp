// The server's value conversions without a connection: stored values into
// every external type a define can ask for, at the edges of each type, and the
// text forms of numbers, dates and other character sets.
#include "server/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "../fidelity/rules.h"
#include "nls/lnx/lnx.h"
#include "server/charset.h"

namespace {

using redori_server::Charset;
using redori_server::TextForm;
using redori_server::ValueBuffers;
using srvsql::Kind;
using srvsql::Value;

Value integer(std::int64_t i) {
  Value v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
Value real(double r) {
  Value v;
  v.kind = Kind::Real;
  v.real = r;
  return v;
}
Value decimal(std::string_view t) {
  Value v;
  v.kind = Kind::Decimal;
  v.text = t;
  return v;
}
Value text(std::string_view t) {
  Value v;
  v.kind = Kind::Text;
  v.text = t;
  return v;
}
Value bytes(std::span<const std::uint8_t> b) {
  Value v;
  v.kind = Kind::Bytes;
  v.bytes = b;
  return v;
}
Value date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  Value v;
  v.kind = Kind::Date;
  v.date = {y, mo, d, h, mi, s};
  return v;
}
oac define(std::uint8_t type, std::uint32_t maxl, std::int8_t scale = 0) {
  oac d;
  d.type = type;
  d.maxl = maxl;
  d.scale = static_cast<std::uint8_t>(scale);
  return d;
}
std::string hex(std::string_view b) {
  static constexpr char hx[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(hx[c >> 4]);
    out.push_back(hx[c & 15]);
  }
  return out;
}
// The bytes of a native float or double as they travel: big-endian.
template <typename T>
std::string ieee(T x) {
  std::uint64_t bits = 0;
  if constexpr (sizeof(T) == 4) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    bits = b;
  } else {
    std::memcpy(&bits, &x, 8);
  }
  std::string out;
  for (std::size_t k = 0; k < sizeof(T); ++k)
    out.push_back(static_cast<char>(bits >> (8 * (sizeof(T) - 1 - k))));
  return hex(out);
}

const std::uint8_t kCafe[] = {0xCA, 0xFE};

TEST(ServerValues, ToExternalTypes) {
  struct Case {
    int no;
    Value v;
    oac d;
    std::string out;  // the bytes in hex
    int err = 0;      // ends the fetch
    std::uint16_t colrc = 0;
  } cases[] = {
      // NUMBER bytes: exponent byte, base-100 digits plus one (negatives: 101 minus,
      // ended by 102).
      {1, integer(0), define(2, 22), "80"},
      {2, integer(1), define(2, 22), "C1 02"},
      {3, integer(-1), define(2, 22), "3E 64 66"},
      {4, integer(100), define(6, 22), "C2 02"},
      {5, decimal("123.45"), define(2, 22), "C2 02 18 2E"},
      {6, text("12"), define(2, 22), "C1 0D"},
      {7, text("12x"), define(2, 22), "", 1722},
      {8, text(""), define(2, 22), "", 1722},
      {9, bytes(kCafe), define(2, 22), "", 932},
      {10, date(2026, 1, 1), define(2, 22), "", 932},
      // Signed integers of the define's width, big-endian; beyond it a column error.
      {11, integer(127), define(3, 1), "7F"},
      {12, integer(128), define(3, 1), "", 0, 1455},
      {13, integer(-128), define(3, 1), "80"},
      {14, integer(-129), define(3, 1), "", 0, 1455},
      {15, integer(32767), define(3, 2), "7F FF"},
      {16, integer(32768), define(3, 2), "", 0, 1455},
      {17, integer(-32768), define(3, 2), "80 00"},
      {18, integer(2147483647), define(3, 4), "7F FF FF FF"},
      {19, integer(2147483648), define(3, 4), "", 0, 1455},
      {20, integer(std::numeric_limits<std::int64_t>::min()), define(3, 8),
       "80 00 00 00 00 00 00 00"},
      {21, integer(-2), define(3, 3), "FF FF FF FF FF FF FF FE"},  // odd widths take 8
      {22, real(2.9), define(3, 4), "00 00 00 02"},                // toward zero
      {23, real(-2.9), define(3, 4), "FF FF FF FE"},
      {24, decimal("1000.9"), define(3, 2), "03 E8"},
      {25, text("x"), define(3, 4), "", 1722},
      // IEEE reals: single for a length of 4, else double; a double stays bit for bit.
      {26, real(0.1), define(4, 8), ieee(0.1)},
      {27, real(0.1), define(4, 4), ieee(0.1f)},
      {28, integer(1), define(4, 8), ieee(1.0)},
      {29, decimal("-2.5"), define(4, 4), ieee(-2.5f)},
      {30, real(std::numeric_limits<double>::denorm_min()), define(4, 8),
       ieee(std::numeric_limits<double>::denorm_min())},
      {31, date(2026, 1, 1), define(4, 8), "", 932},
      // Packed decimal: 2 * length - 1 digits and a sign nibble, value times 10^scale.
      {32, integer(123), define(7, 3), "00 12 3C"},
      {33, integer(-123), define(7, 3), "00 12 3D"},
      {34, decimal("1.5"), define(7, 3, 2), "00 15 0C"},
      {35, decimal("1.005"), define(7, 2, 2), "10 1C"},  // rounded half up
      {36, integer(99999), define(7, 3), "99 99 9C"},
      {37, integer(100000), define(7, 3), "", 0, 1438},
      {38, integer(0), define(7, 1), "0C"},
      // Display digits: a sign and length - 1 digits.
      {39, integer(42), define(91, 4), "2B 30 34 32"},
      {40, integer(-42), define(91, 4), "2D 30 34 32"},
      {41, integer(999), define(91, 4), "2B 39 39 39"},
      {42, integer(1000), define(91, 4), "", 0, 1438},
      {43, integer(1), define(91, 0), "", 0, 1438},
      {44, decimal("12.345"), define(91, 5, -1), "2B 30 30 30 31"},  // a negative scale divides
      // DATE: century and year plus 100, the time plus one.
      {45, date(2026, 12, 13, 10, 11, 12), define(12, 7), "78 7E 0C 0D 0B 0C 0D"},
      {46, date(1, 1, 1), define(12, 7), "64 65 01 01 01 01 01"},
      {47, date(-4712, 1, 1), define(12, 7), "35 58 01 01 01 01 01"},
      {48, date(9999, 12, 31, 23, 59, 59), define(12, 7), "C7 C7 0C 1F 18 3C 3C"},
      {49, text("2026-12-13"), define(12, 7), "", 932},
      // RAW: bytes as they are; anything else as its text.
      {50, bytes(kCafe), define(23, 4), "CA FE"},
      {51, text("ab"), define(24, 4), "61 62"},
      {52, integer(7), define(23, 4), "37"},
      // Text; type 5 is terminated.
      {53, integer(42), define(1, 40), "34 32"},
      {54, text("\xC3\xA9"), define(96, 4), "C3 A9"},
      {55, text(""), define(5, 4), "00"},
      {56, bytes(kCafe), define(1, 8), "43 41 46 45"},
      {57, date(2026, 12, 13, 1, 2, 3), define(8, 40), hex("2026-12-13 01:02:03")},
  };
  const TextForm form;
  ValueBuffers tmp;
  for (const auto& c : cases) {
    std::string out = "stale";
    int err = 0;
    std::uint16_t colrc = 0;
    EXPECT_TRUE(redori_server::convert(c.v, c.d, form, tmp, out, &err, &colrc)) << "case " << c.no;
    EXPECT_EQ(err, c.err) << "case " << c.no;
    EXPECT_EQ(colrc, c.colrc) << "case " << c.no;
    if (err == 0 && colrc == 0) {
      EXPECT_EQ(hex(out), c.out) << "case " << c.no;
    }
  }
}

// NULL is NULL whatever the define, and leaves nothing behind from the last value.
TEST(ServerValues, NullIntoEveryType) {
  const TextForm form;
  ValueBuffers tmp;
  for (std::uint8_t type : {1, 2, 3, 4, 5, 6, 7, 8, 12, 23, 24, 91, 96}) {
    std::string out = "stale";
    int err = 0;
    std::uint16_t colrc = 0;
    EXPECT_FALSE(redori_server::convert(Value{}, define(type, 8), form, tmp, out, &err, &colrc))
        << "type " << int{type};
    EXPECT_EQ(out, "") << "type " << int{type};
    EXPECT_EQ(err, 0) << "type " << int{type};
    EXPECT_EQ(colrc, 0) << "type " << int{type};
  }
}

TEST(ServerValues, NumberText) {
  const std::string forty_one = "12345678901234567890123456789012345678901";
  const std::string minus_forty_one = "-" + forty_one;  // outlives the views below
  struct Case {
    int no;
    Value v;
    unsigned char decimal;
    std::string want;
  } cases[] = {
      {1, integer(0), '.', "0"},
      {2, integer(-42), '.', "-42"},
      {3, integer(std::numeric_limits<std::int64_t>::max()), '.', "9223372036854775807"},
      {4, real(0.5), '.', ".5"},
      {5, real(-0.25), ',', "-,25"},
      {6, real(1e100), '.', "1.000000000000000000000000000000000E+100"},  // 40 positions
      {7, decimal("0.50"), '.', ".5"},
      {8, decimal("-0.25"), ',', "-,25"},
      {9, decimal("12.5"), ',', "12,5"},
      // Forty-one digits: the field cannot hold them and the stored digits stand.
      {10, decimal(forty_one), '.', forty_one},
      {11, decimal(minus_forty_one), '.', minus_forty_one},
      // Forty fraction digits are rounded by the field: the stored ones stand, without
      // the zero before the point.
      {12, decimal("0.1234567890123456789012345678901234567891"), ',',
       ",1234567890123456789012345678901234567891"},
      // Not a number after all: shown as it stands.
      {13, decimal("abc"), '.', "abc"},
  };
  for (const auto& c : cases) {
    std::string out;
    redori_server::number_text(c.v, c.decimal, out);
    EXPECT_EQ(out, c.want) << "case " << c.no;
  }
}

TEST(ServerValues, BytesHold) {
  struct Case {
    int no;
    std::string text;
    bool holds;
  } cases[] = {
      {1, "", true},
      {2, "0", true},
      {3, "1" + std::string(39, '0'), true},
      {4, "1" + std::string(38, '0') + "1", true},     // places 19 .. 0: 20 digits
      {5, "10" + std::string(38, '0') + "1", false},   // places 20 .. 0
      {6, "0." + std::string(39, '0') + "1", true},    // one digit
      {7, "0.1" + std::string(37, '0') + "1", true},   // places -1 .. -20
      {8, "0.1" + std::string(38, '0') + "1", true},   // 10^-40 is still place -20
      {9, "0.1" + std::string(39, '0') + "1", false},  // places -1 .. -21
      {10, "-9" + std::string(38, '0') + ".5", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redori_server::bytes_hold(c.text), c.holds) << "case " << c.no;
}

// The session's date format and decimal character reach every text define; the
// engine's own form stands without a model or for a year the model cannot show.
TEST(ServerValues, TextUnderTheSessionsForm) {
  setenv("ARDEN_HOME", REDORI_HOME, 1);
  int st = 0;
  lxglo* g = lxlinit(&st);
  ASSERT_NE(g, nullptr);
  ldxctx ctx{};
  ASSERT_NE(lxhLangEnv(&ctx.own, 1, g, &st), nullptr);
  ASSERT_EQ(lxhlmod(&ctx.own, LXI_CHARSET, "AL32UTF8", 8), LXE_OK);
  ASSERT_EQ(ldxnbeg(&ctx, nullptr, nullptr, &ctx.own, 1, LDXO_ERRNUM), 0);
  unsigned char model[256];
  const std::string f = "DD MON YYYY HH24:MI";
  const int ml = ldxsto(&ctx, f.data(), f.size(), model, sizeof model, LDXO_ERRNUM);
  ASSERT_GT(ml, 0);
  TextForm form;
  form.decimal = ',';
  form.dates = &ctx;
  form.date_model = {model, static_cast<std::size_t>(ml)};
  ValueBuffers tmp;
  struct Case {
    int no;
    Value v;
    std::uint8_t type;
    std::string want;
  } cases[] = {
      {1, date(2026, 12, 13, 10, 11, 12), 1, "13 DEC 2026 10:11"},
      {2, date(2026, 12, 13, 10, 11, 12), 5, std::string("13 DEC 2026 10:11\0", 18)},
      {3, real(2.5), 96, "2,5"},
      {4, decimal("-0.75"), 1, "-,75"},
      {5, integer(3), 1, "3"},
  };
  for (const auto& c : cases) {
    std::string out;
    int err = 0;
    std::uint16_t colrc = 0;
    EXPECT_TRUE(redori_server::convert(c.v, define(c.type, 64), form, tmp, out, &err, &colrc))
        << "case " << c.no;
    EXPECT_EQ(out, c.want) << "case " << c.no;
  }
  std::string out;
  form.date_model = {};
  redori_server::text_of(date(-44, 3, 15), form, out);
  EXPECT_EQ(out, "-0044-03-15 00:00:00");
  ldxend(&ctx);
}

// Text reaches a client in its own set, and its SQL comes back in the engine's; bytes
// (RAW) and offsets into converted statements count what the client sees.
TEST(ServerValues, ClientCharacterSet) {
  setenv("ARDEN_HOME", REDORI_HOME, 1);
  Charset cs;
  ASSERT_NE(cs.global(), nullptr);
  ASSERT_NE(cs.server_id(), 0);
  EXPECT_FALSE(cs.converts());
  cs.client(cs.server_id());  // the engine's own set: nothing to convert
  EXPECT_FALSE(cs.converts());
  const lxcsd* latin = lxhchtoid("WE8ISO8859P1", 12, cs.global());
  ASSERT_NE(latin, nullptr);
  cs.client(lxhh2ci(latin));
  ASSERT_TRUE(cs.converts());
  EXPECT_EQ(cs.growth(), 1u);

  std::string out, tmp;
  cs.to_client("caf\xC3\xA9 \xE2\x82\xAC", out);  // the euro sign is not in the set
  EXPECT_EQ(hex(out), "63 61 66 E9 20 3F");
  EXPECT_EQ(hex(cs.from_client("caf\xE9", tmp)), "63 61 66 C3 A9");
  // "é" is two bytes in the engine and one at the client: an error after it
  // (engine offset 11) is at the client's offset 10.
  std::string name = "\xC3\xA9t\xC3\xA9";  // a column name converted where it stands
  cs.to_client_in_place(name, tmp);
  EXPECT_EQ(hex(name), "E9 74 E9");
  const std::string sql = "SELECT '\xC3\xA9' x";
  EXPECT_EQ(cs.client_offset(sql, 11, tmp), 10);
  EXPECT_EQ(cs.client_offset(sql, 8, tmp), 8);
  EXPECT_EQ(cs.client_offset(sql, 0, tmp), 0);

  TextForm form;
  form.charset = &cs;
  ValueBuffers vb;
  int err = 0;
  std::uint16_t colrc = 0;
  ASSERT_TRUE(redori_server::convert(text("\xC3\xA9t\xC3\xA9"), define(5, 16), form, vb, out, &err,
                                     &colrc));
  EXPECT_EQ(hex(out), "E9 74 E9 00");
  ASSERT_TRUE(
      redori_server::convert(text("\xC3\xA9"), define(23, 16), form, vb, out, &err, &colrc));
  EXPECT_EQ(hex(out), "C3 A9");  // RAW is not text: no conversion

  // A set that takes more bytes than the engine's grows the buffers it needs.
  const lxcsd* utf8 = lxhchtoid("UTF8", 4, cs.global());
  ASSERT_NE(utf8, nullptr);
  cs.client(lxhh2ci(utf8));
  ASSERT_TRUE(cs.converts());
  EXPECT_GT(cs.growth(), 1u);
  cs.to_client("\xF0\x9F\x98\x80", out);  // beyond the basic plane: two 3-byte halves
  EXPECT_EQ(hex(out), "ED A0 BD ED B8 80");
}

// Number text and NUMBER bytes straight from the engine's integer, double or
// stored decimal text, read against the written rules (the text) and the NUMBER
// library reading that text back (the bytes), at the edges of each: 64-bit
// limits, doubles beyond and below NUMBER's range, 38 to 41 digits, signs,
// zero, exponents.
TEST(ServerValues, NumbersAgainstTheWrittenRules) {
  const std::string d38 = "12345678901234567890123456789012345678";
  const std::string d39 = d38 + "9";
  const std::string d40 = d39 + "0";
  const std::string nines(40, '9');
  const std::vector<std::string> stored = {"0",
                                           "1",
                                           "-1",
                                           "0.5",
                                           "-0.5",
                                           "0.000001",
                                           "-0.0000001",
                                           "10",
                                           "1200",
                                           "123.456",
                                           d38,
                                           "-" + d38,
                                           d39,
                                           "-" + d39,
                                           d40,
                                           "-" + d40,
                                           nines,
                                           "-" + nines,
                                           "1" + std::string(39, '0'),
                                           "-1" + std::string(39, '0'),
                                           "1" + std::string(40, '0'),
                                           "-1" + std::string(40, '0'),
                                           "1" + std::string(125, '0'),
                                           "-9" + std::string(125, '0'),
                                           "0." + std::string(37, '0') + "1",
                                           "0." + std::string(38, '0') + "1",
                                           "0." + std::string(129, '0') + "1",
                                           "-0." + std::string(129, '0') + "25",
                                           d38 + ".5",
                                           "-" + d38 + ".5",
                                           "0.1234567890123456789012345678901234567891",
                                           "123456789012345678901234567890.123456789",
                                           "1.5",
                                           "99.99",
                                           "abc"};  // not a number: as it stands
  const std::int64_t integers[] = {0,
                                   1,
                                   -1,
                                   9,
                                   -9,
                                   10,
                                   99,
                                   100,
                                   999999999999999999,
                                   1000000000000000000,
                                   -1000000000000000000,
                                   (std::int64_t{1} << 53) + 1,
                                   std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min() + 1,
                                   std::numeric_limits<std::int64_t>::min()};
  const double reals[] = {0.0,      -0.0,
                          0.5,      -0.25,
                          0.1,      100.0,
                          1.0 / 3,  -2.0 / 3,
                          1e39,     1e40,
                          1e41,     1.234e-5,
                          1.234e-6, 1e100,
                          -1e100,   1e-100,
                          1.5e125,  9.999e125,
                          1e-130,   1e-131,
                          5e-324,   123456789012345.678};
  ValueBuffers tmp;
  // The NUMBER bytes of v, and those of the text read back by the library.
  auto bytes_of = [&](const Value& v) {
    std::string out;
    int err = 0;
    std::uint16_t colrc = 0;
    EXPECT_TRUE(redori_server::convert(v, define(2, 22), TextForm{}, tmp, out, &err, &colrc));
    return err == 0 ? hex(out) : "error " + std::to_string(err);
  };
  auto read_back = [](const std::string& t) {
    unsigned char num[LNXHOLD];
    std::size_t nl = 0, used = 0;
    lnxcpn(t.data(), t.size(), num, &nl, nullptr, &used);
    return used == t.size() && used > 0 ? hex({reinterpret_cast<char*>(num), nl}) : "error 1722";
  };
  for (char dc : {'.', ','}) {
    std::string out;
    for (const std::string& s : stored) {
      redori_server::number_text(decimal(s), static_cast<unsigned char>(dc), out);
      EXPECT_EQ(out, fidelity::number_text_column(s, dc)) << s << " " << dc;
      if (dc == '.') {
        EXPECT_EQ(bytes_of(decimal(s)), read_back(out)) << s;
      }
    }
    for (std::int64_t i : integers) {
      redori_server::number_text(integer(i), static_cast<unsigned char>(dc), out);
      EXPECT_EQ(out, fidelity::number_text_integer(i, dc)) << i;
      EXPECT_EQ(bytes_of(integer(i)), read_back(std::to_string(i))) << i;
    }
    for (double r : reals) {
      redori_server::number_text(real(r), static_cast<unsigned char>(dc), out);
      EXPECT_EQ(out, fidelity::number_text_real(r, dc)) << r;
      if (dc == '.') {
        EXPECT_EQ(bytes_of(real(r)), read_back(out)) << r;
      }
    }
  }
}

}  // namespace
