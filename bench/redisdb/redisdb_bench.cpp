// HGET round trips through the client against the stack's single node and cluster, next to
// redis-benchmark's GET with one connection and no pipelining on the same server (the baseline).
//
//   bash scripts/stack/up.sh DIR redis
//   TABFILL_STACK_ENV=DIR/stack.env ./build/bench/redisdb/bench_redisdb
//   bash scripts/stack/down.sh DIR
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "tests/support/stack_env.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 20000;  // per baseline run

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

struct Target {
  std::shared_ptr<Client> client;
  std::function<void()> release;
  std::string key;
  std::string node;  // where the key lives
};

Target targets[2];

Target* Open(bool cluster) {
  Target& t = targets[cluster ? 1 : 0];
  if (t.client) return &t;
  auto addr = tabfill::testing::StackValue(cluster ? "REDIS_CLUSTER_ADDRS" : "REDIS_ADDR");
  if (!addr) return nullptr;
  config::Redis cfg;
  cfg.Type = cluster ? "cluster" : "";
  cfg.Addrs = Split(*addr);
  auto made = NewRedisDB(cfg);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return nullptr;
  }
  auto client = made->client;
  t.client = client;
  t.release = made->release;
  t.key = "redisdb_bench:" + std::to_string(getpid());
  if (!client->HSet(Context::Background(), t.key, {"f", "value-16-bytes.."}).has_value()) return nullptr;
  if (auto* cl = dynamic_cast<RedisClusterClient*>(client.get())) {
    t.node = cl->NodeForSlot(KeySlot(t.key));
  } else {
    t.node = cfg.Addrs->front();
  }
  return &t;
}

void HGet(benchmark::State& state, bool cluster) {
  Target* t = Open(cluster);
  if (!t) {
    state.SkipWithError("stack not available (set TABFILL_STACK_ENV)");
    return;
  }
  auto ctx = Context::Background();
  int64_t errors = 0;
  for (auto _ : state) {
    auto r = t->client->HGet(ctx, t->key, "f");
    if (!r) ++errors;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (errors) state.SkipWithError("HGET failed");
}

// redis-benchmark -c 1 -P 1 -t get on the node holding the benchmark's key (with --cluster for the
// cluster, which keeps its one connection's keys on that node's slots); rps as a counter.
void Baseline(benchmark::State& state, bool cluster) {
  Target* t = Open(cluster);
  if (!t) {
    state.SkipWithError("stack not available (set TABFILL_STACK_ENV)");
    return;
  }
  auto hp = SplitHostPort(t->node);
  std::string cmd = "redis-benchmark -h " + hp->first + " -p " + std::to_string(hp->second) +
                    (cluster ? " --cluster" : "") + " -c 1 -P 1 -t get -q -n " + std::to_string(kRequests) + " 2>&1";
  double rps = 0;
  for (auto _ : state) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
      state.SkipWithError("cannot run redis-benchmark");
      return;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    auto at = out.rfind("GET: ");
    auto end = out.find(" requests per second", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || end == std::string::npos) {
      state.SkipWithError("unexpected redis-benchmark output");
      return;
    }
    rps = std::stod(out.substr(at + 5, end - at - 5));
  }
  state.counters["baseline_rps"] = rps;
}

// Single node and cluster run with the same settings.
void HGetRuns(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(HGet, single, false)->Apply(HGetRuns);
BENCHMARK_CAPTURE(Baseline, single, false)->Iterations(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(HGet, cluster, true)->Apply(HGetRuns);
BENCHMARK_CAPTURE(Baseline, cluster, true)->Iterations(1)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

void CloseTargets() {
  for (auto& t : targets) {
    if (!t.client) continue;
    (void)t.client->Del(Context::Background().WithTimeout(5s), {t.key});
    t.release();
  }
}

}  // namespace service::redisdb

int main(int argc, char** argv) { return tabfill::bench::RunBenchmarks(argc, argv, service::redisdb::CloseTargets); }
