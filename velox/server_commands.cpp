/*
 * Handles the server's r015 command and reply records for the Velox tunnel and sends the client's
 * own r015 commands. HandleServerCommand sorts a command by its number: folder creation and
 * renames go through the path policy against the connection's roots, and a failure is reported
 * back to the server as a type-7 message; other commands change TunnelContext flags, are logged as
 * messages, or start the clock exchange. VeloxRecordHandlers routes the records of later tunnel
 * parts by their code. It resolves the path roots on first need and then reuses them from the
 * context, and it runs the outgoing work steps of a pass. The answers to B0..D0 and 100..120 are
 * kept process-wide for CommandAnswerB0 and CommandAnswer100 until ResetCommandAnswers clears
 * them.
 */
#include "velox/server_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/text.h"
#include "velox/folder_listing.h"
#include "velox/handoff.h"
#include "velox/transfer_from_server.h"
#include "velox/transfer_to_server.h"
#include "velox/transfers.h"
#include "velox/velox_listener.h"
#include "velox/work_files.h"

// The 16 bytes placed after the platform code in the client-build record when the tunnel profile
// gives no buildConstant.
const TMDDigest kClientBuildConstant = {0x6b, 0x78, 0x36, 0x31, 0x31, 0x31, 0x39, 0x31,
                                        0x4c, 0x78, 0x33, 0x32, 0x9e, 0x21, 0x5d, 0x07};

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;

// At most this many bytes of the Punycode text are copied into the message field, so a longer text
// is cut at this length.
constexpr std::size_t kMessageChars = sizeof(type_MessageForTheUser_puny);  // 252
// TDateTime counts days, so a difference times kDayMs is in milliseconds: 20/(24*60) days gives
// 1200000 ms.
constexpr int64_t kDayMs = 86400000;

// Answers are stored as 1 to 3, and 0 means no answer: (0xB0-0xA0)>>4 is 1, C0 gives 2 and D0
// gives 3; for the other, ((0x100-0x100)>>4)+1 is 1, 0x110 gives 2 and 0x120 gives 3.
std::atomic<uint8_t> g_answerB0{0};
std::atomic<uint8_t> g_answer100{0};

// RecordSize always covers the whole struct, whatever the command uses of the body.
R015 NewCommand(uint32_t command) {
  R015 r = NewRecord<R015>("r015");
  r.RecordSize = sizeof(R015);
  r.Command = command;
  return r;
}

// A text of the body: up to the first NUL within the field, Punycode decoded.
template <std::size_t N>
std::string BodyText(const char (&field)[N]) {
  return PunyDecodeUtf8(GetText(field));
}

constexpr const char* kWorkFileNameText = "a work file's name";

