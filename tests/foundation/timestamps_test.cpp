/*
 * Checks the date and time helpers against fixed tables. These cover stamps of "now" under a
 * manual clock, the millisecond counter, Unix seconds versus calendar parts, TDateTime day counts,
 * padding helpers and file times. Each "now" test installs a platform::ManualClock through a
 * ScopedClock, and the helpers read its instant and zone offset while the scope lives. Text
 * routines report failure as "Err: GDTS-n" text, and decoding routines zero their outputs when
 * they fail.
 */
#include "foundation/timestamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "fixtures/temp_dir.h"
#include "platform/clock.h"

namespace {

// EXPECT_TRUE records a failure but does not stop the test, so the caller still gets whatever
// value holds.
TDateTime Encode(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  TDateTime value = -1e300;
  EXPECT_TRUE(TryEncodeDateTime(static_cast<uint16_t>(y), static_cast<uint16_t>(m),
                                static_cast<uint16_t>(d), static_cast<uint16_t>(h),
                                static_cast<uint16_t>(n), static_cast<uint16_t>(s),
                                static_cast<uint16_t>(ms), value));
  return value;
}

// --- stamps of "now" at fixed instants and zones ---------------------------------

struct NowRow {
  // Milliseconds since 1970 UTC; negative values lie before 1970.
  int64_t utcMs;
  // Local offset east of UTC, in seconds.
  int64_t offsetSeconds;
  const char* logStamp;      // NowLogStamp, local
  const char* compact;       // NowCompactStamp, local
  const char* text;          // DateTimeToText(NowLocal())
  const char* dateText;      // DateToText(NowLocal())
  const char* utcLogStamp;   // DateTimeToLogStampMs(NowUtc())
  // Minutes with the sign reversed: 3600 s east gives -60, and 18000 s west gives 300.
  int32_t bias;
};

// The compact form is 17 digits, DDMMYYYYHHNNSS plus three digits of milliseconds. DateTimeToText
// pads neither the day nor the hour ("1 Mar 2024 0:59:59"), while DateToText pads the day ("01 Mar
// 2024"). In the second row, 23:59:59.999 UTC plus one hour of offset gives 00:59:59.999 on 1
// March.
const NowRow kNowRows[] = {
    // leap day itself, UTC
    {1709247599999, 0, "29-02-2024 22:59:59.999", "29022024225959999", "29 Feb 2024 22:59:59",
     "29 Feb 2024", "29-02-2024 22:59:59.999", 0},
    // local time past midnight after a leap day
    {1709251199999, 3600, "01-03-2024 00:59:59.999", "01032024005959999", "1 Mar 2024 0:59:59",
     "01 Mar 2024", "29-02-2024 23:59:59.999", -60},
    // local new year while UTC is still in the old year
    {1420068600000, 3600, "01-01-2015 00:30:00.000", "01012015003000000", "1 Jan 2015 0:30:00",
     "01 Jan 2015", "31-12-2014 23:30:00.000", -60},
    // west of UTC: local still in the old year
    {1420077600000, -18000, "31-12-2014 21:00:00.000", "31122014210000000",
     "31 Dec 2014 21:00:00", "31 Dec 2014", "01-01-2015 02:00:00.000", 300},
    // last millisecond of a year, UTC
    {1420070399123, 0, "31-12-2014 23:59:59.123", "31122014235959123", "31 Dec 2014 23:59:59",
     "31 Dec 2014", "31-12-2014 23:59:59.123", 0},
    // before 1970
    {-14182940000, 0, "20-07-1969 20:17:40.000", "20071969201740000", "20 Jul 1969 20:17:40",
     "20 Jul 1969", "20-07-1969 20:17:40.000", 0},
    // one millisecond before 1970 (floor, not truncation)
    {-1, 0, "31-12-1969 23:59:59.999", "31121969235959999", "31 Dec 1969 23:59:59",
     "31 Dec 1969", "31-12-1969 23:59:59.999", 0},
    // after 2038, leap day, zone 5:30 east
    {2214129600500, 19800, "29-02-2040 17:30:00.500", "29022040173000500",
     "29 Feb 2040 17:30:00", "29 Feb 2040", "29-02-2040 12:00:00.500", -330},
    // 2100 is not a leap year
    {4107542400001, 0, "01-03-2100 00:00:00.001", "01032100000000001", "1 Mar 2100 0:00:00",
     "01 Mar 2100", "01-03-2100 00:00:00.001", 0},
    // the single-digit forms of DateTimeToText
    {1425526387250, 19800, "05-03-2015 09:03:07.250", "05032015090307250", "5 Mar 2015 9:03:07",
     "05 Mar 2015", "05-03-2015 03:33:07.250", -330},
};

// For each row, the forms without milliseconds must equal prefixes of the longer forms: 19
// characters of the log stamp, and 8 or 12 digits of the compact stamp.
TEST(TimestampsNow, StampsAtFixedInstants) {
  for (const NowRow& row : kNowRows) {
    SCOPED_TRACE(row.logStamp);
    platform::ManualClock clock(row.utcMs, row.offsetSeconds);
    platform::ScopedClock scope(&clock);
    const std::string compact = row.compact;
    EXPECT_EQ(NowLogStamp(), row.logStamp);
    EXPECT_EQ(NowCompactStamp(), compact);
    EXPECT_EQ(NowCompactStamp().size(), 17u);
    EXPECT_EQ(DateTimeToText(NowLocal()), row.text);
    EXPECT_EQ(DateToText(NowLocal()), row.dateText);
    EXPECT_EQ(DateTimeToLogStampMs(NowLocal()), row.logStamp);
    EXPECT_EQ(DateTimeToLogStamp(NowLocal()), std::string(row.logStamp).substr(0, 19));
    EXPECT_EQ(DateToDigits8(NowLocal()), compact.substr(0, 8));
    EXPECT_EQ(DateTimeToDigits12(NowLocal()), compact.substr(0, 12));
    EXPECT_EQ(DateTimeToLogStampMs(NowUtc()), row.utcLogStamp);
    EXPECT_EQ(GetTimeZoneBias(), row.bias);
  }
}

// The bias is -offset/60 truncated toward zero. For example, 561 s is 9.35 minutes and gives -9,
// and 59 s gives 0.
TEST(TimestampsNow, ZoneBiasTruncatesTowardZero) {
  const struct {
    int64_t offset;
    int32_t bias;
  } rows[] = {{0, 0}, {3600, -60}, {19800, -330}, {-12600, 210}, {561, -9}, {-561, 9}, {59, 0}};
  for (const auto& row : rows) {
    platform::ManualClock clock(1700000000000, row.offset);
    platform::ScopedClock scope(&clock);
    EXPECT_EQ(GetTimeZoneBias(), row.bias) << row.offset;
  }
}

// The instant 253402300800000 ms is one second past 9999-12-31 23:59:59 UTC, the last row of the
// Unix table. Each stamp routine returns its own code followed by a non-empty reason.
TEST(TimestampsNow, StampFailuresWhenClockLeavesTheCalendar) {
  // Year 10000 and later cannot be written as four digits.
  platform::ManualClock clock(253402300800000, 0);
  platform::ScopedClock scope(&clock);
  const std::string log = NowLogStamp();
  const std::string compact = NowCompactStamp();
  EXPECT_EQ(log.rfind("Err: GDTS-19 ", 0), 0u) << log;
  EXPECT_GT(log.size(), 13u);
  EXPECT_EQ(compact.rfind("Err: GDTS-21 ", 0), 0u) << compact;
  EXPECT_GT(compact.size(), 13u);
}

// --- millisecond clock ---------------------------------------------------------------

TEST(TimestampsClock, NowMsStepsEvenlyAcrossNoonAndMidnight) {
  // 11:59:59.500 UTC and 23:59:59.500 UTC
  for (int64_t start : {int64_t{1425556799500}, int64_t{1425599999500}}) {
    // Starts half a second before 12:00 and before 24:00, so the one-second step crosses each
    // boundary.
    platform::ManualClock clock(start, 0);
    platform::ScopedClock scope(&clock);
    const int64_t before = NowMs();
    clock.Advance(1000);
    EXPECT_EQ(NowMs() - before, 1000);
  }
}

// NowMs follows Advance but ignores SetUtcMs, so changing the wall time leaves it where it was.
TEST(TimestampsClock, NowMsIgnoresWallClockChanges) {
  platform::ManualClock clock(1425556799500, 0);
  platform::ScopedClock scope(&clock);
  const int64_t before = NowMs();
  clock.SetUtcMs(1000);  // someone sets the system clock back by decades
  EXPECT_EQ(NowMs(), before);
  clock.Advance(250);
  EXPECT_EQ(AbsDiff64(NowMs(), before), 250);
}

// Returns |a - b|, capped at INT64_MAX. INT64_MIN against INT64_MAX would otherwise need 2^64 - 1.
TEST(TimestampsClock, AbsDiff64) {
  const struct {
    int64_t a, b, diff;
  } rows[] = {{5, 9, 4},
              {9, 5, 4},
              {-3, 4, 7},
              {7, 7, 0},
              {INT64_MIN, INT64_MAX, INT64_MAX},  // saturates instead of overflowing
              {INT64_MAX, 0, INT64_MAX}};
  for (const auto& row : rows) EXPECT_EQ(AbsDiff64(row.a, row.b), row.diff) << row.a << " " << row.b;
}

// --- Unix time -------------------------------------------------------------------------

struct UnixRow {
  // Seconds since 1970 UTC; the calendar parts follow.
  int64_t seconds;
  uint16_t y, m, d, h, n, s;
};

// Negative seconds fall back to earlier days: -1 is 23:59:59 on the day before, and -86401 is one
// second earlier than -86400. The 2^31 - 1 and 2^31 rows show that a 32-bit limit does not apply.
const UnixRow kUnixRows[] = {
    {0, 1970, 1, 1, 0, 0, 0},
    {86399, 1970, 1, 1, 23, 59, 59},
    {-1, 1969, 12, 31, 23, 59, 59},
    {-86400, 1969, 12, 31, 0, 0, 0},
    {-86401, 1969, 12, 30, 23, 59, 59},
    {-14182940, 1969, 7, 20, 20, 17, 40},
    {-2208988800, 1900, 1, 1, 0, 0, 0},
    {-11644473600, 1601, 1, 1, 0, 0, 0},
    {951825600, 2000, 2, 29, 12, 0, 0},
    {2147483647, 2038, 1, 19, 3, 14, 7},
    {2147483648, 2038, 1, 19, 3, 14, 8},  // past the 32-bit limit
    {2214131696, 2040, 2, 29, 12, 34, 56},
    {4102444800, 2100, 1, 1, 0, 0, 0},
    {253402300799, 9999, 12, 31, 23, 59, 59},
};

// Each row converts both ways: seconds to parts, then parts back to the same seconds.
TEST(TimestampsUnix, PartsBothWays) {
  for (const UnixRow& row : kUnixRows) {
    SCOPED_TRACE(row.seconds);
    uint16_t y, m, d, h, n, s;
    EXPECT_TRUE(UnixTimeToDateParts(row.seconds, y, m, d, h, n, s));
    EXPECT_EQ(y, row.y);
    EXPECT_EQ(m, row.m);
    EXPECT_EQ(d, row.d);
    EXPECT_EQ(h, row.h);
    EXPECT_EQ(n, row.n);
    EXPECT_EQ(s, row.s);
    EXPECT_EQ(DatePartsToUnixTime(row.y, row.m, row.d, row.h, row.n, row.s), row.seconds);
  }
}

// The first value is year 10000, and the second is one second before 0001-01-01. Every part starts
// at 1, so a sum of 0 proves that each part was zeroed.
TEST(TimestampsUnix, OutsideTheCalendarGivesZeroParts) {
  for (int64_t seconds : {int64_t{253402300800}, int64_t{-62135596801}, INT64_MIN, INT64_MAX}) {
    uint16_t y = 1, m = 1, d = 1, h = 1, n = 1, s = 1;
    EXPECT_FALSE(UnixTimeToDateParts(seconds, y, m, d, h, n, s)) << seconds;
    EXPECT_EQ(y + m + d + h + n + s, 0);
  }
}

// Month 13 rolls into January of the next year, and month 0 rolls back to December of the year
// before.
TEST(TimestampsUnix, MonthOutsideRangeCarriesIntoYear) {
  EXPECT_EQ(DatePartsToUnixTime(2015, 13, 1, 0, 0, 0), DatePartsToUnixTime(2016, 1, 1, 0, 0, 0));
  EXPECT_EQ(DatePartsToUnixTime(2015, 0, 1, 0, 0, 0), DatePartsToUnixTime(2014, 12, 1, 0, 0, 0));
}

// Days are numbered 1 for Sunday through 7 for Saturday.
TEST(TimestampsUnix, DayOfWeek) {
  EXPECT_EQ(DayOfWeekOf(2015, 3, 8), 1);  // Sunday
  EXPECT_EQ(DayOfWeekOf(2015, 3, 5), 5);  // Thursday
  EXPECT_EQ(DayOfWeekOf(2015, 3, 7), 7);  // Saturday
  EXPECT_EQ(DayOfWeekOf(1969, 12, 31), 4);
  EXPECT_EQ(DayOfWeekOf(2040, 2, 29), 4);
}

// --- date-time values ------------------------------------------------------------------

TEST(TimestampsDateTime, EpochAndKnownDays) {
  // Day 0 is 1899-12-30, and 1970-01-01 is day 25569. The value -1.25 puts 1899-12-29 06:00 at day
  // -1 with a time of a quarter day.
  EXPECT_EQ(Encode(1899, 12, 30), 0.0);
  EXPECT_EQ(Encode(1970, 1, 1), 25569.0);
  EXPECT_EQ(Encode(2015, 3, 5), 42068.0);
  EXPECT_EQ(Encode(1899, 12, 29, 6), -1.25);  // fraction counts forward before the epoch
  EXPECT_EQ(Encode(1, 1, 1), -693593.0);
  EXPECT_EQ(Encode(9999, 12, 31), 2958465.0);
}

// 2000 is a leap year but 2015 and 1900 are not. Year 0, month 0 or 13, 31 April, hour 24, minute
// 60 and 1000 ms are all rejected.
TEST(TimestampsDateTime, EncodeRejectsInvalidDates) {
  TDateTime v = 0;
  EXPECT_FALSE(TryEncodeDateTime(2015, 2, 29, 0, 0, 0, 0, v));
  EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(1900, 2, 29, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 0, 1, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 13, 1, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 4, 31, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 1, 1, 24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 1, 1, 0, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2015, 1, 1, 0, 0, 0, 1000, v));
  EXPECT_FALSE(TryEncodeDateTime(0, 1, 1, 0, 0, 0, 0, v));
}

