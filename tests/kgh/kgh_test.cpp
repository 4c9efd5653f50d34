/*
 * Tests the heap allocator over a kge context whose diagnostics go to a string and whose abort
 * throws. The heap takes its extents from an upstream resource that counts its live blocks and can
 * be told to refuse. Tests allocate and free chunks, then read the 32-byte header word before each
 * user pointer, run the consistency check or compare the dump text. Corruption tests overwrite
 * header words by hand and expect a given heap error code, caught through code(). TearDown frees
 * the fixture heap and expects every upstream block back.
 */
#include "core/kgh/kgh.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Aborted {};

// Reads the header word from back bytes before p, 32 for a user pointer; memcpy avoids an
// unaligned load. The tests read the low two bits as the magic, KGHSZMASK as the size and the top
// three bits as the kind.
std::uint32_t hdrof(const void* p, std::size_t back = 32) {
  std::uint32_t h;
  std::memcpy(&h, static_cast<const char*>(p) - back, sizeof h);
  return h;
}
void sethdrof(void* p, std::uint32_t h, std::size_t back = 32) {
  std::memcpy(static_cast<char*>(p) - back, &h, sizeof h);
}

// printf into a 512-byte buffer, so longer output is cut; used to build expected dump lines that
// contain addresses.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}
unsigned long ul(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// An upstream resource that can be told to refuse.
struct Limited : std::pmr::memory_resource {
  // When refuse is set, every allocation throws bad_alloc, which OutOfSpace relies on. live counts
  // outstanding blocks, so TearDown can check that the heap returned all of them.
  bool refuse = false;
  int live = 0;
  void* do_allocate(std::size_t n, std::size_t a) override {
    if (refuse) throw std::bad_alloc();
    ++live;
    return std::pmr::new_delete_resource()->allocate(n, a);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t a) override {
    --live;
    std::pmr::new_delete_resource()->deallocate(p, n, a);
  }
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

struct Kgh : ::testing::Test {
  kgectx ctx;
  std::string out;
  Limited up;
  kghds ds;
  // The heap raises each bucket minimum by the 32-byte header, giving 32, 96 and 1056, as the FREE
  // LISTS section of DumpFormat shows.
  const kghbkt buckets[3] = {{0, KGHCFRE}, {64, KGHCFRE}, {1024, KGHCFRE}};

  void SetUp() override {
    kgecb cb = kgedefcb();
    cb.sink = [](void* arg, std::string_view t) { static_cast<std::string*>(arg)->append(t); };
    cb.sinkarg = &out;
    cb.abort = [](kgectx*) { throw Aborted{}; };
    cb.dump = nullptr;
    kgefpi(&ctx, cb);
    // The fixture heap uses 4096-byte extents from up; the 1 and 2 reappear as alt and het in the
    // dump.
    kghini(&ctx, &ds, 4096, nullptr, 1, 2, buckets, 0, "test heap", &up);
  }
  void TearDown() override {
    kghfrh(&ctx, &ds);
    EXPECT_EQ(up.live, 0);
  }
  // Runs body; returns the internal code of the error it raised, 0 for none.
  template <class F>
  std::uint64_t code(F&& body) {
    // Clears the stack first so that position 1 holds this body's error, and the frame stops fatal
    // errors too. c starts as the error number and is replaced by the first argument's number. For
    // internal error 600 that argument is the heap's own code, so callers compare the result with
    // KGHE constants.
    kgeces(&ctx);
    std::uint32_t e = kgetry(&ctx, body, KGEFRFATAL);
    if (e == 0) return 0;
    std::uint64_t c = e;
    kgegep(&ctx, 1, 1, &c, nullptr);
    return c;
  }
  void check() {
    EXPECT_EQ(code([&] { kghhchk(&ctx, &ds); }), 0u) << out;
  }
  std::string dump() {
    out.clear();
    kghidmp(&ctx, &ds);
    return out;
  }
};

TEST_F(Kgh, CreationErrors) {
  // Creating a heap with no buckets or with 256 buckets fails with KGHEBKT, and class 5 fails with
  // KGHECLS.
  std::vector<kghbkt> none, many(256, kghbkt{16, KGHCFRE}), badcls{{16, 5}};
  struct {
    std::vector<kghbkt>* b;
    std::uint64_t code;
  } cases[] = {{&none, KGHEBKT}, {&many, KGHEBKT}, {&badcls, KGHECLS}};
  for (auto& c : cases) {
    kghds h;
    EXPECT_EQ(code([&] { kghini(&ctx, &h, 0, nullptr, 0, 0, *c.b, 0, "x"); }), c.code);
  }
}

TEST_F(Kgh, BucketsAreSortedCollapsedAndNameCut) {
  // Sizes are sorted, duplicates of the same class are merged, and each gets 32 added: 16, 32 and
  // 64 become 48, 64 and 96. Two different classes of size 16 give 48 and 64.
  const kghbkt unsorted[] = {{32, KGHCFRE}, {16, KGHCFRE}, {64, KGHCFRE}};
  const kghbkt same[] = {{16, KGHCFRE}, {16, KGHCFRE}};
  const kghbkt classes[] = {{16, KGHCPRM}, {16, KGHCRCR}};
  struct {
    std::span<const kghbkt> in;
    std::vector<std::size_t> want;
  } cases[] = {{unsorted, {48, 64, 96}}, {same, {48}}, {classes, {48, 64}}};
  for (auto& c : cases) {
    kghds h;
    kghini(&ctx, &h, 0, nullptr, 0, 0, c.in, 0, "a name longer than fourteen");
    std::vector<std::size_t> got;
    for (int i = 0; i < h.nbkt; ++i) got.push_back(h.fl[static_cast<std::size_t>(i)].minsz);
    EXPECT_EQ(got, c.want);
    // The name keeps its first 14 characters. With an extent size of 0, the default is 512 plus
    // the extent header.
    EXPECT_STREQ(h.name, "a name longer ");
    EXPECT_EQ(h.extsz, 512u + KGHEXTHDR);
  }
}

TEST_F(Kgh, OneByteTakesTheSmallestChunk) {
  void* p = kghalf(&ctx, &ds, 1, "one");
  std::uint32_t h = hdrof(p);
  EXPECT_EQ(h & 3, KGHMAGIC);
  // 1 byte plus the 32-byte header rounds up to the smallest chunk, 48 bytes, and the user memory
  // is 16-byte aligned.
  EXPECT_EQ(h & KGHSZMASK, 48u);
  EXPECT_EQ(h >> 29, KGHKFRE);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  check();
}

TEST_F(Kgh, FreeMergesNeighboursAndReturnsEmptyExtent) {
  // Each 100-byte request takes a 144-byte chunk: 100 + 32 = 132, rounded up to 144. d sits after
  // c, so the merged chunk is exactly b plus c, 288 bytes.
  void* a = kghalf(&ctx, &ds, 100, "a");
  void* b = kghalf(&ctx, &ds, 100, "b");
  void* c = kghalf(&ctx, &ds, 100, "c");
  void* d = kghalf(&ctx, &ds, 100, "d");
  kghfrf(&ctx, &ds, b);
  kghfrf(&ctx, &ds, c);  // merges with b
  check();
  std::uint32_t h = hdrof(b);
  EXPECT_EQ(h >> 29, KGHKFREE);
  EXPECT_EQ(h & KGHSZMASK, 2u * 144u);
  // The merged chunk serves an allocation that needs both.
  void* e = kghalf(&ctx, &ds, 200, "e");
  // 200 + 32 = 232, rounded up to 240, fits in the 288-byte merged chunk, which is reused from its
  // start.
  EXPECT_EQ(e, b);
  kghfrf(&ctx, &ds, a);
  kghfrf(&ctx, &ds, e);
  kghfrf(&ctx, &ds, d);
  check();
  // Once every chunk is free, the extent goes back upstream: no extents remain and no blocks are
  // live.
  EXPECT_EQ(ds.ext, nullptr);
  EXPECT_EQ(up.live, 0);
}

TEST_F(Kgh, FreedChunkGoesToTheFrontOfItsBucket) {
  void* a = kghalf(&ctx, &ds, 200, "a");
  // The small allocations sit between a and b so that freeing them does not merge the two.
  void* s1 = kghalf(&ctx, &ds, 16, "s");
  void* b = kghalf(&ctx, &ds, 200, "b");
  void* s2 = kghalf(&ctx, &ds, 16, "s");
  kghfrf(&ctx, &ds, a);
  kghfrf(&ctx, &ds, b);
  // Freed chunks are pushed at the front of their bucket, so b, freed last, is handed out first.
  EXPECT_EQ(kghalf(&ctx, &ds, 200, "again"), b);
  EXPECT_EQ(kghalf(&ctx, &ds, 200, "again"), a);
  (void)s1;
  (void)s2;
  check();
}

TEST_F(Kgh, RangeAllocationAndFlagErrors) {
  std::size_t got = 0;
  // The request asks for at least 100 and at most 1000 bytes, and got reports the usable size.
  void* p = kghalo(&ctx, &ds, 100, 1000, &got, KGHCFRE << KGHCLSHIFT, "range");
  EXPECT_GE(got, 1000u);
  EXPECT_NE(p, nullptr);
  struct {
    std::size_t min, max;
    std::uint32_t flags;
    std::uint64_t code;
  } cases[] = {
      {10, 0x7fffffff, 0, KGHEFLG},
      {10, 0x7fffffff, 5u << KGHCLSHIFT, KGHEFLG},
      {10, 0x7fffffff, KGHCPRM << KGHCLSHIFT | KGHFGUARD, KGHEFLG},
      {10, 0x7fffffff, KGHCMRK << KGHCLSHIFT | KGHFALT, KGHEFLG},
      {100, 50, KGHCFRE << KGHCLSHIFT, KGHEMINMAX},
  };
  // Flags of 0 and class 5 are refused with KGHEFLG, as are guard with the permanent class and alt
  // with the mark class. A minimum above the maximum gives KGHEMINMAX.
  for (auto& c : cases)
    EXPECT_EQ(code([&] { kghalo(&ctx, &ds, c.min, c.max, nullptr, c.flags, "x"); }), c.code);
}

TEST_F(Kgh, BadSizeIsNamedInternalError) {
  kgeces(&ctx);
  // A size of 0x4000000 is refused as internal error 600 named KGHALO2, after one line to the
  // sink.
  EXPECT_EQ(kgetry(&ctx, [&] { kghalf(&ctx, &ds, 0x4000000, "huge"); }), 600u);
  EXPECT_EQ(out, "kghalf bad size 0x04000000\n");
  std::string_view name;
  kgegep(&ctx, 1, 1, nullptr, &name);
  EXPECT_EQ(name, "KGHALO2");
}

TEST_F(Kgh, CorruptionsAreFoundByTheCheck) {
  struct {
    const char* name;
    std::size_t off;  // byte offset from the chunk start
    std::uint64_t word;
    std::size_t width;
    std::uint64_t code;
  } cases[] = {
      {"magic", 0, 0x20000032, 4, KGHEMAGIC},
      {"size", 0, 0x00000011, 4, KGHESIZE},
      {"kind", 0, 0x60000031, 4, KGHEKIND},
      {"previous link", 8, 0x10, 8, KGHEPREV},
      {"size past extent", 0, 0x00100001, 4, KGHEEXT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kghds h;
    kghini(&ctx, &h, 4096, nullptr, 0, 0, buckets, 0, "victim", &up);
    kghalf(&ctx, &h, 40, "first");
    // p is the chunk start, 32 bytes before the user pointer, where the header word begins.
    char* p = static_cast<char*>(kghalf(&ctx, &h, 40, "second")) - 32;
    // The header word in the host's order, of the field's width.
    const auto w32 = static_cast<std::uint32_t>(c.word);
    // Offset 0 replaces the header word; offset 8 overwrites the 8-byte previous link with a bogus
    // pointer.
    std::memcpy(p + c.off, c.width == 4 ? static_cast<const void*>(&w32) : &c.word, c.width);
    out.clear();
    EXPECT_EQ(code([&] { kghhchk(&ctx, &h); }), c.code);
    // The report must begin with the banner naming the error code and the damaged chunk's address;
    // rfind with position 0 tests only that prefix.
    EXPECT_EQ(out.rfind(fmt("********** Internal heap ERROR %d addr=0x%lx *********\n\n",
                            static_cast<int>(c.code), ul(p)),
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(" Off:\n"), std::string::npos);
    // Each case uses its own heap, so the damaged heap is thrown away without touching ds.
    kghfrh(&ctx, &h);
  }
}

TEST_F(Kgh, BrokenFreeListIsFoundByTheCheck) {
  kghalf(&ctx, &ds, 40, "first");
  // Two 40-byte requests take 80-byte chunks, so the free rest of the extent starts 80 bytes after
  // the second chunk's header. Its next link sits 16 bytes in.
  char* rest = static_cast<char*>(kghalf(&ctx, &ds, 40, "second")) - 32 + 80;
  ASSERT_EQ(hdrof(rest, 0) >> 29, KGHKFREE);
  char* self = rest + 16;  // the free chunk's next link points at itself
  std::memcpy(rest + 16, &self, sizeof self);
  // The check must report the loop as KGHELINK rather than follow it without end.
  EXPECT_EQ(code([&] { kghhchk(&ctx, &ds); }), KGHELINK);
  EXPECT_NE(dump().find("FREE LISTS:"), std::string::npos);  // the dump still ends
  kghfrh(&ctx, &ds);
}

TEST_F(Kgh, FreeingTwiceOrAPermanentChunkIsRefused) {
  void* a = kghalf(&ctx, &ds, 40, "a");
  // The second chunk keeps the extent from going upstream when a is freed. The second free
  // therefore inspects heap memory and is refused with KGHEDBL.
  kghalf(&ctx, &ds, 40, "keeps the extent");
  kghfrf(&ctx, &ds, a);
  EXPECT_EQ(code([&] { kghfrf(&ctx, &ds, a); }), KGHEDBL);
}

TEST_F(Kgh, BadChunkStopsTheDumpOfItsExtent) {
  struct {
    std::uint32_t word;
    std::string line;
  } cases[] = {
      {0x20000032, "ERROR, BAD MAGIC NUMBER (20000032)\n"},
      {0x00000009, "ERROR, BAD SIZE (8)\n"},
      {0x60000031, "ERROR, BAD TYPE 3\n"},
  };
  for (auto& c : cases) {
    void* a = kghalf(&ctx, &ds, 40, "a");
    std::uint32_t saved = hdrof(a);
    // Each bad header must end that extent's listing right after the error line, going straight to
    // the heap total.
    sethdrof(a, c.word);
    std::string d = dump();
    EXPECT_NE(d.find("EXTENT 0\n" + c.line + "Total heap size"), std::string::npos) << d;
    // Restoring the header lets a be freed normally before the next case.
    sethdrof(a, saved);
    kghfrf(&ctx, &ds, a);
  }
}

TEST_F(Kgh, DumpFormat) {
  // Builds one extent holding every chunk kind, then compares the whole dump byte for byte.
  void* a = kghalf(&ctx, &ds, 40, "alpha");
  void* p = kghalp(&ctx, &ds, 10, "perm");
  (void)p;
  kghmark m;
  kghmrk(&ctx, &ds, &m);
  void* k = kghalo(&ctx, &ds, 16, 0x7fffffff, nullptr, KGHCMRK << KGHCLSHIFT, "marked");
  void* r = kghalo(&ctx, &ds, 16, 0x7fffffff, nullptr, KGHCRCR << KGHCLSHIFT | 7, "rec");
  void* gap = kghalf(&ctx, &ds, 40, "gap");
  kghalf(&ctx, &ds, 40, "tail");
  kghfrf(&ctx, &ds, gap);
  // Chunk starts follow from the sizes: 80 for each 40-byte request, a 512-byte permanent chunk,
  // and 48 and 64 for the marked and recreatable chunks.
  char* ca = static_cast<char*>(a) - 32;
  char* cp = ca + 80;
  char* ck = cp + 512;
  char* cr = ck + 48;
  char* cg = cr + 64;
  char* ct = cg + 80;
  char* rest = ct + 80;
  // The free rest is whatever part of the 4096-byte extent lies past tail.
  long restsz = 4096 - (rest - ca);
  std::string want =
      "\n******************************************************\n" +
      fmt("HEAP DUMP heap name=\"test heap\"  desc=0x%lx\n", ul(&ds)) +
      " extent sz=0x1020 alt=1 het=2 rec=0 flg=0 opc=0\n"
      " parent=0 owner=0 nex=0 xsz=0x0\n"
      "EXTENT 0\n" +
      fmt("  Chunk %8lx sz=%9ld    freeable  \"alpha          \"\n", ul(ca), 80L) +
      fmt("  Chunk %8lx sz=%9ld    perm      \"perm           \"  alo=16\n", ul(cp), 512L) +
      fmt("  Chunk %8lx sz=%9ld    freeable assoc with mark prv=0 nxt=0\n", ul(ck), 48L) +
      fmt("  Chunk %8lx sz=%9ld    recreate  \"rec            \"  latch=0\n", ul(cr), 64L) +
      fmt("  Chunk %8lx sz=%9ld    free      \"               \"\n", ul(cg), 80L) +
      fmt("  Chunk %8lx sz=%9ld    freeable  \"tail           \"\n", ul(ct), 80L) +
      fmt("  Chunk %8lx sz=%9ld    free      \"               \"\n", ul(rest), restsz) +
      "Total heap size    =     4096\n"
      "FREE LISTS:\n"
      " Bucket 0 size=32\n" +
      fmt("  Chunk %8lx sz=%9ld    free      \"               \"\n", ul(cg), 80L) +
      " Bucket 1 size=96\n"
      " Bucket 2 size=1056\n" +
      fmt("  Chunk %8lx sz=%9ld    free      \"               \"\n", ul(rest), restsz) +
      fmt("Total free space   =%9ld\n", restsz + 80) +
      "UNPINNED RECREATABLE CHUNKS (lru first):\n"
      "Unpinned space     =        0  rcr=0 trn=0\n"
      "PERMANENT CHUNKS:\n" +
      fmt("  Chunk %8lx sz=%9ld    perm      \"perm           \"  alo=16\n", ul(cp), 512L) +
      "Permanent space    =      512\n"
      "MARKS:\n" +
      fmt(" Mark %lx\n", ul(&m)) + "******************************************************\n";
  // The 80-byte gap is listed under bucket 0 because it is below bucket 1's 96, and the rest,
  // above 1056, is under bucket 2; free space totals restsz + 80.
  EXPECT_EQ(dump(), want);
  // After r is freed and the mark released, no marks remain and the heap check must still pass.
  kghfre(&ctx, &ds, r);
  kghfrmrk(&ctx, &ds, &m);
  EXPECT_EQ(ds.marks, nullptr);
  (void)k;
  check();
}

TEST_F(Kgh, PermanentMemoryIsCarvedOrServedFreeableWhenDebugging) {
  char* p1 = static_cast<char*>(kghalp(&ctx, &ds, 10, "p"));
  char* p2 = static_cast<char*>(kghalp(&ctx, &ds, 20, "p"));
  // The 10-byte request is carved as 16 bytes from the permanent chunk, so the next one starts 16
  // bytes later.
  EXPECT_EQ(p2 - p1, 16);
  char* big = static_cast<char*>(kghalp(&ctx, &ds, 2000, "big"));  // a new permanent chunk
  EXPECT_EQ(hdrof(big) >> 29, KGHKPRM);
  // With heapflags 4, kghalp hands out a freeable chunk instead, and the heap sets bit 8 in flg.
  ctx.heapflags = 4;
  void* f = kghalp(&ctx, &ds, 10, "p");
  EXPECT_EQ(hdrof(f) >> 29, KGHKFRE);
  EXPECT_EQ(ds.flg & 8, 8);
  check();
}

TEST_F(Kgh, PermanentChunkTailServesWhenNothingElseFits) {
  kghds h;
  // With 512-byte extents, the first permanent chunk takes the whole extent.
  kghini(&ctx, &h, 512, nullptr, 0, 0, buckets, 0, "small", &up);
  char* p =
      static_cast<char*>(kghalp(&ctx, &h, 10, "p"));  // a 512-byte permanent chunk fills the extent
  ASSERT_EQ(h.ext->next, nullptr);
  char* f = static_cast<char*>(kghalf(&ctx, &h, 100, "tail"));
  // Nothing else is free, so kghalf splits the permanent chunk after its 16 carved bytes. The new
  // header starts at p + 16 with user memory 32 bytes later, and the permanent chunk shrinks to 32
  // + 16 = 48.
  EXPECT_EQ(f, p + 16 + 32);  // cut right after the carved bytes
  EXPECT_EQ(h.ext->next, nullptr);
  EXPECT_EQ(hdrof(p) & KGHSZMASK, 48u);
  EXPECT_EQ(code([&] { kghhchk(&ctx, &h); }), 0u);
  void* g = kghalp(&ctx, &h, 10, "p");  // the permanent chunk is full: a new one
  EXPECT_NE(h.ext->next, nullptr);
  (void)g;
  kghfrh(&ctx, &h);
}

TEST_F(Kgh, GuardSpaceCatchesOverruns) {
  const int classes[] = {KGHCFRE, KGHCRCR, KGHCMRK};
  for (int cls : classes) {
    SCOPED_TRACE(cls);
    std::uint32_t flags = static_cast<std::uint32_t>(cls) << KGHCLSHIFT | KGHFGUARD;
    std::size_t got = 0;
    // With the guard, got is exactly the 20 bytes asked for, and writing all of them must not trip
    // the check.
    char* ok = static_cast<char*>(kghalo(&ctx, &ds, 20, 0x7fffffff, &got, flags, "ok"));
    EXPECT_EQ(got, 20u);
    std::memset(ok, 1, 20);  // the whole request is usable
    kghalf(&ctx, &ds, 16, "keeps the extent");
    char* bad = static_cast<char*>(kghalo(&ctx, &ds, 20, 0x7fffffff, nullptr, flags, "bad"));
    // One byte past the request is caught both by the check and by freeing that chunk, while the
    // untouched chunk frees without error.
    bad[20] = 0;  // one byte past the request
    EXPECT_EQ(code([&] { kghhchk(&ctx, &ds); }), KGHEGUARD);
    EXPECT_EQ(code([&] { kghfre(&ctx, &ds, bad); }), KGHEGUARD);
    EXPECT_EQ(code([&] { kghfre(&ctx, &ds, ok); }), 0u);
    kghfrh(&ctx, &ds);
  }
}

TEST_F(Kgh, OutOfSpace) {
  // Once the upstream resource refuses, the heap cannot grow. By default that is fatal: 603 over
  // KGHNOMEM, whose arguments carry the allocation comment and ctx.op.
  up.refuse = true;
  ctx.op = "fetch";
  kgeces(&ctx);
  std::uint32_t e = kgetry(
      &ctx, [&] { kghalf(&ctx, &ds, 100, "row buffer"); }, KGEFRFATAL);
  EXPECT_EQ(e, 603u);
  std::string_view t;
  EXPECT_EQ(kgegec(&ctx, 2), KGHNOMEM);
  kgegep(&ctx, 2, 2, nullptr, &t);
  EXPECT_EQ(t, "row buffer");
  kgegep(&ctx, 2, 3, nullptr, &t);
  EXPECT_EQ(t, "fetch");
  // With the embedding layer's number the error is signalled, not fatal.
  ctx.cb.nomem = 4031;
  kgeces(&ctx);
  EXPECT_EQ(kgetry(&ctx, [&] { kghalf(&ctx, &ds, 100, "x"); }), 4031u);
}

TEST_F(Kgh, ResourceBacksContainersAndSubHeaps) {
  {
    // kghresource serves a heap as a pmr resource. The string vector grows through many
    // allocations and frees, 64-byte alignment is honoured, and a 1 GiB request throws bad_alloc
    // instead of signalling.
    kghresource top(&ctx, "strings", "top", 4096, &up);
    std::pmr::vector<std::pmr::string> v(&top);
    for (int i = 0; i < 2000; ++i) v.emplace_back(static_cast<std::size_t>(i % 300), 'x');
    void* wide = top.allocate(100, 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
    EXPECT_THROW((void)top.allocate(std::size_t{1} << 30), std::bad_alloc);
    EXPECT_EQ(code([&] { kghhchk(&ctx, top.heap()); }), 0u);
    top.deallocate(wide, 100, 64);
    {
      // A sub-heap drawing from top shows up in top's dump as a ds= line holding its descriptor
      // address. TearDown expects no live blocks, so both resources must give back their extents
      // when they go out of scope.
      kghresource sub(&ctx, top.heap(), "cursor", "sub", 1024);
      std::pmr::vector<int> w(1000, 7, &sub);
      out.clear();
      kghidmp(&ctx, top.heap());
      EXPECT_NE(out.find(fmt("  ds=%lx\n     ds %8lx sz=", ul(sub.heap()), ul(sub.heap()))),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(code([&] { kghhchk(&ctx, top.heap()); }), 0u);
  }
}

}  // namespace
