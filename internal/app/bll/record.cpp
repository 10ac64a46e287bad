/*
 * Splits task data into the record to store and the extras shown beside it. ShapeRecord looks up
 * each key's column: texts in columns with a format go through the supplied writer, objects and
 * arrays through the relation helpers, and the rest is copied. The extras stay apart so that
 * AddTableRecord can save the record first and merge them into the returned document afterwards.
 */
#include "internal/app/bll/record.h"

namespace tabfill::bll {

namespace {

using service::Document;

// The display field of a relation column, or nullopt when the column is no relation.
std::optional<std::string> DisplayField(const ExcelColNameTypeExt& col) {
  // RelateField outranks RelateName, even when RelateTo is set as well.
  if (!col.RelateField.empty()) return col.RelateField;
  if (!col.RelateTo.empty()) return col.RelateName;
  return std::nullopt;
}

Document IdOf(const Document& related) {
  auto it = related.find("id");
  return it == related.end() ? Document(nullptr) : *it;
}

// With display field "name", key "owner" and {"id":"7","name":"Ann"}, the record keeps the whole
// object while extras get owner "Ann" and ownerId "7". An object lacking the display field leaves
// the key out of both.
void ShapeSingleRelation(const std::string& key, const Document& related, const ExcelColNameTypeExt& col,
                         ShapedRecord& out) {
  auto field = DisplayField(col);
  if (!field) {
    out.record[key] = related;
    return;
  }
  auto shown = related.find(*field);
  if (shown == related.end()) return;
  out.record[key] = related;
  out.extras[key] = *shown;
  out.extras[key + "Id"] = IdOf(related);
}

void ShapeRelationList(const std::string& key, const Document& list, const ExcelColNameTypeExt& col,
                       ShapedRecord& out) {
  Document raw = Document::array(), shown = Document::array(), ids = Document::array();
  for (const auto& element : list) {
    if (!element.is_object()) {
      out.record[key] = list;
      break;
    }
    auto field = DisplayField(col);
    if (!field) {
      out.record[key] = list;
      break;
    }
    auto value = element.find(*field);
    // Skipping here keeps raw, shown and ids aligned: of [{"id":"1","name":"A"},{"id":"2"}] with
    // display field "name", only the first element reaches all three.
    if (value == element.end()) continue;
    raw.push_back(element);
    shown.push_back(*value);
    ids.push_back(IdOf(element));
  }
  if (!shown.empty()) {
    out.record[key] = std::move(raw);
    out.extras[key] = std::move(shown);
  }
  if (!ids.empty()) out.extras[key + "Id"] = std::move(ids);
}

}  // namespace

service::errors::Result<ShapedRecord> ShapeRecord(const Document& data, const ColumnMap& columns,
                                                  const DateColumnWriter& write_date) {
  ShapedRecord out;
  if (!data.is_object()) return out;
  for (const auto& [key, value] : data.items()) {
    auto col_it = columns.find(key);
    if (col_it == columns.end()) {
      out.record[key] = value;
      continue;
    }
    const ExcelColNameTypeExt& col = col_it->second;
    if (!col.Format.empty()) {
      // Only a text can be read as a date; null or a number passes through untouched.
      if (!value.is_string()) {
        out.record[key] = value;
        continue;
      }
      auto written = write_date(value.get<std::string>(), col);
      if (!written) return std::unexpected(written.error());
      if (*written) out.record[key] = **written;
      continue;
    }
    if (value.is_object()) {
      ShapeSingleRelation(key, value, col, out);
    } else if (value.is_array()) {
      ShapeRelationList(key, value, col, out);
    } else {
      out.record[key] = value;
    }
  }
  return out;
}

}  // namespace tabfill::bll

#include "service/util/timex/timex.h"

namespace tabfill::bll {

service::errors::Result<std::optional<std::string>> WriteDateColumn(const std::string& text,
                                                                    const ExcelColNameTypeExt& col) {
  namespace timex = service::timex;
  // Parsing comes before the format is examined, so unreadable text is an error even for a format
  // whose key would be left out.
  auto moment = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Local());
  if (!moment) return std::unexpected(moment.error());
  const timex::Time local = moment->In(timex::Local());
  if (col.Format == "date") return local.Format(timex::kDateLayout);
  if (col.Format == "time") return local.Format("15:04:05");
  if (col.Format == "datetime") return local.Format(timex::kDateTimeLayout);
  // A custom column without a layout yields an empty text, not nullopt, so its key is still
  // stored.
  if (col.Format == "custom") return col.Layout.empty() ? std::string() : local.Format(timex::Layout(col.Layout));
  return std::optional<std::string>();
}

}  // namespace tabfill::bll
