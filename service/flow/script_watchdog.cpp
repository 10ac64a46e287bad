/*
 * One background thread watches all running scripts and interrupts those that pass their deadline
 * or are canceled, and nudges the rest every tick. Callers register a run with Add and must call
 * Unwatch before the objects its target points to go away. One mutex guards the table, and the
 * loop releases it only while waiting.
 */
#include "service/flow/script_watchdog.h"

#include <algorithm>
#include <thread>

#include <js/Interrupt.h>

#include "service/util/thread/thread.h"

namespace service::flow::scripting {

namespace {
constexpr auto kWatchTick = std::chrono::milliseconds(20);
}  // namespace

Watchdog& Watchdog::Get() {
  // Never deleted, because the detached thread goes on using it.
  static Watchdog* w = new Watchdog();  // lives as long as the process
  return *w;
}

uint64_t Watchdog::Add(const Target& target) {
  std::lock_guard lock(mu_);
  if (!started_) {
    std::thread([this] { Loop(); }).detach();
    started_ = true;
  }
  uint64_t id = ++next_id_;
  auto first_tick = Clock::now() + kWatchTick;
  targets_.emplace(id, Entry{target, first_tick});
  // Wake the loop only when this run needs it before the loop's next wake-up anyway: a run
  // starting while others are watched (or soon after) costs no thread switch.
  if (std::min(first_tick, target.deadline) < planned_wake_) {
    // The minimum marks a wake-up as already requested, so further Adds do not notify again before
    // the loop runs.
    planned_wake_ = Clock::time_point::min();
    cv_.notify_one();
  }
  return id;
}

void Watchdog::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  // The loop holds mu_ while it uses a target, so once this returns it no longer touches that run.
  targets_.erase(id);
}

void Watchdog::Loop() {
  service::util::SetCurrentThreadName("tf-js-watchdog");
  std::unique_lock lock(mu_);
  for (;;) {
    if (targets_.empty()) {
      planned_wake_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    Clock::time_point wake = now + std::chrono::hours(1);
    for (auto& [id, e] : targets_) {
      const Target& t = e.target;
      Stop reason = Stop::kNone;
      if (now >= t.deadline) {
        reason = t.reason_at_deadline;
      } else if (t.ctx != nullptr && t.ctx->Done()) {
        reason = Stop::kCanceled;
      }
      if (reason != Stop::kNone) {
        int expected = 0;
        // Only the first reason is kept; later passes repeat just the interrupt.
        t.stop->compare_exchange_strong(expected, static_cast<int>(reason));
        JS_RequestInterruptCallback(t.cx);
        e.next_tick = now + kWatchTick;
      } else if (now >= e.next_tick) {
        t.tick->store(true);
        JS_RequestInterruptCallback(t.cx);
        e.next_tick = now + kWatchTick;
      }
      // A deadline already passed would make the wait return at once and spin, so the next tick
      // replaces it: at 100 ms with deadline 90, the wake is 120.
      wake = std::min({wake, t.deadline > now ? t.deadline : e.next_tick, e.next_tick});
    }
    planned_wake_ = wake;
    cv_.wait_until(lock, wake);
  }
}

}  // namespace service::flow::scripting
