#include "velox/records.h"

#include <algorithm>
#include <array>
#include <cstring>

void PutTextField(char* field, std::size_t width, std::string_view text) {
  std::memset(field, 0, width);
  if (width == 0) return;
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

std::string GetTextField(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, n);
}

std::string CodeText(const uint8_t* buffer) { return GetTextField(reinterpret_cast<const char*>(buffer), 4); }

// ---- building

type_record_RDPEncap_Tell_Server_IPAddressOrUserName Make_r001(std::string_view clientIdText, uint16_t word) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Server_IPAddressOrUserName>("r001");
  PutText(r.UserID, clientIdText);
  r.ClientIdWord = word;
  return r;
}

type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname Make_r004(std::string_view ip,
                                                                       std::string_view hostName) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname>("r004");
  PutText(r.IPAddress, ip);
  PutText(r.HostName, hostName);
  return r;
}

type_record_RDPEncap_TheseAreMy_jol_Velox_Features Make_Features(std::string_view code, int64_t features) {
  auto r = NewRecord<type_record_RDPEncap_TheseAreMy_jol_Velox_Features>(code);
  r.Features = features;
  return r;
}

type_record_RDPEncap_Tell_Server_RDPWorkingDirectory Make_r010(std::string_view sessionId) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Server_RDPWorkingDirectory>("r010");
  PutText(r.SessionId, sessionId);
  return r;
}

type_record_RDPEncap_Tell_Server_ShowRDPConnectionBar Make_r012(bool showBar) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Server_ShowRDPConnectionBar>("r012");
  r.RecordSize = sizeof r;
  r.ShowBar = showBar ? 1 : 0;
  return r;
}

type_record_RDPEncap_NOOP Make_r023(std::string_view hostName) {
  auto r = NewRecord<type_record_RDPEncap_NOOP>("r023");
  r.RecordSize = sizeof r;
  PutText(r.HostName, hostName);
  return r;
}

// ---- validators

namespace {

bool CompleteFixed(const uint8_t* buffer, std::size_t available, std::string_view code, std::size_t size) {
  if (available < 4 || CodeAt(buffer) != code) return false;
  return available >= size;
}

}  // namespace

bool IsComplete_r002(const uint8_t* buffer, std::size_t available) {
  if (available < 6 || CodeAt(buffer) != "r002") return false;
  return available >= static_cast<std::size_t>(ReadWord(buffer, 4)) + 6;
}

#define KX_FIXED_VALIDATOR(name, code, size) \
  bool name(const uint8_t* buffer, std::size_t available) { return CompleteFixed(buffer, available, code, size); }

KX_FIXED_VALIDATOR(IsComplete_r003_2011, "r003", 276)
KX_FIXED_VALIDATOR(IsComplete_r003_2010, "r003", 24)
KX_FIXED_VALIDATOR(IsComplete_r004, "r004", 276)
KX_FIXED_VALIDATOR(IsComplete_r005_2010, "r005", 276)
KX_FIXED_VALIDATOR(IsComplete_r005_2011, "r005", 508)
KX_FIXED_VALIDATOR(IsComplete_r006, "r006", 12)
KX_FIXED_VALIDATOR(IsComplete_r007, "r007", 12)
KX_FIXED_VALIDATOR(IsComplete_r008, "r008", 12)
KX_FIXED_VALIDATOR(IsComplete_r009, "r009", 12)
KX_FIXED_VALIDATOR(IsComplete_r00A, "r00A", 276)
KX_FIXED_VALIDATOR(IsComplete_r00B, "r00B", 1136)
KX_FIXED_VALIDATOR(IsComplete_r00C, "r00C", 14)
KX_FIXED_VALIDATOR(IsComplete_r00D, "r00D", 15548)
KX_FIXED_VALIDATOR(IsComplete_r011, "r011", 764)
KX_FIXED_VALIDATOR(IsComplete_r014, "r014", 272)
KX_FIXED_VALIDATOR(IsComplete_r015, "r015", 538)
KX_FIXED_VALIDATOR(IsComplete_r017, "r017", 14)
KX_FIXED_VALIDATOR(IsComplete_r019, "r019", 14)
KX_FIXED_VALIDATOR(IsComplete_r020, "r020", 14)
KX_FIXED_VALIDATOR(IsComplete_r021, "r021", 14)
KX_FIXED_VALIDATOR(IsComplete_r023, "r023", 26)
KX_FIXED_VALIDATOR(IsComplete_r024, "r024", 11)

#undef KX_FIXED_VALIDATOR

// ---- receiving

