// The external form, Julian day numbers and date arithmetic.
#include <cstring>

#include "nls/ldx/ldxint.h"

namespace ldxi {
namespace {

// Days before each month in a common year.
constexpr int ldxdom[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

long floorDiv(long a, long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The day numbering has a phantom year 0 between 1 BC and AD 1 (366 days no
// date can name). Arithmetic steps over it so that 31 December 1 BC plus one
// day is 1 January AD 1.
constexpr long kAd1 = 1721424;  // 1 January AD 1
constexpr long kYear0 = 366;
long toSerial(long jd) {
  return jd >= kAd1 ? jd - kYear0 : jd;
}
long fromSerial(long s) {
  return s >= kAd1 - kYear0 ? s + kYear0 : s;
}

}  // namespace

int report(ldxctx* ctx, unsigned opt, int code) {
  if (ctx) ctx->lasterr = code;
  if (opt & LDXO_SILENT) return -1;
  if (opt & LDXO_ERRNUM) {
    if (ctx) ctx->lasterr = 0;
    return -code;
  }
  if (ctx && ctx->err) ctx->err(ctx, code);
  return -code;  // a callback that returned after all
}

// Before 1583 every fourth year; from 1583 the Gregorian rule. Year -4712 has
// 365 days in the day numbering (its first day is day 1, the next year starts
// at day 366), so it has no 29 February.
bool isLeap(int y) {
  if (y < 1583) return y % 4 == 0 && y != -4712;
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int y, int m) {
  static constexpr int kLen[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLen[m];
}

int dayOfYear(int y, int m, int d) {
  return ldxdom[m - 1] + d + (m > 2 && isLeap(y) ? 1 : 0);
}

long toJd(int y, int m, int d) {
  long base = y == -4712 ? 0 : 365L * (y + 4712) + floorDiv(y + 4711, 4);
  if (y >= 1583) base += -(10 + floorDiv(y - 1501, 100)) + floorDiv(y - 1201, 400);
  long leap = m >= 3 && isLeap(y) ? 1 : 0;
  long jd = base + ldxdom[m - 1] + d + leap;
  if (y == 1582 && (m > 10 || (m == 10 && d >= 15))) jd -= 10;
  return jd;
}

void fromJd(long n, int& y, int& m, int& d) {
  if (n < 1 || n > kMaxJd) fail(kJdRange);
  int doy;
  if (n < 366) {
    y = -4712;
    doy = static_cast<int>(n);
  } else if (n < 2299161) {
    long k = n - 366;
    long r = k % 1461;
    long yi = r / 365;
    if (yi == 4) yi = 3;  // the 366th day of a cycle's leap year
    y = static_cast<int>(4 * (k / 1461) - 4711 + yi);
    doy = static_cast<int>(r - 365 * yi + 1);
  } else {
    long j = n - 1721119;
    long yy = (4 * j - 1) / 146097;
    j = 4 * j - 1 - 146097 * yy;
    long dd = j / 4;
    j = (4 * dd + 3) / 1461;
    dd = 4 * dd + 3 - 1461 * j;
    dd = (dd + 4) / 4;
    long mm = (5 * dd - 3) / 153;
    dd = 5 * dd - 3 - 153 * mm;
    dd = (dd + 5) / 5;
    yy = 100 * yy + j;
    if (mm < 10) {
      mm += 3;
    } else {
      mm -= 9;
      ++yy;
    }
    y = static_cast<int>(yy);
    m = static_cast<int>(mm);
    d = static_cast<int>(dd);
    return;
  }
  m = 1;
  while (m < 12 && doy > dayOfYear(y, m + 1, 1) - 1) ++m;
  d = doy - (dayOfYear(y, m, 1) - 1);
}

int check(const ldxdate& d) {
  if (d.year < -4712 || d.year > 9999 || d.year == 0) return kBadYear;
  if (d.month < 1 || d.month > 12) return kBadMonth;
  if (d.day < 1 || d.day > 31) return kDayRange;
  if (d.day > daysIn(d.year, d.month)) return kBadDay;
  if (d.year == 1582 && d.month == 10 && d.day > 4 && d.day < 15) return kBadDay;
  if (d.hour > 23) return kHourRange;
  if (d.minute > 59) return kMinuteRange;
  if (d.second > 59) return kSecondRange;
  return 0;
}

int dowIndex(long jd) {
  return static_cast<int>(((jd - kRefSunday) % 7 + 7) % 7);
}

int dowFrom(const lxhnd* h, long jd) {
  int st = -1;
  long first = h ? lxhninfo(h, LXI_FIRSTDAY, &st) : 1;
  if (st != LXE_OK || first < 1 || first > 7) first = 1;
  return (dowIndex(jd) - static_cast<int>(first - 1) + 7) % 7 + 1;
}

}  // namespace ldxi

using namespace ldxi;

namespace {

long secondsOf(const ldxdate& d) {
  return d.hour * 3600L + d.minute * 60L + d.second;
}

void setDay(ldxdate& out, long jd) {
  int y, m, dd;
  fromJd(jd, y, m, dd);
  if (y == 0) fail(kBadYear);
  out.year = static_cast<std::int16_t>(y);
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(dd);
}

void need(const ldxdate* d) {
  if (int e = check(*d)) fail(e);
}

}  // namespace

int ldxeti(ldxctx* ctx, const unsigned char ext[7], ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    ldxdate d{};
    d.year = static_cast<std::int16_t>((ext[0] - 100) * 100 + (ext[1] - 100));
    d.month = ext[2];
    d.day = ext[3];
    // Time bytes are stored plus one; a zero byte is out of range like any other.
    if (ext[4] < 1 || ext[4] > 24) fail(kHourRange);
    if (ext[5] < 1 || ext[5] > 60) fail(kMinuteRange);
    if (ext[6] < 1 || ext[6] > 60) fail(kSecondRange);
    if (ext[0] < 53 || ext[0] > 199 || ext[1] < 1 || ext[1] > 199) fail(kBadYear);
    d.hour = static_cast<std::uint8_t>(ext[4] - 1);
    d.minute = static_cast<std::uint8_t>(ext[5] - 1);
    d.second = static_cast<std::uint8_t>(ext[6] - 1);
    need(&d);
    *out = d;
    return 0;
  });
}

int ldxite(ldxctx* ctx, const ldxdate* d, unsigned char ext[7], unsigned opt) {
  return guard(ctx, opt, [&] {
    need(d);
    int y = d->year;
    int a = y < 0 ? -y : y;
    ext[0] = static_cast<unsigned char>(y < 0 ? 100 - a / 100 : a / 100 + 100);
    ext[1] = static_cast<unsigned char>(y < 0 ? 100 - a % 100 : a % 100 + 100);
    ext[2] = d->month;
    ext[3] = d->day;
    ext[4] = static_cast<unsigned char>(d->hour + 1);
    ext[5] = static_cast<unsigned char>(d->minute + 1);
    ext[6] = static_cast<unsigned char>(d->second + 1);
    return 0;
  });
}

long ldxctj(ldxctx*, const ldxdate* d) {
  return toJd(d->year, d->month, d->day);
}

int ldxjtc(ldxctx* ctx, long jd, ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    ldxdate d{};
    setDay(d, jd);
    *out = d;
    return 0;
  });
}

