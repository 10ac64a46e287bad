#pragma once
// The process-wide levelled logger. Formats use {fmt} syntax; the written texts are the service's own.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/context/context.h"

namespace service::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Settings of the process-wide logger (defaults: info, text form, standard error).
void SetLevel(int level);
int GetLevel();
bool Enabled(Level level);
void SetFormatter(std::string_view form);  // "json" selects JSON; anything else text
// Destination: a sink that receives whole lines (ending in "\n"). Writes are serialized.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Waits until every line handed to Write has reached its destination.
  virtual void Flush() {}
};
void SetOutput(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> GetOutput();
// Flushes the destination (called before the process ends).
void Flush();
bool IsJSON();
std::shared_ptr<Sink> StderrSink();
std::shared_ptr<Sink> StdoutSink();

void SetVersion(std::string version);
const std::string& Version();

// Context values read by WithContext.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewStackContext(const Context& ctx, errors::Error err);
std::string FromTagContext(const Context& ctx);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::optional<errors::Error> FromStackContext(const Context& ctx);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one entry (message and fields) at the level if enabled, as one line:
//   text: time="2006-01-02T15:04:05+08:00" level=info msg=... name=value ... (fields by name; a value is
//         bare when made of letters, digits and - . / @ ^ _ +, else quoted with backslash escapes)
//   json: {"level":...,"msg":...,"time":...} merged with the fields, all members by name.
// Fatal ends the process with status 1 after writing (also when filtered out).
void Write(Level level, std::string_view message, const Fields& fields);
[[noreturn]] void WriteFatal(std::string_view message, const Fields& fields);

// An entry bound to a context's fields (version, trace_id, user_id, tag, stack).
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }

#define TABFILL_LOGGER_LEVEL_FN(Name, Lvl)                                              \
  template <typename... Args>                                                           \
  void Name(fmt::format_string<Args...> f, Args&&... args) const {                      \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<Args>(args)...), fields_); \
  }
  TABFILL_LOGGER_LEVEL_FN(Tracef, Level::kTrace)
  TABFILL_LOGGER_LEVEL_FN(Debugf, Level::kDebug)
  TABFILL_LOGGER_LEVEL_FN(Infof, Level::kInfo)
  TABFILL_LOGGER_LEVEL_FN(Warnf, Level::kWarning)
  TABFILL_LOGGER_LEVEL_FN(Errorf, Level::kError)
  TABFILL_LOGGER_LEVEL_FN(Panicf, Level::kPanic)
#undef TABFILL_LOGGER_LEVEL_FN
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    WriteFatal(fmt::format(f, std::forward<Args>(args)...), fields_);
  }

 private:
  Fields fields_;
};

Entry WithContext(const Context& ctx);
Entry WithContext();  // background context

// Plain entries without fields.
template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<Args>(args)...), {});
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(f, std::forward<Args>(args)...), {});
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, fmt::format(f, std::forward<Args>(args)...), {});
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<Args>(args)...), {});
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  WriteFatal(fmt::format(f, std::forward<Args>(args)...), {});
}

}  // namespace service::logger
