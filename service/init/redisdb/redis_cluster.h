#pragma once
// The cluster client: slot map from CLUSTER SLOTS, a pool per node, MOVED/ASK handling, and a
// background thread ("tf-redis-slots") that keeps the map current when nodes fail, return or are added.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/client.h"

namespace service::redisdb {

inline constexpr int kSlots = 16384;

// CRC16 (XMODEM) of the key, or of its hash tag (the text between the first "{" and the next "}",
// when not empty), modulo 16384.
uint16_t KeySlot(std::string_view key);
uint16_t Crc16(std::string_view data);

// True for error replies that mean the node did not run the command because of the cluster's state
// (CLUSTERDOWN, MASTERDOWN, LOADING, READONLY): the slot map may be stale and a retry is safe.
bool IsClusterStateError(std::string_view error);

// Which node pools to close: counts, per address with a pool, the slot-map refreshes in a row that
// named it neither as a master nor as a replica. Seeds are never closed; an address named again, or
// whose pool is gone, starts over.
class AbsentNodes {
 public:
  explicit AbsentNodes(const std::vector<std::string>& seeds, int limit = 3)
      : seeds_(seeds.begin(), seeds.end()), limit_(limit) {}
  // After one refresh: the pooled addresses absent `limit` times in a row now.
  std::vector<std::string> Next(const std::vector<std::string>& pooled, const std::vector<std::string>& masters,
                                const std::vector<std::string>& replicas);

 private:
  std::set<std::string> seeds_;
  int limit_;
  std::map<std::string, int> absent_;
};

class RedisClusterClient final : public CommandClient {
 public:
  explicit RedisClusterClient(const ClientOptions& opt);
  // Reloads the slot map from the cluster now, in the caller's thread (done before the first command
  // otherwise, and then in the background).
  Status Reload(const Context& ctx);
  // The address serving a slot according to the current map ("" when unknown), for tests.
  std::string NodeForSlot(uint16_t slot) const;
  // The replicas named by the last map, for tests.
  std::vector<std::string> Replicas() const;
  // The addresses the client holds a connection pool for, for tests.
  std::vector<std::string> KnownNodes() const;
  // How many times the map was read from the cluster (successfully or not), for tests.
  uint64_t Refreshes() const;
};

}  // namespace service::redisdb
