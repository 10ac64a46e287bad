/*
 * Turns JavaScript values into UTF-8 text and Document trees that live outside the engine's heap.
 * ExportValue starts at depth 0 and ExportAt picks a form by type, handing objects to
 * ExportObject, which calls ExportAt again for elements and properties. One ExportBudget is passed
 * by reference through the whole walk, so siblings and nested values draw on the same allowance.
 * Engine failures become error text through TakeException, which also leaves the context with no
 * exception pending.
 */
#include "service/flow/script_export.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

namespace service::flow::scripting {

using errors::Result;

// The whole string in UTF-8, U+0000 included (lone surrogates become U+FFFD).
std::string ToUtf8(JSContext* cx, JS::HandleString s) {
  // Flattening a rope needs memory and can fail; the caller then gets an empty string and no
  // pending exception, the same as for an empty input.
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return out;
}

namespace {

// Counts `bytes` against the budget; false once the run is stopped or the budget is spent.
bool Take(ExportBudget& budget, size_t bytes) {
  // A stop returns false without setting exceeded, which lets the caller tell a stopped run from
  // an oversized result although both carry the TooLarge text.
  if (budget.stop != nullptr && budget.stop->load(std::memory_order_relaxed) != 0) return false;
  // Comparing before subtracting keeps the unsigned counter from wrapping. A charge equal to what
  // is left still passes and leaves 0.
  if (bytes > budget.bytes_left) {
    budget.exceeded = true;
    return false;
  }
  budget.bytes_left -= bytes;
  return true;
}

errors::Error TooLarge() { return errors::Error("result too large"); }

// Of an exception's text the failure keeps this much; a script can throw a string of a gigabyte that
// costs it almost nothing (a rope).
constexpr size_t kExceptionTextBytes = std::size_t{64} * 1024;

// At most `max_bytes` of the string in UTF-8, whole characters only, without flattening it; *whole
// says whether that is all of it.
std::string Utf8Prefix(JSContext* cx, JS::HandleString s, size_t max_bytes, bool* whole) {
  std::string out(max_bytes, '\0');
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out.data(), out.size()));
  if (!done) {
    *whole = false;
    return {};
  }
  // The encoder returns a pair: UTF-16 units read, then bytes written. The bytes trim the buffer,
  // and the units tell whether the string was used up.
  out.resize(mozilla::Get<1>(*done));
  *whole = mozilla::Get<0>(*done) == JS_GetStringLength(s);
  return out;
}

}  // namespace

// The text of the pending exception ("TypeError: ..."), clearing it.
std::string TakeException(JSContext* cx) {
  // A failure that script cannot catch, such as an interrupted run, leaves no exception pending.
  if (!JS_IsExceptionPending(cx)) return "uncaught exception";
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  // Cleared before the conversion below, because ToString on a thrown object can run script code
  // that throws an exception of its own.
  JS_ClearPendingException(cx);
  JS::RootedString s(cx, JS::ToString(cx, exc));
  if (!s) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  size_t length = JS_GetStringLength(s);
  // One UTF-16 unit takes at most 3 bytes in UTF-8, so up to 21845 units need at most 65535 bytes
  // and fit whole; only longer strings go through the bounded copy.
  if (length <= kExceptionTextBytes / 3) return ToUtf8(cx, s);
  bool whole = false;
  std::string text = Utf8Prefix(cx, s, kExceptionTextBytes, &whole);
  if (!whole) text += fmt::format("... ({} characters)", length);
  return text;
}

// Charges the length in UTF-16 units before converting, so a refused string is neither flattened
// nor copied.
Result<std::string> BudgetedUtf8(JSContext* cx, JS::HandleString s, ExportBudget& budget) {
  if (!Take(budget, JS_GetStringLength(s))) return errors::Fail(TooLarge());
  return ToUtf8(cx, s);
}

