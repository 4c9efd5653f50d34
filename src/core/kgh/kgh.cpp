/*
 * Manages a heap of variable-sized chunks carved from extents, which come from an upstream memory
 * resource or, for a sub-heap, from freeable chunks of a parent heap. Each chunk starts with a
 * 32-bit header word holding magic, size, the keep flags and the kind, plus a pointer to the
 * previous chunk of its extent at offset 8. Free chunks are linked into size buckets through a
 * link at offset 16. Allocation goes find, then the tail of the permanent chunk, then a new
 * extent, and finally the out-of-space error; freeing merges with free neighbours and returns an
 * extent that becomes wholly free. kghresource wraps one heap as a std::pmr resource that turns
 * heap errors into std::bad_alloc.
 */
#include "core/kgh/kgh.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace {

using byte = std::byte;

// Header flags that survive when mkhdr rebuilds a header; every other non-size, non-kind bit is
// dropped.
constexpr std::uint32_t kKeep = KGHJEXT | KGHRSV | KGHLAST;
// A new permanent chunk is at least this big, so that many small kghalp calls share one chunk.
constexpr std::size_t kPermMin = 512;  // smallest permanent chunk

// ---- chunk words: the only place that reads or writes chunk headers ----

std::uint32_t hdr(const byte* c) {
  // Headers are read and written through memcpy, so no alignment or type of the underlying bytes
  // is assumed.
  std::uint32_t v;
  std::memcpy(&v, c, sizeof v);
  return v;
}
void sethdr(byte* c, std::uint32_t v) {
  std::memcpy(c, &v, sizeof v);
}
template <class T>
T getw(const byte* c, std::size_t off) {
  T v;
  std::memcpy(&v, c + off, sizeof v);
  return v;
}
template <class T>
void putw(byte* c, std::size_t off, T v) {
  std::memcpy(c + off, &v, sizeof v);
}
std::size_t csize(std::uint32_t h) {
  return h & KGHSZMASK;
}
std::uint32_t ckind(std::uint32_t h) {
  return h >> 29;
}
// The kind goes in the top three bits; keep is masked with kKeep, so passing a whole old header
// keeps only its JEXT, RSV and LAST bits.
std::uint32_t mkhdr(std::size_t size, std::uint32_t kind, std::uint32_t keep) {
  // A size that spills into the flag bits or breaks the 16-byte grid would make
  // the next chunk's header land inside a neighbour.
  assert(size <= KGHMAXCH && size % KGHUNIT == 0);
  return KGHMAGIC | static_cast<std::uint32_t>(size) | (keep & kKeep) | kind << 29;
}
// Offset 8 holds the previous chunk in the same extent, null for an extent's first chunk; release
// and kghhchk rely on it.
byte* prevof(const byte* c) {
  return getw<byte*>(c, 8);
}
void setprev(byte* c, byte* p) {
  putw(c, 8, p);
}
// A free chunk's list link overlays the bytes at offset 16, which allocated chunks use for their
// own words.
kghlnk* lnk(byte* c) {
  return reinterpret_cast<kghlnk*>(c + 16);
}
byte* fromlnk(kghlnk* l) {
  return reinterpret_cast<byte*>(l) - 16;
}
bool validkind(std::uint32_t k) {
  return k == KGHKFRE || k == KGHKMRK || k == KGHKPRM || k == KGHKRCR || k == KGHKFREE;
}
// Rounds up to the 16-byte unit, e.g. 1 -> 16, 16 -> 16, 100 -> 112.
std::size_t round16(std::size_t n) {
  return (n + KGHUNIT - 1) & ~(KGHUNIT - 1);
}
unsigned long ul(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// ---- free lists ----

void flinit(kghfl& f) {
  // An empty list is a head that points to itself in both directions.
  f.head.next = f.head.prev = &f.head;
}
// Inserts at the head, so search meets the most recently freed chunk first.
void flins(kghfl& f, byte* c) {
  kghlnk* l = lnk(c);
  l->next = f.head.next;
  l->prev = &f.head;
  f.head.next->prev = l;
  f.head.next = l;
}
void flrem(byte* c) {
  kghlnk* l = lnk(c);
  l->prev->next = l->next;
  l->next->prev = l->prev;
}

// The last bucket whose minimum the size reaches (the first when none).
int bucketof(const kghds* ds, std::size_t size) {
  // Bucket minimums are sorted ascending by kghini; with minimums 48, 80, 144 a size of 100 lands
  // in bucket 1 and a size of 20 in bucket 0.
  int b = 0;
  while (b + 1 < ds->nbkt && ds->fl[static_cast<std::size_t>(b + 1)].minsz <= size) ++b;
  return b;
}

void freelist(kghds* ds, byte* c) {
  flins(ds->fl[static_cast<std::size_t>(bucketof(ds, csize(hdr(c))))], c);
}

// The default facility's internal-error number wins over the callback table's.
std::uint32_t interr(const kgectx* ctx) {
  return ctx->deffac ? ctx->deffac->interr : ctx->cb.interr;
}

// An internal error of the heap; the operation never continues.
[[noreturn]] void hierr(kgectx* ctx, std::uint32_t code, std::span<const kgearg> args) {
  // kgesiv returns only when the error hook suppressed the error, so kgepop makes sure the caller
  // is still unwound.
  kgesiv(ctx, nullptr, code, args);
  kgepop(ctx, nullptr, interr(ctx));  // the hook suppressed the report
}

[[noreturn]] void badsize(kgectx* ctx, const char* who, std::size_t size) {
  // Prints the size before signalling, so the value reaches the diagnostics even if the message
  // text cannot be formatted.
  ctx->cb.print(ctx, "%s bad size 0x%08lx\n", who, static_cast<unsigned long>(size));
  const kgearg a = kgenum(size);
  kgesinv(ctx, nullptr, "KGHALO2", {&a, 1});
}

// First fit in one bucket.
byte* search(kghds* ds, int b, std::size_t minch) {
  // Chunks in one bucket vary in size, so each is compared against minch rather than taken
  // blindly.
  kghfl& f = ds->fl[static_cast<std::size_t>(b)];
  for (kghlnk* l = f.head.next; l != &f.head; l = l->next)
    if (csize(hdr(fromlnk(l))) >= minch) return fromlnk(l);
  return nullptr;
}

byte* find(kghds* ds, std::size_t minch, std::size_t prefch) {
  // Tries the preferred size's bucket first; then scans upward from minch's bucket, or from the
  // bucket after pb when minch equals prefch, skipping pb since it was already searched.
  int pb = bucketof(ds, prefch);
  if (byte* c = search(ds, pb, minch)) return c;
  int start = minch == prefch ? pb + 1 : bucketof(ds, minch);
  for (int b = start; b < ds->nbkt; ++b)
    if (b != pb)
      if (byte* c = search(ds, b, minch)) return c;
  return nullptr;
}

// A new extent holding one free chunk of at least chunk bytes (not on a list);
// null when the upstream resource has no memory.
byte* newext(kgectx* ctx, kghds* ds, std::size_t chunk) {
  // ds->extsz includes the extent header, so std is the payload of a standard extent; a larger
  // request gets an extent of exactly its size.
  std::size_t std = ds->extsz - KGHEXTHDR;
  std::size_t payload = std::max(std, chunk);
  byte* mem;
  if (ds->parent) {
    mem = static_cast<byte*>(kghalf(ctx, ds->parent, payload + KGHEXTHDR, ds->name));
    // The extent sits in a freeable chunk of the parent; writing ds into that chunk's sub-heap
    // word is what lets the parent's dump list this sub-heap.
    putw(mem - kghacsiz[KGHCFRE], 24, ds);  // the parent's chunk holds a sub-heap
  } else {
    try {
      mem = static_cast<byte*>(ds->upstream->allocate(payload + KGHEXTHDR, KGHUNIT));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  auto* ext = reinterpret_cast<kghext*>(mem);
  ext->next = ds->ext;
  ext->ds = ds;
  ext->size = payload;
  ext->spare = 0;
  ds->ext = ext;
  byte* c = mem + KGHEXTHDR;
  // The single chunk fills the whole extent, so it is marked last; JEXT marks an extent larger
  // than standard.
  sethdr(c, mkhdr(payload, KGHKFREE, KGHLAST | (payload > std ? KGHJEXT : 0)));
  setprev(c, nullptr);
  return c;
}

void giveback(kgectx* ctx, kghds* ds, kghext* ext) {
  // Returns the extent to where newext took it from, with the same size and alignment for the
  // upstream resource.
  if (ds->parent)
    kghfrf(ctx, ds->parent, ext);
  else
    ds->upstream->deallocate(ext, ext->size + KGHEXTHDR, KGHUNIT);
}

// Cuts a free chunk (off its list) to want bytes; the rest goes back free.
void take(kghds* ds, byte* c, std::size_t want) {
  // The chunk must already be off its free list; the remainder is filed, but c itself is not.
  std::uint32_t h = hdr(c);
  std::size_t size = csize(h);
  assert(want <= size && want % KGHUNIT == 0);  // else the rest would overlap what follows
  // A remainder smaller than a minimum chunk cannot carry a header, so the caller keeps the whole
  // chunk; e.g. size 1024 and want 1008 leaves 16 and nothing is cut.
  if (size - want < KGHMINCH) return;
  byte* rest = c + want;
  sethdr(rest, mkhdr(size - want, KGHKFREE, h));
  setprev(rest, c);
  // The chunk after the remainder must now point back to the remainder, not to c.
  if (!(h & KGHLAST)) setprev(rest + (size - want), rest);
  sethdr(c, mkhdr(want, ckind(h), h & ~KGHLAST));
  freelist(ds, rest);
}

// The unused tail of the current permanent chunk, cut off as a chunk of its
// own when it holds at least need bytes; the permanent chunk keeps what it carved.
byte* permtail(kghds* ds, std::size_t need) {
  byte* p = ds->perm;
  if (!p) return nullptr;
  std::uint32_t h = hdr(p);
  // Offset 16 of a permanent chunk counts the bytes handed out past its 32-byte header.
  std::size_t used = 32 + getw<std::size_t>(p, 16), size = csize(h);
  if (size - used < std::max(need, KGHMINCH)) return nullptr;
  byte* t = p + used;
  sethdr(t, mkhdr(size - used, KGHKFREE, h));
  setprev(t, p);
  if (!(h & KGHLAST)) setprev(t + (size - used), t);
  sethdr(p, mkhdr(used, KGHKPRM, h & ~KGHLAST));
  return t;
}

// A free chunk of at least minch (preferably prefch) bytes, off its list and cut.
byte* obtain(kgectx* ctx, kghds* ds, std::size_t minch, std::size_t prefch, std::size_t req,
             const char* comment) {
  // Chunks from permtail and newext are on no list, so only a chunk from find needs flrem.
  byte* c = find(ds, minch, prefch);
  if (c)
    flrem(c);
  else if (!(c = permtail(ds, minch)) && !(c = newext(ctx, ds, prefch)))
    kghnospc(ctx, ds, req, comment);
  // May hand back more than prefch only when the leftover would be under KGHMINCH.
  take(ds, c, std::min(csize(hdr(c)), prefch));
  return c;
}

void* permalloc(kgectx* ctx, kghds* ds, std::size_t size, const char* comment) {
  // Permanent chunk layout: 32-byte header, offset 16 the bytes handed out, offset 24 the previous
  // permanent chunk, forming the chain the dump walks.
  constexpr std::size_t hs = 32;
  if (size > KGHMAXCH - hs) badsize(ctx, "kghalp", size);
  std::size_t need = round16(std::max<std::size_t>(size, 1));
  byte* p = ds->perm;
  // A fresh chunk is needed when there is none yet or the rounded request no longer fits after the
  // carved bytes; e.g. size 40 needs 48 bytes.
  if (!p || getw<std::size_t>(p, 16) + need > csize(hdr(p)) - hs) {
    // For need 48 this asks for max(80, 512) = 512 bytes, as both minimum and preference.
    std::size_t ch = std::max(need + hs, kPermMin);
    p = obtain(ctx, ds, ch, ch, size, comment);
    sethdr(p, mkhdr(csize(hdr(p)), KGHKPRM, hdr(p)));
    putw<std::size_t>(p, 16, 0);
    // The old permanent chunk stays allocated and is only chained; its unused tail may still be
    // cut off later by permtail.
    putw(p, 24, ds->perm);
    ds->perm = p;
  }
  std::size_t alo = getw<std::size_t>(p, 16);
  // The carved piece must stay inside the permanent chunk, or the next chunk's
  // header is handed out as memory.
  assert(alo + need + hs <= csize(hdr(p)));
  putw(p, 16, alo + need);
  return p + hs + alo;
}

void markunlink(kghds* ds, byte* c) {
  // Mark chunks form a doubly linked list through offsets 16 (previous) and 24 (next).
  byte* prv = getw<byte*>(c, 16);
  byte* nxt = getw<byte*>(c, 24);
  if (nxt) putw(nxt, 16, prv);
  if (prv) {
    putw(prv, 24, nxt);
    return;
  }
  // A chunk with no previous one is some mark's first, so that mark's head moves on to the next
  // chunk.
  for (kghmark* m = ds->marks; m; m = m->prev)
    if (m->first == c) m->first = nxt;
}

// Where an allocated chunk keeps its guard word: the requested size + 1 when
// the chunk was allocated with guard space, else 0.
std::size_t guardoff(std::uint32_t kind) {
  return kind == KGHKRCR ? 20 : 4;
}
std::size_t hdrsize(std::uint32_t kind) {
  // Recreatable chunks have their own header size; every other kind is measured with the freeable
  // one.
  return kghacsiz[kind == KGHKRCR ? KGHCRCR : KGHCFRE];
}

// Whether the bytes after the requested size still hold the guard pattern.
bool guardok(const byte* c) {
  // Only freeable, mark and recreatable chunks carry a guard word; other kinds always pass.
  std::uint32_t h = hdr(c), k = ckind(h);
  if (k != KGHKFRE && k != KGHKMRK && k != KGHKRCR) return true;
  auto v = getw<std::uint32_t>(c, guardoff(k));
  if (v == 0) return true;
  // The stored word is the requested size plus 1, so from is the first byte after the user's data;
  // e.g. header 32 and request 100 store 101, and the pattern is checked from byte 132 to the
  // chunk end.
  std::size_t from = hdrsize(k) + v - 1;
  if (from > csize(h)) return false;
  for (std::size_t i = from; i < csize(h); ++i)
    if (c[i] != KGHGUARDBYTE) return false;
  return true;
}

// Validates a chunk header that is about to be freed.
void checkfree(kgectx* ctx, kghds* ds, byte* c) {
  // Each failure goes to kgherror, which dumps and signals, so the checks run in order and the
  // first one that fails ends the free.
  std::uint32_t h = hdr(c);
  if ((h & 3) != KGHMAGIC) kgherror(ctx, ds, KGHEMAGIC, c);
  std::uint32_t k = ckind(h);
  if (!validkind(k)) kgherror(ctx, ds, KGHEKIND, c);
  // A valid kind that is not an allocated one means a free or permanent chunk is being freed,
  // counted as a double free.
  if (k != KGHKFRE && k != KGHKMRK && k != KGHKRCR) kgherror(ctx, ds, KGHEDBL, c);
  std::size_t s = csize(h);
  if (s < KGHMINCH || s % KGHUNIT) kgherror(ctx, ds, KGHESIZE, c);
  if (!guardok(c)) kgherror(ctx, ds, KGHEGUARD, c);
}

// Frees a validated chunk: merges with free neighbours and files it.
void release(kgectx* ctx, kghds* ds, byte* c) {
  // A mark chunk must leave its mark's list before its words at 16 and 24 become the free-list
  // link.
  std::uint32_t h = hdr(c);
  if (ckind(h) == KGHKMRK) markunlink(ds, c);
  h = mkhdr(csize(h), KGHKFREE, h);
  if (byte* p = prevof(c)) {
    std::uint32_t hp = hdr(p);
    if ((hp & 3) != KGHMAGIC) kgherror(ctx, ds, KGHEMAGIC, p);
    if (ckind(hp) == KGHKFREE) {
      // Merging across a change of the RSV flag is refused and reported as a heap error.
      if ((hp ^ h) & KGHRSV) kgherror(ctx, ds, KGHERSV, p);
      flrem(p);
      // The merged chunk takes the earlier chunk's JEXT and RSV and the later chunk's LAST; e.g.
      // free 256 before a freed 512 gives one free chunk of 768 starting at the earlier one.
      h = mkhdr(csize(hp) + csize(h), KGHKFREE, (hp & (KGHJEXT | KGHRSV)) | (h & KGHLAST));
      c = p;
    }
  }
  if (!(h & KGHLAST)) {
    byte* n = c + csize(h);
    std::uint32_t hn = hdr(n);
    if ((hn & 3) != KGHMAGIC) kgherror(ctx, ds, KGHEMAGIC, n);
    if (ckind(hn) == KGHKFREE) {
      if ((hn ^ h) & KGHRSV) kgherror(ctx, ds, KGHERSV, n);
      flrem(n);
      h = mkhdr(csize(h) + csize(hn), KGHKFREE, (h & (KGHJEXT | KGHRSV)) | (hn & KGHLAST));
    }
  }
  sethdr(c, h);
  // After merging, the chunk that follows must point back to the merged chunk's start.
  if (!(h & KGHLAST)) setprev(c + csize(h), c);
  // No previous chunk and the last flag mean the chunk covers its entire extent; the extent is
  // returned and the chunk never enters a list.
  if (!prevof(c) && (h & KGHLAST)) {
    // The whole extent is free: hand it back.
    auto* ext = reinterpret_cast<kghext*>(c - KGHEXTHDR);
    for (kghext** pp = &ds->ext; *pp; pp = &(*pp)->next)
      if (*pp == ext) {
        *pp = ext->next;
        giveback(ctx, ds, ext);
        return;
      }
  }
  freelist(ds, c);
}

// The most free chunks the heap's extents can hold.
std::size_t maxfree(const kghds* ds) {
  // Each chunk is at least KGHMINCH bytes, so this bounds how many chunks all lists together can
  // hold; walks stop there instead of looping on a cycle.
  std::size_t total = 0;
  for (const kghext* e = ds->ext; e; e = e->next) total += e->size;
  return total / KGHMINCH;
}

void chunkline(kgectx* ctx, kghds* ds, byte* c);

void subheaplines(kgectx* ctx, kghds* ds, const kghds* sub) {
  // Each check prints a line and stops, so a damaged sub-heap descriptor is not followed further.
  if (sub->parent != ds) {
    ctx->cb.print(ctx, "ERROR, BAD SUBHEAP DESCRIPTOR (%lx)\n", ul(sub));
    return;
  }
  if (sub->ext && sub->ext->ds != sub) {
    ctx->cb.print(ctx, "ERROR, BAD FIRST EXTENT (%lx)\n", ul(sub->ext));
    return;
  }
  long total = 0, count = 0;
  for (const kghext* e = sub->ext; e; e = e->next) total += static_cast<long>(e->size), ++count;
  ctx->cb.print(ctx, "     ds %8lx sz=%9ld ct=%9ld\n", ul(sub), total, count);
  for (const kghext* e = sub->ext; e; e = e->next) {
    ctx->cb.print(ctx, "        %8lx sz=%9d\n", ul(e), static_cast<int>(e->size));
    if (e->next && e->next->ds != sub) {
      ctx->cb.print(ctx, "ERROR, BAD NEXT EXTENT (%lx, %lx, %lx)\n", ul(e), ul(e->next),
                    ul(e->next->ds));
      return;
    }
  }
}

int commentlen(const char* s) {
  // Capped at 15 to match the 15-character comment field of the dump lines.
  return s ? static_cast<int>(strnlen(s, 15)) : 0;
}

void chunkline(kgectx* ctx, kghds* ds, byte* c) {
  std::uint32_t h = hdr(c);
  // R- is shown for reserved chunks, J- for chunks with the JEXT flag, and RSV wins when both are
  // set.
  ctx->cb.print(ctx, "  Chunk %8lx sz=%9ld  %s", ul(c), static_cast<long>(csize(h)),
                (h & KGHRSV)    ? "R-"
                : (h & KGHJEXT) ? "J-"
                                : "  ");
  switch (ckind(h)) {
    case KGHKFREE:
      ctx->cb.print(ctx, "free      \"               \"\n");
      break;
    case KGHKFRE: {
      const char* cm = getw<const char*>(c, 16);
      auto* sub = getw<const kghds*>(c, 24);
      if (!sub) {
        ctx->cb.print(ctx, "freeable  \"%-15.*s\"\n", commentlen(cm), cm ? cm : "");
        break;
      }
      ctx->cb.print(ctx, "freeable  \"%-15.*s\"  ds=%lx\n", commentlen(cm), cm ? cm : "", ul(sub));
      subheaplines(ctx, ds, sub);
      break;
    }
    case KGHKPRM:
      ctx->cb.print(ctx, "perm      \"perm           \"  alo=%ld\n",
                    static_cast<long>(getw<std::size_t>(c, 16)));
      break;
    case KGHKRCR: {
      const char* cm = getw<const char*>(c, 24);
      ctx->cb.print(ctx, "recreate  \"%-15.15s\"  latch=%lx\n", cm ? cm : "", 0ul);
      break;
    }
    default:
      // Mark chunks reach here; offsets 16 and 24 are their previous and next chunks in the mark
      // list.
      ctx->cb.print(ctx, "freeable assoc with mark prv=%lx nxt=%lx\n", ul(getw<byte*>(c, 16)),
                    ul(getw<byte*>(c, 24)));
      break;
  }
}

}  // namespace

void kghini(kgectx* ctx, kghds* ds, std::size_t extsz, kghds* parent, int alt, int het,
            std::span<const kghbkt> buckets, std::uint32_t flags, const char* name,
            std::pmr::memory_resource* upstream) {
  // Accepts 1 to KGHMAXBKT bucket descriptions; otherwise the internal error signals before the
  // descriptor is touched.
  if (buckets.empty() || buckets.size() > KGHMAXBKT) {
    const kgearg a = kgenum(buckets.size());
    hierr(ctx, KGHEBKT, {&a, 1});
  }
  std::array<std::size_t, KGHMAXBKT> sizes;
  std::size_t n = 0;
  for (const kghbkt& b : buckets) {
    if (b.cls < 1 || b.cls > 4) {
      const kgearg a = kgenum(static_cast<std::uint64_t>(b.cls));
      hierr(ctx, KGHECLS, {&a, 1});
    }
    // Bucket minimum is the rounded size plus the header size of the class; class 1 takes entry 4
    // of the header-size table.
    std::size_t s = round16(b.size) + kghacsiz[static_cast<std::size_t>(b.cls == 1 ? 4 : b.cls)];
    if (n == 0 || sizes[n - 1] != s) sizes[n++] = s;
  }
  // Sorting and removing duplicates give bucketof its ascending, unique minimums whatever order
  // the caller used.
  std::sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n));
  n = static_cast<std::size_t>(
      std::unique(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n)) - sizes.begin());
  *ds = kghds{};
  ds->parent = parent;
  // Extent size is at least 512, rounded to 16 and capped at KGHMAXCH, plus the extent header;
  // e.g. 1000 becomes 1008 + KGHEXTHDR.
  ds->extsz = std::min(round16(std::max<std::size_t>(extsz, 512)), KGHMAXCH) + KGHEXTHDR;
  ds->alt = alt;
  ds->het = het;
  ds->flg = (flags & KGHINIFLG2) ? 4 : 0;
  ds->nbkt = static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i) {
    ds->fl[i].minsz = sizes[i];
    flinit(ds->fl[i]);
  }
  // Only a top-level heap keeps an upstream resource; a sub-heap takes its extents from the
  // parent.
  ds->upstream = parent ? nullptr : (upstream ? upstream : std::pmr::new_delete_resource());
  std::snprintf(ds->name, KGHNAMEMAX + 1, "%s", name ? name : "");
}

