#pragma once
// The millisecond clock, UTC and zone bias, file times and the fixed
// time-stamp texts of logs, file names and certificate warnings. Every
// reading of "now" goes through the platform clock, so a test clock moves
// all of them. Nothing here keeps state; the text routines never throw.
#include <cstdint>
#include <string>

// Days since 1899-12-30 00:00 with the time of day as the fraction. Before
// that day the fraction counts forward from the start of the day
// (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDateTime = 25569;

// Calendar record of a file time.
struct type_SystemTime {
  uint16_t Year;
  uint16_t Month;      // 1-12
  uint16_t DayOfWeek;  // 1 Sunday .. 7 Saturday
  uint16_t Day;        // 1-31
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Milliseconds;
};
static_assert(sizeof(type_SystemTime) == 16, "eight 16-bit fields");

// --- clocks -------------------------------------------------------------------

// Millisecond clock for time-outs, intervals and unique names. Only the
// difference of two readings means anything; it does not jump when the
// system clock is set.
int64_t NowMs();
// |a - b|, so a reading earlier than a stored one still measures time.
int64_t AbsDiff64(int64_t a, int64_t b);
// Current UTC time.
TDateTime NowUtc();
// Current local time.
TDateTime NowLocal();
// Minutes to add to local time to get UTC (one hour east gives -60).
int32_t GetTimeZoneBias();

// --- calendar conversions --------------------------------------------------------

// False (and zero parts) for a value that is not a date of years 1-9999.
bool DecodeDateTime(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day,
                    uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& milliseconds);
// False for an invalid date or time.
bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                       uint16_t minute, uint16_t second, uint16_t milliseconds,
                       TDateTime& value);
TDateTime UnixMsToDateTime(int64_t unixMs);
// 1 Sunday .. 7 Saturday of a proleptic Gregorian date.
uint16_t DayOfWeekOf(int64_t year, int64_t month, int64_t day);

// Seconds since 1970-01-01 UTC (64-bit, no zone shift) to calendar parts;
// days before 1970 count down correctly. False (all parts 0) outside years
// 1-9999.
bool UnixTimeToDateParts(int64_t seconds, uint16_t& year, uint16_t& month, uint16_t& day,
                         uint16_t& hour, uint16_t& minute, uint16_t& second);
// The reverse; a month outside 1-12 carries into the year.
int64_t DatePartsToUnixTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second);

// --- file times ------------------------------------------------------------------

// Modification time; all fields 0 when the file's status cannot be read.
void GetFileSystemTime(const std::string& fileName, type_SystemTime& time);
// Sets access and modification time from Year..Second (DayOfWeek and
// Milliseconds ignored). errorText is "" on success, else "[1] " + the
// system's error text.
bool SetFileDateTime(const std::string& fileName, const type_SystemTime& time,
                     std::string& errorText);
// Modification time; 0 (1899-12-30 00:00) when the file cannot be read.
TDateTime GetFileDateTime(const std::string& fileName);

// --- padding -----------------------------------------------------------------------

// "0" in front until at least 2, 3, 4 characters (a minus sign counts).
std::string ZeroPad2(int32_t value);
std::string ZeroPad3(int32_t value);
std::string ZeroPad4(int32_t value);
// Blanks in front until at least 5 characters.
std::string SpacePad5(int32_t value);
// "Jan".."Dec", "???" outside 1-12.
std::string ShortMonthName(int32_t month);

// --- time-stamp texts ------------------------------------------------------------------
// On failure each answers "Err: GDTS-nn" (with " " + the reason for 19-22).

std::string NowLogStamp();                          // DD-MM-YYYY HH:NN:SS.zzz, local
std::string DateTimeToLogStamp(TDateTime value);    // DD-MM-YYYY HH:NN:SS
std::string DateTimeToLogStampMs(TDateTime value);  // DD-MM-YYYY HH:NN:SS.zzz
std::string DateToDigits8(TDateTime value);         // DDMMYYYY
std::string NowCompactStamp();                      // DDMMYYYYHHNNSSzzz, local
std::string DateTimeToDigits12(TDateTime value);    // DDMMYYYYHHNN
std::string DateTimeToText(TDateTime value);        // D Mon Y H:NN:SS
std::string DateToText(TDateTime value);            // DD Mon Y
