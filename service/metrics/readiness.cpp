/*
 * Gathers readiness probes and answers them in batches from one thread. Ask queues a reply under
 * mu_; Loop takes the whole queue, pings with mu_ released and sends one response to the batch.
 * The ping's outcome also goes into last_kv_, an atomic that Now reads without the lock or a new
 * ping.
 */
#include "service/metrics/readiness.h"

#include <system_error>

#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::metrics {

namespace {

http::Response Answer(const std::string& why) {
  return {.status = why.empty() ? 200 : 503,
          .content_type = "text/plain; charset=utf-8",
          .body = why.empty() ? "ready\n" : "not ready: " + why + "\n"};
}

}  // namespace

errors::Result<std::unique_ptr<Readiness>> Readiness::Start(std::function<bool()> kv_ping) {
  auto r = std::unique_ptr<Readiness>(new Readiness());
  r->kv_ping_ = std::move(kv_ping);
  try {
    // The raw pointer holds because the object stays on the heap and Stop joins the thread before
    // it is destroyed. kv_ping_ is set earlier since Loop reads it without mu_.
    r->thread_ = std::thread([p = r.get()] { p->Loop(); });
  } catch (const std::system_error& e) {
    return errors::Fail(formatx::Sprintf("start the readiness thread: %s", e.what()));
  }
  return r;
}

http::Response Readiness::Now() const {
  const int kv = last_kv_.load();
  if (kv < 0) return Answer("the endpoint is at its connection bound");
  return Answer(NotReadyReason(kv == 1));
}

void Readiness::Ask(Reply reply) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  // Requests whose connection closed while a slow ping ran are dropped, not gathered without end.
  std::erase_if(waiting_, [](const Reply& r) { return r.Abandoned(); });
  waiting_.push_back(std::move(reply));
  wake_.notify_one();
}

void Readiness::Loop() {
  util::SetCurrentThreadName("tf-metrics-rdy");
  std::unique_lock lk(mu_);
  while (true) {
    wake_.wait(lk, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::vector<Reply> batch;
    batch.swap(waiting_);
    lk.unlock();
    bool kv = true;
    if (kv_ping_) {
      try {
        kv = kv_ping_();
      } catch (...) {
        // An exception leaving the thread's function would end the process, so a throwing ping
        // counts as failed.
        kv = false;
      }
    }
    last_kv_ = kv ? 1 : 0;
    const http::Response response = Answer(NotReadyReason(kv));
    for (const Reply& r : batch) r.Send(response);
    lk.lock();
  }
}

void Readiness::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so Loop cannot miss it between testing its condition and going to sleep.
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Readiness::~Readiness() { Stop(); }

}  // namespace service::metrics
