#pragma once
// The context passed by reference through every call that waits: a deadline, a cancel flag and
// tagged values. Copies are cheap and share their ancestors; derived contexts never change a parent.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace service {

// A callback registered with Context::OnCancel, removed when this handle goes. Destroying it waits
// for the callback when it is running on another thread, so what the callback uses may go right after;
// it must therefore not be destroyed while holding a lock the callback takes.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : regs_(std::move(o.regs_)) { o.regs_.clear(); }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Reset(); }
  // Unregisters now.
  void Reset();

  struct State;  // a cancel flag and its callbacks

 private:
  friend class Context;
  std::vector<std::pair<std::shared_ptr<State>, uint64_t>> regs_;
};

class Context {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The empty root: no deadline, never cancelled, no values.
  static Context Background();

  Context WithDeadline(SteadyClock::time_point deadline) const;
  Context WithTimeout(SteadyClock::duration timeout) const;
  // A child with its own cancel flag; Cancel() on it (or any copy) cancels it and its descendants.
  Context WithCancel() const;
  void Cancel() const;
  // Whether Cancel on this context or an ancestor can end it (WithCancel somewhere along the chain).
  bool Cancelable() const;
  // Runs fn once, on the cancelling thread, when this context is cancelled (at once, here, when it
  // already is). A deadline passing does not run it. Nothing is registered when the context is not
  // cancelable.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  Context WithValue(std::string key, std::any value) const;
  // The nearest value stored under the key, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The earliest deadline along the chain.
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time left until the deadline (zero when past); nullopt without a deadline.
  std::optional<SteadyClock::duration> Remaining() const;
  // Remaining time capped to `cap` (the cap when there is no deadline).
  SteadyClock::duration RemainingOr(SteadyClock::duration cap) const;
  bool Done() const { return Err().has_value(); }
  // Canceled or DeadlineExceeded once done, nullopt before.
  std::optional<errors::Error> Err() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Waits on cv until pred() holds, the context is done or `limit` passes, and returns pred(). Whoever
// changes what pred reads must hold lk's mutex and notify cv. A cancel of the context wakes the wait
// at once; the lock may be released and taken again in between.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               Context::SteadyClock::time_point limit, Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;  // nothing notifies when it passes
  CancelHook hook;
  if (ctx.Cancelable()) {
    // Registered without the lock: the callback takes it, and runs here when already cancelled.
    std::mutex* m = lk.mutex();
    lk.unlock();
    hook = ctx.OnCancel([m, &cv] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lk.lock();
  }
  cv.wait_until(lk, limit, [&] { return pred() || ctx.Done(); });
  if (ctx.Cancelable()) {
    lk.unlock();
    hook.Reset();
    lk.lock();
  }
  return pred();
}

// Pauses for d, cut short when the context ends; false when it has.
bool SleepFor(const Context& ctx, Context::SteadyClock::duration d);

}  // namespace service
