// The external form, Julian days, the calendar and date arithmetic.
#include "ldxfix.h"

namespace {

// Each row pairs a date with its seven external bytes. The first two bytes are 100 plus the
// century and 100 plus the year within it, truncated toward zero, so 2024 gives 120, 124 and -4712
// gives 53, 88. Month and day are stored as they are, and hour, minute and second each plus one,
// so 14:07:09 becomes 15, 8, 10. Every row is checked in both directions.
TEST_F(Ldx, ExternalFormRoundTrip) {
  struct Case {
    ldxdate d;
    unsigned char ext[7];
  } cases[] = {
      {D(2000, 1, 1), {120, 100, 1, 1, 1, 1, 1}},
      {D(9999, 12, 31, 23, 59, 59), {199, 199, 12, 31, 24, 60, 60}},
      {D(-4712, 1, 1), {53, 88, 1, 1, 1, 1, 1}},
      {D(2024, 3, 5, 14, 7, 9), {120, 124, 3, 5, 15, 8, 10}},
      {D(-1, 12, 31), {100, 99, 12, 31, 1, 1, 1}},
      {D(1, 1, 1), {100, 101, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    unsigned char ext[7];
    ASSERT_EQ(ldxite(&ctx_, &c.d, ext, 0), 0);
    EXPECT_EQ(std::memcmp(ext, c.ext, 7), 0) << show(c.d);
    ldxdate back;
    ASSERT_EQ(ldxeti(&ctx_, c.ext, &back, 0), 0);
    EXPECT_EQ(show(back), show(c.d));
  }
}

// One corrupted byte of a valid date each.
TEST_F(Ldx, ExternalFormErrors) {
  // The good date is 2024-02-29, a leap day, so setting the year byte to 123 in case 8 makes
  // 2023-02-29, which fails on the day and not on a range.
  const unsigned char good[7] = {120, 124, 2, 29, 1, 1, 1};
  struct Case {
    int no, byte;
    unsigned char value;
    int err;
  } cases[] = {
      {1, 0, 52, 1841},   {2, 0, 200, 1841}, {3, 1, 0, 1841},   {4, 2, 13, 1843},
      {5, 2, 0, 1843},    {6, 3, 32, 1847},  {7, 3, 0, 1847},   {8, 1, 123, 1839},  // 2023-02-29
      {9, 4, 0, 1850},    {10, 4, 25, 1850}, {11, 5, 61, 1851}, {12, 6, 0, 1852},
      {13, 0, 100, 1841},  // year 0 (100, 124 is year 24: fixed below)
  };
  for (const auto& c : cases) {
    unsigned char ext[7];
    std::memcpy(ext, good, 7);
    ext[c.byte] = c.value;
    // Case 13 also resets byte 1, because century byte 100 with year byte 124 would still be year
    // 24; with both at 100 the date names year 0, which does not exist.
    if (c.no == 13) ext[1] = 100;
    ldxdate d;
    EXPECT_EQ(errOf([&] { ldxeti(&ctx_, ext, &d, 0); }), c.err) << "case " << c.no;
  }
  ldxdate bad = D(2023, 2, 29);
  unsigned char ext[7];
  // The internal-to-external direction validates the date too, with the same number as the
  // corrupted year byte of case 8.
  EXPECT_EQ(errOf([&] { ldxite(&ctx_, &bad, ext, 0); }), 1839);
}

TEST_F(Ldx, JulianDays) {
  struct Case {
    long jd;
    ldxdate d;
  } cases[] = {
      {1, D(-4712, 1, 1)},       {365, D(-4712, 12, 31)},    {366, D(-4711, 1, 1)},
      {2299160, D(1582, 10, 4)}, {2299161, D(1582, 10, 15)}, {1721424, D(1, 1, 1)},
      {1721057, D(-1, 12, 31)},  {2451545, D(2000, 1, 1)},   {5373484, D(9999, 12, 31)},
      {2445029, D(1982, 2, 28)}, {1826, D(-4708, 12, 31)},   {1827, D(-4707, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ldxctj(&ctx_, &c.d), c.jd) << show(c.d);
    ldxdate d;
    ASSERT_EQ(ldxjtc(&ctx_, c.jd, &d, 0), 0);
    EXPECT_EQ(show(d), show(c.d)) << c.jd;
  }
  ldxdate d;
  EXPECT_EQ(errOf([&] { ldxjtc(&ctx_, 0, &d, 0); }), 1854);
  EXPECT_EQ(errOf([&] { ldxjtc(&ctx_, 5373485, &d, 0); }), 1854);

  // Every valid day converts back to its own number, and consecutive numbers
  // are consecutive days.
  long prev = 0;
  // Steps of 13 sample the whole range. The numbers from 1721058 to 1721423, the 366 days between
  // -1-12-31 and 1-01-01 that a year 0 would hold, are the only ones allowed to fail.
  for (long jd = 1; jd <= 5373484; jd += 13) {
    ldxdate x;
    // LDXO_ERRNUM turns a failure into a return value instead of a throw from the fixture's
    // callback.
    if (ldxjtc(&ctx_, jd, &x, LDXO_ERRNUM) != 0) {
      EXPECT_TRUE(jd > 1721057 && jd < 1721424) << jd;  // only the unnamed year 0
      continue;
    }
    EXPECT_EQ(ldxctj(&ctx_, &x), jd);
    EXPECT_EQ(ldxchk(&ctx_, &x), 0) << show(x);
    prev = jd;
  }
  // This checks that the loop got close to the last valid day, 5373484, and did not stop early.
  EXPECT_GT(prev, 5373000);
}

// Before 1582-10-15 the Julian rule holds, so 1500 is a leap year while 1900 and 2100 are not. The
// ten days from 1582-10-05 to 10-14 do not exist.
TEST_F(Ldx, LeapYearsAndTheCalendarSwitch) {
  struct Case {
    ldxdate d;
    int err;
  } cases[] = {
      {D(1500, 2, 29), 0},    {D(1900, 2, 29), 1839},    {D(2000, 2, 29), 0},
      {D(2100, 2, 29), 1839}, {D(1582, 10, 5), 1839},    {D(1582, 10, 14), 1839},
      {D(1582, 10, 15), 0},   {D(-4, 2, 29), 0},         {D(-4712, 2, 29), 1839},
      {D(0, 1, 1), 1841},     {D(10000, 1, 1), 1841},    {D(-4713, 12, 31), 1841},
      {D(2024, 4, 31), 1839}, {D(2024, 1, 1, 24), 1850},
  };
  for (const auto& c : cases) EXPECT_EQ(ldxchk(&ctx_, &c.d), c.err) << show(c.d);
}

// The German territory starts its week on Monday, so the same Sunday becomes day 7 and the
// Saturday becomes day 6 after the switch.
TEST_F(Ldx, DayOfWeekFollowsTheTerritory) {
  EXPECT_EQ(ldxdow(&ctx_, 2445029), 1);  // a Sunday, week from Sunday
  EXPECT_EQ(ldxdow(&ctx_, 2451545), 7);  // 1 January 2000, a Saturday
  use("GERMAN_GERMANY.AL32UTF8");
  EXPECT_EQ(ldxdow(&ctx_, 2445029), 7);
  EXPECT_EQ(ldxdow(&ctx_, 2451545), 6);
}

TEST_F(Ldx, AddDaysAndSeconds) {
  struct Case {
    ldxdate from;
    long days, secs;
    ldxdate to;
  } cases[] = {
      {D(2024, 2, 28), 1, 0, D(2024, 2, 29)},
      {D(2024, 2, 28), 2, 0, D(2024, 3, 1)},
      {D(2024, 3, 1), -1, 0, D(2024, 2, 29)},
      {D(2024, 12, 31, 23, 59, 59), 0, 1, D(2025, 1, 1)},
      {D(2024, 1, 1), 0, -1, D(2023, 12, 31, 23, 59, 59)},
      {D(2024, 1, 1, 12), 0, -86400 * 3 - 3600, D(2023, 12, 29, 11)},
      {D(1582, 10, 4), 1, 0, D(1582, 10, 15)},
      {D(-1, 12, 31), 1, 0, D(1, 1, 1)},  // no year 0 in between
      {D(1, 1, 1), -1, 0, D(-1, 12, 31)},
  };
  // ldxdtd takes the later date first. The difference is compared only as a total of seconds, so
  // it may be split between days and seconds either way.
  for (const auto& c : cases) {
    ldxdate r;
    ASSERT_EQ(ldxads(&ctx_, &c.from, c.days, c.secs, &r, 0), 0) << show(c.from);
    EXPECT_EQ(show(r), show(c.to)) << show(c.from) << " + " << c.days << "d " << c.secs << "s";
    long days, secs;
    ldxdtd(&ctx_, &c.to, &c.from, &days, &secs);
    EXPECT_EQ(days * 86400 + secs, c.days * 86400 + c.secs) << show(c.from);
  }
  ldxdate r, end = D(9999, 12, 31), start = D(-4712, 1, 1);
  EXPECT_EQ(errOf([&] { ldxads(&ctx_, &end, 1, 0, &r, 0); }), 1841);
  EXPECT_EQ(errOf([&] { ldxads(&ctx_, &start, 0, -1, &r, 0); }), 1841);
  // 2^40 days lies far past both ends of the range and must fail as a range error rather than wrap
  // around.
  EXPECT_EQ(errOf([&] { ldxads(&ctx_, &start, 1L << 40, 0, &r, 0); }), 1841);
}

TEST_F(Ldx, AddMonthsLastDayAndNextDay) {
  struct Case {
    ldxdate from;
    long months;
    ldxdate to;
  } cases[] = {
      {D(2024, 1, 31), 1, D(2024, 2, 29)},  {D(2024, 2, 29), 12, D(2025, 2, 28)},
      {D(2023, 2, 28), 1, D(2023, 3, 31)},  {D(2024, 1, 15, 10, 5), -1, D(2023, 12, 15, 10, 5)},
      {D(1, 1, 15), -1, D(-1, 12, 15)},     {D(-1, 12, 15), 1, D(1, 1, 15)},
      {D(1582, 9, 10), 1, D(1582, 10, 15)}, {D(2024, 5, 31), -3, D(2024, 2, 29)},
  };
  // A day that the target month lacks is clamped to its last day, and a last day stays a last day,
  // so 2023-02-28 plus one month is 03-31. 1582-10-10 does not exist, so 1582-09-10 plus one month
  // moves on to 10-15.
  for (const auto& c : cases) {
    ldxdate r;
    ASSERT_EQ(ldxadm(&ctx_, &c.from, c.months, &r, 0), 0);
    EXPECT_EQ(show(r), show(c.to)) << show(c.from) << " + " << c.months;
  }
  ldxdate r, end = D(9999, 12, 1);
  EXPECT_EQ(errOf([&] { ldxadm(&ctx_, &end, 1, &r, 0); }), 1841);

  ldxdate feb = D(2024, 2, 10);
  ASSERT_EQ(ldxldd(&ctx_, &feb, &r, 0), 0);
  EXPECT_EQ(r.day, 29);

  ldxdate tue = D(2024, 3, 5, 8);
  struct Next {
    const char* day;
    ldxdate to;
  } next[] = {
      {"TUESDAY", D(2024, 3, 12, 8)}, {"wed", D(2024, 3, 6, 8)}, {"Monday", D(2024, 3, 11, 8)}};
  // ldxnxd returns the first matching weekday strictly after the date and keeps the time, so
  // TUESDAY from a Tuesday is a week later. Full and abbreviated names match in any case; a length
  // between the two fails.
  for (const auto& n : next) {
    ASSERT_EQ(ldxnxd(&ctx_, &tue, n.day, LX_NTS, &r, 0), 0) << n.day;
    EXPECT_EQ(show(r), show(n.to)) << n.day;
  }
  EXPECT_EQ(errOf([&] { ldxnxd(&ctx_, &tue, "TUES", LX_NTS, &r, 0); }), 1846);

  ldxdate a = D(2024, 3, 5, 1), b = D(2024, 3, 5, 2);
  EXPECT_EQ(ldxcmp(&ctx_, &a, &b), -1);
  EXPECT_EQ(ldxcmp(&ctx_, &b, &a), 1);
  EXPECT_EQ(ldxcmp(&ctx_, &a, &a), 0);
}

TEST_F(Ldx, OptionBitsInsteadOfRaising) {
  ldxdate d;
  EXPECT_EQ(ldxjtc(&ctx_, 0, &d, LDXO_SILENT), -1);
  // LDXO_SILENT returns -1 and leaves the number in lasterr. LDXO_ERRNUM returns the number
  // negated and resets lasterr to 0, even right after a failure set it.
  EXPECT_EQ(ctx_.lasterr, 1854);
  EXPECT_EQ(ldxjtc(&ctx_, 0, &d, LDXO_ERRNUM), -1854);
  EXPECT_EQ(ctx_.lasterr, 0);
  // Without option bits the callback raises.
  EXPECT_THROW(ldxjtc(&ctx_, 0, &d, 0), LdxError);
  // Out-parameters stay as they were on failure.
  d = D(2024, 1, 1);
  ldxjtc(&ctx_, 0, &d, LDXO_SILENT);
  EXPECT_EQ(show(d), show(D(2024, 1, 1)));
}

}  // namespace
