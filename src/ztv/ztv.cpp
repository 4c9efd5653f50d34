// Logon cryptography: DES and triple-DES chaining through libcrypto, SHA-1
// key building, the verifier, the session key and the password encryption.
// Single DES is triple DES with three equal keys, which the default provider
// offers where plain DES is no longer there.
#include "ztv/ztv.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/kgd/kgd.h"

namespace {

// The one error number the entries return; the header's contract gives it to unusable user names,
// passwords and key texts alike.
constexpr int ZTVEBADPW = 1017;
// libcrypto failing underneath (no cipher, no randomness) is reported as a
// failed logon rather than as success with a wrong text.
constexpr int ZTVECRYPTO = ZTVEBADPW;

// Built-in defaults, verifier key first and fallback key second. ztvkeysload starts from them and
// ztvdefkeys hands them out.
const ztvkeys defkeys = {
    {0x5A, 0x3C, 0x96, 0xE1, 0xB2, 0xD4, 0x7F, 0x08},
    {0x6B, 0x38, 0xFD, 0xB6, 0x28, 0x56, 0x3F, 0xFF},
};

// Triple-DES in CBC mode with padding switched off, so out receives exactly in.size() bytes. A
// length that is not a multiple of 8 is refused before libcrypto is touched, and empty input
// returns 0 without writing out.
int cbc(std::span<const std::uint8_t, 24> key, const ztvkey& iv, std::span<const std::uint8_t> in,
        std::uint8_t* out, bool enc) {
  if (in.size() % 8 != 0) return ZTVECRYPTO;
  if (in.empty()) return 0;
  // The deleter frees the context on every return, including each failing step below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The steps short-circuit, so the first one that fails yields ZTVECRYPTO. With padding off, the
  // final call writes nothing (fin stays 0) and only rejects leftover partial input, e.g. 16 bytes
  // in gives n = 16.
  if (!c ||
      EVP_CipherInit_ex(c.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_CipherUpdate(c.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), out + n, &fin) != 1)
    return ZTVECRYPTO;
  return 0;
}

// Repeats the 8-byte key three times. Encrypt-decrypt-encrypt under one key equals single DES,
// which is how ztcede and the kind-1 paths get plain DES.
std::array<std::uint8_t, 24> triple(const ztvkey& k) {
  std::array<std::uint8_t, 24> t;
  for (int i = 0; i < 3; ++i) std::copy(k.begin(), k.end(), t.begin() + i * 8);
  return t;
}

// Only spaces and tabs are stripped; newlines and other control bytes stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Removes surrounding double quotes; an opening quote without a closing one
// is an error.
int unquote(std::string_view& s, bool* quoted = nullptr) {
  // Cleared first, so a caller sees false on the unquoted path and on the error path alike.
  if (quoted) *quoted = false;
  if (s.empty() || s.front() != '"') return 0;
  // A lone `"` (size 1) fails here, since one character cannot both open and close.
  if (s.size() < 2 || s.back() != '"') return ZTVEBADPW;
  // `""` yields an empty view; each caller decides whether empty is allowed.
  s = s.substr(1, s.size() - 2);
  if (quoted) *quoted = true;
  return 0;
}

// ASCII letters only; bytes outside a–z, including non-ASCII ones, pass through unchanged.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// 1 for an odd number of set bits, e.g. 0x07 has three, so the result is 1.
int oddbits(std::uint8_t b) {
  return std::popcount(static_cast<unsigned>(b)) & 1;
}

// Trimming, quotes and the length bound shared by both encryptions.
int preparepw(std::string_view password, std::string& out) {
  std::string_view p = trim(password);
  if (int e = unquote(p); e) return e;
  // The bound applies after unquoting, so 1 to 256 bytes of password; `""` fails as empty.
  if (p.empty() || p.size() > 256) return ZTVEBADPW;
  out.assign(p);
  return 0;
}

// Needs room for the terminator, so size == text.size() is refused. On failure buf is not written
// and *len is not set.
int putout(const std::string& text, char* buf, std::size_t size, std::size_t* len) {
  if (!buf || text.size() + 1 > size) return ZTVEBADPW;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (len) *len = text.size();
  return 0;
}

}  // namespace

