/*
 * Holds the values that the tunnel threads and the GUI thread pass to each other. Strings, the
 * print-file slots, the trash deque and the end-line deque live in one heap-allocated Texts
 * object, guarded by the process-wide mutex from TunnelSharedLock. Flags and counters are
 * standalone atomics, with release stores and acquire loads. Every string accessor goes through
 * Get, Set or Take, so a caller only ever receives a copy, never a reference into the shared
 * object. ResetHandoff rebuilds the Texts object and writes every atomic back to its starting
 * value.
 */
#include "velox/handoff.h"

#include "foundation/log.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

// A function-local static, so the mutex is built on first use, whatever order other files' statics
// are started in.
std::mutex& TunnelSharedLock() {
  static std::mutex m;
  return m;
}

namespace {

// One lock for every text and list of the module; each operation holds it
// only for a copy or a swap.
std::mutex& Lock() { return TunnelSharedLock(); }

// All lock-guarded state sits in one object, so ResetHandoff can bring it back to its start by
// assigning a single fresh Texts.
struct Texts {
  std::string serverName;
  std::string farmName;
  std::string sessionId;
  std::string veloxLastError;
  std::string sslLastErrorText;
  std::array<std::string, kPrintFileQueueSize> printFiles;
  // The delete request.
  std::string lofsCommandFile;
  std::string lofsResultText;
  std::deque<std::string> trashQueue;
  std::deque<TunnelEndLine> endLines;
};

// Never destroyed: the tunnel threads hand texts over until the program's
// way out has stopped them.
Texts& T() {
  // The static pointer is initialised once, even when several threads race to make the first call.
  static auto* t = new Texts;
  return *t;
}

// The option mask and its flag change together, under the lock.
int64_t g_pendingOptionMask = 0;
bool g_pendingOptionMaskChanged = false;

// Starts at 1, the same value ResetHandoff restores, so the first Velox error after start is
// watched for.
std::atomic<uint8_t> g_veloxErrorWatch{1};
std::atomic<bool> g_sslShowErrorFlag{false};
std::atomic<uint8_t> g_showPrinterDialogRequest{0};
std::atomic<bool> g_acceptClientUpdates{true};
std::atomic<bool> g_acceptBuildsOverPlainTunnel{false};
std::atomic<bool> g_allowListingsBeyondHome{false};
// Holds a LoFSState value as a plain byte; 0 is lofsIdle.
std::atomic<uint8_t> g_lofsHandoffState{0};
std::atomic<int64_t> g_lofsLastScanMs{0};
std::atomic<int32_t> g_lofsDeleteCount{0};
std::atomic<int32_t> g_lofsResultCode{0};

// The copy is made while the lock is held, so the caller never keeps a reference into Texts after
// the lock is gone.
std::string Get(const std::string& field) {
  std::lock_guard<std::mutex> lock(Lock());
  return field;
}

void Set(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(Lock());
  field = value;
}

// out is built before the lock is taken. The swap empties the field and hands over its content in
// one locked step, so a concurrent Set lands either before (and is returned) or after (and stays
// for the next reader).
std::string Take(std::string& field) {
  std::string out;
  std::lock_guard<std::mutex> lock(Lock());
  out.swap(field);
  return out;
}

}  // namespace

// ---- option mask

void SetPendingOptionMask(int64_t mask) {
  // Mask and flag are written under one hold of the lock, so a taker never sees the raised flag
  // with an older mask.
  std::lock_guard<std::mutex> lock(Lock());
  g_pendingOptionMask = mask;
  g_pendingOptionMaskChanged = true;
}

// Clears the flag as it reads. Two calls after one Set give true, then false. mask is left
// untouched when false is returned.
bool TakePendingOptionMask(int64_t& mask) {
  std::lock_guard<std::mutex> lock(Lock());
  if (!g_pendingOptionMaskChanged) return false;
  g_pendingOptionMaskChanged = false;
  mask = g_pendingOptionMask;
  return true;
}

// Reading the mask and the flag through these two separate calls can pair values from different
// Sets; TakePendingOptionMask reads both in one locked step.
int64_t PendingOptionMask() {
  std::lock_guard<std::mutex> lock(Lock());
  return g_pendingOptionMask;
}

bool PendingOptionMaskChanged() {
  std::lock_guard<std::mutex> lock(Lock());
  return g_pendingOptionMaskChanged;
}

// ---- shared names

std::string ServerName() { return Get(T().serverName); }
void SetServerName(const std::string& value) { Set(T().serverName, value); }
std::string FarmName() { return Get(T().farmName); }
void SetFarmName(const std::string& value) { Set(T().farmName, value); }
std::string SessionId() { return Get(T().sessionId); }
void SetSessionId(const std::string& value) { Set(T().sessionId, value); }
// A second take returns an empty string until SetSessionId runs again.
std::string TakeSessionId() { return Take(T().sessionId); }

