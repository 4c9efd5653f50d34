/*
 * Keeps a per-context stack of recorded errors and raises them by unwinding to error frames. Every
 * record goes through kgeade, which encodes its arguments as type, length and text into one shared
 * byte area (ctx->args) and adds an entry pointing into it; readers walk those bytes back with
 * getarg. kgeframe links frames through ctx->frame, and kgepop or kgefec unlinks them and throws
 * kgeunwind carrying the target frame. kgebarrier records the count and argument position so that
 * entries beneath it are hidden from readers until it goes. Facilities live in a map allocated
 * from ctx->mem by kgefaa and freed by kgefaf, and kgebem builds the message text, top entry
 * first.
 */
#include "core/kge/kge.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/kgd/kgd.h"

namespace {

// ---- argument encoding: the only place that reads or writes the area ----

constexpr std::size_t kArgHdr = 5;  // type byte + 4-byte big-endian length

// The caller must have kArgHdr + chars.size() bytes free at p; no terminator is written.
void putarg(char* p, int type, std::string_view chars) {
  p[0] = static_cast<char>(type);
  kgdput32(p + 1, static_cast<std::uint32_t>(chars.size()));
  std::memcpy(p + kArgHdr, chars.data(), chars.size());
}

// Reads the argument at p within [p, end); returns the next position or null.
const char* getarg(const char* p, const char* end, int* type, std::string_view* chars) {
  // The header must fit before its length can be read; example: 3 bytes left gives null.
  if (end - p < static_cast<std::ptrdiff_t>(kArgHdr)) return nullptr;
  const std::uint32_t n = kgdget32(p + 1);
  // The subtraction cannot wrap because at least kArgHdr bytes were just proven; a length of 7
  // with 10 bytes left (5 after the header) gives null.
  if (static_cast<std::size_t>(end - p) - kArgHdr < n) return nullptr;
  *type = static_cast<unsigned char>(p[0]);
  *chars = std::string_view(p + kArgHdr, n);
  return p + kArgHdr + n;
}

// Digits needed for v in decimal.
int kgegln(std::uint64_t v) {
  // Zero still takes one digit, so kgeina(0) writes "0".
  int n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// Writes exactly kgegln(v) digits.
void kgeina(std::uint64_t v, char* out) {
  // Fills from the last digit leftwards; example: 407 writes '7' at out[2], '0' at out[1], '4' at
  // out[0]; there is no terminator.
  for (int i = kgegln(v) - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

// The text form of one argument as it is stored.
struct conv {
  // One of the KGEE* stored types, which kgegep returns and checks for KGEENUM.
  int type;
  // Holds the pointer, long or number text; txt views either this or the caller's text.
  char buf[32];
  std::string_view txt;
};

// Every stored argument is text; numbers go in as decimal digits and are parsed back by kgegep.
conv convarg(const kgearg& a) {
  conv c{};
  switch (a.type) {
    case KGEATXT:
      c.type = KGEETXT;
      c.txt = a.txt;
      break;
    case KGEAPTR: {
      c.type = KGEEPTR;
      int n = std::snprintf(c.buf, sizeof c.buf, "0x%lX",
                            static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(a.ptr)));
      c.txt = std::string_view(c.buf, static_cast<std::size_t>(n));
      break;
    }
    case KGEALNG: {
      c.type = KGEELNG;
      // Left-justified in at least 8 columns, so 42 is stored as "42" followed by six spaces.
      int n = std::snprintf(c.buf, sizeof c.buf, "%-8ld", a.lng);
      c.txt = std::string_view(c.buf, static_cast<std::size_t>(n));
      break;
    }
    // Any type not matched above is taken as a number and read from a.num.
    default:
      c.type = KGEENUM;
      kgeina(a.num, c.buf);
      c.txt = std::string_view(c.buf, static_cast<std::size_t>(kgegln(a.num)));
      break;
  }
  return c;
}

// Encodes args into out (at most room bytes); cuts or drops what does not fit.
std::size_t encode(std::span<const kgearg> args, char* out, std::size_t room, int* count) {
  // used never exceeds room: each step takes at most left bytes.
  std::size_t used = 0;
  *count = 0;
  for (const kgearg& a : args) {
    std::size_t left = room - used;
    // An argument needs its header and at least one text byte of room, else it and all later ones
    // are dropped.
    if (left < kArgHdr + 1) break;
    conv c = convarg(a);
    // Cuts the text to what is left; example: room 20 and a 30-byte text stores 15 bytes, fills
    // the room, and stops the loop.
    std::string_view t = c.txt.substr(0, left - kArgHdr);
    putarg(out + used, c.type, t);
    used += kArgHdr + t.size();
    ++*count;
  }
  return used;
}

int base(const kgectx* ctx) {
  // Entries below the innermost barrier's recorded count are hidden from every reader here.
  return ctx->bar ? ctx->bar->count : 0;
}

// Index of the n-th visible error from the top, or -1.
int index(const kgectx* ctx, int n) {
  // n counts from the top: with count 5 and a barrier at 2, n=1 gives 4, n=3 gives 2, n=4 gives
  // -1.
  int i = ctx->count - n;
  return (n >= 1 && i >= base(ctx)) ? i : -1;
}

void hook(kgectx* ctx, std::uint32_t err) {
  // Runs only while tracing is switched on through ctx->trace and a hook is set.
  if (ctx->trace && *ctx->trace && ctx->cb.hook) ctx->cb.hook(ctx, err);
}

std::uint32_t interr(const kgectx* ctx, const kgefac* fac) {
  // The error number falls back from the facility to the default facility, then to the callbacks.
  if (!fac) fac = ctx->deffac;
  return fac ? fac->interr : ctx->cb.interr;
}

std::uint32_t fatalerr(const kgectx* ctx, const kgefac* fac) {
  if (!fac) fac = ctx->deffac;
  return fac ? fac->fatalerr : ctx->cb.fatalerr;
}

// Shared by every record operation. below: insert beneath the innermost barrier.
void kgeade(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args,
            std::uint8_t flags, bool below) {
  // Beyond KGEMAXERR entries a record is silently dropped.
  if (ctx->count >= KGEMAXERR) return;
  std::array<char, KGEARGSZ> tmp;
  int argc = 0;
  // Encoding is bounded by what is left of the argument area, so arguments are cut rather than
  // overflow it.
  std::size_t len = encode(args, tmp.data(), KGEARGSZ - ctx->argpos, &argc);
  kgebar* b = below ? ctx->bar : nullptr;
  int at = b ? b->count : ctx->count;
  std::size_t pos = b ? b->argpos : ctx->argpos;
  // encode was bounded by what is left of the area, and a barrier's position
  // lies within what is recorded: the move and copy below stay inside args.
  assert(ctx->argpos + len <= KGEARGSZ && pos <= ctx->argpos && at <= ctx->count);
  if (b) {
    // Opens a gap of len bytes at the barrier's position by moving the arguments of the entries
    // above it up.
    std::memmove(ctx->args.data() + pos + len, ctx->args.data() + pos, ctx->argpos - pos);
    // Shifts the entries above the barrier up one slot, so slot at is free and their argument
    // offsets follow the moved bytes.
    for (int i = ctx->count; i > at; --i) {
      ctx->ent[i] = ctx->ent[i - 1];
      ctx->ent[i].argpos = static_cast<std::uint16_t>(ctx->ent[i].argpos + len);
    }
    // Raising the barrier's count and position keeps the new entry below it, so it stays hidden
    // while entries above stay visible.
    b->count++;
    b->argpos += len;
  }
  std::memcpy(ctx->args.data() + pos, tmp.data(), len);
  kgeent& e = ctx->ent[at];
  e = kgeent{};
  e.fac = fac;
  // Kind 2 is an error record with arguments; kgecrs writes kind 1 for operating-system results.
  e.kind = 2;
  e.err = err;
  e.flags = flags;
  e.argpos = static_cast<std::uint16_t>(pos);
  e.argc = static_cast<std::uint16_t>(argc);
  e.arglen = static_cast<std::uint16_t>(len);
  // A pending notice marks only the next record and is then cleared; kgeres reports one still on
  // top.
  if (ctx->notice) {
    e.flags |= KGEFNOTE;
    ctx->notice = false;
  }
  ctx->count++;
  ctx->argpos += len;
  hook(ctx, err);
}

// Runs the state dump unless dumps have nested too deep.
void dumpguard(kgectx* ctx, const char* maxmsg) {
  // At the limit the dump is skipped and the count reset, so a later dump can run again.
  if (ctx->ndump >= KGEMAXDUMP) {
    ctx->cb.print(ctx, "%s", maxmsg);
    ctx->ndump = 0;
    return;
  }
  ctx->ndump++;
  // Level 3 is passed to the dump callback.
  if (ctx->cb.dump) ctx->cb.dump(ctx, 3);
  // The count may have been cleared by an inner dump that hit the limit.
  if (ctx->ndump > 0) ctx->ndump--;
}

[[noreturn]] void noframe(kgectx* ctx, std::uint32_t err) {
  ctx->cb.print(ctx, "kgepop: no error frame to pop to for error %d\n", static_cast<int>(err));
  dumpguard(ctx, "\nkgepop: reach the maximum nested dump count\n\n");
  // std::abort follows in case the abort callback returns.
  if (ctx->cb.abort) ctx->cb.abort(ctx);
  std::abort();
}

// Drops barriers set at or above the given frame depth.
void dropbars(kgectx* ctx, int depth) {
  while (ctx->bar && ctx->bar->depth >= depth) ctx->bar = ctx->bar->prev;
}

// Internal-error arguments: the code or name first, then the caller's.
std::span<const kgearg> withfirst(std::array<kgearg, KGEMAXARG + 1>& v, const kgearg& first,
                                  std::span<const kgearg> rest) {
  // The code or name takes slot 0; caller arguments past the remaining slots are cut.
  v[0] = first;
  std::size_t n = std::min(rest.size(), v.size() - 1);
  std::copy_n(rest.begin(), n, v.begin() + 1);
  return std::span<const kgearg>(v.data(), n + 1);
}

void recint(kgectx* ctx, kgefac* fac, const kgearg& first, std::span<const kgearg> args) {
  std::array<kgearg, KGEMAXARG + 1> v;
  kgeade(ctx, fac, interr(ctx, fac), withfirst(v, first, args), 0, false);
}

kgearg namearg(std::string_view name) {
  // Names longer than KGENAMEMAX are cut.
  return kgetxt(name.substr(0, KGENAMEMAX));
}

// ---- facilities ----

struct kgefkey {
  char fac[16];
  char lang[16];
};
struct kgefless {
  bool operator()(const kgefkey& a, const kgefkey& b) const {
    // Facility, then language, compared ignoring case, so "ard" and "ARD" name the same facility.
    int c = strcasecmp(a.fac, b.fac);
    return c != 0 ? c < 0 : strcasecmp(a.lang, b.lang) < 0;
  }
};
using factree = std::pmr::map<kgefkey, kgefac, kgefless>;

void copyname(char* dst, std::size_t size, const char* src) {
  // snprintf cuts to size - 1 characters and always terminates; null gives an empty name.
  std::snprintf(dst, size, "%s", src ? src : "");
}

// ---- default callbacks ----

void defsink(kgectx* ctx, std::string_view text) {
  // Output goes to the sink callback when one is set, else to stderr.
  if (ctx->cb.sink)
    ctx->cb.sink(ctx->cb.sinkarg, text);
  else
    std::fwrite(text.data(), 1, text.size(), stderr);
}

__attribute__((format(printf, 2, 3))) void defprint(kgectx* ctx, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the full length, so the text sent is clamped to what the buffer kept.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) defsink(ctx, std::string_view(buf, std::min<std::size_t>(n, sizeof buf - 1)));
}

void defflush(kgectx*) {}

// Prints a header, then the whole visible stack into a KGEARGSZ buffer.
void defdump(kgectx* ctx, int level) {
  char buf[KGEARGSZ];
  defprint(ctx, "----- error stack dump (level %d) -----\n", level);
  std::size_t n = kgebem(ctx, buf, sizeof buf, false);
  defsink(ctx, std::string_view(buf, n));
}

void defabort(kgectx*) {
  std::abort();
}

void appendsv(char* buf, std::size_t len, std::size_t* at, std::string_view s) {
  // Copies at most what fits before the last byte and always terminates; min with len - 1 keeps
  // the write inside buf even when at is already past it.
  if (len == 0) return;
  std::size_t n = std::min(s.size(), len - 1 - std::min(*at, len - 1));
  std::memcpy(buf + *at, s.data(), n);
  *at += n;
  buf[*at] = '\0';
}

// Visible argument texts of one entry (at most KGEMAXARG).
int argtexts(const kgectx* ctx, const kgeent& e, std::array<std::string_view, KGEMAXARG>& out) {
  const char* p = ctx->args.data() + e.argpos;
  const char* end = p + e.arglen;
  int n = 0;
  // Stops at the first argument that cannot be read, so n may be smaller than e.argc.
  for (int i = 0; i < e.argc && n < KGEMAXARG && p; ++i) {
    int type;
    std::string_view t;
    p = getarg(p, end, &type, &t);
    if (p) out[n++] = t;
  }
  return n;
}

const char* facname(const kgectx* ctx, const kgeent& e) {
  // The name falls back from the entry's facility to the default facility to cb.facility, then to
  // an empty string.
  const kgefac* fac = e.fac ? e.fac : ctx->deffac;
  const char* name = fac ? fac->facility : ctx->cb.facility;
  return name ? name : "";
}

std::size_t osrtext(const kgectx* ctx, const kgeent& e, char* buf, std::size_t len) {
  // w[0] is shown as the error number and w[1] through strerror.
  int n = std::snprintf(buf, len, "%s-%05d: %s", facname(ctx, e), static_cast<int>(e.osr.w[0]),
                        std::strerror(static_cast<int>(e.osr.w[1])));
  std::size_t at = n < 0 ? 0 : std::min<std::size_t>(n, len - 1);
  // Each of w[2] to w[6] that is nonzero adds an "Additional information" line.
  for (int i = 2; i < 7; ++i) {
    if (!e.osr.w[i]) continue;
    char extra[64];
    int k = std::snprintf(extra, sizeof extra, "\nAdditional information: %llu",
                          static_cast<unsigned long long>(e.osr.w[i]));
    appendsv(buf, len, &at, std::string_view(extra, static_cast<std::size_t>(k)));
  }
  return at;
}

}  // namespace

// ---- callbacks and initialisation ----

kgecb kgedefcb() {
  // Defaults write to stderr and abort the process; hook, pophook, fallback, format and message
  // lookup stay unset.
  kgecb cb{};
  cb.print = defprint;
  cb.trace = defsink;
  cb.flush = defflush;
  cb.tracefile = nullptr;
  cb.alert = defsink;
  cb.dump = defdump;
  cb.hook = nullptr;
  cb.abort = defabort;
  cb.pophook = nullptr;
  cb.fallback = nullptr;
  cb.format = nullptr;
  cb.product = "RDBMS";
  cb.facility = "ARD";
  cb.interr = KGEN_INTERNAL;
  cb.fatalerr = KGEN_FATAL;
  cb.nomem = 0;
  cb.msg = nullptr;
  cb.sink = nullptr;
  cb.sinkarg = nullptr;
  return cb;
}

void kgefpi(kgectx* ctx, const kgecb& cb, std::pmr::memory_resource* mem) {
  ctx->frame = nullptr;
  ctx->bar = nullptr;
  ctx->count = 0;
  ctx->argpos = 0;
  ctx->depth = 0;
  ctx->ndump = 0;
  ctx->notice = false;
  ctx->cb = cb;
  // print is forced because noframe and dumpguard call it without a check.
  if (!ctx->cb.print) ctx->cb.print = defprint;
  ctx->deffac = nullptr;
  // A null resource means facilities are allocated from new and delete.
  ctx->mem = mem ? mem : std::pmr::new_delete_resource();
  ctx->facs = nullptr;
}

kgefac* kgefaa(kgectx* ctx, const char* product, const char* facility, const char* lang,
               const char* charset, std::uint32_t interr, std::uint32_t fatalerr) {
  std::pmr::polymorphic_allocator<factree> alloc(ctx->mem);
  // The map is created on the first registration.
  if (!ctx->facs) ctx->facs = alloc.new_object<factree>();
  auto* tree = static_cast<factree*>(ctx->facs);
  kgefkey key{};
  copyname(key.fac, sizeof key.fac, facility);
  copyname(key.lang, sizeof key.lang, lang);
  // A repeated facility and language returns the existing entry with its fields unchanged; the
  // product, charset and error numbers passed are then ignored.
  auto [it, fresh] = tree->try_emplace(key);
  kgefac& f = it->second;
  if (fresh) {
    copyname(f.product, sizeof f.product, product);
    copyname(f.facility, sizeof f.facility, facility);
    copyname(f.lang, sizeof f.lang, lang);
    copyname(f.charset, sizeof f.charset, charset);
    f.interr = interr;
    f.fatalerr = fatalerr;
    // The message handle is opened once, when the entry is created.
    if (ctx->cb.msg && ctx->cb.msg->open)
      f.mh =
          ctx->cb.msg->open(ctx->cb.msg->arg, f.product, f.facility, f.lang, f.charset, ctx->mem);
  }
  // The first facility whose name matches cb.facility becomes the default; map nodes do not move,
  // so the pointer stays valid until kgefaf.
  if (!ctx->deffac && ctx->cb.facility && strcasecmp(ctx->cb.facility, f.facility) == 0)
    ctx->deffac = &f;
  return &f;
}

void kgefaf(kgectx* ctx) {
  if (!ctx->facs) return;
  auto* tree = static_cast<factree*>(ctx->facs);
  for (auto& [key, f] : *tree)
    if (f.mh && ctx->cb.msg && ctx->cb.msg->close) ctx->cb.msg->close(f.mh, ctx->mem);
  // deffac pointed into the map, so it is cleared with it.
  std::pmr::polymorphic_allocator<factree>(ctx->mem).delete_object(tree);
  ctx->facs = nullptr;
  ctx->deffac = nullptr;
}

// ---- recording ----

void kgerev(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args) {
  kgeade(ctx, fac, err, args, 0, false);
}

void kgesev(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args) {
  kgeade(ctx, fac, err, args, 0, false);
  // Records then unwinds to the innermost frame; kgepop never returns.
  kgepop(ctx, fac, err);
}

void kgerbv(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args) {
  // Records beneath the innermost barrier, hidden from readers until the barrier goes.
  kgeade(ctx, fac, err, args, 0, true);
}

void kgerem(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg) {
  const kgearg a = kgetxt(msg);
  // KGEFMSG makes kgebem print this text verbatim instead of a looked-up message.
  kgeade(ctx, fac, err, {&a, 1}, KGEFMSG, false);
}

void kgesem(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg) {
  kgerem(ctx, fac, err, msg);
  kgepop(ctx, fac, err);
}

void kgerbm(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg) {
  const kgearg a = kgetxt(msg);
  kgeade(ctx, fac, err, {&a, 1}, KGEFMSG, true);
}

bool kgeriv(kgectx* ctx, kgefac* fac, std::uint32_t code, std::span<const kgearg> args) {
  // A hook answer of 999 suppresses the internal error: nothing is recorded and false tells kgesiv
  // not to unwind.
  if (ctx->cb.hook && ctx->cb.hook(ctx, code + 30000) == 999) return false;
  recint(ctx, fac, kgenum(code), args);
  dumpguard(ctx, "\nkgeriv: reach the maximum nested dump count\n\n");
  return true;
}

void kgesiv(kgectx* ctx, kgefac* fac, std::uint32_t code, std::span<const kgearg> args) {
  // Unwinds with the internal-error number, not code.
  if (kgeriv(ctx, fac, code, args)) kgepop(ctx, fac, interr(ctx, fac));
}

void kgerinv(kgectx* ctx, kgefac* fac, std::string_view name, std::span<const kgearg> args) {
  recint(ctx, fac, namearg(name), args);
  dumpguard(ctx, "\nkgerniv: reach the maximum nested dump count\n\n");
}

void kgesinv(kgectx* ctx, kgefac* fac, std::string_view name, std::span<const kgearg> args) {
  kgerinv(ctx, fac, name, args);
  kgepop(ctx, fac, interr(ctx, fac));
}

void kgesinw(kgectx* ctx, std::string_view name, std::span<const kgearg> args) {
  kgesinv(ctx, ctx->deffac, name, args);
}

void kgeasnmierr(kgectx* ctx, kgefac* fac, std::string_view name, std::span<const kgearg> args) {
  kgesinv(ctx, fac, name, args);
}

void kgeasi(kgectx* ctx, kgefac* fac, int action, std::uint32_t code,
            std::span<const kgearg> args) {
  switch (action) {
    case 1:
      // kgefic unwinds through kgefec, so control never reaches case 2.
      kgefic(ctx, fac, code, args);
    case 2:
      kgesiv(ctx, fac, code, args);
      return;
    case 3:
      kgeriv(ctx, fac, code, args);
      return;
    case 4:
      if (ctx->cb.hook) ctx->cb.hook(ctx, code + 30000);
      return;
    default: {
      // An unknown action is itself reported as a fatal internal error carrying that action.
      const kgearg a = kgenum(static_cast<std::uint64_t>(action));
      kgefic(ctx, fac, KGEIASI, {&a, 1});
    }
  }
}

void kgefec(kgectx* ctx, kgefac* fac, std::uint32_t err, bool dump) {
  // A zero err records only the fatal error.
  if (err) kgeade(ctx, fac, err, {}, 0, false);
  std::uint32_t fatal = fatalerr(ctx, fac);
  kgeade(ctx, fac, fatal, {}, 0, false);
  if (dump) {
    ctx->cb.print(ctx, "kgefec: fatal error %d\n", static_cast<int>(fatal));
    dumpguard(ctx, "\nkgefec: reach the maximum nested dump count\n\n");
  }
  kgefr* f = ctx->frame;
  int depth = ctx->depth;
  while (f && !(f->flags & KGEFRFATAL)) f = f->prev, --depth;
  if (!f) noframe(ctx, fatal);
  if (ctx->cb.pophook) ctx->cb.pophook(ctx, ctx->depth);
  // Barriers set inside the frames being left go with them.
  dropbars(ctx, depth);
  ctx->frame = f->prev;
  // The depth becomes that of the frame below f.
  ctx->depth = depth - 1;
  f->fac = fac;
  f->err = fatal;
  // The error and facility are left in the frame for the code that catches kgeunwind.
  throw kgeunwind{f, fatal};
}

void kgefic(kgectx* ctx, kgefac* fac, std::uint32_t code, std::span<const kgearg> args) {
  recint(ctx, fac, kgenum(code), args);
  kgefec(ctx, fac, 0, true);
}

void kgefin(kgectx* ctx, kgefac* fac, std::string_view name, std::span<const kgearg> args) {
  recint(ctx, fac, namearg(name), args);
  kgefec(ctx, fac, 0, true);
}

void kgeanmfe(kgectx* ctx, std::string_view name, std::span<const kgearg> args) {
  kgefin(ctx, ctx->deffac, name, args);
}

void kgepop(kgectx* ctx, kgefac* fac, std::uint32_t err) {
  if (!ctx->frame) noframe(ctx, err);
  if (ctx->cb.pophook) ctx->cb.pophook(ctx, ctx->depth);
  // Barriers inside the top frame are dropped before it is unlinked.
  dropbars(ctx, ctx->depth);
  kgefr* f = ctx->frame;
  // Unlinking before the throw lets kgeframe's destructor see that it is no longer on top.
  ctx->frame = f->prev;
  ctx->depth--;
  f->fac = fac;
  f->err = err;
  throw kgeunwind{f, err};
}

void kgerse(kgectx* ctx) {
  int i = index(ctx, 1);
  if (i < 0) {
    kgesic0(ctx, nullptr, KGEIRSE);
    kgepop(ctx, nullptr, interr(ctx, nullptr));  // the hook suppressed the report
  }
  // Raises the top visible error again, with its own facility and number.
  kgepop(ctx, ctx->ent[i].fac, ctx->ent[i].err);
}

void kgerecoserr(kgectx* ctx, kgefac* fac, const kgeose& ose) {
  // Up to four entries are recorded; the last one, 27300 when a status is given, ends on top.
  if (ose.addl && *ose.addl) kgerec1(ctx, fac, 27303, kgetxt(ose.addl));
  kgerec1(ctx, fac, 27302, kgetxt(ose.routine ? ose.routine : ""));
  if (ose.status != -1) {
    if (ose.syserr != 0) kgerec1(ctx, fac, 27301, kgetxt(std::strerror(ose.syserr)));
    char status[24];
    // The status is stored as decimal text after the operation name.
    int n = std::snprintf(status, sizeof status, "%ld", ose.status);
    kgerec2(ctx, fac, 27300, kgetxt(ose.op ? ose.op : ""),
            kgetxt(std::string_view(status, static_cast<std::size_t>(n))));
  }
}

void kgecrs(kgectx* ctx, kgefac* fac, const kgeosr& osr) {
  if (ctx->count >= KGEMAXERR) return;
  // The entry has no arguments: arglen stays zero and argpos is the current end.
  kgeent& e = ctx->ent[ctx->count++];
  e = kgeent{};
  e.fac = fac;
  e.kind = 1;
  // The entry's error number is w[0], so kgegec and kgeiserr see it.
  e.err = static_cast<std::uint32_t>(osr.w[0]);
  e.argpos = static_cast<std::uint16_t>(ctx->argpos);
  e.osr = osr;
  hook(ctx, e.err);
}

void kgecss(kgectx* ctx, kgefac* fac, const kgeosr& osr) {
  kgecrs(ctx, fac, osr);
  kgepop(ctx, fac, static_cast<std::uint32_t>(osr.w[0]));
}

// ---- reading and clearing ----

int kgevis(const kgectx* ctx) {
  // Counts only entries above the innermost barrier.
  return ctx->count - base(ctx);
}

std::uint32_t kgegec(const kgectx* ctx, int n) {
  int i = index(ctx, n);
  return i < 0 ? 0 : ctx->ent[i].err;
}
std::uint32_t kgegbc(const kgectx* ctx) {
  // kgevis as n selects the bottom visible entry; the kgegb* readers all use it.
  return kgegec(ctx, kgevis(ctx));
}

kgefac* kgegef(const kgectx* ctx, int n) {
  int i = index(ctx, n);
  return i < 0 ? nullptr : ctx->ent[i].fac;
}
kgefac* kgegbf(const kgectx* ctx) {
  return kgegef(ctx, kgevis(ctx));
}

int kgegen(const kgectx* ctx, int n) {
  int i = index(ctx, n);
  return i < 0 ? 0 : ctx->ent[i].argc;
}
int kgegbn(const kgectx* ctx) {
  return kgegen(ctx, kgevis(ctx));
}

int kgegep(const kgectx* ctx, int n, int m, std::uint64_t* num, std::string_view* txt) {
  int i = index(ctx, n);
  // m counts arguments from 1; an absent entry or argument gives 0.
  if (i < 0 || m < 1 || m > ctx->ent[i].argc) return 0;
  const kgeent& e = ctx->ent[i];
  const char* p = ctx->args.data() + e.argpos;
  const char* end = p + e.arglen;
  int type = 0;
  std::string_view t;
  // Arguments are variable length, so the m-th is reached by reading each one before it.
  for (int k = 1; k <= m; ++k)
    if (!(p = getarg(p, end, &type, &t))) return 0;
  if (type == KGEENUM) {
    std::uint64_t v = 0;
    // Number arguments were stored as decimal digits by kgeina, so they are parsed back here.
    for (char c : t) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (num) *num = v;
  } else if (txt) {
    *txt = t;
  }
  return type;
}
int kgegbp(const kgectx* ctx, int m, std::uint64_t* num, std::string_view* txt) {
  return kgegep(ctx, kgevis(ctx), m, num, txt);
}

bool kgeiserr(const kgectx* ctx, std::uint32_t err) {
  // Looks at every entry, those below barriers included, but only kind 2 records.
  for (int i = 0; i < ctx->count; ++i)
    if (ctx->ent[i].kind == 2 && ctx->ent[i].err == err) return true;
  return false;
}

void kgedec(kgectx* ctx, int n) {
  int i = index(ctx, n);
  if (i < 0) return;
  std::size_t pos = ctx->ent[i].argpos, len = ctx->ent[i].arglen;
  assert(pos + len <= ctx->argpos);  // an entry's arguments lie within what is recorded
  // Closes the gap left by the removed entry's arguments.
  std::memmove(ctx->args.data() + pos, ctx->args.data() + pos + len, ctx->argpos - pos - len);
  // Entries above slide down one slot and their offsets drop by the removed length.
  for (int k = i; k + 1 < ctx->count; ++k) {
    ctx->ent[k] = ctx->ent[k + 1];
    ctx->ent[k].argpos = static_cast<std::uint16_t>(ctx->ent[k].argpos - len);
  }
  ctx->count--;
  ctx->argpos -= len;
}
void kgedbc(kgectx* ctx) {
  kgedec(ctx, kgevis(ctx));
}

void kgermsg(kgectx* ctx) {
  // Drops the visible entries only, back to the barrier's recorded count and position.
  ctx->count = base(ctx);
  ctx->argpos = ctx->bar ? ctx->bar->argpos : 0;
}

void kgeres(kgectx* ctx) {
  int i = index(ctx, 1);
  // A notice still pending on the top error is reported as KGEINOTE before the stack is cleared.
  if (i >= 0 && (ctx->ent[i].flags & KGEFNOTE)) {
    ctx->ent[i].flags &= static_cast<std::uint8_t>(~KGEFNOTE);
    kgesic1(ctx, ctx->ent[i].fac, KGEINOTE, kgenum(ctx->ent[i].err));
  }
  kgermsg(ctx);
}

void kgeces(kgectx* ctx) {
  // Also detaches every barrier; their destructors then leave ctx->bar alone.
  ctx->bar = nullptr;
  ctx->count = 0;
  ctx->argpos = 0;
}

// ---- message text ----

std::size_t kgespf(std::string_view text, std::span<const std::string_view> args, char* out,
                   std::size_t outlen) {
  if (outlen == 0) return 0;
  std::size_t at = 0, next = 0;
  auto put = [&](std::string_view s) {
    // outlen - 1 always keeps room for the terminator.
    std::size_t n = std::min(s.size(), outlen - 1 - at);
    std::memcpy(out + at, s.data(), n);
    at += n;
  };
  // Stops once the output is full.
  for (std::size_t i = 0; i < text.size() && at + 1 < outlen; ++i) {
    char c = text[i];
    char d = i + 1 < text.size() ? text[i + 1] : '\0';
    // \t, \n and \0 (either case for the letters) become a tab, newline or NUL byte.
    if (c == '\\' && (d == 't' || d == 'T' || d == 'n' || d == 'N' || d == '0')) {
      char r = (d == 't' || d == 'T') ? '\t' : (d == '0') ? '\0' : '\n';
      put(std::string_view(&r, 1));
      ++i;
    } else if (c == '%' && (d == 's' || d == 'S')) {
      // Each %s takes the next argument in turn, independent of %N; past the last it gives
      // nothing.
      if (next < args.size()) put(args[next]);
      ++next;
      ++i;
    } else if (c == '%' && d >= '1' && d <= '9') {
      // "%N" picks argument N; one beyond the stored count gives nothing.
      std::size_t k = static_cast<std::size_t>(d - '1');
      // Example: "%2 then %s" with arguments "a" and "b" gives "b then a".
      if (k < args.size()) put(args[k]);
      ++i;
    } else if (c == '%' && d == '%') {
      put("%");
      ++i;
    } else {
      put(std::string_view(&c, 1));
    }
  }
  out[at] = '\0';
  return at;
}

std::size_t kgegfm(kgectx* ctx, int n, char* buf, std::size_t len) {
  if (len == 0) return 0;
  buf[0] = '\0';
  int i = index(ctx, n);
  if (i < 0) return 0;
  const kgeent& e = ctx->ent[i];
  kgefac* fac = e.fac ? e.fac : ctx->deffac;
  const char* fname = facname(ctx, e);
  // The header is the facility name and the error number in five digits, like "ARD-00042: ".
  int h = std::snprintf(buf, len, "%s-%05d: ", fname, static_cast<int>(e.err));
  std::size_t at = h < 0 ? 0 : std::min<std::size_t>(h, len - 1);

  char text[1024];
  auto lookup = [&](std::uint32_t num) {
    const kgemsg* m = ctx->cb.msg;
    // The facility's own handle is used when it has one.
    if (m && fac && fac->mh) return m->get(fac->mh, num, text, sizeof text);
    const char* prod = ctx->cb.product ? ctx->cb.product : "";
    // Without any facility a temporary handle is opened for the product and name, used once and
    // closed.
    if (m && !fac) {
      void* tmp = m->open(m->arg, prod, fname, ctx->lang, ctx->charset, ctx->mem);
      bool found = m->get(tmp, num, text, sizeof text);
      m->close(tmp, ctx->mem);
      return found;
    }
    // Otherwise the text explains the missing message and false is returned.
    std::snprintf(text, sizeof text,
                  "Message %d not found; No message file for product=%s, facility=%s",
                  static_cast<int>(num), prod, fname);
    return false;
  };
  bool found = lookup(e.err);
  // A failed lookup may be retried once with the number the fallback callback gives.
  if (!found && ctx->cb.fallback) {
    std::uint32_t alt = ctx->cb.fallback(ctx, e.err);
    if (alt) found = lookup(alt);
  }
  std::string_view t(text);
  // A newline inside the text ends it; a final one is dropped here because
  // every message gets exactly one when the stack text is built.
  t = t.substr(0, t.find('\n'));
  appendsv(buf, len, &at, t);
  // For an unknown message, one " [%s]" per argument is appended so that the later kgespf call
  // shows each argument in order.
  if (!found && e.argc > 0) {
    appendsv(buf, len, &at, "; arguments:");
    for (int k = 0; k < std::min<int>(e.argc, KGEMAXARG); ++k) appendsv(buf, len, &at, " [%s]");
  }
  return at;
}

std::size_t kgebem(kgectx* ctx, char* buf, std::size_t len, bool toponly) {
  if (len == 0) return 0;
  std::size_t at = 0;
  buf[0] = '\0';
  // n=1 is the top, so the newest visible error comes first.
  for (int n = 1; n <= kgevis(ctx) && at + 1 < len; ++n) {
    const kgeent& e = ctx->ent[static_cast<std::size_t>(index(ctx, n))];
    std::array<std::string_view, KGEMAXARG> args;
    int argc = argtexts(ctx, e, args);
    char msg[KGEARGSZ + 1024];
    std::size_t m = 0;
    if (e.kind == 1) {
      m = osrtext(ctx, e, msg, sizeof msg);
    } else if (e.flags & KGEFMSG) {
      // A plain-text record prints its first argument, cut to the buffer.
      m = std::min(argc ? args[0].size() : 0, sizeof msg - 1);
      if (m) std::memcpy(msg, args[0].data(), m);
    } else {
      char fm[KGEARGSZ];
      std::size_t f = kgegfm(ctx, n, fm, sizeof fm);
      std::span<const std::string_view> a(args.data(), static_cast<std::size_t>(argc));
      if (ctx->cb.format) m = ctx->cb.format(ctx, std::string_view(fm, f), a, msg, sizeof msg);
      // kgespf replaces the format callback when it returns nothing or more than fits.
      if (m == 0 || m >= sizeof msg) m = kgespf(std::string_view(fm, f), a, msg, sizeof msg);
    }
    while (m > 0 && msg[m - 1] == '\n') --m;
    // Each message ends in exactly one newline, even when it fills the buffer.
    std::size_t room = len - 1 - at;
    // When room is short the message is cut to room - 1 bytes so its newline fits; example: len
    // 10, empty buffer, 20-byte message copies 8 bytes plus newline.
    std::size_t take = std::min(m + 1, room);
    std::memcpy(buf + at, msg, take - 1);
    buf[at + take - 1] = '\n';
    at += take;
    buf[at] = '\0';
    // toponly stops after the top message.
    if (toponly) break;
  }
  return at;
}

void kgedes(kgectx* ctx) {
  char buf[1024];
  std::size_t n = kgebem(ctx, buf, sizeof buf, false);
  std::string_view text(buf, n);
  if (ctx->cb.trace) ctx->cb.trace(ctx, text);
  if (ctx->cb.flush) ctx->cb.flush(ctx);
  const char* file = ctx->cb.tracefile ? ctx->cb.tracefile(ctx) : nullptr;
  // The alert, when a trace file is named, is the same text after an "Errors in file" line.
  if (file && ctx->cb.alert) {
    char alert[1024 + 512];
    int k = std::snprintf(alert, sizeof alert, "Errors in file %s:\n%.*s", file,
                          static_cast<int>(n), buf);
    ctx->cb.alert(ctx, std::string_view(alert, std::min<std::size_t>(k, sizeof alert - 1)));
  }
}

void kgedsa(kgectx* ctx) {
  char buf[1024];
  std::size_t n = kgebem(ctx, buf, sizeof buf, false);
  if (ctx->cb.alert) ctx->cb.alert(ctx, std::string_view(buf, n));
}

void kgespo(kgectx* ctx) {
  // The mark lives on the top frame, so it goes when that frame is popped.
  if (ctx->frame) ctx->frame->flags |= KGEFRMARK;
}
bool kgefrp(const kgectx* ctx) {
  return ctx->frame && (ctx->frame->flags & KGEFRMARK);
}

// ---- frames and barriers ----

kgeframe::kgeframe(kgectx* ctx, std::uint32_t flags) : ctx_(ctx) {
  fr_.prev = ctx->frame;
  fr_.flags = flags;
  ctx->frame = &fr_;
  // depth counts the linked frames; barriers and kgefec compare against it.
  ctx->depth++;
}

kgeframe::~kgeframe() {
  if (ctx_->frame != &fr_) return;  // a signal already unlinked it
  ctx_->frame = fr_.prev;
  ctx_->depth--;
}

kgebarrier::kgebarrier(kgectx* ctx) : ctx_(ctx) {
  bar_.prev = ctx->bar;
  // Barriers remember the frame depth so kgepop and kgefec can drop them with their frame.
  bar_.depth = ctx->depth;
  // count and argpos are the floor that base, kgermsg and kgerbv use.
  bar_.count = ctx->count;
  bar_.argpos = ctx->argpos;
  ctx->bar = &bar_;
}

kgebarrier::~kgebarrier() {
  // Unlinks only while on top; a pop or kgeces may already have removed it.
  if (ctx_->bar == &bar_) ctx_->bar = bar_.prev;
}
