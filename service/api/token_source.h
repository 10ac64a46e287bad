#pragma once
// Where the API client reads the stored access tokens: the port, and the key-value store's hash
// "authToken" behind it in production. A fake for tests is in tests/support/fakes/token_source_fake.h.
#include <memory>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::redisdb {
class Client;
}

namespace service::api {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The stored JSON text of a project's token. Absent: an error of kind kRedisNil ("redis: nil");
  // the context done: its error (kind kDeadlineExceeded or kCanceled). The client caches what it reads.
  virtual errors::Result<std::string> Read(const Context& ctx, std::string_view project) = 0;
};

// Field `project` of hash "authToken" in the key-value store.
class KeyValueTokenSource final : public TokenSource {
 public:
  explicit KeyValueTokenSource(std::shared_ptr<redisdb::Client> cli) : cli_(std::move(cli)) {}
  errors::Result<std::string> Read(const Context& ctx, std::string_view project) override;

 private:
  std::shared_ptr<redisdb::Client> cli_;
};

}  // namespace service::api
