#include "service/flow/journal/remover.h"

#include <algorithm>
#include <string>
#include <vector>

#include "service/util/thread/thread.h"

namespace service::flow::journal {

Remover::Remover(std::shared_ptr<Journal> journal, size_t capacity)
    : journal_(std::move(journal)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] {
    util::SetCurrentThreadName("tf-journal-del");
    Loop();
  });
}

Remover::~Remover() { Close(); }

void Remover::Remove(Held entry) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && queue_.size() < capacity_) {
      queue_.push_back(std::move(entry));
      // The thread waits for a first entry, then for a full batch: waking it for every entry in
      // between would cost a switch per job.
      if (queue_.size() == 1 || queue_.size() >= kBatch) cv_.notify_one();
      return;
    }
  }
  Send({std::move(entry)}, Context::SteadyClock::now() + kOperationTimeout);
}

void Remover::Close() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) close_by_ = Context::SteadyClock::now() + kOperationTimeout;
    closed_ = true;
    cv_.notify_all();
  }
  std::lock_guard join(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Remover::Flush() {
  std::unique_lock lk(mu_);
  ++flushing_;
  cv_.notify_all();
  idle_.wait(lk, [&] { return (queue_.empty() && sending_ == 0) || stopped_; });
  --flushing_;
}

size_t Remover::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size() + sending_;
}

void Remover::Loop() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    // A moment for more to gather: one exchange then carries the removals of many jobs.
    cv_.wait_for(lk, kLinger, [&] { return closed_ || flushing_ > 0 || queue_.size() >= kBatch; });
    if (queue_.empty()) {  // closed, and everything sent
      stopped_ = true;
      idle_.notify_all();
      return;
    }
    // At stop the whole flush has one operation's time: a store that does not answer holds no stop.
    auto by = Context::SteadyClock::now() + kOperationTimeout;
    if (closed_) {
      if (Context::SteadyClock::now() >= close_by_) {
        ReportFailure(errors::Error(std::to_string(queue_.size()) + " journal removals left unsent at stop"));
        queue_.clear();
        continue;
      }
      by = std::min(by, close_by_);
    }
    std::vector<Held> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    sending_ = batch.size();
    lk.unlock();
    Send(batch, by);
    lk.lock();
    sending_ = 0;
    if (queue_.empty()) idle_.notify_all();
  }
}

void Remover::Send(const std::vector<Held>& batch, Context::SteadyClock::time_point by) {
  auto removed = journal_->Remove(Context::Background().WithDeadline(by), batch);
  // An entry whose removal failed ends with its time to live; its job is complete and never read it again.
  if (!removed) return ReportFailure(removed.error());
  ReportSuccess();
}

}  // namespace service::flow::journal
