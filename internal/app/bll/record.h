#pragma once
// Shaping one worksheet record from task data by the worksheet's column map.
#include <functional>
#include <optional>
#include <string>

#include "internal/app/bll/column_map.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace tabfill::bll {

// Reads a date or time text and writes it in the column's form: a text, or nullopt when the
// column's format is none of date, time, datetime and custom (the key is then left out).
using DateColumnWriter = std::function<service::errors::Result<std::optional<std::string>>(
    const std::string& text, const ExcelColNameTypeExt& col)>;

struct ShapedRecord {
  service::Document record = service::Document::object();  // what is stored
  service::Document extras = service::Document::object();  // relation display values and ids
};

// Applies the column rules to every entry of `data` (an object or null). A date text that cannot be
// read fails the whole record: the error of `write_date` is returned and nothing else is looked at.
service::errors::Result<ShapedRecord> ShapeRecord(const service::Document& data, const ColumnMap& columns,
                                                  const DateColumnWriter& write_date);

// The date column writer used in production: reads with the layout guessed from the text in the
// local zone and writes date, time, datetime or the custom layout in the local zone.
service::errors::Result<std::optional<std::string>> WriteDateColumn(const std::string& text,
                                                                    const ExcelColNameTypeExt& col);

}  // namespace tabfill::bll
