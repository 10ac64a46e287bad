#pragma once
// The time seen by code that waits for a while (the job worker's polls and retry pauses): the steady
// clock in production, a clock moved by hand in tests.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace service::clock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // One wait on cv, whose notifiers hold lk's mutex, until it is notified or `until` passes on this
  // clock. It may also return early: callers look at their condition again.
  virtual void WaitOnce(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until) = 0;

  // Waits until pred() holds or `until` passes on this clock; returns pred().
  template <typename Pred>
  bool BlockUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until, Pred pred) {
    while (!pred()) {
      if (Now() >= until) return pred();
      WaitOnce(lk, cv, until);
    }
    return true;
  }
};

// The steady clock.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitOnce(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until) override {
    cv.wait_until(lk, until);
  }
};

// The process's steady clock, shared.
std::shared_ptr<Clock> Real();

// A clock that stands still until Advance moves it; Advance wakes the waits it ends.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::now()) {}
  TimePoint Now() const override;
  void WaitOnce(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until) override;
  void Advance(Duration d);
  // Waits in WaitOnce now, and the earliest time one of them waits for (Now() when none waits).
  size_t Waiting() const;
  TimePoint NextWake() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    TimePoint until;
  };
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // Advance has let go of the waiters
  TimePoint now_;
  std::vector<Waiter*> waiters_;
  int waking_ = 0;
};

}  // namespace service::clock
