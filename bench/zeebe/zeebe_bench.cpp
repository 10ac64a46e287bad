// Jobs per second through the worker and the job envelope against the gateway stand-in, and the
// ceiling of the same run: a minimal client that only activates and completes, 4 threads, no envelope.
// Latency is from activation (the job's lock start at the gateway) to the accepted complete command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "bench/common/bench_main.h"
#include "bench/common/job_tally.h"
#include "bench/common/process_cpu.h"
#include "bench/common/quiet_output.h"
#include "service/flow/job/flow.h"
#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/init/zeebe/runtime.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/integration/zeebe/standin.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::bench;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

// Used for the jobs created, the tally's target and the per-job division, which must agree.
constexpr int kJobs = 4000;
// Five minutes in milliseconds. The minimal client requests this lock and the tally receives the
// same number, so a job's deadline minus it gives the lock start.
constexpr int64_t kLockMs = 300000;

// Created on first use by Gateway(), shared by both benchmarks and released by the callback in
// main.
std::unique_ptr<GatewayStandin> gateway;

GatewayStandin& Gateway() {
  if (!gateway) {
    ::setenv("TABFILL_BINARY_DIR", TABFILL_BUILD_DIR, 0);
    gateway = std::make_unique<GatewayStandin>();
  }
  return *gateway;
}

// The config header is JSON holding another JSON document as a string, hence the escaped quotes.
// Its ${t} and ${n} placeholders carry the names of the variables t and n below.
GatewayStandin::JobSpec BenchJobs(const std::string& type) {
  return {
      .type = type,
      .custom_headers = R"({"config":"{\"table\":{\"id\":\"${t}\",\"name\":\"orders\"},\"data\":{\"n\":\"${n}\"}}"})",
      .variables = R"({"#project":"p1","t":"T1","n":7,"note":"hello"})",
      .element_id = "task",
      .bpmn_process_id = "bench",
      .retries = 3,
      .count = kJobs};
}

// The counter is shared by all prefixes, so a first call may give "minimal-1" and the next
// "envelope-2". A fresh type per iteration keeps leftover jobs of one run out of the next.
std::string NextType(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(++n);
}

void BM_WorkerWithEnvelope(benchmark::State& state) {
  auto& gw = Gateway();
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(gw.Address(), true);
  if (!made) {
    state.SkipWithError("client");
    return;
  }
  auto client = made->client;
  // Does no I/O and returns a fixed id, so the handler adds little to the measured cost of the
  // envelope. The table id it reads comes from the config header of BenchJobs.
  service::flow::Handler handler = [](const std::string& project,
                                      const Document& settings) -> service::errors::Result<std::optional<Document>> {
    return Document{{"id", "5f0c1a2b3c4d5e6f7a8b9c0d"}, {"project", project}, {"table", settings["table"]["id"]}};
  };
  for (auto _ : state) {
    state.PauseTiming();
    const std::string type = NextType("envelope");
    // The whole backlog exists before the worker opens, so creating jobs is not part of the
    // measured time.
    gw.CreateJobs(BenchJobs(type));
    // Declared before the worker because the job callback holds it by reference; it has to outlive
    // every callback.
    JobTally tally(kJobs, kLockMs);
    QuietOutput quiet;
    state.ResumeTiming();
    auto worker = client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
      // Wraps the client for this one job, so that what RunJob sends passes through the recorder
      // and reaches the tally.
      RecordingJobClient recording(jobs, tally, job);
      service::flow::RunJob(recording, job, nullptr, [&](const Context&) { return handler; });
    });
    tally.Wait(300s);
    state.PauseTiming();
    // Closed with the timer paused, so shutdown is not counted, and before the report reads the
    // tally.
    worker->Close();
    tally.Report(state);
    state.ResumeTiming();
  }
}

