// lx: the language handle and character sets. This layer owns the global NLS
// context (the language definition objects loaded from .nlb files and the
// process's remembered NLS_LANG), the caller-owned language handle with its
// items, character-set identification and conversion, and the character-set
// aware string operations and character cursor.
//
// Typical use:
//   int st = 0;
//   lxglo* g = lxlinit(&st);                      // the process's context
//   lxhnd h{};
//   if (!lxhLangEnv(&h, 1, g, &st)) { /* st is 18, 19, 20, 31, 32, 33, ... */ }
//   char code[8];
//   lxhlinfo(&h, LXI_MSGCODE, code, sizeof code, &st);   // "us"
//
// A handle from explicit settings (a server session): lxhLaToId with
// "GERMAN_GERMANY.WE8ISO8859P1", then lxhlmod for each item to change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

struct lxglo;  // global NLS context (opaque)
struct lxcsd;  // a loaded character-set definition (opaque)

// Status codes left in the caller's status word.
enum : int {
  LXE_OK = 0,
  LXE_LOAD = 2,        // a definition file is missing, short, too old or malformed
  LXE_NOCS = 7,        // growth factor asked without both character sets
  LXE_ITEM = 8,        // unknown item code, or a value too long for the handle
  LXE_VALUE = 9,       // a value the item cannot take (lxhlmod/lxhnmod)
  LXE_LANG = 18,       // NLS_LANG names a language the data does not define
  LXE_TERR = 19,       // ... a territory
  LXE_CHARSET = 20,    // ... a character set
  LXE_SEMANTICS = 31,  // bad NLS_LENGTH_SEMANTICS
  LXE_CONVEXCP = 32,   // bad NCHAR_CONV_EXCP
  LXE_IMPCONV = 33,    // bad NCHAR_IMP_CONV
};

// Object types (the digit in a definition file's name).
enum : int { LXT_LANGUAGE = 0, LXT_TERRITORY = 1, LXT_CHARSET = 2, LXT_SORT = 3 };

// Character-set ids that code refers to by number.
enum : std::uint16_t {
  LXCS_US7ASCII = 1,
  LXCS_WE8ISO8859P1 = 31,
  LXCS_UTF8 = 871,
  LXCS_AL32UTF8 = 873,
  LXCS_UTF16 = 1000,
  LXCS_AL16UTF16LE = 2002,
};

// Item codes for lxhlinfo/lxhninfo/lxhlmod/lxhnmod. 1..5 are this layer's own
// (the names and ids behind the handle); the others are the shared numbering.
enum : int {
  LXI_LANGUAGE = 1,   // text: language name; lxhlmod changes the language
  LXI_TERRITORY = 2,  // text: territory name; lxhlmod changes the territory
  LXI_CHARSET = 3,    // text: character-set name; lxhlmod changes the set
  LXI_CSID = 4,       // number: character-set id
  LXI_MAXBYTES = 5,   // number: maximum bytes per character
  LXI_MSGCODE = 61,   // text: message-file code ("us")
  LXI_CURRENCY = 69,
  LXI_ISOCURRENCY = 70,
  LXI_NUMCHARS = 71,  // decimal character then group separator
  LXI_MONCHARS = 72,
  LXI_LISTSEP = 73,
  LXI_DEBIT = 74,
  LXI_CREDIT = 75,
  LXI_DATEFMT = 76,
  LXI_DATELANG = 77,  // a language name; names in dates come from it
  LXI_SORT = 80,
  LXI_CALENDAR = 81,
  LXI_FIRSTDAY = 97,  // number: 1 = Sunday .. 7 = Saturday
  LXI_STORAGE = 108,
  LXI_COMP = 119,
  LXI_UNIONCUR = 121,
  LXI_TIMEFMT = 126,
  LXI_TSFMT = 127,
  LXI_TIMETZFMT = 128,
  LXI_TSTZFMT = 129,
  LXI_SEMANTICS = 130,  // text "byte"/"char"; number 0/1
  LXI_CONVEXCP = 131,   // text "true"/"false"; number 1/0
  LXI_IMPCONV = 132,    // text "true"/"false"; number 1/0
};

// Handle flags.
enum : std::uint32_t {
  LXF_VALID = 1u << 0,      // filled by lxhLaToId/lxhLangEnv
  LXF_MULTIBYTE = 1u << 1,  // the character set has characters of more than one byte
  LXF_UNICODE = 1u << 2,    // the character set is a Unicode form
  LXF_CHANGED = 1u << 3,    // changed since a date context compiled its default format
  LXF_CHARSEM = 1u << 4,    // length semantics is characters
  LXF_CONVEXCP = 1u << 5,   // conversion exceptions are raised
  LXF_IMPCONV = 1u << 6,    // implicit conversion is allowed
};

inline constexpr std::size_t LX_ITEMMAX = 255;  // longest text an item keeps
inline constexpr int LX_NSLOTS = 18;            // text items a handle can override
inline constexpr std::size_t LX_NTS = static_cast<std::size_t>(-1);  // NUL-terminated

// Language handle: caller-owned, cleared before use ({}), freely copyable.
struct lxhnd {
  lxglo* glo;
  std::uint16_t lang, terr, cs, sort, datelang;
  std::uint32_t flags;
  std::uint8_t firstday;  // 0: the territory's
  std::uint32_t setmask;  // bit i: slot i holds an override
  char items[LX_NSLOTS][LX_ITEMMAX + 1];
};

// Global context. lxlinit returns the process's own (created on first call from
// ARDEN_NLS33, else ARDEN_HOME + common/nls/admin/data, and kept for the life of
// the process); lxlinitd creates an independent one over a given directory,
// released with lxlterm. Null on failure, with the status LXE_LOAD.
lxglo* lxlinit(int* status);
lxglo* lxlinitd(const char* dir, std::pmr::memory_resource* mr, int* status);
void lxlterm(lxglo* g);

