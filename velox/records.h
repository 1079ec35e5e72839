#pragma once
// The Velox records: every record the client and the server exchange, byte
// for byte, the table of record codes, the text-field rules, the validators
// that tell whether a whole record of a type lies at the start of a buffer,
// and the size check of the records that carry their own size.
//
// The records are packed little-endian structures whose sizes and offsets
// are pinned below; they are copied in and out of byte buffers with memcpy
// (ReadRecord / RecordBytes), never read in place.
#include "foundation/md5.h"
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the records are little-endian in memory and on the wire");

// ---- text fields --------------------------------------------------------------------

using type_UserID = char[252];
using type_ServerID = char[20];
using type_DomainID = char[252];
using type_s_IPAddress = char[252];
using type_FileNameAmongFarm_puny = char[264];
using type_MessageForTheUser_puny = char[252];
using type_PayLoad = uint8_t[15520];

// Copies at most width - 1 bytes of text into a zero-filled field, so the
// field always ends in a NUL.
void PutTextField(char* field, std::size_t width, std::string_view text);
template <std::size_t N>
void PutText(char (&field)[N], std::string_view text) {
  PutTextField(field, N, text);
}
// The bytes up to the first NUL, or the whole field when it holds none.
std::string GetTextField(const char* field, std::size_t width);
template <std::size_t N>
std::string GetText(const char (&field)[N]) {
  return GetTextField(field, N);
}

// ---- record codes --------------------------------------------------------------------

using type_record_RDPEncap_version = char[4];

// The 27 entries of the code table, in table order. "rXXX" and "-XXX" are
// entries that no record uses.
inline constexpr std::array<std::string_view, 27> kVeloxRecordCodes = {
    "r001", "r002", "r003", "r004", "r005", "r006", "r007", "r008", "r009", "r00A", "r00B", "r00C", "r00D", "r010",
    "r011", "r012", "r014", "r015", "r017", "r018", "r019", "r020", "r021", "r023", "r024", "rXXX", "-XXX"};

// The first four bytes of a buffer as the code they hold (all four bytes).
inline std::string_view CodeAt(const uint8_t* buffer) {
  return std::string_view(reinterpret_cast<const char*>(buffer), 4);
}
// The code as log text: the four bytes cut at the first NUL.
std::string CodeText(const uint8_t* buffer);

// ---- record layouts --------------------------------------------------------------------

#pragma pack(push, 1)

struct type_VeloxFile_DateTimeStamp {
  uint16_t Year;
  uint8_t Month, Day, Hour, Minute, Second, Reserved;
};

struct type_VeloxFile_details {
  type_FileNameAmongFarm_puny FileName;
  type_FileNameAmongFarm_puny TempName;
  type_FileNameAmongFarm_puny TargetName;
  uint8_t Reserved1[256];
  int64_t FileSize;
  int32_t Zipped;  // Boolean of 4 bytes
  int64_t TransferId;
  uint32_t State;
  int64_t TransferSize;
  int64_t Position;
  type_VeloxFile_DateTimeStamp FileStamp;
  type_VeloxFile_DateTimeStamp StartStamp;
  TMDDigest Checksum;
  int64_t Reserved2;
  int32_t Reserved3;  // Boolean of 4 bytes
};

struct type_VeloxFile_PayLoad {
  int64_t TransferId;
  int64_t TransferSize;
  int64_t EndOffset;
  type_PayLoad Data;
};

// r001, the first record of every connection.
struct type_record_RDPEncap_Tell_Server_IPAddressOrUserName {
  type_record_RDPEncap_version Code;
  type_UserID UserID;  // the client identification text
  uint16_t ClientIdWord;
};

// r002: a piece of the remote-desktop byte stream; sent as 6 + Length bytes.
struct type_record_RDPEncap_ThisIsRDPdata {
  type_record_RDPEncap_version Code;
  uint16_t Length;
  uint8_t Data[32768];
};

// r003, 2011 form (with the farm name) and 2010 form.
struct type_record_RDPEncap_Tell_Client_ThisIsServer_2011 {
  type_record_RDPEncap_version Code;
  type_ServerID ServerName;
  type_DomainID FarmName;
};
struct type_record_RDPEncap_Tell_Client_ThisIsServer_2010 {
  type_record_RDPEncap_version Code;
  type_ServerID ServerName;
};

// r004; r00A has the same layout.
struct type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname {
  type_record_RDPEncap_version Code;
  type_s_IPAddress IPAddress;
  type_ServerID HostName;
};
using type_record_RDPEncap_Tell_RDPServer_about_Server_and_IPAddress =
    type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname;