// Counters beside jobs/s: the CPU per job of this client and of the gateway stand-in, and how many
// cores the two kept busy.
void BM_MinimalClient(benchmark::State& state) {
  auto& gw = Gateway();
  auto channel = grpc::CreateChannel(gw.Address(), grpc::InsecureChannelCredentials());
  auto stub = gateway_protocol::Gateway::NewStub(channel);
  PeerCpu gateway_cpu(gw.GrpcPort());
  double own_ms = 0, gateway_ms = 0, wall_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string type = NextType("minimal");
    gw.CreateJobs(BenchJobs(type));
    JobTally tally(kJobs, kLockMs);
    // CPU readings and the clock are taken next to each other so that cores_busy divides CPU time
    // and wall time over the same span.
    const double own_before = OwnCpuMs();
    const double gateway_before = gateway_cpu.Ms();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Captures by reference; this holds because the threads are joined before the type and the
      // tally leave scope. One stub serves all four, as gRPC stubs may be shared between threads.
      threads.emplace_back([&] {
        for (;;) {
          if (tally.AllDone()) return;
          gateway_protocol::ActivateJobsRequest req;
          req.set_type(type);
          req.set_worker("minimal");
          req.set_timeout(kLockMs);
          req.set_maxjobstoactivate(32);
          // An empty poll is asked to end after 200 ms, which brings the thread back to the
          // AllDone check. The 5 s client deadline is longer, so it acts only as a backstop.
          req.set_requesttimeout(200);
          grpc::ClientContext rpc;
          rpc.set_deadline(std::chrono::system_clock::now() + 5s);
          auto reader = stub->ActivateJobs(&rpc, req);
          gateway_protocol::ActivateJobsResponse resp;
          std::vector<gateway_protocol::ActivatedJob> jobs;
          // Finish may be called only once the stream is drained. Its status is dropped: a failed
          // activation just yields fewer or no jobs, and the loop polls again.
          while (reader->Read(&resp)) {
            for (auto& j : resp.jobs()) jobs.push_back(j);
          }
          (void)reader->Finish();
          for (auto& j : jobs) {
            gateway_protocol::CompleteJobRequest c;
            c.set_jobkey(j.key());
            c.set_variables(j.variables());
            gateway_protocol::CompleteJobResponse cr;
            // A ClientContext serves a single call, so each completion makes its own.
            grpc::ClientContext crpc;
            crpc.set_deadline(std::chrono::system_clock::now() + 5s);
            tally.Finished(j.deadline(), stub->CompleteJob(&crpc, c, &cr).ok());
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    own_ms += OwnCpuMs() - own_before;
    gateway_ms += gateway_cpu.Ms() - gateway_before;
    tally.Report(state);
    state.ResumeTiming();
  }
  // With one iteration this is 4000, so 2000 ms of CPU would show as 0.5 ms per job.
  const double jobs = static_cast<double>(state.iterations()) * kJobs;
  state.counters["cpu_ms_per_job"] = own_ms / jobs;
  // When the gateway process was not found, both counters are left out instead of showing a false
  // zero.
  if (gateway_cpu.Found()) {
    state.counters["gateway_cpu_ms_per_job"] = gateway_ms / jobs;
    // For example, 3000 ms here plus 5000 ms in the gateway over 4 s of wall time gives 2 cores.
    state.counters["cores_busy"] = wall_s > 0 ? (own_ms + gateway_ms) / 1e3 / wall_s : 0;
  }
}

// Interleaved so that both see the same machine state.
BENCHMARK(BM_MinimalClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
// One iteration is already 4000 jobs, so the spread comes from repetitions. Real time is used
// because the work runs on other threads than the one being timed.
BENCHMARK(BM_WorkerWithEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

// Resetting an empty pointer does nothing, so the callback also holds when no benchmark created
// the gateway.
int main(int argc, char** argv) {
  return tabfill::bench::RunBenchmarks(argc, argv, [] { gateway.reset(); });  // stops the stand-in
}
