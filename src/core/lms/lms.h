// lms: the message file reader. It owns message handles (the open files of a
// product, facility and language plus the American fallback file, and a
// block cache), the lookup of a message number through the two index levels,
// and the fixed not-found texts. It also holds the one encoder/decoder of the
// .msb format, which the message compiler (tools/msbc) uses to write files.
//
// File layout: 512-byte blocks, block n (from 1) at byte (n - 1) * 512. Every
// number is unsigned big-endian, on every host.
//
// Block 1, header (the reader uses the first 256 bytes):
//   offset 0    size 52  character-set name of the texts; a byte 1..38 is the
//                        character at that position (from 1) of
//                        "abcdefghijklmnopqrstuvwxyz0123456789$_", others stand
//                        for themselves, a byte 0 or 39 ends the name
//   offset 52   size 4   format level (files above 2 are refused)
//   offset 64   size 4   M1: second-level message index blocks
//   offset 68   size 4   MD: message data blocks
//   offset 248  size 4   C1: second-level comment index blocks
//   offset 252  size 4   CD: comment data blocks
// Blocks: 2 first-level message index (M1 2-byte entries: highest number of
// each second-level block); 3 .. M1+2 second-level index (256 2-byte entries:
// highest number of each data block, 0 unused); M1+3+j message data block j;
// M1+MD+3 first-level comment index; M1+MD+4+i second-level comment index;
// M1+MD+C1+4+j comment data block j.
// Data block: offset 0 size 2 count N, then N + 1 entries of 6 bytes (number,
// attribute, text offset from the block start); text i runs from its offset to
// the offset of entry i + 1. Texts are not terminated.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "core/kge/kge.h"

inline constexpr std::size_t LMSBLK = 512;
inline constexpr std::size_t LMSHDRUSE = 256;  // header bytes the reader needs
inline constexpr std::uint32_t LMSLEVEL = 2;   // highest format level understood
inline constexpr std::size_t LMSIXMAX = 256;   // entries of an index block
inline constexpr std::size_t LMSCSMAX = 52;    // encoded character-set name
inline constexpr std::size_t LMSCUSZ = 524;    // one cache unit: a block and bookkeeping
// Where the header's numbers lie (the table above).
inline constexpr std::size_t LMSHLEVEL = 52;
inline constexpr std::size_t LMSHM1 = 64;
inline constexpr std::size_t LMSHMD = 68;
inline constexpr std::size_t LMSHC1 = 248;
inline constexpr std::size_t LMSHCD = 252;
// A data block: its count, then entries of number, attribute and text offset.
inline constexpr std::size_t LMSDBCNT = 2;    // bytes of the count
inline constexpr std::size_t LMSDBENT = 6;    // bytes of an entry
inline constexpr std::size_t LMSNFMAX = 256;  // longest not-found text

// Lookup status of a handle.
enum : int { LMSFOUND = 0, LMSNOFILE = 1, LMSNOTFOUND = 2, LMSFOUNDUS = 3 };

// File errors kept in a handle's status record (never returned as errors).
enum : int {
  LMSEOPEN = 7236,   // open failed (with the system error)
  LMSECLOS = 7237,   // close failed
  LMSECLOS2 = 7238,  // close of a handle that is not open
  LMSENOTOP = 7239,  // read on a handle that is not open
  LMSESEEK = 7240,   // positioning failed
  LMSESHORT = 7241,  // short read
  LMSENAME = 7242,   // the file name cannot be built (no ARDEN_HOME, bad name)
};

// ---- the .msb format: paired put/get functions ----

struct lmsfhdr {
  char cs[LMSCSMAX + 1] = {};  // decoded character-set name, lower case
  std::uint32_t level = 0, m1 = 0, md = 0, c1 = 0, cd = 0;
};
using lmsblk = std::array<std::byte, LMSBLK>;

void lmsputhdr(const lmsfhdr& h, std::span<std::byte, LMSBLK> out);
// Needs at least LMSHDRUSE bytes; false when too short.
bool lmsgethdr(std::span<const std::byte> in, lmsfhdr* h);

