#pragma once
// Worksheet definitions (collection "table") through the definition cache.
#include <string>

#include "service/init/cache/cache.h"

namespace service::cache::table {

inline constexpr const char* kCollection = "table";

errors::Status Get(const Context& ctx, redisdb::Client& redis, mongodb::Client& db, const std::string& project,
                   const std::string& id, Document& result);

}  // namespace service::cache::table
