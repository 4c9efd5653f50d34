// Character codecs, conversion between sets, and the string operations and
// cursor that work character by character.
#include <algorithm>
#include <cstring>

#include "core/kgd/kgd.h"
#include "nls/lx/lxint.h"

namespace lxi {
namespace {

// Both halves of a UTF-16 pair fall in this range: D800..DBFF is the high half and DC00..DFFF the
// low half, which decode and encode tell apart by comparing with 0xDC00.
bool isSurrogate(std::uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

// A UTF-8 sequence of 1..4 bytes; rejects overlong forms and values above
// U+10FFFF. Surrogates are returned as they are, the caller decides.
std::size_t utf8Raw(const unsigned char* s, std::size_t n, std::uint32_t* cp) {
  // Nothing left (the low half of a pair after a high half at the very end).
  if (n == 0) return 0;
  unsigned char b = s[0];
  std::size_t len;
  std::uint32_t v;
  // The lead byte picks the length and the payload bits. C2..DF starts two bytes, because C0 and
  // C1 could only give overlong forms. E0..EF starts three bytes and F0..F4 four, since F5 and up
  // would pass U+10FFFF. A stray continuation byte or any other lead is one bad byte.
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    v = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    v = b & 0x07;
  } else {
    *cp = kBad;
    return 1;
  }
  // The length check comes before the read, so s[i] never goes past n. Running out of bytes gives
  // 0, which tells the caller the character may still be completed by more input.
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return 0;
    // The bad sequence ends before the byte that is not a continuation, so that byte is decoded
    // again as a new character. For example E2 41 returns 1 and the next call reads 'A'.
    if ((s[i] & 0xC0) != 0x80) {
      *cp = kBad;
      return i;
    }
    v = v << 6 | (s[i] & 0x3F);
  }
  // These are the smallest values each length may carry. E0 80 80 yields 0, which is below 0x800,
  // so it is overlong and bad, and all three bytes are consumed. F4 90 80 80 yields 0x110000 and
  // is refused the same way.
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF) {
    *cp = kBad;
    return len;
  }
  *cp = v;
  return len;
}

