/*
 * Reads compiled message files: the format functions encode and decode fixed-size blocks (a header
 * block, sorted 16-bit index blocks and data blocks of numbered texts), and the file functions
 * open a language file plus a "us" fallback, fetch blocks through a small age-based cache and walk
 * a two-level index to one message. A handle must pass through lmsaicmt before lmsagbcmt or
 * lmsagbf, and lmsatrm gives its files back; the 4-byte init marker tells these calls whether the
 * handle is live. When the handle is shared, a shared mutex guards the cache, and lmsacb may swap
 * the cache area. The kge callbacks at the end open, query and close a handle for the error stack.
 */
#include "core/lms/lms.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/kgd/kgd.h"

namespace {

// A charset character found here is stored as its position + 1 (1..38), so 39 is free to act as a
// terminator; for example '7' sits at position 33 and is stored as 34.
constexpr std::string_view kCsAlpha = "abcdefghijklmnopqrstuvwxyz0123456789$_";
// Stamped into an open file record; rdblk refuses a record without it.
constexpr char kMark[4] = {'c', 'i', 'r', 'e'};
// Present in a handle's init field only between lmsaicmt and lmsatrm.
constexpr char kInit[4] = {'l', 'm', 's', 'h'};

}  // namespace

// ---- format ----

void lmsputhdr(const lmsfhdr& h, std::span<std::byte, LMSBLK> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  for (std::size_t i = 0; i < LMSCSMAX && h.cs[i]; ++i) {
    // Names are lowercased before encoding, so decoding gives back the lowercase form.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(h.cs[i])));
    auto pos = kCsAlpha.find(c);
    // Characters outside the alphabet are stored as their raw byte.
    out[i] = static_cast<std::byte>(pos == std::string_view::npos ? c : static_cast<char>(pos + 1));
  }
  kgdput32(out.data() + LMSHLEVEL, h.level);
  kgdput32(out.data() + LMSHM1, h.m1);
  kgdput32(out.data() + LMSHMD, h.md);
  kgdput32(out.data() + LMSHC1, h.c1);
  kgdput32(out.data() + LMSHCD, h.cd);
}

bool lmsgethdr(std::span<const std::byte> in, lmsfhdr* h) {
  if (in.size() < LMSHDRUSE) return false;
  *h = lmsfhdr{};
  for (std::size_t i = 0; i < LMSCSMAX; ++i) {
    auto b = std::to_integer<unsigned char>(in[i]);
    // A zero byte or 39 ends the name; bytes up to 38 map back through the alphabet.
    if (b == 0 || b == 39) break;
    h->cs[i] = b <= 38 ? kCsAlpha[b - 1] : static_cast<char>(b);
  }
  h->level = kgdget32(in.data() + LMSHLEVEL);
  h->m1 = kgdget32(in.data() + LMSHM1);
  h->md = kgdget32(in.data() + LMSHMD);
  h->c1 = kgdget32(in.data() + LMSHC1);
  h->cd = kgdget32(in.data() + LMSHCD);
  return true;
}

bool lmsputdb(std::span<const lmsdent> ents, std::span<std::byte, LMSBLK> out) {
  std::size_t textlen = 0;
  for (const lmsdent& e : ents) textlen += e.text.size();
  // The count has to fit the 16-bit field and the entries plus all texts have to fit one block.
  if (ents.size() > 0xffff || lmsdbsz(ents.size(), textlen) > LMSBLK) return false;
  std::fill(out.begin(), out.end(), std::byte{0});
  kgdput16(out.data() + 0, static_cast<std::uint16_t>(ents.size()));
  // Texts are packed right after the entry table.
  std::size_t at = lmsdbsz(ents.size(), 0);
  // One entry more than there are texts is written, with num and attr 0, so its offset marks where
  // the last text ends; lmsgetdbi reads each text from its own offset up to the next entry's.
  for (std::size_t i = 0; i <= ents.size(); ++i) {
    std::size_t e = LMSDBCNT + LMSDBENT * i;
    kgdput16(out.data() + e, i < ents.size() ? ents[i].num : 0);
    kgdput16(out.data() + e + 2, i < ents.size() ? ents[i].attr : 0);
    kgdput16(out.data() + e + 4, static_cast<std::uint16_t>(at));
    if (i < ents.size()) {
      std::memcpy(out.data() + at, ents[i].text.data(), ents[i].text.size());
      at += ents[i].text.size();
    }
  }
  return true;
}

