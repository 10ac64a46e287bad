#pragma once
// The Client operations built once over a Backend that sends commands to a single node or a cluster.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"

namespace service::redisdb {

// Sends commands. Run returns one result per command in order: server error replies as kError
// replies, failures that kept a command from being answered (connection, pool, context) as errors.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<Result<Reply>> Run(const Context& ctx, std::span<const Args* const> cmds, bool tx) = 0;
  // A cluster needs multi-key commands split so that every command's keys share a slot.
  virtual bool SplitsBySlot() const = 0;
  virtual Result<std::string> Ping(const Context& ctx) = 0;
  virtual Status Close() = 0;
};

// Arguments of each command (exposed for unit tests). Values that cannot be encoded give an error.
namespace cmd {
Args Get(std::string_view key);
Args HGet(std::string_view key, std::string_view field);
Args HMGet(std::string_view key, const std::vector<std::string>& fields);
Args KeysCommand(std::string_view name, std::span<const std::string> keys);  // DEL, EXISTS
Args HDel(std::string_view key, const std::vector<std::string>& fields);
Result<Args> Set(std::string_view key, const Value& value, std::chrono::nanoseconds expiration);
Result<Args> HSet(std::string_view name, std::string_view key, const std::vector<Value>& values);  // HSET, HMSET
Result<Args> HSetNX(std::string_view key, std::string_view field, const Value& value);
Result<Args> SetNX(std::string_view key, const Value& value, std::chrono::nanoseconds expiration);
Args HGetAll(std::string_view key);
Result<Args> SetNXGet(std::string_view key, const Value& value, std::chrono::nanoseconds expiration);
Args Eval(std::string_view script, const std::vector<std::string>& keys, const std::vector<std::string>& args);
}  // namespace cmd

// Typed readings of a reply.
namespace reply {
Result<std::string> String(const Result<Reply>& r);
Result<int64_t> Int(const Result<Reply>& r);
Result<bool> IntBool(const Result<Reply>& r);     // 1/0 (SETNX, HSETNX)
Result<bool> StatusBool(const Result<Reply>& r);  // "OK" (HMSET)
Result<bool> SetNXBool(const Result<Reply>& r);   // "OK" or nil (SET ... NX)
Result<OptionalStrings> Strings(const Result<Reply>& r);
Result<StringMap> Map(const Result<Reply>& r);
}  // namespace reply

// Groups keys by hash slot, keeping their order inside each group (defined with the cluster).
std::vector<std::vector<std::string>> GroupKeysBySlot(std::span<const std::string> keys);

class CommandClient : public Client {
 public:
  explicit CommandClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Result<std::string> HGet(const Context& ctx, std::string_view key, std::string_view field) override;
  Result<OptionalStrings> HMGet(const Context& ctx, std::string_view key,
                                const std::vector<std::string>& fields) override;
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> HDel(const Context& ctx, std::string_view key, const std::vector<std::string>& fields) override;
  Result<std::string> Set(const Context& ctx, std::string_view key, const Value& value,
                          std::chrono::nanoseconds expiration) override;
  Result<int64_t> HSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) override;
  Result<bool> HMSet(const Context& ctx, std::string_view key, const std::vector<Value>& values) override;
  Result<bool> HSetNX(const Context& ctx, std::string_view key, std::string_view field, const Value& value) override;
  Result<bool> SetNX(const Context& ctx, std::string_view key, const Value& value,
                     std::chrono::nanoseconds expiration) override;
  Result<StringMap> HGetAll(const Context& ctx, std::string_view key) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> SetNXGet(const Context& ctx, std::string_view key, const Value& value,
                               std::chrono::nanoseconds expiration) override;
  Result<std::string> Eval(const Context& ctx, std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) override;

  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;

  Result<std::string> Ping(const Context& ctx) override { return backend_->Ping(ctx); }
  Status Close() override { return backend_->Close(); }

  Backend& backend() { return *backend_; }

 private:
  Result<Reply> RunOne(const Context& ctx, const Args& args);
  Result<int64_t> SumKeys(const Context& ctx, std::string_view name, const std::vector<std::string>& keys);

  std::shared_ptr<Backend> backend_;
};

// NewRedisDB with other timeouts (tests); the address, password and pool size still come from cfg.
Result<Built<Client>> NewRedisDBWithOptions(const config::Redis& cfg, ClientOptions opt);

}  // namespace service::redisdb
