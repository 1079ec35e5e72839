#pragma once
// Stand-ins for the keymap folder services that hold a search until the test
// lets it go, and note which searches ran, in which order and on which thread.
#include <QApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/core/keymaps.h"
#include "session/main_window.h"
#include "session/window_services.h"

namespace kxtest {

class KeymapSearchGate {
 public:
  // rdesktop: its stored folder is tested for real, the search gives `rdesktopFound`
  // once the gate is open; xfreerdp: never valid, the search gives `xfreerdpFound`.
  void Install(std::string rdesktopFound, std::string xfreerdpFound) {
    KeymapChecks().isRdesktopKeymapsFolder = [](const std::string& f) { return IsRdesktopKeymapsFolder(f, nullptr); };
    KeymapChecks().findRdesktopKeymaps = [this, rdesktopFound] {
      Note("rdesktop");
      Wait();
      return rdesktopFound;
    };
    KeymapChecks().isFreerdpKeymapsFolder = [](const std::string&) { return false; };
    KeymapChecks().findFreerdpKeymaps = [this, xfreerdpFound] {
      Note("freerdp");
      ended = true;
      return xfreerdpFound;
    };
  }

  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

  // Processes the window's messages until its check is done (at most 10 s).
  static bool Settled(const Tform_XClient& w) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.KeymapCheckPending && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !w.KeymapCheckPending;
  }

  std::atomic<bool> onWindowThread{false};  // a search ran on the thread that made the gate
  std::atomic<bool> ended{false};           // the last search has run

 private:
  void Note(const char* what) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(what);
    if (std::this_thread::get_id() == owner_) onWindowThread = true;
  }
  // A gate never opened lets go after 5 s, so a search on the window's own
  // thread cannot hang the test.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> calls_;
  const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace kxtest
