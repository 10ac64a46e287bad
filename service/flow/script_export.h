#pragma once
// Script values leaving the engine: strings as UTF-8, the pending exception as text, and the typed
// export of a script's result.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <js/TypeDecls.h>

#include "service/errors/errors.h"
#include "service/flow/script.h"

namespace service::flow::scripting {

// The whole string in UTF-8, U+0000 included (lone surrogates become U+FFFD).
std::string ToUtf8(JSContext* cx, JS::HandleString s);

// The text of the pending exception ("TypeError: ..."), clearing it; past 64 KiB only its start,
// followed by "... (N characters)".
std::string TakeException(JSContext* cx);

// What an export may still take. The result is built outside the engine's heap, so the run's limits
// reach it here: a stop the watchdog sets ends it, and so does growing past `bytes_left` (a sparse
// array's length or one string named many times can cost far more than the heap holding them).
struct ExportBudget {
  const std::atomic<int>* stop = nullptr;
  size_t bytes_left = SIZE_MAX;
  bool exceeded = false;  // set when the export failed for its size
};

// The whole string in UTF-8 when the budget still holds its length.
errors::Result<std::string> BudgetedUtf8(JSContext* cx, JS::HandleString s, ExportBudget& budget);

// The typed export of a value (see ScriptValue::Export); a valid Date also sets *time when given.
errors::Result<Document> ExportValue(JSContext* cx, JS::HandleValue v, std::optional<ScriptValue::TimePoint>* time,
                                     ExportBudget& budget);

}  // namespace service::flow::scripting
