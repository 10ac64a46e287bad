#pragma once
// Script values leaving the engine: strings as UTF-8, the pending exception as text, and the typed
// export of a script's result.
#include <optional>
#include <string>

#include <js/TypeDecls.h>

#include "service/errors/errors.h"
#include "service/flow/script.h"

namespace service::flow::scripting {

// The whole string in UTF-8, U+0000 included (lone surrogates become U+FFFD).
std::string ToUtf8(JSContext* cx, JS::HandleString s);

// The text of the pending exception ("TypeError: ..."), clearing it.
std::string TakeException(JSContext* cx);

// The typed export of a value (see ScriptValue::Export); a valid Date also sets *time when given.
errors::Result<Document> ExportValue(JSContext* cx, JS::HandleValue v, std::optional<ScriptValue::TimePoint>* time);

}  // namespace service::flow::scripting
