// Two-task client: the round trip (upirtr/upirtrc), the resumable driver
// ttcdrv, the table-driven marshaller ttcpip with the OPI function table and
// parameter descriptors, the method table osnttc with the per-connection method
// index array, the protocol and data type negotiations, the wire records
// (error record, row header, access descriptor, describe batch, output
// parameters) and the column data of a cursor's defines (user access
// descriptors, ttcclr, ttcacr, ttckpu).
//
// The host context of a logon lives here so that the user program interface
// can build on it. Byte layouts are those of docs/wire.md; every record has a
// pair of put/get functions that know nothing of I/O, so the reference server
// builds and reads the same bytes with the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kgd/kgd.h"
#include "core/kge/kgeerr.h"
#include "ztv/ztv.h"

// ---------------------------------------------------------------------------
// Error numbers of this layer (database error numbers).
enum : int {
  TTCOK = 0,
  TTCEBADCUR = 1001,   // cursor parameter below 1
  TTCEBADBIND = 1006,  // bind position below 1
  TTCEBADSEL = 1007,   // select-list position below 1
  TTCEREQ = 1009,      // required bounded parameter zero or negative
  TTCEBADFN = 1010,    // function code outside 1..140
  TTCENOLOGON = 1012,  // a call that needs a session before the logon
  TTCECANCEL = 1013,   // break received and channel reset
  TTCETABLE = 1022,    // function table and descriptor disagree
  TTCEBOUND = 1025,    // bounded parameter too large
  TTCENOPIECE = 1028,  // piece data without a piece callback
  TTCEPOSVAL = 1030,   // kind 13 value below 1
  TTCENOEXT = 1041,    // no extension or call context
  TTCECORRUPT = 1043,  // client-side memory corruption
  TTCEBADARG = 1084,   // argument of -1
  TTCENULL = 1405,     // fetched column value is NULL
  TTCETRUNC = 1406,    // fetched value cut to the buffer
  TTCECB = 1414,       // callback argument and count not given together
  TTCECOUNT = 1485,    // element count above the define's
  TTCEFMTP = 1727,     // format precision
  TTCEFMTS = 1728,     // format scale
  TTCELEN = 2005,      // maximum length out of range
  TTCEFMT = 2006,      // bad format
  TTCEPWKIND = 2038,   // piecewise delivery with a kind it does not allow
  TTCEPWLEN = 2039,    // piecewise delivery with a length it does not allow
  TTCEINTERNAL = 600,  // internal error (named in the extension)
  TTCEPROTO = 3106,    // protocol violation
  TTCENOVER = 3108,    // no common protocol version
  TTCEBREAK = 3111,    // break received
  TTCEEOF = 3113,      // end of file on the channel
  TTCENOTCON = 3114,   // not connected
  TTCENOMTH = 3115,    // conversion method 0 selected
  TTCEFRAME = 3116,    // marshalling frame errors
  TTCEFRAMES = 3117,
  TTCEFRAMEST = 3118,
  TTCEWBLK = 3123,  // would block; also "not enough bytes yet" inside parsers
  TTCEMARK1 = 3124,
  TTCEMARK2 = 3125,
  TTCEPENDING = 3127,  // another call is pending
  TTCEPIECE1 = 3129,   // next piece needed
  TTCEPIECE2 = 3130,
  TTCENOTOPEN = 12153,
  TTCEINTR = 12552,      // the wait for the peer was given up (the process is being stopped)
  TTCENETAUTH = 28035,   // logon: the password must go under a network authentication service
  TTCEFALLBACK = 28037,  // logon: no session key; the password goes under the fixed key
  TTCEFATAL = 28582,
};
// Numbers the session layer hands up, or the layers above act on.
static_assert(TTCEINTERNAL == KGEN_INTERNAL);
static_assert(TTCEBADCUR == KGEN_BADCURSOR);
static_assert(TTCEBADBIND == KGEN_BADBIND);
static_assert(TTCEBADSEL == KGEN_ENDOFLIST);
static_assert(TTCENOLOGON == KGEN_NOTLOGGEDON);
static_assert(TTCEBADARG == KGEN_BADARG);
static_assert(TTCENULL == KGEN_NULL);
static_assert(TTCETRUNC == KGEN_TRUNCATED);
static_assert(TTCEBREAK == KGEN_BREAK);
static_assert(TTCEEOF == KGEN_EOF);
static_assert(TTCEWBLK == KGEN_WOULDBLOCK);
static_assert(TTCENOTOPEN == KGEN_NOTOPEN);
static_assert(TTCEINTR == KGEN_INTERRUPTED);

// ---------------------------------------------------------------------------
// Byte cursors. Every get is bounded: a read past the end returns TTCEWBLK
// and leaves the position where it was, so a parser can be re-run from the
// start of a message once more bytes have arrived.

