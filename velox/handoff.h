#pragma once
// Every value the tunnels' connection threads and the GUI thread hand each
// other: the option mask from the printer dialog, the last tunnel errors and
// their show flags, the received print jobs, the server's request for the
// printer dialog, the settings the relays read, and the local file service's
// delete request (its command file, the paths still to be moved, its state
// and its result). The Trash service itself (foundation/trash.h) only moves
// files.
//
// Only accessors: every value is safe to use from any thread. Numbers and
// flags are atomics (a store is released, a load acquires it, so what a
// writer did before setting a flag is seen by the reader that sees the
// flag); texts and lists sit behind one mutex of this module and are handed
// out as copies. The "Take" routines read and empty in one step, so a value
// set by a relay between the read and the clearing cannot get lost.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The one process-wide lock of the values the relays of both tunnels and the
// GUI thread share: the texts and the print-file queue here, and the
// transfer id counter and the finished-id rings (velox/transfers.h). Held
// only for the few steps of one operation, never across a call out.
std::mutex& TunnelSharedLock();

// ---- option mask from the printer dialog ---------------------------------------

// Apply in the select-printer dialog stores the option mask and raises the
// changed flag in one step; a relay pump takes it (flag cleared) and sends
// the mask as the client's features.
void SetPendingOptionMask(int64_t mask);
// The mask when the flag was raised (the flag is then cleared); false when
// it was not.
bool TakePendingOptionMask(int64_t& mask);
// The stored mask and whether the flag is raised, without taking them.
int64_t PendingOptionMask();
bool PendingOptionMaskChanged();

// ---- texts the connect road and the tunnels share -------------------------------

// The server and farm names the server told the tunnel (r003); the window
// takes the farm name over as the domain under load balancing.
std::string ServerName();
void SetServerName(const std::string& value);
std::string FarmName();
void SetFarmName(const std::string& value);
// The session id the connect road makes; the pump sends it once.
std::string SessionId();
void SetSessionId(const std::string& value);
// The session id, emptied in the same step.
std::string TakeSessionId();
// Empties the three (at exit).
void ClearSharedNames();

// ---- Velox tunnel error ------------------------------------------------------

// The last user-visible error of the Velox tunnel; empty: none.
std::string VeloxLastError();
void SetVeloxLastError(const std::string& text);
// The text, emptied in the same step.
std::string TakeVeloxLastError();
// 1: the work timer shows the next error text once. 1 when the program starts.
uint8_t VeloxErrorWatch();
void SetVeloxErrorWatch(uint8_t value);

// ---- SSL gateway error -------------------------------------------------------

std::string SslLastErrorText();
void SetSslLastErrorText(const std::string& text);
std::string TakeSslLastErrorText();
// Whether the work timer shows the gateway's error in a message box.
bool SslShowErrorFlag();
void SetSslShowErrorFlag(bool value);

// ---- print-file queue ----------------------------------------------------------

// Entries 1 to 10, each the full path of a received print-job file; an empty
// entry is free.
inline constexpr int kPrintFileQueueSize = 10;

// Stores the path in the first free entry; the entry number, 0 when all are
// taken (the path is then not queued) or the path is empty.
int AddToPrintFileQueue(const std::string& path);
// The first non-empty entry (1 to 10 in order), emptied in the same step;
// empty when there is none.
std::string TakeFirstPrintFile();
// Entry 1..10; empty for a free entry or a number out of range.
std::string PrintFileQueueEntry(int entry);
// Sets entry 1..10 (empty frees it); a number out of range changes nothing.
void SetPrintFileQueueEntry(int entry, const std::string& path);
// Empties all entries (program start).
void ClearPrintFileQueue();

// ---- requests from the server --------------------------------------------------

// 1: the server asked for the printer dialog (the work timer shows it).
uint8_t ShowPrinterDialogRequest();
void SetShowPrinterDialogRequest(uint8_t value);
// The request, cleared in the same step.
bool TakeShowPrinterDialogRequest();

// ---- settings the relays read -----------------------------------------------------