int lmsgetdbn(std::span<const std::byte, LMSBLK> in) {
  std::size_t n = kgdget16(in.data());
  // A count whose entry table alone would overflow the block marks the block as malformed.
  return lmsdbsz(n, 0) > LMSBLK ? -1 : static_cast<int>(n);
}

bool lmsgetdbi(std::span<const std::byte, LMSBLK> in, int i, lmsdent* e) {
  int n = lmsgetdbn(in);
  if (n < 0 || i < 0 || i >= n) return false;
  std::size_t at = LMSDBCNT + LMSDBENT * static_cast<std::size_t>(i);
  // The end of text i is the start offset stored in entry i + 1, which is the trailing entry when
  // i is the last.
  std::size_t from = kgdget16(in.data() + at + 4), to = kgdget16(in.data() + at + LMSDBENT + 4);
  // The text must lie after the entries, inside the block, and not run backwards.
  if (from < lmsdbsz(static_cast<std::size_t>(n), 0) || to < from || to > LMSBLK) return false;
  e->num = kgdget16(in.data() + at);
  e->attr = kgdget16(in.data() + at + 2);
  // The view points into in, so it lives only as long as that block buffer.
  e->text = std::string_view(reinterpret_cast<const char*>(in.data()) + from, to - from);
  return true;
}

int lmsgetdb(std::span<const std::byte, LMSBLK> in, std::uint16_t num, lmsdent* e) {
  int n = lmsgetdbn(in);
  if (n < 0) return -1;
  // Binary search needs the entry numbers in ascending order.
  int lo = 0, hi = n - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    std::uint16_t v = kgdget16(in.data() + LMSDBCNT + LMSDBENT * static_cast<std::size_t>(mid));
    // 1 means found, -1 means the number matched but its entry is malformed.
    if (v == num) return lmsgetdbi(in, mid, e) ? 1 : -1;
    if (v < num)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  // 0: the number is absent, or the block holds no entries.
  return 0;
}

void lmsputix(std::span<const std::uint16_t> ents, std::span<std::byte, LMSBLK> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  // Entries past LMSIXMAX are dropped, and zeros fill the rest, which readers take as the end.
  for (std::size_t i = 0; i < ents.size() && i < LMSIXMAX; ++i)
    kgdput16(out.data() + 2 * i, ents[i]);
}

int lmsgetix(std::span<const std::byte, LMSBLK> in, std::size_t n, std::uint16_t num) {
  // n caps how many entries are read and is clamped to the block's capacity.
  n = std::min(n, LMSIXMAX);
  std::size_t end = 0;  // unused (0) entries end the list
  while (end < n && kgdget16(in.data() + 2 * end) != 0) ++end;
  std::size_t lo = 0, hi = end;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (kgdget16(in.data() + 2 * mid) < num)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Gives the first entry not below num, so each entry must be the highest number its subtree
  // covers; -1 when num is above all of them.
  return lo < end ? static_cast<int>(lo) : -1;
}

// ---- files ----

