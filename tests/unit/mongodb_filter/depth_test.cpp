// Hostile nesting: the BSON writer and the filter translation answer with an error, as the JSON codec
// does, instead of running out of stack.
#include <gtest/gtest.h>

#include "service/init/mongodb/bson.h"
#include "service/init/mongodb/filter/filter.h"

namespace service::mongodb {
namespace {

// {"a": {"a": ... 1}} or [[... 1]] with `levels` objects or lists, built without recursion.
Document Nested(size_t levels, bool lists) {
  Document d = 1;
  for (size_t i = 0; i < levels; ++i) {
    Document outer = lists ? Document::array() : Document::object();
    if (lists) {
      outer.push_back(std::move(d));
    } else {
      outer["a"] = std::move(d);
    }
    d = std::move(outer);
  }
  return d;
}

TEST(HostileNesting, DeepDocumentsAreRefusedByTheCodecTheBsonWriterAndTheTranslation) {
  for (bool lists : {false, true}) {
    SCOPED_TRACE(lists ? "lists" : "objects");
    Document deep = Document::object();
    deep["x"] = Nested(200000, lists);

    EXPECT_FALSE(json::Marshal(deep));
    auto b = ToBson(deep);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().Message().find("exceeded max depth"), std::string::npos) << b.error().Message();
    bson_t* raw = bson_new();
    EXPECT_FALSE(AppendValue(raw, "x", deep["x"]));
    bson_destroy(raw);

    // Built by moves: copying a document this deep would itself recurse.
    Document query = Document::object();
    query["filter"] = std::move(deep);
    auto p = BuildFilterOldPipeline(query);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find("exceeded max depth"), std::string::npos) << p.error().Message();
    EXPECT_FALSE(BuildFilterLimitOldPipeline(query));

    // The rewrite alone has no error to give: such a condition selects nothing.
    Document v = Nested(200000, lists);
    EXPECT_EQ(RemoveEmptyOrNilArray(v), kDropBadValueEmptyArray);
  }
}

TEST(HostileNesting, TheCodecsDepthLimitStillFitsEveryWay) {
  // As deep as the codec accepts: encodes, maps to BSON and back, and translates.
  for (bool lists : {false, true}) {
    Document root = Document::object();
    root["x"] = Nested(json::kMaxNestingDepth - 1, lists);
    auto text = json::Marshal(root);
    ASSERT_TRUE(text);
    auto b = ToBson(root);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(FromBson(b->get()), root);
    // A request of the same depth (the filter's value one level less).
    Document query = {{"filter", {{"x", Nested(json::kMaxNestingDepth - 2, lists)}}}};
    ASSERT_TRUE(json::Marshal(query));
    EXPECT_TRUE(BuildFilterOldPipeline(query));
    query["filter"]["x"] = Nested(json::kMaxNestingDepth - 1, lists);
    EXPECT_FALSE(BuildFilterOldPipeline(query));
  }
}

}  // namespace
}  // namespace service::mongodb
