// Path lookups and codec decode+encode over a 4 KB variables text, each next to a baseline measured
// in the same run: decoding the whole text into a document with the JSON library and reading the
// member from it, and the JSON library's own parse and dump.
#include <benchmark/benchmark.h>

#include <string>

#include "service/util/json/json.h"
#include "service/util/json/path.h"

namespace {

using service::Document;

// Process variables as the codec writes them (sorted keys): a project id, scalars, a nested
// order with items, and filler records, about 4 KB.
const std::string& Vars() {
  static const std::string text = [] {
    Document d;
    d["#project"] = "5f8d0d55b54764421b7156c9";
    d["order"] = {
        {"id", "A-1001"}, {"customer", {{"name", "北方机械"}, {"city", "Tianjin"}}}, {"items", Document::array()}};
    for (int i = 0; i < 6; ++i)
      d["order"]["items"].push_back({{"sku", "S" + std::to_string(i)},
                                     {"qty", i + 1},
                                     {"price", 9.5 * i},
                                     {"name", "part " + std::to_string(i)}});
    for (int i = 0; d.dump().size() < 4000; ++i) {
      d["var_" + std::to_string(i)] = {
          {"value", i * 3.25}, {"label", "sensor reading " + std::to_string(i)}, {"ok", i % 2 == 0}};
    }
    d["zz_last"] = "end";
    return *service::json::Marshal(d);
  }();
  return text;
}

void BM_PathTopLevelFirst(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Get(t, "#project").String());
  st.SetLabel(std::to_string(t.size()) + " bytes");
}
BENCHMARK(BM_PathTopLevelFirst);

void BM_PathTopLevelLast(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Get(t, "zz_last").String());
}
BENCHMARK(BM_PathTopLevelLast);

void BM_PathNested(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Get(t, "order.items.4.name").String());
}
BENCHMARK(BM_PathNested);

void BM_PathListOverElements(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Get(t, "order.items.#.qty").Raw());
}
BENCHMARK(BM_PathListOverElements);

void BM_BaselineParseThenReadNested(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) {
    Document d = Document::parse(t);
    benchmark::DoNotOptimize(d["order"]["items"][4]["name"].get<std::string>());
  }
}
BENCHMARK(BM_BaselineParseThenReadNested);

void BM_CodecDecodeEncode(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) {
    auto d = service::json::Unmarshal(t);
    benchmark::DoNotOptimize(service::json::Marshal(*d));
  }
}
BENCHMARK(BM_CodecDecodeEncode);

void BM_CodecDecode(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Unmarshal(t));
}
BENCHMARK(BM_CodecDecode);

void BM_CodecEncode(benchmark::State& st) {
  Document d = *service::json::Unmarshal(Vars());
  for (auto _ : st) benchmark::DoNotOptimize(service::json::Marshal(d));
}
BENCHMARK(BM_CodecEncode);

void BM_BaselineLibraryParseDump(benchmark::State& st) {
  const auto& t = Vars();
  for (auto _ : st) {
    Document d = Document::parse(t);
    benchmark::DoNotOptimize(d.dump());
  }
}
BENCHMARK(BM_BaselineLibraryParseDump);

}  // namespace

BENCHMARK_MAIN();
