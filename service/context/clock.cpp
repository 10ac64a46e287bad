/*
 * Provides the shared steady clock and one that moves only by hand. A wait on the latter registers
 * a record kept on its own stack, sleeps, then removes it. Advance moves the time and notifies the
 * records that came due.
 */
#include "service/context/clock.h"

#include <algorithm>

namespace service::clock {

std::shared_ptr<Clock> Real() {
  static const std::shared_ptr<Clock> kReal = std::make_shared<RealClock>();
  return kReal;
}

TimePoint ManualClock::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

void ManualClock::WaitOnce(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint until) {
  Waiter w{lk.mutex(), &cv, until};
  {
    std::lock_guard g(mu_);
    if (now_ >= until) return;
    waiters_.push_back(&w);
  }
  // Advance takes the waiter's mutex before it notifies, so the move cannot slip in before this wait.
  cv.wait(lk);
  // Advance locks this mutex to notify, so keeping it while waiting for waking_ to reach 0 would
  // deadlock.
  lk.unlock();
  {
    std::unique_lock g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    idle_cv_.wait(g, [&] { return waking_ == 0; });
  }
  lk.lock();
}

void ManualClock::Advance(Duration d) {
  std::vector<Waiter*> due;
  {
    std::lock_guard g(mu_);
    now_ += d;
    for (Waiter* w : waiters_) {
      if (w->until <= now_) due.push_back(w);
    }
    // Raised in the same critical section that collects the pointers, so no waiter returns and
    // invalidates its record before the notifying ends.
    ++waking_;
  }
  for (Waiter* w : due) {
    std::lock_guard g(*w->mu);
    w->cv->notify_all();
  }
  {
    std::lock_guard g(mu_);
    --waking_;
  }
  idle_cv_.notify_all();
}

size_t ManualClock::Waiting() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

TimePoint ManualClock::NextWake() const {
  std::lock_guard g(mu_);
  TimePoint next = now_;
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (i == 0 || waiters_[i]->until < next) next = waiters_[i]->until;
  }
  return next;
}

}  // namespace service::clock
