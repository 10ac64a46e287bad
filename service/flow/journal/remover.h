#pragma once
// Removes the entries of completed jobs off the handler threads: each removal is queued and sent in
// batches, one pipelined exchange a batch, by one thread (tf-journal-del). The queue is bounded; when it
// is full the caller removes its entry itself, so nothing is dropped. Close sends what is queued, within
// one operation's time (kOperationTimeout) in all; what is left then ends with its time to live.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "service/flow/journal/journal.h"

namespace service::flow::journal {

class Remover {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr size_t kBatch = 128;
  // How long a removal may wait for others to go with it.
  static constexpr std::chrono::milliseconds kLinger{20};

  explicit Remover(std::shared_ptr<Journal> journal, size_t capacity = kDefaultCapacity);
  ~Remover();
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  // Queues the removal (at once in the caller when the queue is full or the remover is closed).
  void Remove(Held entry);
  // Returns once every removal queued before it has been sent.
  void Flush();
  // Sends every queued removal and stops the thread; later removals run in their caller.
  void Close();
  // Removals queued and not yet sent.
  size_t Pending() const;

 private:
  void Loop();
  void Send(const std::vector<Held>& batch, Context::SteadyClock::time_point by);

  std::shared_ptr<Journal> journal_;
  const size_t capacity_;
  std::mutex join_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Held> queue_;
  size_t sending_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  Context::SteadyClock::time_point close_by_{};
  int flushing_ = 0;
  std::thread thread_;
};

}  // namespace service::flow::journal