namespace {

bool safename(const char* s) {
  // Only letters, digits, '_' and '$' are allowed, which keeps slashes and dots out of the path.
  if (!s || !*s) return false;
  for (; *s; ++s)
    if (!std::isalnum(static_cast<unsigned char>(*s)) && *s != '_' && *s != '$') return false;
  return true;
}

void lower(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Builds the file name; false (LMSENAME) when it cannot be built. Names come
// partly from the environment, so only plain names are put into the path.
bool filename(lmshd* h, const char* dir, const char* lang, char* out, std::size_t len) {
  if (!safename(h->facility) || !safename(lang) || !safename(h->product)) return false;
  char file[64];
  // For example facility "ABC" and lang "us" give "abcus.msb" after lowercasing.
  std::snprintf(file, sizeof file, "%s%s.msb", h->facility, lang);
  lower(file);
  int n;
  if (dir) {
    n = std::snprintf(out, len, "%s/%s", dir, file);
  } else {
    const char* home = std::getenv("ARDEN_HOME");
    if (!home || !*home) return false;
    char prod[48];
    std::snprintf(prod, sizeof prod, "%s",
                  strcasecmp(h->product, "tk2") == 0 ? "guicommon/tk2" : h->product);
    lower(prod);
    n = std::snprintf(out, len, "%s/%s/mesg/%s", home, prod, file);
  }
  // A truncated path is refused instead of opening a shorter name.
  return n > 0 && static_cast<std::size_t>(n) < len;
}

bool rdblk(lmshd* h, lmsfil& f, std::uint32_t block, std::span<std::byte> out) {
  if (f.fd < 0 || std::memcmp(f.mark, kMark, 4) != 0) {
    h->ferr = LMSENOTOP;
    return false;
  }
  // Block numbers start at 1, so block 1 is at offset 0.
  off_t at = static_cast<off_t>(block - 1) * static_cast<off_t>(LMSBLK);
  // Block 0 is refused before the offset, which wrapped for 0, is used.
  if (block == 0 || ::lseek(f.fd, at, SEEK_SET) != at) {
    h->ferr = LMSESEEK;
    h->syserr = errno;
    return false;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(f.fd, out.data() + got, out.size() - got);
    // A read broken by a signal is retried.
    if (r < 0 && errno == EINTR) continue;
    // End of file or an error stops the loop; a short result then counts as LMSESHORT.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != out.size()) {
    h->ferr = LMSESHORT;
    h->syserr = errno;
    return false;
  }
  return true;
}

void closefil(lmshd* h, lmsfil& f) {
  if (f.fd >= 0 && ::close(f.fd) != 0) {
    h->ferr = LMSECLOS;
    h->syserr = errno;
  }
  // The record is reset even when close fails, so fd becomes -1 and the mark is cleared.
  f = lmsfil{};
}

bool openfil(lmshd* h, const char* dir, const char* lang, lmsfil& f) {
  char path[1024];
  if (!filename(h, dir, lang, path, sizeof path)) {
    h->ferr = LMSENAME;
    return false;
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    h->ferr = LMSEOPEN;
    h->syserr = errno;
    return false;
  }
  f.fd = fd;
  std::memcpy(f.mark, kMark, 4);
  std::array<std::byte, LMSHDRUSE> raw;
  // Only the used part of block 1 is read; a newer format level, or index counts beyond one index
  // block's capacity, close the file again.
  if (!rdblk(h, f, 1, raw) || !lmsgethdr(raw, &f.hdr) || f.hdr.level > LMSLEVEL ||
      f.hdr.m1 > LMSIXMAX || f.hdr.c1 > LMSIXMAX) {
    closefil(h, f);
    return false;
  }
  return true;
}

// A block through the cache. Readers share the lock; filling the cache is exclusive.
bool getblk(lmshd* h, std::uint32_t fi, std::uint32_t block, lmsblk& out) {
  // Copies a hit into out and returns its unit; units with age 0 are empty.
  auto lookup = [&] {
    for (std::size_t i = 0; i < h->ncu; ++i)
      if (h->cache[i].age && h->cache[i].file == fi && h->cache[i].block == block) {
        out = h->cache[i].data;
        return &h->cache[i];
      }
    return static_cast<lmscu*>(nullptr);
  };
  // A hit under the shared lock returns without touching its age, so age tracks fills and
  // exclusive hits only.
  if (h->lock) {
    std::shared_lock rl(*h->lock);
    if (lookup()) return true;
  }
  std::unique_lock<std::shared_mutex> wl;
  if (h->lock) wl = std::unique_lock(*h->lock);
  // Looked up again under the exclusive lock, because another thread may have filled the block
  // between the two locks.
  if (lmscu* u = lookup()) {
    u->age = ++h->tick;
    return true;
  }
  if (!rdblk(h, h->f[fi], block, out)) return false;
  // With no cache units every block is read from the file each time.
  if (h->ncu == 0) return true;
  // Replace the least recently filled unit.
  lmscu* victim = &h->cache[0];
  // Empty units have age 0, so they are taken before any filled one.
  for (std::size_t i = 1; i < h->ncu; ++i)
    if (h->cache[i].age < victim->age) victim = &h->cache[i];
  victim->file = fi;
  victim->block = block;
  victim->age = ++h->tick;
  victim->data = out;
  return true;
}

// Finds num in one file's section. comments: the comment section.
bool findin(lmshd* h, std::uint32_t fi, bool comments, std::uint32_t num, lmsblk& blk, lmsdent* e) {
  const lmsfhdr& fh = h->f[fi].hdr;
  // Numbers 0 and above 0xffff cannot be stored: index entries are 16-bit and 0 marks an unused
  // index slot.
  if (h->f[fi].fd < 0 || num == 0 || num > 0xffff) return false;
  std::uint32_t n1 = comments ? fh.c1 : fh.m1;
  std::uint32_t nd = comments ? fh.cd : fh.md;
  // Block layout: 1 header, 2 top message index, then m1 second-level index blocks and md data
  // blocks; the comment section's top index follows at m1 + md + 3.
  std::uint32_t ix1 = comments ? fh.m1 + fh.md + 3 : 2;
  auto u = static_cast<std::uint16_t>(num);
  if (!getblk(h, fi, ix1, blk)) return false;
  int i = lmsgetix(blk, n1, u);
  // Entry i of the top index selects second-level index block i.
  if (i < 0 || !getblk(h, fi, ix1 + 1 + static_cast<std::uint32_t>(i), blk)) return false;
  int k = lmsgetix(blk, LMSIXMAX, u);
  if (k < 0) return false;
  // Each second-level block covers up to LMSIXMAX data blocks, so data block j follows on from
  // block i's run; with i 1 and k 3, j is LMSIXMAX + 3.
  std::uint32_t j = LMSIXMAX * static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(k);
  if (j >= nd || !getblk(h, fi, ix1 + 1 + n1 + j, blk)) return false;
  return lmsgetdb(blk, u, e) == 1;
}

std::size_t convert(lmshd* h, const char* from, std::string_view in, char* out, std::size_t len) {
  if (len == 0) return 0;
  std::size_t n;
  // Text is passed to cnv only when a converter is set and the file's charset differs from the
  // caller's, compared without case.
  if (h->cnv && strcasecmp(from, h->callercs) != 0) {
    n = std::min(h->cnv(h->cnvarg, from, h->callercs, in, out, len - 1), len - 1);
  } else {
    n = std::min(in.size(), len - 1);
    std::memcpy(out, in.data(), n);
  }
  // Output is always NUL-terminated and cut to len - 1 bytes, even when cnv reports more.
  out[n] = '\0';
  return n;
}

}  // namespace

int lmsaicmt(lmshd* h, const char* product, const char* facility, const char* lang,
             const char* charset, const char* dir, bool shared, lmscnv cnv, void* cnvarg,
             std::size_t* msgcache, std::size_t* cmtcache, bool* locked) {
  lmsatrm(h);  // a handle opened again gives its files back first
  std::snprintf(h->product, sizeof h->product, "%s", product ? product : "");
  std::snprintf(h->facility, sizeof h->facility, "%s", facility ? facility : "");
  std::snprintf(h->lang, sizeof h->lang, "%s", lang ? lang : "");
  std::snprintf(h->callercs, sizeof h->callercs, "%s", charset ? charset : "US7ASCII");
  h->cnv = cnv;
  h->cnvarg = cnvarg;
  h->f[0] = lmsfil{};
  h->f[1] = lmsfil{};
  h->nofile = false;
  h->status = LMSNOTFOUND;
  h->ferr = 0;
  h->syserr = 0;
  // The requested language is tried first and "us" replaces it in f[0] if it cannot be opened.
  if (!openfil(h, dir, h->lang, h->f[0])) {
    if (!openfil(h, dir, "us", h->f[0])) h->nofile = true;
  } else if (strcasecmp(h->lang, "us") != 0) {
    // For any other language the "us" file is opened as f[1], a fallback for missing numbers; its
    // failure is not reported.
    openfil(h, dir, "us", h->f[1]);
  }
  // The handle's own units start empty and serve as the cache until lmsacb hands over another
  // area.
  h->own = {};
  h->cache = h->own.data();
  h->ncu = h->own.size();
  h->tick = 0;
  h->lock.reset();
  if (shared) h->lock = std::make_unique<std::shared_mutex>();
  // Suggested cache sizes come from f[0]'s data block counts, which are 0 when no file opened.
  if (msgcache) *msgcache = h->f[0].hdr.md * LMSCUSZ + 56;
  if (cmtcache) *cmtcache = h->f[0].hdr.cd * LMSCUSZ;
  if (locked) *locked = h->lock != nullptr;
  std::memcpy(h->init, kInit, 4);
  if (h->nofile) h->status = LMSNOFILE;
  // Missing files are reported through status and nofile, never through the return value.
  return 0;
}

const char* lmsagbcmt(lmshd* h, std::uint32_t num, char* buf, std::size_t len, char* cmt,
                      std::size_t cmtlen, std::uint16_t* attr) {
  // With no room for even a terminator, buf is returned untouched.
  if (len == 0) return buf;
  if (cmt && cmtlen) cmt[0] = '\0';
  char fixed[LMSNFMAX + 1];
  // A handle that was never opened, or was already closed, gets a fixed text instead of file
  // access.
  if (std::memcmp(h->init, kInit, 4) != 0) {
    std::snprintf(fixed, sizeof fixed, "message %d not found; message handle not initialized\n",
                  static_cast<int>(num));
    std::size_t n = std::min(std::strlen(fixed), len - 1);
    std::memcpy(buf, fixed, n);
    buf[n] = '\0';
    return buf;
  }
  lmsblk blk;
  lmsdent e;
  std::uint32_t fi = 0;
  bool found = findin(h, 0, false, num, blk, &e);
  // fi records which file answered, so its charset and its comment section are used below.
  if (!found && h->f[1].fd >= 0) found = findin(h, fi = 1, false, num, blk, &e);
  if (found) {
    h->status = fi ? LMSFOUNDUS : LMSFOUND;
    convert(h, h->f[fi].hdr.cs, e.text, buf, len);
    if (attr) *attr = e.attr;
    lmsblk cblk;
    lmsdent c;
    // The comment is searched for only in the file the message came from.
    if (cmt && cmtlen && findin(h, fi, true, num, cblk, &c))
      convert(h, h->f[fi].hdr.cs, c.text, cmt, cmtlen);
    return buf;
  }
  // The fallback text is ASCII, converted to the caller's charset like a found message.
  h->status = h->nofile ? LMSNOFILE : LMSNOTFOUND;
  if (h->nofile)
    std::snprintf(fixed, sizeof fixed,
                  "Message %d not found; No message file for product=%s, facility=%s",
                  static_cast<int>(num), h->product, h->facility);
  else
    std::snprintf(fixed, sizeof fixed, "Message %d not found;  product=%s; facility=%s\n",
                  static_cast<int>(num), h->product, h->facility);
  convert(h, "US7ASCII", fixed, buf, len);
  return buf;
}

const char* lmsagbf(lmshd* h, std::uint32_t num, char* buf, std::size_t len) {
  return lmsagbcmt(h, num, buf, len, nullptr, 0, nullptr);
}

void lmsatrm(lmshd* h) {
  // Only a live handle is closed, so a second call or a call on a fresh handle does nothing.
  if (std::memcmp(h->init, kInit, 4) != 0) return;
  closefil(h, h->f[0]);
  closefil(h, h->f[1]);
  h->cache = nullptr;
  h->ncu = 0;
  h->lock.reset();
  // Clearing the marker makes lmsagbcmt answer with the fixed text from then on.
  std::memset(h->init, 0, 4);
}

std::size_t lmsacbn(std::size_t bytes) {
  // Whole units only; for example 2.5 units' worth of bytes gives 2.
  return bytes / LMSCUSZ;
}

void lmsacin(void* area, std::size_t bytes) {
  auto* u = static_cast<lmscu*>(area);
  // Age 0 marks each unit empty, which is the state getblk expects of an area before lmsacb hands
  // it over.
  for (std::size_t i = 0; i < lmsacbn(bytes); ++i) u[i].age = 0;
}

void lmsacb(lmshd* h, void* area, std::size_t bytes) {
  std::unique_lock<std::shared_mutex> wl;
  if (h->lock) wl = std::unique_lock(*h->lock);
  // A null area, or one too small for a single unit, puts the handle back on its own emptied
  // array.
  if (area && lmsacbn(bytes) > 0) {
    h->cache = static_cast<lmscu*>(area);
    h->ncu = lmsacbn(bytes);
  } else {
    h->own = {};
    h->cache = h->own.data();
    h->ncu = h->own.size();
  }
}

// ---- the error stack's message source ----

namespace {

void* kgeopen(void*, const char* product, const char* facility, const char* lang,
              const char* charset, std::pmr::memory_resource* mem) {
  // The handle is built from the memory resource the error stack passes and is destroyed through
  // the same resource in kgeclose.
  std::pmr::polymorphic_allocator<lmshd> alloc(mem);
  lmshd* h = alloc.new_object<lmshd>();
  // No directory, so files are looked for under ARDEN_HOME; no sharing lock and no charset
  // converter.
  lmsaicmt(h, product, facility, lang, charset, nullptr, false, nullptr, nullptr, nullptr, nullptr,
           nullptr);
  return h;
}

bool kgeget(void* handle, std::uint32_t num, char* buf, std::size_t len) {
  auto* h = static_cast<lmshd*>(handle);
  lmsagbf(h, num, buf, len);
  // True only for a message found in one of the files, not for a fallback text.
  return h->status == LMSFOUND || h->status == LMSFOUNDUS;
}

void kgeclose(void* handle, std::pmr::memory_resource* mem) {
  auto* h = static_cast<lmshd*>(handle);
  lmsatrm(h);
  // The handle is closed first so its file descriptors are released before its memory.
  std::pmr::polymorphic_allocator<lmshd>(mem).delete_object(h);
}

}  // namespace

// Open, get and close callbacks; the fourth slot is left null.
const kgemsg lmskgemsg = {kgeopen, kgeget, kgeclose, nullptr};