void* kghalo(kgectx* ctx, kghds* ds, std::size_t minsz, std::size_t maxsz, std::size_t* granted,
             std::uint32_t flags, const char* comment) {
  // The class comes from three bits at KGHCLSHIFT; permanent chunks cannot have guard or alternate
  // flags and mark chunks cannot have the alternate flag.
  int cls = static_cast<int>((flags >> KGHCLSHIFT) & 7);
  if (cls < 1 || cls > 4 || (cls == KGHCPRM && (flags & (KGHFGUARD | KGHFALT))) ||
      (cls == KGHCMRK && (flags & KGHFALT))) {
    const kgearg a = kgenum(flags);
    hierr(ctx, KGHEFLG, {&a, 1});
  }
  // 0x7fffffff as maximum means an exact request, as kghalf and kghalp pass.
  if (maxsz == 0x7fffffff) maxsz = minsz;
  if (maxsz < minsz) {
    const kgearg a[] = {kgenum(minsz), kgenum(maxsz)};
    hierr(ctx, KGHEMINMAX, a);
  }
  if (cls == KGHCPRM) {
    // At debug level 4 and above (low three heap-flag bits) permanent requests become freeable
    // chunks, so the checks on free cover them too.
    if ((ctx->heapflags & 7) < 4) {
      void* p = permalloc(ctx, ds, minsz, comment);
      if (granted) *granted = round16(std::max<std::size_t>(minsz, 1));
      return p;
    }
    ds->flg |= 8;  // debugging: permanent memory as freeable chunks
    cls = KGHCFRE;
  }
  std::size_t hs = kghacsiz[static_cast<std::size_t>(cls)];
  // Guard space: the request is served exactly and the rest of the chunk,
  // at least 2 * KGHGUARD + 32 bytes, holds a pattern checked on free.
  bool guard = flags & KGHFGUARD;
  std::size_t extra = guard ? 2 * KGHGUARD + 32 : 0;
  if (guard) maxsz = minsz;
  if (minsz > KGHMAXCH - hs - extra) badsize(ctx, "kghalo", minsz);
  auto chsz = [&](std::size_t n) {
    return std::min(std::max(round16(std::min(n, KGHMAXCH)) + hs, KGHMINCH), KGHMAXCH);
  };
  // Sizes include the header and are held between KGHMINCH and KGHMAXCH; e.g. minsz 100 with a
  // 32-byte header gives 112 + 32 = 144.
  std::size_t minch = chsz(minsz + extra), prefch = chsz(maxsz + extra);
  byte* c = obtain(ctx, ds, minch, prefch, minsz, comment);
  std::uint32_t h = hdr(c);
  std::size_t size = csize(h);
  switch (cls) {
    case KGHCFRE:
      sethdr(c, mkhdr(size, KGHKFRE, h));
      putw(c, 16, comment);
      putw<kghds*>(c, 24, nullptr);
      break;
    case KGHCRCR: {
      std::uint32_t nh = mkhdr(size, KGHKRCR, h);
      sethdr(c, nh);
      putw<std::uint16_t>(c, 4, static_cast<std::uint16_t>(flags & 0xfff));
      putw<std::uint16_t>(c, 6, 0);
      putw<std::uint32_t>(c, 16, nh);
      putw(c, 24, comment);
      putw<kghlnk*>(c, 32, nullptr);
      putw<kghlnk*>(c, 40, nullptr);
      break;
    }
    default: {
      sethdr(c, mkhdr(size, KGHKMRK, h));
      kghmark* m = ds->marks;
      // The new mark chunk is pushed at the front of the newest mark's list; with no mark it joins
      // no list at all.
      byte* first = m ? m->first : nullptr;
      putw<byte*>(c, 16, nullptr);
      putw(c, 24, first);
      if (first) putw(first, 16, c);
      if (m) m->first = c;
      break;
    }
  }
  std::uint32_t k = ckind(hdr(c));
  // Stores minsz + 1 rather than minsz so that a zero-byte guarded request still differs from 0,
  // which means no guard.
  putw<std::uint32_t>(c, guardoff(k), guard ? static_cast<std::uint32_t>(minsz + 1) : 0);
  if (guard) std::memset(c + hs + minsz, static_cast<int>(KGHGUARDBYTE), size - hs - minsz);
  // A guarded request reports exactly minsz, since the bytes after it hold the pattern.
  if (granted) *granted = guard ? minsz : size - hs;
  return c + hs;
}

