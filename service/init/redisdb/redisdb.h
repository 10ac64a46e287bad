#pragma once
// The key-value store client: one interface over a single Redis node and a Redis cluster.
//
//   auto made = service::redisdb::NewRedisDB(cfg);
//   if (!made) return made.error();
//   auto v = made->client->HGet(ctx, "authToken", "p1");  // Result<std::string>
//   if (!v && v.error().Is(errors::Kind::kRedisNil)) { /* absent */ }
//
// Every data operation takes the context first; its deadline bounds the wait for a pooled connection
// and the exchange with the server (capped by the 10-second read/write timeouts). Absence of a key or
// field is reported only with errors::RedisNil() (kind kRedisNil, "redis: nil").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/built.h"
#include "service/util/json/json.h"

namespace service::redisdb {

using errors::Result;
using errors::Status;

// A point in time; written as RFC 3339 with nanoseconds ("2006-01-02T15:04:05.999999999Z").
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Value;
using ValueMap = std::map<std::string, Value>;
using StringMap = std::map<std::string, std::string>;

// An argument of "any" type. Texts are written as they are, integers and unsigned integers in
// decimal, doubles in plain decimal (never exponent notation), booleans as "1"/"0", points in time
// as RFC 3339 with nanoseconds. A map (ValueMap or StringMap) is accepted only as the single item of
// HSet/HMSet and expanded into field/value pairs. Anything else (a Document, a map elsewhere) fails
// the command before anything is sent.
class Value {
 public:
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool, Time, StringMap,
                               std::shared_ptr<const ValueMap>, Document>;

  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T d) : v_(static_cast<double>(d)) {}
  template <typename T>
    requires std::is_same_v<T, bool>
  Value(T b) : v_(b) {}
  template <typename D>
  Value(std::chrono::sys_time<D> t) : v_(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}
  Value(StringMap m) : v_(std::move(m)) {}
  Value(const ValueMap& m);
  Value(Document d) : v_(std::move(d)) {}

  const Storage& storage() const { return v_; }
  bool IsMap() const {
    return std::holds_alternative<StringMap>(v_) || std::holds_alternative<std::shared_ptr<const ValueMap>>(v_);
  }

  // The text sent to the server, or the error for a kind that cannot be sent.
  Result<std::string> Encode() const;

 private:
  Storage v_;
};

// RFC 3339 with nanoseconds in UTC, trailing zeros of the fraction dropped (as the store receives it).
std::string FormatTime(Time t);

// HMGET's reply: one entry per field, nullopt where the field is absent.
using OptionalStrings = std::vector<std::optional<std::string>>;

// A command queued on a pipeline. Its result is filled by the pipeline's Exec.
class Cmder {
 public:
  virtual ~Cmder() = default;
  // The command as sent ("HGET", key, field, ...); empty when its arguments could not be encoded.
  const std::vector<std::string>& Args() const { return args_; }
  std::string Name() const { return args_.empty() ? std::string() : args_.front(); }
  // The command's error once executed (nullopt on success).
  virtual std::optional<errors::Error> Err() const = 0;

 protected:
  std::vector<std::string> args_;
};

template <typename T>
class Cmd : public Cmder {
 public:
  // The typed reply or error. Before Exec ran it is the error "redis: pipeline not executed".
  const Result<T>& result() const { return result_; }
  // The reply, or a default value when the command failed.
  T Val() const { return result_ ? *result_ : T{}; }
  std::optional<errors::Error> Err() const override {
    if (result_) return std::nullopt;
    return result_.error();
  }

  // Used by the implementations.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): it is moved; the check misreads the template
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }
  void set_result(Result<T> r) { result_ = std::move(r); }

 private:
  Result<T> result_ = errors::Fail("redis: pipeline not executed");
};

template <typename T>
using CmdPtr = std::shared_ptr<Cmd<T>>;

// What Exec returns: every queued command in queue order (each with its result) and the first error
// among them (Ok when every command succeeded).
struct ExecResult {
  std::vector<std::shared_ptr<Cmder>> cmds;
  Status err;
};

// A pipeline: operations only queue their command; Exec sends them all in one exchange. A transaction
// pipeline wraps them in MULTI/EXEC (in a cluster, one MULTI/EXEC per hash slot group). A pipeline
// belongs to one caller and is not shared. If any queued command has an argument that cannot be
// encoded, Exec sends nothing and every command gets that error. After Exec the queue is empty and
// the pipeline may be reused.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  virtual CmdPtr<std::string> Get(std::string_view key) = 0;
  virtual CmdPtr<std::string> HGet(std::string_view key, std::string_view field) = 0;
  virtual CmdPtr<OptionalStrings> HMGet(std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual CmdPtr<int64_t> Del(const std::vector<std::string>& keys) = 0;
  virtual CmdPtr<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields) = 0;
  virtual CmdPtr<std::string> Set(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) = 0;
  virtual CmdPtr<int64_t> HSet(std::string_view key, const std::vector<Value>& values) = 0;
  virtual CmdPtr<bool> HMSet(std::string_view key, const std::vector<Value>& values) = 0;
  virtual CmdPtr<bool> HSetNX(std::string_view key, std::string_view field, const Value& value) = 0;
  virtual CmdPtr<bool> SetNX(std::string_view key, const Value& value, std::chrono::nanoseconds expiration) = 0;
  virtual CmdPtr<StringMap> HGetAll(std::string_view key) = 0;
  virtual CmdPtr<int64_t> Exists(const std::vector<std::string>& keys) = 0;
  virtual CmdPtr<std::string> Eval(std::string_view script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args) = 0;

  // Number of queued commands.
  virtual size_t Len() const = 0;
  // Drops the queued commands without sending them.
  virtual void Discard() = 0;
  virtual ExecResult Exec(const Context& ctx) = 0;
};

