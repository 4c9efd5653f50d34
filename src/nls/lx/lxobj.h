// Language definition objects (.nlb files): the one place where their bytes are
// written and read. The definition compiler (tools/nlbc) writes them, the loader
// in this layer reads them; both go through the paired put/get functions here.
//
// All numbers are big-endian. An object is a 100-byte header and a body.
//
// Header:
//   off size field
//     0    4 magic "RDNL"
//     4    4 version word, at least LXO_VERSION_MIN
//     8    2 object type (LXT_*)
//    10    2 object id
//    12    4 total size in bytes, header included
//    16    4 number of body fields
//    20   32 object name, NUL-padded
//    52   48 zero
//
// Body: a sequence of fields, each
//     0    2 tag (per object type, below)
//     2    2 length n of the value
//     4    n value
// Texts are UTF-8 without terminator. A list (month names and the like) is the
// same tag repeated in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lxo {

inline constexpr std::size_t kHeaderSize = 100;
inline constexpr std::size_t kNameMax = 31;
inline constexpr std::uint32_t kVersionMin = 0x09001000;
inline constexpr std::uint32_t kVersion = 0x09001000;

// Object types: the digit in the file name lx<type><id as 4 hex digits>.nlb.
enum Type : std::uint16_t {
  kLanguage = 0,
  kTerritory = 1,
  kCharset = 2,
  kSort = 3,
  kClass = 4,  // character classification and case of Unicode code points
  kBoot = 6,
};

// Decoding results.
enum Err : int {
  kOk = 0,
  kShort,     // fewer bytes than the header or a field declares
  kBadMagic,  // not a definition object
  kTooOld,    // version word below kVersionMin
  kBadSize,   // declared size disagrees with the bytes or the expected size
  kBadField,  // a field of the wrong length or an unknown tag
  kMissing,   // a field the object must have is absent
};

struct Header {
  std::uint32_t version = kVersion;
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::uint32_t size = 0;
  std::uint32_t nfields = 0;
  std::string name;
};

// Languages: names and texts of one language.
struct Language {
  std::uint16_t id = 0;
  std::string name;
  std::string msgcode;                       // message-file code, for example "us"
  std::string datefmt;                       // default date format
  std::uint16_t territory = 0;               // default territory when NLS_LANG names none
  std::vector<std::string> months, monabbr;  // 12 each
  std::vector<std::string> days, dayabbr;    // 7 each, Sunday first
  std::string am, pm, amdot, pmdot, ad, bc, addot, bcdot;
};

struct Territory {
  std::uint16_t id = 0;
  std::string name;
  std::string currency, isocurrency, numchars, monchars, listsep, debit, credit;
  std::string calendar, unioncur;
  std::string timefmt, tsfmt, timetzfmt, tstzfmt;
  std::uint8_t firstday = 1;  // 1 = Sunday .. 7 = Saturday
};

// Encoding forms of a character set.
enum Form : std::uint8_t {
  kTable = 0,     // one byte per character, 256-entry table to Unicode
  kUtf8 = 1,      // UTF-8 up to 3 bytes, supplementary characters as surrogate pairs
  kAl32Utf8 = 2,  // UTF-8 up to 4 bytes
  kUtf16Be = 3,
  kUtf16Le = 4,
};

// Character-set flags.
enum : std::uint16_t {
  kCsMultibyte = 1,
  kCsShift = 2,
  kCsFixed = 4,
  kCsUnicode = 8,
};

inline constexpr std::uint32_t kUnmapped = 0xFFFFFFFFu;

struct Charset {
  std::uint16_t id = 0;
  std::string name;
  std::uint8_t maxbytes = 1;
  std::uint8_t fixwidth = 1;  // bytes per character when fixed width, else 0
  std::uint16_t flags = 0;
  std::uint8_t form = kTable;
  std::vector<std::uint32_t> table;  // kTable only: 256 code points, kUnmapped for holes
};

// Classification flags of a code point.
enum : std::uint16_t {
  kClAlpha = 1,
  kClDigit = 2,
  kClSpace = 4,
  kClUpper = 8,
  kClLower = 16,
  kClPunct = 32,
};

struct ClassRange {
  std::uint32_t from = 0, to = 0;
  std::uint16_t flags = 0;
  std::uint8_t alternate = 0;  // 1: even code points upper, odd lower, case pairs +-1
  std::int32_t delta = 0;      // otherwise: the other case is code point + delta
};

struct Classes {
  std::vector<ClassRange> ranges;  // sorted, not overlapping
};

struct BootEntry {
  std::uint8_t type = 0;
  std::uint16_t id = 0;
  std::uint32_t size = 0;  // size of the object file; 0 when there is none
  std::string name;
};

struct Boot {
  std::vector<BootEntry> entries;
  std::uint16_t deflang = 0, defterr = 0, defcs = 0;
};

// Header alone (the loader checks it before reading the rest).
void put_header(std::vector<std::uint8_t>& out, const Header& h);
Err get_header(std::span<const std::uint8_t> in, Header& h);

// Whole objects: put writes header and body, get checks the header (type,
// declared size against the bytes) and every field.
std::vector<std::uint8_t> put_language(const Language& v);
Err get_language(std::span<const std::uint8_t> in, Language& v);
std::vector<std::uint8_t> put_territory(const Territory& v);
Err get_territory(std::span<const std::uint8_t> in, Territory& v);
std::vector<std::uint8_t> put_charset(const Charset& v);
Err get_charset(std::span<const std::uint8_t> in, Charset& v);
std::vector<std::uint8_t> put_classes(const Classes& v);
Err get_classes(std::span<const std::uint8_t> in, Classes& v);
std::vector<std::uint8_t> put_boot(const Boot& v);
Err get_boot(std::span<const std::uint8_t> in, Boot& v);

// File name of an object: "lx" + type digit + id as 4 hex digits + ".nlb".
std::string file_name(std::uint16_t type, std::uint16_t id);

}  // namespace lxo