void* kghalf(kgectx* ctx, kghds* ds, std::size_t size, const char* comment) {
  // The request is checked against the freeable header here, before kghalo applies its own limit.
  if (size > KGHMAXCH - kghacsiz[KGHCFRE]) badsize(ctx, "kghalf", size);
  return kghalo(ctx, ds, size, 0x7fffffff, nullptr, KGHCFRE << KGHCLSHIFT, comment);
}

void* kghalp(kgectx* ctx, kghds* ds, std::size_t size, const char* comment) {
  // The 32 matches the permanent chunk header that permalloc adds.
  if (size > KGHMAXCH - 32) badsize(ctx, "kghalp", size);
  return kghalo(ctx, ds, size, 0x7fffffff, nullptr, KGHCPRM << KGHCLSHIFT, comment);
}

void kghfrf(kgectx* ctx, kghds* ds, void* ptr) {
  // Freeable and mark chunks share this header offset.
  byte* c = static_cast<byte*>(ptr) - kghacsiz[KGHCFRE];
  checkfree(ctx, ds, c);
  // A recreatable chunk is rejected here; kghfre is the path that accepts one.
  if (ckind(hdr(c)) == KGHKRCR) kgherror(ctx, ds, KGHEKIND, c);
  release(ctx, ds, c);
}

