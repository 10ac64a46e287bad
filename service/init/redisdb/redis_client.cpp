/*
 * Runs every command batch as one exchange on a single node's pool and returns one result per
 * command, in order; RedisClient only plugs this backend into CommandClient.
 */
#include "service/init/redisdb/redis_client.h"

namespace service::redisdb {
namespace {

class NodeBackend final : public Backend {
 public:
  explicit NodeBackend(NodeOptions opt) : pool_(std::move(opt)) {}

  std::vector<Result<Reply>> Run(const Context& ctx, std::span<const Args* const> cmds, bool tx) override {
    std::vector<Result<Reply>> out;
    out.reserve(cmds.size());
    if (!tx) {
      auto r = pool_.RoundTrip(ctx, cmds);
      if (!r) {
        // A failed exchange has no single culprit, so each command gets the same error.
        out.assign(cmds.size(), errors::Fail(r.error()));
        return out;
      }
      for (auto& rep : *r) out.emplace_back(std::move(rep));
      return out;
    }
    // False, here and in UnwrapTx, means no ASKING prefix, which only cluster redirects need.
    auto wrapped = WrapTx(cmds, false);
    auto r = pool_.RoundTrip(ctx, wrapped);
    if (!r) {
      out.assign(cmds.size(), errors::Fail(r.error()));
      return out;
    }
    for (auto& rep : UnwrapTx(*r, cmds.size(), false)) out.emplace_back(std::move(rep));
    return out;
  }

  bool SplitsBySlot() const override { return false; }

  Result<std::string> Ping(const Context& ctx) override {
    Args ping{"PING"};
    const Args* p = &ping;
    auto r = pool_.RoundTrip(ctx, std::span<const Args* const>(&p, 1));
    if (!r) return errors::Fail(r.error());
    const Reply& rep = (*r)[0];
    // An error reply still counts as a successful exchange, so it is turned into a failure here.
    if (rep.IsError()) return errors::Fail(rep.str);
    return rep.str;
  }

  Status Close() override { return pool_.Close(); }

 private:
  Pool pool_;
};

}  // namespace

// Calling front() on an empty list would be undefined, hence the empty address.
RedisClient::RedisClient(const ClientOptions& opt)
    : CommandClient(std::make_shared<NodeBackend>(opt.Node(opt.addrs.empty() ? std::string() : opt.addrs.front()))) {}

}  // namespace service::redisdb
