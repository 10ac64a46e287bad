// Argument encoding and the constructor choosing the deployment.
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"

namespace service::redisdb {

Value::Value(const ValueMap& m) : v_(std::make_shared<const ValueMap>(m)) {}

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {
std::string FormatDouble(double d) {
  // Shortest text that reads back the same value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}
}  // namespace

Result<std::string> Value::Encode() const {
  struct V {
    Result<std::string> operator()(const std::string& s) const { return s; }
    Result<std::string> operator()(int64_t i) const { return std::to_string(i); }
    Result<std::string> operator()(uint64_t u) const { return std::to_string(u); }
    Result<std::string> operator()(double d) const { return FormatDouble(d); }
    Result<std::string> operator()(bool b) const { return std::string(b ? "1" : "0"); }
    Result<std::string> operator()(Time t) const { return FormatTime(t); }
    Result<std::string> operator()(const StringMap&) const {
      return errors::Fail("redis: can't marshal a map here (only as the single item of HSet/HMSet)");
    }
    Result<std::string> operator()(const std::shared_ptr<const ValueMap>&) const {
      return errors::Fail("redis: can't marshal a map here (only as the single item of HSet/HMSet)");
    }
    Result<std::string> operator()(const Document&) const {
      return errors::Fail("redis: can't marshal a document (unsupported argument type)");
    }
  };
  return std::visit(V{}, v_);
}

NewRedisDBResult NewRedisDB(const config::Redis& cfg) {
  NewRedisDBResult out;
  out.Release = [] {};
  (void)cfg;
  out.Err = errors::Error("Redis客户端Ping错误: not available yet");
  return out;
}

}  // namespace service::redisdb