class ttcwr {
 public:
  explicit ttcwr(std::pmr::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zero(std::size_t n) { out_.insert(out_.end(), n, 0); }
  // n zero bytes added at the end, to be filled in place.
  std::uint8_t* room(std::size_t n) {
    out_.resize(out_.size() + n);
    return out_.data() + out_.size() - n;
  }
  std::size_t size() const { return out_.size(); }
  std::pmr::vector<std::uint8_t>& buf() { return out_; }

 private:
  std::pmr::vector<std::uint8_t>& out_;
};

class ttcrd {
 public:
  ttcrd() = default;
  explicit ttcrd(std::span<const std::uint8_t> b) : b_(b) {}
  // Inline: every value of every fetched row goes through these.
  int u8(std::uint8_t& v) {
    if (left() < 1) return TTCEWBLK;
    v = b_[pos_++];
    return 0;
  }
  int u16(std::uint16_t& v) {
    if (left() < 2) return TTCEWBLK;
    v = kgdget16(b_.data() + pos_);
    pos_ += 2;
    return 0;
  }
  int u32(std::uint32_t& v) {
    if (left() < 4) return TTCEWBLK;
    v = kgdget32(b_.data() + pos_);
    pos_ += 4;
    return 0;
  }
  // A view of the next n bytes (valid while the underlying buffer lives).
  int bytes(std::size_t n, std::span<const std::uint8_t>& v) {
    if (left() < n) return TTCEWBLK;
    v = b_.subspan(pos_, n);
    pos_ += n;
    return 0;
  }
  int skip(std::size_t n) {
    if (left() < n) return TTCEWBLK;
    pos_ += n;
    return 0;
  }
  // Text up to a zero byte, at most max bytes including the zero; a longer
  // run is a protocol violation.
  int ztext(std::size_t max, std::string& v);
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::size_t left() const { return b_.size() - pos_; }
  // The bytes not read yet (valid while the underlying buffer lives).
  std::span<const std::uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Data-type indices (one numbering with the parameter descriptors).
enum : std::uint8_t {
  piechr = 1,
  pienum = 2,
  pieint = 3,
  pieflt = 4,
  piestr = 5,
  pievnu = 6,
  piepdn = 7,
  pielng = 8,
  pievcs = 9,
  pieti5 = 10,
  pierid = 11,
  piedat = 12,
  pieidt = 13,
  pieiju = 14,
  pievbi = 15,
  piedif = 16,
  piedof = 17,
  piedtz = 18,
  piedyn = 19,
  piedpc = 20,
  piesfp = 21,
  piedfp = 22,
  piebin = 23,
  pielbi = 24,
  pieub2 = 25,
  pieub4 = 26,
  pieb1 = 27,
  pieb2 = 28,
  pieb4 = 29,
  pieword = 30,
  pieuword = 31,
  piepb = 32,
  piepw = 33,
  pieoer8 = 34,
  piefun = 35,
  pieaua = 36,
  pierxh7 = 37,
  piena6 = 38,
  pieoac = 39,
  // Call structures of the codes this client sends.
  pieope = 40,
  pieosq = 41,
  pieexe = 42,
  piefch = 43,
  piecls = 44,
  piedsc = 45,
  piedfn = 46,
  piegem = 47,
  pielnf = 48,
  piedsa = 49,
  piever = 50,
  pievsn = 51,
  pielon2 = 52,
  pieal7 = 53,
  pieall = 54,
  pieuds = 124,
  piekval = 151,
  pierxh = 194,
  pieoer = 207,
};
inline constexpr int ttcnpi = 246;

// Parameter direction flags and kinds.
enum : std::uint8_t { TTCPOPT = 0x01, TTCPIN = 0x04, TTCPOUT = 0x08 };
enum : std::uint8_t {
  TTCKVAL = 0,
  TTCKCUR = 1,
  TTCKLEN = 3,
  TTCKCNT = 4,
  TTCKROWS = 7,
  TTCKOPT = 8,
  TTCKSIZE = 9,
  TTCKELEM = 10,
  TTCKSEL = 11,
  TTCKBIND = 12,
  TTCKPOS = 13,
  TTCKPTR = 18,
  TTCKRLEN = 22,
};

struct ttcprm {
  std::uint8_t dty;   // data-type index of the field (of its data for a pointer)
  std::uint8_t size;  // field size: 4
  std::uint8_t dir;   // TTCPIN / TTCPOUT / TTCPOPT
  std::uint8_t kind;
  std::uint16_t off;  // offset in the call structure (field number * 4)
};

struct ttcpidesc {
  std::uint16_t flags;  // 0x10: may go whole; 0x3000: versioned parameters
  std::uint8_t idx;     // own index
  std::uint16_t size;   // call structure size in bytes, or the value's size
  std::uint8_t np;
  const ttcprm* prm;
};

// Descriptors by data-type index (null where this client has none).
extern const std::array<const ttcpidesc*, ttcnpi> ttcpie;

// ---------------------------------------------------------------------------
// Protocol vocabulary. Both sides say the numbers of the exchange through
// these names; the numbers themselves appear only here, in the function table
// and in the encoders.

// Message types: the first byte of every message.
namespace ttcmsg {
enum : std::uint8_t {
  pro = 1,         // protocol negotiation
  dty = 2,         // data type negotiation
  call = 3,        // function call
  error = 4,       // error record; ends the call
  aua = 5,         // 8-byte record, read and ignored
  rowhdr = 6,      // row header
  row = 7,         // row data
  output = 8,      // output parameters of the call
  status = 9,      // status; ends the call successfully
  piece = 12,      // piece data
  warning = 15,    // warning
  piggyback = 17,  // piggy-backed call (not used here)
  fatal = 18,      // ends the call with 28582
};
}  // namespace ttcmsg

// External data types: the form a define or bind asks a value to travel in
// (the access descriptor's first byte) and the column types a describe
// reports share this numbering. Descriptor and object types that only the
// length tables know stay numbers there.
namespace xty {
enum : std::uint8_t {
  varchar2 = 1,      // text of the given length
  number = 2,        // NUMBER byte form
  integer = 3,       // signed integer of 1, 2, 4 or 8 bytes
  real = 4,          // IEEE real of 4 or 8 bytes
  string = 5,        // text ended by a zero byte
  varnum = 6,        // NUMBER byte form, as type 2
  packed = 7,        // packed decimal
  longtext = 8,      // LONG: text read in pieces; sent as type 1
  varchar = 9,       // VARCHAR; piecewise up to 4002 bytes
  rowid = 11,        // ROWID
  date = 12,         // DATE byte form, 7 bytes
  varraw = 15,       // VARRAW; piecewise up to 4002 bytes
  raw = 23,          // bytes
  longraw = 24,      // LONG RAW: bytes read in pieces; sent as type 23
  units4 = 25,       // a LONG piece's buffer is counted in 4-byte units
  units2 = 29,       // a LONG piece's buffer is counted in 2-byte units
  display = 91,      // display digits: a sign character, then digits
  longvarchar = 94,  // LONG VARCHAR; piecewise up to 4004 bytes
  longvarraw = 95,   // LONG VARRAW; piecewise up to 4004 bytes
  fixchar = 96,      // CHAR: text padded with blanks
};
}  // namespace xty

// OPI function codes. Codes sharing a call structure and a handling on the
// reference server have one name each; the road sends the first of a group.
namespace opi {
enum : std::uint8_t {
  open = 2,              // open cursor
  parse = 3,             // parse (V6)
  execute = 4,           // execute
  fetch = 5,             // fetch
  close = 8,             // close cursor
  logoff = 9,            // log off
  describe = 10,         // describe one column
  define = 11,           // define one column (below protocol version 4)
  autocommit_on = 12,    // auto-commit on
  autocommit_off = 13,   // auto-commit off
  commit = 14,           // commit
  rollback = 15,         // rollback
  version_short = 18,    // version banner (short form)
  parse_alt = 19,        // parse, as 3
  cancel = 20,           // cancel the cursor's query
  message = 21,          // error message text
  long_fetch = 26,       // LONG piece (below protocol version 4)
  parse_exec = 39,       // parse and execute
  parse_exec_alt = 40,   // parse and execute, as 39
  parse_exec_alt2 = 41,  // parse and execute, as 39
  describe_array = 43,   // describe batch
  logon = 58,            // single-phase logon
  version = 59,          // version banner
  all_describe = 62,     // larger combined call; the road's describe
  all7_alt = 71,         // combined call, as 74
  all_long = 72,         // larger combined call; the road's LONG piece
  all7_parse = 74,       // combined call; the road's parse
  all7_alt2 = 76,        // combined call, as 74
  execute_fetch = 78,    // execute, then fetch the first rows of a query
  logon_b = 81,          // two-phase logon, phase B: the encrypted password
  logon_a = 82,          // two-phase logon, phase A: the session key
  all_alt = 133,         // larger combined call, as 62
};
inline constexpr int maxfn = 140;  // highest function code
}  // namespace opi

// Field indexes of the call structures, by descriptor (docs/wire.md, "Call
// structures of the codes in use").
namespace ttcf {
namespace ope {  // open cursor
enum : int { cursor = 0, options = 1 };
}
namespace osq {  // parse, parse and execute
enum : int { cursor = 0, text = 1, textl = 2 };
}
namespace exe {  // execute, execute and fetch
enum : int { cursor = 0, iters = 1, rowoff = 2 };
}
namespace fch {  // fetch
enum : int { cursor = 0, rows = 1 };
}
namespace cls {  // close, cancel
enum : int { cursor = 0 };
}
namespace dsc {  // describe one column
enum : int {
  cursor = 0,
  pos = 1,
  maxsz = 2,
  fldsz = 3,
  colrc = 4,
  type = 5,
  name = 6,
  namesz = 7,
  namel = 8,
  dispsz = 9,
  prec = 10,
  scale = 11,
  nullok = 12,
};
}
namespace dfn {  // define one column
enum : int { cursor = 0, pos = 1, buf = 2, bufl = 3, type = 4, ind = 5 };
}
namespace gem {  // error message text
enum : int { errnum = 0, oserr = 1, buf = 2, bufsz = 3, len = 4 };
}
namespace lnf {  // LONG piece
enum : int { cursor = 0, col = 1, buf = 2, bufsz = 3, type = 4, len = 5, off = 6 };
}
namespace dsa {  // describe batch
enum : int { cursor = 0, first = 1, batch = 2, batchsz = 3, len = 4 };
}
namespace ver {  // version banner
enum : int { banner = 0, bannersz = 1, len = 2, version = 3 };
}
namespace lon2 {  // logon, all phases
enum : int {
  user = 0,
  userl = 1,
  pw = 2,
  pwl = 3,
  zero = 4,
  mode = 5,
  opt = 6,
  outword = 7,
  term = 8,
  terml = 9,
  machine = 10,
  machinel = 11,
  osuser = 12,
  osuserl = 13,
  sesssz = 14,  // filled by the round trip
  pid = 15,
  pidl = 16,
  prog = 17,
  progl = 18,
  words = 19,
  wordsn = 20,
  sess = 21,
  sessl = 22,
  key = 23,
  keysz = 24,
  keylen = 25,
  count = 26,
};
}
// The combined calls; `all` is `al7` with four more fields.
namespace al7 {
enum : int {
  options = 0,
  cursor = 1,
  text = 2,
  textl = 3,
  text2 = 4,
  text2l = 5,
  words = 6,
  wordsn = 7,
  out = 8,
  outsz = 9,
  outlen = 10,
  binds = 11,
  nbinds = 12,
  defs = 13,
  ndefs = 14,
  count = 15,
};
}
namespace all {
enum : int {
  options = al7::options,
  cursor = al7::cursor,
  text = al7::text,
  textl = al7::textl,
  text2 = al7::text2,
  text2l = al7::text2l,
  words = al7::words,
  wordsn = al7::wordsn,
  out = al7::out,
  outsz = al7::outsz,
  outlen = al7::outlen,
  binds = al7::binds,
  nbinds = al7::nbinds,
  defs = al7::defs,
  ndefs = al7::ndefs,
  iters = 15,
  rowoff = 16,
  col = 17,      // column position of a describe or LONG piece
  longoff = 18,  // offset in a LONG column
  count = 19,
};
}
}  // namespace ttcf

// Options word of the combined calls: what the one call does, in this order
// on the server: parse, define, describe, LONG piece, execute, fetch.
namespace ttcopt {
enum : std::uint32_t {
  parse = 0x01,
  bind = 0x02,
  define = 0x04,
  execute = 0x08,
  fetch = 0x10,
  describe = 0x20,   // a describe batch in the output bytes
  longpiece = 0x40,  // a piece of column `col` from `longoff` in the output bytes
  // With parse, describe, execute and fetch on the larger call: a query is
  // defined by ttctextdef, executed and its first rows sent with its describe
  // batch, which is followed by one byte, 1 when the statement was executed.
  textrows = 0x80,
};
}  // namespace ttcopt

// Buffer sizes the logon fixes: the session data returned by every phase,
// and phase A's session key text (32 hexadecimal digits and a zero).
inline constexpr std::uint32_t TTCSESSSZ = 4400;
inline constexpr std::uint32_t TTCKEYSZ = 33;

// OPI function table, indexed by function code 0..140.
struct opifn {
  std::uint8_t code;  // equals its index; 0 for a code not in use
  std::uint8_t pie;   // descriptor index, 0 = no parameters
  std::uint16_t attr;
};
// Attributes. The first two are read by the round trip; the rest say what
// kind of call a code is, so that each side asks the table rather than keep
// a list of codes of its own.
enum : std::uint16_t {
  OPIANYCON = 0x42,    // allowed while not connected
  OPINBLK = 0x400,     // may run in non-blocking mode
  OPIACB = 0x0001,     // the call structure is followed by the access block
  OPILOGON = 0x0004,   // a logon phase: the round trip fills in the session data size
  OPIPARSE = 0x0008,   // parses the statement text of the call
  OPIEXEC = 0x0010,    // executes (a parse code: a statement that is not a query)
  OPIFETCH = 0x0020,   // fetches rows in the same call (execute and fetch)
  OPICOMB = 0x0080,    // a combined call: its options word says what it does
  OPILONG = 0x0100,    // may run long on the server: a break can cut it short
  OPIREOPEN = 0x0200,  // a parse that may take back a cursor number closed before
  OPISESS = 0x0800,    // needs a logged-on session
};
extern const std::array<opifn, opi::maxfn + 1> opitab;
// Attributes of a code; 0 for a code outside the table.
inline std::uint16_t opiattr(int fn) {
  return fn >= 0 && fn <= opi::maxfn ? opitab[static_cast<std::size_t>(fn)].attr : 0;
}
// Index of the field that holds the cursor number in the code's call
// structure (the parameter of cursor kind); -1 when it has none.
int opicurfld(int fn);

// One field of a call structure. A number is val; a pointer is in (input data)
// or out (output area); its presence word on the wire is "pointer given".
// The length or count of a pointer's data is the field after it.
struct ttcfld {
  std::uint32_t val = 0;
  const void* in = nullptr;
  void* out = nullptr;
  static ttcfld num(std::int64_t v) { return {static_cast<std::uint32_t>(v), nullptr, nullptr}; }
  static ttcfld src(const void* p) { return {0, p, nullptr}; }
  static ttcfld dst(void* p) { return {0, nullptr, p}; }
};

// ---------------------------------------------------------------------------
// Wire records.

// V7 error record, 48 bytes; also the host context's return area.
struct oer8 {
  std::uint32_t rows = 0;
  std::uint16_t rc = 0;
  std::array<std::uint16_t, 3> sw{};
  std::int16_t peo = 0;              // parse error offset
  std::uint8_t cmd = 0;              // SQL command type
  std::array<std::uint8_t, 3> sb{};  // [1] is the flags byte
  std::uint8_t sb2 = 0;
  std::uint8_t warn = 0;
  std::array<std::uint8_t, 16> rowid{};
  std::int32_t oserr = 0;
  std::array<std::uint8_t, 2> sb3{};
  std::uint16_t sw2 = 0;
  std::uint32_t sw3 = 0;
};
// SQL command types of the error record's cmd byte.
enum : std::uint8_t { TTCCMDINSERT = 2, TTCCMDSELECT = 3, TTCCMDUPDATE = 6, TTCCMDDELETE = 7 };
inline constexpr std::size_t OER8SIZ = 48;
inline constexpr std::size_t OERSIZ = 88;

// V8 error record, 88 bytes, followed on the wire by msglen bytes of text.
struct oer {
  oer8 v7;
  std::uint16_t w64 = 0, w68 = 0;
  std::uint32_t w72 = 0, w76 = 0;
  std::uint16_t msglen = 0;
};

void oer8put(ttcwr& w, const oer8& r);
int oer8get(ttcrd& r, oer8& v);
void oerput(ttcwr& w, const oer& r);
int oerget(ttcrd& r, oer& v);

// Row header (type 6 body).
struct rxh {
  std::uint8_t flags = 0;  // 0x01 rowid follows
  std::uint16_t rowno = 0, ndef = 0;
  std::span<const std::uint8_t> bitvec;  // views into the message
  std::span<const std::uint8_t> rowid;
};
void rxhput(ttcwr& w, const rxh& h);
int rxhget(ttcrd& r, rxh& h);

// Access descriptor, 32 bytes.
struct oac {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t prec = 0;
  std::uint8_t scale = 0;
  std::uint32_t maxl = 0;
  std::uint32_t cnt = 0;
  friend bool operator==(const oac&, const oac&) = default;
};
inline constexpr std::size_t OACSIZ = 32;
void oacput(ttcwr& w, const oac& a);
int oacget(ttcrd& r, oac& a);

// The define a column of a query gets when its first rows come with its parse
// (ttcopt::textrows): text with a zero byte (external type 5), an indicator, a
// returned length and a column return code, as wide as any text the column can
// show. Both sides derive it from the column's describe entry.
oac ttctextdef(std::uint8_t type, std::uint32_t maxsz);
// Whether a column of that type keeps its first rows from coming with the parse:
// a LONG is read in pieces for the current row.
inline bool ttclongtype(std::uint8_t type) {
  return type == xty::longtext || type == xty::longraw;
}
// Rows one reply carries at most: as many as fit TTCROWBUDGET bytes at the
// given bytes per row (each define's maximum length and 8), at least one, at
// most `most`.
inline constexpr std::size_t TTCROWBUDGET = std::size_t{64} << 10;
std::uint32_t ttcbatchrows(std::size_t rowbytes, std::uint32_t most);

// Describe batch (output bytes of code 43 and of the describe option).
struct dscol {
  std::uint8_t type = 0;
  std::uint8_t nullok = 0;
  std::uint32_t maxsz = 0;
  std::uint8_t prec = 0;
  std::int8_t scale = 0;
  std::string name;
};
struct dsbatch {
  std::uint16_t ncols = 0;  // columns in the select list
  std::uint16_t first = 0;  // position of cols[0]
  std::vector<dscol> cols;
};
void dsbput(ttcwr& w, const dsbatch& b);
int dsbget(ttcrd& r, dsbatch& b);

// Column length representation of one value sent whole.
void clrput(ttcwr& w, std::span<const std::uint8_t> v);

// Protocol versions (1 to 6) from which a part of the exchange is there.
enum : std::uint8_t {
  TTCVSTAT = 2,  // the status message (type 9); open options may be left 0
  TTCVCS = 3,    // character set blocks in both negotiations
  TTCVCUR = 4,   // combined calls, the client's cursor records, language settings
  TTCVFD = 5,    // field descriptions in the protocol negotiation reply
  TTCVCAPS = 6,  // capabilities, and the fixed-key logon after answer 28037
};
// The versions the client offers, highest first.
inline constexpr std::array<std::uint8_t, 6> TTCVERS = {TTCVCAPS, TTCVFD,   TTCVCUR,
                                                        TTCVCS,   TTCVSTAT, 1};

// Negotiation blocks.
inline constexpr std::string_view TTCPLATFORM = "SVR4-be-8.1.0";
// TTCCAPROWS: a query's first rows may come with its parse (ttcopt::textrows).
enum : std::uint8_t { TTCCAPEOCS = 0x01, TTCCAPREP = 0x02, TTCCAPTZ = 0x04, TTCCAPROWS = 0x08 };
// Field description ids.
enum : std::uint8_t { TTCFDPLAIN = 1, TTCFDROWS = 2, TTCFDNAMES = 3 };
struct ttcfdesc {
  std::uint16_t plainmax = 0;     // TTCFDPLAIN
  std::uint16_t maxrows = 1;      // TTCFDROWS
  std::uint16_t namebytes = 960;  // TTCFDNAMES
};
struct ttcproreq {
  std::vector<std::uint8_t> versions;  // offered, highest first
  std::string platform;
};
struct ttcprorep {
  std::vector<std::uint8_t> versions;
  std::string platform;
  std::uint16_t csid = 0, ncsid = 0;  // version >= 3
  ttcfdesc fd;                        // version >= 5
  std::uint8_t caps = 0;              // version >= 6
};
struct ttcrep {
  std::uint8_t idx, code;
};
struct ttcdtyreq {
  std::uint16_t csid = 0, ncsid = 0;
  std::uint8_t caps = 0;
  std::string tz;
  std::vector<ttcrep> reps;
};
// Type byte included. The version decides which blocks a message carries;
// the request's and the reply's version list is independent of it.
void ttcproput(ttcwr& w, const ttcproreq& m);
int ttcproget(ttcrd& r, ttcproreq& m);
void ttcprorput(ttcwr& w, const ttcprorep& m, std::uint8_t ver);
// Reads the reply against the client's own offer (6 down to 1): the blocks
// present follow the version that offer negotiates.
int ttcprorget(ttcrd& r, ttcprorep& m);
// The first version of `pref` (the client's offer, highest first) that
// `other` contains; 0 when none. The server calls it with the request's list
// first, so both sides arrive at the same version.
std::uint8_t ttcprover(std::span<const std::uint8_t> pref, std::span<const std::uint8_t> other);
void ttcdtyput(ttcwr& w, const ttcdtyreq& m, std::uint8_t ver);
int ttcdtyget(ttcrd& r, ttcdtyreq& m, std::uint8_t ver);
void ttcdtyrput(ttcwr& w, std::span<const ttcrep> reps);
int ttcdtyrget(ttcrd& r, std::vector<ttcrep>& reps);

// Client representation table, indexed by data-type index (osnnrp entries).
inline constexpr int osnnrp = 34;
extern const std::array<std::uint8_t, osnnrp> osnrep;
// The pairs a side sends for its own table.
std::vector<ttcrep> ttcownreps();

// Reply messages that end or accompany a call, type byte included. eocs is
// present when the end-of-call status capability is in force (caps).
void ttcerrmsgput(ttcwr& w, std::uint8_t caps, std::uint32_t eocs, const oer& o,
                  std::string_view text);
int ttcerrmsgget(ttcrd& r, std::uint8_t caps, std::uint32_t& eocs, oer& o,
                 std::span<const std::uint8_t>& text);
void ttcstatput(ttcwr& w, std::uint8_t caps, std::uint32_t eocs);
int ttcstatget(ttcrd& r, std::uint8_t caps, std::uint32_t& eocs);
void ttcwarnput(ttcwr& w, std::uint16_t no, std::string_view text);
int ttcwarnget(ttcrd& r, std::uint16_t& no, std::span<const std::uint8_t>& text);

// ---------------------------------------------------------------------------
// Two-task I/O vector: a table of entries with the connection handle they all
// take. The session layer fills it at connect.
struct niotniov {
  void* hdl = nullptr;
  // Send n bytes; eom marks the end of a request.
  int (*nioqsn)(void* hdl, const std::uint8_t* p, std::size_t n, bool eom) = nullptr;
  // Receive up to cap bytes into p; *got is set. Returns 0, TTCEWBLK in
  // non-blocking mode when nothing is there, TTCEEOF, TTCEBREAK or an error.
  int (*nioqrc)(void* hdl, std::uint8_t* p, std::size_t cap, std::size_t* got,
                bool nonblock) = nullptr;
  // Drive: TTCENOTOPEN when the connection is not open, else calls cb(arg, 0)
  // until it returns 0; returns 0.
  int (*nioqwa)(void* hdl, int (*cb)(void* arg, int mode), void* arg) = nullptr;
  int (*nioqbr)(void* hdl) = nullptr;  // send a break
  int (*nioqts)(void* hdl) = nullptr;  // test for a break
  int (*nioqrs)(void* hdl) = nullptr;  // reset after a break
  int (*nioqds)(void* hdl) = nullptr;  // disconnect
  int (*nioqfl)(void* hdl) = nullptr;  // flush
};

// Two-task driver description: the network driver the connect routine
// looks up by prefix of the connect string.
struct osndrv {
  std::string_view name;
  std::array<std::string_view, 2> prefixes;
  std::string_view desc;
  std::string_view param;
};
inline constexpr osndrv osntab = {"nioans", {"ANS_TWO_TASK:", "ANS:"}, "ANS V1-V3", "ardnet"};
inline constexpr osndrv osntab1 = {"nioans", {"ANS_TWO_TASK:", "ANS:"}, "ANS interface", "ardnet"};

// ---------------------------------------------------------------------------
// Column data.

// User access descriptor (one per define or bind). In the cursor record they
// lie back to back, each taking uacsiz[flags & 0xff] bytes: the fields in the
// order below, cut after the last optional one its flags announce.
enum : std::uint16_t {
  UACIND = 0x0001,
  UACRLEN = 0x0002,
  UACRC = 0x0004,
  UACKIND0 = 0x0008,
  UACT1NOLEN = 0x0020,
  UACCB = 0x0040,
  UACDESC = 0x1000,
};
struct uac {
  std::uint16_t flags = 0;
  std::uint32_t maxl = 0;
  void* buf = nullptr;
  std::int16_t* ind = nullptr;
  std::uint16_t* rlen = nullptr;
  std::uint16_t* rc = nullptr;
  void* cbarg = nullptr;
  std::uint32_t cnt = 0;
};
extern const std::array<std::uint8_t, 256> uacsiz;
std::size_t uacput(std::span<std::byte> out, const uac& u);  // bytes written
uac uacget(std::span<const std::byte> in);

// Sentinel for "argument of -1" in pointer arguments of upiacp.
inline void* const UPIM1 = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));

