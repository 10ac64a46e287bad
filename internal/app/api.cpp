#include "service/api/api.h"
#include "internal/app/injector.h"

namespace tabfill::app {

service::errors::Result<std::shared_ptr<service::api::Client>> InitAPIClient(
    const config::Config& c, const std::shared_ptr<service::redisdb::Client>& redis) {
  return service::api::NewClient(redis, c.API);
}

}  // namespace tabfill::app
