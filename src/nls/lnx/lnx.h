// lnx: the database NUMBER. Owns the byte form (a base-100 sign-and-magnitude
// decimal of 1 to 21 bytes), its constants and shared tables, the conversions
// to and from native integers, IEEE reals and text, rounding, comparison and
// exact decimal arithmetic. Every operation is a pure function over
// caller-owned buffers: no allocation, no state, no locks, no native floating
// point.
//
// Byte form (the exponent byte first, then the mantissa, one base-100 digit a
// byte; value = 0.d1 d2 ... dn (base 100) x 100^(E+1)):
//
//   case       | byte 0            | bytes 1..               | terminator
//   zero       | 0x80              | none (length 1)         | none
//   positive   | 0xC1 + E          | digit + 1  (0x01..0x64) | none
//   negative   | 0x3E - E          | 101 - digit (0x02..0x65)| 0x66 after < 20 digits
//   +infinity  | 0xFF              | 0x65 (length 2)         | none
//   -infinity  | 0x00 (length 1)   | none                    | none
//
// E runs from -65 to 62; the first digit is non-zero, the last never zero, at
// most 20 mantissa bytes. Comparing two stored values byte by byte (shorter
// prefix first) gives their numeric order.
//
// Length conventions:
// - An input is (pointer, length). Length 0 means length-prefixed: the first
//   byte is the length and the value follows (a holder of that form is
//   LNXHOLD = 22 bytes).
// - An output is (pointer, pointer to a length). A null length pointer writes
//   the result length-prefixed.
// - Inputs and outputs may overlap.
//
// Inputs are trusted to be well-formed (lnxchk checks bytes from outside), but
// no operation reads past the length it is given, whatever the bytes hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Sizes of the byte form.
inline constexpr std::size_t LNXMAXLEN = 21;  // longest stored value
inline constexpr std::size_t LNXHOLD = 22;    // holder of a length-prefixed value
inline constexpr int LNXMAXDIG = 20;          // mantissa bytes at most

// Result codes.
inline constexpr int LNXOK = 0;
inline constexpr int LNXOVF = 1;   // overflow: the result is an infinity or a limit
inline constexpr int LNXUNF = 2;   // underflow: a fraction to an integer gave 0
inline constexpr int LNXBADW = 3;  // width or mode not supported
inline constexpr int LNXDIVZ = 4;  // division by zero
inline constexpr int LNXBADN = 5;  // not a well-formed number (lnxchk)

// lnxsni flags: the low seven bits pick the target's signedness.
inline constexpr unsigned LNXUNS = 0;           // unsigned
inline constexpr unsigned LNXEITHER = 1;        // the range signed and unsigned share
inline constexpr unsigned LNXSGN = 2;           // signed
inline constexpr unsigned LNXFULLMIN = 0x4000;  // allow the two's-complement minimum

// ---------------------------------------------------------------------------
// Language facts for the text conversions. The language handle fills one of
// these; a null pointer stands for "no handle": '.' and the common table.
// ---------------------------------------------------------------------------

// Output encodings of lnxnuc.
inline constexpr int LNXNARROW = 0;  // one byte per character
inline constexpr int LNXU16BE = 1;   // two bytes per character, big-endian (UTF16)
inline constexpr int LNXU16LE = 2;   // two bytes per character, little-endian

struct lnxlang {
  const unsigned char* chars;  // one of lnxqasc_chars, lnxqebc_chars, lnxqcom_chars
  unsigned char decimal;       // the decimal character, in the code of `chars`
  int wide;  // LNXNARROW, or LNXU16BE / LNXU16LE with the ASCII table (lnxnuc output only)
};

// The 50 characters of the text conversions, in the order
// "0123456789+- .,$<>()#~abcdefgilmprstvABCDEFILMPRST": ASCII, EBCDIC and the
// common copy used without a language handle.
extern const unsigned char lnxqasc_chars[50];
extern const unsigned char lnxqebc_chars[50];
extern const unsigned char lnxqcom_chars[50];

