// kgh: the heap manager. It owns heap descriptors, their extents (taken from a
// parent heap or, for a top-level heap, from an upstream memory resource), the
// chunks cut from them, the size-bucketed free lists, permanent chunks and
// marks, the consistency checks and the text dump. Errors go to the error
// stack (kge) of the calling context. kghresource puts a heap behind a
// std::pmr::memory_resource so that library containers allocate from heaps.
//
// Layout on this 64-bit machine (all offsets in bytes, native byte order,
// sizes multiples of 16 so that every user area is 16-byte aligned):
//
// Chunk header word (first 4 bytes of every chunk, 4 bytes of padding follow):
//   bits 0-1 magic 01; bits 2-25 chunk size (mask 0x3fffffc); bit 26 chunk of a
//   large ("J") extent; bit 27 reserved area ("R"); bit 28 last chunk of its
//   extent; bits 29-31 kind: 0 freeable, 1 freeable bound to a mark,
//   2 permanent, 4 recreatable, 6 free.
//
//   offset  size  every chunk
//   0       4     header word
//   8       8     address of the previous chunk of the extent (0 for the first)
//   kind-specific, from offset 16:
//   freeable (class 2), header 32:      4 guard word (below), 16 comment pointer,
//                                       24 sub-heap descriptor
//   bound to a mark (class 4), hdr 32:  4 guard word, 16 previous, 24 next chunk on the
//                                       mark's list
//   recreatable (class 3), header 48:   4 comment index (2 bytes) and 6 state (2 bytes)
//                                       in the header's padding; 16 copy of the header
//                                       word (so the start is found from the user area),
//                                       20 guard word, 24 comment pointer, 32/40 list links
//   guard word (4 bytes): 0, or the requested size + 1 for a chunk allocated with
//   KGHFGUARD; every byte from the end of the request to the end of the chunk
//   then holds KGHGUARDBYTE, checked when the chunk is freed or checked.
//   permanent, header 32:               16 bytes carved ("alo"), 24 next permanent chunk
//   free:                               16 next, 24 previous link of its free list
// Extent: 32-byte header (next extent, descriptor, payload size, spare), then chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

#include "core/kge/kge.h"

// Chunk kinds (header bits 29-31).
enum : std::uint32_t { KGHKFRE = 0, KGHKMRK = 1, KGHKPRM = 2, KGHKRCR = 4, KGHKFREE = 6 };
// Allocation classes (allocation flag bits 12-14).
enum : int { KGHCPRM = 1, KGHCFRE = 2, KGHCRCR = 3, KGHCMRK = 4 };
inline constexpr std::uint32_t KGHCLSHIFT = 12;
inline constexpr std::uint32_t KGHFGUARD = 1u << 25;  // guard space for debugging
inline constexpr std::uint32_t KGHFALT = 1u << 26;  // separate path: validated, no path of its own
inline constexpr std::size_t KGHGUARD = 16;         // guard size
inline constexpr std::byte KGHGUARDBYTE{0xa5};      // guard pattern

inline constexpr std::uint32_t KGHMAGIC = 1;
inline constexpr std::uint32_t KGHSZMASK = 0x3fffffc;
inline constexpr std::uint32_t KGHJEXT = 1u << 26;
inline constexpr std::uint32_t KGHRSV = 1u << 27;
inline constexpr std::uint32_t KGHLAST = 1u << 28;
inline constexpr std::size_t KGHUNIT = 16;    // size granularity and alignment
inline constexpr std::size_t KGHMINCH = 32;   // smallest chunk (a free chunk's links)
inline constexpr std::size_t KGHEXTHDR = 32;  // extent header
inline constexpr std::size_t KGHMAXCH = 0x3fffff0;
inline constexpr std::size_t KGHNAMEMAX = 14;
inline constexpr int KGHMAXBKT = 255;

// Header bytes per allocation class 0..4.
inline constexpr std::array<std::size_t, 5> kghacsiz = {0, 0, 32, 48, 32};

// Internal error codes (arguments of the internal error).
inline constexpr std::uint32_t KGHEBKT = 17100;     // bucket count outside 1..255
inline constexpr std::uint32_t KGHECLS = 17102;     // bad class in the bucket table
inline constexpr std::uint32_t KGHEFLG = 17103;     // bad allocation flags
inline constexpr std::uint32_t KGHEMAGIC = 17111;   // chunk header magic is not 01
inline constexpr std::uint32_t KGHESIZE = 17112;    // chunk size impossible
inline constexpr std::uint32_t KGHEKIND = 17113;    // chunk kind impossible
inline constexpr std::uint32_t KGHEPREV = 17114;    // previous-chunk link broken
inline constexpr std::uint32_t KGHEEXT = 17115;     // chunks do not fill their extent
inline constexpr std::uint32_t KGHELINK = 17116;    // free-list links broken
inline constexpr std::uint32_t KGHENFREE = 17117;   // chunk on a free list is not free
inline constexpr std::uint32_t KGHEDBL = 17119;     // freeing a chunk that is not allocated
inline constexpr std::uint32_t KGHEDS = 17120;      // extent belongs to another heap
inline constexpr std::uint32_t KGHEGUARD = 17121;   // guard space overwritten
inline constexpr std::uint32_t KGHEMINMAX = 17176;  // minimum and maximum do not fit
inline constexpr std::uint32_t KGHERSV = 17402;     // merging across the reserved area
inline constexpr std::uint32_t KGHNOMEM = 4030;     // out of process memory (default)

