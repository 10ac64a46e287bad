// Jobs per second and activation-to-completion latency through the whole business path: the job
// worker, the envelope, resolution, the column map (Redis, document store), record assembly and the
// store request to the API stand-in. Three job kinds: plain data with a date column, templates, and
// one script. Needs the stack (TABFILL_STACK_ENV) for Redis and the document store. Resident memory
// of this process is reported idle and under load.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "bench/common/job_tally.h"
#include "bench/common/process_cpu.h"
#include "bench/common/quiet_output.h"
#include "internal/app/bll/tabfill.h"
#include "service/flow/journal/journal.h"
#include "service/flow/journal/remover.h"
#include "service/flow/script.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/runtime.h"
#include "service/metrics/metrics.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::bench;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

// Jobs per burst; BENCH_SERVICE_JOBS overrides (shorter runs under a profiler).
const int kJobs = [] {
  const char* n = std::getenv("BENCH_SERVICE_JOBS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 2000;
}();
constexpr int64_t kLockMs = 300000;
const char* kProject = "bench_service";

double RssMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Everything the business object needs, built once.
struct World {
  std::unique_ptr<tabfill::testing::GatewayStandin> gateway;
  std::unique_ptr<tabfill::testing::apistandin::Process> api_process;
  std::shared_ptr<tabfill::bll::Tabfill> business;
  tabfill::testing::RedisClient redis;
  tabfill::testing::MongoClient db;
  std::shared_ptr<service::zeebe::Client> zb;
  std::shared_ptr<service::api::Client> fresh_api, kept_api;  // API KeepAlive off (the default) and on
  double idle_rss = 0;
  // The servers each job calls, by counter name: their CPU per job is reported beside the service's.
  std::vector<std::pair<std::string, PeerCpu>> peers;
  std::string error;

  World() {
    ::setenv("TABFILL_BINARY_DIR", TABFILL_BUILD_DIR, 0);
    gateway = std::make_unique<tabfill::testing::GatewayStandin>();
    auto api = tabfill::testing::apistandin::Process::Start({"--record-limit", "100"});
    if (!api) {
      error = api.error().Message();
      return;
    }
    api_process = std::move(*api);
    tabfill::testing::apistandin::Control control(api_process->Addr());
    (void)control.AddToken("Bearer bench-token");

    redis = tabfill::testing::ConnectStackRedis();
    db = tabfill::testing::ConnectStackMongo();
    if (!redis || !db) {
      error = "store clients: " + (redis ? db.Error() : redis.Error());
      return;
    }
    auto ctx = Context::Background().WithTimeout(10s);
    (void)tabfill::testing::StoreApiToken(ctx, *redis.Get(), kProject, "bench-token");
    Document def = {{"id", "orders"},
                    {"name", "orders"},
                    {"schema",
                     {{"properties",
                       {{"p1", {{"type", "string"}, {"key", "day"}, {"format", "date"}}},
                        {"p2", {{"type", "object"}, {"key", "customer"}, {"relateTo", "User"}}}}}}}};
    (void)service::mongodb::DeleteByID(ctx, db->Database(kProject).Collection("table"), "orders");
    (void)service::mongodb::SaveOne(ctx, db->Database(kProject).Collection("table"), def);
    (void)redis->HDel(ctx, std::string(kProject) + "/table", {"orders"});

    service::zeebe::TuneRuntime();
    auto made = service::zeebe::NewZeebe(gateway->Address(), true);
    if (!made) {
      error = made.error().Message();
      return;
    }
    zb = made->client;
    auto model = std::make_shared<tabfill::model::Tabfill>();
    model->DB = db.Get();
    model->RedisDB = redis.Get();
    model->ZBClient = zb;
    business = std::make_shared<tabfill::bll::Tabfill>();
    business->TabfillModel = model;
    service::api::Config ac;
    ac.Host = api_process->Addr();
    ac.Timeout = 10;
    business->Worksheets = std::make_shared<tabfill::bll::CachedWorksheets>(redis.Get(), db.Get());
    fresh_api = service::api::NewClient(redis.Get(), ac);
    ac.KeepAlive = true;
    kept_api = service::api::NewClient(redis.Get(), ac);
    UseAPI(fresh_api);
    idle_rss = RssMb();
    auto port = [](const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); };
    const std::string redis_addr = tabfill::testing::StackValue("REDIS_ADDR").value_or(":0");
    for (auto& [name, listening] : std::vector<std::pair<std::string, int>>{
             {"gateway", gateway->GrpcPort()}, {"api", port(api_process->Addr())}, {"redis", port(redis_addr)}}) {
      peers.emplace_back(name, PeerCpu(listening));
    }
  }
  // The API client the business step and the envelope use.
  void UseAPI(const std::shared_ptr<service::api::Client>& api) {
    business->APIClient = api;
    business->Records = std::make_shared<tabfill::bll::APIRecordStore>(api);
  }
  ~World() {
    business.reset();
    if (zb) (void)zb->Close();
    redis.Release();
    db.Release();
  }
};