int ldxdow(ldxctx* ctx, long jd) {
  return dowFrom(ctx ? ctx->hnd : nullptr, jd);
}

int ldxchk(ldxctx*, const ldxdate* d) {
  return check(*d);
}

int ldxcmp(ldxctx*, const ldxdate* a, const ldxdate* b) {
  long ja = toJd(a->year, a->month, a->day), jb = toJd(b->year, b->month, b->day);
  if (ja != jb) return ja < jb ? -1 : 1;
  long sa = secondsOf(*a), sb = secondsOf(*b);
  return sa == sb ? 0 : sa < sb ? -1 : 1;
}

int ldxads(ldxctx* ctx, const ldxdate* d, long days, long secs, ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    need(d);
    // Bounded first so that the sums below cannot overflow.
    if (days > kMaxJd || days < -kMaxJd || secs > 86400L * kMaxJd || secs < -86400L * kMaxJd)
      fail(kBadYear);
    long total = secondsOf(*d) + secs;
    long shift = floorDiv(total, 86400);
    long s = total - shift * 86400;
    long serial = toSerial(toJd(d->year, d->month, d->day)) + days + shift;
    long jd = fromSerial(serial);
    if (jd < 1 || jd > kMaxJd) fail(kBadYear);
    ldxdate r{};
    setDay(r, jd);
    r.hour = static_cast<std::uint8_t>(s / 3600);
    r.minute = static_cast<std::uint8_t>(s / 60 % 60);
    r.second = static_cast<std::uint8_t>(s % 60);
    *out = r;
    return 0;
  });
}

int ldxadm(ldxctx* ctx, const ldxdate* d, long months, ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    need(d);
    if (months > 12L * 20000 || months < -12L * 20000) fail(kBadYear);
    // Years counted without a gap at 0, so that January AD 1 minus one month
    // is December 1 BC.
    long yc = d->year < 0 ? d->year + 1 : d->year;
    long total = yc * 12 + (d->month - 1) + months;
    long ny = floorDiv(total, 12);
    int nm = static_cast<int>(total - ny * 12) + 1;
    if (ny <= 0) --ny;
    if (ny < -4712 || ny > 9999) fail(kBadYear);
    int y = static_cast<int>(ny);
    // The last day of a month stays the last day; other days are cut to fit.
    int day = d->day == daysIn(d->year, d->month) ? daysIn(y, nm) : d->day;
    if (day > daysIn(y, nm)) day = daysIn(y, nm);
    if (y == 1582 && nm == 10 && day > 4 && day < 15) day = 15;
    ldxdate r = *d;
    r.year = static_cast<std::int16_t>(y);
    r.month = static_cast<std::uint8_t>(nm);
    r.day = static_cast<std::uint8_t>(day);
    need(&r);
    *out = r;
    return 0;
  });
}

int ldxdtd(ldxctx*, const ldxdate* a, const ldxdate* b, long* days, long* secs) {
  long s = (toSerial(toJd(a->year, a->month, a->day)) - toSerial(toJd(b->year, b->month, b->day))) *
               86400 +
           secondsOf(*a) - secondsOf(*b);
  *days = s / 86400;
  *secs = s % 86400;
  return 0;
}

int ldxldd(ldxctx* ctx, const ldxdate* d, ldxdate* out, unsigned opt) {
  return guard(ctx, opt, [&] {
    need(d);
    ldxdate r = *d;
    r.day = static_cast<std::uint8_t>(daysIn(d->year, d->month));
    *out = r;
    return 0;
  });
}
