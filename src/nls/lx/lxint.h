// Inside the lx layer: the global context, loaded objects and the character
// codec shared by the handle code and the conversion code.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nls/lx/lx.h"
#include "nls/lx/lxobj.h"

struct lxcsd {
  lxo::Charset def;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> rev;  // table sets: code point -> byte
  const lxo::Classes* cls = nullptr;
};

struct lxglo {
  std::recursive_mutex mu;
  std::string dir;
  std::pmr::memory_resource* mr = nullptr;
  lxo::Boot boot;
  lxo::Classes cls;
  std::map<std::uint16_t, std::unique_ptr<lxo::Language>> langs;
  std::map<std::uint16_t, std::unique_ptr<lxo::Territory>> terrs;
  std::map<std::uint16_t, std::unique_ptr<lxcsd>> css;
  // The two most recently used character sets, replaced alternately.
  const lxcsd* recent[2] = {nullptr, nullptr};
  int recentNext = 0;
  // What this context remembers of the environment.
  bool envRead = false;
  bool nlsLangSet = false;
  std::string nlsLang;
  bool strictDone = false;
  int strictCode = 0;
  bool saved = false;
  lxhnd savedHnd{};
};

namespace lxi {

inline constexpr std::uint32_t kBad = 0xFFFD;  // malformed source character

// One character of s (n bytes available): returns the bytes it takes and its
// code point (kBad when malformed), or 0 when the bytes end inside it.
std::size_t decode(const lxcsd* cs, const unsigned char* s, std::size_t n, std::uint32_t* cp);
// Encodes cp into out (8 bytes); 0 when the set lacks it.
std::size_t encode(const lxcsd* cs, std::uint32_t cp, unsigned char* out);
// Encodes cp, or the replacement character when the set lacks it.
std::size_t encodeRepl(const lxcsd* cs, std::uint32_t cp, unsigned char* out);

// Classification flags (lxo::kCl*) and the other case of a code point.
std::uint16_t classOf(const lxcsd* cs, std::uint32_t cp);
std::uint32_t toUpper(const lxcsd* cs, std::uint32_t cp);
std::uint32_t toLower(const lxcsd* cs, std::uint32_t cp);

// A UTF-8 set that needs no definition file (the data's texts are UTF-8).
const lxcsd* utf8();
void initCharset(lxcsd* cs);  // builds the reverse table

std::size_t textLen(const void* s, std::size_t len, const lxcsd* cs);

}  // namespace lxi
