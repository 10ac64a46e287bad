#pragma once
// A small pool of threads that runs posted work in any order, several at once.
#include <chrono>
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
  // The same within `grace`: what has not started by then is dropped, and threads still running
  // work are left to finish on their own (they keep what they use alive). True when every thread
  // ended in time.
  bool Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::mq