namespace {
// Either form: the form decision is R003FormAt's.
bool IsComplete_r003_EitherForm(const uint8_t* buffer, std::size_t available) {
  return R003FormAt(buffer, available) != R003Form::None;
}
}  // namespace

const std::array<ReceivedRecord, 7> kReceiveGroup1 = {{
    {"r003", IsComplete_r003_EitherForm, 0, nullptr},
    {"r002", IsComplete_r002, 0, nullptr},
    {"r008", IsComplete_r008, 12, nullptr},
    {"r009", IsComplete_r009, 12, nullptr},
    {"r00B", IsComplete_r00B, 1136, nullptr},
    {"r00D", IsComplete_r00D, 15548, nullptr},
    {"r011", IsComplete_r011, 764, nullptr},
}};

const std::array<ReceivedRecord, 9> kReceiveGroup2 = {{
    {"r024", IsComplete_r024, 11, "64"},
    {"r023", IsComplete_r023, 26, "63"},
    {"r020", IsComplete_r020, 14, "35"},
    {"r021", IsComplete_r021, 14, "36"},
    {"r00C", IsComplete_r00C, 14, "37"},
    {"r017", IsComplete_r017, 14, "38"},
    {"r019", IsComplete_r019, 14, "39"},
    {"r014", IsComplete_r014, 272, "40"},
    {"r015", IsComplete_r015, 538, "41"},
}};

int ReceiveGroupOf(std::string_view code) {
  for (const ReceivedRecord& r : kReceiveGroup1)
    if (r.code == code) return 1;
  for (const ReceivedRecord& r : kReceiveGroup2)
    if (r.code == code) return 2;
  return 0;
}

namespace {

bool IsUpperHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The size of a record of the fixed family that has one form, 0 otherwise.
std::size_t FixedRecordSize(std::string_view code) {
  static constexpr struct {
    std::string_view code;
    std::size_t size;
  } kSizes[] = {
      {"r001", sizeof(type_record_RDPEncap_Tell_Server_IPAddressOrUserName)},
      {"r004", sizeof(type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname)},
      {"r006", sizeof(type_record_RDPEncap_TheseAreMy_jol_Velox_Features)},
      {"r007", sizeof(type_record_RDPEncap_TheseAreMy_jol_Velox_Features)},
      {"r008", sizeof(type_record_RDPEncap_TheseAreMy_jol_Velox_Features)},
      {"r009", sizeof(type_record_RDPEncap_TheseAreMy_jol_Velox_Features)},
      {"r00A", sizeof(type_record_RDPEncap_Tell_Server_local_IPAddress_netbiosname)},  // the same layout
      {"r00B", sizeof(type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer)},
      {"r00D", sizeof(type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad)},
      {"r010", sizeof(type_record_RDPEncap_Tell_Server_RDPWorkingDirectory)},
      {"r011", sizeof(type_record_RDPEncap_Tell_Client_RDP_UserName_Domain)},
  };
  for (const auto& s : kSizes)
    if (s.code == code) return s.size;
  return 0;
}

// The fixed size of a code of the size-word family, 0 for any other known
// code, -1 for an unknown one.
int SizeWordFamilySize(std::string_view code) {
  for (const ReceivedRecord& r : kReceiveGroup2)
    if (r.code == code) return r.size;
  if (code == "r012") return 8;
  if (code == "r018") return 14;
  // r002 carries a data length; r003 and r005 have two forms each.
  if (FixedRecordSize(code) > 0 || code == "r002" || code == "r003" || code == "r005") return 0;
  return -1;
}

// The n bytes can be the start of a record the stream may carry: "r", three
// upper-case hex digits, and a size word its code allows.
bool CanStartRecord(const uint8_t* p, std::size_t n) {
  if (n >= 1 && p[0] != 'r') return false;
  for (std::size_t i = 1; i < 4 && i < n; ++i)
    if (!IsUpperHexDigit(p[i])) return false;
  if (n < 6) return true;
  const std::string_view code = CodeAt(p);
  const uint16_t word = ReadWord(p, 4);
  if (code == "r002") return word <= kMaxRdpDataLength;
  const int size = SizeWordFamilySize(code);
  if (size < 0) return word >= 8 && word <= kAllOfThemSize;
  return size == 0 || word == size;
}

// The record at p carries a length word at offset 4 (r002, the size-word
// family, codes the client does not know).
bool HasLengthWord(const uint8_t* p) {
  const std::string_view code = CodeAt(p);
  return code == "r002" || SizeWordFamilySize(code) != 0;
}

// The length of a record that CanStartRecord accepted, 0 while the n bytes
// cannot tell it (r003 and r005 have two forms).
std::size_t RecordLengthAt(const uint8_t* p, std::size_t n) {
  if (n < 4) return 0;
  const std::string_view code = CodeAt(p);
  if (const std::size_t fixed = FixedRecordSize(code)) return fixed;
  if (n < 6 || code == "r003" || code == "r005") return 0;
  const uint16_t word = ReadWord(p, 4);
  return code == "r002" ? 6u + word : word;
}

// The n bytes can be a run of records: each starts where the one before it
// ends, as far as the bytes and the lengths reach.
bool CanStartRecords(const uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (!CanStartRecord(p, n)) return false;
    const std::size_t length = RecordLengthAt(p, n);
    if (length == 0 || length >= n) return true;
    p += length;
    n -= length;
  }
  return true;
}