struct ValueRow {
  TDateTime value;
  const char* logStampMs;
  const char* text;
  const char* dateText;
};

// The row -0.5 truncates to day 0 with half a day of time, so it reads as 30 Dec 1899 12:00. The
// year-1 row shows that DateTimeToText writes the year without padding.
TEST(TimestampsDateTime, TextsOfFixedValues) {
  const ValueRow rows[] = {
      {0.0, "30-12-1899 00:00:00.000", "30 Dec 1899 0:00:00", "30 Dec 1899"},
      {-1.25, "29-12-1899 06:00:00.000", "29 Dec 1899 6:00:00", "29 Dec 1899"},
      {-0.5, "30-12-1899 12:00:00.000", "30 Dec 1899 12:00:00", "30 Dec 1899"},
      {Encode(2015, 3, 5, 9, 3, 7), "05-03-2015 09:03:07.000", "5 Mar 2015 9:03:07", "05 Mar 2015"},
      {Encode(2024, 2, 29, 23, 59, 59, 999), "29-02-2024 23:59:59.999", "29 Feb 2024 23:59:59",
       "29 Feb 2024"},
      // a tenth of a millisecond before midnight rounds into the next day
      {42068.0 + (86400000.0 - 0.1) / 86400000.0, "06-03-2015 00:00:00.000", "6 Mar 2015 0:00:00",
       "06 Mar 2015"},
      {Encode(1, 1, 1), "01-01-0001 00:00:00.000", "1 Jan 1 0:00:00", "01 Jan 1"},
      {Encode(9999, 12, 31, 23, 59, 59, 999), "31-12-9999 23:59:59.999", "31 Dec 9999 23:59:59",
       "31 Dec 9999"},
      {Encode(2040, 2, 29, 12, 34, 56), "29-02-2040 12:34:56.000", "29 Feb 2040 12:34:56",
       "29 Feb 2040"},
  };
  // Each value must give the same fields in every text form.
  for (const ValueRow& row : rows) {
    SCOPED_TRACE(row.logStampMs);
    const std::string ms = row.logStampMs;
    EXPECT_EQ(DateTimeToLogStampMs(row.value), ms);
    EXPECT_EQ(DateTimeToLogStamp(row.value), ms.substr(0, 19));
    EXPECT_EQ(DateTimeToText(row.value), row.text);
    EXPECT_EQ(DateToText(row.value), row.dateText);
    // DDMMYYYY and DDMMYYYYHHNN from the same fields
    const std::string digits8 = ms.substr(0, 2) + ms.substr(3, 2) + ms.substr(6, 4);
    EXPECT_EQ(DateToDigits8(row.value), digits8);
    EXPECT_EQ(DateTimeToDigits12(row.value), digits8 + ms.substr(11, 2) + ms.substr(14, 2));
  }
}

