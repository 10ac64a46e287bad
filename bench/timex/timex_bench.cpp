// Date-time text recognition and reading, next to a baseline measured in the same run: the C
// library's strptime plus timegm for the same space date-time text.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "service/util/timex/timex.h"

namespace {

using namespace service::timex;

// The static is filled on the first call and shared by later ones, so the zone is loaded once. If
// the load fails, a fixed offset of 8 * 3600 = 28800 seconds takes its place and the benchmarks
// can still run.
ZonePtr Zone() {
  static const ZonePtr z = [] {
    auto r = LoadZone("Asia/Shanghai");
    return r ? *r : FixedZone("CST", 8 * 3600);
  }();
  return z;
}

void Read(benchmark::State& st, const char* text) {
  // Fetched ahead of the loop so that the first zone load is not timed.
  ZonePtr z = Zone();
  for (auto _ : st) {
    // The layout is worked out from the text in every iteration, so the figure covers both
    // recognition and reading.
    auto t = ConvertStringToTime(FormatTimeFormat(text), text, z);
    benchmark::DoNotOptimize(t);
  }
}

void BM_ConvertDate(benchmark::State& st) { Read(st, "2021-03-04"); }
BENCHMARK(BM_ConvertDate);
void BM_ConvertDateTime(benchmark::State& st) { Read(st, "2021-03-04 08:09:10"); }
BENCHMARK(BM_ConvertDateTime);
void BM_ConvertFractionZ(benchmark::State& st) { Read(st, "2021-03-04T08:09:10.123Z"); }
BENCHMARK(BM_ConvertFractionZ);
void BM_ConvertFractionSuffix(benchmark::State& st) { Read(st, "2021-03-04T08:09:10.123+08:00"); }
BENCHMARK(BM_ConvertFractionSuffix);

void BM_ConvertOnlyPrebuiltLayout(benchmark::State& st) {
  ZonePtr z = Zone();
  // Built once outside the loop; the gap to BM_ConvertDateTime, which uses the same text, is the
  // cost of FormatTimeFormat.
  Layout l = FormatTimeFormat("2021-03-04 08:09:10");
  for (auto _ : st) benchmark::DoNotOptimize(ConvertStringToTime(l, "2021-03-04 08:09:10", z));
}
BENCHMARK(BM_ConvertOnlyPrebuiltLayout);

void BM_BaselineStrptimeTimegm(benchmark::State& st) {
  for (auto _ : st) {
    // Zeroed each time because strptime leaves fields its format does not name untouched.
    std::tm tm{};
    benchmark::DoNotOptimize(strptime("2021-03-04 08:09:10", "%Y-%m-%d %H:%M:%S", &tm));
    benchmark::DoNotOptimize(timegm(&tm));
  }
}
BENCHMARK(BM_BaselineStrptimeTimegm);

void BM_FormatDateTime(benchmark::State& st) {
  Time t = Time::Date(2021, 3, 4, 8, 9, 10, 123000000, Zone());
  Layout l("2006-01-02T15:04:05.000Z07:00");
  for (auto _ : st) benchmark::DoNotOptimize(t.Format(l));
}
BENCHMARK(BM_FormatDateTime);

}  // namespace

BENCHMARK_MAIN();
