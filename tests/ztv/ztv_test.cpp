// Logon cryptography checked against values computed independently with the
// openssl command line.
#include "ztv/ztv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes tobytes(std::string_view s) {
  return bytes(s.begin(), s.end());
}

// Joins the spans in the order given, so cat({m, d1x, salt}) is the byte string m followed by d1x
// and then salt.
bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  bytes r;
  for (auto p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Runs "openssl <args>" over input; returns its output.
class Openssl : public ::testing::Test {
 protected:
  // Every fixture test is skipped when the openssl binary cannot run, because every expected value
  // comes from it.
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
    dir_ = ::testing::TempDir();
  }
  // positional passes the input file as a bare argument, which is how dgst takes it, instead of
  // after -in. A failed command is recorded as a test failure, and whatever is in the output file
  // is still returned.
  bytes run(const std::string& args, const bytes& input, bool positional = false) {
    // Test cases may run in parallel processes.
    const std::string base = dir_ + "ztv_" + std::to_string(::getpid());
    const std::string in = base + "_in.bin", out = base + "_out.bin";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    const std::string cmd =
        "openssl " + args + " -out " + out + (positional ? " " : " -in ") + in + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
  }
  // Triple-DES chaining, no padding; an 8-byte key stands for single DES.
  bytes des(const bytes& key, const bytes& iv, const bytes& in, bool enc = true) {
    std::string k = ztvhex(key);
    // Three copies of one key make EDE collapse to single DES, because decrypting with K undoes
    // the first encryption with K.
    if (key.size() == 8) k = k + k + k;
    return run(std::string("enc -des-ede3-cbc -nopad ") + (enc ? "" : "-d ") + "-K " + k + " -iv " +
                   ztvhex(iv),
               in);
  }
  bytes sha1(const bytes& in) { return run("dgst -sha1 -binary", in, true); }
  // Two rounds of key building, 40 bytes.
  bytes keymat(const bytes& m, std::span<const std::uint8_t> salt) {
    // The first SHA-1 covers m followed by salt. Its copy with byte 0 set to 2 goes between m and
    // salt for the second digest, and the two 20-byte digests together give 40 bytes.
    bytes d1 = sha1(cat({m, salt}));
    bytes d1x = d1;
    d1x[0] = 2;
    bytes d2 = sha1(cat({m, d1x, salt}));
    return cat({d1, d2});
  }

  std::string dir_;
};

bytes padded(std::string_view s) {
  bytes b = tobytes(s);
  // Rounds up to a multiple of 8 with zero bytes: 5 bytes become 8, 8 stay 8, and an empty string
  // stays empty.
  b.resize((b.size() + 7) / 8 * 8, 0);
  return b;
}

// Precondition: b holds at least 8 bytes.
bytes lastblock(const bytes& b) {
  return bytes(b.end() - 8, b.end());
}

const bytes vkey = {0x5A, 0x3C, 0x96, 0xE1, 0xB2, 0xD4, 0x7F, 0x08};
const bytes zero8(8, 0);

// The expected verifier is a two-pass CBC-MAC: the zero-padded normalized text is encrypted under
// vkey with a zero IV, its last block becomes the key k2, and the same text encrypted again under
// k2 gives a last block that is the verifier. vkey equals the default verifier key that
// KeySettings checks.
TEST_F(Openssl, Verifier) {
  struct Case {
    const char* user;
    const char* pw;
    const char* text;  // what the verifier encrypts
  };
  // Unquoted names and passwords are trimmed and uppercased, while quoted ones lose their quotes
  // and outer spaces but keep their case; user and password are then joined with no separator.
  const Case cases[] = {
      {"scott", "tiger", "SCOTTTIGER"},
      {"  scott ", " \"tiger\" ", "SCOTTTIGER"},
      {"\"Scott\"", "Tiger", "ScottTIGER"},
      {"system", "a-much-longer-password-123", "SYSTEMA-MUCH-LONGER-PASSWORD-123"},
  };
  for (const auto& c : cases) {
    const bytes in = padded(c.text);
    const bytes k2 = lastblock(des(vkey, zero8, in));
    const bytes want = lastblock(des(k2, zero8, in));
    ztvkey got;
    ASSERT_EQ(ztvovg(c.user, c.pw, ztvdefkeys().verifier, got), 0) << c.user;
    EXPECT_EQ(ztvhex(got), ztvhex(want)) << c.user;
  }
}