// The caller must pass cp at most 0x10FFFF and room for four bytes. A surrogate falls in the
// three-byte branch, which encode relies on for the kUtf8 pair form. For example U+00E9 becomes C3
// A9.
std::size_t putUtf8(std::uint32_t cp, unsigned char* o) {
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  o[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// le selects the little-endian reader; otherwise kgdget16 is used for the big-endian form.
std::uint16_t unit16(const unsigned char* s, bool le) {
  return le ? kgdget16le(s) : kgdget16(s);
}
void put16(std::uint16_t u, unsigned char* o, bool le) {
  if (le)
    kgdput16le(o, u);
  else
    kgdput16(o, u);
}

// This relies on ranges being sorted and disjoint, which get_classes enforces. upper_bound finds
// the first range starting after cp, so only the range before it can hold cp. With [41,5A] and
// [61,7A], cp 62 lands after the second range, steps back to it and matches. cp 5F steps back to
// [41,5A], lies past its end and gets null.
const lxo::ClassRange* findRange(const lxcsd* cs, std::uint32_t cp) {
  if (!cs || !cs->cls) return nullptr;
  const auto& r = cs->cls->ranges;
  auto it = std::upper_bound(r.begin(), r.end(), cp,
                             [](std::uint32_t v, const lxo::ClassRange& c) { return v < c.from; });
  if (it == r.begin()) return nullptr;
  --it;
  return cp <= it->to ? &*it : nullptr;
}

}  // namespace

// The result depends on cs->def.form. cs must not be null, since it is read before any check.
std::size_t decode(const lxcsd* cs, const unsigned char* s, std::size_t n, std::uint32_t* cp) {
  if (n == 0) return 0;
  switch (cs->def.form) {
    case lxo::kTable: {
      // A table set is one byte per character. get_charset guarantees the table has 256 entries,
      // so any byte value indexes it.
      std::uint32_t v = cs->def.table[s[0]];
      *cp = v == lxo::kUnmapped ? kBad : v;
      return 1;
    }
    case lxo::kAl32Utf8: {
      std::size_t k = utf8Raw(s, n, cp);
      // This form writes characters above U+FFFF as four bytes, so a surrogate encoded directly is
      // malformed.
      if (k && isSurrogate(*cp)) *cp = kBad;
      return k;
    }
    case lxo::kUtf8: {
      std::size_t k = utf8Raw(s, n, cp);
      if (k == 0 || !isSurrogate(*cp)) {
        // This form writes characters above U+FFFF as two three-byte surrogates, so a four-byte
        // sequence is bad here.
        if (k && *cp > 0xFFFF) *cp = kBad;  // this form writes those as surrogate pairs
        return k;
      }
      // A low half with no high half before it is bad and consumes only its own bytes.
      if (*cp >= 0xDC00) {
        *cp = kBad;
        return k;
      }
      // A high surrogate must be followed by a low one in the next three bytes.
      std::uint32_t lo;
      std::size_t k2 = utf8Raw(s + k, n - k, &lo);
      // With fewer than three bytes left the low half may still arrive, so the result is
      // incomplete. Otherwise the high half is bad on its own and only its k bytes are consumed.
      if (k2 == 0) return n - k < 3 ? 0 : (*cp = kBad, k);
      // Only the high half is consumed, so the following character is decoded on its own by the
      // next call.
      if (lo < 0xDC00 || lo > 0xDFFF) {
        *cp = kBad;
        return k;
      }
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (lo - 0xDC00);
      return k + k2;
    }
    default: {  // UTF-16 in either order
      // Every form not handled above is read as UTF-16; only kUtf16Le reads little-endian.
      bool le = cs->def.form == lxo::kUtf16Le;
      // An odd trailing byte is an incomplete unit.
      if (n < 2) return 0;
      std::uint16_t u = unit16(s, le);
      if (!isSurrogate(u)) {
        *cp = u;
        return 2;
      }
      if (u >= 0xDC00) {
        *cp = kBad;
        return 2;
      }
      // A high half needs the next unit before it can be judged.
      if (n < 4) return 0;
      std::uint16_t lo = unit16(s + 2, le);
      if (lo < 0xDC00 || lo > 0xDFFF) {
        *cp = kBad;
        return 2;
      }
      *cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00u);
      return 4;
    }
  }
}

// No form ever emits a surrogate or a value past U+10FFFF. The kUtf8 pair case writes six bytes,
// which fits the eight-byte out that callers supply.
std::size_t encode(const lxcsd* cs, std::uint32_t cp, unsigned char* out) {
  if (cp > 0x10FFFF || isSurrogate(cp)) return 0;
  switch (cs->def.form) {
    case lxo::kTable: {
      // rev is sorted by code point then byte, and deduplicated by initCharset. Searching with
      // byte 0 lands on the pair for cp if it exists. If initCharset was never run, rev is empty
      // and every cp fails.
      auto it = std::lower_bound(cs->rev.begin(), cs->rev.end(),
                                 std::make_pair(cp, static_cast<std::uint8_t>(0)));
      if (it == cs->rev.end() || it->first != cp) return 0;
      out[0] = it->second;
      return 1;
    }
    case lxo::kAl32Utf8:
      return putUtf8(cp, out);
    case lxo::kUtf8:
      if (cp < 0x10000) return putUtf8(cp, out);
      // putUtf8 always writes a surrogate as three bytes, hence out + 3 and a total of 6. For
      // U+1F600, cp becomes 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      putUtf8(0xD800 + (cp >> 10), out);
      putUtf8(0xDC00 + (cp & 0x3FF), out + 3);
      return 6;
    default: {
      bool le = cs->def.form == lxo::kUtf16Le;
      if (cp < 0x10000) {
        put16(static_cast<std::uint16_t>(cp), out, le);
        return 2;
      }
      cp -= 0x10000;
      put16(static_cast<std::uint16_t>(0xD800 + (cp >> 10)), out, le);
      put16(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)), out + 2, le);
      return 4;
    }
  }
}

