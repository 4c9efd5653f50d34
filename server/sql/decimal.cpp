#include "decimal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace srvsql::detail {
namespace {

// A parsed decimal text, as views into it: value = sign 0.DIGITS x 10^point,
// where DIGITS are the integer then the fraction digits without leading zeros.
struct Parsed {
  bool neg = false;
  std::string_view ip, fp;  // integer and fraction digits as written
  std::size_t lead = 0;     // leading zeros over ip + fp
  long point = 0;
  bool zero = true;

  std::size_t size() const { return ip.size() + fp.size() - lead; }
  char digit(std::size_t k) const {  // '0' past the end
    const std::size_t at = k + lead;
    if (at < ip.size()) return ip[at];
    if (at - ip.size() < fp.size()) return fp[at - ip.size()];
    return '0';
  }
};

bool parse(std::string_view s, Parsed& p) {
  std::size_t i = 0, n = s.size();
  while (i < n && std::isspace((unsigned char)s[i])) ++i;
  while (n > i && std::isspace((unsigned char)s[n - 1])) --n;
  if (i < n && (s[i] == '+' || s[i] == '-')) p.neg = s[i++] == '-';
  std::size_t from = i;
  while (i < n && std::isdigit((unsigned char)s[i])) ++i;
  p.ip = s.substr(from, i - from);
  if (i < n && s[i] == '.') {
    from = ++i;
    while (i < n && std::isdigit((unsigned char)s[i])) ++i;
    p.fp = s.substr(from, i - from);
  }
  if (p.ip.empty() && p.fp.empty()) return false;
  long exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == n) return false;
    for (; i < n && std::isdigit((unsigned char)s[i]); ++i)
      exp = std::min(exp * 10 + (s[i] - '0'), 100000L);  // far beyond any NUMBER
    if (eneg) exp = -exp;
  }
  if (i != n) return false;
  const std::size_t total = p.ip.size() + p.fp.size();
  while (p.lead < total && p.digit(0) == '0') ++p.lead;
  p.zero = p.lead == total;
  p.point = static_cast<long>(p.ip.size()) - static_cast<long>(p.lead) + exp;
  if (p.zero) p.neg = false;
  return true;
}

int compare_magnitude(const Parsed& a, const Parsed& b) {
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    const char x = a.digit(k), y = b.digit(k);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool is_decimal(std::string_view in) {
  // A stored NUMBER is nearly always digits with an optional sign and point;
  // those need none of the general parse, which is on every fetched value.
  std::size_t i = !in.empty() && in[0] == '-' ? 1 : 0, digits = 0;
  bool point = false;
  for (; i < in.size(); ++i) {
    if (in[i] >= '0' && in[i] <= '9')
      ++digits;
    else if (in[i] == '.' && !point)
      point = true;
    else
      break;
  }
  if (i == in.size() && digits > 0) return true;
  Parsed p;
  return parse(in, p);
}

int decimal_compare(std::string_view a, std::string_view b) {
  Parsed pa, pb;
  const bool na = parse(a, pa), nb = parse(b, pb);
  if (!na || !nb) {
    if (na != nb) return na ? -1 : 1;
    // memcmp's magnitude differs between C libraries; the order is its sign.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  const int sa = pa.zero ? 0 : (pa.neg ? -1 : 1);
  const int sb = pb.zero ? 0 : (pb.neg ? -1 : 1);
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  const int m = compare_magnitude(pa, pb);
  return sa < 0 ? -m : m;
}

int decimal_normalize(std::string_view in, int precision, int scale, std::string& out) {
  Parsed p;
  if (!parse(in, p)) return 1722;
  std::string digits;
  digits.reserve(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) digits.push_back(p.digit(k));
  long point = p.point;
  // Digits kept: up to the scale's position, or the significant-digit cap.
  long keep = scale == kNoScale ? kMaxDigits : point + scale;
  if (!p.zero && keep < static_cast<long>(digits.size())) {
    const bool up = keep >= 0 && digits[keep] >= '5';
    digits.resize(static_cast<std::size_t>(std::max(keep, 0L)));
    if (up) {
      long k = static_cast<long>(digits.size()) - 1;
      while (k >= 0 && digits[k] == '9') digits[k--] = '0';
      if (k >= 0) {
        ++digits[k];
      } else {
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.clear();
  if (digits.empty()) {
    out = "0";
    return 0;
  }
  if (point > 126) return 1426;
  if (point < -129) {
    out = "0";
    return 0;
  }
  if (precision > 0 && point + (scale == kNoScale ? 0 : scale) > precision) return 1438;
  if (p.neg) out.push_back('-');
  const long len = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return 0;
}

}  // namespace srvsql::detail
