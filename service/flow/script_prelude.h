#pragma once
#include <string_view>

namespace service::flow::scripting {
// A function expression (write, readModule) that defines `require` and `console` on globalThis.
extern const std::string_view kScriptPrelude;
}  // namespace service::flow::scripting
