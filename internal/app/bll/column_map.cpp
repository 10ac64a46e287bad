/*
 * Turns a worksheet definition into the descriptors by which ShapeRecord later decides how each
 * value is stored. ColumnMapFromDefinition walks schema.properties, copies the settings that fit
 * the property's type, and hands relations given as a "relate" object to ApplyRelation, which may
 * call read_related for the other worksheet's name. Unexpected shapes are skipped rather than
 * reported, so a malformed definition gives a smaller or empty map.
 */
#include "internal/app/bll/column_map.h"
#include "service/util/ascii/ascii.h"

#include <algorithm>
#include <cctype>

#include "service/logger/logger.h"

namespace tabfill::bll {

namespace {

using service::Document;

struct BuiltinTable {
  const char* collection;
  const char* display_field;
};

// Lookup uses the exact spelling: "Department" gives collection "dept" and display field "name",
// while "department" finds no entry.
const std::map<std::string, BuiltinTable>& BuiltinTables() {
  static const std::map<std::string, BuiltinTable> kTables = {
      {"Node", {"node", "name"}},       {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}},   {"Warning", {"warning", "desc"}},
  };
  return kTables;
}

// The pointer refers into doc and is valid only while doc lives unchanged; null means the key is
// absent or its value is not a string.
const std::string* Text(const Document& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Fills the target from the related worksheet, falling back to the relation's own name when that
// worksheet cannot be read: name "orders" gives RelateTo "ext_orders" and FieldType "orders".
// Without a text "id", only RelateName can be set.
void ApplyRelation(ExcelColNameTypeExt& col, const Document& relate, const RelatedTableReader& read_related) {
  if (const std::string* table_id = Text(relate, "id")) {
    auto table = read_related(*table_id);
    if (!table) {
      service::logger::Errorf("获取工作表({})缓存失败:{}", *table_id, table.error().Message());
      if (const std::string* name = Text(relate, "name")) {
        col.RelateTo = "ext_" + *name;
        col.FieldType = *name;
      }
    } else {
      col.RelateTo = "ext_" + table->Name;
      col.FieldType = table->Name;
    }
    if (auto fields = relate.find("fields"); fields != relate.end() && fields->is_array()) {
      for (const auto& f : *fields) {
        if (!f.is_object()) continue;
        // Each key overwrites the one before, so fields keyed a then b leave RelateField b, which
        // DisplayField in record.cpp prefers over RelateName.
        if (const std::string* key = Text(f, "key")) col.RelateField = *key;
      }
    }
  }
  if (const std::string* relate_name = Text(relate, "relateName")) {
    col.RelateName = *relate_name;
    return;
  }
  // Here the first key wins instead: the same a and b give RelateName a.
  if (auto fields = relate.find("fields"); fields != relate.end() && fields->is_array()) {
    for (const auto& f : *fields) {
      if (!f.is_object()) continue;
      if (const std::string* key = Text(f, "key")) {
        col.RelateName = *key;
        return;
      }
    }
  }
}

}  // namespace

Document ExcelColNameTypeExt::ToDocument() const {
  return Document{{"name", Name},
                  {"type", DataType},
                  {"fieldType", FieldType},
                  {"required", Required},
                  {"relateTo", RelateTo},
                  {"dbType", DbType},
                  {"format", Format},
                  {"layout", Layout},
                  {"relateName", RelateName},
                  {"specialObj", SpecialObj},
                  {"unique", Unique},
                  {"isForeign", IsForeign},
                  {"relateField", RelateField}};
}

ColumnMap ColumnMapFromDefinition(const Document& table_info, const RelatedTableReader& read_related) {
  ColumnMap result;
  if (!table_info.is_object()) return result;
  auto schema = table_info.find("schema");
  if (schema == table_info.end() || !schema->is_object()) return result;
  auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return result;

  for (const auto& [property_id, property] : properties->items()) {
    if (!property.is_object()) continue;
    const std::string* type = Text(property, "type");
    const std::string* key = Text(property, "key");
    // A property without both texts gets no descriptor, so ShapeRecord stores values under its key
    // unchanged.
    if (!type || !key) continue;

    ExcelColNameTypeExt col;
    col.Name = property_id;
    col.DataType = *type;
    if (auto need = property.find("need"); need != property.end() && need->is_boolean())
      col.Required = need->get<bool>();

    if (*type == "array" || *type == "object") {
      // The first matching form decides. A relateTo text outside the built-in table, such as
      // "Asset", sets FieldType "asset" and leaves RelateTo empty, and "relate" is not consulted.
      if (const std::string* relate_to = Text(property, "relateTo")) {
        col.FieldType = service::ascii::Lower(*relate_to);
        if (auto it = BuiltinTables().find(*relate_to); it != BuiltinTables().end()) {
          col.RelateTo = it->second.collection;
          col.RelateName = it->second.display_field;
        }
      } else if (auto relate = property.find("relate"); relate != property.end() && relate->is_object()) {
        ApplyRelation(col, *relate, read_related);
      } else if (const std::string* field_type = Text(property, "fieldType")) {
        col.SpecialObj = *field_type;
      }
    }
    if (*type == "number") {
      if (const std::string* db_type = Text(property, "dbType")) col.DbType = *db_type;
    }
    if (*type == "string") {
      if (const std::string* format = Text(property, "format")) {
        col.Format = *format;
        if (*format == "custom") {
          if (const std::string* layout = Text(property, "layout")) col.Layout = *layout;
        }
      }
    }
    if (auto unique = property.find("unique"); unique != property.end() && unique->is_boolean() && unique->get<bool>())
      col.Unique = true;
    col.IsForeign = true;
    // The map is keyed by the column key, not the property id; when two properties share a key,
    // the one visited last is kept.
    result[*key] = std::move(col);
  }
  return result;
}

}  // namespace tabfill::bll
