#pragma once
// The business object of the worker: for each job, the record described by the task's settings is
// shaped by its worksheet's columns and stored through the platform API.
#include <memory>
#include <optional>
#include <string>

#include "internal/app/bll/column_map.h"
#include "internal/app/bll/record.h"
#include "internal/app/bll/record_store.h"
#include "internal/app/bll/worksheets.h"
#include "service/context/context.h"
#include "service/flow/journal/journal.h"

namespace tabfill::bll {

// The ports the business step reads and writes through.
struct RecordPorts {
  WorksheetDefinitions& worksheets;
  RecordStore& records;
};

// The worksheet's column map from its definition, related worksheets read the same way.
service::errors::Result<ColumnMap> getTableSchemaColsNameMap(const service::Context& ctx,
                                                             WorksheetDefinitions& worksheets,
                                                             const std::string& project_name, const std::string& id);

// One job's business step: decodes the settings, shapes the record, gives it an "id" when it has none,
// stores it with SaveExt and returns it with the relation extras merged in.
// With the job's journal: the record's "id" is noted there before the store. A job that comes back
// with an "id" noted reuses it (never a new one), and first asks the store for that record: when it
// is there, nothing is stored and the job returns the stored record with its relation extras.
service::errors::Result<std::optional<service::Document>> AddTableRecord(
    const service::Context& ctx, const RecordPorts& ports, const std::string& project,
    const service::Document& settings, service::flow::journal::JobJournal* journal = nullptr);

}  // namespace tabfill::bll
