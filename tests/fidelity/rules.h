// The documented rules that turn a stored value into what a parent reads, written
// out on their own: character-set conversion, the canonical NUMBER text and its
// printed form, DATE formats. Nothing here calls the client library, so the
// fidelity test compares redori's output with an independent reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fidelity {

// Text as code points; malformed input decodes to U+FFFD.
using text = std::u32string;

enum class charset { al32utf8, we8iso8859p1, us7ascii };

std::string utf8(const text& t);
text from_utf8(std::string_view bytes);
// Text in a client character set: a character the set lacks becomes "?".
std::string encode(const text& t, charset cs);
// Stored UTF-8 bytes as a client of `cs` receives them: a UTF-8 client gets the
// bytes as they are, any other the characters converted.
std::string to_client(std::string_view stored, charset cs);

// The stored form of a number written as `written` into NUMBER(precision, scale):
// no exponent, no leading zeros (but "0." before a bare fraction), no trailing
// fraction zeros, rounded half away from zero to the scale, or to 40 significant
// digits without one. nullopt when the column refuses it (too many digits left of
// the point, beyond 1E126, not a number). precision 0 means none; no_scale none.
inline constexpr int no_scale = -1000;
std::optional<std::string> number_stored(std::string_view written, int precision, int scale);

// A number as text in a field of 40 positions without its leading blanks, with
// `decimal` as decimal character. A NUMBER column value whose digits the field
// would round is written from its stored digits instead.
std::string number_text_column(std::string_view stored, char decimal);
std::string number_text_real(double v, char decimal);
std::string number_text_integer(std::int64_t v, char decimal);

struct date {
  int year, month, day, hour, minute, second;
};
// "YYYY-MM-DD HH24:MI:SS", the stored form.
std::optional<date> parse_stored_date(std::string_view s);
std::string stored_date(const date& d);

// The date printed by a format model of the elements DD, MM, MON, YYYY, YY, RR,
// HH24, HH, HH12, MI, SS, AM, PM, punctuation, blanks and "quoted" literals.
// Names are American: the server names months in its own language, whatever
// the session's (only the date format and the decimal character of a session
// change its conversions).
text format_date(const date& d, std::string_view model);

}  // namespace fidelity