std::unique_ptr<World> world;

// The plain kind's throughput in its last burst, for the paced run that follows it.
double plain_jobs_per_s = 0;

World& TheWorld() {
  if (!world) world = std::make_unique<World>();
  return *world;
}

std::string NextType() {
  static int n = 0;
  return "bench-service-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

Document Settings(const Document& data) {
  return {{"name", "bench"}, {"table", {{"id", "orders"}, {"name", "orders"}}}, {"data", data}};
}

const Document& Variables() {
  static const Document variables = {{"#project", kProject},
                                     {"order",
                                      {{"no", "A-1"},
                                       {"when", "2021-03-04T08:09:10"},
                                       {"qty", 3},
                                       {"price", 2.5},
                                       {"customer", {{"id", "u1"}, {"name", "Li"}}}}}};
  return variables;
}

tabfill::testing::GatewayStandin::JobSpec Spec(const std::string& type, const Document& data, int count) {
  return {.type = type,
          .custom_headers = Document{{"config", Settings(data).dump()}}.dump(),
          .variables = Variables().dump(),
          .element_id = "task",
          .bpmn_process_id = "bench",
          .retries = 3,
          .count = count};
}

// A burst: kJobs created at once, then handled. Reports jobs/s, latency from activation, the process's
// CPU time per job and resident memory.
double RunKind(benchmark::State& state, const Document& data, bool keep_alive = false) {
  World& w = TheWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return 0;
  }
  w.UseAPI(keep_alive ? w.kept_api : w.fresh_api);
  double peak_rss = 0, cpu_ms = 0, wall_s = 0, switches = 0;
  std::vector<double> peer_ms(w.peers.size(), 0.0), peer_before(w.peers.size(), 0.0);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string type = NextType();
    w.gateway->CreateJobs(Spec(type, data, kJobs));
    JobTally tally(kJobs, kLockMs, [&peak_rss] { peak_rss = std::max(peak_rss, RssMb()); });
    QuietOutput quiet;
    const double cpu_before = OwnCpuMs();
    for (size_t i = 0; i < w.peers.size(); ++i) peer_before[i] = w.peers[i].second.Ms();
    const double switches_before = ReadOwnUsage().switches;
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto worker = w.zb->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
      RecordingJobClient recording(jobs, tally, job);
      w.business->handleJob(recording, job);
    });
    tally.Wait(300s);
    state.PauseTiming();
    cpu_ms += OwnCpuMs() - cpu_before;
    for (size_t i = 0; i < w.peers.size(); ++i) peer_ms[i] += w.peers[i].second.Ms() - peer_before[i];
    switches += ReadOwnUsage().switches - switches_before;
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worker->Close();
    tally.Report(state);
    state.ResumeTiming();
  }
  state.counters["rss_idle_mb"] = w.idle_rss;
  state.counters["rss_load_mb"] = peak_rss;
  state.counters["cpu_ms_per_job"] = cpu_ms / (static_cast<double>(state.iterations()) * kJobs);
  state.counters["switches_per_job"] = switches / (static_cast<double>(state.iterations()) * kJobs);
  // What the servers it calls spend beside it, and how many cores all of them kept busy.
  double peers_ms = 0;
  bool all_found = true;
  for (size_t i = 0; i < w.peers.size(); ++i) {
    all_found = all_found && w.peers[i].second.Found();
    peers_ms += peer_ms[i];
    if (w.peers[i].second.Found()) {
      state.counters[w.peers[i].first + "_cpu_ms_per_job"] =
          peer_ms[i] / (static_cast<double>(state.iterations()) * kJobs);
    }
  }
  if (all_found && wall_s > 0) {
    state.counters["peers_cpu_ms_per_job"] = peers_ms / (static_cast<double>(state.iterations()) * kJobs);
    state.counters["cores_busy"] = (cpu_ms + peers_ms) / 1e3 / wall_s;
  }
  w.UseAPI(w.fresh_api);
  return wall_s > 0 ? static_cast<double>(state.iterations()) * kJobs / wall_s : 0;
}

