#pragma once
// The cluster client: slot map from CLUSTER SLOTS, a pool per master, MOVED/ASK handling.
#include <cstdint>
#include <memory>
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

class RedisClusterClient final : public CommandClient {
 public:
  explicit RedisClusterClient(const ClientOptions& opt);
  // Reloads the slot map from the cluster (done lazily before the first command otherwise).
  Status Reload(const Context& ctx);
  // The address serving a slot according to the current map ("" when unknown), for tests.
  std::string NodeForSlot(uint16_t slot) const;
};

}  // namespace service::redisdb