// Checks a define (kind 2) or bind and builds both descriptors. The external
// type sent to the server is in a.type; *out_method gets the method index of
// its value (1 for the column length representation).
int upiacp(int kind, void* buf, std::int64_t maxl, int type, std::int16_t* ind, std::uint16_t* rlen,
           std::uint16_t* rc, void* cbarg, std::int64_t cnt, const char* fmt, std::int64_t fmtl,
           oac& a, uac& u, int* out_method);
int upiacp0(int kind, void* buf, std::int64_t maxl, int type, std::int16_t* ind,
            std::uint16_t* rlen, std::uint16_t* rc, void* cbarg, std::int64_t cnt, const char* fmt,
            std::int64_t fmtl, oac& a, uac& u);

// Per-define state kept from the previous row, for repeated values.
struct ttcdsv {
  std::uint32_t len = 0;
  std::int16_t ind = 0;
  std::uint16_t rc = 0;
};

// A cursor's defines: user descriptors back to back, the access descriptors
// sent to the server, and the saved state of the previous row. The user
// descriptors are also kept decoded (us), once per define set, so that a row
// is read without decoding them again for each value.
struct ttcdfl {
  explicit ttcdfl(std::pmr::memory_resource* mr = std::pmr::get_default_resource())
      : uacs(mr), us(mr), oacs(mr), saved(mr) {}
  std::pmr::vector<std::byte> uacs;
  std::pmr::vector<uac> us;
  std::pmr::vector<oac> oacs;
  std::pmr::vector<ttcdsv> saved;
  bool allowrep = true;  // the cursor allows repetition by bit vector
  // Where a row is read: every value buffer is moved by `shift` bytes, and a
  // value the row repeats is copied from its buffer moved by `prevshift` (the
  // previous row's place), so that rows can be read one after the other into a
  // store whose slots share one layout. Both 0: the buffers as defined.
  std::ptrdiff_t shift = 0, prevshift = 0;
  std::size_t count() const { return oacs.size(); }
  void add(const uac& u, const oac& a);
  void clear();
};

