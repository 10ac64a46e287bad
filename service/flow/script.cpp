#include "service/flow/script.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "service/flow/js/js.h"
#include "service/flow/script_prelude.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::flow {
namespace {

using errors::Error;
using errors::Result;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRunError = "脚本执行错误,%s";
constexpr std::string_view kNoHandler = "脚本函数获取错误";
constexpr std::string_view kCallError = "脚本函数执行错误,%s";

constexpr std::string_view kWrapPrefix = "function handler(c) { return ";
constexpr std::string_view kWrapSuffix = " }";

constexpr size_t kNativeStackQuota = 1024 * 1024;
constexpr int kFullGCEvery = 64;
constexpr auto kWatchTick = std::chrono::milliseconds(20);

std::atomic<int64_t> g_time_limit_ms{10'000};
std::atomic<size_t> g_heap_limit{128u << 20};

// ---------------------------------------------------------------------------------------------
// Process-wide start of the engine.

std::once_flag g_init_once;
bool g_init_ok = false;
std::atomic<int> g_live_contexts{0};

// The engine's helper threads must stop before the library's own statics go away at exit.
void ShutDownAtExit() {
  if (g_live_contexts.load() == 0) JS_ShutDown();
}

errors::Status EnsureInit() {
  std::call_once(g_init_once, [] {
    g_init_ok = JS_Init();
    if (g_init_ok) std::atexit(ShutDownAtExit);
  });
  if (!g_init_ok) return errors::Fail(formatx::Sprintf(std::string(kRunError), "JavaScript engine failed to start"));
  return errors::Ok();
}

std::string MiB(size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Why a run was stopped from outside.
enum class Stop : int { kNone = 0, kTime, kMemory, kCanceled, kDeadline };

// ---------------------------------------------------------------------------------------------
// Watchdog: one thread for the process. It interrupts runs past their deadline, and ticks running
// ones now and then so that their memory use is checked.

class Watchdog {
 public:
  struct Target {
    JSContext* cx;
    std::atomic<int>* stop;
    std::atomic<bool>* tick;
    Clock::time_point deadline;
    Stop reason_at_deadline;
    const Context* ctx;
    Clock::time_point next_tick;
  };

  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // lives as long as the process
    return *w;
  }

  uint64_t Watch(Target t) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    uint64_t id = ++next_id_;
    t.next_tick = Clock::now() + kWatchTick;
    targets_.emplace(id, t);
    cv_.notify_one();
    return id;
  }

  void Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    targets_.erase(id);
  }