// Chaining IV for the kind-2 session key and the kind-2 password text.
const std::array<std::uint8_t, 8> prepadiv = {0x3C, 0x3B, 0xEF, 0xC7, 0xC1, 0x2C, 0x47, 0xD4};
// Salt with which ztvokd and ztvoke derive 24 key bytes from the verifier.
const std::array<std::uint8_t, 31> ztvosalt = {
    0xF9, 0x30, 0x64, 0xAE, 0xA5, 0x23, 0xFC, 0x83, 0xF4, 0x41, 0xDE, 0x3B, 0xF4, 0x3B, 0x86, 0x65,
    0x9B, 0x89, 0x10, 0x7B, 0x7D, 0x9A, 0x77, 0x66, 0xD9, 0x98, 0x85, 0xEA, 0x16, 0x5F, 0x51};
// Salt with which ztvope and ztvopd derive 40 bytes of key material from the session key.
const std::array<std::uint8_t, 23> ztvodefsalt = {0xBC, 0xA8, 0x10, 0x2B, 0x1F, 0x52, 0x9C, 0x6E,
                                                  0x87, 0x85, 0xDF, 0x6C, 0xE6, 0x46, 0xE9, 0x42,
                                                  0xBB, 0x80, 0xCD, 0x6D, 0xF4, 0xAF, 0x41};

const ztvkeys& ztvdefkeys() {
  return defkeys;
}

std::string ztvhex(std::span<const std::uint8_t> b) {
  return kgdhexenc(b);
}

bool ztvunhex(std::string_view s, std::span<std::uint8_t> out) {
  return kgdhexdec(s, out);
}

bool ztvkeysload(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                 ztvkeys& out) {
  // Reset to the defaults first, so a setting that is absent, or a null lookup, leaves that key at
  // its default.
  out = defkeys;
  bool ok = true;
  auto one = [&](std::string_view name, ztvkey& k) {
    const auto v = lookup ? lookup(name) : std::nullopt;
    if (!v) return;
    ztvkey t;
    // The value is trimmed before decoding. A failed decode leaves the key at its default and
    // makes the result false; both names are always looked up.
    if (ztvunhex(trim(*v), t))
      k = t;
    else
      ok = false;
  };
  one("auth.verifier_key", out.verifier);
  one("auth.fallback_key", out.fallback);
  return ok;
}

int ztcede(const ztvkey& key, const ztvkey& iv, std::span<const std::uint8_t> in,
           std::uint8_t* out) {
  // Single DES through the three-equal-keys form, see triple.
  const auto k = triple(key);
  return cbc(k, iv, in, out, true);
}

int ztvo3de(std::span<const std::uint8_t, 24> key, const ztvkey& iv,
            std::span<const std::uint8_t> in, std::uint8_t* out) {
  return cbc(key, iv, in, out, true);
}

int ztvo3dd(std::span<const std::uint8_t, 24> key, const ztvkey& iv,
            std::span<const std::uint8_t> in, std::uint8_t* out) {
  return cbc(key, iv, in, out, false);
}