struct lxhnd;
// The language facts of a language handle: its decimal character (the first of
// its numeric characters, '.' when it has none), the ASCII table, and a two-byte
// output for the UTF-16 character sets (1000 big-endian, 2002 little-endian).
void lnxhlang(const lxhnd* h, lnxlang* lang);
// Positions in those tables.
inline constexpr int LNXCPLUS = 10, LNXCMINUS = 11, LNXCBLANK = 12, LNXCPOINT = 13, LNXCFILL = 20,
                     LNXCINF = 21, LNXCLOWE = 26, LNXCUPPE = 41;

// ---------------------------------------------------------------------------
// Constants (length-prefixed values) and shared tables.
// ---------------------------------------------------------------------------
const unsigned char* lnxqgtzero();
const unsigned char* lnxqgtone();
const unsigned char* lnxqgttwo();
const unsigned char* lnxqgtten();
const unsigned char* lnxqgtneg1();
const unsigned char* lnxqgtpi();
const unsigned char* lnxqgte();
const unsigned char* lnxqgtln10();

using lnxtab102 = std::array<unsigned char, 102>;
using lnxtab100 = std::array<unsigned char, 100>;
extern const lnxtab102 LnxqNegate;      // b -> 102 - b; 0 -> 0
extern const lnxtab100 LnxqDigit_P;     // digit d -> d + 1
extern const lnxtab100 LnxqDigit_N;     // digit d -> 101 - d
extern const lnxtab102 LnxqFirstDigit;  // 1 where the byte's digit is a multiple of 10
// For a mantissa byte, the byte rounded half up / truncated to its high decimal
// digit. A rounded byte of 0x65 (positive) or 0x01 (negative) stands for the
// digit 100: the caller carries one into the byte before.
extern const lnxtab102 LnxqRound_P;
extern const lnxtab102 LnxqRound_N;
extern const lnxtab102 LnxqTruncate_P;
extern const lnxtab102 LnxqTruncate_N;
// Amounts that turn a group of 4, 3, 2 or 1 mantissa bytes, read as one
// base-100 integer, into the integer of their digits with one subtraction:
// positive bytes minus the positive offset, the negative offset minus negative
// bytes.
extern const std::array<std::uint32_t, 4> LnxnurPositiveOffsets;
extern const std::array<std::uint32_t, 4> LnxnurNegativeOffsets;

// Range bound of a native integer type for lnxsni: the stored magnitude
// (length-prefixed), the native value written on overflow in that direction
// (two's-complement bits), and the bound's magnitude.
struct lnxbound {
  unsigned char mag[16];
  std::uint64_t limit;
  std::uint64_t magnitude;
};
// Ub unsigned, Sb signed, Eb either; 1, 2, g (4) and 8 bytes. Minimum bounds
// hold the lowest value without LNXFULLMIN, FullMin the one with it.
extern const lnxbound LnxsniUb1Maximum, LnxsniSb1Maximum, LnxsniSb1Minimum, LnxsniSb1FullMin,
    LnxsniEb1Maximum;
extern const lnxbound LnxsniUb2Maximum, LnxsniSb2Maximum, LnxsniSb2Minimum, LnxsniSb2FullMin,
    LnxsniEb2Maximum;
extern const lnxbound LnxsniUbgMaximum, LnxsniSbgMaximum, LnxsniSbgMinimum, LnxsniSbgFullMin,
    LnxsniEbgMaximum;
extern const lnxbound LnxsniUb8Maximum, LnxsniSb8Maximum, LnxsniSb8Minimum, LnxsniSb8FullMin,
    LnxsniEb8Maximum;

// ---------------------------------------------------------------------------
// Conversions.
// ---------------------------------------------------------------------------

// Native integer (native byte order) of `width` 1, 2, 4 or 8 bytes to a number.
// mode 0 unsigned, 1 or 2 signed (mode 1 takes widths 1, 2 and 4 only).
// 0, or LNXBADW with the output untouched.
int lnxmin(const void* src, std::size_t width, int mode, unsigned char* out, std::size_t* outl);

// Number to a native integer of `width` bytes under `flags` (LNXUNS, LNXEITHER
// or LNXSGN, optionally | LNXFULLMIN). Fractions are truncated toward zero.
// 0; LNXOVF with the limit in the direction of the overflow written; LNXUNF
// for a non-zero magnitude below 1 (0 written); LNXBADW (nothing written).
int lnxsni(const unsigned char* num, std::size_t numl, void* dst, std::size_t width,
           unsigned flags);

