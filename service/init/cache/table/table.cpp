/*
 * Forwards to the general document cache with the collection fixed to kCollection; errors pass
 * through unchanged.
 */
#include "service/init/cache/table/table.h"

namespace service::cache::table {

errors::Status Get(const Context& ctx, redisdb::Client& redis, mongodb::Client& db, const std::string& project,
                   const std::string& id, Document& result) {
  return cache::Get(ctx, redis, db, project, kCollection, id, result);
}

}  // namespace service::cache::table
