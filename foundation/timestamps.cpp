/*
 * Converts between three forms of time and formats them as fixed texts: Unix milliseconds or
 * seconds, the day-count TDateTime, and calendar parts. Every text passes through the private
 * Parts record. PartsFromUnixMs serves clock readings and PartsFromDateTime serves TDateTime
 * values, and both end in PartsFromDayAndTime, which rejects days outside years 1-9999 and splits
 * the day with CivilFromDays. Local time is UTC plus the platform clock's offset for that same
 * instant. File times are read and set as UTC seconds through stat and utimensat, with no zone
 * shift.
 */
#include "foundation/timestamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "foundation/utils.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kSecondsPerDay = 86400;
// Unix day numbers of 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstUnixDay = -719162;
constexpr int64_t kLastUnixDay = 2932896;

// Rounds toward minus infinity, unlike the / operator: FloorDiv(-1, 86400000) is -1, the day
// before the epoch, where -1 / 86400000 gives 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of b, so FloorMod(-1, 86400000) is 86399999, the last millisecond of
// the earlier day; paired with FloorDiv, a equals q*b + r.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls at the end of the year, and January and
  // February belong to the year before. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. The shift by 719468 puts day 0 on the March start of a 400-year block
// of 146097 days, and yoe removes that block's leap days before dividing by 365.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so mp 10 and 11 are January and February of the following year,
  // hence the +1.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1-12 because kDays has no other guard; TryEncodeDateTime checks the month before
// calling.
int64_t DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  return kDays[m - 1];
}

// Calendar fields shared by every text routine; all fields are zero after a failed conversion
// because each converter resets the record first.
struct Parts {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

// msOfDay must lie in 0..86399999, which every caller ensures with FloorMod or a sign-corrected
// remainder; a day out of range leaves p all zero.
bool PartsFromDayAndTime(int64_t unixDay, int64_t msOfDay, Parts& p) {
  p = Parts{};
  if (unixDay < kFirstUnixDay || unixDay > kLastUnixDay) return false;
  int64_t y, m, d;
  CivilFromDays(unixDay, y, m, d);
  p.year = static_cast<uint16_t>(y);
  p.month = static_cast<uint16_t>(m);
  p.day = static_cast<uint16_t>(d);
  p.hour = static_cast<uint16_t>(msOfDay / 3600000);
  p.minute = static_cast<uint16_t>(msOfDay / 60000 % 60);
  p.second = static_cast<uint16_t>(msOfDay / 1000 % 60);
  p.ms = static_cast<uint16_t>(msOfDay % 1000);
  return true;
}

bool PartsFromUnixMs(int64_t unixMs, Parts& p) {
  return PartsFromDayAndTime(FloorDiv(unixMs, kMsPerDay), FloorMod(unixMs, kMsPerDay), p);
}

bool PartsFromDateTime(TDateTime value, Parts& p) {
  p = Parts{};
  // Well outside years 1-9999, and keeps the product below in range.
  if (!std::isfinite(value) || std::fabs(value) > 4.0e6) return false;
  // At most 4.0e6 days gives a product near 3.5e14 ms, far inside int64. Rounding to the
  // millisecond can carry into the next day: 0.99999999999 rounds to 86400000 ms, which is day 1
  // at 00:00.
  const int64_t total = std::llround(value * static_cast<double>(kMsPerDay));
  const int64_t days = total / kMsPerDay;  // the date is the integral part
  int64_t msOfDay = total % kMsPerDay;
  if (msOfDay < 0) msOfDay = -msOfDay;  // before 1899-12-30 the fraction counts forward
  // Trace for -1.25: total is -108000000, days -1, msOfDay 21600000 (06:00), Unix day -25570.
  return PartsFromDayAndTime(days - kUnixEpochDateTime, msOfDay, p);
}

int64_t LocalNowMs() {
  platform::Clock& clock = platform::CurrentClock();
  const int64_t utcMs = clock.NowUtcMs();
  // The offset is looked up for this very UTC second rather than taken as one fixed zone value.
  return utcMs + clock.LocalOffsetSeconds(FloorDiv(utcMs, 1000)) * 1000;
}

std::string Pad(int32_t value, size_t width, char fill) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), fill);
  return text;
}

const char kInvalidValue[] = "Invalid date-time value";
const char kInvalidClock[] = "Clock reading outside the calendar";

std::string LogStamp(const Parts& p, bool withMs) {
  std::string text = ZeroPad2(p.day) + "-" + ZeroPad2(p.month) + "-" + ZeroPad4(p.year) + " " +
                     ZeroPad2(p.hour) + ":" + ZeroPad2(p.minute) + ":" + ZeroPad2(p.second);
  if (withMs) text += "." + ZeroPad3(p.ms);
  return text;
}

