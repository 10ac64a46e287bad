#include "service/init/mq/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace service::mq {

struct Dispatcher::State {
  std::size_t size = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  bool stopping = false;

  static void Loop(const std::shared_ptr<State>& s) {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        if (s->queue.empty()) return;
        work = std::move(s->queue.front());
        s->queue.pop_front();
      }
      work();
    }
  }
};

Dispatcher::Dispatcher(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->size = threads == 0 ? 1 : threads;
}

void Dispatcher::Post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(work));
    if (state_->threads.empty()) {
      state_->threads.reserve(state_->size);
      for (std::size_t i = 0; i < state_->size; ++i) {
        state_->threads.emplace_back([s = state_] { State::Loop(s); });
      }
    }
  }
  state_->cv.notify_one();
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
