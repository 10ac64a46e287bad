/*
 * Checks how a worksheet definition becomes a map from column key to column description. The tests
 * write the properties as JSON, mostly through Walk, which wraps them in a definition and calls
 * ColumnMapFromDefinition, and then compare single entries. Related worksheets are reached through
 * a reader callback, so the tests decide what each read answers and can record which ids were
 * asked for.
 */
#include "internal/app/bll/column_map.h"

#include <gtest/gtest.h>

namespace tabfill::bll {
namespace {

using service::Document;

ColumnMap Walk(const char* properties_json, RelatedTableReader reader = nullptr) {
  // The default reader answers with an error, so a relation's name cannot come from a read that a
  // test did not arrange.
  if (!reader)
    reader = [](const std::string&) -> service::errors::Result<entity::Table> {
      return std::unexpected(service::errors::Error("unexpected read"));
    };
  Document def = {{"schema", {{"properties", Document::parse(properties_json)}}}};
  return ColumnMapFromDefinition(def, reader);
}

TEST(ColumnMap, DateColumn) {
  auto m = Walk(R"({"p1": {"type": "string", "key": "day", "format": "date"}})");
  ASSERT_EQ(m.size(), 1u);
  ExcelColNameTypeExt want;
  want.Name = "p1";
  want.DataType = "string";
  want.Format = "date";
  // Set for a date column too, although it relates to nothing.
  want.IsForeign = true;
  EXPECT_EQ(m.at("day"), want);
}

// Column "d" has a layout, but its format is "date", so the layout is dropped. The text "yes" does
// not count as true for "need" or "unique"; the JSON boolean does.
TEST(ColumnMap, LayoutOnlyForCustom) {
  auto m = Walk(R"({"a": {"type": "string", "key": "c", "format": "custom", "layout": "2006"},
                    "b": {"type": "string", "key": "d", "format": "date", "layout": "2006"},
                    "n": {"type": "number", "key": "n", "dbType": "int", "need": true, "unique": true},
                    "u": {"type": "string", "key": "u", "unique": "yes", "need": "yes"}})");
  EXPECT_EQ(m.at("c").Layout, "2006");
  EXPECT_EQ(m.at("c").Format, "custom");
  EXPECT_EQ(m.at("d").Layout, "");
  EXPECT_EQ(m.at("n").DbType, "int");
  EXPECT_TRUE(m.at("n").Required);
  EXPECT_TRUE(m.at("n").Unique);
  EXPECT_FALSE(m.at("u").Unique);
  EXPECT_FALSE(m.at("u").Required);
}

// The collection and the display field come from a fixed set of names: "Department" maps to
// "dept", and "Warning" shows "desc" instead of "name". "Device" is outside that set and gets only
// a field type.
TEST(ColumnMap, BuiltinRelations) {
  struct Row {
    const char* relate_to;
    const char* collection;
    const char* field_type;
    const char* display;
  } rows[] = {
      {"Department", "dept", "department", "name"},
      {"Warning", "warning", "warning", "desc"},
      {"Node", "node", "node", "name"},
      {"User", "user", "user", "name"},
      {"Model", "model", "model", "name"},
      {"Role", "role", "role", "name"},
      {"Device", "", "device", ""},
  };
  for (const auto& r : rows) {
    Document props = {{"p", {{"type", "array"}, {"key", "k"}, {"relateTo", r.relate_to}}}};
    auto m = Walk(props.dump().c_str());
    ASSERT_EQ(m.count("k"), 1u) << r.relate_to;
    EXPECT_EQ(m.at("k").RelateTo, r.collection) << r.relate_to;
    EXPECT_EQ(m.at("k").FieldType, r.field_type) << r.relate_to;
    EXPECT_EQ(m.at("k").RelateName, r.display) << r.relate_to;
  }
}

// In "ok" the element 3 is skipped, the last field key "b" becomes RelateField and the first, "a",
// RelateName. "broken" cannot be read and falls back to the name in its relation.
TEST(ColumnMap, RelationToWorksheet) {
  std::vector<std::string> reads;
  auto reader = [&](const std::string& id) -> service::errors::Result<entity::Table> {
    reads.push_back(id);
    if (id == "t2") return entity::Table{"t2", "orders", ""};
    if (id == "empty") return entity::Table{};
    return std::unexpected(service::errors::Error("boom"));
  };
  auto m = Walk(R"({
      "a": {"type": "array", "key": "ok", "relate": {"id": "t2", "fields": [{"key": "a"}, 3, {"key": "b"}]}},
      "b": {"type": "object", "key": "broken", "relate": {"id": "t9", "name": "orders", "fields": [{"key": "x"}]}},
      "c": {"type": "object", "key": "noname", "relate": {"id": "t9"}},
      "d": {"type": "object", "key": "empty", "relate": {"id": "empty", "relateName": "title"}},
      "e": {"type": "object", "key": "noid", "relate": {"fields": [{"key": "q"}]}},
      "f": {"type": "object", "key": "special", "fieldType": "geo"}})",
                reader);
  EXPECT_EQ(m.at("ok").RelateTo, "ext_orders");
  EXPECT_EQ(m.at("ok").FieldType, "orders");
  EXPECT_EQ(m.at("ok").RelateField, "b");
  EXPECT_EQ(m.at("ok").RelateName, "a");
  EXPECT_EQ(m.at("broken").RelateTo, "ext_orders");
  EXPECT_EQ(m.at("broken").FieldType, "orders");
  EXPECT_EQ(m.at("broken").RelateField, "x");
  EXPECT_EQ(m.at("noname").RelateTo, "");
  EXPECT_EQ(m.at("noname").FieldType, "");
  // The read succeeded with an empty name, so the prefix stands alone; after a failed read with no
  // name to fall back on, as in "noname", RelateTo stays empty.
  EXPECT_EQ(m.at("empty").RelateTo, "ext_");
  EXPECT_EQ(m.at("empty").FieldType, "");
  EXPECT_EQ(m.at("empty").RelateName, "title");
  EXPECT_EQ(m.at("noid").RelateTo, "");
  EXPECT_EQ(m.at("noid").RelateName, "q");
  EXPECT_EQ(m.at("noid").RelateField, "");
  EXPECT_EQ(m.at("special").SpecialObj, "geo");
  // Reads follow the order of the properties and are not remembered: "t9" is asked for twice.
  // "noid" has no id, so nothing is read for it.
  EXPECT_EQ(reads, (std::vector<std::string>{"t2", "t9", "t9", "empty"}));
}

// Skipped are a type that is no text, a property without a key, and a property that is no object.
TEST(ColumnMap, SkippedPropertiesAndShapes) {
  auto m = Walk(R"({"a": {"type": 3, "key": "x"}, "b": {"type": "string"}, "c": "text",
                    "d": {"type": "string", "key": "same", "format": "date"},
                    "e": {"type": "string", "key": "same", "format": "time"}})");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("same").Name, "e");  // the later property with the same key replaces the earlier one
  auto none = [](const std::string&) -> service::errors::Result<entity::Table> { return entity::Table{}; };
  // A schema or properties of the wrong type, or none at all, give an empty map and no error.
  EXPECT_TRUE(ColumnMapFromDefinition(Document{{"schema", "text"}}, none).empty());
  EXPECT_TRUE(ColumnMapFromDefinition(Document{{"schema", {{"properties", Document::array()}}}}, none).empty());
  EXPECT_TRUE(ColumnMapFromDefinition(Document::object(), none).empty());
}

}  // namespace
}  // namespace tabfill::bll