// All three names are cleared under one hold of the lock, so no reader sees a mix of cleared and
// old names.
void ClearSharedNames() {
  std::lock_guard<std::mutex> lock(Lock());
  T().serverName.clear();
  T().farmName.clear();
  T().sessionId.clear();
}

// ---- Velox

std::string VeloxLastError() { return Get(T().veloxLastError); }
void SetVeloxLastError(const std::string& text) { Set(T().veloxLastError, text); }
std::string TakeVeloxLastError() { return Take(T().veloxLastError); }
uint8_t VeloxErrorWatch() { return g_veloxErrorWatch.load(std::memory_order_acquire); }
void SetVeloxErrorWatch(uint8_t value) { g_veloxErrorWatch.store(value, std::memory_order_release); }

// ---- SSL

std::string SslLastErrorText() { return Get(T().sslLastErrorText); }
void SetSslLastErrorText(const std::string& text) { Set(T().sslLastErrorText, text); }
std::string TakeSslLastErrorText() { return Take(T().sslLastErrorText); }
bool SslShowErrorFlag() { return g_sslShowErrorFlag.load(std::memory_order_acquire); }
void SetSslShowErrorFlag(bool value) { g_sslShowErrorFlag.store(value, std::memory_order_release); }

// ---- print files

int AddToPrintFileQueue(const std::string& path) {
  // An empty path would look like a free entry, so it is refused before locking and reported as 0,
  // just like a full queue.
  if (path.empty()) return 0;
  std::lock_guard<std::mutex> lock(Lock());
  for (int i = 0; i < kPrintFileQueueSize; ++i) {
    if (T().printFiles[i].empty()) {
      T().printFiles[i] = path;
      // Slot index 0 is reported as entry 1, so 0 can keep its meaning of "not queued".
      return i + 1;
    }
  }
  return 0;
}

std::string TakeFirstPrintFile() {
  std::lock_guard<std::mutex> lock(Lock());
  // Slots are scanned in index order, not arrival order. If entry 1 is freed and refilled after
  // entry 2 was filled, the newer path in entry 1 comes out first.
  for (std::string& entry : T().printFiles) {
    if (!entry.empty()) {
      std::string out;
      out.swap(entry);
      return out;
    }
  }
  return {};
}

std::string PrintFileQueueEntry(int entry) {
  // The range is checked before locking; entry 0 and entry 11 both give an empty string.
  if (entry < 1 || entry > kPrintFileQueueSize) return {};
  std::lock_guard<std::mutex> lock(Lock());
  return T().printFiles[entry - 1];
}

void SetPrintFileQueueEntry(int entry, const std::string& path) {
  if (entry < 1 || entry > kPrintFileQueueSize) return;
  std::lock_guard<std::mutex> lock(Lock());
  // An empty path frees the entry, which AddToPrintFileQueue can then reuse.
  T().printFiles[entry - 1] = path;
}

void ClearPrintFileQueue() {
  std::lock_guard<std::mutex> lock(Lock());
  for (std::string& entry : T().printFiles) entry.clear();
}

// ---- requests from the server

uint8_t ShowPrinterDialogRequest() { return g_showPrinterDialogRequest.load(std::memory_order_acquire); }
void SetShowPrinterDialogRequest(uint8_t value) {
  g_showPrinterDialogRequest.store(value, std::memory_order_release);
}
bool TakeShowPrinterDialogRequest() {
  // exchange reads and clears in one atomic step. Any non-zero value counts as a request, so 2
  // also yields true and is reset to 0.
  return g_showPrinterDialogRequest.exchange(0, std::memory_order_acq_rel) != 0;
}

// ---- settings

bool AcceptClientUpdates() { return g_acceptClientUpdates.load(std::memory_order_acquire); }
void SetAcceptClientUpdates(bool value) { g_acceptClientUpdates.store(value, std::memory_order_release); }
bool AcceptBuildsOverPlainTunnel() { return g_acceptBuildsOverPlainTunnel.load(std::memory_order_acquire); }
void SetAcceptBuildsOverPlainTunnel(bool value) {
  g_acceptBuildsOverPlainTunnel.store(value, std::memory_order_release);
}
bool AllowListingsBeyondHome() { return g_allowListingsBeyondHome.load(std::memory_order_acquire); }
void SetAllowListingsBeyondHome(bool value) { g_allowListingsBeyondHome.store(value, std::memory_order_release); }

// ---- the delete request