// r005, never sent (the client has no source for the values).
struct type_record_RDPEncap_Tell_Server_RDP_UserName_Domain_2010 {
  type_record_RDPEncap_version Code;
  type_UserID UserName;
  type_ServerID Domain;
};
struct type_record_RDPEncap_Tell_Server_RDP_UserName_Domain_2011 {
  type_record_RDPEncap_version Code;
  type_UserID UserName;
  type_DomainID Domain;
};

// r006, r007, r008, r009: feature bits.
struct type_record_RDPEncap_TheseAreMy_jol_Velox_Features {
  type_record_RDPEncap_version Code;
  int64_t Features;
};

// r00B
struct type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer {
  type_record_RDPEncap_version Code;
  type_VeloxFile_details Details;
};

// r00C, r017, r018, r019, r020, r021
struct type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  int64_t TransferId;
};

// r00D
struct type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad {
  type_record_RDPEncap_version Code;
  type_VeloxFile_PayLoad PayLoad;
};

// r010: the session id as plain text.
struct type_record_RDPEncap_Tell_Server_RDPWorkingDirectory {
  type_record_RDPEncap_version Code;
  type_FileNameAmongFarm_puny SessionId;
};

// r011
struct type_record_RDPEncap_Tell_Client_RDP_UserName_Domain {
  type_record_RDPEncap_version Code;
  type_UserID UserName;
  type_DomainID Domain;  // Punycode
  uint32_t Number;       // shown in brackets after the name
  type_MessageForTheUser_puny Message;
};

// r012
struct type_record_RDPEncap_Tell_Server_ShowRDPConnectionBar {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  uint16_t ShowBar;
};

// r014
struct type_record_RDPEncap_Tell_RDPServer_GiveMeFileListingOfFolder {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  uint16_t Request;
  type_FileNameAmongFarm_puny Folder;
};

// The body of r015: one 528-byte area, read through the view each command
// uses (all views start at its offset 0).
union type_subrecord_FolderOrMsgOrSomethingElse {
  type_MessageForTheUser_puny Message;
  type_FileNameAmongFarm_puny FileName;
  struct {
    type_FileNameAmongFarm_puny From;
    type_FileNameAmongFarm_puny To;
  } TwoNames;
  int32_t SignedNumber;
  uint32_t UnsignedNumber;
  type_VeloxFile_DateTimeStamp Stamp;
  struct {
    uint16_t Build;
    uint16_t SubBuild;
    uint8_t Platform;
    TMDDigest BuildConstant;
    uint8_t Flags;
  } BuildInfo;
};

// r015
struct type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  uint32_t Command;
  type_subrecord_FolderOrMsgOrSomethingElse Body;
};

// r023, the keep-alive.
struct type_record_RDPEncap_NOOP {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  type_ServerID HostName;
};

// r024
struct type_record_RDPEncap_FT_MaxSizeInfo {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
  uint8_t Unlimited;
  uint16_t MaxSize;
  uint16_t Unit;  // 0 kB, 1 MB, 2 GB (the low byte counts)
};

// The view through which a record with an unknown code is skipped.
struct type_record_RDPEncap_UnrecognizedRecord {
  type_record_RDPEncap_version Code;
  uint16_t RecordSize;
};

#pragma pack(pop)

// The size of every record buffer: the largest record (an r002 with 32,768 bytes).
inline constexpr std::size_t kAllOfThemSize = 32774;
inline constexpr uint16_t kMaxRdpDataLength = 32768;

static_assert(sizeof(TMDDigest) == 16 && alignof(TMDDigest) == 1);
static_assert(sizeof(type_VeloxFile_DateTimeStamp) == 8);
static_assert(sizeof(type_VeloxFile_details) == 1132);
static_assert(offsetof(type_VeloxFile_details, TempName) == 264);
static_assert(offsetof(type_VeloxFile_details, TargetName) == 528);
static_assert(offsetof(type_VeloxFile_details, FileSize) == 1048);
static_assert(offsetof(type_VeloxFile_details, Zipped) == 1056);
static_assert(offsetof(type_VeloxFile_details, TransferId) == 1060);
static_assert(offsetof(type_VeloxFile_details, State) == 1068);
static_assert(offsetof(type_VeloxFile_details, TransferSize) == 1072);
static_assert(offsetof(type_VeloxFile_details, Position) == 1080);
static_assert(offsetof(type_VeloxFile_details, FileStamp) == 1088);
static_assert(offsetof(type_VeloxFile_details, StartStamp) == 1096);
static_assert(offsetof(type_VeloxFile_details, Checksum) == 1104);
static_assert(offsetof(type_VeloxFile_details, Reserved2) == 1120);
static_assert(offsetof(type_VeloxFile_details, Reserved3) == 1128);
static_assert(sizeof(type_VeloxFile_PayLoad) == 15544);
static_assert(offsetof(type_VeloxFile_PayLoad, Data) == 24);

