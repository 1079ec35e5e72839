#include "velox/transfer_to_server.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "foundation/zipmaster.h"
#include "platform/clock.h"
#include "platform/socket_util.h"
#include "velox/path_policy.h"
#include "velox/server_commands.h"
#include "velox/transfers.h"

namespace {

using StartRecord = type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer;
using PayloadRecord = type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad;
using CancelRecord = type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad;

constexpr std::size_t kChunk = sizeof(type_PayLoad);

std::string InfoLine(const std::string& text) { return "\r\n" + MsgPrefixInfo() + text; }
std::string ErrorLine(const std::string& text) { return "\r\n" + MsgPrefixError() + text; }

std::string LastComponent(const std::string& path) {
  const std::size_t at = path.find_last_of('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

int64_t SizeOf(int fd) {
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void TouchNow(const std::string& path) {
  const int64_t ms = platform::NowUtcMs();
  pathpolicy::SetModificationTime(path, ms / 1000, (ms % 1000) * 1000000);
}

// A fresh private folder below root (mode 0700); empty on failure, and
// without a root (a temporary folder that was refused).
std::string PrivateFolder(const std::string& root) {
  if (root.empty()) {
    errno = ENOENT;
    return {};
  }
  std::string templ = AddPathDelimiter(root) + cAppPrefix() + "_zip_XXXXXX";
  return ::mkdtemp(templ.data()) ? templ : std::string();
}

}  // namespace

int64_t MaxSizeBytes(uint16_t value, uint16_t unit) {
  switch (unit) {
    case 0: return static_cast<int64_t>(value) << 10;
    case 1: return static_cast<int64_t>(value) << 20;
    case 2: return static_cast<int64_t>(value) << 30;
    default: return 1073741824;
  }
}

TempCopy CopyAndZipToTemp(int source, const std::string& sourceName, const TMDDigest& checksum,
                          const std::string& folder, int64_t id, bool noSizeLimit, uint16_t limitValue,
                          uint16_t limitUnit, const std::string& privateRoot) {
  TempCopy out;
  const int64_t size = SizeOf(source);
  if (size < 0) {
    out.result = "File not found or empty file [TAnZ2]";
    out.messages = InfoLine(sourceName) + ErrorLine(out.result);
    return out;
  }
  const int64_t limit = MaxSizeBytes(limitValue, limitUnit);
  if (!noSizeLimit && size > limit) {
    out.result = "File to big: " + std::to_string(size) + " > " + std::to_string(limit) + " [TAnZ12]";
    out.messages = InfoLine(sourceName) + ErrorLine(out.result);
    return out;
  }
  const std::string target = AddPathDelimiter(folder) + MakeTempName(checksum, id);
  if (SentAsItIs(size)) {
    const int error = pathpolicy::CopyIntoPlace(source, target, 0600);
    if (error != 0) {
      out.result = "Can not copy / create tempfile: " + OsErrorText(static_cast<uint32_t>(error)) + " [TAnZ3]";
      out.messages = ErrorLine(out.result);
      return out;
    }
    TouchNow(target);
    out.file = target;
    out.result = "OK";
    out.messages = InfoLine(target);
    return out;
  }
  // Zipped: the copy under the file's own name and the archive live in a
  // private folder that goes afterwards.
  const std::string privateFolder = PrivateFolder(privateRoot);
  if (privateFolder.empty()) {
    out.result = "Can not copy / create tempfile: " + OsErrorText(static_cast<uint32_t>(errno)) + " [TAnZ4]";
    out.messages = ErrorLine(out.result) + ErrorLine(sourceName);
    return out;
  }
  std::string name = PunyEncodeUtf8(LastComponent(sourceName));
  if (name.empty() || name == "." || name == "..") name = "file";
  const std::string copy = privateFolder + "/" + name;
  const std::string archive = privateFolder + "/" + MakeTempName(checksum, id) + ".zip";
  int error = pathpolicy::CopyIntoPlace(source, copy, 0600);
  if (error != 0) {
    out.result = "Can not copy / create tempfile: " + OsErrorText(static_cast<uint32_t>(error)) + " [TAnZ4]";
    out.messages = ErrorLine(out.result) + ErrorLine(sourceName) + ErrorLine(copy);
  } else {
    try {
      tZipMaster zip;
      zip.SetVerbose(false);
      zip.SetZipOptions(0);
      zip.SetCompressionLevel(6);
      zip.SetActive(true);
      if (!zip.Active()) {
        out.result = "Can not copy / create tempfile: " + std::to_string(copy.size()) + " true " + copy + " [TAnZ-ZIP1]";
        out.messages = ErrorLine(out.result);
      } else {
        zip.Files = {copy};
        zip.SetZipFileName(archive);
        zip.Zip();
        out.messages = InfoLine(archive) + InfoLine(zip.GetMessagesText());
        out.zipped = true;
        error = pathpolicy::CopyIntoPlace(archive, target, 0600);
        if (error != 0) {
          out.zipped = false;
          out.result = "Can not copy / create tempfile [TAnZ8] " + OsErrorText(static_cast<uint32_t>(error));
          out.messages += ErrorLine(out.result) + ErrorLine(archive) + ErrorLine(target);
        } else {
          TouchNow(target);
          out.file = target;
          out.result = "OK";
          out.messages += InfoLine(target);
        }
      }
    } catch (const std::exception& e) {
      out.zipped = false;
      out.result = "Exp Velox TAnZ[9]: " + sourceName + ": " + e.what();
      out.messages += ErrorLine(out.result);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(privateFolder, ec);
  if (ec) out.messages += ErrorLine("|+TAnZ[10]: " + ec.message());
  return out;
}

bool StartFileTransferToServer(TunnelRelay& relay, const std::string& source, const std::string& destination,
                               const std::string& logTag, int64_t id, bool noSizeLimit, const pathpolicy::Roots& roots,
                               std::string& result) {
  TunnelContext& c = relay.Context();
  const pathpolicy::Roots& real = pathpolicy::ResolvedFolders(roots);
  const std::string sendFolder = real.transfer.size() > 1 ? real.transfer[1] : std::string();
  type_VeloxFile_details d;
  std::memset(&d, 0, sizeof d);
  d.TransferId = id;
  // Everything comes from the one descriptor the walk opened: a link swapped
  // into the path after the check makes the open fail.
  int error = 0;
  const pathpolicy::UniqueFd src = pathpolicy::OpenFileForReading(source, error);
  struct ::stat st {};
  const bool found = src && ::fstat(src.get(), &st) == 0;
  if (found) TryMD5Fd(src.get(), d.Checksum);
  d.FileSize = found ? static_cast<int64_t>(st.st_size) : -1;
  PutFileName(d.FileName, SlashToBackslash(source));
  TempCopy copy;
  if (!sendFolder.empty() && pathpolicy::CreateFolders(sendFolder, 0700) == 0) {
    copy = CopyAndZipToTemp(found ? src.get() : -1, source, d.Checksum, sendFolder, id,
                            noSizeLimit || c.FTMaxSizeUnlimited, c.FTMaxSizeValue, c.FTMaxSizeUnit, real.temp);
  } else {
    copy.result = "FTQueue Folder does not exist: " + (roots.transfer.size() > 1 ? roots.transfer[1] : sendFolder);
  }
  result = copy.result;
  PutFileName(d.TempName, copy.file);
  // The copy is removed from the folder it was made in.
  TunnelContext::SentFile sent;
  if (copy.file.size() >= 3) sent.folder = pathpolicy::OpenParentFolder(copy.file, sent.name, error);
  if (!sent.folder) {
    relay.Error("No valid TempZIPFile name obtained: " + std::to_string(copy.file.size()));
    relay.Error("+TaZ " + logTag);
    relay.Error(copy.messages);
    relay.Error(copy.result);
    relay.Error(copy.zipped ? "true" : "false");
    return false;
  }
  PutFileName(d.TargetName, SlashToBackslash(destination.empty() ? LastComponent(source) : destination));
  d.State = 8;
  d.TransferSize = SizeOf(pathpolicy::OpenFileForReading(copy.file, error).get());
  relay.Info("+TaZ " + logTag);
  relay.Info(copy.messages);
  relay.Info(std::string(copy.zipped ? "true" : "false") + " " + std::to_string(d.FileSize) + " " +
             std::to_string(d.TransferSize));
  d.Position = 0;
  type_SystemTime t{};
  UnixTimeToDateParts(static_cast<int64_t>(st.st_mtime), t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  d.FileStamp = SystemTimeToFileStamp(t);
  d.StartStamp = NowFileStamp();
  d.Reserved2 = 0;
  d.Reserved3 = -1;
  d.Zipped = copy.zipped ? -1 : 0;
  const int slot = AllocFileAction_CtoS(d, &c);
  if (slot == 0) {
    relay.Error("Can not allocate Velox fileaction [d-CtoS]: " + logTag);
    sent.Remove();
    result = "Can not allocate Velox fileaction [d-CtoS]";
    return false;
  }
  sent.transferId = id;
  c.Sent_CtoS[static_cast<std::size_t>(slot - 1)] = std::move(sent);
  return true;
}

// A transfer whose last record waits in the queue is no work: the wait of
// the pass ends when the server takes bytes. Once that record has left, it
// is work again: the next pass finishes it.
bool AnyTransferToServer(const TunnelContext& context) {
  for (int slot = 1; slot <= kFileActionSlots; ++slot) {
    const type_VeloxFile_details& d = context.FileActions_CtoS[static_cast<std::size_t>(slot - 1)];
    if (d.TransferId == 0 || (d.State != 8 && d.State != 9)) continue;
    const uint64_t end = context.Sent_CtoS[static_cast<std::size_t>(slot - 1)].lastRecordEnd;
    if (end == 0 || context.ToServer.Left(end)) return true;
  }
  return false;
}

namespace {

// Payload records a pass sends at most, so that the program's data and the
// server's records are still served while a large file goes out.
constexpr int kMaxChunksPerPass = 64;

enum class Step {
  kSending,
  kDone,
  kNotTaken,  // the server did not take the record: the transfer is not delivered
};

// One step of a client-to-server slot: its start record when queued, then
// one payload record. p is the pass's payload record, filled in place.
Step SendStep(TunnelRelay& relay, int slot, PayloadRecord& p) {
  TunnelContext& c = relay.Context();
  type_VeloxFile_details& d = FileAction_CtoS(c, slot);
  if (d.State == 8) {
    StartRecord r = NewRecord<StartRecord>("r00B");
    r.Details = d;
    std::memset(r.Details.TempName, 0, sizeof r.Details.TempName);
    std::memset(r.Details.Reserved1, 0, sizeof r.Details.Reserved1);
    relay.Info("Initiate FT to Server: " + GetFileName(d.TargetName));
    d.State = 9;
    if (relay.WriteRecord(r, "28", "57") == TunnelRelay::Written::Skipped) return Step::kNotTaken;
  }
  // The temporary file stays open while its transfer holds the slot.
  TunnelContext::SentFile& sent = c.Sent_CtoS[static_cast<std::size_t>(slot - 1)];
  if (d.State != 9 || sent.lastRecordEnd != 0) return Step::kDone;
  int error = 0;
  if (!sent.file) sent.file = pathpolicy::OpenFileForReading(GetFileName(d.TempName), error);
  int64_t count = 0;
  if (sent.file && d.TransferSize > 0) {
    ssize_t n;
    do {
      n = ::pread(sent.file.get(), p.PayLoad.Data, kChunk, static_cast<off_t>(d.Position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = errno;
    } else {
      count = n;
    }
  }
  const bool send = sent.file && ((count > 0 && d.TransferSize > 0) || (count == 0 && d.TransferSize == 0));
  if (send) {
    if (static_cast<std::size_t>(count) < kChunk) std::memset(p.PayLoad.Data + count, 0, kChunk - count);
    p.PayLoad.TransferId = d.TransferId;
    p.PayLoad.TransferSize = d.TransferSize;
    p.PayLoad.EndOffset = d.Position + count;
    // Position stays: after a failure the next pass tries again.
    if (relay.WriteRecord(p, "29", nullptr) != TunnelRelay::Written::Sent) return Step::kNotTaken;
    d.Position += count;
    if (count > 0 && d.Position < d.TransferSize) return Step::kSending;
  }
  sent.file = {};  // the clean-up removes it
  const std::string target = GetFileName(d.TargetName);
  if (send && d.Position >= d.TransferSize) {
    if (d.Position > d.TransferSize) {
      relay.Error(std::to_string(count) + ":" + std::to_string(d.Position) + ":" + std::to_string(d.TransferSize));
    }
    // Done once this record has left the queue (FinishSentTransfers).
    sent.lastRecordEnd = c.ToServer.Position();
    return Step::kDone;
  }
  relay.Error(std::to_string(count) + ":" + std::to_string(d.Position) + ":" + std::to_string(d.TransferSize));
  std::string text = "Stopped FileTransfer to Server: " + LastComponent(target);
  if (error != 0) text += "\r\n" + OsErrorText(static_cast<uint32_t>(error));
  relay.Error(text);
  SendVeloxCommand(relay, text, 7, "FR1");
  WriteTransferToServerCancel(relay, d.TransferId, "30");
  d.State = 10;
  return Step::kDone;
}

}  // namespace

void WriteTransferToServerCancel(TunnelRelay& relay, int64_t id, const std::string& tag) {
  CancelRecord r021 = NewRecord<CancelRecord>("r021");
  r021.RecordSize = sizeof r021;
  r021.TransferId = id;
  relay.WriteRecord(r021, tag);
}

// Each round gives every running transfer one chunk, in slot order, so
// transfers advance side by side; further rounds follow in the same pass
// while the server has room for them, so a transfer goes as fast as the
// server takes it and never holds up the session.
void SendTransfersToServer(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  // A server that takes nothing more gets no transfer records: what it
  // sent before is still on its way to the program.
  if (c.TransferPaused || !relay.ServerHasRoom()) return;
  PayloadRecord p = NewRecord<PayloadRecord>("r00D");
  int chunks = 0;
  for (;;) {
    bool sending = false;
    for (int slot = 1; slot <= kFileActionSlots; ++slot) {
      if (FileAction_CtoS(c, slot).TransferId == 0) continue;
      const Step step = SendStep(relay, slot, p);
      if (step == Step::kNotTaken) return;
      if (step == Step::kSending) {
        sending = true;
        ++chunks;
      }
    }
    if (!sending || chunks >= kMaxChunksPerPass || !relay.ServerHasRoom()) return;
  }
}

void FinishSentTransfers(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  for (int slot = 1; slot <= kFileActionSlots; ++slot) {
    type_VeloxFile_details& d = FileAction_CtoS(c, slot);
    const uint64_t end = c.Sent_CtoS[static_cast<std::size_t>(slot - 1)].lastRecordEnd;
    if (d.TransferId == 0 || d.State != 9 || end == 0 || !c.ToServer.Left(end)) continue;
    relay.Info("Done Filetransfer to Server: " + GetFileName(d.TargetName));
    d.State = 11;
  }
}

std::vector<platform::DeliveryMark> EndTransfersToServer(
    TunnelContext& context, bool inOrder, const std::function<void(TunnelLineLevel, const std::string&)>& log) {
  TunnelContext& c = context;
  std::vector<platform::DeliveryMark> marks;
  // Copied: a mark is told after the context has gone.
  auto say = [log](platform::MarkOutcome outcome, const std::string& target) {
    if (!log) return;
    switch (outcome) {
      case platform::MarkOutcome::Taken:
        return log(TunnelLineLevel::Info, "Done Filetransfer to Server: " + target);
      case platform::MarkOutcome::Lost:
        return log(TunnelLineLevel::Error, "Stopped FileTransfer to Server: " + LastComponent(target));
      case platform::MarkOutcome::LeftToSystem:
        return log(TunnelLineLevel::Warning, "FileTransfer to Server left to the system at the client's exit: " + target);
    }
  };
  const int fd = c.UpstreamClient ? c.UpstreamClient->Handle() : -1;
  for (int slot = 1; slot <= kFileActionSlots; ++slot) {
    const type_VeloxFile_details& d = FileAction_CtoS(c, slot);
    if (d.TransferId == 0 || (d.State != 8 && d.State != 9)) continue;
    const std::string target = GetFileName(d.TargetName);
    const uint64_t end = c.Sent_CtoS[static_cast<std::size_t>(slot - 1)].lastRecordEnd;
    const bool queued = d.State == 9 && end != 0 && !c.ToServer.Lost(end);
    if (!queued || !inOrder) {
      // Cut now: the socket's queue goes with it.
      const bool taken = queued && c.ToServer.Left(end) && platform::UnsentBytes(fd) == 0;
      say(taken ? platform::MarkOutcome::Taken : platform::MarkOutcome::Lost, target);
      continue;
    }
    const uint64_t front = c.ToServer.Front();
    marks.push_back({static_cast<std::size_t>(end > front ? end - front : 0),
                     [say, target](platform::MarkOutcome outcome) { say(outcome, target); }});
  }
  std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return marks;
}
