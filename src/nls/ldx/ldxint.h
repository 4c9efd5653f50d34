// Inside the ldx layer: error raising and the calendar shared by the format
// code and the arithmetic.
#pragma once

#include "core/kge/kgeerr.h"
#include "nls/ldx/ldx.h"

namespace ldxi {

// Error numbers.
enum : int {
  kInternal = 600,
  kLitTooLong = 1800,
  kFmtTooLong = 1801,
  kDupCode = 1810,
  kBadInputCode = 1820,
  kBadFormat = 1821,
  kEraCalendar = 1822,
  kTextLeft = 1830,
  kJdYear = 1831,
  kJdMonth = 1833,
  kJdDay = 1834,
  kJdDow = 1835,
  kSecHour = 1836,
  kSecMinute = 1837,
  kSecSecond = 1838,
  kBadDay = 1839,
  kTextShort = 1840,
  kBadYear = 1841,
  kBadMonth = 1843,
  kBadWeekday = 1846,
  kDayRange = 1847,
  kDoyRange = 1848,
  kHour12Range = 1849,
  kHourRange = 1850,
  kMinuteRange = 1851,
  kSecondRange = 1852,
  kSssssRange = 1853,
  kJdRange = 1854,
  kNoMeridian = 1855,
  kNoEra = 1856,
  kNotNumeric = 1858,
  kLitMismatch = 1861,
  kNumLength = 1862,
};
static_assert(kInternal == KGEN_INTERNAL);

// Raising: the library's own routines throw Fail; each public entry catches it
// and reports it the way the caller's option bits ask.
struct Fail {
  int code;
};
[[noreturn]] inline void fail(int code) {
  throw Fail{code};
}
int report(ldxctx* ctx, unsigned opt, int code);

template <class F>
int guard(ldxctx* ctx, unsigned opt, F&& f) {
  int code;
  try {
    return f();
  } catch (const Fail& e) {
    code = e.code;
  }
  return report(ctx, opt, code);
}

inline constexpr long kRefSunday = 2445029;  // a Sunday
inline constexpr long kMaxJd = 5373484;      // 31 December 9999

bool isLeap(int y);
int daysIn(int y, int m);
long toJd(int y, int m, int d);
void fromJd(long jd, int& y, int& m, int& d);  // raises ARD-01854 out of range
int check(const ldxdate& d);                   // 0 or the error number
int dowIndex(long jd);                         // 0 Sunday .. 6 Saturday
int dowFrom(const lxhnd* h, long jd);          // 1..7 from the handle's first day
int dayOfYear(int y, int m, int d);

}  // namespace ldxi
