#pragma once
// Copies of store documents in the key-value store: hash "<project>/<collection>", field = document id,
// value = the document's JSON. A miss reads the document store and fills the copy.
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"

namespace service::cache {

// The JSON text of document `id` of collection `table_name` in the project's database. A document
// that exists in neither store is cached and returned as "{}".
errors::Result<std::string> GetByDB(const Context& ctx, redisdb::Client& redis, mongodb::Client& db,
                                    const std::string& project, const std::string& table_name, const std::string& id);

// GetByDB decoded into `result`.
errors::Status Get(const Context& ctx, redisdb::Client& redis, mongodb::Client& db, const std::string& project,
                   const std::string& table_name, const std::string& id, Document& result);

// Writes the copy (and the lock field "<project>/<collection>/lock" = 0) in one transaction.
errors::Status Update(const Context& ctx, redisdb::Client& redis, const std::string& project,
                      const std::string& table_name, const std::string& id, const Document& document);

}  // namespace service::cache