struct hstctx;

// Reads (recv) or writes (send) one value in the column length representation.
// Receive: st->cap is the buffer size; st->len the bytes placed, st->full the
// value's length, st->rc the column return code of a 255 marker.
struct ttclen {
  std::uint32_t cap = 0;
  std::uint32_t len = 0;
  std::uint32_t full = 0;
  std::uint16_t rc = 0;
};

// Reads one value in the column length representation into buf.
int ttcclrget(ttcrd& r, void* buf, ttclen& st);

// One define's entry of a row as the server writes it.
struct ttccolv {
  std::span<const std::uint8_t> v;  // the value's bytes
  bool sent = true;                 // false: repeated from the previous row (bit clear)
  bool nodata = false;              // the 255 marker with rc instead of a value
  std::int16_t ind = 0;
  std::uint16_t rc = 0;
  std::uint32_t cnt = 1;  // element count of a piecewise define (0: none)
};
// Writes one row data message (type byte included) for the defines' access
// descriptors; the entry layout ttcacr reads.
void ttcrowput(ttcwr& w, std::span<const oac> defs, std::span<const ttccolv> vals);

// Reads one row (type 7 body) into the defines. bitvec empty: every define is
// sent. ver is the negotiated protocol version.
int ttcacr(ttcrd& r, ttcdfl& d, std::span<const std::uint8_t> bitvec, std::uint8_t ver);

