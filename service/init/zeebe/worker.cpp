#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "service/init/zeebe/client_impl.h"
#include "service/logger/logger.h"
#include "service/util/thread/thread.h"

namespace service::zeebe {

Backoff::Backoff(BackoffOptions options, uint64_t seed)
    : options_(options),
      state_(seed ? seed : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1) {}

std::chrono::milliseconds Backoff::Next() {
  double base = static_cast<double>(options_.initial.count()) * std::pow(options_.multiplier, failures_);
  base = std::min(base, static_cast<double>(options_.max.count()));
  if (base < static_cast<double>(options_.max.count())) ++failures_;
  // xorshift64 for the jitter
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  double unit = static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53);  // [0, 1)
  double d = base * (1.0 + options_.jitter * (2.0 * unit - 1.0));
  d = std::clamp(d, 1.0, static_cast<double>(options_.max.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(d));
}

struct WorkerCore {
  std::shared_ptr<ClientImpl> client;
  std::string type;
  JobHandler handler;
  WorkerOptions options;

  mutable std::mutex mu;
  std::condition_variable poll_cv;  // a job finished, or closing
  std::condition_variable jobs_cv;  // a job queued, or closing
  std::deque<ActivatedJob> queue;
  int handling = 0;
  uint64_t finished = 0;
  bool closing = false;
  bool joined = false;
  grpc::ClientContext* active_call = nullptr;
  WorkerStats stats;

  std::thread poller;
  std::vector<std::thread> handlers;
  std::mutex join_mu;

  int InHandLocked() const { return static_cast<int>(queue.size()) + handling; }
  void PollLoop();
  void HandlerLoop();
  // One activation; jobs are queued as the stream delivers them. False on a failed call.
  bool Activate(int max_jobs, std::string& error);
};

bool WorkerCore::Activate(int max_jobs, std::string& error) {
  gateway_protocol::ActivateJobsRequest req;
  req.set_type(type);
  req.set_worker(options.name);
  req.set_timeout(options.timeout.count());
  req.set_maxjobstoactivate(max_jobs);
  req.set_requesttimeout(options.request_timeout.count());

  grpc::ClientContext rpc;
  rpc.set_deadline(std::chrono::system_clock::now() + options.rpc_timeout);
  {
    std::lock_guard lk(mu);
    if (closing) return true;
    active_call = &rpc;
    ++stats.activate_requests;
  }
  auto reader = client->stub->ActivateJobs(&rpc, req);
  gateway_protocol::ActivateJobsResponse resp;
  while (reader->Read(&resp)) {
    std::lock_guard lk(mu);
    for (auto& job : *resp.mutable_jobs()) queue.push_back(std::move(job));
    stats.jobs_activated += resp.jobs_size();
    if (resp.jobs_size() > 0) jobs_cv.notify_all();
  }
  grpc::Status status = reader->Finish();
  std::lock_guard lk(mu);
  active_call = nullptr;
  if (status.ok() || closing) return true;
  ++stats.activation_failures;
  error = StatusText(status);
  return false;
}

void WorkerCore::PollLoop() {
  service::util::SetCurrentThreadName("tf-zb-poll");
  Backoff backoff(options.backoff);
  const int threshold =
      static_cast<int>(std::lround(static_cast<double>(options.max_jobs_active) * options.poll_threshold));
  std::unique_lock lk(mu);
  while (!closing) {
    int in_hand = InHandLocked();
    if (in_hand <= threshold && in_hand < options.max_jobs_active) {
      lk.unlock();
      std::string error;
      bool ok = Activate(options.max_jobs_active - in_hand, error);
      lk.lock();
      if (closing) break;
      if (!ok) {
        auto delay = backoff.Next();
        lk.unlock();
        WriteStderr(fmt::format("zeebe: activate jobs of type \"{}\" failed: {}; retrying in {} ms", type, error,
                                delay.count()));
        lk.lock();
        poll_cv.wait_for(lk, delay, [&] { return closing; });
        continue;
      }
      backoff.Reset();
    }
    uint64_t seen = finished;
    poll_cv.wait_for(lk, options.poll_interval, [&] { return closing || finished != seen; });
  }
}

void WorkerCore::HandlerLoop() {
  service::util::SetCurrentThreadName("tf-zb-job");
  std::unique_lock lk(mu);
  for (;;) {
    jobs_cv.wait(lk, [&] { return closing || !queue.empty(); });
    if (closing) return;
    ActivatedJob job = std::move(queue.front());
    queue.pop_front();
    ++handling;
    lk.unlock();
    try {
      handler(*client, job);
    } catch (const std::exception& e) {
      logger::Errorf("zeebe: handler of job {} threw: {}", job.key(), e.what());
    } catch (...) {
      logger::Errorf("zeebe: handler of job {} threw", job.key());
    }
    lk.lock();
    --handling;
    ++finished;
    ++stats.jobs_handled;
    poll_cv.notify_all();
  }
}

std::shared_ptr<WorkerCore> StartWorker(std::shared_ptr<ClientImpl> client, std::string type, JobHandler handler,
                                        WorkerOptions options) {
  auto core = std::make_shared<WorkerCore>();
  core->client = std::move(client);
  core->type = std::move(type);
  core->handler = std::move(handler);
  options.max_jobs_active = std::max(1, options.max_jobs_active);
  options.concurrency = std::max(1, options.concurrency);
  core->options = std::move(options);
  WorkerCore* c = core.get();
  for (int i = 0; i < c->options.concurrency; ++i) c->handlers.emplace_back([c] { c->HandlerLoop(); });
  c->poller = std::thread([c] { c->PollLoop(); });
  return core;
}

void CloseWorker(WorkerCore& core) {
  std::lock_guard join_lk(core.join_mu);
  {
    std::lock_guard lk(core.mu);
    if (core.joined) return;
    core.closing = true;
    if (core.active_call) core.active_call->TryCancel();
    core.stats.jobs_left_queued += static_cast<int64_t>(core.queue.size());
    core.queue.clear();
    core.poll_cv.notify_all();
    core.jobs_cv.notify_all();
  }
  core.poller.join();
  for (auto& t : core.handlers) t.join();
  std::lock_guard lk(core.mu);
  core.joined = true;
}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Close() { CloseWorker(*core_); }

WorkerStats JobWorker::Stats() const {
  std::lock_guard lk(core_->mu);
  return core_->stats;
}

int JobWorker::InHand() const {
  std::lock_guard lk(core_->mu);
  return core_->InHandLocked();
}

}  // namespace service::zeebe
