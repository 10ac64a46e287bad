/*
 * Maps the Log section onto the process-wide logger: level and formatter first, then the sink. If
 * the rotating writer can't be made, the level and formatter are already changed while the output
 * stays as it was.
 */
#include "service/init/logger/logger.h"

#include <limits>

namespace service::logger {

errors::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(
    const config::Log& c, std::function<std::chrono::system_clock::time_point()> clock,
    std::function<void(std::string_view)> report, bool async) {
  RotateOptions o;
  o.async = async;
  o.pattern = c.OutputFile + ".%Y%m%d%H%M";
  o.link_name = c.OutputFile;
  o.rotation_time = std::chrono::minutes(c.RotationTime);
  o.rotation_size = c.RotationSize;
  o.max_age = std::chrono::minutes(c.MaxAge);
  o.rotation_count = c.RotationCount;
  o.clock = std::move(clock);
  o.report = std::move(report);
  return RotateWriter::New(std::move(o));
}

errors::Result<Release> NewLogger(const config::Log& c) {
  // Clamped before the narrowing cast: 4294967296 becomes 2147483647 here, where a plain cast to a
  // 32-bit int would give 0.
  int64_t level = c.Level;
  if (level > std::numeric_limits<int>::max()) level = std::numeric_limits<int>::max();
  if (level < std::numeric_limits<int>::min()) level = std::numeric_limits<int>::min();
  SetLevel(static_cast<int>(level));
  SetFormatter(c.Format);
  if (c.Output == "file" && !c.OutputFile.empty()) {
    // The empty clock and report select the writer's defaults.
    auto w = NewRotateWriter(c, {}, {}, /*async=*/true);
    if (!w) return errors::Fail(w.error());
    SetOutput(*w);
  } else if (c.Output == "stderr") {
    SetOutput(StderrSink());
  } else if (c.Output == "stdout") {
    SetOutput(StdoutSink());
  }
  return Release([] {});
}

}  // namespace service::logger
