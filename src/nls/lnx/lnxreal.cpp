// IEEE reals to and from numbers, exactly: the real's bits are read as an
// integer times a power of two and every step is integer arithmetic, so the
// 16-byte real needs neither a compiler type nor a library.
#include <bit>
#include <cstdint>
#include <cstring>

#include "nls/lnx/lnxbig.h"
#include "nls/lnx/lnxi.h"

namespace {

using lnxi::Big;

struct Format {
  int frac_bits;  // stored fraction bits
  int exp_bits;
  int bias;
};

constexpr Format kSingle{23, 8, 127};
constexpr Format kDouble{52, 11, 1023};
constexpr Format kQuad{112, 15, 16383};

const Format* format_of(std::size_t width) {
  switch (width) {
    case 4:
      return &kSingle;
    case 8:
      return &kDouble;
    case 16:
      return &kQuad;
    default:
      return nullptr;
  }
}

// A real split into its fields; `frac` is the stored fraction.
struct Fields {
  bool neg = false;
  int biased = 0;
  Big frac;
};

// The bit layout in native byte order: sign, exponent, fraction from the top.
Fields read_real(const void* src, std::size_t width, const Format& f) {
  std::uint64_t hi = 0, lo = 0;
  if (width == 4) {
    std::uint32_t u;
    std::memcpy(&u, src, 4);
    hi = u;
  } else if (width == 8) {
    std::memcpy(&hi, src, 8);
  } else {
    const auto* b = static_cast<const unsigned char*>(src);
    const bool little = std::endian::native == std::endian::little;
    std::memcpy(&lo, b + (little ? 0 : 8), 8);
    std::memcpy(&hi, b + (little ? 8 : 0), 8);
  }
  const int top_bits = width == 4 ? 32 : 64;  // bits of `hi`
  const int hi_frac = f.frac_bits - (width == 16 ? 64 : 0);
  Fields r;
  r.neg = ((hi >> (top_bits - 1)) & 1u) != 0;
  r.biased = static_cast<int>((hi >> hi_frac) & ((1u << f.exp_bits) - 1));
  r.frac = Big(hi & ((std::uint64_t{1} << hi_frac) - 1));
  if (width == 16) {
    r.frac.shl(64);
    r.frac.add(Big(lo));
  }
  return r;
}

void write_real(void* dst, std::size_t width, const Format& f, bool neg, int biased,
                const Big& frac) {
  const int top_bits = width == 4 ? 32 : 64;
  const int hi_frac = f.frac_bits - (width == 16 ? 64 : 0);
  const std::uint64_t hi_part = width == 16 ? frac.word64(1) : frac.word64(0);
  std::uint64_t hi = (neg ? std::uint64_t{1} << (top_bits - 1) : 0) |
                     static_cast<std::uint64_t>(biased) << hi_frac |
                     (hi_part & ((std::uint64_t{1} << hi_frac) - 1));
  if (width == 4) {
    const auto u = static_cast<std::uint32_t>(hi);
    std::memcpy(dst, &u, 4);
  } else if (width == 8) {
    std::memcpy(dst, &hi, 8);
  } else {
    const std::uint64_t lo = frac.word64(0);
    auto* b = static_cast<unsigned char*>(dst);
    const bool little = std::endian::native == std::endian::little;
    std::memcpy(b + (little ? 0 : 8), &lo, 8);
    std::memcpy(b + (little ? 8 : 0), &hi, 8);
  }
}

Big plus(const Big& a, const Big& b) {
  Big t = a;
  return t.add(b);
}

// Beyond these binary exponents a real is outside every number: above 2^420
// it exceeds 1E126, below 2^-450 it rounds to less than 1E-130.
constexpr int kTopExp = 420;
constexpr int kLowExp = -450;

}  // namespace

