/*
 * Receives the files the server sends to the client, and frees finished transfer slots in both
 * directions. A start record (r00B) is checked against the path policy, the announced checksum and
 * the overwrite mode, then claims a slot that holds an open receive file in the private receive
 * folder. Each payload record (r00D) writes one fixed-size chunk at the slot's running position
 * and feeds a running digest. When the position reaches the transfer size, Complete truncates the
 * file and starts a thread running Finish, which unpacks, verifies, moves and stamps without
 * touching the relay. CleanUpFinishedTransfers later joins that thread through TakeOver, replays
 * its log lines and reply, and frees every slot whose state is final.
 */
#include "velox/transfer_from_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "foundation/zipmaster.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "velox/client_update.h"
#include "velox/handoff.h"
#include "velox/server_commands.h"
#include "velox/transfer_to_server.h"
#include "velox/transfers.h"
#include "velox/work_files.h"

namespace {

using CancelRecord = type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad;
using StartRecord = type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer;
using PayloadRecord = type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad;

// Each payload record carries a whole chunk of this size. HandlePayload writes all of it,
// including the padding of the last chunk, and Complete's ftruncate then cuts the file back to
// TransferSize.
constexpr std::size_t kChunk = sizeof(type_PayLoad);

// Text after the last "/", or the whole path when there is none: "a/b/c.txt" gives "c.txt",
// "c.txt" gives "c.txt".
std::string LastComponent(const std::string& path) {
  const std::size_t at = path.find_last_of('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}
// Text before the last "/", or empty when there is none. "/x" also gives "", which Complete's size
// <= 1 test treats the same as no folder.
std::string FolderOf(const std::string& path) {
  const std::size_t at = path.find_last_of('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// A name of a received start record as the server wrote it: trimmed of
// blanks, Punycode-decoded, its "\" kept.
std::string ReadWireName(const type_FileNameAmongFarm_puny& field) {
  std::string raw = GetText(field);
  const std::size_t b = raw.find_first_not_of(' ');
  const std::size_t e = raw.find_last_not_of(' ');
  // Only spaces are trimmed. "  ab  " gives b=2, e=3 and so "ab". An all-blank field becomes empty
  // and skips the Punycode decode.
  raw = b == std::string::npos ? std::string() : raw.substr(b, e - b + 1);
  return raw.empty() ? raw : PunyDecodeUtf8(raw);
}
// The same with "/" separators.
std::string ReadName(const type_FileNameAmongFarm_puny& field) { return BackslashToSlash(ReadWireName(field)); }

// A failure costs the record only: the connection goes on.
void SendCancel(TunnelRelay& relay, const char* code, int64_t id, const std::string& step) {
  // The record carries only its size and the transfer id. Callers pick the code: r018 declines a
  // transfer before any data, r020 stops one on an error.
  CancelRecord r = NewRecord<CancelRecord>(code);
  r.RecordSize = sizeof r;
  r.TransferId = id;
  relay.WriteRecord(r, step, nullptr);
}

// The digest of a regular file, read without following a link.
bool DigestOf(const std::string& path, TMDDigest& digest) {
  int error = 0;
  // The open error is dropped: an unopenable or unreadable file just yields false, which callers
  // treat as "no matching digest".
  pathpolicy::UniqueFd fd = pathpolicy::OpenFileForReading(path, error);
  return fd && TryMD5Fd(fd.get(), digest);
}

int64_t ModificationSeconds(const std::string& path) {
  struct ::stat st {};
  // A stat failure yields 0, so in overwrite mode 1 such a target counts as older than any stamp
  // from 1970 on.
  return pathpolicy::StatEntry(path, st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t StampToUnixSeconds(const FileStamp& stamp) {
  // The date-time is counted in days, hence the factor 86400, rounded to the nearest second. A
  // stamp half a day after the epoch gives 0.5 * 86400 = 43200.
  return static_cast<int64_t>(std::llround((FileStampToDateTime(stamp) - kUnixEpochDateTime) * 86400.0));
}

// report.pdf -> report.<n>.pdf
std::string NumberedName(const std::string& path, int n) {
  // The folder part keeps its trailing "/". "dir/report.pdf" with n=3 gives "dir/report.3.pdf".
  // "README" and ".bashrc" (dot at 0) get the number appended: "README.3", ".bashrc.3".
  const std::string name = LastComponent(path);
  const std::size_t dot = name.find_last_of('.');
  const std::string folder = path.substr(0, path.size() - name.size());
  if (dot == std::string::npos || dot == 0) return folder + name + "." + std::to_string(n);
  return folder + name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
  // Case is folded for ASCII letters only.
  return platform::UpperAscii(text).find(platform::UpperAscii(part)) != std::string::npos;
}

// The folder the server's work files land in.
std::string WorkFileTarget(const std::string& target) {
  // Only the last component survives, and it is resolved later against the roots. A name with the
  // listing prefix that is longer than the prefix plus 33 characters is cut to exactly that length
  // and given the work extension. For a prefix of length P and a name of length P+40, the first
  // P+33 characters are kept.
  std::string name = LastComponent(BackslashToSlash(target));
  const std::string listing = GetFolderListingPrefix();
  if (name.compare(0, listing.size(), listing) == 0 && name.size() > listing.size() + 33) {
    name = name.substr(0, listing.size() + 33) + GetFTWorkExtension();
  }
  return name;
}

// Step 4 of a start record: what an existing target means. Returns false
// when the transfer is declined.
bool ExistingTarget(TunnelRelay& relay, const type_VeloxFile_details& d, const std::string& target,
                    const std::string& shownTarget, bool workFile) {
  struct ::stat st {};
  // No entry, or a stat failure: nothing to decide, and the transfer goes on.
  if (pathpolicy::StatEntry(target, st) != 0) return true;
  TunnelContext& c = relay.Context();
  relay.Info("File does already exist: " + shownTarget);
  TMDDigest digest{};
  // This is checked before the work-file exception, so an identical regular file is skipped for
  // work files too. The r018 cancel tells the server that no data needs to come.
  if (S_ISREG(st.st_mode) && DigestOf(target, digest) && digest == d.Checksum) {
    SendCancel(relay, "r018", d.TransferId, "20");
    relay.Info("File already known based on Checksum. No need to do FT");
    return false;
  }
  // Work files replace an existing target whatever the overwrite mode.
  if (workFile) return true;
  const uint32_t m = c.OverwriteMode;
  const std::string mode = std::to_string(m);
  // Every message sent below carries the mode number in its tag, for example "FTOW:3".
  const std::string tag = "FTOW:" + mode;
  switch (m) {
    case 1: {
      const int64_t sent = StampToUnixSeconds(d.FileStamp);
      // Mode 1 keeps a newer local file. A sent stamp of 1000 s against a local 1200 s is
      // declined; a sent stamp of 1200 s or more overwrites it.
      if (sent < ModificationSeconds(target)) {
        SendCancel(relay, "r018", d.TransferId, "21");
        const std::string text = "File is older. Will not overwrite: \r\n" + shownTarget;
        SendVeloxCommand(relay, text, 5, tag);
        relay.Info("FileOverWriteModus: " + mode + ". " + text);
        return false;
      }
      relay.Info("FileOverWriteModus: " + mode + ". File is same or newer. Will be overwritten.");
      return true;
    }
    case 2: {
      // Mode 2 declines every existing target that is not identical.
      SendCancel(relay, "r018", d.TransferId, "22");
      const std::string text = "File will not be overwritten: \r\n" + shownTarget;
      SendVeloxCommand(relay, text, 5, tag);
      relay.Info("FileOverWriteModus: " + mode + ". " + text);
      return false;
    }
    case 3: {
      std::string renamed;
      struct ::stat probe {};
      // The loop probes n = 1, 2, … and stops at the first name that stat fails on. With
      // report.pdf and report.1.pdf present, the existing file moves to report.2.pdf.
      for (int n = 1;; ++n) {
        renamed = NumberedName(target, n);
        if (pathpolicy::StatEntry(renamed, probe) != 0) break;
      }
      const int error = pathpolicy::MoveEntry(target, renamed);
      if (error == 0) {
        SendVeloxCommand(relay, "File already exist. Renamed existing file to: \r\n" + renamed, 5, tag);
        relay.Info("FileOverWriteModus: " + mode + " " + shownTarget + " " + renamed);
      } else {
        const std::string text =
            "File already exist. Cannot Rename existing file: " + OsErrorText(static_cast<uint32_t>(error)) + "\r\n" + renamed;
        SendVeloxCommand(relay, text, 7, tag);
        relay.Error(text + " " + shownTarget);
      }
      // This returns true whether or not the rename worked, so the transfer goes on and its file
      // later takes the target's name.
      return true;
    }
    case 4: {
      // Mode 4 lets this transfer go on. It only marks the connection paused and, when there is an
      // upstream client, sends it an r015 with command 0x50.
      const std::string text = "File already exist. FileTransfer paused: \r\n" + shownTarget;
      SendVeloxCommand(relay, text, 5, tag);
      relay.Info("FileOverWriteModus: " + mode + text);
      c.TransferPaused = true;
      auto pause = NewRecord<type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply>("r015");
      pause.RecordSize = sizeof pause;
      pause.Command = 0x50;
      if (c.UpstreamClient) relay.WriteRecord(pause, "OWM_P");
      return true;
    }
    // Any other mode value, including 0, overwrites the target.
    default:
      relay.Info("FileOverWriteModus: " + mode + ". File will be overwritten.");
      return true;
  }
}

// The error path of a payload record.
void StopReceiving(TunnelRelay& relay, int slot, int64_t written, int error) {
  // The log line shows written:position:size. The server gets a command-7 message and an r020
  // cancel. State 3 makes later payloads return at once and lets clean-up free the slot.
  TunnelContext& c = relay.Context();
  type_VeloxFile_details& d = FileAction_StoC(c, slot);
  relay.Error(std::to_string(written) + ":" + std::to_string(d.Position) + ":" + std::to_string(d.TransferSize));
  std::string text = "Stopped FileTransfer from Server because of Error: " +
                     platform::EscapeNetworkText(LastComponent(c.Received_StoC[slot - 1].target));
  if (error != 0) text += "\r\n" + OsErrorText(static_cast<uint32_t>(error));
  relay.Error(text);
  SendVeloxCommand(relay, text, 7, "FWC");
  SendCancel(relay, "r020", d.TransferId, "23");
  d.State = 3;
}

// Declared early because HandlePayload calls it; it is defined after the public handlers.
void Complete(TunnelRelay& relay, int slot, int fd);

}  // namespace

// ---- r00B

void HandleStartOfTransfer(TunnelRelay& relay, const uint8_t* record, const pathpolicy::Roots& roots) {
  TunnelContext& c = relay.Context();
  // Resolved folders are used for paths on disk. The unresolved roots still go to the policy calls
  // and name the configured folder in the log.
  const pathpolicy::Roots& real = pathpolicy::ResolvedFolders(roots);
  const StartRecord r = ReadRecord<StartRecord>(record);
  const type_VeloxFile_details& d = r.Details;
  // 1. The work-file test takes the name as the server sent it: only "\"
  // separates there.
  const std::string wireTarget = ReadWireName(d.TargetName);
  const std::string target = BackslashToSlash(wireTarget);
  // A refused or declined transfer ends with its id remembered as done. A handled request opens no
  // slot.
  bool refused = false, declined = false, handled = false;
  // 2. The receive folder stays open with the slot: its files are removed
  // from it, whatever is put in its place meanwhile.
  const std::string recvFolder = real.transfer.empty() ? std::string() : real.transfer.front();
  std::string receiveFile;
  int folderError = 0;
  pathpolicy::UniqueFd recvFolderFd =
      recvFolder.empty() ? pathpolicy::UniqueFd() : pathpolicy::OpenFolder(recvFolder, true, 0700, folderError);
  if (!recvFolderFd) {
    relay.Error("FTQueue Folder does not exist: " + (roots.transfer.empty() ? recvFolder : roots.transfer.front()));
  } else {
    // The receive file's name is built from the checksum and the transfer id.
    receiveFile = recvFolder + "/" + MakeTempName(d.Checksum, d.TransferId);
  }
  // 3.
  if (c.AppFolder.empty()) c.AppFolder = real.appData;

  const uint32_t kind = d.State;
  // The details' State field gives the kind here: 1, 0x11 and 0x21 receive a file (0x21 is also
  // the print case in TakeOver), 8 asks the client to send one, and anything else is refused.
  const bool receiving = kind == 1 || kind == 0x11 || kind == 0x21;
  std::string resolved;
  bool clientUpdate = false;
  bool workFile = false;
  std::string packageName;
  if (receiving) {
    // Negative sizes are refused without any reply to the server; the id is only remembered as
    // done.
    if (d.TransferSize < 0 || d.FileSize < 0) {
      relay.Error("Refused filetransfer of impossible size: " + std::to_string(d.TransferSize) + " " +
                  std::to_string(d.FileSize) + " " + platform::EscapeNetworkText(target));
      refused = true;
    } else if (ContainsNoCase(target, GetIpcClientUpdateFolderTag())) {
      // Staged in the receive folder and handed over when complete.
      clientUpdate = true;
      packageName = LastComponent(target);
      resolved = recvFolder.empty() ? std::string() : recvFolder + "/" + GetFTWorkPrefix() + "update_" +
                                                          Int64ToDottedHex(static_cast<uint64_t>(d.TransferId));
    } else {
      // The work-file test takes the wire name, so only "\" separators count for it.
      workFile = IsFTWorkFileName(wireTarget);
      const std::string name = workFile ? WorkFileTarget(target) : target;
      pathpolicy::Verdict v = pathpolicy::Resolve(name, pathpolicy::Use::kCreateFile, roots);
      // A path allowed by the policy is still refused when its folder carries a work file's name.
      if (v.ok() && HoldsWorkFileName(FolderOf(v.path))) {
        v = pathpolicy::Verdict{pathpolicy::Refusal::kProtected, "", "a folder with a work file's name", EACCES};
      }
      if (!v.ok()) {
        relay.Warning("Refused target of filetransfer: " + platform::EscapeNetworkText(target) + " (" + v.reason + ")");
        const std::string text =
            "Can not copy " + target + "\r\n" + OsErrorText(static_cast<uint32_t>(v.error != 0 ? v.error : EACCES));
        SendVeloxCommand(relay, text, 7, "Client Copy [1]");
        SendCancel(relay, "r018", d.TransferId, "20");
        refused = true;
      } else {
        resolved = v.path;
        // 4.
        if (!ExistingTarget(relay, d, resolved, platform::EscapeNetworkText(target), workFile)) declined = true;
      }
    }
  }
  // 5.
  if (!receiving) {
    // The server asks for a client file. After the read policy allows it, the file is sent back
    // under the same transfer id; if that cannot start, the server gets a message and a
    // client-to-server cancel.
    if (kind == 8) {
      const std::string source = ReadName(d.FileName);
      const pathpolicy::Verdict v = pathpolicy::ResolveReadRequest(source, roots);
      if (!v.ok()) {
        relay.Warning("Refused file request: " + platform::EscapeNetworkText(source) + " (" + v.reason + ")");
        const std::string text =
            "Request FileTransfer from Server for non-existing File: " + source + "\r\n" + OsErrorText(2);
        relay.Error(text);
        SendVeloxCommand(relay, text, 7, "Server CheckSum [1]");
      } else {
        std::string result;
        if (!StartFileTransferToServer(relay, v.path, ReadName(d.TargetName), "RFTfS", d.TransferId, false, roots,
                                       result)) {
          const std::string text = "Request FileTransfer from Server for File: " + source + "\r\nwhich failed: " + result;
          relay.Error(text);
          SendVeloxCommand(relay, text, 7, "TAZ-error");
          WriteTransferToServerCancel(relay, d.TransferId, "30-RFTfS");
        }
      }
      handled = true;
    } else {
      relay.Error("Unexpected FT Request: " + LongToHex(kind));
      refused = true;
    }
  }
  // 6.
  if (handled) return;
  if (declined || refused) {
    // Remembering the id lets later payloads and cancels for it be dropped without an "unknown"
    // error.
    RememberDoneId_StoC(d.TransferId);
    return;
  }
  // 7. The server learns that the file did not come.
  if (receiveFile.empty() || resolved.empty()) {
    relay.Error("Can not Receive File [FTQ-problem]: " + platform::EscapeNetworkText(target));
    SendCancel(relay, "r020", d.TransferId, "23");
    RememberDoneId_StoC(d.TransferId);
    return;
  }
  // Id 0 marks a free slot (clean-up skips such slots), so this transfer gets no slot and no
  // reply.
  if (d.TransferId == 0) {
    relay.Error("Can not Receive File [id 0]: " + platform::EscapeNetworkText(target));
    return;
  }
  // 8. A repeated start of a transfer in a slot starts it afresh, unless
  // the file is being finished already.
  const int held = FindFileAction_StoC(&c, d.TransferId);
  // While a thread is finishing the slot, its files belong to that thread, so a restart is
  // refused.
  if (held != 0 && c.Received_StoC[held - 1].finishing) {
    relay.Error("Can not Receive File [being finished]: " + platform::EscapeNetworkText(target));
    return;
  }
  // Otherwise the earlier slot's files are removed before a fresh slot is taken.
  if (held != 0) c.Received_StoC[held - 1].Remove(false);
  const int slot = AllocFileAction_StoC(d, &c);
  // Zero means no free slot; the server is not told.
  if (slot == 0) {
    relay.Error("Can not allocate Velox fileaction [f-StoC]");
    return;
  }
  type_VeloxFile_details& s = FileAction_StoC(c, slot);
  PutFileName(s.TempName, receiveFile);
  s.Position = 0;
  int error = 0;
  // Open for the slot's life: every chunk is one write at its position. A
  // file sent as it is is later moved into place, so it is made with the
  // mode its target gets (the receive folder itself is private).
  const mode_t mode = clientUpdate ? 0600 : 0666;
  pathpolicy::UniqueFd fd = pathpolicy::OpenFileForWriting(receiveFile, true, mode, error);
  if (!fd) {
    relay.Error("Can not create file [1]: " + receiveFile + " " + OsErrorText(static_cast<uint32_t>(error)));
    // The slot is still filled below. State 3 makes its payloads return at once, and clean-up
    // frees it; no cancel is sent from here.
    s.State = 3;
  }
  // Order: receive file, resolved target, name as sent, work-file and update flags, package name,
  // open file, a running digest only for unzipped transfers (zipped ones are digested while
  // unpacking), no finishing job yet, and the open receive folder.
  c.Received_StoC[slot - 1] = {receiveFile, resolved, target, workFile, clientUpdate, packageName, std::move(fd),
                               s.Zipped == 0 ? std::make_unique<MD5Stream>() : nullptr, nullptr,
                               std::move(recvFolderFd)};
}

// ---- r00D

void HandlePayload(TunnelRelay& relay, const uint8_t* record) {
  TunnelContext& c = relay.Context();
  const int64_t id = ReadRecord<PayloadRecord>(record).PayLoad.TransferId;
  // 1.
  const int slot = FindFileAction_StoC(&c, id);
  // An id remembered as done is dropped quietly; only a truly unknown one is logged.
  if (slot == 0) {
    if (FindDoneId_StoC(id) == 0) relay.Error("Can not find Velox fileaction [e]");
    return;
  }
  type_VeloxFile_details& d = FileAction_StoC(c, slot);
  // 2.
  if (d.State == 3 || d.State == 5 || d.State == 4) return;
  if (d.State != 1 && d.State != 0x11 && d.State != 0x21) {
    relay.Error("Can not handle Command. Unknown FT Command: " + LongToHex(d.State));
    d.State = 3;
    return StopReceiving(relay, slot, 0, 0);
  }
  // 3.
  TunnelContext::ReceivedFile& rf = c.Received_StoC[slot - 1];
  // Chunks arriving after completion are ignored.
  if (rf.finishing) return;  // complete already
  int error = 0;
  // Only reopened, never created, so a vanished receive file leads to the stop below.
  if (!rf.file) rf.file = pathpolicy::OpenFileForWriting(rf.receiveFile, false, 0600, error);
  int64_t written = 0;
  if (rf.file && d.TransferSize > 0) {
    // Straight from the receive buffer; the whole chunk, also the last one.
    const uint8_t* data = record + offsetof(PayloadRecord, PayLoad) + offsetof(type_VeloxFile_PayLoad, Data);
    ssize_t n;
    do {
      // Each chunk is written at the slot's running position, not at any position from the record,
      // so chunks must arrive in order. Only EINTR is retried.
      n = ::pwrite(rf.file.get(), data, kChunk, static_cast<off_t>(d.Position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = errno;
      relay.Error("Can not write data: " + OsErrorText(static_cast<uint32_t>(error)) + " " + rf.receiveFile);
    } else {
      // The file's part of the chunk goes into the running digest.
      const int64_t part = std::min<int64_t>(n, d.TransferSize - d.Position);
      if (rf.digest && part > 0) rf.digest->Update(data, static_cast<size_t>(part));
      written = n;
      // The position advances by what was written, padding included, so it may end past
      // TransferSize.
      d.Position += n;
      relay.NoteBytesMoved();
    }
  }
  // 4.
  if ((written == 0 && d.TransferSize > 0) || !rf.file) {
    rf.file = {};
    return StopReceiving(relay, slot, written, error);
  }
  // A transfer of size 0 completes on its first payload without any write.
  if (d.Position >= d.TransferSize) Complete(relay, slot, rf.file.get());
}

namespace {

// Steps 3 to 9 of the completion, on the finishing thread: the lines go to
// `lines` and the outcome to state and reply; no relay is touched here.
void Finish(FinishingReceivedFile& f) {
  // These lines are replayed by TakeOver on the connection's thread. A failure sets state 3, and
  // its reply goes to the server as a command-7 message.
  auto info = [&f](const std::string& text) { f.lines.emplace_back(false, text); };
  auto error = [&f](const std::string& text) { f.lines.emplace_back(true, text); };
  auto failed = [&f](const std::string& reply, const std::string& tag) {
    f.state = 3;
    f.reply = reply;
    f.replyTag = tag;
  };
  // The server named the target: its log lines show it escaped.
  const std::string shownTarget = platform::EscapeNetworkText(f.target);
  const std::string folder = FolderOf(f.target);
  const std::string shownFolder = platform::EscapeNetworkText(folder);
  // A running digest from receiving is used when Complete could keep one.
  TMDDigest digest = f.digest;
  bool digested = f.digested;
  // 3. Unpacked next to the receive file, at most the announced size, and
  // digested on the way.
  if (f.zipped) {
    info("Begin +UnZIPTemp");
    std::string why;
    MD5Stream md5;
    bool ok = false;
    {
      int openError = 0;
      pathpolicy::UniqueFd out = pathpolicy::OpenFileForWriting(f.unpackFile, true, f.mode, openError);
      if (!out) {
        why = OsErrorText(static_cast<uint32_t>(openError));
      } else {
        try {
          tZipMaster zip;
          zip.SetVerbose(false);
          zip.SetActive(true);
          zip.SetZipFileName(f.receiveFile);
          int writeError = 0;
          const auto sink = [&](const char* data, size_t n) {
            // The sink stops when the stop flag is set, the digest update fails or the write
            // fails, which ends the unpacking without kDone.
            if (f.stop.load()) return false;
            if (!md5.Update(data, n)) return false;
            writeError = pathpolicy::WriteAll(out.get(), data, n);
            return writeError == 0;
          };
          // Only kDone counts as success; any other result fails the transfer.
          ok = zip.UnzipEntryTo(f.entry, f.limit, sink, why) == tZipMaster::EntryResult::kDone;
          if (writeError != 0) why = OsErrorText(static_cast<uint32_t>(writeError));
          info(zip.GetMessagesText());
        } catch (const std::exception& e) {
          why = std::string("Exp Velox TAZ: ") + f.receiveFile + ": " + e.what();
        }
      }
    }
    info("End +UnZIPTemp");
    // Without success nothing is moved and the unpack reason stands.
    const int moved = ok ? pathpolicy::MoveEntry(f.unpackFile, f.receiveFile) : 0;
    if (!ok || moved != 0) {
      if (moved != 0) why = OsErrorText(static_cast<uint32_t>(moved));
      // Only the partial unpack file goes here; the receive file is left to clean-up.
      pathpolicy::RemoveFile(f.unpackFile);
      error("Can not create Queuefile: " + f.receiveFile + " : " + f.unpackFile + " " + why);
      return failed("Can not create Queuefile: " + f.target + "\r\n" + why, "Client CheckSum [1]");
    }
    // The digest of the unpacked bytes is what step 4 compares.
    digested = md5.Final(digest);
  }
  // 4.
  if (!digested) digested = DigestOf(f.receiveFile, digest);
  // An unreadable file or a digest other than the announced one fails the transfer. The file stays
  // in the receive folder until clean-up removes it.
  if (!digested || digest != f.checksum) {
    error("Checksum Error on Received File: " + f.receiveFile);
    error("Checksum Error on Received File: " + shownTarget);
    return failed("Checksum Error on Received File: " + f.target, "Client CheckSum [1]");
  }
  info("Checksum OK on Received File: " + f.receiveFile);
  // 5. The target was expanded and resolved when the transfer started.
  info("Target of filetransfer: " + platform::EscapeNetworkText(f.named));
  info("Target of filetransfer: " + shownTarget);
  // 6. and 7.
  if (f.intoAppFolder) {
    info("Targetpath of filetransfer set to: " + shownFolder);
    info("Target of filetransfer           : " + shownTarget);
  } else if (struct ::stat st {}; pathpolicy::StatEntry(folder, st) != 0) {
    info("Create Target Folder: " + shownFolder);
    // A failure is only logged; the move below then fails and reports it to the server.
    if (pathpolicy::CreateFolders(folder, 0777) != 0) error("Can not create Target Folder: " + shownFolder);
  }
  // 8. The whole file replaces the target in one rename (a copy across file
  // systems).
  const int moveError = pathpolicy::MoveEntry(f.receiveFile, f.target);
  if (moveError != 0) {
    const std::string why = "\r\n" + OsErrorText(static_cast<uint32_t>(moveError));
    error("Can not copy " + shownTarget + why + " " + f.receiveFile);
    const std::string text = "Can not copy " + f.target + why;
    return failed(text, "Client Copy [1]");
  }
  info("Copy " + f.receiveFile + " --> " + shownTarget);
  // 9.
  const int timeError = pathpolicy::SetModificationTime(f.target, StampToUnixSeconds(f.stamp));
  if (timeError != 0) {
    error("Can not set date/time stamp U[" + std::to_string(f.slot) + "]: " + shownTarget);
    error(OsErrorText(static_cast<uint32_t>(timeError)));
    error(FileStampToText(f.stamp));
  }
  f.state = 4;
}

// Steps 1 and 2 of the completion on the connection's thread; the rest runs
// on a thread of its own (Finish) and is taken over by TakeFinishedFiles.
void Complete(TunnelRelay& relay, int slot, int fd) {
  TunnelContext& c = relay.Context();
  type_VeloxFile_details& d = FileAction_StoC(c, slot);
  TunnelContext::ReceivedFile& rf = c.Received_StoC[slot - 1];
  // 1.
  bool whole = true;
  // This cuts the padding of the last chunk, e.g. a Position past 10000 back to a TransferSize of
  // 10000. A failure means the file may hold extra bytes, so its running digest is not trusted and
  // Finish reads the file back.
  if (::ftruncate(fd, static_cast<off_t>(d.TransferSize)) != 0) {
    whole = false;
    relay.Error(OsErrorText(static_cast<uint32_t>(errno)));
  }
  // The write descriptor is closed before the thread reads or moves the file.
  rf.file = {};
  relay.Info("Received File: " + platform::EscapeNetworkText(rf.target));
  auto f = std::make_shared<FinishingReceivedFile>();
  f->slot = slot;
  f->receiveFile = rf.receiveFile;
  f->unpackFile = rf.receiveFile + "_tmp";
  f->target = rf.target;
  f->named = rf.named;
  f->intoAppFolder = rf.workFile || FolderOf(rf.named).size() <= 1;
  f->zipped = d.Zipped != 0;
  // The archive entry is the last component of the details' FileName field.
  f->entry = LastComponent(GetFileName(d.FileName));
  // A zipped file is unpacked only up to the size announced for it (and
  // the size limit): a small archive cannot fill the disk.
  f->limit = d.FileSize;
  // The value and unit come from HandleMaxSizeInfo.
  if (!c.FTMaxSizeUnlimited) f->limit = std::min(f->limit, MaxSizeBytes(c.FTMaxSizeValue, c.FTMaxSizeUnit));
  f->mode = rf.clientUpdate ? 0600 : 0666;
  f->checksum = d.Checksum;
  f->stamp = d.FileStamp;
  // A file sent as it is was digested while it arrived; the file then holds
  // exactly those bytes.
  f->digested = whole && !f->zipped && rf.digest && rf.digest->Final(f->digest);
  rf.digest.reset();
  // A set finishing job keeps the slot busy: payloads are ignored, a restart is refused and
  // clean-up skips the slot until TakeOver.
  rf.finishing = f;
  ++c.FinishingFiles;
  FinishingReceivedFile* job = f.get();
  // The thread gets a raw pointer. rf.finishing's shared pointer keeps the job alive until
  // TakeOver joins it, and done is set last.
  f->worker = std::thread([job] {
    Finish(*job);
    job->done.store(true);
  });
}

// Steps 10 to 12 once the finishing thread is done.
void TakeOver(TunnelRelay& relay, int slot) {
  TunnelContext& c = relay.Context();
  type_VeloxFile_details& d = FileAction_StoC(c, slot);
  TunnelContext::ReceivedFile& rf = c.Received_StoC[slot - 1];
  // Moving it out clears rf.finishing, so clean-up may free the slot in the same pass.
  std::shared_ptr<FinishingReceivedFile> f = std::move(rf.finishing);
  f->worker.join();
  --c.FinishingFiles;
  for (const auto& [isError, text] : f->lines) {
    if (isError) {
      relay.Error(text);
    } else {
      relay.Info(text);
    }
  }
  // The reply goes to the server even when a cancel arrived during finishing.
  if (!f->reply.empty()) SendVeloxCommand(relay, f->reply, 7, f->replyTag);
  // Cancelled meanwhile: the cancel's state stands.
  if (d.State != 1 && d.State != 0x11 && d.State != 0x21) return;
  // State 3 from Finish marks the failure for clean-up.
  if (f->state != 4) {
    d.State = f->state;
    return;
  }
  const std::string& target = rf.target;
  // 10.
  if ((relay.Listener().ClientFeatures.load() & kPrintModeMask) == kPrintOnClient && d.State == 0x21) {
    const int entry = AddToPrintFileQueue(target);
    if (entry > 0) {
      relay.Info("Add printfile " + platform::EscapeNetworkText(target) + " to the local print queue[" +
                 std::to_string(entry) + "]");
    } else {
      relay.Error("Can not add printfile " + platform::EscapeNetworkText(target) + " to the local print queue");
    }
  }
  // 11.
  if (rf.clientUpdate) {
    ClientUpdateConnection connection;
    connection.ServerBuild = c.ServerBuild;
    connection.ServerSubBuild = c.ServerSubBuild;
    connection.PackageName = rf.packageName;
    connection.ServerVerifiedByGateway = c.ServerVerifiedByGateway.load();
    connection.Relay = &relay;
    if (relay.Profile().clientUpdate) {
      relay.Profile().clientUpdate(relay, target, connection);
    } else {
      HandleClientUpdate(target, connection);
    }
  }
  // 12.
  d.State = 4;
}

}  // namespace

// ---- cancels and the size limit

void HandleTransferCancel(TunnelRelay& relay, std::string_view code, const uint8_t* record) {
  TunnelContext& c = relay.Context();
  const int64_t id = ReadRecord<CancelRecord>(record).TransferId;
  // Each row gives a code, its direction, the not-found line, the log line and the state to set.
  // r00C on a receiving slot sets 5, so later chunks are dropped and clean-up frees the slot.
  struct Row {
    std::string_view code;
    bool toClient;
    const char* notFound;
    const char* line;
    uint32_t state;
  };
  static const Row rows[] = {
      {"r020", true, "Can not find Velox fileaction [f]", "About to Cancel File [StoC] because of Error: ", 3},
      {"r021", false, "Can not find Velox fileaction [g]", "About to Cancel File [CtoS] because of Error: ", 10},
      {"r00C", true, "Can not find Velox fileaction [f]", "About to Cancel File [StoC]: ", 5},
      {"r017", false, "Can not find Velox fileaction [g]", "About to Cancel File [CtoS]: ", 12},
      {"r019", false, "Can not find Velox fileaction [h]", "About to NoNeedToDo File [CtoS]: ", 13},
  };
  // An unlisted code does nothing.
  for (const Row& row : rows) {
    if (row.code != code) continue;
    const int slot = row.toClient ? FindFileAction_StoC(&c, id) : FindFileAction_CtoS(&c, id);
    // An id remembered as done is dropped quietly.
    if (slot == 0) {
      const int done = row.toClient ? FindDoneId_StoC(id) : FindDoneId_CtoS(id);
      if (done == 0) relay.Error(row.notFound);
      return;
    }
    type_VeloxFile_details& d = row.toClient ? FileAction_StoC(c, slot) : FileAction_CtoS(c, slot);
    relay.Info(row.line + platform::EscapeNetworkText(GetFileName(d.TargetName)));
    // Only the state changes; files are removed by clean-up. A slot still finishing keeps this
    // state when TakeOver runs.
    d.State = row.state;
    return;
  }
}

void HandleMaxSizeInfo(TunnelRelay& relay, const uint8_t* record) {
  TunnelContext& c = relay.Context();
  const auto r = ReadRecord<type_record_RDPEncap_FT_MaxSizeInfo>(record);
  c.FTMaxSizeUnlimited = r.Unlimited != 0;
  c.FTMaxSizeValue = r.MaxSize;
  // Only the low byte of the unit is kept. Complete uses these values to cap unpacking.
  c.FTMaxSizeUnit = static_cast<uint8_t>(r.Unit & 0xFF);
  relay.Info("Received FT Info from Server: maximum filesize: " +
             FormatMaxFileSize(c.FTMaxSizeUnlimited, c.FTMaxSizeValue, c.FTMaxSizeUnit));
}

// ---- clean-up

void CleanUpFinishedTransfers(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  // Slots count from 1; their arrays are indexed by slot - 1.
  for (int slot = 1; slot <= kFileActionSlots; ++slot) {
    TunnelContext::ReceivedFile& rf = c.Received_StoC[slot - 1];
    // Finished threads are taken over first, so a slot finished in this round can be freed in the
    // same pass.
    if (rf.finishing && rf.finishing->done.load()) TakeOver(relay, slot);
    type_VeloxFile_details& d = FileAction_StoC(c, slot);
    // Slots still finishing, free slots (id 0) and slots still receiving are left alone.
    if (rf.finishing || d.TransferId == 0 || (d.State != 4 && d.State != 5 && d.State != 3)) continue;
    // A client update handed over is the hand-over's to delete; a staged one
    // that never got there goes too.
    const int error = rf.Remove(rf.clientUpdate && d.State != 4);
    // ENOENT counts as removed already.
    if (error != 0 && error != ENOENT) {
      relay.Error("Can not Delete Queuefile: " + rf.receiveFile + " " + OsErrorText(static_cast<uint32_t>(error)));
    }
    // Resetting the entry also closes the held receive folder and any open file.
    rf = {};
    FreeFileAction_StoC(&c, d.TransferId);
    relay.Info("Clean Up [StoC]: " + std::to_string(slot));
  }
  for (int slot = 1; slot <= kFileActionSlots; ++slot) {
    type_VeloxFile_details& d = FileAction_CtoS(c, slot);
    // Client-to-server slots are freed in states 10, 11, 12 and 13; HandleTransferCancel sets 10,
    // 12 and 13.
    if (d.TransferId == 0 || (d.State != 11 && d.State != 13 && d.State != 12 && d.State != 10)) continue;
    TunnelContext::SentFile& sent = c.Sent_CtoS[static_cast<std::size_t>(slot - 1)];
    const int error = sent.Remove();
    if (error != 0 && error != ENOENT) {
      relay.Error("Can not Delete Queuefile: " + GetFileName(d.TempName) + " " +
                  OsErrorText(static_cast<uint32_t>(error)));
    }
    sent = {};
    FreeFileAction_CtoS(&c, d.TransferId);
    relay.Info("Clean Up [CtoS]: " + std::to_string(slot));
  }
}