// Fill h from the environment (NLS_LANG once per context, then the NLS_* item
// variables). strict: a named but unknown language/territory/set fails with
// 18/19/20, and keeps failing for this context. Returns h, or null with *status.
lxhnd* lxhLangEnv(lxhnd* h, int strict, lxglo* g, int* status);
// Fill h from "language_territory.charset" (each part optional, names without
// regard to case). Lenient mode takes the defaults for unknown parts.
lxhnd* lxhLaToId(const char* text, std::size_t len, lxhnd* h, int strict, lxglo* g, int* status);

// Character sets.
const lxcsd* lxhchtoid(const char* name, std::size_t len, lxglo* g);
const lxcsd* lxhci2h(std::uint16_t id, lxglo* g);
std::uint16_t lxhh2ci(const lxcsd* cs);
const char* lxhid2name(int type, std::uint16_t id, lxglo* g);  // null when unknown
const lxcsd* lxhcs(const lxhnd* h);                            // the handle's set

// Items. lxhlinfo writes the text (in the handle's character set, NUL-terminated,
// cut at whole characters to fit) and returns its length; lxhninfo returns a
// number. lxhlmod/lxhnmod change an item and return a status; a change marks the
// handle LXF_CHANGED.
std::size_t lxhlinfo(const lxhnd* h, int item, char* buf, std::size_t size, int* status);
long lxhninfo(const lxhnd* h, int item, int* status);
int lxhlmod(lxhnd* h, int item, const char* value, std::size_t len);
int lxhnmod(lxhnd* h, int item, long value);

// Names used by dates, from the handle's date language, in the handle's set.
enum : int {
  LXN_MONTH = 0,    // index 0..11
  LXN_MONABBR,      // 0..11
  LXN_DAY,          // 0..6, Sunday first
  LXN_DAYABBR,      // 0..6
  LXN_MERIDIAN,     // 0 AM, 1 PM
  LXN_MERIDIANDOT,  // 0 A.M., 1 P.M.
  LXN_ERA,          // 0 AD, 1 BC
  LXN_ERADOT,       // 0 A.D., 1 B.C.
};
std::size_t lxhdname(const lxhnd* h, int kind, int index, char* buf, std::size_t size);

// Conversion. Characters the target set lacks, and malformed source bytes,
// become the replacement character '?'; the output never ends in part of a
// character and never passes dsize. Returns the bytes written.
std::size_t lxgcnv(void* dst, const lxcsd* dcs, std::size_t dsize, const void* src,
                   const lxcsd* scs, std::size_t slen);

// Conversion over several calls. A character split across two source pieces is
// carried in the record; when the target fills up, *used says how much of the
// source was taken and the caller calls again with the rest.
struct lxcvp {
  const lxcsd* dcs;
  const lxcsd* scs;
  unsigned char pend[8];
  std::size_t npend;
};
void lxgcvpb(lxcvp* st, const lxcsd* dcs, const lxcsd* scs);
std::size_t lxgcvp(lxcvp* st, void* dst, std::size_t dsize, const void* src, std::size_t slen,
                   int last, std::size_t* used);

// Worst-case bytes written per source byte; 0 with LXE_NOCS when a set is missing.
unsigned lxgratio(const lxcsd* dcs, const lxcsd* scs, int* status);

// Between a character set and UTF-16 code units (native order). Return units
// or bytes written.
std::size_t lxgt2u(char16_t* dst, std::size_t dunits, const void* src, std::size_t slen,
                   const lxcsd* scs);
std::size_t lxgu2t(void* dst, std::size_t dsize, const char16_t* src, std::size_t units,
                   const lxcsd* dcs);

// String operations in the handle's character set (lxs) or a given one (lxo).
// Lengths may be LX_NTS. Output is cut at whole characters and NUL-terminated
// when there is room; the return is the bytes written.
enum : unsigned { LXS_UPPER = 1, LXS_LOWER = 2, LXS_INITCAP = 4, LXS_NOCASE = 8 };
std::size_t lxsCnvCase(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                       unsigned how, const lxhnd* h);
int lxsCmpStr(const void* a, std::size_t alen, const void* b, std::size_t blen, unsigned how,
              const lxhnd* h);
std::size_t lxsCntChar(const void* s, std::size_t len, const lxhnd* h);
std::size_t lxsCntByte(const void* s, std::size_t len, std::size_t nchars, const lxhnd* h);
std::size_t lxsCpStr(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                     const lxhnd* h);
std::size_t lxoCnvCase(void* dst, std::size_t dsize, const void* src, std::size_t slen,
                       unsigned how, const lxcsd* cs);
int lxoCmpStr(const void* a, std::size_t alen, const void* b, std::size_t blen, unsigned how,
              const lxcsd* cs);

// Character cursor over a text in one character set.
struct lxmcur {
  const unsigned char* p;  // current character
  const unsigned char* end;
  const lxcsd* cs;
  std::size_t len;   // bytes of the current character (0 at the end)
  std::uint32_t cp;  // its code point; 0xFFFD when malformed
};
void lxmopen(lxmcur* c, const void* s, std::size_t len, const lxhnd* h);
void lxmopenc(lxmcur* c, const void* s, std::size_t len, const lxcsd* cs);
int lxmcpen(const lxmcur* c);  // nonzero when the cursor is past the last character
void lxmfwdx(lxmcur* c);       // one character forward
int lxmalpx(const lxmcur* c);
int lxmdigx(const lxmcur* c);
int lxmspax(const lxmcur* c);
int lxmuppx(const lxmcur* c);
int lxmlowx(const lxmcur* c);
