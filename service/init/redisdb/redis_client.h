#pragma once
// The single-node client: one pool to the first address.
#include <memory>

#include "service/init/redisdb/client.h"

namespace service::redisdb {

class RedisClient final : public CommandClient {
 public:
  explicit RedisClient(const ClientOptions& opt);
};

}  // namespace service::redisdb
