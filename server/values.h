// Stored values into the client's external types. Pure functions over a value,
// the define it goes to and the session's text form: no socket, no session, so
// that each conversion can be checked on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nls/ldx/ldx.h"
#include "server/charset.h"
#include "server/sql/srvsql.h"
#include "ttc/ttc.h"

namespace redori_server {

// Column return codes of a value that its define's external type cannot hold.
inline constexpr std::uint16_t kColumnIntegerOverflow = 1455;
inline constexpr std::uint16_t kColumnPrecisionOverflow = 1438;

// How values become text: held per session and changed only when a setting
// it depends on changes, never looked up per value.
struct TextForm {
  unsigned char decimal = '.';  // the first of NLS_NUMERIC_CHARACTERS
  // DATE text in the session's NLS_DATE_FORMAT, compiled with its language
  // once (null: none). Without it, or when it fails on a date (or gives more
  // than 64 bytes), dates read "YYYY-MM-DD HH24:MI:SS".
  const ldxofm* date_form = nullptr;
  // Without a compiled form: a date context and a model compiled in it, the
  // names looked up from the context's handle for each date.
  ldxctx* dates = nullptr;
  std::span<const unsigned char> date_model;
  // Text in the client's set; null: the engine's UTF-8 as it stands.
  const Charset* charset = nullptr;
};

// Buffers a conversion reuses from value to value, so that rows allocate nothing.
struct ValueBuffers {
  std::string digits;
  std::string text;
};

// Column value converted to the define's external type into out; false for
// NULL. A value the define cannot hold is a column return code in *colrc (the
// row goes on); any other conversion failure is its error number in *err,
// which ends the fetch.
bool convert(const srvsql::Value& v, const oac& d, const TextForm& f, ValueBuffers& tmp,
             std::string& out, int* err, std::uint16_t* colrc);
// The same appended to out, so that the values of a row go one after another
// into one buffer that keeps its size. What a column return code or an error
// left behind is the caller's to cut off.
bool append_value(const srvsql::Value& v, const oac& d, const TextForm& f, ValueBuffers& tmp,
                  std::string& out, int* err, std::uint16_t* colrc);

// The value's text in the engine's set, as a text define receives it before
// any character-set conversion; empty for NULL.
void text_of(const srvsql::Value& v, const TextForm& f, std::string& out);

// Every number's text: integers, doubles and decimal text alike, in the NUMBER
// library's form with the decimal character given.
void number_text(const srvsql::Value& v, unsigned char decimal, std::string& out);

// Whether NUMBER bytes hold every digit of a stored decimal text.
bool bytes_hold(std::string_view decimal_text);

}  // namespace redori_server