// IEEE real of `width` 4, 8 or 16 bytes (single, double, quad; native byte
// order) to a number: the shortest decimal that reads back to the same real.
// The 16-byte real is handled as IEEE binary128 bits, so no compiler type or
// library is needed; callers holding a `__float128` pass its bytes.
// Magnitudes of 1E126 and more give the infinity encodings, below 1E-130 zero.
// 0; LNXOVF for a NaN (positive infinity written); LNXBADW (output untouched).
int lnxren(const void* src, std::size_t width, unsigned char* out, std::size_t* outl);

// Number to an IEEE real of `width` 4, 8 or 16 bytes, correctly rounded (to
// nearest, ties to even); beyond the real's range it saturates to infinity or
// zero. 0, or LNXBADW with the output untouched.
int lnxnur(const unsigned char* num, std::size_t numl, void* dst, std::size_t width);

// Number to text in a field of |width| characters, right-aligned and padded
// with blanks; a negative width asks for scientific notation. A field too
// narrow for the value is filled with '#'. Writes |width| characters (twice as
// many bytes for a two-byte output) and returns the bytes written; no NUL.
std::size_t lnxnuc(const unsigned char* num, std::size_t numl, char* out, int width,
                   const lnxlang* lang);

// Text to number: blanks, a sign, digits with an optional decimal character,
// an optional exponent (E or e, sign, digits), blanks. Stops at the first
// character that fits none of these; *consumed gets the count read (0 when no
// digit was found, the number is then zero). A caller that needs the whole
// text compares *consumed with `len`. Returns the sign of the value (-1, 0, 1).
int lnxcpn(const char* text, std::size_t len, unsigned char* out, std::size_t* outl,
           const lnxlang* lang, std::size_t* consumed);

// ---------------------------------------------------------------------------
// Rounding. Each writes a well-formed number; a carry past the largest
// exponent gives the infinity encoding and LNXOVF, otherwise 0.
// ---------------------------------------------------------------------------

// Rounds half away from zero to `prec` significant decimal digits (none left: zero).
int lnxfpr(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int prec);
// Rounds half away from zero / truncates to `places` decimal places (negative:
// to the left of the point).
int lnxrou(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int places);
int lnxtru(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int places);
// Rounds to `scale`, then *ovf = 1 when more than prec - scale digits stand
// left of the point (the check of a NUMBER(prec, scale) column), else 0.
int lnxsca(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int prec, int scale, int* ovf);

// ---------------------------------------------------------------------------
// Comparison, copies and signs.
// ---------------------------------------------------------------------------

// Difference of the first differing bytes, else of the lengths.
int lnxcmp(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl);
int lnxcopy(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl);
int lnxneg(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl);
int lnxabs(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl);
// -1, 0 or 1.
int lnxsgn(const unsigned char* num, std::size_t numl);
// 0 when the bytes are a well-formed number, else LNXBADN. Use it on bytes
// from outside before any other operation.
int lnxchk(const unsigned char* num, std::size_t numl);

// ---------------------------------------------------------------------------
// Arithmetic: exact, then rounded half away from zero to the 20 mantissa
// bytes of the form. 0; LNXOVF when the result is an infinity: too large, or
// made from an infinite operand (an infinite first operand of add and sub
// wins; an infinity times zero is positive infinity). Results below 1E-130
// become zero silently.
// ---------------------------------------------------------------------------
int lnxadd(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl);
int lnxsub(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl);
int lnxmul(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl);
// A zero divisor writes the infinity of the dividend's sign (zero for 0/0) and
// returns LNXDIVZ; a finite value over an infinity is zero.
int lnxdiv(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl);
// a - b * trunc(a / b), exactly: the result takes the dividend's sign. A zero
// or infinite divisor gives the dividend.
int lnxmod(const unsigned char* a, std::size_t al, const unsigned char* b, std::size_t bl,
           unsigned char* out, std::size_t* outl);

// 1 when the number is finite and integral, else 0.
int lnxint(const unsigned char* num, std::size_t numl);
// Floor, or the ceiling when `ceiling` is non-zero.
int lnxflo(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
           int ceiling);
int lnxinc(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl);
int lnxdec(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl);
// Multiplies by 10^power.
int lnxshift(const unsigned char* num, std::size_t numl, unsigned char* out, std::size_t* outl,
             int power);