// "a/b/c" gives "c", a path without '/' comes back whole, and "a/" gives "".
std::string LastComponent(const std::string& path) {
  const std::size_t at = path.find_last_of('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A path that cannot be stat'ed also counts as not a folder.
bool IsFolder(const std::string& path) {
  struct ::stat st {};
  return pathpolicy::StatEntry(path, st) == 0 && S_ISDIR(st.st_mode);
}

// Success is judged by the folder existing afterwards, not by a return value, so a folder that was
// already there counts as created. Every refusal and every failure sends the same type-7 message,
// carrying OsErrorText(2).
void CreateFolder(TunnelRelay& relay, const R015& r, const pathpolicy::Roots& roots) {
  const std::string folder = pathpolicy::DecodeServerName(GetText(r.Body.FileName));
  const pathpolicy::Verdict v = pathpolicy::Resolve(folder, pathpolicy::Use::kCreateFolder, roots);
  if (!v.ok()) {
    relay.Warning("Refused folder to create: " + platform::EscapeNetworkText(folder) + " (" + v.reason + ")");
  } else if (HoldsWorkFileName(v.path)) {
    relay.Warning("Refused folder to create: " + platform::EscapeNetworkText(folder) + " (" + kWorkFileNameText + ")");
  } else {
    pathpolicy::CreateFolders(v.path, 0777);
    if (IsFolder(v.path)) return;
  }
  SendVeloxCommand(relay, "Can not create Folder: " + folder + "\r\n" + OsErrorText(2), 7, "R-CtoS 1");
}

// The target is resolved only when the source passed. A refusal sends the verdict's own error
// code, or EACCES when that code is 0.
void Rename(TunnelRelay& relay, const R015& r, const pathpolicy::Roots& roots) {
  const std::string from = pathpolicy::DecodeServerName(GetText(r.Body.TwoNames.From));
  const std::string to = pathpolicy::DecodeServerName(GetText(r.Body.TwoNames.To));
  const std::string shown = platform::EscapeNetworkText(from) + " to " + platform::EscapeNetworkText(to);
  int code = 0;
  const pathpolicy::Verdict vf = pathpolicy::Resolve(from, pathpolicy::Use::kMove, roots);
  const pathpolicy::Verdict vt = vf.ok() ? pathpolicy::Resolve(to, pathpolicy::Use::kMove, roots) : vf;
  if (!vf.ok() || !vt.ok()) {
    const pathpolicy::Verdict& refused = vf.ok() ? vt : vf;
    relay.Warning("Refused rename: " + shown + " (" + refused.reason + ")");
    code = refused.error != 0 ? refused.error : EACCES;
  } else if (IsFolder(vt.path)) {
    // An existing folder is never replaced (a rename would swap an empty one).
    code = IsFolder(vf.path) ? -4 : EISDIR;
  } else if (platform::UpperAscii(vf.path) == platform::UpperAscii(vt.path)) {
    // Names that differ only in letter case are not moved: on a file system
    // that ignores case the target is the source itself.
    code = kFileFailed;
  } else if (IsFolder(vf.path) && HoldsWorkFileName(vt.path)) {
    relay.Warning("Refused rename: " + shown + " (" + kWorkFileNameText + ")");
    code = EACCES;
  } else {
    code = pathpolicy::MoveEntry(vf.path, vt.path);
  }
  // Any nonzero code goes to the server through OsErrorText as unsigned, so -4 (a folder onto a
  // folder) arrives as 0xFFFFFFFC.
  if (code == 0) return;
  SendVeloxCommand(relay,
                   "Can not Rename File/Folder: " + LastComponent(from) + " to " + LastComponent(to) + "\r\n" +
                       OsErrorText(static_cast<uint32_t>(code)) + "\r\nFrom: " + from + "\r\n  To: " + to,
                   7, "R-CtoS 8");
}

// Answers in order: A8 with the client's clock, a type-9 version message, then E0 with the build.
// A failed write stops the rest, while a skipped one lets the rest go on.
void ClockExchange(TunnelRelay& relay, const R015& r) {
  TunnelContext& c = relay.Context();
  const TDateTime server = FileStampToDateTime(r.Body.Stamp);
  const TDateTime client = NowUtc();
  relay.Info("Client UTC Date/Time: " + DateTimeToText(client));
  relay.Info("Server UTC Date/Time: " + DateTimeToText(server));
  // Whole milliseconds, so exactly one hour or 20 minutes is exact.
  const int64_t diffMs = std::llabs(std::llround((client - server) * static_cast<double>(kDayMs)));
  const TunnelProfile& p = relay.Profile();
  // The limits are rounded to whole ms: 1/24 day gives 3600000. A difference of exactly 3600000 ms
  // is not above that limit, so it gets only the warning.
  if (diffMs > std::llround(p.timeDiffError * kDayMs)) {
    relay.Error("More then 1 hour time difference!");
  } else if (diffMs > std::llround(p.timeDiffWarning * kDayMs)) {
    relay.Warning("More then 20 minutes time difference!");
  }

  R015 a8 = NewCommand(0xA8);
  a8.Body.Stamp = NowFileStamp();
  relay.Info("Send Client UTC-DT to Server: " + FileStampToText(a8.Body.Stamp));
  if (relay.WriteRecord(a8, p.clockAnswerTag) == TunnelRelay::Written::Failed) return;

  if (!SendVeloxCommand(relay, std::string("Client version: ") + kDottedVersion, 9, p.versionTag)) return;

  R015 e0 = NewCommand(0xE0);
  e0.Body.BuildInfo.Build = c.ClientBuild;
  e0.Body.BuildInfo.SubBuild = c.ClientSubBuild;
  e0.Body.BuildInfo.Platform = c.ClientPlatform;
  e0.Body.BuildInfo.BuildConstant = p.buildConstant ? p.buildConstant() : kClientBuildConstant;
  // Bit 1 of Flags is set when updates are refused; the other fields are sent either way.
  if (!AcceptClientUpdates()) {
    e0.Body.BuildInfo.Flags |= 1;
    relay.Warning("Tell Server I do not want Client Updates");
  }
  relay.Info("Send Client build to Server: " + std::to_string(c.ClientBuild) + "." + std::to_string(c.ClientSubBuild) +
             " " + GetPlatformName(c.ClientPlatform));
  relay.WriteRecord(e0, "7");
}

}  // namespace

uint8_t CommandAnswerB0() { return g_answerB0.load(); }
uint8_t CommandAnswer100() { return g_answer100.load(); }
void ResetCommandAnswers() {
  g_answerB0.store(0);
  g_answer100.store(0);
}

// Without an upstream client nothing is sent, and that counts as success. False comes back only
// when the write failed; a write skipped after the server's close counts as sent.
bool SendVeloxCommand(TunnelRelay& relay, const std::string& text, uint32_t command, const std::string& tag) {
  if (!relay.Context().UpstreamClient) return true;
  R015 r = NewCommand(command);
  const std::string puny = PunyEncodeUtf8(text);
  std::memcpy(r.Body.Message, puny.data(), std::min(puny.size(), kMessageChars));
  return relay.WriteRecord(r, tag) != TunnelRelay::Written::Failed;
}

// The checks run in a fixed order: exact numbers first, then the low two bits as a message's
// severity, then the clock, then the remaining exact numbers. Any other number with a nonzero low
// pair, such as 0x21, is therefore logged as a message. The roots are resolved only for 0x20 and
// 0x30.
void HandleServerCommand(TunnelRelay& relay, const uint8_t* record, const RootsSource& roots) {
  const R015 r = ReadRecord<R015>(record);
  TunnelContext& c = relay.Context();
  const uint32_t cmd = r.Command;
  switch (cmd) {
    case 0x20:
      return CreateFolder(relay, r, roots());
    case 0x30:
      return Rename(relay, r, roots());
    case 0x50:
      c.TransferPaused = true;
      return relay.Info("Pause FileTransfer");
    case 0x60:
      c.TransferPaused = false;
      return relay.Info("Continue FileTransfer");
    case 0x80:
      c.OverwriteMode = r.Body.UnsignedNumber;
      return relay.Info("Set FileOverWriteModus: " + std::to_string(c.OverwriteMode));
    default:
      break;
  }
  switch (cmd & 3) {
    case 2:
      return relay.Warning("MSG|" + platform::EscapeNetworkText(BodyText(r.Body.Message)));
    case 3:
      return relay.Error("MSG|" + platform::EscapeNetworkText(BodyText(r.Body.Message)));
    case 1:
      return relay.Info("MSG|" + platform::EscapeNetworkText(BodyText(r.Body.Message)));
    default:
      break;
  }
  // Clearing bit 8 lets both 0xA0 and 0xA8 start the clock exchange.
  if ((cmd & ~uint32_t{8}) == 0xA0) return ClockExchange(relay, r);
  switch (cmd) {
    case 0xB0:
    case 0xC0:
    case 0xD0:
      g_answerB0.store(static_cast<uint8_t>((cmd - 0xA0) >> 4));
      return;
    case 0x100:
    case 0x110:
    case 0x120:
      g_answer100.store(static_cast<uint8_t>(((cmd - 0x100) >> 4) + 1));
      return;
    case 0x140:
      SetShowPrinterDialogRequest(1);
      return;
    case 0x150:
      // The flag follows the server either way; the warning is logged only when the user has not
      // given consent.
      c.AllowBeyondHome = true;
      if (!AllowListingsBeyondHome())
        relay.Warning("Server allows listings beyond my HomeFolder; ignored without the user's consent");
      return;
    case 0x160:
      c.AllowBeyondHome = false;
      return;
    case 0xE0:
      c.ServerBuild = r.Body.BuildInfo.Build;
      c.ServerSubBuild = r.Body.BuildInfo.SubBuild;
      return relay.Info("Server build: " + std::to_string(c.ServerBuild) + "." + std::to_string(c.ServerSubBuild));
    default:
      relay.Error("Received unknown Command/Reply: $" + LongToHex(cmd));
  }
}

// exchange(false) turns any number of requests made before this pass into one announcement. The
// 0x70 time-zone bias follows only when the home-folder message did not fail.
void AnnounceHomeFolder(TunnelRelay& relay) {
  if (!relay.Listener().HomeFolderRequested.exchange(false)) return;
  const std::string text = SlashToBackslash(GetHomeDir());
  relay.Info("Tell Server about my homefolder: " + text);
  if (!SendVeloxCommand(relay, text, 16, "R-CtoS 5")) return;
  R015 bias = NewCommand(0x70);
  bias.Body.SignedNumber = GetTimeZoneBias();
  relay.WriteRecord(bias, "31");
}

// On first use the roots are resolved and cached in the context, and each refused root is logged
// as an error once. Later calls return the cached roots.
const pathpolicy::Roots& VeloxRecordHandlers::RootsOf(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  if (!c.PathRoots) {
    std::vector<std::string> refused;
    c.PathRoots = pathpolicy::ResolveRoots(roots_(), &refused);
    for (const std::string& line : refused) relay.Error(line);
  }
  return *c.PathRoots;
}

void VeloxRecordHandlers::HandleRecord(TunnelRelay& relay, std::string_view code, const uint8_t* record) {
  // r015 gets the roots as a callable so that only its folder commands pay for resolving them.
  if (code == "r015") return HandleServerCommand(relay, record, [&] { return RootsOf(relay); });
  if (code == "r00B") return HandleStartOfTransfer(relay, record, RootsOf(relay));
  if (code == "r00D") return HandlePayload(relay, record);
  if (code == "r024") return HandleMaxSizeInfo(relay, record);
  if (code == "r014") return HandleFolderListingRequest(relay, record, RootsOf(relay));
  if (code == "r020" || code == "r021" || code == "r00C" || code == "r017" || code == "r019") {
    return HandleTransferCancel(relay, code, record);
  }
  // Codes not matched above go to the default handler, which logs the record; the pump then
  // removes it.
  TunnelRecordHandlers::HandleRecord(relay, code, record);
}

bool VeloxRecordHandlers::TransferToServerBusy(TunnelRelay& relay) { return AnyTransferToServer(relay.Context()); }

bool VeloxRecordHandlers::AnswerWaiting(TunnelRelay&) { return CommandFileAnswerWaiting(); }

// Within Transfers the order is send, finish, then clean up. FirstPass records the resolved
// app-data folder before old work files are removed.
void VeloxRecordHandlers::OutgoingWork(TunnelRelay& relay, OutgoingStep step) {
  if (step == OutgoingStep::Transfers) {
    SendTransfersToServer(relay);
    FinishSentTransfers(relay);
    CleanUpFinishedTransfers(relay);
  }
  if (step == OutgoingStep::FirstPass) {
    relay.Context().AppFolder = pathpolicy::ResolvedFolders(RootsOf(relay)).appData;
    RemoveOldWorkFiles(relay);
  }
  if (step == OutgoingStep::HomeFolder) AnnounceHomeFolder(relay);
  if (step == OutgoingStep::LocalFileService) WatchListedFolder(relay, RootsOf(relay));
  if (step == OutgoingStep::FileServiceAnswers) ServeCommandFiles(relay);
}