int lnxren(const void* src, std::size_t width, unsigned char* out, std::size_t* outl) {
  const Format* f = format_of(width);
  if (f == nullptr) return LNXBADW;
  const Fields r = read_real(src, width, *f);
  const int sign = r.neg ? -1 : 1;
  lnxi::Bytes b;
  const int max_biased = (1 << f->exp_bits) - 1;
  if (r.biased == max_biased) {
    lnxi::Num v;
    v.sign = r.frac.zero() ? sign : 1;
    v.inf = true;
    lnxi::lnxput(v, b);
    lnxi::output(b, out, outl);
    return r.frac.zero() ? LNXOK : LNXOVF;  // a NaN has no number
  }
  Big m = r.frac;
  if (r.biased != 0) {
    Big hidden(1);
    m.add(hidden.shl(f->frac_bits));
  }
  const int e = (r.biased != 0 ? r.biased : 1) - f->bias - f->frac_bits;
  const int top = m.zero() ? 0 : e + m.bits() - 1;
  if (m.zero() || top < kLowExp) {
    lnxi::lnxput(0, 0, nullptr, 0, b);
    lnxi::output(b, out, outl);
    return LNXOK;
  }
  if (top > kTopExp) {
    lnxi::Num v;
    v.sign = sign;
    v.inf = true;
    lnxi::lnxput(v, b);
    lnxi::output(b, out, outl);
    return LNXOK;
  }
  // An integral real whose last bit weighs at most 1 has no shorter text than
  // its integer: any other candidate lies a whole unit or more away, outside
  // the half-unit the real stands for.
  if (e <= 0 && m.bits() + e <= 64) {
    bool integral = true;
    for (int i = 0; i < -e && integral; ++i) integral = !m.bit(i);
    if (integral) {
      Big whole = m;
      for (int i = 0; i < -e; ++i) whole.shr1();
      const std::uint64_t u = whole.word64(0);
      unsigned char rev[10], dig[10];
      int n = 0;
      for (std::uint64_t t = u; t != 0; t /= 100) rev[n++] = static_cast<unsigned char>(t % 100);
      for (int i = 0; i < n; ++i) dig[i] = rev[n - 1 - i];
      lnxi::lnxput(sign, n - 1, dig, static_cast<std::size_t>(n), b);
      lnxi::output(b, out, outl);
      return LNXOK;
    }
  }
  // Shortest digits that read back to the same real: the value and its
  // rounding interval as r / s, mp / s above and mm / s below, generating
  // digits until the remainder falls within the interval.
  const bool even = !m.bit(0);
  const bool narrow_below = r.frac.zero() && r.biased > 1;  // the gap below is half as wide
  Big rr = m, s(1), mp(1), mm(1);
  if (e >= 0) {
    mp.shl(e + (narrow_below ? 1 : 0));
    mm.shl(e);
    rr.shl(e + (narrow_below ? 2 : 1));
    s = Big(narrow_below ? 4 : 2);
  } else {
    rr.shl(narrow_below ? 2 : 1);
    s.shl((narrow_below ? 2 : 1) - e);
    if (narrow_below) mp = Big(2);
  }
  // Estimate k, the decimal exponent just above the interval, from the binary
  // one (78913 / 2^18 is just under log10(2)); the loops below correct it.
  int k = top >= 0 ? ((top + 1) * 78913 >> 18) : -((-top * 78913) >> 18);
  if (k >= 0) {
    lnxi::mul_pow10(s, k);
  } else {
    lnxi::mul_pow10(rr, -k);
    lnxi::mul_pow10(mp, -k);
    lnxi::mul_pow10(mm, -k);
  }
  auto high_past = [&](const Big& scale) {  // the upper end reaches scale
    const int c = cmp(plus(rr, mp), scale);
    return even ? c >= 0 : c > 0;
  };
  while (high_past(s)) {
    s.mul_add(10);
    ++k;
  }
  for (;;) {
    Big h = plus(rr, mp);
    h.mul_add(10);
    const int c = cmp(h, s);
    if (even ? c >= 0 : c > 0) break;
    rr.mul_add(10);
    mp.mul_add(10);
    mm.mul_add(10);
    --k;
  }
  unsigned char dig[48];
  int n = 0;
  for (;;) {
    rr.mul_add(10);
    mp.mul_add(10);
    mm.mul_add(10);
    int d = 0;
    while (cmp(rr, s) >= 0) {
      rr.sub(s);
      ++d;
    }
    const int lo = cmp(rr, mm);
    const bool low_in = even ? lo <= 0 : lo < 0;
    const bool high_in = high_past(s);
    if (!low_in && !high_in && n < 46) {
      dig[n++] = static_cast<unsigned char>(d);
      continue;
    }
    if (low_in && high_in) {
      Big twice = rr;
      twice.shl(1);
      if (cmp(twice, s) >= 0) ++d;
    } else if (high_in) {
      ++d;
    }
    dig[n++] = static_cast<unsigned char>(d);
    break;
  }
  // A last digit rounded up to ten carries into the ones before it.
  for (int i = n - 1; i > 0 && dig[i] == 10; --i) {
    dig[i] = 0;
    ++dig[i - 1];
  }
  long x = k - 1;
  if (dig[0] == 10) {
    dig[0] = 1;
    ++x;
  }
  lnxi::lnxputdec(sign, x, dig, static_cast<std::size_t>(n), b);
  lnxi::output(b, out, outl);
  return LNXOK;
}

