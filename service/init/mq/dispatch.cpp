#include "service/init/mq/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace service::mq {

struct Dispatcher::State {
  std::size_t max = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t waiting = 0;  // threads blocked for work
  bool stopping = false;

  // With mu held: a sleeping thread is woken for queued work, or a new one started when none sleeps
  // and the pool is not full. A slow handler so never holds up the next message, while a fast one
  // keeps the pool small.
  void Grow(const std::shared_ptr<State>& self) {
    if (waiting > 0) {
      cv.notify_one();
    } else if (threads.size() < max) {
      threads.emplace_back([self] { Loop(self); });
    }
  }

  static void Loop(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      ++s->waiting;
      s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
      --s->waiting;
      if (s->queue.empty()) return;
      auto work = std::move(s->queue.front());
      s->queue.pop_front();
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
  bool wake;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.queue.push_back(std::move(work));
    wake = s.waiting > 0;
    if (!wake) s.Grow(state_);  // every thread is busy: one more, up to the limit
  }
  if (wake) s.cv.notify_one();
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
