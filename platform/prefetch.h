#pragma once
// A result worked out on a worker thread ahead of its first use, so slow
// start-up probes (child programs) run while the window is being built.
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace platform {

template <class T>
class Prefetch {
 public:
  Prefetch() = default;
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() { Discard(); }

  // Starts `work` unless a result is already pending. Without a thread to
  // run it nothing starts and the taker does the work itself.
  void Start(std::function<T()> work) {
    std::lock_guard<std::mutex> g(mutex_);
    if (pending_.valid() || !work) return;
    try {
      pending_ = std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
    }
  }

  // Work was started and its result not taken yet.
  bool Pending() {
    std::lock_guard<std::mutex> g(mutex_);
    return pending_.valid();
  }

  // The pending result (waiting for it), once; nothing when none was started
  // or it was taken already. An exception of the work is rethrown here.
  std::optional<T> Take() {
    std::future<T> f;
    {
      std::lock_guard<std::mutex> g(mutex_);
      f = std::move(pending_);
    }
    if (!f.valid()) return std::nullopt;
    return f.get();
  }

  // Waits for pending work and drops its result: for the owner's clean-up,
  // before what the work uses goes away.
  void Discard() {
    try {
      Take();
    } catch (...) {
    }
  }

 private:
  std::mutex mutex_;
  std::future<T> pending_;
};

}  // namespace platform
