// Counting the jobs of one benchmark run: how many finished, how many failed, and the latency from
// activation (the job's lock start at the gateway) to the finishing command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/init/zeebe/zeebe.h"

namespace tabfill::bench {

class JobTally {
 public:
  // lock_ms is the activation timeout the jobs were activated with; on_progress (optional) runs
  // every 200 finished jobs, under the tally's lock.
  JobTally(int expected, int64_t lock_ms, std::function<void()> on_progress = nullptr);

  void Finished(int64_t job_deadline_ms, bool ok);
  // Waits until every expected job finished or the limit passed; true when all finished.
  bool Wait(std::chrono::seconds limit);
  bool AllDone();
  int Failed();

  // Sets jobs_per_s (per iteration), p50_ms, p99_ms and failed.
  void Report(benchmark::State& state);

 private:
  const int expected_;
  const int64_t lock_ms_;
  std::function<void()> on_progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> latency_ms_;
  int done_ = 0, failed_ = 0;
};

// A job client that tells the tally about each complete (ok when accepted) and fail command.
class RecordingJobClient : public service::zeebe::JobClient {
 public:
  RecordingJobClient(service::zeebe::JobClient& inner, JobTally& tally, const service::zeebe::Job& job)
      : inner_(inner), tally_(tally), job_(job) {}
  service::zeebe::CommandStatus CompleteJob(const service::Context& ctx, int64_t key,
                                            const std::string& variables) override;
  service::zeebe::CommandStatus FailJob(const service::Context& ctx, int64_t key, int32_t retries,
                                        const std::string& message) override;
  std::string Describe() const override { return inner_.Describe(); }

 private:
  service::zeebe::JobClient& inner_;
  JobTally& tally_;
  const service::zeebe::Job& job_;
};

}  // namespace tabfill::bench
