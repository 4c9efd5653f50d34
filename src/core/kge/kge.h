// kge: the error stack of a library context. It owns the recorded errors and
// their encoded arguments, the catch frames and barriers, the facility records
// (one per facility and language, each with its open message file) and the
// embedding layer's callback table. Every other layer records its errors here.
//
// Non-local exit: the signalling operations (kgesec*, kgesic*, kgepop, kgefec,
// ...) throw a kgeunwind that only the matching catch frame consumes. Catch
// with kgetry(), which pushes a frame, runs the body and returns 0 or the error
// number that arrived. Destructors run on the way out.
//
// Argument area encoding (internal, 2048 bytes, written at record time):
//   offset 0  size 1  type: 1 unsigned number as decimal digits, 2 text,
//                           4 pointer as "0x%lX" text, 8 signed long as "%-8ld"
//   offset 1  size 4  length of the characters, big-endian
//   offset 5  size n  the characters (not terminated)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "core/kge/kgeerr.h"

struct kgectx;
struct kgefac;

inline constexpr int KGEMAXERR = 32;           // recorded errors kept
inline constexpr std::size_t KGEARGSZ = 2048;  // argument area
inline constexpr int KGEMAXARG = 8;            // arguments shown in a message
inline constexpr int KGEMAXDUMP = 8;           // nested dumps before giving up
inline constexpr std::size_t KGENAMEMAX = 32;  // leading name of a named internal error

// Internal codes of the error stack itself (arguments of the internal error).
inline constexpr std::uint32_t KGEIRSE = 17090;   // re-signal with an empty stack
inline constexpr std::uint32_t KGEIASI = 17091;   // bad assertion action
inline constexpr std::uint32_t KGEINOTE = 17092;  // reset over an error that must be noticed

// Argument types given by callers.
enum : int { KGEANUM = 0, KGEATXT = 1, KGEAPTR = 2, KGEALNG = 4 };
// Encoded argument types as stored.
enum : int { KGEENUM = 1, KGEETXT = 2, KGEEPTR = 4, KGEELNG = 8 };

// One argument as given to a record operation: build with kgenum/kgetxt/kgeptr/kgelng.
struct kgearg {
  int type = KGEANUM;
  std::uint64_t num = 0;
  long lng = 0;
  const void* ptr = nullptr;
  std::string_view txt;
};
inline kgearg kgenum(std::uint64_t v) {
  return {KGEANUM, v, 0, nullptr, {}};
}
inline kgearg kgetxt(std::string_view t) {
  return {KGEATXT, 0, 0, nullptr, t};
}
inline kgearg kgeptr(const void* p) {
  return {KGEAPTR, 0, 0, p, {}};
}
inline kgearg kgelng(long v) {
  return {KGEALNG, 0, v, nullptr, {}};
}

// Operating-system error record, copied whole into a kind-1 entry:
// word 0 the database error number shown in the header, word 1 the system
// error number, words 2..6 additional information (shown when non-zero).
struct kgeosr {
  std::uint64_t w[7] = {};
};

// Descriptor of a failed operating-system call for kgerecoserr.
struct kgeose {
  const char* op = nullptr;       // the operation, e.g. "open"
  const char* routine = nullptr;  // the library routine that called it
  const char* addl = nullptr;     // additional text, may be null
  int syserr = 0;                 // errno
  long status = -1;               // the failing status; -1 (all ones) means none
};

// Message source: how the error stack reaches the message files. The message
// file layer provides one (lmskgemsg); without one every text is "not found".
struct kgemsg {
  // Opens a handle for product/facility in the language's message-file code.
  void* (*open)(void* arg, const char* product, const char* facility, const char* lang,
                const char* charset, std::pmr::memory_resource* mem);
  // Writes the (possibly not-found) text NUL-terminated; returns true when found.
  bool (*get)(void* handle, std::uint32_t num, char* buf, std::size_t len);
  void (*close)(void* handle, std::pmr::memory_resource* mem);
  void* arg;
};