 private:
  void Loop() {
    service::util::SetCurrentThreadName("tf-js-watchdog");
    std::unique_lock lock(mu_);
    for (;;) {
      if (targets_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Clock::now();
      Clock::time_point wake = now + std::chrono::hours(1);
      for (auto& [id, t] : targets_) {
        Stop reason = Stop::kNone;
        if (now >= t.deadline) {
          reason = t.reason_at_deadline;
        } else if (t.ctx != nullptr && t.ctx->Done()) {
          reason = Stop::kCanceled;
        }
        if (reason != Stop::kNone) {
          int expected = 0;
          t.stop->compare_exchange_strong(expected, static_cast<int>(reason));
          JS_RequestInterruptCallback(t.cx);
          t.next_tick = now + kWatchTick;
        } else if (now >= t.next_tick) {
          t.tick->store(true);
          JS_RequestInterruptCallback(t.cx);
          t.next_tick = now + kWatchTick;
        }
        wake = std::min({wake, t.deadline > now ? t.deadline : t.next_tick, t.next_tick});
      }
      cv_.wait_until(lock, wake);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Target> targets_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

// ---------------------------------------------------------------------------------------------
// Helpers over values.

// The whole string in UTF-8, U+0000 included (lone surrogates become U+FFFD).
std::string ToUtf8(JSContext* cx, JS::HandleString s) {
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return out;
}

// The text of the pending exception ("TypeError: ..."), clearing it.
std::string TakeException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return "uncaught exception";
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  JS_ClearPendingException(cx);
  JS::RootedString s(cx, JS::ToString(cx, exc));
  if (!s) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  return ToUtf8(cx, s);
}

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
    off = std::labs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

constexpr int kMaxExportDepth = 200;

Result<Document> ExportValue(JSContext* cx, JS::HandleValue v, int depth, std::optional<ScriptValue::TimePoint>* time);

Result<Document> ExportObject(JSContext* cx, JS::HandleObject obj, int depth,
                              std::optional<ScriptValue::TimePoint>* time) {
  if (depth > kMaxExportDepth) return errors::Fail(std::string("result nested too deeply (or cyclic)"));
  if (JS_ObjectIsFunction(obj)) return Document(nullptr);
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return errors::Fail(TakeException(cx));
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return errors::Fail(TakeException(cx));
    Document out = Document::array();
    JS::RootedValue el(cx);
    for (uint32_t i = 0; i < len; i++) {
      if (!JS_GetElement(cx, obj, i, &el)) return errors::Fail(TakeException(cx));
      auto d = ExportValue(cx, el, depth + 1, nullptr);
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
    if (std::isnan(ms)) return Document(nullptr);
    if (time != nullptr) {
      *time = ScriptValue::TimePoint(std::chrono::milliseconds(std::llround(ms)));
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
    if (!JS_GetPropertyById(cx, obj, id, &val)) return errors::Fail(TakeException(cx));
    auto d = ExportValue(cx, val, depth + 1, nullptr);
    if (!d) return d;
    out[ToUtf8(cx, ks)] = std::move(*d);
  }
  return out;
}

Result<Document> ExportValue(JSContext* cx, JS::HandleValue v, int depth, std::optional<ScriptValue::TimePoint>* time) {
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    return Document(ToUtf8(cx, s));
  }
  if (v.isNumber()) {
    double d = v.toNumber();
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
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && p == text.data() + text.size()) return Document(n);
    return Document(text);
  }
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return ExportObject(cx, obj, depth, time);
  }
  return Document(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Natives handed to the prelude.

void WriteLogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
}

bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString s(cx, JS::ToString(cx, args.get(1)));
  if (!s) return false;
  WriteLogLine(ToUtf8(cx, s));
  args.rval().setUndefined();
  return true;
}

// Throws an Error with the whole message (a format-based report would stop at a NUL).
bool ThrowError(JSContext* cx, const std::string& message) {
  JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(message.data(), message.size())));
  if (!text) return false;
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
  JS::RootedValue error(cx);
  if (!JS::CreateError(cx, JSEXN_ERR, nullptr, file, 0, 0, nullptr, text, cause, &error)) return false;
  JS_SetPendingException(cx, error);
  return false;
}

namespace fs = std::filesystem;

// Resolves a module name against `from` (the requiring module's folder, or the working directory)
// and keeps it inside the working directory.
bool NativeReadModule(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString ns(cx, JS::ToString(cx, args.get(0)));
  if (!ns) return false;
  JS::RootedString fs_(cx, JS::ToString(cx, args.get(1)));
  if (!fs_) return false;
  std::string name = ToUtf8(cx, ns);
  std::string from = ToUtf8(cx, fs_);
  std::error_code ec;
  fs::path root = fs::canonical(fs::current_path(ec), ec);
  if (ec) return ThrowError(cx, "Cannot find module '" + name + "': working directory unavailable");
  if (name.find('\0') != std::string::npos || from.find('\0') != std::string::npos) {
    return ThrowError(cx, "Cannot find module '" + name + "'");
  }
  fs::path rel(name);
  if (name.empty() || rel.is_absolute()) {
    return ThrowError(cx,
                      "Cannot load module '" + name + "': only paths relative to the working directory are allowed");
  }
  fs::path base = from.empty() ? root : fs::path(from);
  fs::path p = base / rel;
  const fs::path candidates[] = {p, fs::path(p.string() + ".js"), fs::path(p.string() + ".json"), p / "index.js"};
  for (const auto& c : candidates) {
    if (!fs::is_regular_file(c, ec)) continue;
    fs::path canon = fs::canonical(c, ec);
    if (ec) continue;
    fs::path inside = canon.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
      return ThrowError(cx, "Cannot load module '" + name + "': outside the working directory");
    }
    std::ifstream in(canon, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return ThrowError(cx, "Cannot read module '" + name + "'");
    std::string body = text.str();
    std::string path = canon.string();
    std::string dir = canon.parent_path().string();
    bool is_json = canon.extension() == ".json";
    JS::RootedValueArray<4> parts(cx);
    JSString* s0 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(path.data(), path.size()));
    if (!s0) return false;
    parts[0].setString(s0);
    JSString* s1 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(body.data(), body.size()));
    if (!s1) return false;
    parts[1].setString(s1);
    parts[2].setBoolean(is_json);
    JSString* s3 = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(dir.data(), dir.size()));
    if (!s3) return false;
    parts[3].setString(s3);
    JSObject* arr = JS::NewArrayObject(cx, parts);
    if (!arr) return false;
    args.rval().setObject(*arr);
    return true;
  }
  return ThrowError(cx, "Cannot find module '" + name + "'");
}