namespace {

// Floor rather than truncation keeps the millisecond part between 0 and 999 before 1970 too: -1 ms
// gives second -1 and 999 ms, not second 0 and -1 ms. Trailing zeros of the fraction are dropped,
// so 120 ms prints as .12 and 0 ms prints no fraction.
std::string LocalRfc3339(double ms_since_epoch) {
  double secs = std::floor(ms_since_epoch / 1000.0);
  int ms = static_cast<int>(ms_since_epoch - secs * 1000.0);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ms != 0) {
    std::string frac = fmt::format(".{:03d}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken out first so that both divisions work on a positive number: -12600 seconds
    // gives 3 hours and 30 minutes, printed as -03:30.
    off = std::labs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// The value passed to ExportValue is at depth 0, so objects export down to depth 200 and one at
// 201 fails. This is also what ends a cycle such as a.self = a, since visited objects are not
// remembered.
constexpr int kMaxExportDepth = 200;

Result<Document> ExportAt(JSContext* cx, JS::HandleValue v, int depth, std::optional<ScriptValue::TimePoint>* time,
                          ExportBudget& budget);

Result<Document> ExportObject(JSContext* cx, JS::HandleObject obj, int depth,
                              std::optional<ScriptValue::TimePoint>* time, ExportBudget& budget) {
  if (depth > kMaxExportDepth) return errors::Fail(std::string("result nested too deeply (or cyclic)"));
  if (JS_ObjectIsFunction(obj)) return Document(nullptr);
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return errors::Fail(TakeException(cx));
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return errors::Fail(TakeException(cx));
    Document out = Document::array();
    JS::RootedValue el(cx);
    // The length is read once, and holes read as undefined and export as null. Each slot is
    // charged in ExportAt, so a huge sparse array stops at the budget instead of filling memory.
    // Elements pass no time pointer: only a top-level Date reports one.
    for (uint32_t i = 0; i < len; i++) {
      if (!JS_GetElement(cx, obj, i, &el)) return errors::Fail(TakeException(cx));
      auto d = ExportAt(cx, el, depth + 1, nullptr, budget);
      if (!d) return d;
      out.push_back(std::move(*d));
    }
    return out;
  }
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) return errors::Fail(TakeException(cx));
  if (is_date) {
    double ms = 0;
    if (!::js::DateGetMsecSinceEpoch(cx, obj, &ms)) return errors::Fail(TakeException(cx));
    // An invalid Date holds NaN, which has no calendar text and must not reach the integer casts
    // in LocalRfc3339.
    if (std::isnan(ms)) return Document(nullptr);
    // A Date reaches 275760 years either side of 1970, the clock's time point about 292.
    using Duration = ScriptValue::TimePoint::duration;
    constexpr auto kTimePointMs = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    // Converting to the clock's finer unit multiplies the count, so a Date beyond this range would
    // overflow; it leaves *time untouched and still returns its text.
    if (time != nullptr && std::abs(ms) <= static_cast<double>(kTimePointMs)) {
      *time = ScriptValue::TimePoint(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(std::llround(ms))));
    }
    return Document(LocalRfc3339(ms));
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return errors::Fail(TakeException(cx));
  Document out = Document::object();
  JS::RootedValue key(cx), val(cx);
  JS::RootedId id(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    id = ids[i];
    if (id.isSymbol()) continue;
    if (!JS_IdToValue(cx, id, &key)) return errors::Fail(TakeException(cx));
    JS::RootedString ks(cx, JS::ToString(cx, key));
    if (!ks) return errors::Fail(TakeException(cx));
    // Reading a property can run a getter, so script code may execute, throw or be interrupted
    // during the export.
    if (!JS_GetPropertyById(cx, obj, id, &val)) return errors::Fail(TakeException(cx));
    auto d = ExportAt(cx, val, depth + 1, nullptr, budget);
    if (!d) return d;
    auto name = BudgetedUtf8(cx, ks, budget);
    if (!name) return errors::Fail(name.error());
    out[std::move(*name)] = std::move(*d);
  }
  return out;
}

Result<Document> ExportAt(JSContext* cx, JS::HandleValue v, int depth, std::optional<ScriptValue::TimePoint>* time,
                          ExportBudget& budget) {
  // Charged for each value before its type is looked at, so nulls and empty containers count as
  // well; string contents are charged on top.
  if (!Take(budget, sizeof(Document))) return errors::Fail(TooLarge());
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    auto text = BudgetedUtf8(cx, s, budget);
    if (!text) return errors::Fail(text.error());
    return Document(std::move(*text));
  }
  if (v.isNumber()) {
    double d = v.toNumber();
    // Up to 2^53 the cast to int64 is exact: 3.0 becomes 3, and -0 becomes 0. 1e300 is integral
    // but stays a double, as do NaN and the infinities.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
      return Document(static_cast<int64_t>(d));
    }
    return Document(d);
  }
  if (v.isBoolean()) return Document(v.toBoolean());
  if (v.isNullOrUndefined() || v.isSymbol()) return Document(nullptr);
  if (v.isBigInt()) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s) return errors::Fail(TakeException(cx));
    std::string text = ToUtf8(cx, s);
    int64_t n = 0;
    // The BigInt becomes an int64 only when its entire decimal text parses: 42n gives 42, while
    // 9223372036854775808n is one past the maximum and is exported as text.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && p == text.data() + text.size()) return Document(n);
    return Document(text);
  }
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ExportObject(cx, obj, depth, time, budget);
  }
  return Document(nullptr);
}

}  // namespace

Result<Document> ExportValue(JSContext* cx, JS::HandleValue v, std::optional<ScriptValue::TimePoint>* time,
                             ExportBudget& budget) {
  return ExportAt(cx, v, 0, time, budget);
}

}  // namespace service::flow::scripting