// Text as a farm name holds it: no control characters (bytes from 0x80 on
// are UTF-8).
bool IsNameText(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] == 0x7F) return false;
  return true;
}

constexpr std::size_t kShortR003 = sizeof(type_record_RDPEncap_Tell_Client_ThisIsServer_2010);
constexpr std::size_t kLongR003 = sizeof(type_record_RDPEncap_Tell_Client_ThisIsServer_2011);

// The form once the long form's bytes are all there and its farm field can
// hold a farm name; n is kLongR003 (nothing after them) or one more (the
// first byte of what follows).
R003Form FormOfWholeLayout(const uint8_t* buffer, std::size_t n, bool nameEnds) {
  const uint8_t* farm = buffer + kShortR003;
  // The short form is followed by records, each where the one before ends.
  if (!CanStartRecords(farm, n - kShortR003)) return R003Form::Long;
  // Both layouts hold. A farm name ends within its field.
  if (!nameEnds) return R003Form::Short;
  // A record behind a short form whose length word reads as text is a farm
  // name; one without such a word (r011: a code and a user name) is told
  // apart by the record that follows a long form.
  if (HasLengthWord(farm)) return R003Form::Long;
  return n > kLongR003 && buffer[kLongR003] != 'r' ? R003Form::Short : R003Form::Long;
}

}  // namespace

R003Form R003FormAt(const uint8_t* buffer, std::size_t available, bool streamEnded) {
  if (available < kShortR003 || CodeAt(buffer) != "r003") return R003Form::None;
  // Only the bytes up to the first one after the long form count, so that
  // more bytes never change a decision.
  const std::size_t seen = std::min(available, kLongR003 + 1);
  const uint8_t* farm = buffer + kShortR003;
  const std::size_t farmSeen = std::min(seen, kLongR003) - kShortR003;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(farm, 0, farmSeen));
  // The long form's farm name is text, zero bytes from its first NUL on; one
  // that begins like a record header and holds binary bytes (a size word) is
  // no farm name.
  bool longFits = true;
  for (const uint8_t* p = nul; p && p < farm + farmSeen; ++p)
    if (*p != 0) longFits = false;
  const std::size_t nameSeen = nul ? static_cast<std::size_t>(nul - farm) : farmSeen;
  if (nameSeen >= 4 && CanStartRecord(farm, 4) && !IsNameText(farm, nameSeen)) longFits = false;
  // The short form, followed by records or by a broken stream the next
  // record tells about.
  if (!longFits) return R003Form::Short;
  if (seen < kLongR003) {
    // Nothing more comes: a short form with records behind it, or a long one cut off.
    return streamEnded && CanStartRecords(farm, seen - kShortR003) ? R003Form::Short : R003Form::None;
  }
  if (seen > kLongR003 || streamEnded) return FormOfWholeLayout(buffer, seen, nul != nullptr);
  // The byte after the long form is still to come: decide now only when it
  // cannot change the outcome.
  std::array<uint8_t, kLongR003 + 1> next;
  std::memcpy(next.data(), buffer, kLongR003);
  next[kLongR003] = 'r';
  const R003Form withRecord = FormOfWholeLayout(next.data(), next.size(), nul != nullptr);
  next[kLongR003] = 0;
  return FormOfWholeLayout(next.data(), next.size(), nul != nullptr) == withRecord ? withRecord : R003Form::None;
}

bool SizeWordMatches(const uint8_t* buffer, uint16_t fixedSize) { return ReadWord(buffer, 4) == fixedSize; }

bool IsOversizedRdpData(const uint8_t* buffer, std::size_t available) {
  return available >= 6 && CodeAt(buffer) == "r002" && ReadWord(buffer, 4) > kMaxRdpDataLength;
}