int ztvokeybld(std::span<const std::uint8_t> material, std::span<const std::uint8_t> second,
               std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> d{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t done = 0;
  // Each round hashes material, second, (from round 2) the previous digest with its first byte
  // replaced by the round number, then salt. Digests are concatenated and the last one cut, e.g.
  // 24 bytes takes 20 + 4 and 40 takes 20 + 20. An empty out returns 0 without hashing.
  for (unsigned round = 1; done < out.size(); ++round) {
    if (round > 1) d[0] = static_cast<std::uint8_t>(round);
    if (!c || EVP_DigestInit_ex(c.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(c.get(), material.data(), material.size()) != 1 ||
        EVP_DigestUpdate(c.get(), second.data(), second.size()) != 1 ||
        (round > 1 && EVP_DigestUpdate(c.get(), d.data(), d.size()) != 1) ||
        EVP_DigestUpdate(c.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestFinal_ex(c.get(), d.data(), nullptr) != 1)
      return ZTVECRYPTO;
    const std::size_t n = std::min(d.size(), out.size() - done);
    std::copy_n(d.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return 0;
}

int kzsrcon(std::string_view user, std::string& out) {
  std::string_view u = trim(user);
  bool quoted = false;
  if (int e = unquote(u, &quoted); e) return e;
  // Checked after the quotes go, so a quoted name may be 32 bytes with its quotes. An empty name
  // passes.
  if (u.size() > 30) return ZTVEBADPW;
  out = quoted ? std::string(u) : upper(u);
  return 0;
}

int ztvovg(std::string_view user, std::string_view password, const ztvkey& vkey, ztvkey& out) {
  std::string u;
  if (int e = kzsrcon(user, u); e) return e;
  std::string_view p = trim(password);
  if (int e = unquote(p); e) return e;
  // The password is upper-cased whether or not it was quoted; only the user name keeps its case
  // when quoted.
  const std::string buf = u + upper(p);
  if (buf.empty() || buf.size() > 496) return ZTVEBADPW;
  // Zero-filled to a multiple of 8, e.g. SCOTT + TIGER, 10 bytes, becomes 16.
  std::vector<std::uint8_t> in((buf.size() + 7) / 8 * 8, 0);
  std::copy(buf.begin(), buf.end(), in.begin());
  std::vector<std::uint8_t> ct(in.size());
  const ztvkey zero{};
  // First pass under vkey with a zero IV. Its last ciphertext block becomes the key of a second
  // pass over the same input, and that pass's last block is the verifier.
  if (int e = ztcede(vkey, zero, in, ct.data()); e) return e;
  ztvkey k2;
  std::copy(ct.end() - 8, ct.end(), k2.begin());
  if (int e = ztcede(k2, zero, in, ct.data()); e) return e;
  std::copy(ct.end() - 8, ct.end(), out.begin());
  return 0;
}

int ztvokd(std::string_view keytext, const ztvkey& verifier, ztvsk& out) {
  // 16 digits form one block, decrypted under the verifier as single DES into kind 1. Key bytes
  // 8–15 are zero because out is cleared.
  if (keytext.size() == 16) {
    ztvkey ct, pt;
    if (!ztvunhex(keytext, ct)) return ZTVEBADPW;
    const auto k = triple(verifier);
    if (int e = ztvo3dd(k, ztvkey{}, ct, pt.data()); e) return e;
    out = {};
    out.kind = 1;
    std::copy(pt.begin(), pt.end(), out.key.begin());
    return 0;
  }
  // 32 digits: two blocks decrypted with the key built from the verifier and prepadiv. out is
  // cleared before decrypting, so on failure it is left with kind 0.
  if (keytext.size() == 32) {
    std::array<std::uint8_t, 16> ct;
    if (!ztvunhex(keytext, ct)) return ZTVEBADPW;
    std::array<std::uint8_t, 24> k;
    if (int e = ztvokeybld(verifier, {}, ztvosalt, k); e) return e;
    out = {};
    if (int e = ztvo3dd(k, prepadiv, ct, out.key.data()); e) return e;
    out.kind = 2;
    return 0;
  }
  return ZTVEBADPW;
}

// Inverse of ztvokd. Kind 1 encrypts only the first 8 key bytes into 16 digits; kind 2 encrypts
// all 16 into 32.
int ztvoke(const ztvsk& sk, const ztvkey& verifier, std::string& keytext) {
  if (sk.kind == 1) {
    ztvkey ct;
    const auto k = triple(verifier);
    if (int e = ztvo3de(k, ztvkey{}, std::span(sk.key).first(8), ct.data()); e) return e;
    keytext = ztvhex(ct);
    return 0;
  }
  if (sk.kind == 2) {
    std::array<std::uint8_t, 24> k;
    std::array<std::uint8_t, 16> ct;
    if (int e = ztvokeybld(verifier, {}, ztvosalt, k); e) return e;
    if (int e = ztvo3de(k, prepadiv, sk.key, ct.data()); e) return e;
    keytext = ztvhex(ct);
    return 0;
  }
  return ZTVEBADPW;
}

int ztvope(std::string_view password, const ztvsk& sk, char* buf, std::size_t size,
           std::size_t* len) {
  std::string pw;
  if (int e = preparepw(password, pw); e) return e;
  if (sk.kind == 1) {
    // Zero padding to whole blocks. The trailing digit counts the padding, e.g. "tiger" (5 bytes)
    // gives 16 hex digits plus '3'.
    std::vector<std::uint8_t> in((pw.size() + 7) / 8 * 8, 0);
    std::copy(pw.begin(), pw.end(), in.begin());
    std::vector<std::uint8_t> ct(in.size());
    ztvkey k;
    std::copy_n(sk.key.begin(), 8, k.begin());
    if (int e = ztcede(k, ztvkey{}, in, ct.data()); e) return e;
    std::string text = ztvhex(ct);
    text.push_back(static_cast<char>('0' + (in.size() - pw.size())));
    return putout(text, buf, size, len);
  }
  if (sk.kind != 2) return ZTVEBADPW;
  std::array<std::uint8_t, 40> km;
  // Bytes 0–23 are the triple-DES key and bytes 24–39 the mask the pad bytes are checked against.
  if (int e = ztvokeybld(sk.key, {}, ztvodefsalt, km); e) return e;
  // At least 4 pad bytes, with the total at least 16 and a multiple of 8. e.g. 5 bytes take k = 11
  // (16), 12 take 4 (16), 13 take 11 (24). k never exceeds 15, the size of pad.
  std::size_t k = 4;
  while (pw.size() + k < 16 || (pw.size() + k) % 8 != 0) ++k;
  std::array<std::uint8_t, 16> pad{};
  if (RAND_bytes(pad.data(), static_cast<int>(k)) != 1) return ZTVECRYPTO;
  // Each random pad byte is adjusted so that, XORed with its mask byte, it has even parity.
  for (std::size_t i = 0; i < k; ++i)
    if (oddbits(static_cast<std::uint8_t>(pad[i] ^ km[24 + i]))) pad[i] ^= 1;
  pad[k - 1] ^= 1;  // the receiver finds the pad's end at the one odd byte
  std::vector<std::uint8_t> in(pw.begin(), pw.end());
  // Appended in reverse, so the odd marker pad[k-1] sits right after the password and pad[0] ends
  // the text.
  for (std::size_t i = k; i-- > 0;) in.push_back(pad[i]);
  const std::size_t n = in.size();
  // n is at least 16, so the first and last four bytes never overlap; ztvopd undoes this swap
  // first.
  for (std::size_t i = 0; i < 4; ++i) std::swap(in[i], in[n - 4 + i]);
  std::vector<std::uint8_t> ct(n);
  if (int e = ztvo3de(std::span<const std::uint8_t, 24>(km.data(), 24), prepadiv, in, ct.data()); e)
    return e;
  return putout(ztvhex(ct), buf, size, len);
}

int ztvopd(std::string_view text, const ztvsk& sk, std::string& password) {
  if (sk.kind == 1) {
    // 16m hex digits plus one pad-count digit, which must be 0–7.
    if (text.size() < 17 || (text.size() - 1) % 16 != 0) return ZTVEBADPW;
    const int padn = text.back() - '0';
    std::vector<std::uint8_t> ct((text.size() - 1) / 2), pt(ct.size());
    if (padn < 0 || padn > 7 || !ztvunhex(text.substr(0, text.size() - 1), ct)) return ZTVEBADPW;
    ztvkey k;
    std::copy_n(sk.key.begin(), 8, k.begin());
    const auto kk = triple(k);
    if (int e = ztvo3dd(kk, ztvkey{}, ct, pt.data()); e) return e;
    password.assign(pt.begin(), pt.end() - padn);
    return 0;
  }
  // At least two whole blocks of ciphertext.
  if (sk.kind != 2 || text.size() < 32 || text.size() % 16 != 0) return ZTVEBADPW;
  std::vector<std::uint8_t> ct(text.size() / 2), pt(ct.size());
  if (!ztvunhex(text, ct)) return ZTVEBADPW;
  std::array<std::uint8_t, 40> km;
  if (int e = ztvokeybld(sk.key, {}, ztvodefsalt, km); e) return e;
  if (int e = ztvo3dd(std::span<const std::uint8_t, 24>(km.data(), 24), prepadiv, ct, pt.data()); e)
    return e;
  const std::size_t n = pt.size();
  for (std::size_t i = 0; i < 4; ++i) std::swap(pt[i], pt[n - 4 + i]);
  // Scans back from the end against the mask. The first odd byte at distance i means i + 1 pad
  // bytes, and fewer than 4 is refused.
  for (std::size_t i = 0; i < std::min<std::size_t>(16, n); ++i) {
    if (oddbits(static_cast<std::uint8_t>(pt[n - 1 - i] ^ km[24 + i]))) {
      if (i + 1 < 4) return ZTVEBADPW;
      password.assign(pt.begin(), pt.end() - static_cast<std::ptrdiff_t>(i + 1));
      return 0;
    }
  }
  // No odd byte within the last 16, so the pad's end cannot be found.
  return ZTVEBADPW;
}
