// Private to lnx: a fixed-size unsigned integer for the exact steps of
// division, remainder and the real conversions. No allocation; the capacity
// covers the widest operand any of them forms (a remainder's dividend scaled
// to the divisor's unit: under 1200 bits).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace lnxi {

// Little-endian 32-bit limbs in w_, with n_ counting the used limbs; trim keeps the top limb
// non-zero, so zero is n_ == 0. Nothing compares n_ with kLimbs (1536 bits): callers must keep
// values within that.
class Big {
 public:
  static constexpr int kLimbs = 48;

  Big() = default;
  explicit Big(std::uint64_t v) {
    w_[0] = static_cast<std::uint32_t>(v);
    w_[1] = static_cast<std::uint32_t>(v >> 32);
    n_ = 2;
    trim();
  }

  bool zero() const { return n_ == 0; }
  // Example: one limb holding 5 gives 3 bits.
  int bits() const { return n_ == 0 ? 0 : 32 * (n_ - 1) + std::bit_width(w_[n_ - 1]); }
  bool bit(int i) const { return i / 32 < n_ && ((w_[i / 32] >> (i % 32)) & 1u) != 0; }
  // Bits 64 * i to 64 * i + 63.
  std::uint64_t word64(int i) const {
    // Limbs at or past n_ read as zero through limb(), so any index i is allowed.
    return limb(2 * i) | static_cast<std::uint64_t>(limb(2 * i + 1)) << 32;
  }

  void set_bit(int i) {
    const int l = i / 32;
    while (n_ <= l) w_[n_++] = 0;
    w_[l] |= 1u << (i % 32);
  }

  // Computes *this * m + add in one pass. On zero the loop does nothing and the carry (add)
  // becomes the only limb, which is how integer_of starts.
  Big& mul_add(std::uint32_t m, std::uint32_t add = 0) {
    std::uint64_t carry = add;
    for (int i = 0; i < n_; ++i) {
      const std::uint64_t t = static_cast<std::uint64_t>(w_[i]) * m + carry;
      w_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) w_[n_++] = static_cast<std::uint32_t>(carry);
    trim();
    return *this;
  }

  // Divides in place by a small divisor, returning the remainder.
  std::uint32_t div_small(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (int i = n_ - 1; i >= 0; --i) {
      const std::uint64_t t = (rem << 32) | w_[i];
      w_[i] = static_cast<std::uint32_t>(t / d);
      rem = t % d;
    }
    trim();
    return static_cast<std::uint32_t>(rem);
  }

  Big& add(const Big& o) {
    std::uint64_t carry = 0;
    const int n = std::max(n_, o.n_);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t t =
          static_cast<std::uint64_t>(i < n_ ? w_[i] : 0) + (i < o.n_ ? o.w_[i] : 0) + carry;
      w_[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    n_ = n;
    if (carry != 0) w_[n_++] = 1;
    return *this;
  }

  // Requires *this >= o.
  Big& sub(const Big& o) {
    std::int64_t borrow = 0;
    for (int i = 0; i < n_; ++i) {
      std::int64_t t = static_cast<std::int64_t>(w_[i]) - (i < o.n_ ? o.w_[i] : 0) - borrow;
      borrow = t < 0 ? 1 : 0;
      if (t < 0) t += std::int64_t{1} << 32;
      w_[i] = static_cast<std::uint32_t>(t);
    }
    trim();
    return *this;
  }

  // Fills from the top limb down, so each source limb is read before it is overwritten. The extra
  // limb catches the spilled bits, and the b != 0 test avoids a 32-bit shift.
  Big& shl(int s) {
    if (n_ == 0 || s == 0) return *this;
    const int limbs = s / 32, b = s % 32;
    const int n = n_ + limbs + 1;
    for (int i = n - 1; i >= 0; --i) {
      const int src = i - limbs;
      std::uint32_t v = 0;
      if (src >= 0 && src < n_) v = w_[src] << b;
      if (b != 0 && src - 1 >= 0 && src - 1 < n_) v |= w_[src - 1] >> (32 - b);
      w_[i] = v;
    }
    n_ = n;
    trim();
    return *this;
  }

  Big& shr1() {
    // Runs upward, reading w_[i + 1] before it changes.
    for (int i = 0; i < n_; ++i) w_[i] = (w_[i] >> 1) | (i + 1 < n_ ? w_[i + 1] << 31 : 0);
    trim();
    return *this;
  }

  friend int cmp(const Big& a, const Big& b) {
    // Relies on both operands being trimmed, so a larger limb count means a larger value.
    if (a.n_ != b.n_) return a.n_ < b.n_ ? -1 : 1;
    for (int i = a.n_ - 1; i >= 0; --i)
      if (a.w_[i] != b.w_[i]) return a.w_[i] < b.w_[i] ? -1 : 1;
    return 0;
  }

  // q = n / d, r = n % d, by shift and subtract; d non-zero.
  friend void divmod(const Big& n, const Big& d, Big& q, Big& r) {
    q = Big();
    r = n;
    if (cmp(r, d) < 0) return;
    int s = r.bits() - d.bits();
    Big t = d;
    t.shl(s);
    for (; s >= 0; --s) {
      if (cmp(r, t) >= 0) {
        r.sub(t);
        q.set_bit(s);
      }
      t.shr1();
    }
  }

 private:
  std::uint32_t limb(int i) const { return i < n_ ? w_[i] : 0; }

  void trim() {
    while (n_ > 0 && w_[n_ - 1] == 0) --n_;
  }

  std::uint32_t w_[kLimbs] = {};
  int n_ = 0;
};

// Multiplies by 10^k.
inline Big& mul_pow10(Big& b, int k) {
  // Uses steps of 10^9, the largest power of ten below 2^32, then the table for the remaining 0 to
  // 8 digits; k must not be negative.
  for (; k >= 9; k -= 9) b.mul_add(1000000000u);
  static constexpr std::uint32_t kSmall[] = {1,      10,      100,      1000,     10000,
                                             100000, 1000000, 10000000, 100000000};
  return b.mul_add(kSmall[k]);
}

}  // namespace lnxi