int lnxnur(const unsigned char* num, std::size_t numl, void* dst, std::size_t width) {
  const Format* f = format_of(width);
  if (f == nullptr) return LNXBADW;
  const lnxi::Num v = lnxi::lnxget(lnxi::input(num, numl));
  const int max_biased = (1 << f->exp_bits) - 1;
  if (v.sign == 0) {
    write_real(dst, width, *f, false, 0, Big());
    return LNXOK;
  }
  const bool neg = v.sign < 0;
  if (v.inf) {
    write_real(dst, width, *f, neg, max_biased, Big());
    return LNXOK;
  }
  // value = digits x 10^q as n / d.
  Big n, d(1);
  for (int i = 0; i < v.n; ++i) n.mul_add(100, v.dig[i]);
  const int q = 2 * (v.exp - v.n + 1);
  if (q >= 0) {
    lnxi::mul_pow10(n, q);
  } else {
    lnxi::mul_pow10(d, -q);
  }
  // e2: the binary exponent of the leading bit, value in [2^e2, 2^(e2+1)).
  int e2 = n.bits() - d.bits();
  {
    Big nn = n, dd = d;
    if (e2 >= 0) {
      dd.shl(e2);
    } else {
      nn.shl(-e2);
    }
    if (cmp(nn, dd) < 0) --e2;
  }
  if (e2 > f->bias) {
    write_real(dst, width, *f, neg, max_biased, Big());
    return LNXOK;
  }
  // u: the weight of the last kept bit; subnormals keep a fixed one.
  const int emin = 1 - f->bias;
  int u = (e2 > emin ? e2 : emin) - f->frac_bits;
  if (u >= 0) {
    d.shl(u);
  } else {
    n.shl(-u);
  }
  Big quo, rem;
  divmod(n, d, quo, rem);
  rem.shl(1);
  const int c = cmp(rem, d);
  if (c > 0 || (c == 0 && quo.bit(0))) {
    quo.add(Big(1));
    if (quo.bits() > f->frac_bits + 1) {
      quo.shr1();
      ++u;
    }
  }
  int biased = 0;
  if (quo.bits() == f->frac_bits + 1) {
    biased = u + f->frac_bits + f->bias;
    if (biased >= max_biased) {
      write_real(dst, width, *f, neg, max_biased, Big());
      return LNXOK;
    }
  }
  write_real(dst, width, *f, neg, biased, quo);
  return LNXOK;
}