// Callback of the execute and fetch calls.
struct ttckpu {
  ttcdfl* defs = nullptr;
  std::span<const oac> binds;
  std::uint32_t nextrow = 0;   // rows read in this call
  std::uint32_t rowsleft = 0;  // rows the call still expects
  // Called after each row has been placed in the defines (null: nothing to
  // do), so a caller that asked for several rows can keep each one.
  void (*onrow)(void* arg) = nullptr;
  void* rowarg = nullptr;
  // Called once the call's output parameters are in place, before the rows
  // that follow them: rows whose defines the outputs tell are read into what
  // it sets up. 0, or the error that ends the call.
  int (*onout)(void* arg) = nullptr;
};
// Flags of upirtrc. A call sent with TTCFSEND returns once its request is out;
// its reply is left on the channel, and only a TTCFRECV call with the same call
// context may read it (any other call on the context is refused with 3127
// until then). This lets a caller ask for the next rows before it is done with
// the ones it holds.
enum : std::uint32_t { TTCFSEND = 0x100, TTCFRECV = 0x200 };
// Describe state: writes the access block (counts and descriptors).
void ttckpuDoOAC(ttcwr& w, std::span<const oac> defs, std::span<const oac> binds);
int ttckpuget(ttcrd& r, std::vector<oac>& defs, std::vector<oac>& binds);