// The client shared by the whole process; safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) = 0;
  virtual Result<OptionalStrings> HMGet(const Context& ctx, std::string_view key,
                                        const std::vector<std::string>& fields) = 0;
  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) = 0;
  // SET key value [EX s | PX ms | KEEPTTL]: EX for a positive whole number of seconds, PX for any
  // other positive duration, KEEPTTL for -1ns; zero or another negative value sets no expiry.
  virtual Result<std::string> Set(const Context& ctx, std::string_view key, const Value& value,
                                  std::chrono::nanoseconds expiration) = 0;
  // values: alternating field, value items, or one map item.
  virtual Result<int64_t> HSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) = 0;
  virtual Result<bool> HMSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field, const Value& value) = 0;
  // SETNX for a zero expiration; SET ... EX/PX ... NX for a positive one; SET ... KEEPTTL NX for -1ns.
  virtual Result<bool> SetNX(const Context& ctx, std::string_view key, const Value& value,
                             std::chrono::nanoseconds expiration) = 0;
  // An absent key gives an empty map and no error.
  virtual Result<StringMap> HGetAll(const Context& ctx, std::string_view key) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // SET key value NX GET with EX/PX as for Set (Redis 7.0 and later): the text the key held, in which
  // case nothing was written, or errors::RedisNil() when it held none and now holds `value`.
  virtual Result<std::string> SetNXGet(const Context& ctx, std::string_view key, const Value& value,
                                       std::chrono::nanoseconds expiration) = 0;
  // EVAL script numkeys keys... args...: a text or status reply as its text, an integer in decimal,
  // errors::RedisNil() for nil (a Lua false). In a cluster every key must be in one slot.
  virtual Result<std::string> Eval(const Context& ctx, std::string_view script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args) = 0;

  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;

  // PING (on every known node for a cluster); "PONG" on success.
  virtual Result<std::string> Ping(const Context& ctx) = 0;
  // Closes every connection; later commands fail. Called by the release action.
  virtual Status Close() = 0;
};

// One command that waits to travel with the next command sent under a context that carries it: the
// two go in one exchange. Single node only (a cluster client leaves it waiting). Whoever offered it
// takes the answer back, or, when no command carried it, the command itself, to send on its own.
// Safe for concurrent use.
class Rider {
 public:
  // The context whose commands carry `rider` (and that of every context made from it).
  static Context Carry(const Context& ctx, std::shared_ptr<Rider> rider);
  // The rider `ctx` carries, or null.
  static Rider* Of(const Context& ctx);

  // Queues SET key value NX GET with its expiration (as SetNXGet). False, with nothing queued, when a
  // command is queued or riding already, or the value cannot be written.
  bool OfferSetNXGet(std::string_view key, const Value& value, std::chrono::nanoseconds expiration);
  // The queued command's answer, as SetNXGet gives it, once a command carried it (waiting while one
  // does); nullopt when it is still queued, in which case it is withdrawn. Clears the rider.
  std::optional<Result<std::string>> Withdraw();

  // For the client: the queued command, now riding; nullopt when none is queued.
  std::optional<std::vector<std::string>> Board();
  // For the client: the answer of the command Board gave.
  void Arrive(Result<std::string> answer);

 private:
  enum class State { kEmpty, kQueued, kRiding, kArrived };
  std::mutex mu_;
  std::condition_variable arrived_;
  State state_ = State::kEmpty;
  std::vector<std::string> command_;
  std::optional<Result<std::string>> answer_;
};

// The Pool size used when the configuration's PoolSize is 0 (or negative): connections per node.
inline constexpr int kDefaultPoolSize = 10;
// Dial, read and write timeouts of every connection.
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};

// Type "CLUSTER" (any case) selects the cluster client over all Addrs, anything else the single-node
// client over Addrs[0]. PING proves the connection; its failure gives "Redis客户端Ping错误: %+v" after
// the client is closed again. An empty Addrs is a configuration error ("Redis客户端配置错误: Addrs为空").
// The release action closes the client and logs "redis close error: %s" when closing fails.
Result<Built<Client>> NewRedisDB(const config::Redis& cfg);

}  // namespace service::redisdb