// NaN, both infinities, values past 9999-12-31 or before year 1, and a huge value all fail. Each
// routine returns its own fixed code.
TEST(TimestampsDateTime, FailureCodesOfTheTextRoutines) {
  const TDateTime bad[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           2958466.0,    // 10000-01-01
                           -693594.0,    // before year 1
                           1e300};
  for (TDateTime v : bad) {
    SCOPED_TRACE(v);
    EXPECT_EQ(DateToDigits8(v), "Err: GDTS-4");
    EXPECT_EQ(DateTimeToText(v), "Err: GDTS-8");
    EXPECT_EQ(DateToText(v), "Err: GDTS-9");
    // codes 20 and 22 carry a reason after one blank
    for (const std::string& text : {DateTimeToLogStamp(v), DateTimeToLogStampMs(v)}) {
      EXPECT_EQ(text.rfind("Err: GDTS-20 ", 0), 0u) << text;
      EXPECT_GT(text.size(), 13u);
    }
    const std::string digits12 = DateTimeToDigits12(v);
    EXPECT_EQ(digits12.rfind("Err: GDTS-22 ", 0), 0u) << digits12;
    EXPECT_GT(digits12.size(), 13u);
  }
}

// A failed decode zeroes all seven parts, which all start at 9. A successful decode also returns
// the milliseconds.
TEST(TimestampsDateTime, DecodeGivesZeroPartsForBadValues) {
  uint16_t y = 9, m = 9, d = 9, h = 9, n = 9, s = 9, ms = 9;
  EXPECT_FALSE(DecodeDateTime(std::nan(""), y, m, d, h, n, s, ms));
  EXPECT_EQ(y + m + d + h + n + s + ms, 0);
  EXPECT_TRUE(DecodeDateTime(Encode(2015, 3, 5, 9, 3, 7, 42), y, m, d, h, n, s, ms));
  EXPECT_EQ(ms, 42);
}

