// Jobs per second through the worker and the job envelope against the gateway stand-in, and the
// ceiling of the same run: a minimal client that only activates and completes, 4 threads, no envelope.
// Latency is from activation (the job's lock start at the gateway) to the accepted complete command.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "service/flow/job/flow.h"
#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/integration/zeebe/standin.h"

namespace {

using service::Context;
using service::Document;
using service::zeebe::ActivatedJob;
using service::zeebe::CommandStatus;
using service::zeebe::JobClient;
using tabfill::testing::GatewayStandin;
using namespace std::chrono_literals;

constexpr int kJobs = 4000;
constexpr int64_t kLockMs = 300000;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<GatewayStandin> gateway;

GatewayStandin& Gateway() {
  if (!gateway) {
    ::setenv("TABFILL_BINARY_DIR", TABFILL_BUILD_DIR, 0);
    gateway = std::make_unique<GatewayStandin>();
  }
  return *gateway;
}

GatewayStandin::JobSpec BenchJobs(const std::string& type) {
  return {.type = type,
          .custom_headers = R"({"config":"{\"table\":{\"id\":\"${t}\",\"name\":\"orders\"},\"data\":{\"n\":\"${n}\"}}"})",
          .variables = R"({"#project":"p1","t":"T1","n":7,"note":"hello"})",
          .element_id = "task",
          .bpmn_process_id = "bench",
          .retries = 3,
          .count = kJobs};
}

// Counts accepted completions and their latency.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> latency_ms;
  int done = 0;

  void Completed(int64_t deadline) {
    int64_t l = WallMs() - (deadline - kLockMs);
    std::lock_guard lk(mu);
    latency_ms.push_back(l);
    if (++done == kJobs) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 300s, [&] { return done >= kJobs; });
  }
  void Report(benchmark::State& state) {
    std::sort(latency_ms.begin(), latency_ms.end());
    auto at = [&](double q) {
      return latency_ms.empty() ? 0.0
                                : static_cast<double>(latency_ms[static_cast<size_t>(q * (latency_ms.size() - 1))]);
    };
    state.counters["jobs_per_s"] = benchmark::Counter(kJobs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
};

// Records completions of the jobs passing through it.
class Recording : public JobClient {
 public:
  Recording(JobClient& inner, Tally& tally, const ActivatedJob& job) : inner_(inner), tally_(tally), job_(job) {}
  CommandStatus CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override {
    auto st = inner_.CompleteJob(ctx, key, variables);
    if (st) tally_.Completed(job_.deadline());
    return st;
  }
  CommandStatus FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message) override {
    return inner_.FailJob(ctx, key, retries, message);
  }
  std::string Describe() const override { return inner_.Describe(); }

 private:
  JobClient& inner_;
  Tally& tally_;
  const ActivatedJob& job_;
};

// The diagnostic lines are written as usual, to /dev/null instead of the terminal.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

std::string NextType(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(++n);
}

void BM_WorkerWithEnvelope(benchmark::State& state) {
  auto& gw = Gateway();
  auto made = service::zeebe::NewZeebe(gw.Address(), true);
  if (!made) {
    state.SkipWithError("client");
    return;
  }
  auto client = made->first;
  service::flow::Handler handler = [](const std::string& project, const Document& settings)
      -> service::errors::Result<std::optional<Document>> {
    return Document{{"id", "5f0c1a2b3c4d5e6f7a8b9c0d"}, {"project", project}, {"table", settings["table"]["id"]}};
  };
  Tally* last = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string type = NextType("envelope");
    gw.CreateJobs(BenchJobs(type));
    auto tally = std::make_unique<Tally>();
    tally->latency_ms.reserve(kJobs);
    QuietStderr quiet;
    state.ResumeTiming();
    auto worker = client->NewJobWorker(type, [&, t = tally.get()](JobClient& jobs, const ActivatedJob& job) {
      Recording recording(jobs, *t, job);
      service::flow::handleJob(recording, job, nullptr, [&](const Context&) { return handler; });
    });
    tally->Wait();
    state.PauseTiming();
    worker->Close();
    tally->Report(state);
    last = tally.release();
    delete last;
    state.ResumeTiming();
  }
}

void BM_MinimalClient(benchmark::State& state) {
  auto& gw = Gateway();
  auto channel = grpc::CreateChannel(gw.Address(), grpc::InsecureChannelCredentials());
  auto stub = gateway_protocol::Gateway::NewStub(channel);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string type = NextType("minimal");
    gw.CreateJobs(BenchJobs(type));
    Tally tally;
    tally.latency_ms.reserve(kJobs);
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (;;) {
          {
            std::lock_guard lk(tally.mu);
            if (tally.done >= kJobs) return;
          }
          gateway_protocol::ActivateJobsRequest req;
          req.set_type(type);
          req.set_worker("minimal");
          req.set_timeout(kLockMs);
          req.set_maxjobstoactivate(32);
          req.set_requesttimeout(200);
          grpc::ClientContext rpc;
          rpc.set_deadline(std::chrono::system_clock::now() + 5s);
          auto reader = stub->ActivateJobs(&rpc, req);
          gateway_protocol::ActivateJobsResponse resp;
          std::vector<ActivatedJob> jobs;
          while (reader->Read(&resp)) {
            for (auto& j : resp.jobs()) jobs.push_back(j);
          }
          (void)reader->Finish();
          for (auto& j : jobs) {
            gateway_protocol::CompleteJobRequest c;
            c.set_jobkey(j.key());
            c.set_variables(j.variables());
            gateway_protocol::CompleteJobResponse cr;
            grpc::ClientContext crpc;
            crpc.set_deadline(std::chrono::system_clock::now() + 5s);
            if (stub->CompleteJob(&crpc, c, &cr).ok()) tally.Completed(j.deadline());
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    tally.Report(state);
    state.ResumeTiming();
  }
}

// Interleaved so that both see the same machine state.
BENCHMARK(BM_MinimalClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_WorkerWithEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gateway.reset();  // stops the stand-in
  return 0;
}
