#include "internal/app/bll/record.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tabfill::bll {
namespace {

using service::Document;

// Reads and writes happen in the local zone; pin it so the cases do not depend on the machine.
const bool kZonePinned = [] { return setenv("TZ", "Asia/Shanghai", 1) == 0; }();

ExcelColNameTypeExt DateCol(const char* format, const char* layout = "") {
  ExcelColNameTypeExt c;
  c.DataType = "string";
  c.Format = format;
  c.Layout = layout;
  c.IsForeign = true;
  return c;
}

ExcelColNameTypeExt RelationCol(const char* relate_field, const char* relate_to = "", const char* relate_name = "") {
  ExcelColNameTypeExt c;
  c.DataType = "object";
  c.RelateField = relate_field;
  c.RelateTo = relate_to;
  c.RelateName = relate_name;
  c.IsForeign = true;
  return c;
}

struct Case {
  const char* name;
  const char* data;
  ColumnMap columns;
  const char* record;  // expected stored record
  const char* extras;  // expected extras
};

TEST(ShapeRecord, Cases) {
  ASSERT_TRUE(kZonePinned);
  const Case cases[] = {
      {"unknown key kept", R"({"a": 1})", {}, R"({"a": 1})", "{}"},
      {"date from T text", R"({"d": "2021-03-04T08:09:10"})", {{"d", DateCol("date")}}, R"({"d": "2021-03-04"})", "{}"},
      {"datetime from date",
       R"({"d": "2021-03-04"})",
       {{"d", DateCol("datetime")}},
       R"({"d": "2021-03-04 00:00:00"})",
       "{}"},
      {"time from space text",
       R"({"d": "2021-03-04 08:09:10"})",
       {{"d", DateCol("time")}},
       R"({"d": "08:09:10"})",
       "{}"},
      {"zone suffix not applied",
       R"({"d": "2021-03-04T23:09:10+08:00"})",
       {{"d", DateCol("datetime")}},
       R"({"d": "2021-03-04 23:09:10"})",
       "{}"},
      {"custom layout",
       R"({"d": "2021-03-04 08:09:10.5"})",
       {{"d", DateCol("custom", "Jan _2 2006 3:04PM .000")}},
       R"({"d": "Mar  4 2021 8:09AM .500"})",
       "{}"},
      {"custom without layout", R"({"d": "2021-03-04"})", {{"d", DateCol("custom")}}, R"({"d": ""})", "{}"},
      {"date number and null kept",
       R"({"d": 5, "e": null})",
       {{"d", DateCol("date")}, {"e", DateCol("date")}},
       R"({"d": 5, "e": null})",
       "{}"},
      {"unknown format drops text",
       R"({"y": "2021-03-04", "z": 2021})",
       {{"y", DateCol("year")}, {"z", DateCol("year")}},
       R"({"z": 2021})",
       "{}"},
      {"single relation",
       R"({"u": {"id": "u1", "name": "Li"}})",
       {{"u", RelationCol("name")}},
       R"({"u": {"id": "u1", "name": "Li"}})",
       R"({"u": "Li", "uId": "u1"})"},
      {"relation without display field", R"({"u": {"id": "u1"}})", {{"u", RelationCol("name")}}, "{}", "{}"},
      {"relation null display, no id",
       R"({"u": {"name": null}})",
       {{"u", RelationCol("name")}},
       R"({"u": {"name": null}})",
       R"({"u": null, "uId": null})"},
      {"builtin relation uses RelateName",
       R"({"u": {"id": "d1", "name": "Ops"}})",
       {{"u", RelationCol("", "dept", "name")}},
       R"({"u": {"id": "d1", "name": "Ops"}})",
       R"({"u": "Ops", "uId": "d1"})"},
      {"relation list",
       R"({"u": [{"id": "u1", "name": "Li"}, {"id": "u2"}]})",
       {{"u", RelationCol("name")}},
       R"({"u": [{"id": "u1", "name": "Li"}]})",
       R"({"u": ["Li"], "uId": ["u1"]})"},
      {"relation list of texts",
       R"({"u": ["u1", "u2"]})",
       {{"u", RelationCol("name")}},
       R"({"u": ["u1", "u2"]})",
       "{}"},
      {"relation list mixed keeps found",
       R"({"u": [{"id": "u1", "name": "Li"}, "x"]})",
       {{"u", RelationCol("name")}},
       R"({"u": [{"id": "u1", "name": "Li"}]})",
       R"({"u": ["Li"], "uId": ["u1"]})"},
      {"empty relation list dropped", R"({"u": []})", {{"u", RelationCol("name")}}, "{}", "{}"},
      {"no relation settings keeps values",
       R"({"o": {"a": 1}, "l": [1, 2]})",
       {{"o", RelationCol("")}, {"l", RelationCol("")}},
       R"({"o": {"a": 1}, "l": [1, 2]})",
       "{}"},
      {"null data", "null", {}, "{}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = ShapeRecord(Document::parse(c.data), c.columns, WriteDateColumn);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->record, Document::parse(c.record)) << c.name << ": " << got->record.dump();
    EXPECT_EQ(got->extras, Document::parse(c.extras)) << c.name << ": " << got->extras.dump();
  }
}

TEST(ShapeRecord, UnreadableDateFailsWholeRecord) {
  ASSERT_TRUE(kZonePinned);
  for (const char* text : {"yesterday", "2021/03/04", "2021-02-30", "2021-03-04T08:09:10 abcd", "2021-3-4"}) {
    Document data = {{"a", 1}, {"d", text}};
    auto got = ShapeRecord(data, {{"d", DateCol("date")}}, WriteDateColumn);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_FALSE(got.error().Message().empty()) << text;
  }
}

}  // namespace
}  // namespace tabfill::bll
