// Logon cryptography over libcrypto: the password verifier, the session key
// and the password encryption of the two-phase logon, with the DES and
// triple-DES chaining and the SHA-1 key building they are made of. The client
// (upi) computes its side of each step and the reference server the other
// side, from this one library.
//
// Contract:
// - Every entry is a function of its arguments alone, except that ztvope
//   draws the pad bytes of a triple-DES session key from libcrypto's random
//   generator: two encryptions of one password differ, and ztvopd reads
//   either. No entry keeps state between calls; all may be called from any
//   thread at once.
// - Results are 0 or a database error number: 1017 for a user name or password
//   that cannot be used (bad quoting, too long, wrong key text length, a text
//   that does not fit the caller's buffer) and for libcrypto failing
//   underneath, so that no caller goes on with a wrong text.
// - Texts are bytes: a password is converted into the server's character set
//   by the caller before it reaches the verifier or the encryption.
// Byte layouts and fixed values are those of docs/wire.md, "Cryptography".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using ztvkey = std::array<std::uint8_t, 8>;

// Session key record (a 20-byte area in the logon's extension).
struct ztvsk {
  std::uint8_t kind = 0;  // 0 none, 1 single DES, 2 triple DES
  std::array<std::uint8_t, 16> key{};
};

// Keys that are settings: the verifier key ("auth.verifier_key") and the
// single-DES key used when the server answers 28037 ("auth.fallback_key"),
// each 16 hexadecimal digits in the parameter file; the same built-in
// defaults on client and server.
struct ztvkeys {
  ztvkey verifier;
  ztvkey fallback;
};
const ztvkeys& ztvdefkeys();
// Applies the settings found by lookup (a parameter name to its value) over
// the defaults. A value that is not 16 hexadecimal digits leaves that key at
// its default and makes the result false.
bool ztvkeysload(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                 ztvkeys& out);

// Fixed values of the algorithms.
extern const std::array<std::uint8_t, 8> prepadiv;
extern const std::array<std::uint8_t, 31> ztvosalt;
extern const std::array<std::uint8_t, 23> ztvodefsalt;

// DES chaining encryption; in.size() a multiple of 8, out as large.
int ztcede(const ztvkey& key, const ztvkey& iv, std::span<const std::uint8_t> in,
           std::uint8_t* out);
// Triple-DES chaining (keys 1 and 3 encrypting, key 2 decrypting).
int ztvo3de(std::span<const std::uint8_t, 24> key, const ztvkey& iv,
            std::span<const std::uint8_t> in, std::uint8_t* out);
int ztvo3dd(std::span<const std::uint8_t, 24> key, const ztvkey& iv,
            std::span<const std::uint8_t> in, std::uint8_t* out);
// SHA-1 key building; out.size() bytes of key material.
int ztvokeybld(std::span<const std::uint8_t> material, std::span<const std::uint8_t> second,
               std::span<const std::uint8_t> salt, std::span<std::uint8_t> out);

// User name as the verifier uses it: trimmed; quoted keeps its case without
// the quotes, otherwise upper case; more than 30 bytes is 1017.
int kzsrcon(std::string_view user, std::string& out);
// Password verifier of user and password.
int ztvovg(std::string_view user, std::string_view password, const ztvkey& vkey, ztvkey& out);
// Session key from its hexadecimal text (16 or 32 digits) and the verifier.
int ztvokd(std::string_view keytext, const ztvkey& verifier, ztvsk& out);
// The server's side of ztvokd: the text for a session key.
int ztvoke(const ztvsk& sk, const ztvkey& verifier, std::string& keytext);
// Password encrypted under the session key, as hexadecimal text into buf
// (terminated); *len gets its length. 1017 when it does not fit.
int ztvope(std::string_view password, const ztvsk& sk, char* buf, std::size_t size,
           std::size_t* len);
// The server's side of ztvope.
int ztvopd(std::string_view text, const ztvsk& sk, std::string& password);

// Hexadecimal helpers shared with the server.
std::string ztvhex(std::span<const std::uint8_t> b);
bool ztvunhex(std::string_view s, std::span<std::uint8_t> out);
