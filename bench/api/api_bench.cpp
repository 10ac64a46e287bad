// SaveExt requests per second against the platform API stand-in (token cached), from 1 and 4 threads,
// next to two baselines measured in the same run against the same endpoint:
//   ab -n N -c 1 (Apache Bench, a new connection per request, no keep-alive), and
//   bare libcurl with a new handle and connection per request (the client's transport policy), and
//   one libcurl handle reusing its connection (the baseline of the client with KeepAlive on).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/common/bench_main.h"
#include "service/api/api.h"
#include "tests/standins/api/control.h"
#include "tests/support/fakes/redis_fake.h"

namespace {

using service::Document;
using namespace service::api;

constexpr char kProject[] = "bench";
constexpr char kAccess[] = "bench-token";

const Document& Record() {
  static const Document rec{{"id", "0123456789abcdef01234567"},
                            {"name", "pump 7"},
                            {"qty", 12},
                            {"createTime", "2026-01-02 03:04:05"},
                            {"node", Document::array({Document{{"id", "n1"}, {"name", "line 1"}}})}};
  return rec;
}

struct Env {
  std::unique_ptr<tabfill::testing::apistandin::Process> proc;
  std::shared_ptr<Client> client;
  std::shared_ptr<Client> keep_alive_client;  // API KeepAlive on
  std::string url, body;
};

Env& Shared() {
  static Env* env = [] {
    auto* e = new Env();
    auto p = tabfill::testing::apistandin::Process::Start({"--token", std::string("Bearer ") + kAccess});
    if (!p) {
      std::fprintf(stderr, "api stand-in: %s\n", p.error().Message().c_str());
      std::exit(1);
    }
    e->proc = std::move(*p);
    auto redis = std::make_shared<tabfill::testing::FakeRedis>();
    redis->HSetText("authToken", kProject,
                    std::string(R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":")") + kAccess + "\"}");
    e->client = NewClient(redis, Config{"http", e->proc->Addr(), 60});
    Config kept{"http", e->proc->Addr(), 60};
    kept.KeepAlive = true;
    e->keep_alive_client = NewClient(redis, kept);
    e->url = "http://" + e->proc->Addr() + "/ext/ext/bench";
    e->body = *service::json::Marshal(Record());
    return e;
  }();
  return *env;
}

// Stores the record through `client` once an iteration.
void SaveExtLoop(benchmark::State& state, Client& client) {
  for (auto _ : state) {
    Header h{{"x-request-project", kProject}};
    auto st = client.SaveExt(service::Context::Background(), h, "bench", Record(), nullptr);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveExt(benchmark::State& state) { SaveExtLoop(state, *Shared().client); }
BENCHMARK(BM_SaveExt)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

// The same with the client keeping one connection per thread.
void BM_SaveExtKeepAlive(benchmark::State& state) { SaveExtLoop(state, *Shared().keep_alive_client); }
BENCHMARK(BM_SaveExtKeepAlive)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

// Apache Bench against the same endpoint with the same headers and body; reports its own rate.
void BM_AbBaseline(benchmark::State& state) {
  Env& env = Shared();
  const int n = static_cast<int>(state.range(0));
  std::string body_file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/api-bench-body-" +
                          std::to_string(::getpid()) + ".json";
  std::ofstream(body_file) << env.body;
  double rate = 0;
  for (auto _ : state) {
    std::string cmd = "ab -q -n " + std::to_string(n) + " -c 1 -p " + body_file +
                      " -T application/json -H 'x-request-project: " + kProject + "' -H 'Authorization: Bearer " +
                      kAccess + "' -H 'Request-Type: service' " + env.url + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
      state.SkipWithError("cannot run ab");
      break;
    }
    char line[512];
    long failed = -1, non2xx = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::sscanf(line, "Requests per second: %lf", &rate);
      std::sscanf(line, "Failed requests: %ld", &failed);
      std::sscanf(line, "Non-2xx responses: %ld", &non2xx);
    }
    pclose(f);
    if (rate <= 0 || failed != 0 || non2xx != 0) {
      state.SkipWithError("ab did not complete cleanly");
      break;
    }
  }
  std::remove(body_file.c_str());
  state.counters["req_per_s"] = rate;
}
BENCHMARK(BM_AbBaseline)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

curl_slist* BenchHeaders() {
  curl_slist* headers = nullptr;
  for (const char* line : {"x-request-project: bench", "Authorization: Bearer bench-token",
                           "Content-Type: application/json", "Request-Type: service", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  return headers;
}

CURL* NewBenchHandle(const Env& env, curl_slist* headers) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, env.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, env.body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return c;
}

// One curl handle whose connection is kept between requests.
void BM_CurlKeepAlive(benchmark::State& state) {
  Env& env = Shared();
  curl_slist* headers = BenchHeaders();
  CURL* c = NewBenchHandle(env, headers);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlKeepAlive)->UseRealTime()->MinTime(3);

// Bare libcurl with the client's transport policy: a new handle and a new connection per request.
void BM_CurlFreshConnection(benchmark::State& state) {
  Env& env = Shared();
  curl_slist* headers = BenchHeaders();
  for (auto _ : state) {
    CURL* c = NewBenchHandle(env, headers);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlFreshConnection)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  return tabfill::bench::RunBenchmarks(argc, argv, [] { Shared().proc->Stop(); });  // the stand-in ends with the run
}
