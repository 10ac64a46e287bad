#pragma once
// The column map of a worksheet: column key -> descriptor, built from the worksheet's definition.
#include <functional>
#include <map>
#include <string>

#include "internal/app/model/entity/entity.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tabfill::bll {

// One worksheet column's descriptor.
struct ExcelColNameTypeExt {
  std::string Name;         // "name": the property id
  std::string DataType;     // "type"
  std::string FieldType;    // "fieldType"
  bool Required = false;    // "required"
  std::string RelateTo;     // "relateTo"
  std::string DbType;       // "dbType"
  std::string Format;       // "format"
  std::string Layout;       // "layout"
  std::string RelateName;   // "relateName"
  std::string SpecialObj;   // "specialObj"
  bool Unique = false;      // "unique"
  bool IsForeign = false;   // "isForeign"
  std::string RelateField;  // "relateField"

  service::Document ToDocument() const;
  bool operator==(const ExcelColNameTypeExt&) const = default;
};

using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// Reads a related worksheet's definition as a Table (the definition cache in production).
using RelatedTableReader = std::function<service::errors::Result<entity::Table>(const std::string& table_id)>;

// Walks the definition's schema properties into the column map. A related worksheet that cannot be
// read is logged and the column is still returned. Never fails.
ColumnMap ColumnMapFromDefinition(const service::Document& table_info, const RelatedTableReader& read_related);

}  // namespace tabfill::bll