// ---------------------------------------------------------------------------------------------
// Library-free expressions: a run that cannot name the libraries, the global object or a way to
// reach it behaves the same whether or not the libraries were loaded first, so they are skipped.

bool IsIdentStart(unsigned char ch) { return std::isalpha(ch) || ch == '_' || ch == '$' || ch >= 0x80; }
bool IsIdentPart(unsigned char ch) { return IsIdentStart(ch) || std::isdigit(ch); }

bool FreeNameAllowed(std::string_view id) {
  static const std::string_view kNames[] = {"c",
                                            "true",
                                            "false",
                                            "null",
                                            "undefined",
                                            "NaN",
                                            "Infinity",
                                            "typeof",
                                            "void",
                                            "in",
                                            "new",
                                            "Math",
                                            "JSON",
                                            "Number",
                                            "String",
                                            "Boolean",
                                            "Date",
                                            "parseInt",
                                            "parseFloat",
                                            "isNaN",
                                            "isFinite",
                                            "Array",
                                            "encodeURIComponent",
                                            "decodeURIComponent"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

bool MemberAllowed(std::string_view id) {
  static const std::string_view kNames[] = {
      "length", "toFixed", "toPrecision", "toString", "toUpperCase", "toLowerCase", "trim", "trimStart", "trimEnd",
      "split", "join", "slice", "substring", "substr", "indexOf", "lastIndexOf", "includes", "startsWith", "endsWith",
      "replace", "padStart", "padEnd", "repeat", "charAt", "charCodeAt", "concat", "round", "floor", "ceil", "abs",
      "max", "min", "pow", "sqrt", "trunc", "sign", "PI", "stringify", "parse", "isInteger", "isArray", "now",
      "getTime", "getFullYear", "getMonth", "getDate", "getDay", "getHours", "getMinutes", "getSeconds", "toISOString",
      "reverse", "sort", "flat", "map", "filter", "reduce", "some", "every", "find", "findIndex",
      // moment: methods that give numbers, texts, booleans, dates or moments/durations
      "format", "add", "subtract", "diff", "startOf", "endOf", "year", "month", "date", "day", "hour", "hours",
      "minute", "minutes", "second", "seconds", "millisecond", "milliseconds", "valueOf", "unix", "toDate", "isBefore",
      "isAfter", "isSame", "isSameOrBefore", "isSameOrAfter", "isBetween", "isValid", "utc", "local", "clone",
      "fromNow", "from", "to", "daysInMonth", "week", "isoWeek", "isoWeekday", "weekday", "dayOfYear", "quarter",
      "utcOffset", "duration", "asDays", "asHours", "asMinutes", "asSeconds", "asMilliseconds", "humanize", "calendar",
      "toArray", "toJSON", "weeks", "days"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

// Members of `_`: functions whose results are built from their arguments or elements, never
// from properties named by text (so no "map", "get", "reduce", "sumBy", "template", ...).
bool LodashMemberAllowed(std::string_view id) {
  static const std::string_view kNames[] = {
      "sum",        "mean",      "max",          "min",       "maxBy",       "minBy",      "size",      "uniq",
      "uniqBy",     "sortBy",    "orderBy",      "groupBy",   "countBy",     "keyBy",      "range",     "first",
      "last",       "head",      "chunk",        "flatten",   "flattenDeep", "compact",    "take",      "drop",
      "difference", "union",     "intersection", "isEmpty",   "isNil",       "isNumber",   "isString",  "toNumber",
      "clamp",      "camelCase", "kebabCase",    "snakeCase", "upperFirst",  "capitalize", "startCase", "times",
      "zip",        "fromPairs", "sortedUniq",   "nth",       "round",       "floor",      "ceil",      "padStart",
      "padEnd",     "trim",      "includes",     "indexOf",   "join",        "reverse",    "filter",    "find",
      "some",       "every"};
  for (auto n : kNames) {
    if (n == id) return true;
  }
  return false;
}

// Arrow parameters ("x => ...") may take short lower-case names that no global property has.
bool ParamNameAllowed(std::string_view id) {
  if (id.empty() || id.size() > 8) return false;
  for (char ch : id) {
    if (!(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)))) return false;
  }
  static const std::string_view kGlobals[] = {"escape",  "unescape", "eval",    "uneval",    "require",
                                              "console", "moment",   "handler", "undefined", "print"};
  for (auto g : kGlobals) {
    if (g == id) return false;
  }
  // Words that are not names: `this` and friends reach the global object or code.
  static const std::string_view kReserved[] = {
      "this",     "super",    "new",  "function",   "class",  "import", "export", "arguments", "yield",
      "await",    "async",    "let",  "var",        "const",  "static", "with",   "delete",    "typeof",
      "void",     "in",       "of",   "instanceof", "return", "throw",  "try",    "catch",     "finally",
      "do",       "if",       "else", "for",        "while",  "switch", "case",   "default",   "break",
      "continue", "debugger", "enum", "null",       "true",   "false",  "get",    "set",       "target"};
  for (auto r : kReserved) {
    if (r == id) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(id[0]));
}

// The names declared as single arrow parameters in the code of the text: "=>" inside a string
// literal declares nothing. An unclosed literal leaves the rest out (the scan then loads all).
std::vector<std::string_view> ArrowParams(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    if (ch == '"' || ch == '\'' || ch == '`') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != ch) j += s[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (ch != '=' || i + 1 >= s.size() || s[i + 1] != '>') continue;
    size_t end = i;
    while (end > 0 && s[end - 1] == ' ') end--;
    size_t begin = end;
    while (begin > 0 && IsIdentPart(s[begin - 1])) begin--;
    if (begin < end) out.push_back(s.substr(begin, end - begin));
    i++;
  }
  return out;
}

// Which libraries the expression needs (kNeedMoment | kNeedLodash), or kNeedAll when the scan
// cannot show that the rest stays out of its reach.
int ExpressionNeeds(std::string_view s) {
  int needs = 0;
  bool lodash_member = false;  // the next member is one of `_`
  auto params = ArrowParams(s);
  enum class Prev { kStart, kValue, kPunct, kDot, kOpenMember };
  Prev prev = Prev::kStart;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      i++;
      continue;
    }
    if (IsIdentStart(ch)) {
      size_t j = i;
      while (j < s.size() && IsIdentPart(s[j])) j++;
      std::string_view id = s.substr(i, j - i);
      if (prev == Prev::kDot) {
        if (lodash_member ? !LodashMemberAllowed(id) : !MemberAllowed(id)) return kNeedAll;
        lodash_member = false;
      } else if (id == "moment") {
        needs |= kNeedMoment;
      } else if (id == "_") {
        // `_` only as the receiver of one of its listed members, never as a value.
        size_t k = j;
        while (k < s.size() && s[k] == ' ') k++;
        if (k >= s.size() || s[k] != '.' || prev == Prev::kOpenMember) return kNeedAll;
        needs |= kNeedLodash;
        lodash_member = true;
      } else if (!FreeNameAllowed(id)) {
        bool param = false;
        for (auto p : params) param = param || (p == id && ParamNameAllowed(id));
        if (!param) return kNeedAll;
      }
      if (prev == Prev::kOpenMember) return kNeedAll;
      prev = (id == "typeof" || id == "void" || id == "in" || id == "new") ? Prev::kPunct : Prev::kValue;
      i = j;
      continue;
    }
    if (prev == Prev::kDot) return kNeedAll;
    if (std::isdigit(ch)) {
      if (prev == Prev::kOpenMember) return kNeedAll;
      size_t j = i;
      while (j < s.size() && (IsIdentPart(s[j]) || s[j] == '.')) j++;
      prev = Prev::kValue;
      i = j;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      bool escaped = false;
      while (j < s.size() && s[j] != ch) {
        if (s[j] == '\\') {
          escaped = true;
          j++;
        }
        if (j < s.size() && s[j] == '\n') return kNeedAll;
        j++;
      }
      if (j >= s.size()) return kNeedAll;
      if (prev == Prev::kOpenMember) {
        // c["path"]: a literal property name that is neither hidden nor special.
        std::string_view key = s.substr(i + 1, j - i - 1);
        if (escaped || key == "constructor" || key == "__proto__" || key == "__defineGetter__" ||
            key == "__defineSetter__" || key == "__lookupGetter__" || key == "__lookupSetter__") {
          return kNeedAll;
        }
        size_t k = j + 1;
        while (k < s.size() && s[k] == ' ') k++;
        if (k >= s.size() || s[k] != ']') return kNeedAll;
        i = k + 1;
        prev = Prev::kValue;
        continue;
      }
      prev = Prev::kValue;
      i = j + 1;
      continue;
    }
    if (prev == Prev::kOpenMember) return kNeedAll;
    if (ch == '.') {
      if (i + 2 < s.size() && s[i + 1] == '.' && s[i + 2] == '.') {
        prev = Prev::kPunct;
        i += 3;
        continue;
      }
      if (i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        size_t j = i + 1;
        while (j < s.size() && IsIdentPart(s[j])) j++;
        prev = Prev::kValue;
        i = j;
        continue;
      }
      if (prev != Prev::kValue) return kNeedAll;
      prev = Prev::kDot;
      i++;
      continue;
    }
    if (ch == '?' && i + 1 < s.size() && s[i + 1] == '.' &&
        !(i + 2 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 2])))) {
      if (i + 2 < s.size() && s[i + 2] == '[') {
        prev = Prev::kOpenMember;
        i += 3;
        continue;
      }
      prev = Prev::kDot;
      i += 2;
      continue;
    }
    if (ch == '[') {
      prev = prev == Prev::kValue ? Prev::kOpenMember : Prev::kPunct;
      i++;
      continue;
    }
    if (ch == ')' || ch == ']') {
      prev = Prev::kValue;
      i++;
      continue;
    }
    if (ch == '/') {
      // Division only: a regular expression or a comment could hide text from this scan.
      if (prev != Prev::kValue) return kNeedAll;
      if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) return kNeedAll;
      prev = Prev::kPunct;
      i++;
      continue;
    }
    if (ch == '<' && s.substr(i, 4) == "<!--") return kNeedAll;
    if (std::string_view("+-*%(,?:!=<>&|^~").find(static_cast<char>(ch)) != std::string_view::npos) {
      if (ch == '-' && s.substr(i, 3) == "-->") return kNeedAll;
      prev = Prev::kPunct;
      i++;
      continue;
    }
    return kNeedAll;  // braces, ';', backticks, backslashes, '#', '@' and anything else
  }
  return prev != Prev::kDot && prev != Prev::kOpenMember ? needs : kNeedAll;
}

