// Requests translated per second (pure translation, no server).
#include <benchmark/benchmark.h>

#include "service/init/mongodb/filter/filter.h"

using service::Document;

namespace {

const Document kPaged = Document::parse(R"({"filter": {"deptId": "d1", "status": {"$in": []},
    "$or": [{"id": "r1"}, {"ownerId": {"$in": []}}]}, "withCount": true, "limit": 10})");
const Document kGrouped = Document::parse(R"({"filter": {}, "groupFields": {"total": {"$sum": 1}},
    "groupBy": {"dept": "$dept"}})");

// Baseline: the copy of the request each translation needs (it rewrites the request).
void BM_CopyRequestOnly(benchmark::State& state) {
  for (auto _ : state) {
    Document q = kPaged;
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}

// One translation of a fresh copy of the request per iteration.
void Translate(benchmark::State& state, const Document& request,
               service::errors::Result<service::mongodb::FilterPipeline> (*build)(Document&)) {
  for (auto _ : state) {
    Document q = request;
    auto p = build(q);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilterOldPaged(benchmark::State& state) { Translate(state, kPaged, service::mongodb::BuildFilterOldPipeline); }
void BM_FilterOldGrouped(benchmark::State& state) {
  Translate(state, kGrouped, service::mongodb::BuildFilterOldPipeline);
}
void BM_FilterLimitOldPaged(benchmark::State& state) {
  Translate(state, kPaged, service::mongodb::BuildFilterLimitOldPipeline);
}

BENCHMARK(BM_CopyRequestOnly);
BENCHMARK(BM_FilterOldPaged);
BENCHMARK(BM_FilterOldGrouped);
BENCHMARK(BM_FilterLimitOldPaged);

}  // namespace

BENCHMARK_MAIN();