// Whether the relays may install client updates sent by the server; true
// until the user ini says otherwise.
bool AcceptClientUpdates();
void SetAcceptClientUpdates(bool value);
// Whether a client build pushed over the plain Velox tunnel may be installed
// (user ini [Velox] "Accept builds over plain tunnel"). A build is code the
// next start runs; without this opt-in only builds that came through the SSL
// gateway from a server that passed the allow-list check are installed.
// False until the user ini says otherwise.
bool AcceptBuildsOverPlainTunnel();
void SetAcceptBuildsOverPlainTunnel(bool value);
// Whether the server's own switch (command 0x150) may open folder listings
// beyond the home folder (user ini [Velox] "Allow listings beyond home").
// Without it the switch changes nothing. False until the user ini says
// otherwise.
bool AllowListingsBeyondHome();
void SetAllowListingsBeyondHome(bool value);

// ---- the local file service's delete request ------------------------------------

// LoFSHandoffState: 0 idle (the pump may look for a command file), 1 a command
// file passed the header tests (the work timer takes it), 3 finished (the
// pump reports the result and resets); the other values are the work timer's
// steps while it is busy with the request.
enum LoFSState : uint8_t {
  lofsIdle = 0,
  lofsFound = 1,
  lofsFinishing = 2,
  lofsDone = 3,
  lofsAsk = 4,
  lofsAskForGood = 5,
  lofsWaitFirstAnswer = 6,
  lofsWaitForGoodAnswer = 7,
  lofsDeleting = 20,
};
uint8_t LoFSHandoffState();
void SetLoFSHandoffState(uint8_t state);

// Full path of the command file of the current request.
std::string LoFSCommandFile();
void SetLoFSCommandFile(const std::string& path);
// NowMs of the pump's last scan for command files.
int64_t LoFSLastScanMs();
void SetLoFSLastScanMs(int64_t ms);
// Number of paths the current request named (after the refused ones).
int32_t LoFSDeleteCount();
void SetLoFSDeleteCount(int32_t count);
// Result of the current request: 0 done, 1223 declined by the user, other
// values a failure; and the message sent back with it.
int32_t LoFSResultCode();
void SetLoFSResultCode(int32_t code);
std::string LoFSResultText();
void SetLoFSResultText(const std::string& text);
// Appends after CR LF when the text is not empty (amortised constant time).
void AppendLoFSResultText(const std::string& text);

// TrashQueue: the paths of the current request still to be moved, first
// entry first (taken from the front one by one, so a long list costs no
// more per entry).
std::size_t TrashQueueCount();
// The first entry; empty when there is none.
std::string TrashQueueFirst();
std::vector<std::string> TrashQueueCopy();
bool TakeTrashQueueFirst(std::string& path);
void PushTrashQueueFront(const std::string& path);
void AppendToTrashQueue(std::vector<std::string> paths);
void ClearTrashQueue();

// Empties TrashQueue, LoFSCommandFile and LoFSResultText and sets
// LoFSResultCode and LoFSDeleteCount to 0; LoFSHandoffState is the caller's.
void ResetTrashQueue();

// ---- lines about ends carried beyond a tunnel's stop ------------------------------

// An end of a tunnel's connection goes on after its listener has stopped
// (the program's closer carries it): its lines go to its own session's
// tunnel log while that is open, else here, for the main log, which the
// work timer and the program's way out write.
enum class TunnelLineLevel { Info, Warning, Error };
// Where such lines go (see TunnelProfile::carriedEndLog).
using TunnelLineLog = std::function<void(TunnelLineLevel, const std::string&)>;
struct TunnelEndLine {
  TunnelLineLevel level = TunnelLineLevel::Info;
  std::string text;
};
// At most this many wait; beyond them the oldest go.
inline constexpr std::size_t kMostTunnelEndLines = 200;
void AddTunnelEndLine(TunnelLineLevel level, const std::string& text);
// Every line that waits, emptied in the same step.
std::vector<TunnelEndLine> TakeTunnelEndLines();
// Takes them into the main log (the GUI thread).
void LogTunnelEndLines();

// ---- life of the module ------------------------------------------------------------

// Every value back to its start: texts (the shared names too) and queues
// empty, the error watch 1,
// the SSL show flag off, no printer-dialog request, no option mask pending,
// client updates accepted, builds over the plain tunnel and listings beyond
// home not, no delete request (state idle), no tunnel end lines.
void ResetHandoff();