// ---------------------------------------------------------------------------------------------
// One interpreter per thread.

metrics::ScriptEnd RunEnd(Stop stop, bool oom, bool ok) {
  switch (stop) {
    case Stop::kNone:
      return oom ? metrics::ScriptEnd::kMemory : ok ? metrics::ScriptEnd::kOk : metrics::ScriptEnd::kError;
    case Stop::kTime: return metrics::ScriptEnd::kTime;
    case Stop::kMemory: return metrics::ScriptEnd::kMemory;
    default: return metrics::ScriptEnd::kDeadline;
  }
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

class Engine {
 public:
  ~Engine() { Destroy(); }

  Result<ScriptValue> Run(const Context* ctx, std::string_view script, const std::vector<Document>& args) {
    if (cx_ == nullptr) {
      if (auto st = Create(); !st) return errors::Fail(st.error());
    }
    size_t heap = g_heap_limit.load();
    if (heap != heap_limit_) {
      heap_limit_ = heap;
      JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(heap, UINT32_MAX)));
    }
    auto limit = std::chrono::milliseconds(g_time_limit_ms.load());
    auto deadline = Clock::now() + limit;
    Stop at_deadline = Stop::kTime;
    if (ctx != nullptr) {
      if (auto d = ctx->Deadline(); d && *d < deadline) {
        deadline = *d;
        at_deadline = Stop::kDeadline;
      }
    }
    stop_.store(0);
    tick_.store(false);
    const auto started = Clock::now();
    memory_base_ = ContextMemory();
    uint64_t watch = Watchdog::Get().Watch({cx_, &stop_, &tick_, deadline, at_deadline, ctx, Clock::time_point{}});
    Result<ScriptValue> result = RunInFreshGlobal(script, args);
    Watchdog::Get().Unwatch(watch);

    Stop stop = static_cast<Stop>(stop_.load());
    bool oom = oom_;
    oom_ = false;
    metrics::ScriptRun(Clock::now() - started, RunEnd(stop, oom, result.has_value()));
    if (stop != Stop::kNone || oom) {
      // Replace whatever the runaway run left with a text that says why it ended.
      std::string reason;
      switch (stop) {
        case Stop::kTime: reason = "script stopped: time limit of " + Seconds(limit) + " exceeded"; break;
        case Stop::kDeadline: reason = "script stopped: job deadline exceeded"; break;
        case Stop::kCanceled: reason = "script stopped: job canceled"; break;
        default: reason = "script stopped: heap limit of " + MiB(heap_limit_) + " exceeded"; break;
      }
      std::string_view format = phase_ == Phase::kCall ? kCallError : kRunError;
      result = errors::Fail(formatx::Sprintf(std::string(format), reason));
      Destroy();  // rebuilt on the next run
      return result;
    }
    if (++runs_ % kFullGCEvery == 0) {
      JS_GC(cx_);
    } else {
      JS_MaybeGC(cx_);
    }
    return result;
  }

  static bool OnInterrupt(JSContext* cx) {
    auto* self = static_cast<Engine*>(JS_GetContextPrivate(cx));
    if (self == nullptr) return true;
    if (self->stop_.load() != 0) return false;
    if (self->tick_.exchange(false)) {
      // Only what this context's heap and its malloc accounting gained since the run began.
      Memory now = self->ContextMemory();
      auto grown = [](size_t a, size_t b) { return a > b ? a - b : 0; };
      size_t own = grown(now.gc, self->memory_base_.gc) + grown(now.malloc, self->memory_base_.malloc);
      if (own > self->heap_limit_) {
        int expected = 0;
        self->stop_.compare_exchange_strong(expected, static_cast<int>(Stop::kMemory));
        return false;
      }
    }
    return true;
  }

 private:
  enum class Phase { kLoad, kCall };

  // This context's garbage-collected heap and the malloc memory the engine accounts to it (strings,
  // elements, array buffers), as the engine's own figures give them; other threads play no part.
  struct Memory {
    size_t gc = 0;
    size_t malloc = 0;
  };
  Memory ContextMemory() {
    Memory m;
    m.gc = JS_GetGCParameter(cx_, JSGC_BYTES);
    if (!memory_info_) return m;
    JSAutoRealm realm(cx_, *memory_info_);
    JS::RootedValue v(cx_);
    if (JS_GetProperty(cx_, *memory_info_, "mallocBytes", &v) && v.isNumber() && v.toNumber() > 0) {
      m.malloc = static_cast<size_t>(v.toNumber());
    }
    JS_ClearPendingException(cx_);
    return m;
  }

  errors::Status Create() {
    if (auto st = EnsureInit(); !st) return st;
    heap_limit_ = g_heap_limit.load();
    cx_ = JS_NewContext(static_cast<uint32_t>(std::min<size_t>(heap_limit_, UINT32_MAX)));
    if (cx_ != nullptr) g_live_contexts++;
    if (cx_ == nullptr)
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot create a JavaScript context"));
    JS_SetContextPrivate(cx_, this);
    JS_SetNativeStackQuota(cx_, kNativeStackQuota);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<size_t>(heap_limit_, UINT32_MAX)));
    // Each global runs the libraries' start-up code once: compiling it to machine code costs more
    // than interpreting it, so the JIT tiers stay off.
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_ION_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
    if (!JS::InitSelfHostedCode(cx_) || !JS_AddInterruptCallback(cx_, &Engine::OnInterrupt)) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot start the JavaScript context"));
    }
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentAndZone();
    JS::RootedObject anchor(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!anchor) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot create a JavaScript global"));
    }
    anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
    JSAutoRealm realm(cx_, anchor);
    JS::RootedObject info(cx_, ::js::gc::NewMemoryInfoObject(cx_));
    if (!info) {
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), "cannot read the JavaScript heap figures"));
    }
    memory_info_ = std::make_unique<JS::PersistentRootedObject>(cx_, info);
    auto compile = [&](std::string_view text, const char* file) -> RefPtr<JS::Stencil> {
      JS::CompileOptions opts(cx_);
      opts.setFileAndLine(file, 1);
      opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
      JS::SourceText<mozilla::Utf8Unit> src;
      if (!src.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
      return JS::CompileGlobalScriptToStencil(cx_, opts, src);
    };
    moment_ = compile(js::Moment, "moment.js");
    lodash_ = compile(js::Lodash, "lodash.min.js");
    prelude_ = compile(internal::kScriptPrelude, "prelude.js");
    if (!moment_ || !lodash_ || !prelude_) {
      std::string why = TakeException(cx_);
      Destroy();
      return errors::Fail(formatx::Sprintf(std::string(kRunError), why));
    }
    return errors::Ok();
  }

  void Destroy() {
    if (cx_ == nullptr) return;
    moment_ = nullptr;
    lodash_ = nullptr;
    prelude_ = nullptr;
    memory_info_.reset();
    anchor_.reset();
    JS_DestroyContext(cx_);
    cx_ = nullptr;
    g_live_contexts--;
  }

  bool RunStencil(JS::Stencil* stencil, const char* file, JS::MutableHandleValue rval) {
    JS::CompileOptions opts(cx_);
    opts.setFileAndLine(file, 1);
    opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
    JS::InstantiateOptions inst(opts);
    JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil));
    if (!script) return false;
    return JS_ExecuteScript(cx_, script, rval);
  }

  bool InstallPrelude() {
    JS::RootedValue fn(cx_);
    if (!RunStencil(prelude_.get(), "prelude.js", &fn)) return false;
    JSFunction* write = JS_NewFunction(cx_, NativeWrite, 2, 0, "write");
    if (!write) return false;
    JS::RootedValue write_v(cx_, JS::ObjectValue(*JS_GetFunctionObject(write)));
    JSFunction* read = JS_NewFunction(cx_, NativeReadModule, 2, 0, "readModule");
    if (!read) return false;
    JS::RootedValue read_v(cx_, JS::ObjectValue(*JS_GetFunctionObject(read)));
    JS::RootedValueArray<2> argv(cx_);
    argv[0].set(write_v);
    argv[1].set(read_v);
    JS::RootedValue ignored(cx_);
    return JS::Call(cx_, JS::UndefinedHandleValue, fn, argv, &ignored);
  }

  Error RunFailure(std::string_view format) {
    if (JS_IsThrowingOutOfMemory(cx_)) oom_ = true;
    return Error(formatx::Sprintf(std::string(format), TakeException(cx_)));
  }

  Result<ScriptValue> RunInFreshGlobal(std::string_view script, const std::vector<Document>& args) {
    phase_ = Phase::kLoad;
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(*anchor_);
    JS::RootedObject global(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return errors::Fail(RunFailure(kRunError));
    JSAutoRealm realm(cx_, global);
    if (!JS::InitRealmStandardClasses(cx_)) return errors::Fail(RunFailure(kRunError));

    int needs = ScriptLibraryNeeds(script);
    {
      JS::RootedValue ignored(cx_);
      if (((needs & kNeedConsole) && !InstallPrelude()) ||
          ((needs & kNeedMoment) && !RunStencil(moment_.get(), "moment.js", &ignored)) ||
          ((needs & kNeedLodash) && !RunStencil(lodash_.get(), "lodash.min.js", &ignored))) {
        return errors::Fail(RunFailure(kRunError));
      }
    }
    {
      std::string program(script);
      program.push_back(';');
      JS::CompileOptions opts(cx_);
      opts.setFileAndLine("script", 1);
      JS::SourceText<mozilla::Utf8Unit> src;
      JS::RootedValue ignored(cx_);
      if (!src.init(cx_, program.data(), program.size(), JS::SourceOwnership::Borrowed) ||
          !JS::Evaluate(cx_, opts, src, &ignored)) {
        return errors::Fail(RunFailure(kRunError));
      }
    }
    JS::RootedValue handler(cx_);
    if (!JS_GetProperty(cx_, global, "handler", &handler)) return errors::Fail(RunFailure(kRunError));
    if (!handler.isObject() || !JS_ObjectIsFunction(&handler.toObject())) {
      return errors::Fail(std::string(kNoHandler));
    }

    phase_ = Phase::kCall;
    JS::RootedValueVector argv(cx_);
    for (const auto& a : args) {
      auto text = json::Marshal(a);
      if (!text) return errors::Fail(errors::Wrap(text.error(), formatx::Sprintf(std::string(kCallError), "")));
      JS::RootedString s(cx_, JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(text->data(), text->size())));
      JS::RootedValue v(cx_);
      if (!s || !JS_ParseJSON(cx_, s, &v) || !argv.append(v)) return errors::Fail(RunFailure(kCallError));
    }
    JS::RootedValue rval(cx_);
    if (!JS::Call(cx_, JS::UndefinedHandleValue, handler, argv, &rval)) {
      return errors::Fail(RunFailure(kCallError));
    }
    std::optional<ScriptValue::TimePoint> time;
    auto exported = ExportValue(cx_, rval, 0, &time);
    if (!exported) {
      if (JS_IsThrowingOutOfMemory(cx_)) oom_ = true;
      return errors::Fail(errors::Wrap(exported.error(), formatx::Sprintf(std::string(kCallError), "")));
    }
    std::string text;
    if (rval.isSymbol()) {
      JS::RootedString desc(cx_, JS::GetSymbolDescription(JS::RootedSymbol(cx_, rval.toSymbol())));
      text = "Symbol(" + (desc ? ToUtf8(cx_, desc) : std::string()) + ")";
    } else {
      JS::RootedString s(cx_, JS::ToString(cx_, rval));
      if (!s) return errors::Fail(RunFailure(kCallError));
      text = ToUtf8(cx_, s);
    }
    return ScriptValue(std::move(*exported), std::move(text), time);
  }

  JSContext* cx_ = nullptr;
  RefPtr<JS::Stencil> moment_, lodash_, prelude_;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
  std::atomic<int> stop_{0};
  std::atomic<bool> tick_{false};
  Memory memory_base_;
  std::unique_ptr<JS::PersistentRootedObject> memory_info_;
  size_t heap_limit_ = 0;
  bool oom_ = false;
  Phase phase_ = Phase::kLoad;
  int64_t runs_ = 0;
};