// kBad itself is never encoded; it always becomes '?'. If the set lacks '?' too, 0 is returned and
// the converters copy nothing for that character.
std::size_t encodeRepl(const lxcsd* cs, std::uint32_t cp, unsigned char* out) {
  std::size_t n = cp == kBad ? 0 : encode(cs, cp, out);
  return n ? n : encode(cs, '?', out);
}

// Code points in no range have no flags. In an alternating range, characters at even offsets from
// 'from' are upper and odd ones lower. For example, from 0x100: 0x100 is upper and 0x101 is lower.
std::uint16_t classOf(const lxcsd* cs, std::uint32_t cp) {
  const lxo::ClassRange* r = findRange(cs, cp);
  if (!r) return 0;
  if (!r->alternate) return r->flags;
  std::uint16_t f = r->flags & ~(lxo::kClUpper | lxo::kClLower);
  return f | ((cp - r->from) % 2 == 0 ? lxo::kClUpper : lxo::kClLower);
}

std::uint32_t toUpper(const lxcsd* cs, std::uint32_t cp) {
  const lxo::ClassRange* r = findRange(cs, cp);
  if (!r) return cp;
  // In an alternating range an odd offset is the lower form, and its upper form is the code point
  // before it. In other ranges a lower-case range adds its signed delta. With delta −32 on a range
  // of lower-case letters, 0x62 becomes 0x42.
  if (r->alternate) return (cp - r->from) % 2 == 1 ? cp - 1 : cp;
  return (r->flags & lxo::kClLower) ? static_cast<std::uint32_t>(cp + r->delta) : cp;
}

std::uint32_t toLower(const lxcsd* cs, std::uint32_t cp) {
  const lxo::ClassRange* r = findRange(cs, cp);
  if (!r) return cp;
  // This mirrors toUpper: an even offset is upper and moves to the next code point; an upper-case
  // range adds its delta.
  if (r->alternate) return (cp - r->from) % 2 == 0 ? cp + 1 : cp;
  return (r->flags & lxo::kClUpper) ? static_cast<std::uint32_t>(cp + r->delta) : cp;
}

// Built once on first use. cls stays null, so findRange finds nothing for this set: every class is
// 0 and case mapping returns its input.
const lxcsd* utf8() {
  static const lxcsd cs = [] {
    lxcsd c;
    c.def.id = LXCS_AL32UTF8;
    c.def.name = "AL32UTF8";
    c.def.maxbytes = 4;
    c.def.fixwidth = 0;
    c.def.flags = lxo::kCsMultibyte | lxo::kCsUnicode;
    c.def.form = lxo::kAl32Utf8;
    return c;
  }();
  return &cs;
}

// This must run after def is loaded and before encode is used on a table set. Sorting pairs by
// code point then byte lets unique keep the lowest byte. If 0x41 and 0xC1 both map U+0041,
// encoding gives 0x41.
void initCharset(lxcsd* cs) {
  cs->rev.clear();
  if (cs->def.form != lxo::kTable) return;
  for (unsigned b = 0; b < 256; ++b)
    if (cs->def.table[b] != lxo::kUnmapped)
      cs->rev.emplace_back(cs->def.table[b], static_cast<std::uint8_t>(b));
  std::sort(cs->rev.begin(), cs->rev.end());
  // Two bytes for one code point: the lower byte wins when encoding.
  cs->rev.erase(std::unique(cs->rev.begin(), cs->rev.end(),
                            [](auto& a, auto& b) { return a.first == b.first; }),
                cs->rev.end());
}

// Only LX_NTS asks for a scan. UTF-16 ends at a zero unit, not a zero byte: "A" in big-endian is
// 00 41 and is not a terminator. Every other set, and a null cs, uses strlen.
std::size_t textLen(const void* s, std::size_t len, const lxcsd* cs) {
  if (len != LX_NTS) return len;
  const unsigned char* p = static_cast<const unsigned char*>(s);
  if (cs && (cs->def.form == lxo::kUtf16Be || cs->def.form == lxo::kUtf16Le)) {
    std::size_t n = 0;
    while (p[n] || p[n + 1]) n += 2;
    return n;
  }
  return std::strlen(static_cast<const char*>(s));
}

}  // namespace lxi