struct kghext {
  kghext* next;
  struct kghds* ds;
  std::size_t size;  // payload bytes after the header
  std::size_t spare;
};

struct kghlnk {
  kghlnk* next;
  kghlnk* prev;
};

struct kghfl {
  std::size_t minsz = 0;
  kghlnk head{};
};

// A mark: chunks of class 4 join the newest mark's list.
struct kghmark {
  kghmark* prev = nullptr;
  std::byte* first = nullptr;  // newest chunk bound to this mark
};

// One bucket of the table given to kghini.
struct kghbkt {
  std::size_t size;
  int cls;
};

// Heap descriptor (caller-owned).
struct kghds {
  kghds* parent = nullptr;
  std::size_t extsz = 0;
  void* owner = nullptr;
  kghext* ext = nullptr;
  std::byte* perm = nullptr;  // newest permanent chunk, the one carved from
  std::size_t rcr = 0, trn = 0;
  kghmark* marks = nullptr;
  std::uint8_t rec = 0, flg = 0, opc = 0;
  int nbkt = 0;
  void* nex = nullptr;
  std::size_t xsz = 0;
  char name[KGHNAMEMAX + 2] = {};
  int alt = 0, het = 0;
  std::pmr::memory_resource* upstream = nullptr;  // top-level heaps only
  std::array<kghfl, KGHMAXBKT> fl{};
};

// Creation flag 2 sets heap flag 4.
inline constexpr std::uint32_t KGHINIFLG2 = 2;

// Creates a heap. parent null: extents come from upstream (new/delete when null).
void kghini(kgectx* ctx, kghds* ds, std::size_t extsz, kghds* parent, int alt, int het,
            std::span<const kghbkt> buckets, std::uint32_t flags, const char* name,
            std::pmr::memory_resource* upstream = nullptr);
// General allocation; maxsz 0x7fffffff asks for exactly minsz. *granted gets the
// usable size.
void* kghalo(kgectx* ctx, kghds* ds, std::size_t minsz, std::size_t maxsz, std::size_t* granted,
             std::uint32_t flags, const char* comment);
void* kghalf(kgectx* ctx, kghds* ds, std::size_t size, const char* comment);
void* kghalp(kgectx* ctx, kghds* ds, std::size_t size, const char* comment);
void kghfrf(kgectx* ctx, kghds* ds, void* ptr);
void kghfre(kgectx* ctx, kghds* ds, void* ptr);
void kghfrh(kgectx* ctx, kghds* ds);
void kghmrk(kgectx* ctx, kghds* ds, kghmark* mark);
// Frees every chunk bound to mark and to newer marks, and drops those marks.
void kghfrmrk(kgectx* ctx, kghds* ds, kghmark* mark);
// Checks: any fault is kgherror (does not return).
void kghchk(kgectx* ctx, kghds* ds, const void* chunk);
void kghhchk(kgectx* ctx, kghds* ds);
void kghdmp(kgectx* ctx, kghds* ds);
void kghidmp(kgectx* ctx, kghds* ds);
[[noreturn]] void kghnospc(kgectx* ctx, kghds* ds, std::size_t size, const char* comment);
[[noreturn]] void kgherror(kgectx* ctx, kghds* ds, std::uint32_t code, const void* addr);

// A memory resource that owns a heap; freeing the resource frees the heap.
// Allocation failures are thrown as std::bad_alloc (the error stack is left
// as it was). Requests above the largest chunk are refused.
class kghresource : public std::pmr::memory_resource {
 public:
  // A top-level heap over upstream (new/delete when null).
  kghresource(kgectx* ctx, const char* comment, const char* name = "pmr heap",
              std::size_t extsz = 4096, std::pmr::memory_resource* upstream = nullptr);
  // A sub-heap whose extents are chunks of parent; it must end before the parent.
  kghresource(kgectx* ctx, kghds* parent, const char* comment, const char* name = "pmr heap",
              std::size_t extsz = 4096);
  ~kghresource() override;
  kghresource(const kghresource&) = delete;
  kghresource& operator=(const kghresource&) = delete;
  kghds* heap() { return &ds_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
  kgectx* ctx_;
  const char* comment_;
  kghds ds_;
};