// Plain jobs arriving at half the throughput of the plain burst before it: the latency from activation
// to completion when the worker is not saturated. The argument is the spacing of the arrivals in ms:
// 10 creates them in batches every 10 ms (the last of a batch waits for those before it on the four
// threads), 1 spreads them about evenly.
void BM_PlainPacedHalf(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty() || plain_jobs_per_s <= 0) {
    state.SkipWithError(w.error.empty() ? "run BM_PlainWithDate first" : w.error.c_str());
    return;
  }
  const double rate = plain_jobs_per_s / 2;
  const int per_batch = std::max(1, static_cast<int>(rate * static_cast<double>(state.range(0)) / 1000));
  const auto every = std::chrono::duration<double>(per_batch / rate);
  const Document data = {{"day", "2021-03-04T08:09:10"}, {"qty", 3}, {"customer", {{"id", "u1"}, {"name", "Li"}}}};
  for (auto _ : state) {
    const std::string type = NextType();
    JobTally tally(kJobs, kLockMs);
    QuietOutput quiet;
    auto worker = w.zb->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
      RecordingJobClient recording(jobs, tally, job);
      w.business->handleJob(recording, job);
    });
    auto next = std::chrono::steady_clock::now();
    for (int made = 0; made < kJobs; made += per_batch) {
      std::this_thread::sleep_until(next);
      w.gateway->CreateJobs(Spec(type, data, std::min(per_batch, kJobs - made)));
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
    }
    tally.Wait(300s);
    worker->Close();
    tally.Report(state);
  }
  state.counters["offered_jobs_per_s"] = rate;
}

void BM_PlainWithDate(benchmark::State& state) {
  plain_jobs_per_s =
      RunKind(state, {{"day", "2021-03-04T08:09:10"}, {"qty", 3}, {"customer", {{"id", "u1"}, {"name", "Li"}}}});
}
// The plain kind with the API client keeping one connection per handler thread.
void BM_PlainKeepAlive(benchmark::State& state) {
  RunKind(state, {{"day", "2021-03-04T08:09:10"}, {"qty", 3}, {"customer", {{"id", "u1"}, {"name", "Li"}}}}, true);
}
void BM_Templates(benchmark::State& state) {
  RunKind(
      state,
      {{"day", "${order.when}"}, {"qty", "${order.qty}"}, {"label", "order {{order.no}} for ${order.customer.name}"}});
}
void BM_OneScript(benchmark::State& state) {
  RunKind(state, {{"due", "<js>moment(${order.when}).add(7, 'days').format('YYYY-MM-DD')</js>"}});
}

// The same with hot script functions kept in the interpreter (Script.InterpretOnly).
void BM_OneScriptInterpretOnly(benchmark::State& state) {
  const bool configured = service::flow::ScriptInterpretOnly();
  service::flow::SetScriptInterpretOnly(true);
  BM_OneScript(state);
  service::flow::SetScriptInterpretOnly(configured);
}

