/*
 * Reads a project's stored token text by handing a hash lookup to the key-value client.
 */
#include "service/api/token_source.h"

#include "service/api/api.h"
#include "service/init/redisdb/redisdb.h"

namespace service::api {

errors::Result<std::string> KeyValueTokenSource::Read(const Context& ctx, std::string_view project) {
  return cli_->HGet(ctx, kTokenHash, project);
}

}  // namespace service::api
