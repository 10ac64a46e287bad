/*
 * Formats log lines with named fields as text or JSON and hands them to one sink shared by the
 * whole process. Write drops disabled levels first, formats into a buffer of the calling thread,
 * and takes the mutex only to pass the finished line on. Tag, trace id, user id and error are
 * carried in a Context, from which WithContext collects them into an Entry. The level and format
 * switches are atomics, so the check on each log call needs no lock.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "service/util/json/json.h"

namespace service::logger {

namespace {

// Setter and getter of a value must use the same key and the same stored type: std::string for the
// first three, errors::Error for the stack.
constexpr const char* kTagKey = "logger.tagKey";
constexpr const char* kTraceIDKey = "logger.traceIDKey";
constexpr const char* kUserIDKey = "logger.userIDKey";
constexpr const char* kStackKey = "logger.stackKey";

// Borrows the FILE and never closes it, which suits stderr and stdout.
class FileSink : public Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    fwrite(line.data(), 1, line.size(), f_);
    // Flushed line by line, so a finished line is not left in the stdio buffer if the process
    // dies.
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

// Created on first use, so code that logs during static initialization finds it ready.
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
  // Reached only by a number cast to Level that matches no enumerator.
  return "unknown";
}

// The local time in RFC 3339 with seconds and zone offset; formatted once per second per thread.
const std::string& NowRFC3339() {
  thread_local std::time_t cached_sec = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (t == cached_sec) return cached;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already noted, so the division works on a positive number: 28800 gives +08:00
    // and -12600 gives -03:30.
    if (off < 0) off = -off;
    n += static_cast<size_t>(
        std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60));
  }
  cached.assign(buf, n);
  cached_sec = t;
  return cached;
}

// True when the text can stand without quotes. An empty text passes too, so an empty field appears
// as its name and a bare equals sign.
bool IsBare(std::string_view v) {
  for (unsigned char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '/' || c == '@' || c == '^' || c == '_' || c == '+'))
      return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within bounds.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// A double-quoted value with backslash escapes for quotes, backslashes, control characters and bytes
// that are not UTF-8; other characters (Chinese text included) stay as they are.
void AppendQuotedText(std::string& out, std::string_view v) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(v, i);
      // Only the one offending byte is escaped, and decoding resumes at the next; a stray 0x80
      // becomes \x80.
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      } else {
        out.append(v.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form, for example 0x1b, which becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (IsBare(v))
    out += v;
  else
    AppendQuotedText(out, v);
}

// Equal neighbours count as sorted. It saves FormatLine a copy and a sort when the fields arrive
// in order, as those built by WithContext do.
bool SortedByName(const Fields& f) {
  for (size_t i = 1; i < f.size(); ++i)
    if (f[i].first < f[i - 1].first) return false;
  return true;
}

void FormatLine(std::string& line, Level level, std::string_view message, const Fields& unsorted) {
  Fields copy;
  const Fields* fields = &unsorted;
  if (!SortedByName(unsorted)) {
    copy = unsorted;
    // A stable sort keeps fields of the same name in the order they were given.
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    fields = &copy;
  }
  const std::string& now = NowRFC3339();
  if (S().json.load(std::memory_order_relaxed)) {
    // Every member in ascending name order: the fields merged with level, msg and time (a field named
    // like one of these is written as "fields.<name>").
    thread_local std::vector<std::pair<std::string, std::string_view>> members;
    // The vector keeps its capacity between lines. Its views point at the arguments of one call,
    // so old entries must go before anything is read.
    members.clear();
    members.emplace_back("level", LevelName(level));
    members.emplace_back("msg", message);
    members.emplace_back("time", now);
    for (const auto& [k, v] : *fields) {
      bool clash = k == "level" || k == "msg" || k == "time";
      // A field called time becomes "fields.time", so the object does not get two members named
      // time.
      members.emplace_back(clash ? "fields." + k : k, v);
    }
    // Needed even for sorted fields, because level, msg and time were put in front of them and
    // some were renamed.
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    line += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) line += ',';
      json::AppendQuoted(line, members[i].first);
      line += ':';
      json::AppendQuoted(line, members[i].second);
    }
    line += '}';
  } else {
    line += "time=";
    // The colons in the time are not bare characters, so it comes out in quotes.
    AppendTextValue(line, now);
    line += " level=";
    line += LevelName(level);
    // The text form leaves out an empty message, whereas the JSON form writes msg as an empty
    // string.
    if (!message.empty()) {
      line += " msg=";
      AppendTextValue(line, message);
    }
    for (const auto& [k, v] : *fields) {
      line += ' ';
      line += k;
      line += '=';
      AppendTextValue(line, v);
    }
  }
  line += '\n';
}

// A missing value and an empty one look the same to the caller; WithContext relies on this to
// leave out both.
std::string StringValue(const Context& ctx, const char* key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

// One instance per stream for all callers, created on first call; State starts with this one.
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
// A level passes when its number is at or below the one set.
bool Enabled(Level level) { return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed); }
// Anything but exactly "json" selects the text form, "JSON" included.
void SetFormatter(std::string_view form) { S().json.store(form == "json"); }
void SetOutput(std::shared_ptr<Sink> sink) {
  // The same mutex is held while a line is written, so the sink is not exchanged in the middle of
  // one.
  std::lock_guard lk(S().mu);
  S().sink = std::move(sink);
}
std::shared_ptr<Sink> GetOutput() {
  std::lock_guard lk(S().mu);
  // Returns a shared reference, so the sink stays alive for the caller even if SetOutput replaces
  // it.
  return S().sink;
}
bool IsJSON() { return S().json.load(); }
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
  // Reused by later calls on the same thread, so its memory is allocated anew only for longer
  // lines.
  thread_local std::string line;
  line.clear();
  // Done before locking, so threads hold each other up only for the write itself.
  FormatLine(line, level, message, fields);
  std::lock_guard lk(S().mu);
  S().sink->Write(line);
}

void Flush() {
  // Works on its own reference without holding the mutex, so a slow flush does not block writers.
  std::shared_ptr<Sink> sink = GetOutput();
  if (sink) sink->Flush();
}

// Does not return. The process exits with status 1 even when the level setting suppresses the line
// itself.
void WriteFatal(std::string_view message, const Fields& fields) {
  Write(Level::kFatal, message, fields);
  Flush();
  {
    // Let a write in progress on another thread finish; nothing is written after this.
    std::lock_guard lk(S().mu);
    // _Exit runs no destructors or exit handlers and need not flush stdio, so both streams are
    // flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(1);
}

Entry WithContext(const Context& ctx) {
  // Built in name order: stack, tag, trace_id, user_id, version.
  Fields f;
  // Room for all five possible fields, so the vector is allocated once.
  f.reserve(5);
  if (auto e = FromStackContext(ctx)) f.emplace_back("stack", e->Verbose());
  if (auto v = FromTagContext(ctx); !v.empty()) f.emplace_back("tag", std::move(v));
  if (auto v = FromTraceIDContext(ctx); !v.empty()) f.emplace_back("trace_id", std::move(v));
  if (auto v = FromUserIDContext(ctx); !v.empty()) f.emplace_back("user_id", std::move(v));
  // Present on each line, even when no version was set and the value is empty.
  f.emplace_back("version", S().version);
  return Entry(std::move(f));
}

Entry WithContext() { return WithContext(Context::Background()); }

}  // namespace service::logger