// One entry of a data block.
struct lmsdent {
  std::uint16_t num = 0;
  std::uint16_t attr = 0;
  std::string_view text;
};
// Bytes a data block needs for n entries with texts totalling textlen.
constexpr std::size_t lmsdbsz(std::size_t n, std::size_t textlen) {
  return LMSDBCNT + LMSDBENT * (n + 1) + textlen;
}
// Writes a data block; false when the entries do not fit.
bool lmsputdb(std::span<const lmsdent> ents, std::span<std::byte, LMSBLK> out);
// Entry count of a data block, or -1 when the block is malformed.
int lmsgetdbn(std::span<const std::byte, LMSBLK> in);
// Entry i of a data block (text points into in); false when malformed.
bool lmsgetdbi(std::span<const std::byte, LMSBLK> in, int i, lmsdent* e);
// Binary search for num: 1 found, 0 not there, -1 malformed block.
int lmsgetdb(std::span<const std::byte, LMSBLK> in, std::uint16_t num, lmsdent* e);

// Index block of up to 256 2-byte entries (unused entries 0).
void lmsputix(std::span<const std::uint16_t> ents, std::span<std::byte, LMSBLK> out);
// Position of the first of the first n entries not below num (0 entries end
// the list), or -1.
int lmsgetix(std::span<const std::byte, LMSBLK> in, std::size_t n, std::uint16_t num);

// ---- message handles ----

// Converts text between character sets; returns the length written. Without
// one, texts pass unchanged.
using lmscnv = std::size_t (*)(void* arg, const char* from, const char* to, std::string_view in,
                               char* out, std::size_t outlen);

struct lmsfil {
  char mark[4] = {};  // "cire" while open
  int fd = -1;
  lmsfhdr hdr;
};

struct lmscu {
  std::uint32_t file;  // 0 the language's file, 1 the "us" fallback
  std::uint32_t block;
  std::uint32_t age;
  lmsblk data;
};
static_assert(sizeof(lmscu) == LMSCUSZ);

inline constexpr std::size_t LMSOWNCU = 8;  // units a handle carries itself

struct lmshd {
  char init[4] = {};  // set while the handle is open
  char product[32] = {};
  char facility[16] = {};
  char lang[16] = {};
  char callercs[32] = {};
  lmsfil f[2];  // the language's file and the "us" fallback
  bool nofile = false;
  // Status of the last lookup; threads sharing a handle all write it.
  std::atomic<int> status{LMSNOTFOUND};
  int ferr = 0;    // last file error (LMSE*), for diagnosis
  int syserr = 0;  // and its system error
  lmscnv cnv = nullptr;
  void* cnvarg = nullptr;
  std::array<lmscu, LMSOWNCU> own{};
  lmscu* cache = nullptr;
  std::size_t ncu = 0;
  std::uint32_t tick = 0;
  std::unique_ptr<std::shared_mutex> lock;
};

// Opens a handle for product and facility in the language with message-file
// code lang ("us", "d", ...), for a caller in character set charset. dir, when
// given, is the directory of the file instead of the installation home. shared
// asks for the lock. Reports the cache sizes and whether the lock was made.
// Always 0: a missing file leaves a usable handle that answers "not found".
int lmsaicmt(lmshd* h, const char* product, const char* facility, const char* lang,
             const char* charset, const char* dir, bool shared, lmscnv cnv, void* cnvarg,
             std::size_t* msgcache, std::size_t* cmtcache, bool* locked);
// The text of num into buf (cut, NUL-terminated); returns buf.
const char* lmsagbf(lmshd* h, std::uint32_t num, char* buf, std::size_t len);
// The same, and the comment text and attribute when cmt/attr are given.
const char* lmsagbcmt(lmshd* h, std::uint32_t num, char* buf, std::size_t len, char* cmt,
                      std::size_t cmtlen, std::uint16_t* attr);
void lmsatrm(lmshd* h);

// Caller-owned cache areas.
std::size_t lmsacbn(std::size_t bytes);                // units an area of that size holds
void lmsacin(void* area, std::size_t bytes);           // clears an area
void lmsacb(lmshd* h, void* area, std::size_t bytes);  // binds it (null: the handle's own)

// The message source the error stack uses (kgecb::msg).
extern const kgemsg lmskgemsg;