std::string Compact(const Parts& p, bool withSecondsAndMs) {
  std::string text = ZeroPad2(p.day) + ZeroPad2(p.month) + ZeroPad4(p.year) + ZeroPad2(p.hour) +
                     ZeroPad2(p.minute);
  if (withSecondsAndMs) text += ZeroPad2(p.second) + ZeroPad3(p.ms);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clocks

int64_t NowMs() { return platform::NowMs(); }

int64_t AbsDiff64(int64_t a, int64_t b) {
  // Computed unsigned so that no pair of readings can overflow.
  const uint64_t d = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                           : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  // Example: INT64_MAX and INT64_MIN differ by 2^64 - 1, which is clamped to INT64_MAX.
  return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
}

TDateTime NowUtc() { return UnixMsToDateTime(platform::NowUtcMs()); }

TDateTime NowLocal() { return UnixMsToDateTime(LocalNowMs()); }

int32_t GetTimeZoneBias() {
  platform::Clock& clock = platform::CurrentClock();
  const int64_t offset = clock.LocalOffsetSeconds(FloorDiv(clock.NowUtcMs(), 1000));
  // An offset of +3600 seconds gives -(3600 / 60) = -60.
  return static_cast<int32_t>(-offset / 60);
}

// ---------------------------------------------------------------------------
// Calendar conversions

bool DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day,
                    uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& milliseconds) {
  // The parts are copied out even on failure, when PartsFromDateTime has zeroed them.
  Parts p;
  const bool ok = PartsFromDateTime(value, p);
  year = p.year;
  month = p.month;
  day = p.day;
  hour = p.hour;
  minute = p.minute;
  second = p.second;
  milliseconds = p.ms;
  return ok;
}

bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                       uint16_t minute, uint16_t second, uint16_t milliseconds,
                       TDateTime& value) {
  // The month test precedes DaysInMonth in the short-circuit chain, so kDays is never indexed out
  // of range.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59 ||
      milliseconds > 999)
    return false;
  const int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDateTime;
  const double fraction =
      static_cast<double>(hour * 3600000LL + minute * 60000LL + second * 1000LL + milliseconds) /
      static_cast<double>(kMsPerDay);
  // Dates before 1899-12-30 get a negative day count, and the fraction is subtracted: 06:00 on day
  // -1 gives -1 - 0.25 = -1.25, which PartsFromDateTime reads back the same way.
  value = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
  return true;
}

TDateTime UnixMsToDateTime(int64_t unixMs) {
  // Floor division makes one millisecond before the epoch day -1 plus 86399999 ms. There is no
  // range check, so values outside years 1-9999 are produced as well.
  const int64_t days = FloorDiv(unixMs, kMsPerDay) + kUnixEpochDateTime;
  const double fraction =
      static_cast<double>(FloorMod(unixMs, kMsPerDay)) / static_cast<double>(kMsPerDay);
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// Day 0 plus 4 gives 5, which is Thursday in the 1 Sunday .. 7 Saturday numbering.
uint16_t DayOfWeekOf(int64_t year, int64_t month, int64_t day) {
  // 1970-01-01 was a Thursday.
  return static_cast<uint16_t>(FloorMod(DaysFromCivil(year, month, day) + 4, 7) + 1);
}

bool UnixTimeToDateParts(int64_t seconds, uint16_t& year, uint16_t& month, uint16_t& day,
                         uint16_t& hour, uint16_t& minute, uint16_t& second) {
  // Seconds are turned into milliseconds of the day to reuse the shared splitter, and the
  // millisecond field is then dropped.
  Parts p;
  // Floor division: one second before 1970 is 1969-12-31 23:59:59.
  const bool ok = PartsFromDayAndTime(FloorDiv(seconds, kSecondsPerDay),
                                      FloorMod(seconds, kSecondsPerDay) * 1000, p);
  year = p.year;
  month = p.month;
  day = p.day;
  hour = p.hour;
  minute = p.minute;
  second = p.second;
  return ok;
}

int64_t DatePartsToUnixTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second) {
  // The month is normalized through a zero-based count: month 13 becomes January of year+1, and
  // month 0 becomes December of year-1. Day, hour, minute and second are not checked and simply
  // add on, so day 32 runs into the next month.
  const int64_t m0 = static_cast<int64_t>(month) - 1;
  const int64_t y = static_cast<int64_t>(year) + FloorDiv(m0, 12);
  const int64_t m = FloorMod(m0, 12) + 1;
  const int64_t days = DaysFromCivil(y, m, 1) + static_cast<int64_t>(day) - 1;
  return days * kSecondsPerDay + hour * 3600LL + minute * 60LL + second;
}

// ---------------------------------------------------------------------------
// File times

