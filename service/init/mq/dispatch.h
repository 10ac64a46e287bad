#pragma once
// A small pool of threads that runs posted work in any order, several at once.
#include <cstddef>
#include <functional>
#include <memory>

namespace service::mq {

class Dispatcher {
 public:
  explicit Dispatcher(std::size_t threads);
  ~Dispatcher() { Stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the work; threads start on first use. Work posted after Stop is dropped.
  void Post(std::function<void()> work);
  // Runs what is queued, then ends the threads. Called from a pool thread, that thread is left to
  // finish on its own.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::mq
