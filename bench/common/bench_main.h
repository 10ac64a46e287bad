#pragma once
// The benchmark programs' main: runs what the command line selects, then `after`, which stops the
// servers and stand-ins the run started.
#include <functional>

#include <benchmark/benchmark.h>

namespace tabfill::bench {

inline int RunBenchmarks(int argc, char** argv, const std::function<void()>& after = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (after) after();
  return 0;
}

}  // namespace tabfill::bench