// ---------------------------------------------------------------------------
// Wire context: what the encoders and decoders need of one connection, on
// either side. Requests and replies are built in wbuf; the rest is what the
// two negotiations settled. (Repetition of a define's value from the row
// before is kept with the cursor's defines, ttcdfl, not here.)
struct ttcwire {
  explicit ttcwire(std::pmr::memory_resource* mr = std::pmr::get_default_resource()) : wbuf(mr) {}
  std::pmr::vector<std::uint8_t> wbuf;      // message being built
  std::uint8_t ver = 0;                     // negotiated protocol version
  std::uint8_t caps = 0;                    // capabilities in force
  std::uint16_t csid = 0, ncsid = 0;        // client character sets
  std::uint16_t srvcsid = 0, srvncsid = 0;  // server character sets
  ttcfdesc fd;                              // the server's field descriptions
  std::array<std::uint8_t, ttcnpi> mix{};   // method index per data-type index
};

// ---------------------------------------------------------------------------
// Host context and call context.

enum : std::uint32_t {
  HSTCON = 0x1,
  HSTALLOC = 0x2,
  HSTLOGON = 0x20,
  HSTSETUP = 0x40,
  HSTDTYPEND = 0x80,
  HSTNEGDONE = 0x100,
  HSTDRVNB = 0x200,
  HSTEXT = 0x2000,
  HSTNBLK = 0x8000,
  HSTDRVACT = 0x10000000,
};