void kghfre(kgectx* ctx, kghds* ds, void* ptr) {
  byte* c = static_cast<byte*>(ptr) - kghacsiz[KGHCFRE];
  // The pointer is first read as an ordinary chunk; if that spot holds a magic header of the
  // recreatable kind, the real header is kghacsiz[KGHCRCR] below the pointer and is used only when
  // it equals that copy.
  std::uint32_t h = hdr(c);
  // A recreatable chunk keeps a copy of its header where the others have theirs.
  if ((h & 3) == KGHMAGIC && ckind(h) == KGHKRCR) {
    byte* r = static_cast<byte*>(ptr) - kghacsiz[KGHCRCR];
    if (hdr(r) == h) c = r;
  }
  checkfree(ctx, ds, c);
  release(ctx, ds, c);
}

void kghfrh(kgectx* ctx, kghds* ds) {
  // Every extent is returned whatever its chunks hold; permanent chunks, marks and lists are then
  // reset, since they pointed into those extents.
  while (kghext* e = ds->ext) {
    ds->ext = e->next;
    giveback(ctx, ds, e);
  }
  ds->perm = nullptr;
  ds->marks = nullptr;
  for (int b = 0; b < ds->nbkt; ++b) flinit(ds->fl[static_cast<std::size_t>(b)]);
}

