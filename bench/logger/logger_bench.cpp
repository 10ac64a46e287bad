// Lines per second of context-bound text lines written to a rotating log file, against two baselines
// measured in the same run: the same bytes written to a file with one write call per line (the
// ceiling of an unbuffered file destination), and formatting alone (a destination that drops lines).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "service/init/logger/logger.h"
#include "service/logger/logger.h"

namespace fs = std::filesystem;
namespace logger = service::logger;

namespace {

fs::path Dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tabfill-logger-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

service::Context RootContext() {
  static service::Context ctx = logger::NewTagContext(service::Context::Background(), "__main__");
  return ctx;
}

void SetFileOutput() {
  service::config::Log c;
  c.Level = 4;
  c.Output = "file";
  c.OutputFile = (Dir() / "svc.log").string();
  c.RotationTime = 60;
  c.RotationSize = 64 << 20;  // generations of 64 MiB, the two newest kept
  c.RotationCount = 2;
  if (!logger::NewLogger(c)) std::abort();
}

class DropSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

// The measured loop: one context-bound line per iteration.
void LogContextLines(benchmark::State& state) {
  auto ctx = RootContext();
  int64_t i = 0;
  for (auto _ : state) {
    logger::WithContext(ctx).Infof("接收到作业 key={} 流程={} 耗时={}ms", i, "Process_tabfill", 12);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ContextLinesToFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::SetVersion("v3.0.24");
    SetFileOutput();
  }
  LogContextLines(state);
}
BENCHMARK(BM_ContextLinesToFile)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: a preformatted line of the same form, one write call per line under one lock.
void BM_RawWriteSameBytes(benchmark::State& state) {
  static int fd = -1;
  static std::mutex mu;
  if (state.thread_index() == 0) {
    if (fd >= 0) ::close(fd);
    fd = ::open((Dir() / "raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  }
  const std::string line =
      "time=\"2026-12-15T03:30:00+08:00\" level=info msg=\"接收到作业 key=123456 流程=Process_tabfill "
      "耗时=12ms\" tag=__main__ version=v3.0.24\n";
  for (auto _ : state) {
    std::lock_guard lk(mu);
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ::ftruncate(fd, 0);
}
BENCHMARK(BM_RawWriteSameBytes)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: formatting and the logger's lock without any output.
void BM_ContextLinesDropped(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::SetVersion("v3.0.24");
    logger::SetOutput(std::make_shared<DropSink>());
  }
  LogContextLines(state);
}
BENCHMARK(BM_ContextLinesDropped)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  logger::SetOutput(logger::StderrSink());
  std::error_code ec;
  fs::remove_all(Dir(), ec);
  return 0;
}
