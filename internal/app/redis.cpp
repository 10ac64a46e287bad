/*
 * Opens the Redis client and pairs it with its release; after a failure it runs the release before
 * returning the error.
 */
#include "internal/app/injector.h"
#include "service/init/redisdb/redisdb.h"

namespace tabfill::app {

service::errors::Result<Built<service::redisdb::Client>> InitRedisDB(const config::Config& c) {
  auto r = service::redisdb::NewRedisDB(c.Redis);
  if (r.Err) {
    if (r.Release) r.Release();
    return service::errors::Fail(*r.Err);
  }
  return Built<service::redisdb::Client>{r.Client, r.Release};
}

}  // namespace tabfill::app
