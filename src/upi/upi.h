// User program interface: the per-logon entries above the two-task round
// trip, and the logon cryptography (password verifier, session key,
// password encryption) that client and reference server share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ttc/ttc.h"

using ztvkey = std::array<std::uint8_t, 8>;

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

// Fixed values of the algorithms (docs/wire.md, "Cryptography").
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
int ztvokd(std::string_view keytext, const ztvkey& verifier, ttcsk& out);
// The server's side of ztvokd: the text for a session key.
int ztvoke(const ttcsk& sk, const ztvkey& verifier, std::string& keytext);
// Password encrypted under the session key, as hexadecimal text into buf
// (terminated); *len gets its length. 1017 when it does not fit.
int ztvope(std::string_view password, const ttcsk& sk, char* buf, std::size_t size,
           std::size_t* len);
// The server's side of ztvope.
int ztvopd(std::string_view text, const ttcsk& sk, std::string& password);

// Hexadecimal helpers shared with the server.
std::string ztvhex(std::span<const std::uint8_t> b);
bool ztvunhex(std::string_view s, std::span<std::uint8_t> out);