using lxi::decode;
using lxi::encodeRepl;

// A one-shot conversion: fresh state, and last is set so an unfinished tail becomes a replacement.
// It returns the bytes written, with no terminator.
std::size_t lxgcnv(void* dst, const lxcsd* dcs, std::size_t dsize, const void* src,
                   const lxcsd* scs, std::size_t slen) {
  lxcvp st;
  lxgcvpb(&st, dcs, scs);
  std::size_t used;
  return lxgcvp(&st, dst, dsize, src, slen, 1, &used);
}

// Call this before the first lxgcvp; clearing npend drops any character carried from a previous
// stream.
void lxgcvpb(lxcvp* st, const lxcsd* dcs, const lxcsd* scs) {
  st->dcs = dcs;
  st->scs = scs;
  st->npend = 0;
}

// Converts one piece of a stream. used reports the source bytes consumed; after the output fills,
// the caller resumes at src + used. last nonzero means no piece follows, so incomplete bytes
// become a bad character instead of being carried.
std::size_t lxgcvp(lxcvp* st, void* dst, std::size_t dsize, const void* src, std::size_t slen,
                   int last, std::size_t* used) {
  *used = 0;
  if (!st->dcs || !st->scs) return 0;
  unsigned char* out = static_cast<unsigned char*>(dst);
  const unsigned char* in = static_cast<const unsigned char*>(src);
  slen = lxi::textLen(src, slen, st->scs);
  std::size_t w = 0, r = 0;
  unsigned char enc[8];
  // Finish a character begun in an earlier piece: borrow bytes from this one.
  while (st->npend > 0) {
    unsigned char tmp[16];
    std::memcpy(tmp, st->pend, st->npend);
    // take is bounded both by what remains of this piece and by the room left in tmp after the
    // pending bytes.
    std::size_t take = std::min(slen - r, sizeof tmp - st->npend);
    std::memcpy(tmp + st->npend, in + r, take);
    std::uint32_t cp;
    std::size_t k = decode(st->scs, tmp, st->npend + take, &cp);
    if (k == 0) {
      // All borrowed bytes are added to pend and the whole piece counts as consumed, so the caller
      // moves on to the next piece.
      if (!last) {  // still incomplete: keep all of it
        std::memcpy(st->pend + st->npend, in + r, take);
        st->npend += take;
        *used = slen;
        return 0;
      }
      // In the last piece, everything gathered is one bad character.
      cp = lxi::kBad;
      k = st->npend + take;
    }
    std::size_t n = encodeRepl(st->dcs, cp, enc);
    // The output is full. pend stays as it is, so the next call retries the same character first.
    if (w + n > dsize) {
      *used = r;
      return w;
    }
    std::memcpy(out + w, enc, n);
    w += n;
    // The character took k − npend bytes from this piece: pend E2 82 plus a piece starting with AC
    // gives k = 3 and r advances by 1. A shorter k means the bad character ended inside pend; its
    // bytes are dropped and the loop decodes the rest again.
    if (k >= st->npend) {
      r += k - st->npend;
      st->npend = 0;
    } else {  // a malformed lead byte: drop it and decode the rest again
      std::memmove(st->pend, st->pend + k, st->npend - k);
      st->npend -= k;
    }
  }
  while (r < slen) {
    std::uint32_t cp;
    std::size_t k = decode(st->scs, in + r, slen - r, &cp);
    // Incomplete tail bytes move into pend and count as consumed, so used equals slen.
    if (k == 0) {
      if (!last) {
        std::memcpy(st->pend, in + r, slen - r);
        st->npend = slen - r;
        r = slen;
        break;
      }
      cp = lxi::kBad;
      k = slen - r;
    }
    std::size_t n = encodeRepl(st->dcs, cp, enc);
    // r stays on the character that did not fit, so used points at it.
    if (w + n > dsize) break;
    std::memcpy(out + w, enc, n);
    w += n;
    r += k;
  }
  *used = r;
  return w;
}