// One burst of kJobs plain-data jobs through the business object, for the side-by-side rows. Returns its
// wall time in seconds.
double PlainBurst(World& w) {
  static const Document settings = {
      {"name", "bench"},
      {"table", {{"id", "orders"}, {"name", "orders"}}},
      {"data", {{"day", "2021-03-04T08:09:10"}, {"qty", 3}, {"customer", {{"id", "u1"}, {"name", "Li"}}}}}};
  static const Document variables = {{"#project", kProject}};
  const std::string type = NextType();
  w.gateway->CreateJobs({.type = type,
                         .custom_headers = Document{{"config", settings.dump()}}.dump(),
                         .variables = variables.dump(),
                         .element_id = "task",
                         .bpmn_process_id = "bench",
                         .retries = 3,
                         .count = kJobs});
  JobTally tally(kJobs, kLockMs);
  QuietOutput quiet;
  auto started = std::chrono::steady_clock::now();
  auto worker = w.zb->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    RecordingJobClient recording(jobs, tally, job);
    w.business->handleJob(recording, job);
  });
  tally.Wait(300s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  worker->Close();
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The plain-data job with metrics recording off and on, alternating in the same run so that both
// see the same machine. Counters: median jobs/s of each, their spread, and the cost in percent.
void BM_PlainMetricsOffOn(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  constexpr int kRounds = 6;  // per setting
  std::vector<double> rate[2];
  for (auto _ : state) {
    for (int round = 0; round < 2 * kRounds; ++round) {
      const bool on = round % 2 == 1;
      service::metrics::Enable(on);
      rate[on].push_back(kJobs / PlainBurst(w));
    }
  }
  service::metrics::Enable(false);
  double off = Median(rate[0]), on = Median(rate[1]);
  state.counters["jobs_per_s_off"] = off;
  state.counters["jobs_per_s_on"] = on;
  state.counters["off_min"] = *std::min_element(rate[0].begin(), rate[0].end());
  state.counters["off_max"] = *std::max_element(rate[0].begin(), rate[0].end());
  state.counters["on_min"] = *std::min_element(rate[1].begin(), rate[1].end());
  state.counters["on_max"] = *std::max_element(rate[1].begin(), rate[1].end());
  state.counters["cost_pct"] = off > 0 ? (1 - on / off) * 100 : 0;
}

// The plain-data job with the job journal off and on, alternating in the same run. Counters: median
// jobs/s, the service's CPU per job and Redis's CPU per job of each, and the differences.
void BM_PlainJournalOffOn(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  PeerCpu* redis_cpu = nullptr;
  for (auto& [name, cpu] : w.peers)
    if (name == "redis") redis_cpu = &cpu;
  constexpr int kRounds = 6;  // per setting
  std::vector<double> rate[2], cpu[2], redis[2];
  for (auto _ : state) {
    for (int round = 0; round < 2 * kRounds; ++round) {
      const bool on = round % 2 == 1;
      w.business->Journal = {};
      if (on) {
        auto journal = std::make_shared<service::flow::journal::RedisJournal>(w.redis.Get());
        w.business->Journal.journal = journal;
        w.business->Journal.ns = "bench";
        w.business->Journal.remover = std::make_shared<service::flow::journal::Remover>(journal);
      }
      const double cpu_before = OwnCpuMs();
      const double redis_before = redis_cpu ? redis_cpu->Ms() : 0;
      rate[on].push_back(kJobs / PlainBurst(w));
      // The removals queued off the jobs' path are sent before the costs are read.
      if (auto remover = w.business->Journal.remover) remover->Close();
      cpu[on].push_back((OwnCpuMs() - cpu_before) / kJobs);
      if (redis_cpu) redis[on].push_back((redis_cpu->Ms() - redis_before) / kJobs);
    }
  }
  w.business->Journal = {};
  state.counters["jobs_per_s_off"] = Median(rate[0]);
  state.counters["jobs_per_s_on"] = Median(rate[1]);
  state.counters["cpu_ms_per_job_off"] = Median(cpu[0]);
  state.counters["cpu_ms_per_job_on"] = Median(cpu[1]);
  state.counters["cpu_ms_per_job_added"] = Median(cpu[1]) - Median(cpu[0]);
  if (redis_cpu && redis_cpu->Found()) {
    state.counters["redis_cpu_ms_per_job_off"] = Median(redis[0]);
    state.counters["redis_cpu_ms_per_job_on"] = Median(redis[1]);
  }
}

// ---- polling against the job stream, alternating in the same run ----

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The plain-data job's settings and its variables, stamped with the time the jobs were created.
tabfill::testing::GatewayStandin::JobSpec PlainSpec(const std::string& type, int count, int64_t created_ms) {
  static const std::string headers = Document{
      {"config", Settings({{"day", "2021-03-04T08:09:10"}, {"qty", 3}, {"customer", {{"id", "u1"}, {"name", "Li"}}}})
                     .dump()}}.dump();
  return {.type = type,
          .custom_headers = headers,
          .variables = Document{{"#project", kProject}, {"createdMs", created_ms}}.dump(),
          .element_id = "task",
          .bpmn_process_id = "bench",
          .retries = 3,
          .count = count};
}

WorkerOptions Mode(bool stream) {
  WorkerOptions o;
  o.stream = stream;
  return o;
}

// A burst of kJobs plain jobs, polled or streamed: its wall time in seconds.
double ModeBurst(World& w, bool stream) {
  const std::string type = NextType();
  w.gateway->CreateJobs(PlainSpec(type, kJobs, EpochMs()));
  JobTally tally(kJobs, kLockMs);
  QuietOutput quiet;
  auto started = std::chrono::steady_clock::now();
  auto worker = w.zb->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        RecordingJobClient recording(jobs, tally, job);
        w.business->handleJob(recording, job);
      },
      Mode(stream));
  tally.Wait(300s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  worker->Close();
  return seconds;
}