static_assert(sizeof(type_record_RDPEncap_Tell_Server_IPAddressOrUserName) == 258);
static_assert(offsetof(type_record_RDPEncap_Tell_Server_IPAddressOrUserName, ClientIdWord) == 256);
static_assert(sizeof(type_record_RDPEncap_ThisIsRDPdata) == kAllOfThemSize);
static_assert(offsetof(type_record_RDPEncap_ThisIsRDPdata, Length) == 4);
static_assert(offsetof(type_record_RDPEncap_ThisIsRDPdata, Data) == 6);
static_assert(sizeof(type_record_RDPEncap_Tell_Client_ThisIsServer_2011) == 276);
static_assert(offsetof(type_record_RDPEncap_Tell_Client_ThisIsServer_2011, FarmName) == 24);
static_assert(sizeof(type_record_RDPEncap_Tell_Client_ThisIsServer_2010) == 24);
static_assert(sizeof(type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname) == 276);
static_assert(offsetof(type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname, HostName) == 256);
static_assert(sizeof(type_record_RDPEncap_Tell_Server_RDP_UserName_Domain_2010) == 276);
static_assert(sizeof(type_record_RDPEncap_Tell_Server_RDP_UserName_Domain_2011) == 508);
static_assert(offsetof(type_record_RDPEncap_Tell_Server_RDP_UserName_Domain_2011, Domain) == 256);
static_assert(sizeof(type_record_RDPEncap_TheseAreMy_jol_Velox_Features) == 12);
static_assert(sizeof(type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer) == 1136);
static_assert(sizeof(type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad) == 14);
static_assert(offsetof(type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad, TransferId) == 6);
static_assert(sizeof(type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad) == 15548);
static_assert(sizeof(type_record_RDPEncap_Tell_Server_RDPWorkingDirectory) == 268);
static_assert(sizeof(type_record_RDPEncap_Tell_Client_RDP_UserName_Domain) == 764);
static_assert(offsetof(type_record_RDPEncap_Tell_Client_RDP_UserName_Domain, Domain) == 256);
static_assert(offsetof(type_record_RDPEncap_Tell_Client_RDP_UserName_Domain, Number) == 508);
static_assert(offsetof(type_record_RDPEncap_Tell_Client_RDP_UserName_Domain, Message) == 512);
static_assert(sizeof(type_record_RDPEncap_Tell_Server_ShowRDPConnectionBar) == 8);
static_assert(sizeof(type_record_RDPEncap_Tell_RDPServer_GiveMeFileListingOfFolder) == 272);
static_assert(offsetof(type_record_RDPEncap_Tell_RDPServer_GiveMeFileListingOfFolder, Folder) == 8);
static_assert(sizeof(type_subrecord_FolderOrMsgOrSomethingElse) == 528);
static_assert(sizeof(type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply) == 538);
static_assert(offsetof(type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply, Command) == 6);
static_assert(offsetof(type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply, Body) == 10);
static_assert(sizeof(type_record_RDPEncap_NOOP) == 26);
static_assert(sizeof(type_record_RDPEncap_FT_MaxSizeInfo) == 11);
static_assert(offsetof(type_record_RDPEncap_FT_MaxSizeInfo, MaxSize) == 7);
static_assert(offsetof(type_record_RDPEncap_FT_MaxSizeInfo, Unit) == 9);

// ---- building and reading -----------------------------------------------------------

// A zero-filled record with its code set.
template <typename Record>
Record NewRecord(std::string_view code) {
  Record r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.Code, code.data(), std::min<std::size_t>(code.size(), 4));
  return r;
}
// A record copied out of a buffer that holds at least sizeof(Record) bytes.
template <typename Record>
Record ReadRecord(const uint8_t* buffer) {
  Record r;
  std::memcpy(&r, buffer, sizeof r);
  return r;
}
inline uint16_t ReadWord(const uint8_t* buffer, std::size_t offset) {
  uint16_t v;
  std::memcpy(&v, buffer + offset, sizeof v);
  return v;
}

// The opening and control records the client sends.
type_record_RDPEncap_Tell_Server_IPAddressOrUserName Make_r001(std::string_view clientIdText, uint16_t word);
type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname Make_r004(std::string_view ip,
                                                                       std::string_view hostName);
