#pragma once
// Script runs: one JavaScript expression, wrapped as a handler function, run in a fresh global with
// moment.js and lodash loaded. Each thread keeps its own interpreter; nothing of one run reaches the next.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/script_needs.h"
#include "service/util/json/json.h"

namespace service::flow {

// What a script returned: its typed export and its JavaScript text form.
class ScriptValue {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  ScriptValue() = default;
  ScriptValue(Document exported, std::string text, std::optional<TimePoint> time = std::nullopt)
      : exported_(std::move(exported)), text_(std::move(text)), time_(time) {}

  // Strings as text; integral numbers up to 2^53 as int64, other numbers as double; null/undefined
  // as null; arrays as lists; objects as documents; a Date as its local RFC 3339 text (see Time()).
  const Document& Export() const { return exported_; }
  // ECMAScript ToString of the value.
  const std::string& String() const { return text_; }
  // The point in time when the value is a valid Date the system clock can hold (years 1678 to 2261;
  // the text form carries any other).
  const std::optional<TimePoint>& Time() const { return time_; }

 private:
  Document exported_;
  std::string text_;
  std::optional<TimePoint> time_;
};

// Limits applied to every run (read at the start of each run). Defaults: 10 s and 128 MiB.
void SetScriptTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds ScriptTimeLimit();
// Upper bound of one interpreter's garbage-collected heap, and of what a single run may add to its
// own interpreter's memory (that heap plus the malloc memory the engine accounts to it).
void SetScriptHeapLimit(std::size_t bytes);
std::size_t ScriptHeapLimit();
// Whether hot functions stay in the plain interpreter instead of moving up to machine code. Off
// (the default) suits long loops; on saves the switches of machine code between writable and
// executable (each one interrupts the other cores) when most runs are short and several threads run
// scripts. The engine's switch is process-wide: set it before scripts run (it is read when a
// thread's interpreter is made).
void SetScriptInterpretOnly(bool on);
bool ScriptInterpretOnly();

// Operators may set the limits through the environment: the time in milliseconds (1 to 3600000)
// and the heap in MiB (16 to 65536). Unset or empty keeps the current value; an invalid value keeps
// it too and is reported in the returned error.
inline constexpr const char* kScriptTimeLimitEnv = "TABFILL_SCRIPT_TIME_LIMIT_MS";
inline constexpr const char* kScriptHeapLimitEnv = "TABFILL_SCRIPT_HEAP_LIMIT_MB";
errors::Status ApplyScriptLimitsFromEnv();

// Initialises the interpreter library; call once at start-up before threads run scripts
// (DoScript calls it too when nobody did). Returns an error when the engine cannot start.
errors::Status InitScripts();

// Runs `script` (which must define a global function `handler`) and calls handler(args...).
// Bounded by the time limit and, with a context, by its deadline and cancellation as well.
errors::Result<ScriptValue> DoScript(std::string_view script, const std::vector<Document>& args);
errors::Result<ScriptValue> DoScript(const Context& ctx, std::string_view script, const std::vector<Document>& args);

// Drops the calling thread's interpreter (it is rebuilt on the next run). Threads may call it
// before they end; otherwise it goes with the thread.
void ReleaseThreadScripts();

}  // namespace service::flow