TEST_F(Openssl, KeyBuilding) {
  const bytes m = tobytes("session-key-bytes");
  const bytes want = keymat(m, ztvodefsalt);
  // The output length is taken from the size of got. With 40 bytes both rounds are needed, and
  // with 20 only the first digest.
  bytes got(40);
  ASSERT_EQ(ztvokeybld(m, {}, ztvodefsalt, got), 0);
  EXPECT_EQ(ztvhex(got), ztvhex(want));
  // The second material goes between the first and the salt.
  bytes got2(20);
  ASSERT_EQ(ztvokeybld(tobytes("ab"), tobytes("cd"), ztvosalt, got2), 0);
  // 20 bytes is a single SHA-1, so only the first round shows up here.
  EXPECT_EQ(ztvhex(got2), ztvhex(sha1(cat({tobytes("abcd"), ztvosalt}))));
}

TEST_F(Openssl, SessionKeyBothLengths) {
  ztvkey v;
  ASSERT_EQ(ztvovg("scott", "tiger", ztvdefkeys().verifier, v), 0);
  const bytes vb(v.begin(), v.end());

  const bytes sk8 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // An 8-byte key encrypted under the verifier with single DES and a zero IV gives 16 hex digits,
  // which ztvokd must read as kind 1.
  const std::string t16 = ztvhex(des(vb, zero8, sk8));
  ztvsk sk;
  ASSERT_EQ(ztvokd(t16, v, sk), 0);
  EXPECT_EQ(sk.kind, 1);
  // Only the first 8 bytes are compared, so the rest of the kind-1 key array is left unchecked.
  EXPECT_EQ(ztvhex(std::span(sk.key).first(8)), ztvhex(sk8));
  std::string back;
  ASSERT_EQ(ztvoke(sk, v, back), 0);
  EXPECT_EQ(back, t16);

  const bytes sk16 = tobytes("0123456789abcdef");
  const bytes km = keymat(vb, ztvosalt);
  const bytes k24(km.begin(), km.begin() + 24);
  // A 16-byte key gives 32 hex digits. It is encrypted with triple DES under the first 24 bytes of
  // the key material built from the verifier with ztvosalt, using prepadiv as the IV, and must
  // come back as kind 2.
  const std::string t32 = ztvhex(des(k24, bytes(prepadiv.begin(), prepadiv.end()), sk16));
  ASSERT_EQ(ztvokd(t32, v, sk), 0);
  EXPECT_EQ(sk.kind, 2);
  EXPECT_EQ(ztvhex(sk.key), ztvhex(sk16));
  ASSERT_EQ(ztvoke(sk, v, back), 0);
  EXPECT_EQ(back, t32);
}

TEST_F(Openssl, PasswordUnderSingleDes) {
  ztvsk sk;
  sk.kind = 1;
  const bytes key = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
  std::copy(key.begin(), key.end(), sk.key.begin());
  struct Case {
    const char* given;
    const char* sent;
  };
  const Case cases[] = {{"tiger", "tiger"}, {" \"Tiger\" ", "Tiger"}, {"12345678", "12345678"}};
  for (const auto& c : cases) {
    const bytes in = padded(c.sent);
    const std::string want =
        ztvhex(des(key, zero8, in)) + std::to_string(in.size() - std::strlen(c.sent));
    char buf[80];
    std::size_t len = 0;
    ASSERT_EQ(ztvope(c.given, sk, buf, sizeof buf, &len), 0) << c.given;
    EXPECT_EQ(std::string(buf, len), want) << c.given;
    std::string pw;
    ASSERT_EQ(ztvopd(buf, sk, pw), 0);
    EXPECT_EQ(pw, c.sent);
  }
}

TEST_F(Openssl, PasswordUnderTripleDes) {
  ztvsk sk;
  sk.kind = 2;
  const bytes skb = tobytes("fedcba9876543210");
  std::copy(skb.begin(), skb.end(), sk.key.begin());
  const bytes km = keymat(skb, ztvodefsalt);
  const bytes k24(km.begin(), km.begin() + 24);
  for (const std::string& pw : std::vector<std::string>{"tiger", "twelve-chars", "sixteen-chars-pw",
                                                        std::string(30, 'p')}) {
    char buf[200];
    std::size_t len = 0;
    ASSERT_EQ(ztvope(pw, sk, buf, sizeof buf, &len), 0);
    bytes ct(len / 2);
    ASSERT_TRUE(ztvunhex(std::string_view(buf, len), ct));
    bytes pt = des(k24, bytes(prepadiv.begin(), prepadiv.end()), ct, false);
    ASSERT_EQ(pt.size(), ct.size());
    const std::size_t n = pt.size();
    std::size_t k = 4;
    while (pw.size() + k < 16 || (pw.size() + k) % 8 != 0) ++k;
    EXPECT_EQ(n, pw.size() + k) << pw;
    // Undoes the exchange of the first and last four bytes so that the password reads from the
    // start.
    for (std::size_t i = 0; i < 4; ++i) std::swap(pt[i], pt[n - 4 + i]);
    EXPECT_EQ(std::string(pt.begin(), pt.begin() + static_cast<std::ptrdiff_t>(pw.size())), pw);
    // Pad bytes from the end: even parity against the key material, except
    // the last one written first.
    for (std::size_t i = 0; i < k; ++i) {
      // Pad bytes are compared against key material bytes 24 onward, past the 24-byte triple DES
      // key. With k at most 11 here, this stays inside the 40 bytes.
      const int odd = __builtin_popcount(pt[n - 1 - i] ^ km[24 + i]) & 1;
      EXPECT_EQ(odd, i + 1 == k ? 1 : 0) << pw << " pad " << i;
    }
    std::string back;
    ASSERT_EQ(ztvopd(std::string_view(buf, len), sk, back), 0);
    EXPECT_EQ(back, pw);
  }
  // Random pad bytes: the same password gives different texts.
  char a[80], b[80];
  ASSERT_EQ(ztvope("tiger", sk, a, sizeof a, nullptr), 0);
  ASSERT_EQ(ztvope("tiger", sk, b, sizeof b, nullptr), 0);
  EXPECT_STRNE(a, b);
}