// Callback table supplied by the embedding layer. kgedefcb() gives working
// defaults that write diagnostics to a sink and abort the process.
struct kgecb {
  void (*print)(kgectx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void (*trace)(kgectx* ctx, std::string_view text);
  void (*flush)(kgectx* ctx);
  const char* (*tracefile)(kgectx* ctx);  // null: no trace file to name
  void (*alert)(kgectx* ctx, std::string_view text);
  void (*dump)(kgectx* ctx, int level);
  // Called per recorded error when the trace switch is set; internal errors are
  // first asked with code + 30000, and 999 suppresses them.
  std::uint32_t (*hook)(kgectx* ctx, std::uint32_t err);
  void (*abort)(kgectx* ctx);                                 // must not return
  void (*pophook)(kgectx* ctx, int depth);                    // may be null
  std::uint32_t (*fallback)(kgectx* ctx, std::uint32_t err);  // another number to try, 0 none
  // Optional formatter: substitutes args into text; returns the length, 0 to decline.
  std::size_t (*format)(kgectx* ctx, std::string_view text, std::span<const std::string_view> args,
                        char* out, std::size_t outlen);
  const char* product;     // default product for messages ("RDBMS")
  const char* facility;    // default facility ("ARD")
  std::uint32_t interr;    // default internal-error number (KGEN_INTERNAL)
  std::uint32_t fatalerr;  // default fatal-error number (KGEN_FATAL)
  std::uint32_t nomem;     // out-of-process-memory error, 0: record fatal KGEN_FATAL
  const kgemsg* msg;       // message source, null: no message files
  void (*sink)(void* arg, std::string_view text);  // where the defaults write
  void* sinkarg;
};

// The defaults: print/trace/alert/dump write to cb->sink (stderr when null),
// abort throws nothing and calls std::abort.
kgecb kgedefcb();

// One recorded error.
struct kgeent {
  kgefac* fac = nullptr;
  std::uint8_t kind = 0;   // 1 operating-system record, 2 numbered error
  std::uint8_t flags = 0;  // KGEFMSG, KGEFNOTE
  std::uint32_t err = 0;
  std::uint16_t argpos = 0;
  std::uint16_t argc = 0;
  std::uint16_t arglen = 0;
  kgeosr osr;
};
enum : std::uint8_t { KGEFMSG = 1, KGEFNOTE = 2 };
enum : std::uint32_t { KGEFRFATAL = 1, KGEFRMARK = 2 };

// Catch frame; lives in the catching function's frame (see kgetry).
struct kgefr {
  kgefr* prev = nullptr;
  kgefac* fac = nullptr;  // facility of the error that arrived
  std::uint32_t flags = 0;
  std::uint32_t err = 0;
};

// Barrier; lives in the setting function's frame (see kgebarrier).
struct kgebar {
  kgebar* prev = nullptr;
  int depth = 0;
  int count = 0;
  std::size_t argpos = 0;
};

// Facility record: one per facility and language.
struct kgefac {
  char product[32] = {};
  char facility[16] = {};
  char lang[16] = {};     // message-file code of the language ("us", "d")
  char charset[32] = {};  // caller's character set
  void* mh = nullptr;     // open message handle
  std::uint32_t interr = 0;
  std::uint32_t fatalerr = 0;
};

// What a signalling operation throws; only kgetry's frame consumes it.
struct kgeunwind {
  kgefr* to;
  std::uint32_t err;
};

// The error part of a library context (plus the few context fields other core
// layers share: the heap flags and the operation in progress).
struct kgectx {
  kgefr* frame = nullptr;
  kgebar* bar = nullptr;
  int count = 0;
  std::array<kgeent, KGEMAXERR> ent{};
  std::array<char, KGEARGSZ> args{};
  std::size_t argpos = 0;
  int depth = 0;
  int ndump = 0;
  const int* trace = nullptr;  // trace switch
  bool notice = false;         // must-notice mark for the next recorded error
  kgecb cb{};
  kgefac* deffac = nullptr;
  std::pmr::memory_resource* mem = nullptr;  // facility records
  void* facs = nullptr;                      // the facility search tree
  const char* lang = "us";                   // language for messages without a facility
  const char* charset = "US7ASCII";
  // Shared with the heap manager.
  std::uint32_t heapflags = 0;  // low 3 bits debug level, 8: check heaps on no space
  const char* op = "";          // operation in progress, for out-of-memory reports
  bool heaperr = false;         // a heap corruption report is under way
};

// Initialisation and facilities.
void kgefpi(kgectx* ctx, const kgecb& cb, std::pmr::memory_resource* mem = nullptr);
kgefac* kgefaa(kgectx* ctx, const char* product, const char* facility, const char* lang,
               const char* charset, std::uint32_t interr, std::uint32_t fatalerr);
void kgefaf(kgectx* ctx);

// Recording. The N-argument forms check their argument count at compile time.
void kgerev(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args);
[[noreturn]] void kgesev(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args);
void kgerbv(kgectx* ctx, kgefac* fac, std::uint32_t err, std::span<const kgearg> args);
void kgerem(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg);
[[noreturn]] void kgesem(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg);
void kgerbm(kgectx* ctx, kgefac* fac, std::uint32_t err, std::string_view msg);

// Internal errors: false when the error hook suppressed the error.
bool kgeriv(kgectx* ctx, kgefac* fac, std::uint32_t code, std::span<const kgearg> args);
void kgesiv(kgectx* ctx, kgefac* fac, std::uint32_t code, std::span<const kgearg> args);
void kgerinv(kgectx* ctx, kgefac* fac, std::string_view name, std::span<const kgearg> args);
[[noreturn]] void kgesinv(kgectx* ctx, kgefac* fac, std::string_view name,
                          std::span<const kgearg> args);
inline void kgerin(kgectx* ctx, kgefac* fac, std::string_view name) {
  kgerinv(ctx, fac, name, {});
}
[[noreturn]] inline void kgesin(kgectx* ctx, kgefac* fac, std::string_view name) {
  kgesinv(ctx, fac, name, {});
}
[[noreturn]] void kgesinw(kgectx* ctx, std::string_view name, std::span<const kgearg> args);
[[noreturn]] void kgeasnmierr(kgectx* ctx, kgefac* fac, std::string_view name,
                              std::span<const kgearg> args);
// Assertion: action 1 fatal, 2 record and unwind, 3 record, 4 only the error hook.
void kgeasi(kgectx* ctx, kgefac* fac, int action, std::uint32_t code, std::span<const kgearg> args);

// Fatal errors: record, optionally dump, unwind to the nearest frame with KGEFRFATAL.
[[noreturn]] void kgefec(kgectx* ctx, kgefac* fac, std::uint32_t err, bool dump);
[[noreturn]] void kgefic(kgectx* ctx, kgefac* fac, std::uint32_t code,
                         std::span<const kgearg> args);
[[noreturn]] void kgefin(kgectx* ctx, kgefac* fac, std::string_view name,
                         std::span<const kgearg> args);
[[noreturn]] void kgeanmfe(kgectx* ctx, std::string_view name, std::span<const kgearg> args);

// Unwinding.
[[noreturn]] void kgepop(kgectx* ctx, kgefac* fac, std::uint32_t err);
[[noreturn]] void kgerse(kgectx* ctx);

// Operating-system failures.
void kgerecoserr(kgectx* ctx, kgefac* fac, const kgeose& ose);
void kgecrs(kgectx* ctx, kgefac* fac, const kgeosr& osr);
[[noreturn]] void kgecss(kgectx* ctx, kgefac* fac, const kgeosr& osr);

// Reading and clearing. n counts from the top (1 = newest) over visible errors.
std::uint32_t kgegec(const kgectx* ctx, int n);
std::uint32_t kgegbc(const kgectx* ctx);
kgefac* kgegef(const kgectx* ctx, int n);
kgefac* kgegbf(const kgectx* ctx);
int kgegen(const kgectx* ctx, int n);
int kgegbn(const kgectx* ctx);
// The m-th (from 1) argument of the n-th error: returns the encoded type (0 if
// none); a number for type 1 in *num, else the text in *txt.
int kgegep(const kgectx* ctx, int n, int m, std::uint64_t* num, std::string_view* txt);
int kgegbp(const kgectx* ctx, int m, std::uint64_t* num, std::string_view* txt);
bool kgeiserr(const kgectx* ctx, std::uint32_t err);
void kgedec(kgectx* ctx, int n);
void kgedbc(kgectx* ctx);
void kgeres(kgectx* ctx);
void kgermsg(kgectx* ctx);
void kgeces(kgectx* ctx);
int kgevis(const kgectx* ctx);  // number of visible errors

// Message text.
std::size_t kgebem(kgectx* ctx, char* buf, std::size_t len, bool toponly);
std::size_t kgegfm(kgectx* ctx, int n, char* buf, std::size_t len);
std::size_t kgespf(std::string_view text, std::span<const std::string_view> args, char* out,
                   std::size_t outlen);
void kgedes(kgectx* ctx);
void kgedsa(kgectx* ctx);

// Frame marks.
void kgespo(kgectx* ctx);
bool kgefrp(const kgectx* ctx);

// RAII catch frame. Pops itself on the normal way out; a signal unlinks it.
class kgeframe {
 public:
  explicit kgeframe(kgectx* ctx, std::uint32_t flags = 0);
  ~kgeframe();
  kgeframe(const kgeframe&) = delete;
  kgeframe& operator=(const kgeframe&) = delete;
  kgefr* get() { return &fr_; }

