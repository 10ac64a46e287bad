#pragma once
// The business object of the worker: for each job, the record described by the task's settings is
// shaped by its worksheet's columns and stored through the platform API.
#include <memory>
#include <optional>
#include <string>

#include "internal/app/bll/column_map.h"
#include "internal/app/bll/record.h"
#include "service/api/api.h"
#include "service/context/context.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"

namespace tabfill::bll {

// The clients the business step reads and writes through.
struct RecordClients {
  service::redisdb::Client& redis;
  service::mongodb::Client& db;
  service::api::Client& api;
};

// The worksheet's column map: definition from the cache (refilled from the document store on a miss),
// related worksheets read the same way.
service::errors::Result<ColumnMap> getTableSchemaColsNameMap(const service::Context& ctx,
                                                             service::redisdb::Client& redis,
                                                             service::mongodb::Client& db,
                                                             const std::string& project_name, const std::string& id);

// One job's business step: decodes the settings, shapes the record, gives it an "id" when it has none,
// stores it with SaveExt and returns it with the relation extras merged in.
service::errors::Result<std::optional<service::Document>> AddTableRecord(const service::Context& ctx,
                                                                         const RecordClients& clients,
                                                                         const std::string& project,
                                                                         const service::Document& settings);

}  // namespace tabfill::bll