// kJobs plain jobs created at `rate` per second in batches `spacing_ms` apart; the tally's latency runs
// from each job's creation (not its activation) to its complete command.
// The q-quantile (milliseconds) of what a stage's series gained between two snapshots, interpolated
// within its bucket; -1 without observations.
double StageQuantileMs(const service::metrics::StageCounts& before, const service::metrics::StageCounts& after,
                       double q) {
  const auto& bounds = after.bounds;
  std::vector<double> gained(after.cumulative.size());
  for (size_t i = 0; i < gained.size(); ++i) {
    gained[i] = static_cast<double>(after.cumulative[i] - (i < before.cumulative.size() ? before.cumulative[i] : 0));
  }
  if (gained.empty() || gained.back() <= 0) return -1;
  const double want = q * gained.back();
  for (size_t i = 0; i < gained.size(); ++i) {
    if (gained[i] < want) continue;
    const double lo = i == 0 ? 0 : bounds[i - 1], below = i == 0 ? 0 : gained[i - 1];
    const double hi = i < bounds.size() ? bounds[i] : lo * 2;
    const double in = gained[i] - below;
    return 1000 * (in > 0 ? lo + (hi - lo) * (want - below) / in : hi);
  }
  return 1000 * bounds.back();
}

void ModePaced(World& w, bool stream, double rate, int spacing_ms, benchmark::State& state, const std::string& tag) {
  namespace m = service::metrics;
  // The stage histogram is read around the paced run (recording is on for it only), with the journal on
  // as the service runs it.
  m::Enable(true);
  auto journal = std::make_shared<service::flow::journal::RedisJournal>(w.redis.Get());
  w.business->Journal.journal = journal;
  w.business->Journal.ns = "bench";
  w.business->Journal.remover = std::make_shared<service::flow::journal::Remover>(journal);
  std::vector<m::StageCounts> before;
  for (int s = 0; s < m::kStages; ++s) before.push_back(m::StageSnapshot(static_cast<m::Stage>(s)));
  const int per_batch = std::max(1, static_cast<int>(rate * spacing_ms / 1000));
  const auto every = std::chrono::duration<double>(per_batch / rate);
  const std::string type = NextType();
  JobTally tally(kJobs, kLockMs);
  QuietOutput quiet;
  auto worker = w.zb->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        Job stamped = job;
        const auto at = job.variables.find("\"createdMs\":");
        if (at != std::string::npos) stamped.deadline = std::atoll(job.variables.c_str() + at + 12) + kLockMs;
        RecordingJobClient recording(jobs, tally, stamped);
        w.business->handleJob(recording, job);
      },
      Mode(stream));
  std::this_thread::sleep_for(300ms);  // the stream is open
  auto next = std::chrono::steady_clock::now();
  for (int made = 0; made < kJobs; made += per_batch) {
    std::this_thread::sleep_until(next);
    w.gateway->CreateJobs(PlainSpec(type, std::min(per_batch, kJobs - made), EpochMs()));
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
  }
  tally.Wait(300s);
  worker->Close();
  tally.Report(state);
  state.counters[tag + "_p50_ms"] = state.counters["p50_ms"];
  state.counters[tag + "_p99_ms"] = state.counters["p99_ms"];
  // Where the time went, from the stage histogram the operators see (bucket-interpolated).
  for (int s = 0; s < m::kStages; ++s) {
    const auto stage = static_cast<m::Stage>(s);
    const auto after = m::StageSnapshot(stage);
    const double p50 = StageQuantileMs(before[static_cast<size_t>(s)], after, 0.5);
    if (p50 < 0) continue;
    const std::string name = tag + "_" + std::string(m::StageName(stage));
    state.counters[name + "_p50_ms"] = p50;
    state.counters[name + "_p99_ms"] = StageQuantileMs(before[static_cast<size_t>(s)], after, 0.99);
  }
  w.business->Journal.remover->Close();
  w.business->Journal = {};
  m::Enable(false);
}