// Milliseconds are shifted from 1970 to the 1899-12-30 origin, so 0 ms gives 25569.0 and six hours
// after the origin gives 0.25. A day before the origin plus six hours gives -1.25, the same layout
// Encode uses.
TEST(TimestampsDateTime, UnixMsToDateTime) {
  const int64_t k18991230 = -2209161600000;  // 1899-12-30 00:00 UTC
  EXPECT_EQ(UnixMsToDateTime(0), 25569.0);
  EXPECT_EQ(UnixMsToDateTime(k18991230), 0.0);
  EXPECT_EQ(UnixMsToDateTime(k18991230 + 21600000), 0.25);
  EXPECT_EQ(UnixMsToDateTime(k18991230 - 86400000 + 21600000), -1.25);
  EXPECT_EQ(DateTimeToLogStampMs(UnixMsToDateTime(k18991230 - 86400000 + 21600000)),
            "29-12-1899 06:00:00.000");
}

// --- padding ---------------------------------------------------------------------------------

TEST(TimestampsPad, Table) {
  // Padding widens to 2, 3, 4 or 5 characters but never truncates longer text. For negatives, the
  // sign counts in the width and zeros go before it, so ZeroPad3(-5) is "0-5".
  const struct {
    std::string (*pad)(int32_t);
    int32_t value;
    const char* text;
  } rows[] = {
      {ZeroPad2, 7, "07"},     {ZeroPad2, 0, "00"},     {ZeroPad2, 123, "123"},
      {ZeroPad2, -5, "-5"},    {ZeroPad3, 5, "005"},    {ZeroPad3, -5, "0-5"},
      {ZeroPad3, 999, "999"},  {ZeroPad4, 42, "0042"},  {ZeroPad4, 12345, "12345"},
      {SpacePad5, 42, "   42"}, {SpacePad5, -1, "   -1"}, {SpacePad5, 123456, "123456"},
      {ZeroPad4, INT32_MIN, "-2147483648"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.pad(row.value), row.text) << row.value;
}

TEST(TimestampsPad, MonthNames) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(ShortMonthName(m), names[m - 1]);
  EXPECT_EQ(ShortMonthName(0), "???");
  EXPECT_EQ(ShortMonthName(13), "???");
  EXPECT_EQ(ShortMonthName(-1), "???");
}

