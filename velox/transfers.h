#pragma once
// What every transfer of both tunnels builds on: the date-time stamp of the
// transfer records and its conversions, the name fields, transfer ids, the
// two tables of 50 slots each connection keeps (one per direction) and the
// two process-wide rings of recently finished transfer ids.
//
// The slot tables belong to one connection and are used on its thread only.
// The id counter and both rings are shared by every relay thread; each
// operation on them runs under TunnelSharedLock (velox/handoff.h), which
// also guards the print-file queue.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/timestamps.h"
#include "velox/records.h"

class TunnelContext;

using FileStamp = type_VeloxFile_DateTimeStamp;

// ---- stamps ------------------------------------------------------------------------

// Year and the low bytes of Month..Second; reserved byte 0.
FileStamp SystemTimeToFileStamp(const type_SystemTime& time);
// Milliseconds 0; DayOfWeek 1 Sunday .. 7 Saturday, 0 for a date that does
// not exist.
type_SystemTime FileStampToSystemTime(const FileStamp& stamp);
// The value's parts; a value that cannot be decoded gives the current UTC time.
FileStamp DateTimeToFileStamp(TDateTime value);
// A year of 1970 or less gives 1970-01-01 00:00:00; a stamp that is no valid
// date and time gives the current UTC time.
TDateTime FileStampToDateTime(const FileStamp& stamp);
// "5 Jan 2015 9:05:07"; "???" for a month outside 1..12.
std::string FileStampToText(const FileStamp& stamp);
// The stamp in local time as "5-Jan-2015 9:05:07".
std::string FileStampToLocalText(const FileStamp& stamp);
TDateTime FileStampToLocalDateTime(const FileStamp& stamp);
TDateTime FileStampPlusMinutes(const FileStamp& stamp, int32_t minutes);
// The current UTC time as a stamp.
FileStamp NowFileStamp();

// ---- name fields ----------------------------------------------------------------------

// Punycode of the UTF-8 name: up to 264 characters fill the field whole (no
// terminating zero), a longer result is cut to its first 263.
void PutFileName(type_FileNameAmongFarm_puny& field, std::string_view utf8);
// The characters up to the first zero, Punycode-decoded, every "\" a "/".
std::string GetFileName(const type_FileNameAmongFarm_puny& field);

// ---- transfer ids ---------------------------------------------------------------------

// DOS date-time: low word time (seconds / 2, minutes << 5, hours << 11),
// high word date (day, month << 5, (year - 1980) << 9); 0 outside 1980..2099.
uint32_t DateTimeToDosDateTime(TDateTime value);
// The shared 16-bit counter, incremented (wrapping), shifted left by 32, plus
// the DOS date-time of now (UTC) as a signed 32-bit value.
int64_t NewTransferId();

// The name of a transfer's temporary file: the queue prefix, the id as
// dotted hex, "_", the digest in hex, "_", the shared running counter (then
// incremented), "." and the branding prefix. A work-file name.
std::string MakeTempName(const TMDDigest& checksum, int64_t id);

// ---- slot tables (slots 1..50; 0: none) -------------------------------------------------

// The slot holding the record's id is overwritten; else the first free slot
// is filled. 0 when the table is full or the context is missing.
int AllocFileAction_StoC(const type_VeloxFile_details& details, TunnelContext* context);
// The first free slot is filled.
int AllocFileAction_CtoS(const type_VeloxFile_details& details, TunnelContext* context);
// Id 0 (a free slot) is held by none.
int FindFileAction_StoC(TunnelContext* context, int64_t id);
int FindFileAction_CtoS(TunnelContext* context, int64_t id);
// Zeroes every slot holding the id and puts the id into the direction's ring
// once for each; the last slot freed, 0 when none.
int FreeFileAction_StoC(TunnelContext* context, int64_t id);
int FreeFileAction_CtoS(TunnelContext* context, int64_t id);
// The slot's record (slot 1..50, no range check beyond an assertion of use).
type_VeloxFile_details& FileAction_StoC(TunnelContext& context, int slot);
type_VeloxFile_details& FileAction_CtoS(TunnelContext& context, int slot);

// ---- rings of finished ids ------------------------------------------------------------

inline constexpr int kDoneIdRingSize = 50;

void RememberDoneId_StoC(int64_t id);
void RememberDoneId_CtoS(int64_t id);
// The first entry (1..50) holding the id, 0 when none.
int FindDoneId_StoC(int64_t id);
int FindDoneId_CtoS(int64_t id);

// Program start: the counter at 0, both rings empty with their next entry 1.
void ResetTransferShared();