// Plain jobs polled and streamed, alternating: median jobs/s and CPU per job of each; then the latency
// from creation to completion at half the polled throughput, arrivals even (1 ms apart) and batched
// (every 10 ms), for each.
void BM_PlainPollStream(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  constexpr int kRounds = 4;  // per mode
  std::vector<double> rate[2], cpu[2];
  for (auto _ : state) {
    for (int round = 0; round < 2 * kRounds; ++round) {
      const bool stream = round % 2 == 1;
      const double cpu_before = OwnCpuMs();
      rate[stream].push_back(kJobs / ModeBurst(w, stream));
      cpu[stream].push_back((OwnCpuMs() - cpu_before) / kJobs);
    }
    const double half = Median(rate[0]) / 2;
    for (int spacing : {1, 10}) {
      for (bool stream : {false, true}) {
        ModePaced(w, stream, half, spacing, state,
                  std::string(stream ? "stream" : "poll") + (spacing == 1 ? "_even" : "_batched"));
      }
    }
    state.counters["offered_jobs_per_s"] = half;
  }
  state.counters.erase("p50_ms");
  state.counters.erase("p99_ms");
  state.counters.erase("jobs_per_s");
  state.counters["poll_jobs_per_s"] = Median(rate[0]);
  state.counters["stream_jobs_per_s"] = Median(rate[1]);
  state.counters["poll_cpu_ms_per_job"] = Median(cpu[0]);
  state.counters["stream_cpu_ms_per_job"] = Median(cpu[1]);
}

// What recording costs one completed job: the calls the worker, the API client and the envelope make.
void BM_MetricsEventsOfOneJob(benchmark::State& state) {
  service::metrics::Enable(true);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (auto _ : state) {
    service::metrics::JobsActivated(1);
    service::metrics::JobTaken(now_ms);
    service::metrics::ApiRequest("ext", 200, std::chrono::microseconds(300));
    service::metrics::JobCompleted();
  }
  service::metrics::Enable(false);
}
BENCHMARK(BM_MetricsEventsOfOneJob)->ThreadRange(1, 4)->UseRealTime();

BENCHMARK(BM_PlainWithDate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PlainPacedHalf)
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_PlainKeepAlive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Templates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_OneScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_OneScriptInterpretOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PlainMetricsOffOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainJournalOffOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainPollStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return tabfill::bench::RunBenchmarks(argc, argv, [] { world.reset(); });  // stops the stand-ins
}