// --- file times ---------------------------------------------------------------------------------

TEST(TimestampsFile, SetAndGetRoundTrip) {
  // The initializers run Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds.
  kxtest::TempDir dir;
  const std::string file = dir.write("f.txt", "x");
  // The cases cover dates after 2038 and before 1970.
  const type_SystemTime cases[] = {
      {2040, 2, 0, 29, 12, 34, 56, 0},  // after 2038
      {1969, 12, 0, 31, 23, 59, 59, 0},  // one second before 1970
      {2015, 3, 0, 5, 9, 3, 7, 0},
  };
  for (const type_SystemTime& want : cases) {
    SCOPED_TRACE(want.Year);
    std::string error = "stale";
    EXPECT_TRUE(SetFileDateTime(file, want, error));
    EXPECT_EQ(error, "");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, st.st_atime);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime),
              DatePartsToUnixTime(want.Year, want.Month, want.Day, want.Hour, want.Minute,
                                  want.Second));
    type_SystemTime got;
    GetFileSystemTime(file, got);
    EXPECT_EQ(got.Year, want.Year);
    EXPECT_EQ(got.Month, want.Month);
    EXPECT_EQ(got.Day, want.Day);
    EXPECT_EQ(got.Hour, want.Hour);
    EXPECT_EQ(got.Minute, want.Minute);
    EXPECT_EQ(got.Second, want.Second);
    EXPECT_EQ(got.Milliseconds, 0);
    EXPECT_EQ(got.DayOfWeek, DayOfWeekOf(want.Year, want.Month, want.Day));
    EXPECT_EQ(GetFileDateTime(file),
              Encode(want.Year, want.Month, want.Day, want.Hour, want.Minute, want.Second));
  }
  std::string error;
  // 2015-03-08 is a Sunday, so reading back gives DayOfWeek 1.
  ASSERT_TRUE(SetFileDateTime(file, {2015, 3, 0, 8, 0, 0, 0, 0}, error));
  type_SystemTime got;
  GetFileSystemTime(file, got);
  EXPECT_EQ(got.DayOfWeek, 1);  // Sunday
}

