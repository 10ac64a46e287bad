/*
 * Reads the script time and heap limits from environment variables and applies each valid one. An
 * unset or empty variable is passed over without complaint. A bad value does not stop the other
 * variable from being applied, and one failed status reports every bad value.
 */
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/flow/script.h"
#include "service/util/formatx/sprintf.h"

namespace service::flow {

namespace {

// A whole number from min to max, or nothing.
std::optional<int64_t> ParseBounded(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check makes the number fill the text: "500ms" stops at 'm' and "500 " at the space, so
  // both fail. Digits beyond int64_t set ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

errors::Status ApplyScriptLimitsFromEnv() {
  std::string problems;
  auto note = [&](const char* name, const char* value, const char* range) {
    if (!problems.empty()) problems += "; ";
    problems += formatx::Sprintf("%s: %q is not a whole number from %s", std::string(name), std::string(value),
                                 std::string(range));
  };
  if (const char* v = std::getenv(kScriptTimeLimitEnv); v != nullptr && *v != '\0') {
    if (auto ms = ParseBounded(v, 1, 3'600'000))
      SetScriptTimeLimit(std::chrono::milliseconds(*ms));
    else
      note(kScriptTimeLimitEnv, v, "1 to 3600000");
  }
  if (const char* v = std::getenv(kScriptHeapLimitEnv); v != nullptr && *v != '\0') {
    // Megabytes become bytes through the shift: 16 gives 16 << 20 = 16777216.
    if (auto mb = ParseBounded(v, 16, 65'536))
      SetScriptHeapLimit(static_cast<std::size_t>(*mb) << 20);
    else
      note(kScriptHeapLimitEnv, v, "16 to 65536");
  }
  if (!problems.empty()) return errors::Fail(problems + " (the default is kept)");
  return errors::Ok();
}

}  // namespace service::flow
