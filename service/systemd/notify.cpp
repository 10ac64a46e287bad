#include "service/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "service/logger/logger.h"
#include "service/util/thread/thread.h"

namespace service::systemd {
namespace {

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  std::function<bool(std::chrono::milliseconds)> alive;
};

Watchdog& W() {
  static Watchdog* w = new Watchdog();
  return *w;
}

}  // namespace

void SetLiveness(std::function<bool(std::chrono::milliseconds within)> alive) {
  auto& w = W();
  std::lock_guard lk(w.mu);
  w.alive = std::move(alive);
}

void NotifyReady() {
  sd_notify(0, "READY=1");
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  auto& w = W();
  std::lock_guard lk(w.mu);
  if (w.thread.joinable()) return;
  // Ping at half the interval the manager allows.
  auto every = std::chrono::microseconds(usec / 2);
  w.thread = std::thread([&w, every] {
    util::SetCurrentThreadName("tf-watchdog");
    std::unique_lock wait_lock(w.mu);
    bool withheld = false;
    while (!w.stop) {
      const bool alive = !w.alive || w.alive(std::chrono::duration_cast<std::chrono::milliseconds>(every));
      if (alive) {
        sd_notify(0, "WATCHDOG=1");
      } else if (!withheld) {
        logger::Errorf("watchdog: the job poll loop has made no pass for {} ms; pings withheld",
                       std::chrono::duration_cast<std::chrono::milliseconds>(every).count());
      }
      withheld = !alive;
      w.cv.wait_for(wait_lock, every, [&] { return w.stop; });
    }
  });
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
  auto& w = W();
  std::thread t;
  {
    std::lock_guard lk(w.mu);
    w.stop = true;
    t = std::move(w.thread);
  }
  w.cv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace service::systemd
