#pragma once
// A result worked out on a worker thread ahead of its first use, so slow
// probes (child programs) do not hold up the window.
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

  // Starts `work` unless a result is already pending. Without work or a
  // thread to run it nothing starts and the taker does the work itself.
  // `done`, when given, runs on the worker once the work has ended (also by
  // an exception); a Take after it waits no longer than the hand-over. When
  // nothing started it runs here, before the return.
  void Start(std::function<T()> work, std::function<void()> done = {}) {
    std::unique_lock<std::mutex> g(mutex_);
    if (pending_.valid()) return;
    if (work) {
      try {
        pending_ = std::async(std::launch::async, [work = std::move(work), done] {
          struct Notify {
            const std::function<void()>& done;
            ~Notify() {
              if (done) done();
            }
          } notify{done};
          return work();
        });
      } catch (const std::system_error&) {
      }
    }
    const bool started = pending_.valid();
    g.unlock();
    if (!started && done) done();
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
