// Exact decimal text: NUMBER columns are stored as canonical decimal text (no
// exponent, no leading or trailing zeros) and compared by value, so no digit is
// lost through a binary double.
#pragma once

#include <string>
#include <string_view>

namespace srvsql::detail {

// Precision 0 means none; kNoScale means NUMBER without a scale (rounded to
// kMaxDigits significant digits instead).
inline constexpr int kNoScale = -128;
inline constexpr int kMaxDigits = 40;

// Normalises a decimal text ("  -012.50e1 ") under NUMBER(precision, scale):
// 0, 1722 (not a number), 1438 (more digits left of the point than allowed)
// or 1426 (beyond the range of NUMBER).
int decimal_normalize(std::string_view in, int precision, int scale, std::string& out);

// Total order: numbers by value, then every text that is not a number, bytewise.
int decimal_compare(std::string_view a, std::string_view b);

bool is_decimal(std::string_view in);

}  // namespace srvsql::detail