void kghmrk(kgectx*, kghds* ds, kghmark* mark) {
  // Marks form a stack through prev, and new mark-class chunks go to the newest mark.
  mark->prev = ds->marks;
  mark->first = nullptr;
  ds->marks = mark;
}

void kghfrmrk(kgectx* ctx, kghds* ds, kghmark* mark) {
  bool found = false;
  // A mark not on this heap's stack is ignored.
  for (kghmark* m = ds->marks; m && !found; m = m->prev) found = m == mark;
  if (!found) return;
  while (true) {
    kghmark* m = ds->marks;
    // release calls markunlink, which moves m->first on, so this loop ends once the mark's list is
    // empty; marks newer than the given one are freed first, then the mark itself.
    while (byte* c = m->first) {
      checkfree(ctx, ds, c);
      release(ctx, ds, c);
    }
    ds->marks = m->prev;
    if (m == mark) break;
  }
}

void kghchk(kgectx* ctx, kghds* ds, const void* chunk) {
  auto* c = static_cast<byte*>(const_cast<void*>(chunk));
  // Checks one chunk in place: magic, size, kind, then either the free-list links or the guard
  // pattern.
  std::uint32_t h = hdr(c);
  if ((h & 3) != KGHMAGIC) kgherror(ctx, ds, KGHEMAGIC, c);
  std::size_t s = csize(h);
  if (s < KGHMINCH || s % KGHUNIT) kgherror(ctx, ds, KGHESIZE, c);
  if (!validkind(ckind(h))) kgherror(ctx, ds, KGHEKIND, c);
  if (ckind(h) == KGHKFREE) {
    kghlnk* l = lnk(c);
    if (!l->next || !l->prev || l->next->prev != l || l->prev->next != l)
      kgherror(ctx, ds, KGHELINK, c);
  } else if (!guardok(c)) {
    kgherror(ctx, ds, KGHEGUARD, c);
  }
}