// The DayOfWeek 7 and the 999 ms passed in are ignored. Reading back computes 5 from the date and
// gives 0 ms.
TEST(TimestampsFile, DayOfWeekAndMillisecondsIgnoredWhenSetting) {
  kxtest::TempDir dir;
  const std::string file = dir.write("f.txt", "x");
  std::string error;
  ASSERT_TRUE(SetFileDateTime(file, {2015, 3, 7, 5, 9, 3, 7, 999}, error));
  type_SystemTime got;
  GetFileSystemTime(file, got);
  EXPECT_EQ(got.DayOfWeek, 5);
  EXPECT_EQ(got.Milliseconds, 0);
  EXPECT_EQ(got.Second, 7);
}

// For a missing file, every part is zeroed and GetFileDateTime returns 0.0, which prints as the
// 1899-12-30 origin. Setting the time fails and fills the error text.
TEST(TimestampsFile, MissingFile) {
  kxtest::TempDir dir;
  const std::string missing = dir.file("missing");
  type_SystemTime got{1, 2, 3, 4, 5, 6, 7, 8};
  GetFileSystemTime(missing, got);
  EXPECT_EQ(got.Year + got.Month + got.DayOfWeek + got.Day + got.Hour + got.Minute + got.Second +
                got.Milliseconds,
            0);
  EXPECT_EQ(GetFileDateTime(missing), 0.0);
  EXPECT_EQ(DateTimeToLogStamp(GetFileDateTime(missing)), "30-12-1899 00:00:00");
  std::string error;
  EXPECT_FALSE(SetFileDateTime(missing, {2015, 3, 0, 5, 9, 3, 7, 0}, error));
  EXPECT_EQ(error, "[1] No such file or directory [2]");
}

}  // namespace
