/*
 * Converts between file stamps, TDateTime values and system times, and turns them into text and
 * DOS date-times. It writes names into fixed punycode name fields and reads them back with
 * slashes. It makes transfer ids and temporary names from counters that all connections share
 * under TunnelSharedLock, and keeps a ring of recently finished ids for each direction. It also
 * manages the context's two slot tables, whose slots are numbered from 1, with 0 meaning no slot
 * and id 0 meaning a free one.
 */
#include "velox/transfers.h"

#include <array>
#include <cassert>
#include <cstring>
#include <mutex>

#include "foundation/branding.h"
#include "foundation/punycode.h"
#include "foundation/utils.h"
#include "velox/handoff.h"
#include "velox/tunnel_server.h"
#include "velox/work_files.h"

// ---- stamps

FileStamp SystemTimeToFileStamp(const type_SystemTime& time) {
  FileStamp s{};
  s.Year = time.Year;
  s.Month = static_cast<uint8_t>(time.Month);
  s.Day = static_cast<uint8_t>(time.Day);
  s.Hour = static_cast<uint8_t>(time.Hour);
  s.Minute = static_cast<uint8_t>(time.Minute);
  s.Second = static_cast<uint8_t>(time.Second);
  return s;
}

type_SystemTime FileStampToSystemTime(const FileStamp& stamp) {
  type_SystemTime t{};
  t.Year = stamp.Year;
  t.Month = stamp.Month;
  t.Day = stamp.Day;
  t.Hour = stamp.Hour;
  t.Minute = stamp.Minute;
  t.Second = stamp.Second;
  // DayOfWeek is set only when the date encodes, so an impossible date such as month 13 leaves it
  // 0.
  TDateTime probe = 0;
  if (TryEncodeDateTime(stamp.Year, stamp.Month, stamp.Day, 0, 0, 0, 0, probe)) {
    t.DayOfWeek = DayOfWeekOf(stamp.Year, stamp.Month, stamp.Day);
  }
  return t;
}

FileStamp DateTimeToFileStamp(TDateTime value) {
  uint16_t y, mo, d, h, mi, s, ms;
  // A value that does not decode falls back to the current UTC time.
  if (!DecodeDateTime(value, y, mo, d, h, mi, s, ms)) DecodeDateTime(NowUtc(), y, mo, d, h, mi, s, ms);
  FileStamp r{};
  r.Year = y;
  r.Month = static_cast<uint8_t>(mo);
  r.Day = static_cast<uint8_t>(d);
  r.Hour = static_cast<uint8_t>(h);
  r.Minute = static_cast<uint8_t>(mi);
  r.Second = static_cast<uint8_t>(s);
  return r;
}

TDateTime FileStampToDateTime(const FileStamp& stamp) {
  // Years up to 1970 all map to the Unix epoch, and a date that does not encode gives the current
  // time.
  if (stamp.Year <= 1970) return static_cast<TDateTime>(kUnixEpochDateTime);
  TDateTime value = 0;
  if (!TryEncodeDateTime(stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second, 0, value)) {
    return NowUtc();
  }
  return value;
}

namespace {

// Day and hour are not padded, minutes and seconds are padded to two digits, so hour 9, minute 7,
// second 3 reads "9:07:03".
std::string StampText(uint16_t year, int month, int day, int hour, int minute, int second, char gap) {
  return std::to_string(day) + gap + ShortMonthName(month) + gap + ZeroPad4(year) + " " + std::to_string(hour) + ":" +
         ZeroPad2(minute) + ":" + ZeroPad2(second);
}

}  // namespace

std::string FileStampToText(const FileStamp& s) {
  return StampText(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, ' ');
}

TDateTime FileStampToLocalDateTime(const FileStamp& stamp) {
  // The bias is divided by 24*60, so it counts in minutes: a bias of 60 moves the result one hour
  // earlier.
  return FileStampToDateTime(stamp) - static_cast<TDateTime>(GetTimeZoneBias()) / (24.0 * 60.0);
}

std::string FileStampToLocalText(const FileStamp& stamp) {
  const FileStamp local = DateTimeToFileStamp(FileStampToLocalDateTime(stamp));
  return StampText(local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second, '-');
}

