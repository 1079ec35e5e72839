#include "velox/handoff.h"

#include <array>
#include <atomic>
#include <mutex>

std::atomic<int64_t> PendingOptionMask{0};
std::atomic<uint8_t> PendingOptionMaskChanged{0};

namespace {

// One lock for every text and list of the module; each operation holds it
// only for a copy or a swap.
std::mutex& Lock() {
  static std::mutex m;
  return m;
}

struct Texts {
  std::string veloxLastError;
  std::string sslLastErrorText;
  std::array<std::string, kPrintFileQueueSize> printFiles;
};

Texts& T() {
  static Texts t;
  return t;
}

std::atomic<uint8_t> g_veloxErrorWatch{1};
std::atomic<bool> g_sslShowErrorFlag{false};
std::atomic<uint8_t> g_showPrinterDialogRequest{0};
std::atomic<bool> g_acceptClientUpdates{true};
std::atomic<bool> g_acceptBuildsOverPlainTunnel{false};

std::string Get(const std::string& field) {
  std::lock_guard<std::mutex> lock(Lock());
  return field;
}

void Set(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(Lock());
  field = value;
}

std::string Take(std::string& field) {
  std::string out;
  std::lock_guard<std::mutex> lock(Lock());
  out.swap(field);
  return out;
}

}  // namespace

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
  if (path.empty()) return 0;
  std::lock_guard<std::mutex> lock(Lock());
  for (int i = 0; i < kPrintFileQueueSize; ++i) {
    if (T().printFiles[i].empty()) {
      T().printFiles[i] = path;
      return i + 1;
    }
  }
  return 0;
}

std::string TakeFirstPrintFile() {
  std::lock_guard<std::mutex> lock(Lock());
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
  if (entry < 1 || entry > kPrintFileQueueSize) return {};
  std::lock_guard<std::mutex> lock(Lock());
  return T().printFiles[entry - 1];
}

void SetPrintFileQueueEntry(int entry, const std::string& path) {
  if (entry < 1 || entry > kPrintFileQueueSize) return;
  std::lock_guard<std::mutex> lock(Lock());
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
  return g_showPrinterDialogRequest.exchange(0, std::memory_order_acq_rel) != 0;
}

// ---- settings

bool AcceptClientUpdates() { return g_acceptClientUpdates.load(std::memory_order_acquire); }
void SetAcceptClientUpdates(bool value) { g_acceptClientUpdates.store(value, std::memory_order_release); }
bool AcceptBuildsOverPlainTunnel() { return g_acceptBuildsOverPlainTunnel.load(std::memory_order_acquire); }
void SetAcceptBuildsOverPlainTunnel(bool value) {
  g_acceptBuildsOverPlainTunnel.store(value, std::memory_order_release);
}

// ---- life

void ResetHandoff() {
  {
    std::lock_guard<std::mutex> lock(Lock());
    T() = Texts();
  }
  SetVeloxErrorWatch(1);
  SetSslShowErrorFlag(false);
  SetShowPrinterDialogRequest(0);
  SetAcceptClientUpdates(true);
  SetAcceptBuildsOverPlainTunnel(false);
  PendingOptionMask.store(0);
  PendingOptionMaskChanged.store(0);
}
