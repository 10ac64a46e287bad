#include "service/init/mq/dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/util/thread/thread.h"

namespace service::mq {

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

struct Dispatcher::State {
  std::size_t max = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::condition_variable ended_cv;  // a thread left Loop
  std::size_t live = 0;              // threads inside Loop
  std::size_t waiting = 0;           // threads blocked for work
  std::size_t spinning = 0;          // threads looking for work for a moment before they block
  std::atomic<std::size_t> queued{0};
  bool stopping = false;

  // With mu held, for queued work: a thread looking for work takes it; else a sleeping thread is
  // woken, or a new one started when none sleeps and the pool is not full. A slow handler so never
  // holds up the next message, while a fast one keeps the pool small.
  void Grow(const std::shared_ptr<State>& self) {
    if (spinning > 0) return;  // a thread looking for work takes it
    if (waiting > 0) {
      cv.notify_one();
    } else if (threads.size() < max) {
      ++live;
      threads.emplace_back([self] {
        Loop(self);
        std::lock_guard lock(self->mu);
        --self->live;
        self->ended_cv.notify_all();
      });
    }
  }

  // A thread that ran out of work looks for more for a short while before it blocks: a stream of
  // messages then costs no wake-up per message.
  static void Spin(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& lock) {
    ++s->spinning;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (s->queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
    --s->spinning;
  }

  static void Loop(const std::shared_ptr<State>& s) {
    service::util::SetCurrentThreadName("tf-mq-handler");
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->queue.empty() && !s->stopping) Spin(s, lock);
      ++s->waiting;
      s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      --s->waiting;
      if (s->queue.empty()) return;
      auto work = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued.fetch_sub(1, std::memory_order_relaxed);
      // More waits behind this one and nobody else is free: another thread takes it.
      if (!s->queue.empty()) s->Grow(s);
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }
};

Dispatcher::Dispatcher(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->max = threads == 0 ? 1 : threads;
}

void Dispatcher::Post(std::function<void()> work) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopping) return;
  s.queue.push_back(std::move(work));
  s.queued.fetch_add(1, std::memory_order_release);
  s.Grow(state_);
}

bool Dispatcher::Stop(std::chrono::milliseconds grace) {
  auto& s = *state_;
  std::vector<std::thread> threads;
  bool ended = false;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
    // A pool thread stopping its own pool cannot wait for itself.
    bool own = false;
    for (auto& t : s.threads) own = own || t.get_id() == std::this_thread::get_id();
    if (!own) ended = s.ended_cv.wait_for(lock, grace, [&] { return s.live == 0; });
    if (!ended) {
      s.queued.fetch_sub(s.queue.size(), std::memory_order_relaxed);
      s.queue.clear();
    }
    threads.swap(s.threads);
  }
  for (auto& t : threads) {
    if (ended && t.joinable()) {
      t.join();
    } else if (t.joinable()) {
      t.detach();
    }
  }
  return ended;
}

void Dispatcher::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace service::mq