struct ttcctx {
  hstctx* hst = nullptr;
  int state = 0;
  int next = 0;  // state after the pending send
  std::uint8_t fn = 0;
  std::uint8_t seq = 0;
  std::span<ttcfld> cs;
  ttckpu* kpu = nullptr;
  std::uint32_t flags = 0;
  // Reply state.
  std::pmr::vector<std::uint8_t> bitvec;  // of the pending row header
  bool havehdr = false;
};

// Extension, allocated at connect.
struct hstext {
  std::uint8_t actfn = 0;  // function code of an unfinished call
  ttcctx cctx;
  std::uint16_t flags = 0;
  std::array<char, 3072> msgbuf{};
  std::array<std::uint32_t, 4> ckce{};  // values recorded for 1043 (ttckce)
  std::string ierr;                     // name of the last internal error
  ztvsk sk;                             // session key of the logon
  // A break went out for a call whose wait was given up: the channel still
  // carries that call's reply until both sides have reset.
  bool resetpend = false;
  // The call sent with TTCFSEND whose reply has not been read yet.
  ttcctx* pend = nullptr;
};

// The host context builds on the wire context: the round trip is one user
// of the encoders, the server's connection another.
struct hstctx : ttcwire {
  explicit hstctx(std::pmr::memory_resource* mr = std::pmr::get_default_resource())
      : ttcwire(mr), mr(mr), rbuf(mr), warning(mr) {}
  hstctx(const hstctx&) = delete;
  hstctx& operator=(const hstctx&) = delete;
  ~hstctx();