thread_local std::unique_ptr<Engine> t_engine;

void PrintRun(std::string_view script, const std::vector<Document>& args) {
  std::string line = "脚本处理的值 [";
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) line.push_back(' ');
    auto text = json::Marshal(args[i]);
    line += text ? *text : std::string("?");
  }
  line += "]\n脚本 ";
  line.append(script);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

Result<ScriptValue> Run(const Context* ctx, std::string_view script, const std::vector<Document>& args) {
  PrintRun(script, args);
  if (!t_engine) t_engine = std::make_unique<Engine>();
  return t_engine->Run(ctx, script, args);
}

}  // namespace

void SetScriptTimeLimit(std::chrono::milliseconds limit) { g_time_limit_ms.store(std::max<int64_t>(limit.count(), 1)); }
std::chrono::milliseconds ScriptTimeLimit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }
void SetScriptHeapLimit(std::size_t bytes) { g_heap_limit.store(std::max<size_t>(bytes, 16u << 20)); }
std::size_t ScriptHeapLimit() { return g_heap_limit.load(); }

errors::Status InitScripts() { return EnsureInit(); }

int ScriptLibraryNeeds(std::string_view script) {
  if (script.size() < kWrapPrefix.size() + kWrapSuffix.size() || !script.starts_with(kWrapPrefix) ||
      !script.ends_with(kWrapSuffix)) {
    return kNeedAll;
  }
  return ExpressionNeeds(script.substr(kWrapPrefix.size(), script.size() - kWrapPrefix.size() - kWrapSuffix.size()));
}

Result<ScriptValue> DoScript(std::string_view script, const std::vector<Document>& args) {
  return Run(nullptr, script, args);
}

Result<ScriptValue> DoScript(const Context& ctx, std::string_view script, const std::vector<Document>& args) {
  return Run(&ctx, script, args);
}

void ReleaseThreadScripts() { t_engine.reset(); }

}  // namespace service::flow