void GetFileSystemTime(const std::string& fileName, type_SystemTime& time) {
  // Reset first: a failed stat leaves every field 0, and Milliseconds stays 0 because st_mtime
  // holds whole seconds.
  time = type_SystemTime{};
  struct stat st;
  if (stat(fileName.c_str(), &st) != 0) return;
  if (!UnixTimeToDateParts(static_cast<int64_t>(st.st_mtime), time.Year, time.Month, time.Day,
                           time.Hour, time.Minute, time.Second))
    return;
  // DayOfWeek is only filled once the date is known to lie within years 1-9999.
  time.DayOfWeek = DayOfWeekOf(time.Year, time.Month, time.Day);
}

bool SetFileDateTime(const std::string& fileName, const type_SystemTime& time,
                     std::string& errorText) {
  errorText.clear();
  const int64_t seconds =
      DatePartsToUnixTime(time.Year, time.Month, time.Day, time.Hour, time.Minute, time.Second);
  struct timespec times[2];
  // Access and modification times get the same whole-second value; the fields are taken as UTC
  // because DatePartsToUnixTime applies no zone.
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // Flag 0 follows symbolic links, so a link's target gets the new times; a relative name is
  // resolved from the current folder through AT_FDCWD.
  if (utimensat(AT_FDCWD, fileName.c_str(), times, 0) != 0) {
    errorText = "[1] " + OsErrorText(static_cast<uint32_t>(errno));
    return false;
  }
  return true;
}

TDateTime GetFileDateTime(const std::string& fileName) {
  struct stat st;
  // The result is UTC, like the file time, not local time.
  if (stat(fileName.c_str(), &st) != 0) return 0.0;
  uint16_t y, m, d, h, n, s;
  if (!UnixTimeToDateParts(static_cast<int64_t>(st.st_mtime), y, m, d, h, n, s)) return 0.0;
  TDateTime value = 0.0;
  if (!TryEncodeDateTime(y, m, d, h, n, s, 0, value)) return 0.0;
  return value;
}

// ---------------------------------------------------------------------------
// Padding

std::string ZeroPad2(int32_t value) { return Pad(value, 2, '0'); }
std::string ZeroPad3(int32_t value) { return Pad(value, 3, '0'); }
std::string ZeroPad4(int32_t value) { return Pad(value, 4, '0'); }
std::string SpacePad5(int32_t value) { return Pad(value, 5, ' '); }

std::string ShortMonthName(int32_t month) {
  static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return "???";
  return kNames[month - 1];
}

// ---------------------------------------------------------------------------
// Time-stamp texts

std::string NowLogStamp() {
  Parts p;
  // The Now stamps read the local clock as Unix milliseconds; the DateTime stamps below take a
  // TDateTime and pass its range check instead.
  if (!PartsFromUnixMs(LocalNowMs(), p)) return std::string("Err: GDTS-19 ") + kInvalidClock;
  return LogStamp(p, true);
}

std::string DateTimeToLogStamp(TDateTime value) {
  Parts p;
  if (!PartsFromDateTime(value, p)) return std::string("Err: GDTS-20 ") + kInvalidValue;
  return LogStamp(p, false);
}

std::string DateTimeToLogStampMs(TDateTime value) {
  Parts p;
  if (!PartsFromDateTime(value, p)) return std::string("Err: GDTS-20 ") + kInvalidValue;
  return LogStamp(p, true);
}

std::string DateToDigits8(TDateTime value) {
  Parts p;
  if (!PartsFromDateTime(value, p)) return "Err: GDTS-4";
  return ZeroPad2(p.day) + ZeroPad2(p.month) + ZeroPad4(p.year);
}

std::string NowCompactStamp() {
  Parts p;
  if (!PartsFromUnixMs(LocalNowMs(), p)) return std::string("Err: GDTS-21 ") + kInvalidClock;
  return Compact(p, true);
}

std::string DateTimeToDigits12(TDateTime value) {
  Parts p;
  if (!PartsFromDateTime(value, p)) return std::string("Err: GDTS-22 ") + kInvalidValue;
  return Compact(p, false);
}

std::string DateTimeToText(TDateTime value) {
  Parts p;
  // Day and hour are not padded, so nine o'clock gives 9:05:07, while minutes and seconds keep two
  // digits.
  if (!PartsFromDateTime(value, p)) return "Err: GDTS-8";
  return std::to_string(p.day) + " " + ShortMonthName(p.month) + " " + std::to_string(p.year) +
         " " + std::to_string(p.hour) + ":" + ZeroPad2(p.minute) + ":" + ZeroPad2(p.second);
}

std::string DateToText(TDateTime value) {
  Parts p;
  if (!PartsFromDateTime(value, p)) return "Err: GDTS-9";
  return ZeroPad2(p.day) + " " + ShortMonthName(p.month) + " " + std::to_string(p.year);
}
