#pragma once
// Settings of a "add a worksheet record" task and the worksheet reference they carry.
#include <string>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tabfill::entity {

struct Table {
  std::string ID;     // "id": selects the worksheet's column map
  std::string Name;   // "name": addresses the worksheet in the API
  std::string Title;  // "title"
};

struct TabfillFlowSettings {
  std::string Name;              // "name"
  entity::Table Table;           // "table"
  service::Document AddContent;  // "data": the new record's values (null when absent)
};

// Decoding follows the platform's JSON rules: keys matched exactly first, then without regard to case;
// null leaves a field as it is; a value of the wrong JSON type is an error naming the field.
service::errors::Result<Table> DecodeTable(const service::Document& doc);
service::errors::Result<TabfillFlowSettings> DecodeTabfillFlowSettings(const service::Document& doc);

}  // namespace tabfill::entity