TDateTime FileStampPlusMinutes(const FileStamp& stamp, int32_t minutes) {
  return FileStampToDateTime(stamp) + static_cast<TDateTime>(minutes) / (24.0 * 60.0);
}

FileStamp NowFileStamp() { return DateTimeToFileStamp(NowUtc()); }

// ---- name fields

void PutFileName(type_FileNameAmongFarm_puny& field, std::string_view utf8) {
  // Zeroing first fills every byte after the name with zeros.
  std::memset(field, 0, sizeof field);
  std::string puny = PunyEncodeUtf8(utf8);
  // A name longer than the field is cut to one byte less than the field, so its last byte stays
  // zero.
  if (puny.size() > sizeof field) puny.resize(sizeof field - 1);
  std::memcpy(field, puny.data(), puny.size());
}

std::string GetFileName(const type_FileNameAmongFarm_puny& field) {
  return BackslashToSlash(PunyDecodeUtf8(GetText(field)));
}

// ---- transfer ids

uint32_t DateTimeToDosDateTime(TDateTime value) {
  uint16_t y, mo, d, h, mi, s, ms;
  // Years outside 1980..2099, and values that do not decode, give 0.
  if (!DecodeDateTime(value, y, mo, d, h, mi, s, ms) || y < 1980 || y > 2099) return 0;
  // Seconds are halved into bits 0-4, minutes go in bits 5-10 and hours in bits 11-15, so 13:45:30
  // gives 15 | 45<<5 | 13<<11 = 28079; the date packs day, month and years since 1980 the same
  // way.
  const uint32_t time = (s / 2u) | (static_cast<uint32_t>(mi) << 5) | (static_cast<uint32_t>(h) << 11);
  const uint32_t date = d | (static_cast<uint32_t>(mo) << 5) | (static_cast<uint32_t>(y - 1980) << 9);
  return (date << 16) | time;
}

namespace {

struct Ring {
  std::array<int64_t, kDoneIdRingSize> ids{};
  // next is the 1-based position written next; it wraps back to 1 after kDoneIdRingSize, so the
  // oldest id is overwritten.
  int next = 1;
};

struct Shared {
  uint16_t counter = 0;
  uint32_t tempNames = 0;
  Ring stoc, ctos;
};

// Only under TunnelSharedLock.
Shared& S() {
  static Shared s;
  return s;
}

void Remember(Ring& ring, int64_t id) {
  ring.ids[static_cast<size_t>(ring.next - 1)] = id;
  ring.next = ring.next >= kDoneIdRingSize ? 1 : ring.next + 1;
}

// Returns the 1-based position of the id, or 0 when the ring does not hold it.
int FindIn(const Ring& ring, int64_t id) {
  for (int i = 0; i < kDoneIdRingSize; ++i) {
    if (ring.ids[static_cast<size_t>(i)] == id) return i + 1;
  }
  return 0;
}

}  // namespace

int64_t NewTransferId() {
  // The clock is read before the lock: no call out while it is held.
  const int32_t dos = static_cast<int32_t>(DateTimeToDosDateTime(NowUtc()));
  uint16_t counter;
  {
    std::lock_guard<std::mutex> lock(TunnelSharedLock());
    counter = ++S().counter;
  }
  // The counter fills the upper 32 bits and the DOS stamp the lower ones, so counter 1 with stamp
  // 0 gives 4294967296; the counter wraps after 65535 calls.
  return static_cast<int64_t>(static_cast<uint64_t>(counter) << 32) + dos;
}

std::string MakeTempName(const TMDDigest& checksum, int64_t id) {
  uint32_t n;
  {
    std::lock_guard<std::mutex> lock(TunnelSharedLock());
    // n grows with every call from any connection until ResetTransferShared.
    n = S().tempNames++;
  }
  return GetFTQueuePrefix() + Int64ToDottedHex(static_cast<uint64_t>(id)) + "_" + MD5Print(checksum) + "_" +
         std::to_string(n) + "." + cAppPrefix();
}