type_record_RDPEncap_TheseAreMy_jol_Velox_Features Make_Features(std::string_view code, int64_t features);
type_record_RDPEncap_Tell_Server_RDPWorkingDirectory Make_r010(std::string_view sessionId);
type_record_RDPEncap_Tell_Server_ShowRDPConnectionBar Make_r012(bool showBar);
type_record_RDPEncap_NOOP Make_r023(std::string_view hostName);

// ---- validators ------------------------------------------------------------------------

// True when a whole record of the type lies at the start of the buffer:
// the first four bytes are its code and `available` (the valid bytes) is at
// least its size. They read nothing beyond `available`.
bool IsComplete_r002(const uint8_t* buffer, std::size_t available);
bool IsComplete_r003_2011(const uint8_t* buffer, std::size_t available);
bool IsComplete_r003_2010(const uint8_t* buffer, std::size_t available);
bool IsComplete_r004(const uint8_t* buffer, std::size_t available);
bool IsComplete_r005_2010(const uint8_t* buffer, std::size_t available);
bool IsComplete_r005_2011(const uint8_t* buffer, std::size_t available);
bool IsComplete_r006(const uint8_t* buffer, std::size_t available);
bool IsComplete_r007(const uint8_t* buffer, std::size_t available);
bool IsComplete_r008(const uint8_t* buffer, std::size_t available);
bool IsComplete_r009(const uint8_t* buffer, std::size_t available);
bool IsComplete_r00A(const uint8_t* buffer, std::size_t available);
bool IsComplete_r00B(const uint8_t* buffer, std::size_t available);
bool IsComplete_r00C(const uint8_t* buffer, std::size_t available);
bool IsComplete_r00D(const uint8_t* buffer, std::size_t available);
bool IsComplete_r011(const uint8_t* buffer, std::size_t available);
bool IsComplete_r014(const uint8_t* buffer, std::size_t available);
bool IsComplete_r015(const uint8_t* buffer, std::size_t available);
bool IsComplete_r017(const uint8_t* buffer, std::size_t available);
bool IsComplete_r019(const uint8_t* buffer, std::size_t available);
bool IsComplete_r020(const uint8_t* buffer, std::size_t available);
bool IsComplete_r021(const uint8_t* buffer, std::size_t available);
bool IsComplete_r023(const uint8_t* buffer, std::size_t available);
bool IsComplete_r024(const uint8_t* buffer, std::size_t available);

using RecordValidator = bool (*)(const uint8_t*, std::size_t);

// ---- what the client receives -------------------------------------------------------

// The records the client handles, in the two groups of the relay pump and in
// the order each group's list handles them. Each entry names its code, its
// validator and its size (0 for r002, whose size is in the record; r003 is
// one entry for both forms, see R003FormAt). Group 2 records carry a size
// word, checked before the record is handled; sizeStep is the disconnect
// step of a wrong size.
struct ReceivedRecord {
  std::string_view code;
  RecordValidator isComplete;
  uint16_t size;
  const char* sizeStep;  // group 2 only
};
extern const std::array<ReceivedRecord, 7> kReceiveGroup1;  // r003 r002 r008 r009 r00B r00D r011
extern const std::array<ReceivedRecord, 9> kReceiveGroup2;  // r024 r023 r020 r021 r00C r017 r019 r014 r015

// 1 or 2 for a code of either group, 0 for any other.
int ReceiveGroupOf(std::string_view code);

// Which form of r003 lies at the start of a buffer whose first four bytes are
// "r003". Both forms share the code and differ only in length, so the layout
// of the bytes decides, as far as the first byte after the long form: more
// bytes never change a decision. The long form holds a farm name, text that
// ends in zero bytes, and a record follows it; the short form is followed
// by records, each where the one before ends (a code, and a size word its
// code allows). A farm field that cannot be a farm name (a byte after its
// NUL, or a record-like start with control bytes) is a short form; one
// behind which no record can start, a long form; where both hold, a record behind a
// short form whose length word reads as text is taken as the farm name,
// and otherwise the byte after the long form tells. Until the bytes decide,
// none (a long form still arriving is never mistaken for the short one),
// unless the stream has ended: then the bytes held decide.
enum class R003Form { None, Long, Short };
R003Form R003FormAt(const uint8_t* buffer, std::size_t available, bool streamEnded = false);

// The size word (offset 4) of a group 2 record equals its fixed size.
bool SizeWordMatches(const uint8_t* buffer, uint16_t fixedSize);

// A record at the front that can never become complete in a buffer of
// kAllOfThemSize bytes: an r002 that announces more than 32,768 bytes.
bool IsOversizedRdpData(const uint8_t* buffer, std::size_t available);
