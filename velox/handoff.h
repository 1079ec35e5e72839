#pragma once
// The values the tunnels' connection threads and the GUI thread hand each
// other: the last tunnel errors and their show flags, the received print
// jobs, the server's request for the printer dialog and whether client
// updates may be installed.
//
// Every value is safe to use from any thread: numbers and flags are atomics
// (a store is released, a load acquires it, so what a writer did before
// setting a flag is seen by the reader that sees the flag); texts and lists
// sit behind one mutex of this module and are handed out as copies. The
// "Take" routines read and empty in one step, so a text set by a relay
// between the read and the clearing cannot get lost.
//
// The local file service's delete request lives with the Trash service
// (foundation/trash.h).
#include <atomic>
#include <cstdint>
#include <string>

// ---- option mask from the printer dialog ---------------------------------------

// Apply in the select-printer dialog stores the option mask and then raises
// the changed flag; a relay pump that sees the flag at 1 clears it and sends
// the mask as the client's features.
extern std::atomic<int64_t> PendingOptionMask;
extern std::atomic<uint8_t> PendingOptionMaskChanged;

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

// ---- life of the module ------------------------------------------------------------

// Every value back to its start: texts and queue empty, the error watch 1,
// the SSL show flag off, no printer-dialog request, client updates accepted,
// builds over the plain tunnel not.
void ResetHandoff();
