/*
 * Builds the platform API client from the configuration's API section; a token source is made only
 * when there is a Redis client, otherwise NewClient receives a null one.
 */
#include "service/api/api.h"
#include "internal/app/injector.h"
#include "service/api/token_source.h"

namespace tabfill::app {

service::errors::Result<std::shared_ptr<service::api::Client>> InitAPIClient(
    const config::Config& c, const std::shared_ptr<service::redisdb::Client>& redis) {
  std::shared_ptr<service::api::TokenSource> tokens;
  if (redis) tokens = std::make_shared<service::api::KeyValueTokenSource>(redis);
  return service::api::NewClient(std::move(tokens), c.API);
}

}  // namespace tabfill::app