TEST(Ztv, Refusals) {
  ztvsk s1;
  s1.kind = 1;
  ztvsk s2;
  s2.kind = 2;
  ztvkey v{};
  char buf[64];
  std::string out;
  ztvsk sk;
  struct Case {
    const char* what;
    int got;
  };
  // All calls run while the array is built, before any check. Each case is expected to return
  // 1017.
  const Case cases[] = {
      {"1 user over 30 bytes", ztvovg(std::string(31, 'u'), "pw", v, v)},
      {"2 quoted user name unmatched", kzsrcon("\"scott", out)},
      {"3 password quote unmatched", ztvope("\"tiger", s1, buf, sizeof buf, nullptr)},
      {"4 password over 256 bytes", ztvope(std::string(257, 'p'), s1, buf, sizeof buf, nullptr)},
      {"5 nothing to send", ztvope("   ", s1, buf, sizeof buf, nullptr)},
      {"6 text does not fit", ztvope("tiger", s2, buf, 32, nullptr)},
      {"7 key text of 20 digits", ztvokd("0123456789ABCDEF0123", v, sk)},
      {"8 key text not hexadecimal", ztvokd("0123456789ABCDEZ", v, sk)},
      {"9 no session key", ztvope("tiger", ztvsk{}, buf, sizeof buf, nullptr)},
      {"10 verifier input over 496 bytes", ztvovg("u", std::string(496, 'p'), v, v)},
      {"11 password text cut", ztvopd("0123456789ABCDEF", s2, out)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, 1017) << c.what;
  std::string u;
  ASSERT_EQ(kzsrcon(" \"Mixed Case\" ", u), 0);
  EXPECT_EQ(u, "Mixed Case");
  ASSERT_EQ(kzsrcon(" scott ", u), 0);
  EXPECT_EQ(u, "SCOTT");
}

TEST(Ztv, KeySettings) {
  ztvkeys k;
  // With no lookup, the built-in keys are loaded and the call succeeds.
  EXPECT_TRUE(ztvkeysload(nullptr, k));
  EXPECT_EQ(ztvhex(k.verifier), "5A3C96E1B2D47F08");
  EXPECT_EQ(ztvhex(k.fallback), "6B38FDB628563FFF");
  EXPECT_TRUE(ztvkeysload(
      [](std::string_view n) -> std::optional<std::string> {
        // Spaces around a setting are trimmed. Settings the lookup does not return keep their
        // defaults.
        if (n == "auth.verifier_key") return " 0011223344556677 ";
        return std::nullopt;
      },
      k));
  EXPECT_EQ(ztvhex(k.verifier), "0011223344556677");
  EXPECT_EQ(ztvhex(k.fallback), "6B38FDB628563FFF");
  // A malformed setting makes the load fail and leaves the fallback key as it was.
  EXPECT_FALSE(ztvkeysload(
      [](std::string_view n) -> std::optional<std::string> {
        if (n == "auth.fallback_key") return "not-a-key";
        return std::nullopt;
      },
      k));
  EXPECT_EQ(ztvhex(k.fallback), "6B38FDB628563FFF");
  // A different verifier key gives a different verifier.
  ztvkey a, b;
  ASSERT_EQ(ztvovg("scott", "tiger", ztvdefkeys().verifier, a), 0);
  ASSERT_EQ(ztvovg("scott", "tiger", ztvkey{1, 2, 3, 4, 5, 6, 7, 8}, b), 0);
  EXPECT_NE(a, b);
}

}  // namespace