void RememberDoneId_StoC(int64_t id) {
  std::lock_guard<std::mutex> lock(TunnelSharedLock());
  Remember(S().stoc, id);
}
void RememberDoneId_CtoS(int64_t id) {
  std::lock_guard<std::mutex> lock(TunnelSharedLock());
  Remember(S().ctos, id);
}
int FindDoneId_StoC(int64_t id) {
  std::lock_guard<std::mutex> lock(TunnelSharedLock());
  return FindIn(S().stoc, id);
}
int FindDoneId_CtoS(int64_t id) {
  std::lock_guard<std::mutex> lock(TunnelSharedLock());
  return FindIn(S().ctos, id);
}

void ResetTransferShared() {
  std::lock_guard<std::mutex> lock(TunnelSharedLock());
  // Clears both counters and both rings together.
  S() = Shared{};
}

// ---- slot tables

namespace {

// Id 0 marks a free slot: a record naming it belongs to no transfer.
int FindHeld(const type_array_file_details& table, int64_t id) {
  if (id == 0) return 0;
  for (int i = 0; i < kFileActionSlots; ++i) {
    if (table[static_cast<size_t>(i)].TransferId == id) return i + 1;
  }
  return 0;
}

// Slot 0, meaning none found, leaves the table untouched and is passed on as the failure result.
int Fill(type_array_file_details& table, int slot, const type_VeloxFile_details& details) {
  if (slot > 0) table[static_cast<size_t>(slot - 1)] = details;
  return slot;
}

int FindFree(const type_array_file_details& table) {
  for (int i = 0; i < kFileActionSlots; ++i) {
    if (table[static_cast<size_t>(i)].TransferId == 0) return i + 1;
  }
  return 0;
}

// Every slot holding the id is cleared and the id is remembered once per cleared slot; the result
// is the highest cleared slot, or 0.
int Free(type_array_file_details& table, int64_t id, void (*remember)(int64_t)) {
  int last = 0;
  if (id == 0) return 0;
  for (int i = 0; i < kFileActionSlots; ++i) {
    auto& slot = table[static_cast<size_t>(i)];
    if (slot.TransferId != id) continue;
    std::memset(&slot, 0, sizeof slot);
    remember(id);
    last = i + 1;
  }
  return last;
}

}  // namespace

int AllocFileAction_StoC(const type_VeloxFile_details& details, TunnelContext* context) {
  if (!context) return 0;
  // A slot already holding this id is refilled, so a repeated start record does not take a second
  // slot; client-to-server allocation always takes a free one.
  int slot = FindHeld(context->FileActions_StoC, details.TransferId);
  if (slot == 0) slot = FindFree(context->FileActions_StoC);
  return Fill(context->FileActions_StoC, slot, details);
}

int AllocFileAction_CtoS(const type_VeloxFile_details& details, TunnelContext* context) {
  if (!context) return 0;
  return Fill(context->FileActions_CtoS, FindFree(context->FileActions_CtoS), details);
}

int FindFileAction_StoC(TunnelContext* context, int64_t id) {
  return context ? FindHeld(context->FileActions_StoC, id) : 0;
}
int FindFileAction_CtoS(TunnelContext* context, int64_t id) {
  return context ? FindHeld(context->FileActions_CtoS, id) : 0;
}

int FreeFileAction_StoC(TunnelContext* context, int64_t id) {
  return context ? Free(context->FileActions_StoC, id, RememberDoneId_StoC) : 0;
}
int FreeFileAction_CtoS(TunnelContext* context, int64_t id) {
  return context ? Free(context->FileActions_CtoS, id, RememberDoneId_CtoS) : 0;
}

type_VeloxFile_details& FileAction_StoC(TunnelContext& context, int slot) {
  // Slots run from 1 to kFileActionSlots; the assert checks this only in builds that keep asserts.
  assert(slot >= 1 && slot <= kFileActionSlots);
  return context.FileActions_StoC[static_cast<size_t>(slot - 1)];
}
type_VeloxFile_details& FileAction_CtoS(TunnelContext& context, int slot) {
  assert(slot >= 1 && slot <= kFileActionSlots);
  return context.FileActions_CtoS[static_cast<size_t>(slot - 1)];
}
