#include "service/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "service/util/json/json.h"

namespace service::logger {

namespace {

constexpr const char* kTagKey = "logger.tagKey";
constexpr const char* kTraceIDKey = "logger.traceIDKey";
constexpr const char* kUserIDKey = "logger.userIDKey";
constexpr const char* kStackKey = "logger.stackKey";

class FileSink : public Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    fwrite(line.data(), 1, line.size(), f_);
    fflush(f_);
  }

 private:
  FILE* f_;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::mutex mu;  // guards sink and serializes writes
  std::shared_ptr<Sink> sink = StderrSink();
  std::string version;
};

State& S() {
  static State* s = new State();  // never destroyed: logging works until the process ends
  return *s;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out = buf;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool IsBare(std::string_view v) {
  for (unsigned char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '/' || c == '@' || c == '^' || c == '_' || c == '+'))
      return false;
  }
  return true;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (IsBare(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string FormatLine(Level level, std::string_view message, const Fields& fields) {
  std::string line;
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (S().json.load()) {
    Document doc = Document::object();
    for (const auto& [k, v] : sorted) doc[k] = v;
    doc["level"] = LevelName(level);
    doc["msg"] = std::string(message);
    doc["time"] = NowRFC3339();
    (void)json::AppendEncoded(line, doc);
  } else {
    line += "time=";
    AppendTextValue(line, NowRFC3339());
    line += " level=";
    line += LevelName(level);
    if (!message.empty()) {
      line += " msg=";
      AppendTextValue(line, message);
    }
    for (const auto& [k, v] : sorted) {
      line += ' ';
      line += k;
      line += '=';
      AppendTextValue(line, v);
    }
  }
  line += '\n';
  return line;
}

std::string StringValue(const Context& ctx, const char* key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static auto s = std::make_shared<FileSink>(stderr);
  return s;
}
std::shared_ptr<Sink> StdoutSink() {
  static auto s = std::make_shared<FileSink>(stdout);
  return s;
}

void SetLevel(int level) { S().level.store(level); }
int GetLevel() { return S().level.load(); }
bool Enabled(Level level) { return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed); }
void SetFormatter(std::string_view form) { S().json.store(form == "json"); }
void SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(S().mu);
  S().sink = std::move(sink);
}
void SetVersion(std::string version) { S().version = std::move(version); }
const std::string& Version() { return S().version; }

Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(kTagKey, std::move(tag)); }
Context NewTraceIDContext(const Context& ctx, std::string id) { return ctx.WithValue(kTraceIDKey, std::move(id)); }
Context NewUserIDContext(const Context& ctx, std::string id) { return ctx.WithValue(kUserIDKey, std::move(id)); }
Context NewStackContext(const Context& ctx, errors::Error err) { return ctx.WithValue(kStackKey, std::move(err)); }
std::string FromTagContext(const Context& ctx) { return StringValue(ctx, kTagKey); }
std::string FromTraceIDContext(const Context& ctx) { return StringValue(ctx, kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return StringValue(ctx, kUserIDKey); }
std::optional<errors::Error> FromStackContext(const Context& ctx) {
  const auto* e = ctx.ValueAs<errors::Error>(kStackKey);
  if (!e) return std::nullopt;
  return *e;
}

void Write(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, message, fields);
  std::lock_guard lk(S().mu);
  S().sink->Write(line);
}

void WriteFatal(std::string_view message, const Fields& fields) {
  Write(Level::kFatal, message, fields);
  std::_Exit(1);
}

Entry WithContext(const Context& ctx) {
  Fields f;
  f.emplace_back("version", S().version);
  if (auto v = FromTraceIDContext(ctx); !v.empty()) f.emplace_back("trace_id", v);
  if (auto v = FromUserIDContext(ctx); !v.empty()) f.emplace_back("user_id", v);
  if (auto v = FromTagContext(ctx); !v.empty()) f.emplace_back("tag", v);
  if (auto e = FromStackContext(ctx)) f.emplace_back("stack", e->Verbose());
  return Entry(std::move(f));
}

Entry WithContext() { return WithContext(Context::Background()); }

}  // namespace service::logger