void kghhchk(kgectx* ctx, kghds* ds) {
  // Walks every extent chunk by chunk, so overlapping or wrongly sized chunks are caught even when
  // no list reaches them.
  for (kghext* e = ds->ext; e; e = e->next) {
    if (e->ds != ds) kgherror(ctx, ds, KGHEDS, e);
    byte* c = reinterpret_cast<byte*>(e) + KGHEXTHDR;
    byte* end = c + e->size;
    byte* prev = nullptr;
    while (true) {
      kghchk(ctx, ds, c);
      if (prevof(c) != prev) kgherror(ctx, ds, KGHEPREV, c);
      std::uint32_t h = hdr(c);
      byte* next = c + csize(h);
      // The last flag must be set exactly on the chunk that ends at the extent end.
      if (next > end || ((h & KGHLAST) != 0) != (next == end)) kgherror(ctx, ds, KGHEEXT, c);
      if (h & KGHLAST) break;
      prev = c;
      c = next;
    }
  }
  // A list longer than the heap can hold chunks has a cycle.
  std::size_t bound = maxfree(ds);
  // Each link must point back to its neighbour and every listed chunk must be of the free kind.
  for (int b = 0; b < ds->nbkt; ++b) {
    kghfl& f = ds->fl[static_cast<std::size_t>(b)];
    std::size_t seen = 0;
    for (kghlnk* l = f.head.next; l != &f.head; l = l->next) {
      if (!l || !l->next || l->next->prev != l || ++seen > bound) kgherror(ctx, ds, KGHELINK, l);
      if (ckind(hdr(fromlnk(l))) != KGHKFREE) kgherror(ctx, ds, KGHENFREE, fromlnk(l));
    }
  }
}

