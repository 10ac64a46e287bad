#pragma once
// Answers /readyz on a thread of its own ("tf-metrics-rdy"), so that a slow key-value store holds up
// no other path. The requests waiting when a ping starts share that ping's answer.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/metrics/listener.h"

namespace service::metrics {

class Readiness {
 public:
  ~Readiness();
  // `kv_ping`: true when the key-value store answered; none counts as answered.
  static errors::Result<std::unique_ptr<Readiness>> Start(std::function<bool()> kv_ping);
  // Answers through `reply` after a ping begun after this call.
  void Ask(Reply reply);
  // The answer now, with the latest ping's outcome instead of a new one (not ready before the first).
  http::Response Now() const;
  void Stop();

 private:
  Readiness() = default;
  void Loop();

  std::function<bool()> kv_ping_;
  std::atomic<int> last_kv_{-1};  // the latest ping: -1 none yet, 0 failed, 1 answered
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Reply> waiting_;  // bounded by the listener's connections: abandoned ones are dropped
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace service::metrics