 private:
  kgectx* ctx_;
  kgefr fr_;
};

// Runs body under a catch frame; returns 0, or the error number that was
// signalled to this frame. Unwinds aimed at outer frames pass through.
template <class F>
std::uint32_t kgetry(kgectx* ctx, F&& body, std::uint32_t flags = 0) {
  kgeframe frame(ctx, flags);
  try {
    body();
  } catch (const kgeunwind& u) {
    if (u.to != frame.get()) throw;
    return u.err;
  }
  return 0;
}

// RAII barrier: errors recorded before it are hidden from readers and
// survive kgeres until it is dropped.
class kgebarrier {
 public:
  explicit kgebarrier(kgectx* ctx);
  ~kgebarrier();
  kgebarrier(const kgebarrier&) = delete;
  kgebarrier& operator=(const kgebarrier&) = delete;

 private:
  kgectx* ctx_;
  kgebar bar_;
};

// Fixed-count forms. Each takes exactly N arguments built with kgenum etc.
template <std::size_t N>
struct kgerecn {
  template <class... A>
  requires(sizeof...(A) == N) void operator()(kgectx* c, kgefac* f, std::uint32_t e,
                                              const A&... a) const {
    const kgearg v[N + 1] = {a..., kgearg{}};
    kgerev(c, f, e, std::span<const kgearg>(v, N));
  }
};
template <std::size_t N>
struct kgesecn {
  template <class... A>
  requires(sizeof...(A) == N) [[noreturn]] void operator()(kgectx* c, kgefac* f, std::uint32_t e,
                                                           const A&... a) const {
    const kgearg v[N + 1] = {a..., kgearg{}};
    kgesev(c, f, e, std::span<const kgearg>(v, N));
  }
};
template <std::size_t N>
struct kgerbcn {
  template <class... A>
  requires(sizeof...(A) == N) void operator()(kgectx* c, kgefac* f, std::uint32_t e,
                                              const A&... a) const {
    const kgearg v[N + 1] = {a..., kgearg{}};
    kgerbv(c, f, e, std::span<const kgearg>(v, N));
  }
};
template <std::size_t N>
struct kgericn {
  template <class... A>
  requires(sizeof...(A) == N) bool operator()(kgectx* c, kgefac* f, std::uint32_t code,
                                              const A&... a) const {
    const kgearg v[N + 1] = {a..., kgearg{}};
    return kgeriv(c, f, code, std::span<const kgearg>(v, N));
  }
};
template <std::size_t N>
struct kgesicn {
  template <class... A>
  requires(sizeof...(A) == N) void operator()(kgectx* c, kgefac* f, std::uint32_t code,
                                              const A&... a) const {
    const kgearg v[N + 1] = {a..., kgearg{}};
    kgesiv(c, f, code, std::span<const kgearg>(v, N));
  }
};

inline constexpr kgerecn<0> kgerec0{};
inline constexpr kgerecn<1> kgerec1{};
inline constexpr kgerecn<2> kgerec2{};
inline constexpr kgerecn<3> kgerec3{};
inline constexpr kgerecn<4> kgerec4{};
inline constexpr kgerecn<5> kgerec5{};
inline constexpr kgerecn<6> kgerec6{};
inline constexpr kgerecn<7> kgerec7{};
inline constexpr kgerecn<8> kgerec8{};
inline constexpr kgesecn<0> kgesec0{};
inline constexpr kgesecn<1> kgesec1{};
inline constexpr kgesecn<2> kgesec2{};
inline constexpr kgesecn<3> kgesec3{};
inline constexpr kgesecn<4> kgesec4{};
inline constexpr kgesecn<5> kgesec5{};
inline constexpr kgesecn<6> kgesec6{};
inline constexpr kgesecn<7> kgesec7{};
inline constexpr kgesecn<8> kgesec8{};
inline constexpr kgerbcn<0> kgerbc0{};
inline constexpr kgerbcn<1> kgerbc1{};
inline constexpr kgerbcn<2> kgerbc2{};
inline constexpr kgerbcn<3> kgerbc3{};
inline constexpr kgerbcn<4> kgerbc4{};
inline constexpr kgerbcn<5> kgerbc5{};
inline constexpr kgerbcn<6> kgerbc6{};
inline constexpr kgerbcn<7> kgerbc7{};
inline constexpr kgerbcn<8> kgerbc8{};
inline constexpr kgericn<0> kgeric0{};
inline constexpr kgericn<1> kgeric1{};
inline constexpr kgericn<2> kgeric2{};
inline constexpr kgericn<3> kgeric3{};
inline constexpr kgericn<4> kgeric4{};
inline constexpr kgericn<5> kgeric5{};
inline constexpr kgericn<6> kgeric6{};
inline constexpr kgericn<7> kgeric7{};
inline constexpr kgesicn<0> kgesic0{};
inline constexpr kgesicn<1> kgesic1{};
inline constexpr kgesicn<2> kgesic2{};
inline constexpr kgesicn<3> kgesic3{};
inline constexpr kgesicn<4> kgesic4{};
inline constexpr kgesicn<5> kgesic5{};
inline constexpr kgesicn<6> kgesic6{};
inline constexpr kgesicn<7> kgesic7{};