void kgherror(kgectx* ctx, kghds* ds, std::uint32_t code, const void* addr) {
  // heaperr stops a second heap error raised while printing from starting another dump.
  if (!ctx->heaperr) {
    ctx->heaperr = true;
    auto pr = ctx->cb.print;
    pr(ctx, "********** Internal heap ERROR %d addr=0x%lx *********\n\n", static_cast<int>(code),
       ul(addr));
    pr(ctx, "***** Dump of memory around addr %p: \n", addr);
    // Only memory of the heap's own extents is shown, never beyond them.
    auto* a = static_cast<const byte*>(addr);
    for (kghext* e = ds->ext; e; e = e->next) {
      auto* lo = reinterpret_cast<const byte*>(e);
      const byte* hi = lo + KGHEXTHDR + e->size;
      if (a < lo || a >= hi) continue;
      // Starts up to 512 bytes before addr but not before the extent, aligned down to 16 from the
      // extent start; e.g. addr at lo+1000 dumps from lo+480 to lo+1064.
      const byte* from = a - std::min<std::ptrdiff_t>(512, a - lo);
      from = lo + ((from - lo) & ~static_cast<std::ptrdiff_t>(15));
      const byte* to = std::min(hi, a + 64);
      for (const byte* p = from; p + 16 <= to; p += 16)
        pr(ctx, "%lX %08X %08X %08X %08X\n", ul(p), getw<std::uint32_t>(p, 0),
           getw<std::uint32_t>(p, 4), getw<std::uint32_t>(p, 8), getw<std::uint32_t>(p, 12));
      break;
    }
    pr(ctx, "Recovery state: ds=%lx rtn=%lx *rtn=%lx szo=%d u4o=%d hdo=%d off=%d\n", ul(ds), 0ul,
       0ul, 0, 0, 0, 0);
    pr(ctx, " Szo:\n");
    pr(ctx, " UB4o:\n");
    pr(ctx, " Hdo:\n");
    pr(ctx, " Off:\n");
    // Cleared before signalling, since hierr never returns.
    ctx->heaperr = false;
  }
  const kgearg a = kgeptr(addr);
  hierr(ctx, code, {&a, 1});
}

void kghnospc(kgectx* ctx, kghds* ds, std::size_t size, const char* comment) {
  // Heap flag 8 runs the full check first, so a corrupted heap is reported as corruption rather
  // than as lack of space.
  if (ctx->heapflags & 8) kghhchk(ctx, ds);
  const kgearg a[] = {kgenum(size), kgetxt(comment ? comment : ds->name),
                      kgetxt(ctx->op ? ctx->op : "")};
  // The arguments are the requested size, the comment or else the heap name, and the operation in
  // progress; a configured out-of-memory number is signalled with them, else KGHNOMEM is recorded
  // and the fatal error follows with a dump.
  if (ctx->cb.nomem) kgesev(ctx, nullptr, ctx->cb.nomem, a);
  kgerev(ctx, nullptr, KGHNOMEM, a);
  kgefec(ctx, nullptr, 0, true);
}