// Same set, same id or a single-byte destination give 1, and AL32UTF8 gives 3. Otherwise the
// result is the destination maxbytes divided by the source width, rounded up, plus one for shift
// sets. Example: maxbytes 4 and fixed width 2 give (4 + 1) / 2 = 2, or 3 with kCsShift.
unsigned lxgratio(const lxcsd* dcs, const lxcsd* scs, int* status) {
  if (!dcs || !scs) {
    *status = LXE_NOCS;
    return 0;
  }
  *status = LXE_OK;
  if (dcs == scs || dcs->def.id == scs->def.id || dcs->def.maxbytes == 1) return 1;
  if (dcs->def.id == LXCS_AL32UTF8) return 3;
  unsigned width = (scs->def.flags & lxo::kCsFixed) && scs->def.fixwidth ? scs->def.fixwidth : 1;
  unsigned r = (dcs->def.maxbytes + width - 1) / width;
  if (dcs->def.flags & lxo::kCsShift) ++r;
  return r;
}

// Bad and incomplete characters become '?'. The result counts char16_t units written, with no
// terminator.
std::size_t lxgt2u(char16_t* dst, std::size_t dunits, const void* src, std::size_t slen,
                   const lxcsd* scs) {
  if (!scs) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(src);
  slen = lxi::textLen(src, slen, scs);
  std::size_t w = 0, r = 0;
  while (r < slen) {
    std::uint32_t cp;
    std::size_t k = decode(scs, in + r, slen - r, &cp);
    if (k == 0) {
      cp = lxi::kBad;
      k = slen - r;
    }
    if (cp == lxi::kBad) cp = '?';
    std::size_t n = cp > 0xFFFF ? 2 : 1;
    // Stopping before a character that does not fit keeps a surrogate pair from being split.
    if (w + n > dunits) break;
    if (n == 2) {
      dst[w++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dst[w++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      dst[w++] = static_cast<char16_t>(cp);
    }
    r += k;
  }
  return w;
}

std::size_t lxgu2t(void* dst, std::size_t dsize, const char16_t* src, std::size_t units,
                   const lxcsd* dcs) {
  if (!dcs) return 0;
  unsigned char* out = static_cast<unsigned char*>(dst);
  std::size_t w = 0;
  for (std::size_t i = 0; i < units;) {
    std::uint32_t cp = src[i];
    std::size_t k = 1;
    // The halves combine only when the low half lies within units. A lone half of either kind
    // becomes kBad and then '?' through encodeRepl.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && src[i + 1] >= 0xDC00 &&
        src[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
      k = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = lxi::kBad;
    }
    unsigned char enc[8];
    std::size_t n = encodeRepl(dcs, cp, enc);
    // A character that does not fit ends the output, so no character is written in part.
    if (w + n > dsize) break;
    std::memcpy(out + w, enc, n);
    w += n;
    i += k;
  }
  return w;
}

namespace {

// Writes a NUL terminator (one unit of the set) when it fits behind w bytes.
void terminate(unsigned char* out, std::size_t w, std::size_t dsize, const lxcsd* cs) {
  unsigned char z[8];
  // n is the width of code point 0 in this set, for example 2 for UTF-16. If the set cannot encode
  // 0, n is 0 and nothing is written.
  std::size_t n = lxi::encode(cs, 0, z);
  if (w + n <= dsize) std::memset(out + w, 0, n);
}

std::size_t cnvCase(void* dst, std::size_t dsize, const void* src, std::size_t slen, unsigned how,
                    const lxcsd* cs) {
  if (!cs || dsize == 0) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(src);
  unsigned char* out = static_cast<unsigned char*>(dst);
  slen = lxi::textLen(src, slen, cs);
  unsigned char z[8];
  // room keeps space for the terminator, so terminate at the end always fits behind w.
  std::size_t room = dsize - std::min(dsize, lxi::encode(cs, 0, z));  // keep room for NUL
  std::size_t w = 0, r = 0;
  // A character after one that is neither letter nor digit starts a word. With INITCAP, "o'neil"
  // becomes "O'Neil".
  bool wordStart = true;
  while (r < slen) {
    std::uint32_t cp;
    std::size_t k = decode(cs, in + r, slen - r, &cp);
    if (k == 0) {
      k = slen - r;
      cp = lxi::kBad;
    }
    unsigned char enc[8];
    std::size_t n;
    // For an incomplete tail, k can exceed enc; the size check below then stops the copy there.
    if (cp == lxi::kBad) {  // malformed bytes stay as they are
      n = k;
      std::memcpy(enc, in + r, std::min<std::size_t>(k, sizeof enc));
    } else {
      std::uint16_t cl = lxi::classOf(cs, cp);
      std::uint32_t to = cp;
      // Only one mode applies, tried in this order: UPPER, then LOWER, then INITCAP. With none of
      // them the text is copied through decode and encode unchanged.
      if (how & LXS_UPPER)
        to = lxi::toUpper(cs, cp);
      else if (how & LXS_LOWER)
        to = lxi::toLower(cs, cp);
      else if (how & LXS_INITCAP)
        to = wordStart ? lxi::toUpper(cs, cp) : lxi::toLower(cs, cp);
      // The class is taken from the original code point, not the mapped one.
      wordStart = !(cl & (lxo::kClAlpha | lxo::kClDigit));
      n = lxi::encode(cs, to, enc);
      if (n == 0) n = lxi::encode(cs, cp, enc);  // the other case is not in this set
      if (n == 0) {
        n = k;
        std::memcpy(enc, in + r, std::min<std::size_t>(k, sizeof enc));
      }
    }
    // Output stops before a character that does not fit, so it never ends inside a character.
    if (n > sizeof enc || w + n > room) break;
    std::memcpy(out + w, enc, n);
    w += n;
    r += k;
  }
  terminate(out, w, dsize, cs);
  // The count excludes the terminator.
  return w;
}

// Returns −1, 0 or 1. Malformed characters all decode to kBad, so they compare equal to each
// other. When one text is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
int cmpStr(const void* a, std::size_t alen, const void* b, std::size_t blen, unsigned how,
           const lxcsd* cs) {
  const unsigned char* pa = static_cast<const unsigned char*>(a);
  const unsigned char* pb = static_cast<const unsigned char*>(b);
  alen = lxi::textLen(a, alen, cs);
  blen = lxi::textLen(b, blen, cs);
  std::size_t i = 0, j = 0;
  // Code points, not bytes, so that sets in either byte order compare alike.
  while (i < alen && j < blen) {
    std::uint32_t ca, cb;
    std::size_t ka = decode(cs, pa + i, alen - i, &ca);
    std::size_t kb = decode(cs, pb + j, blen - j, &cb);
    if (ka == 0) ka = alen - i, ca = lxi::kBad;
    if (kb == 0) kb = blen - j, cb = lxi::kBad;
    // With LXS_NOCASE both sides are mapped to upper case through the set's ranges before
    // comparing.
    if (how & LXS_NOCASE) {
      ca = lxi::toUpper(cs, ca);
      cb = lxi::toUpper(cs, cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    i += ka;
    j += kb;
  }
  if (i < alen) return 1;
  if (j < blen) return -1;
  return 0;
}

}  // namespace

// The lxs forms take the set from a handle through lxhcs; the lxo forms take it directly.
std::size_t lxsCnvCase(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                       unsigned how, const lxhnd* h) {
  return cnvCase(dst, dsize, src, slen, how, lxhcs(h));
}
std::size_t lxoCnvCase(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                       unsigned how, const lxcsd* cs) {
  return cnvCase(dst, dsize, src, slen, how, cs);
}
int lxsCmpStr(const void* a, std::size_t alen, const void* b, std::size_t blen, unsigned how,
              const lxhnd* h) {
  return cmpStr(a, alen, b, blen, how, lxhcs(h));
}
int lxoCmpStr(const void* a, std::size_t alen, const void* b, std::size_t blen, unsigned how,
              const lxcsd* cs) {
  return cmpStr(a, alen, b, blen, how, cs);
}

// Each bad byte run and each incomplete tail counts as one character, as lxmload decides.
std::size_t lxsCntChar(const void* s, std::size_t len, const lxhnd* h) {
  lxmcur c;
  lxmopen(&c, s, len, h);
  std::size_t n = 0;
  for (; !lxmcpen(&c); lxmfwdx(&c)) ++n;
  return n;
}

// Returns the byte offset after nchars characters, or the whole length when the text has fewer.
std::size_t lxsCntByte(const void* s, std::size_t len, std::size_t nchars, const lxhnd* h) {
  lxmcur c;
  lxmopen(&c, s, len, h);
  const unsigned char* start = static_cast<const unsigned char*>(s);
  for (std::size_t i = 0; i < nchars && !lxmcpen(&c); ++i) lxmfwdx(&c);
  return static_cast<std::size_t>(c.p - start);
}

// Copies the source bytes unchanged, in whole characters only, and terminates them. The result
// excludes the terminator.
std::size_t lxsCpStr(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                     const lxhnd* h) {
  const lxcsd* cs = lxhcs(h);
  if (!cs || dsize == 0) return 0;
  unsigned char z[8];
  std::size_t room = dsize - std::min(dsize, lxi::encode(cs, 0, z));
  lxmcur c;
  lxmopen(&c, src, slen, h);
  const unsigned char* start = static_cast<const unsigned char*>(src);
  while (!lxmcpen(&c) && static_cast<std::size_t>(c.p - start) + c.len <= room) lxmfwdx(&c);
  std::size_t n = static_cast<std::size_t>(c.p - start);
  std::memcpy(dst, src, n);
  terminate(static_cast<unsigned char*>(dst), n, dsize, cs);
  return n;
}

namespace {
// len 0 is the end marker that lxmcpen tests; it is set at the end of the text or when there is no
// set.
void lxmload(lxmcur* c) {
  if (!c->cs || c->p >= c->end) {
    c->len = 0;
    c->cp = 0;
    return;
  }
  std::size_t n = static_cast<std::size_t>(c->end - c->p);
  std::size_t k = decode(c->cs, c->p, n, &c->cp);
  if (k == 0) {  // the text ends inside a character: it counts as one bad one
    k = n;
    c->cp = lxi::kBad;
  }
  c->len = k;
}
}  // namespace

void lxmopenc(lxmcur* c, const void* s, std::size_t len, const lxcsd* cs) {
  c->cs = cs;
  c->p = static_cast<const unsigned char*>(s);
  // Without a set the range is empty, so the cursor starts at its end.
  c->end = c->p + (cs ? lxi::textLen(s, len, cs) : 0);
  lxmload(c);
}
void lxmopen(lxmcur* c, const void* s, std::size_t len, const lxhnd* h) {
  lxmopenc(c, s, len, lxhcs(h));
}
int lxmcpen(const lxmcur* c) {
  return c->len == 0;
}
void lxmfwdx(lxmcur* c) {
  // At the end the cursor stays put, so extra calls do nothing.
  if (c->len == 0) return;
  c->p += c->len;
  lxmload(c);
}
static int lxmhas(const lxmcur* c, std::uint16_t f) {
  // The end and malformed characters have no class, so every test below is 0 for them.
  return c->len && c->cp != lxi::kBad && (lxi::classOf(c->cs, c->cp) & f) != 0;
}
int lxmalpx(const lxmcur* c) {
  return lxmhas(c, lxo::kClAlpha);
}
int lxmdigx(const lxmcur* c) {
  return lxmhas(c, lxo::kClDigit);
}
int lxmspax(const lxmcur* c) {
  return lxmhas(c, lxo::kClSpace);
}
int lxmuppx(const lxmcur* c) {
  return lxmhas(c, lxo::kClUpper);
}
int lxmlowx(const lxmcur* c) {
  return lxmhas(c, lxo::kClLower);
}