  std::pmr::memory_resource* mr;
  std::uint32_t flags = 0;
  oer8 ret;              // return area
  char* msgp = nullptr;  // message buffer; null: the extension's
  std::size_t msgsz = 0;
  std::size_t msglen = 0;  // cached message length
  std::uint8_t seq = 0;    // call-sequence byte
  bool sameplat = false;
  std::uint32_t eocs = 0;  // last end-of-call status word
  // The last call's failure is the peer's own answer (an error record), not a
  // failure of the channel: the channel is fit for the next call.
  bool peererr = false;
  niotniov iov;
  std::pmr::vector<std::uint8_t> rbuf;  // bytes received, [rpos, rend) unread
  std::size_t rpos = 0, rend = 0;
  hstext* ext = nullptr;
  std::pmr::string warning;  // text of the last warning message
  std::uint16_t warnno = 0;

  char* msgbuf();
  std::size_t msgbufsz() const;
};

hstext* ttcextalloc(hstctx& h);
void ttcextfree(hstctx& h);

// Default host context and its return area.
extern hstctx upihst;
extern oer8* upioep;

// ---------------------------------------------------------------------------
// Method table.
enum : int { TTCRECV = 0, TTCSEND = 1, TTCPROBE = 3 };
using ttcmth = int (*)(void* gbl, ttcwire* hst, void* data, std::uint32_t n, std::uint8_t dty,
                       int dir, std::uintptr_t x1, std::uintptr_t x2);
inline constexpr int ttcnmth = 47;
extern const std::array<ttcmth, ttcnmth> osnttc;
enum : std::uint8_t {
  TTCMCLR = 1,
  TTCMI2U = 5,
  TTCMOAC = 7,
  TTCMRXH = 24,
  TTCMFOER = 27,
  TTCMOER = 28
};

// Builds the method index array from the peer's representations.
void ttcmix(ttcwire& h, std::span<const ttcrep> peer);
// Sends or receives fixed-size values through the method of their index.
int ttcsend(ttcwire& h, std::uint8_t dty, const void* v, std::uint32_t n);
int ttcrecv(ttcwire& h, ttcrd& r, std::uint8_t dty, void* v, std::uint32_t n);

// ---------------------------------------------------------------------------
// Marshalling, round trip, driver.

// Marshals (TTCSEND) a call structure into the wire context's wbuf, checking every parameter
// first (*bad gets the number of a failing one, from 1), or unmarshals
// (TTCRECV) one from r: each field's val is its number or, for a pointer, its
// presence word; input pointers read back point into r's bytes.
int ttcpip(ttcwire& h, std::uint8_t fn, std::span<ttcfld> cs, int dir, ttcrd* r = nullptr,
           int* bad = nullptr);
// Output parameters (type 8 body). TTCSEND (server): for each output the
// request asked for (out non-null) a word from val, or a buffer from `in` of
// val bytes. TTCRECV (client): into the call structure's output pointers,
// a buffer bounded by the size in the field that follows it.
int ttcoutput(ttcwire& h, std::uint8_t fn, std::span<ttcfld> cs, int dir, ttcrd* r = nullptr);

int upirtr(hstctx* h, std::uint8_t fn, std::span<ttcfld> cs);
int upirtrc(hstctx* h, std::uint8_t fn, std::span<ttcfld> cs, ttcctx* cctx, ttckpu* kpu,
            std::uint32_t flags);
// Driver callback of the drive entry. Mode TTCDRVNB asks for this round not
// to wait for bytes (as the context's non-blocking mode does).
enum : int { TTCDRVNB = 0x1 };
int ttcdrv(void* cctx, int mode);
// Writes the 1043 text into the context's message buffer.
void kpucer(hstctx& h);