void kghidmp(kgectx* ctx, kghds* ds) {
  auto pr = ctx->cb.print;
  pr(ctx, "\n******************************************************\n");
  // The name is printed at most 16 characters.
  pr(ctx, "HEAP DUMP heap name=\"%.*s\"  desc=0x%lx\n", 16, ds->name, ul(ds));
  pr(ctx, " extent sz=0x%lx alt=%d het=%d rec=%d flg=%d opc=%d\n",
     static_cast<unsigned long>(ds->extsz), ds->alt, ds->het, ds->rec, ds->flg, ds->opc);
  pr(ctx, " parent=%lx owner=%lx nex=%lx xsz=0x%lx\n", ul(ds->parent), ul(ds->owner), ul(ds->nex),
     static_cast<unsigned long>(ds->xsz));
  long total = 0;
  int n = 0;
  for (kghext* e = ds->ext; e; e = e->next, ++n) {
    pr(ctx, "EXTENT %d\n", n);
    if (e->ds != ds) {
      pr(ctx, "ERROR extent contains wrong ds %lx\n", ul(e->ds));
      continue;
    }
    byte* c = reinterpret_cast<byte*>(e) + KGHEXTHDR;
    byte* end = c + e->size;
    while (c < end) {
      std::uint32_t h = hdr(c);
      std::size_t s = csize(h);
      if ((h & 3) != KGHMAGIC) {
        pr(ctx, "ERROR, BAD MAGIC NUMBER (%lx)\n", static_cast<unsigned long>(h));
        break;
      }
      // A size that is too small, off the 16-byte grid or beyond the extent end would send the
      // walk outside the extent, so the dump of that extent stops.
      if (s < KGHMINCH || s % KGHUNIT || s > static_cast<std::size_t>(end - c)) {
        pr(ctx, "ERROR, BAD SIZE (%lx)\n", static_cast<unsigned long>(s));
        break;
      }
      if (!validkind(ckind(h))) {
        pr(ctx, "ERROR, BAD TYPE %lx\n", static_cast<unsigned long>(ckind(h)));
        break;
      }
      chunkline(ctx, ds, c);
      total += static_cast<long>(s);
      if (h & KGHLAST) break;
      c += s;
    }
  }
  pr(ctx, "Total heap size    =%9ld\n", total);
  pr(ctx, "FREE LISTS:\n");
  long fr = 0;
  std::size_t bound = maxfree(ds);
  for (int b = 0; b < ds->nbkt; ++b) {
    kghfl& f = ds->fl[static_cast<std::size_t>(b)];
    pr(ctx, " Bucket %d size=%u\n", b, static_cast<unsigned>(f.minsz));
    std::size_t seen = 0;
    // Stops at maxfree entries so a cyclic list cannot hang the dump.
    for (kghlnk* l = f.head.next; l && l != &f.head && seen++ < bound; l = l->next) {
      chunkline(ctx, ds, fromlnk(l));
      fr += static_cast<long>(csize(hdr(fromlnk(l))));
    }
  }
  pr(ctx, "Total free space   =%9ld\n", fr);
  pr(ctx, "UNPINNED RECREATABLE CHUNKS (lru first):\n");
  pr(ctx, "Unpinned space     =%9ld  rcr=%ld trn=%ld\n", 0L, static_cast<long>(ds->rcr),
     static_cast<long>(ds->trn));
  pr(ctx, "PERMANENT CHUNKS:\n");
  long perm = 0;
  // Offset 24 of each permanent chunk links to the one made before it.
  for (byte* p = ds->perm; p; p = getw<byte*>(p, 24)) {
    chunkline(ctx, ds, p);
    perm += static_cast<long>(csize(hdr(p)));
  }
  pr(ctx, "Permanent space    =%9ld\n", perm);
  if (ds->marks) {
    pr(ctx, "MARKS:\n");
    for (kghmark* m = ds->marks; m; m = m->prev) pr(ctx, " Mark %lx\n", ul(m));
  }
  pr(ctx, "******************************************************\n");
}

void kghdmp(kgectx* ctx, kghds* ds) {
  kghidmp(ctx, ds);
  // Flushes only when the callback table provides flush.
  if (ctx->cb.flush) ctx->cb.flush(ctx);
}

// ---- memory resource ----

namespace {
// Every bucket is of the freeable class, since the resource serves everything through kghalf.
constexpr kghbkt kPmrBuckets[] = {{0, KGHCFRE},    {32, KGHCFRE},   {64, KGHCFRE},
                                  {128, KGHCFRE},  {256, KGHCFRE},  {512, KGHCFRE},
                                  {1024, KGHCFRE}, {4096, KGHCFRE}, {16384, KGHCFRE}};
}

kghresource::kghresource(kgectx* ctx, const char* comment, const char* name, std::size_t extsz,
                         std::pmr::memory_resource* upstream)
    : ctx_(ctx), comment_(comment) {
  // Top-level heap with no alternate or heterogeneous setting and no init flags.
  kghini(ctx, &ds_, extsz, nullptr, 0, 0, kPmrBuckets, 0, name, upstream);
}

kghresource::kghresource(kgectx* ctx, kghds* parent, const char* comment, const char* name,
                         std::size_t extsz)
    : ctx_(ctx), comment_(comment) {
  kghini(ctx, &ds_, extsz, parent, 0, 0, kPmrBuckets, 0, name);
}

kghresource::~kghresource() {
  // Frees the whole heap, including memory never given back through deallocate.
  kghfrh(ctx_, &ds_);
}

void* kghresource::do_allocate(std::size_t bytes, std::size_t align) {
  // Over-aligned requests get align extra bytes, room to move the result up to the alignment and
  // store the chunk pointer before it.
  std::size_t extra = align > KGHUNIT ? align : 0;
  if (bytes > KGHMAXCH - kghacsiz[KGHCFRE] - extra) throw std::bad_alloc();
  void* p = nullptr;
  // The barrier keeps errors recorded before this call out of what the catch sees and out of
  // kgermsg.
  kgebarrier bar(ctx_);
  // KGEFRFATAL lets the fatal error of kghnospc stop at this frame, so a heap failure becomes
  // std::bad_alloc instead of unwinding the caller.
  std::uint32_t err = kgetry(
      ctx_, [&] { p = kghalf(ctx_, &ds_, bytes + extra, comment_); }, KGEFRFATAL);
  if (err) {
    kgermsg(ctx_);
    throw std::bad_alloc();
  }
  if (!extra) return p;
  // Over-aligned: the chunk's user address sits just below the aligned one.
  auto a = (reinterpret_cast<std::uintptr_t>(p) + sizeof(void*) + align - 1) & ~(align - 1);
  // Rounds p + 8 up to align and stores p just below; e.g. p 0x1010 and align 64 give 0x1040, with
  // p stored at 0x1038.
  std::memcpy(reinterpret_cast<void*>(a - sizeof(void*)), &p, sizeof p);
  return reinterpret_cast<void*>(a);
}

void kghresource::do_deallocate(void* p, std::size_t, std::size_t align) {
  // Over-aligned pointers are mapped back to the chunk pointer stored below them before freeing.
  if (align > KGHUNIT) std::memcpy(&p, static_cast<byte*>(p) - sizeof(void*), sizeof p);
  kghfrf(ctx_, &ds_, p);
}