uint8_t LoFSHandoffState() { return g_lofsHandoffState.load(std::memory_order_acquire); }
void SetLoFSHandoffState(uint8_t state) { g_lofsHandoffState.store(state, std::memory_order_release); }
std::string LoFSCommandFile() { return Get(T().lofsCommandFile); }
void SetLoFSCommandFile(const std::string& path) { Set(T().lofsCommandFile, path); }
int64_t LoFSLastScanMs() { return g_lofsLastScanMs.load(std::memory_order_acquire); }
void SetLoFSLastScanMs(int64_t ms) { g_lofsLastScanMs.store(ms, std::memory_order_release); }
int32_t LoFSDeleteCount() { return g_lofsDeleteCount.load(std::memory_order_acquire); }
void SetLoFSDeleteCount(int32_t count) { g_lofsDeleteCount.store(count, std::memory_order_release); }
int32_t LoFSResultCode() { return g_lofsResultCode.load(std::memory_order_acquire); }
void SetLoFSResultCode(int32_t code) { g_lofsResultCode.store(code, std::memory_order_release); }
std::string LoFSResultText() { return Get(T().lofsResultText); }
void SetLoFSResultText(const std::string& text) { Set(T().lofsResultText, text); }

// Joins messages with CR LF. Appending "a" and then "b" to an empty text gives "a\r\nb"; the first
// append adds no separator.
void AppendLoFSResultText(const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock());
  std::string& result = T().lofsResultText;
  if (!result.empty()) result += "\r\n";
  result += text;
}

std::size_t TrashQueueCount() {
  std::lock_guard<std::mutex> lock(Lock());
  return T().trashQueue.size();
}

std::string TrashQueueFirst() {
  std::lock_guard<std::mutex> lock(Lock());
  return T().trashQueue.empty() ? std::string() : T().trashQueue.front();
}

std::vector<std::string> TrashQueueCopy() {
  std::lock_guard<std::mutex> lock(Lock());
  return std::vector<std::string>(T().trashQueue.begin(), T().trashQueue.end());
}

// The front string is moved out, not copied. When the queue is empty, path is untouched and false
// is returned.
bool TakeTrashQueueFirst(std::string& path) {
  std::lock_guard<std::mutex> lock(Lock());
  std::deque<std::string>& queue = T().trashQueue;
  if (queue.empty()) return false;
  path = std::move(queue.front());
  queue.pop_front();
  return true;
}

// The path goes back to the head of the queue, so it is the next result of TakeTrashQueueFirst.
void PushTrashQueueFront(const std::string& path) {
  std::lock_guard<std::mutex> lock(Lock());
  T().trashQueue.push_front(path);
}

// paths is taken by value, so each string can be moved into the deque without a copy.
void AppendToTrashQueue(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(Lock());
  for (std::string& path : paths) T().trashQueue.push_back(std::move(path));
}

void ClearTrashQueue() {
  std::lock_guard<std::mutex> lock(Lock());
  T().trashQueue.clear();
}

// The texts and the queue are cleared under one lock. The two atomics need no lock and are set
// after it is released. LoFSHandoffState is left as it was.
void ResetTrashQueue() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    T().trashQueue.clear();
    T().lofsCommandFile.clear();
    T().lofsResultText.clear();
  }
  SetLoFSResultCode(0);
  SetLoFSDeleteCount(0);
}

// ---- life

void AddTunnelEndLine(TunnelLineLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock());
  std::deque<TunnelEndLine>& lines = T().endLines;
  // After the push, lines are dropped from the front while more than kMostTunnelEndLines wait.
  // With the limit of 200, the 201st line pushes out the oldest.
  lines.push_back({level, text});
  while (lines.size() > kMostTunnelEndLines) lines.pop_front();
}

// The whole deque is swapped out under the lock and the vector is built after the lock is
// released, so the relays never wait on that copy.
std::vector<TunnelEndLine> TakeTunnelEndLines() {
  std::deque<TunnelEndLine> taken;
  {
    std::lock_guard<std::mutex> lock(Lock());
    taken.swap(T().endLines);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// The lines are logged after they have been taken, so the log calls run without the module lock;
// lines added meanwhile wait for the next call.
void LogTunnelEndLines() {
  for (const TunnelEndLine& line : TakeTunnelEndLines()) {
    switch (line.level) {
      case TunnelLineLevel::Info:
        LogInfo(line.text);
        break;
      case TunnelLineLevel::Warning:
        LogWarning(line.text);
        break;
      case TunnelLineLevel::Error:
        LogError(line.text);
        break;
    }
  }
}

// Assigning a fresh Texts empties every string, slot and deque at once. The mask pair is reset
// under the same lock, and the atomics are then set to their start values outside it.
void ResetHandoff() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    T() = Texts();
    g_pendingOptionMask = 0;
    g_pendingOptionMaskChanged = false;
  }
  SetVeloxErrorWatch(1);
  SetSslShowErrorFlag(false);
  SetShowPrinterDialogRequest(0);
  SetAcceptClientUpdates(true);
  SetAcceptBuildsOverPlainTunnel(false);
  SetAllowListingsBeyondHome(false);
  SetLoFSHandoffState(lofsIdle);
  SetLoFSLastScanMs(0);
  SetLoFSDeleteCount(0);
  SetLoFSResultCode(0);
}
