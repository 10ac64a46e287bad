/*
 * A RecordingJobClient stands between a job handler and the real client: it forwards each command
 * and books the outcome in the shared JobTally. The benchmark's own thread blocks in Wait until
 * the expected count is reached, then calls Report to turn the samples into counters. One mutex
 * guards counts and samples, so jobs may finish on several threads at once.
 */
#include "bench/common/job_tally.h"

#include <algorithm>

namespace tabfill::bench {

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

JobTally::JobTally(int expected, int64_t lock_ms, std::function<void()> on_progress)
    : expected_(expected), lock_ms_(lock_ms), on_progress_(std::move(on_progress)) {
  latency_ms_.reserve(static_cast<size_t>(expected));
}

void JobTally::Finished(int64_t job_deadline_ms, bool ok) {
  // Deadline minus lock time is the moment of activation: with a deadline of 70000 and a lock of
  // 60000 the job started at 10000, so finishing at 10250 gives 250 ms.
  int64_t latency = WallMs() - (job_deadline_ms - lock_ms_);
  std::lock_guard lk(mu_);
  if (ok)
    latency_ms_.push_back(latency);
  else
    ++failed_;
  ++done_;
  if (done_ % 200 == 0 && on_progress_) on_progress_();
  if (done_ == expected_) cv_.notify_all();
}

bool JobTally::Wait(std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return done_ >= expected_; });
}

bool JobTally::AllDone() {
  std::lock_guard lk(mu_);
  return done_ >= expected_;
}

int JobTally::Failed() {
  std::lock_guard lk(mu_);
  return failed_;
}

void JobTally::Report(benchmark::State& state) {
  std::lock_guard lk(mu_);
  std::sort(latency_ms_.begin(), latency_ms_.end());
  auto at = [&](double q) {
    // The index is truncated: with 200 sorted samples p99 reads index 0.99 * 199, that is 197.
    // Without samples the result is 0.
    return latency_ms_.empty() ? 0.0
                               : static_cast<double>(latency_ms_[static_cast<size_t>(q * (latency_ms_.size() - 1))]);
  };
  state.counters["jobs_per_s"] = benchmark::Counter(expected_, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["failed"] = failed_;
}

service::zeebe::CommandStatus RecordingJobClient::CompleteJob(const service::Context& ctx, int64_t key,
                                                              const std::string& variables) {
  auto st = inner_.CompleteJob(ctx, key, variables);
  tally_.Finished(job_.deadline, st.has_value());
  return st;
}

service::zeebe::CommandStatus RecordingJobClient::FailJob(const service::Context& ctx, int64_t key, int32_t retries,
                                                          const std::string& message) {
  tally_.Finished(job_.deadline, false);
  return inner_.FailJob(ctx, key, retries, message);
}

}  // namespace tabfill::bench
