// kgd: the byte helpers every layer shares, so that a wire or file format is
// read and written one way only. Header-only, no I/O, no allocation except
// where a function returns a std::string.
//
// Contract:
// - Byte order: kgdget*/kgdput* read and write big-endian numbers (the order of
//   every format of this system); kgdget16le/kgdput16le are the one little-
//   endian exception, for UTF-16LE text. They take raw pointers and check
//   nothing: the caller has proven the bytes are there (a bounded reader or
//   writer below does that for it).
// - kgdrd / kgdwr: a bounded cursor over a span. An operation that would run
//   past the end changes nothing (no byte written, position kept), returns
//   false and marks the cursor failed; every later operation then fails too,
//   so a run of fields can be checked once with ok() at its end. at(off)
//   moves to an absolute offset, so a format documented as a table of
//   offsets reads like its table.
// - kgdieq: equality of two texts ignoring the case of ASCII letters only;
//   every other byte (UTF-8 included) must match exactly.
// - kgdhexenc / kgdhexdec: two upper-case hexadecimal digits per byte out;
//   either case in.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The one-byte types a buffer may be made of (a message file block is std::byte).
template <class B>
concept kgdbyte = sizeof(B) == 1 && (std::integral<B> || std::same_as<B, std::byte>);

template <kgdbyte B>
constexpr std::uint8_t kgdb(B b) {
  return static_cast<std::uint8_t>(b);
}

template <kgdbyte B>
constexpr std::uint16_t kgdget16(const B* p) {
  return static_cast<std::uint16_t>(kgdb(p[0]) << 8 | kgdb(p[1]));
}
template <kgdbyte B>
constexpr std::uint32_t kgdget32(const B* p) {
  return std::uint32_t{kgdget16(p)} << 16 | kgdget16(p + 2);
}
// A big-endian number of n bytes (0 to 4), for formats whose field width is data.
template <kgdbyte B>
constexpr std::uint32_t kgdgetn(const B* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | kgdb(p[i]);
  return v;
}
template <kgdbyte B>
constexpr void kgdput16(B* p, std::uint16_t v) {
  p[0] = static_cast<B>(v >> 8);
  p[1] = static_cast<B>(v & 0xFF);
}
template <kgdbyte B>
constexpr void kgdput32(B* p, std::uint32_t v) {
  kgdput16(p, static_cast<std::uint16_t>(v >> 16));
  kgdput16(p + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
// The low n bytes (0 to 4) of v, big-endian.
template <kgdbyte B>
constexpr void kgdputn(B* p, std::size_t n, std::uint32_t v) {
  for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<B>(v & 0xFF);
}
template <kgdbyte B>
constexpr std::uint16_t kgdget16le(const B* p) {
  return static_cast<std::uint16_t>(kgdb(p[1]) << 8 | kgdb(p[0]));
}
template <kgdbyte B>
constexpr void kgdput16le(B* p, std::uint16_t v) {
  p[0] = static_cast<B>(v & 0xFF);
  p[1] = static_cast<B>(v >> 8);
}

// Bounded reader.
class kgdrd {
 public:
  constexpr kgdrd() = default;
  constexpr explicit kgdrd(std::span<const std::uint8_t> b) : b_(b) {}

  constexpr kgdrd& at(std::size_t off) {
    if (ok_ && off <= b_.size())
      pos_ = off;
    else
      ok_ = false;
    return *this;
  }
  constexpr bool u8(std::uint8_t& v) {
    if (!want(1)) return false;
    v = b_[pos_++];
    return true;
  }
  constexpr bool u16(std::uint16_t& v) {
    if (!want(2)) return false;
    v = kgdget16(b_.data() + pos_);
    pos_ += 2;
    return true;
  }
  constexpr bool u32(std::uint32_t& v) {
    if (!want(4)) return false;
    v = kgdget32(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  // A view of the next n bytes, valid while the underlying buffer lives.
  constexpr bool bytes(std::size_t n, std::span<const std::uint8_t>& v) {
    if (!want(n)) return false;
    v = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Copies exactly out.size() bytes.
  constexpr bool copy(std::span<std::uint8_t> out) {
    if (!want(out.size())) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = b_[pos_ + i];
    pos_ += out.size();
    return true;
  }
  constexpr bool skip(std::size_t n) {
    if (!want(n)) return false;
    pos_ += n;
    return true;
  }
  constexpr bool ok() const { return ok_; }
  constexpr std::size_t pos() const { return pos_; }
  constexpr std::size_t left() const { return b_.size() - pos_; }
  constexpr std::size_t size() const { return b_.size(); }

 private:
  constexpr bool want(std::size_t n) {
    if (ok_ && n <= left()) return true;
    ok_ = false;
    return false;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Bounded writer over a buffer of fixed size.
class kgdwr {
 public:
  constexpr explicit kgdwr(std::span<std::uint8_t> b) : b_(b) {}

  constexpr kgdwr& at(std::size_t off) {
    if (ok_ && off <= b_.size())
      pos_ = off;
    else
      ok_ = false;
    return *this;
  }
  constexpr bool u8(std::uint8_t v) {
    if (!want(1)) return false;
    b_[pos_++] = v;
    return true;
  }
  constexpr bool u16(std::uint16_t v) {
    if (!want(2)) return false;
    kgdput16(b_.data() + pos_, v);
    pos_ += 2;
    return true;
  }
  constexpr bool u32(std::uint32_t v) {
    if (!want(4)) return false;
    kgdput32(b_.data() + pos_, v);
    pos_ += 4;
    return true;
  }
  constexpr bool bytes(std::span<const std::uint8_t> v) {
    if (!want(v.size())) return false;
    for (std::size_t i = 0; i < v.size(); ++i) b_[pos_ + i] = v[i];
    pos_ += v.size();
    return true;
  }
  constexpr bool text(std::string_view v) {
    if (!want(v.size())) return false;
    for (std::size_t i = 0; i < v.size(); ++i) b_[pos_ + i] = static_cast<std::uint8_t>(v[i]);
    pos_ += v.size();
    return true;
  }
  constexpr bool zero(std::size_t n) {
    if (!want(n)) return false;
    for (std::size_t i = 0; i < n; ++i) b_[pos_ + i] = 0;
    pos_ += n;
    return true;
  }
  constexpr bool ok() const { return ok_; }
  constexpr std::size_t pos() const { return pos_; }
  constexpr std::size_t left() const { return b_.size() - pos_; }

 private:
  constexpr bool want(std::size_t n) {
    if (ok_ && n <= left()) return true;
    ok_ = false;
    return false;
  }
  std::span<std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

constexpr char kgdlower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool kgdieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kgdlower(a[i]) != kgdlower(b[i])) return false;
  return true;
}

// Value of one hexadecimal digit, -1 for any other character.
constexpr int kgdhexdig(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the digits of b to out.
inline void kgdhexenc(std::span<const std::uint8_t> b, std::string& out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (std::uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
}
inline std::string kgdhexenc(std::span<const std::uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 2);
  kgdhexenc(b, s);
  return s;
}

// Exactly 2 * out.size() digits into out; false (out partly written) otherwise.
constexpr bool kgdhexdec(std::string_view s, std::span<std::uint8_t> out) {
  if (s.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int h = kgdhexdig(s[2 * i]), l = kgdhexdig(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return true;
}
