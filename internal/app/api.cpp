/*
 * Builds the API client from the configuration's API section, with a token source over the Redis
 * client when there is one and a null source otherwise.
 */
#include "service/api/api.h"
#include "internal/app/injector.h"
#include "service/api/token_source.h"

namespace tabfill::app {

service::errors::Result<Built<service::api::Client>> InitAPIClient(const config::Config& c, const Clients& clients) {
  std::shared_ptr<service::api::TokenSource> tokens;
  if (clients.RedisDB) tokens = std::make_shared<service::api::KeyValueTokenSource>(clients.RedisDB);
  return Built<service::api::Client>{service::api::NewClient(std::move(tokens), c.API), {}};
}

}  // namespace tabfill::app
