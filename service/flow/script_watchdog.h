#pragma once
// The script watchdog: one thread for the process that interrupts runs past their deadline or whose
// job was canceled, and ticks running ones now and then so that their memory use is checked.
// A run registers for as long as a Watch guard lives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "service/context/context.h"

struct JSContext;

namespace service::flow::scripting {

// Why a run was stopped from outside.
enum class Stop : int { kNone = 0, kTime, kMemory, kCanceled, kDeadline };

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // What the watchdog looks after for one run. The pointed-to flags must outlive the registration.
  struct Target {
    JSContext* cx;
    std::atomic<int>* stop;   // set to the Stop reason once, then the run is interrupted
    std::atomic<bool>* tick;  // set now and then, with an interrupt, to have the run check its memory
    Clock::time_point deadline;
    Stop reason_at_deadline;
    const Context* ctx;  // may be null
  };

  // Keeps one run registered until it goes out of scope.
  class [[nodiscard]] Watch {
   public:
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { dog_.Unwatch(id_); }

   private:
    friend class Watchdog;
    Watch(Watchdog& dog, uint64_t id) : dog_(dog), id_(id) {}
    Watchdog& dog_;
    uint64_t id_;
  };

  static Watchdog& Get();

  Watch Register(const Target& target) { return Watch(*this, Add(target)); }

 private:
  struct Entry {
    Target target;
    Clock::time_point next_tick;
  };

  Watchdog() = default;
  uint64_t Add(const Target& target);
  void Unwatch(uint64_t id);
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> targets_;
  uint64_t next_id_ = 0;
  Clock::time_point planned_wake_ = Clock::time_point::min();  // when the loop wakes next (min: soon)
  bool started_ = false;
};

}  // namespace service::flow::scripting
