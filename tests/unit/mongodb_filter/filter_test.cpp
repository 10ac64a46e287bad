// The request-to-pipeline translation, without a server.
#include "service/init/mongodb/filter/filter.h"

#include <gtest/gtest.h>

namespace mongodb = service::mongodb;
using service::Document;

namespace {

// Parsed values are compared, not text, so spacing and key order in the literals do not matter.
// The parsed document does not keep the written order either: a filter written as z, then a,
// yields its stages as a, then z.
Document J(const char* text) { return Document::parse(text); }

// Selects the builder under test. The two differ in where joins land relative to the match, sort
// and limit stages, so a row's expected stages hold only for the variant it names.
enum class Variant { kOld, kLimit };

// The request is taken by non-const reference because the builders rewrite it while translating,
// so callers pass a named document and can inspect it afterwards.
service::errors::Result<mongodb::FilterPipeline> Build(Variant v, Document& q) {
  return v == Variant::kOld ? mongodb::BuildFilterOldPipeline(q) : mongodb::BuildFilterLimitOldPipeline(q);
}

// An empty "$in" is treated differently by position. Directly under the field "status" it becomes
// the marker text, so the stage stays and selects nothing; inside "$or" the "ownerId" branch is
// removed and only the "r1" branch is left.
TEST(FilterPipeline, WorkedExampleMatchesCountAndPage) {
  Document q = J(R"({"filter": {"deptId": "d1", "status": {"$in": []},
                                 "$or": [{"id": "r1"}, {"ownerId": {"$in": []}}]},
                      "withCount": true, "limit": 10})");
  auto p = mongodb::BuildFilterOldPipeline(q);
  ASSERT_TRUE(p) << p.error().Message();
  // Filter entries are taken in the document's key order.
  Document matches = J(R"([{"$match": {"$or": [{"_id": "r1"}]}},
                           {"$match": {"dept._id": "d1"}},
                           {"$match": {"status": "dropBadValueEmptyArray"}}])");
  // An assertion rather than an expectation, because the next check dereferences the optional
  // count.
  ASSERT_TRUE(p->CountPipeline);
  // The count holds the match stages alone. With the sort and the limit of 10 included, the total
  // could never exceed one page.
  EXPECT_EQ(*p->CountPipeline, matches);
  EXPECT_FALSE(p->CountOnly);
  // The page must start with exactly the stages that are counted, so its expectation is built from
  // a copy of them.
  Document all = matches;
  // The request names no sort, so the default ascending sort by "_id" is expected, and it comes
  // before the limit so that the page is stable.
  all.push_back(J(R"({"$sort": {"_id": 1}})"));
  all.push_back(J(R"({"$limit": 10})"));
  EXPECT_EQ(p->Pipeline, all);
}

// Grouping is folded into the filter's "$lookups" list: "groupBy" becomes the "_id" of a "$group"
// stage, "groupFields" supplies its other members, and each of those names is projected with 1,
// here {"total": 1}.
TEST(FilterPipeline, WorkedExampleGrouping) {
  Document q = J(R"({"filter": {}, "groupFields": {"total": {"$sum": 1}}, "groupBy": {"dept": "$dept"}})");
  auto p = mongodb::BuildFilterOldPipeline(q);
  ASSERT_TRUE(p) << p.error().Message();
  // The builder leaves the folded form in the caller's request, with the projection ahead of the
  // group.
  EXPECT_EQ(q["filter"]["$lookups"],
            J(R"([{"$project": {"total": 1}}, {"$group": {"total": {"$sum": 1}, "_id": {"dept": "$dept"}}}])"));
  // The consumed keys are removed, and no intermediate "group" key may remain either.
  EXPECT_FALSE(q.contains("groupFields"));
  EXPECT_FALSE(q.contains("groupBy"));
  EXPECT_FALSE(q.contains("group"));
  // The projection is first in the stored list but last in the pipeline, after the default sort.
  // Projecting earlier would cut the grouped documents down before later stages could use them.
  EXPECT_EQ(p->Pipeline, J(R"([{"$group": {"total": {"$sum": 1}, "_id": {"dept": "$dept"}}},
                               {"$sort": {"_id": 1}}, {"$project": {"total": 1}}])"));
  EXPECT_FALSE(p->CountPipeline);
}

// One row of the translation table. The last two members have defaults, so plain reads can leave
// them out.
struct Case {
  const char* name;
  Variant variant;
  const char* request;
  const char* pipeline;         // expected stages (or the counted stages when countOnly)
  const char* count = nullptr;  // expected counted stages, nullptr = no count
  // When true, the row's "count" is not looked at, because the test returns after comparing
  // "pipeline" with the counted stages. Such rows still write nullptr for "count" to reach this
  // member by position.
  bool countOnly = false;
};

// Needs no state of its own; it gives the parameterized test its row type.
class FilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(FilterCases, Stages) {
  const Case& c = GetParam();
  Document q = J(c.request);
  auto p = Build(c.variant, q);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->CountOnly, c.countOnly);
  // Without a body only the counted stages matter, so nothing is asserted about the page pipeline.
  if (c.countOnly) {
    ASSERT_TRUE(p->CountPipeline);
    EXPECT_EQ(*p->CountPipeline, J(c.pipeline));
    return;
  }
  EXPECT_EQ(p->Pipeline, J(c.pipeline));
  // A null "count" is itself a check: a count nobody asked for fails the row.
  if (c.count == nullptr) {
    EXPECT_FALSE(p->CountPipeline);
  } else {
    ASSERT_TRUE(p->CountPipeline);
    EXPECT_EQ(*p->CountPipeline, J(c.count));
  }
}

// Rows with "sort": {} suppress the default sort stage, so their expectation shows only the rule
// in question. Key renaming depends on depth: "requestId" stays as it is at the top level but
// becomes "request._id" inside "$and". It also depends on the variant: when grouping, "modelId"
// becomes "model" in kOld but "model._id" in kLimit. Joins differ too: with a limit of 1, the
// grouped kLimit request joins "u" once after the group and again after the limit.
const Case kCases[] = {
    {"EmptyRequest", Variant::kOld, "{}", R"([{"$sort": {"_id": 1}}])"},
    {"EmptyRequestLimit", Variant::kLimit, "{}", R"([{"$sort": {"_id": 1}}])"},
    {"EmptySortNoSortStage", Variant::kOld, R"({"sort": {}})", "[]"},
    {"SortNotDocumentNoSortStage", Variant::kOld, R"({"sort": 3})", "[]"},
    {"SortIdMoved", Variant::kOld, R"({"sort": {"id": -1, "name": 1}})", R"([{"$sort": {"_id": -1, "name": 1}}])"},
    {"SkipLimitProjectUnchanged", Variant::kOld, R"({"skip": 5, "limit": "x", "project": {"a": 1}})",
     R"([{"$sort": {"_id": 1}}, {"$skip": 5}, {"$limit": "x"}, {"$project": {"a": 1}}])"},
    {"ProjectNotDocumentPassedOn", Variant::kOld, R"({"project": 7, "sort": {}})", R"([{"$project": 7}])"},
    {"IdRules", Variant::kOld,
     R"({"filter": {"id": "x", "userId": "u", "requestId": "q", "value.bpmnProcessId": "b", "modelId": "m"}, "sort": {}})",
     R"([{"$match": {"_id": "x"}}, {"$match": {"model._id": "m"}}, {"$match": {"requestId": "q"}},
        {"$match": {"user._id": "u"}}, {"$match": {"value.bpmnProcessId": "b"}}])"},
    {"NestedIdRulesHaveNoExemption", Variant::kOld,
     R"({"filter": {"$and": [{"requestId": 1, "id": 2, "_id": 3}], "a": {"bId": {"$in": [1]}}}, "sort": {}})",
     R"([{"$match": {"$and": [{"request._id": 1, "_id": 2}]}}, {"$match": {"a": {"b._id": {"$in": [1]}}}}])"},
    {"EmptyDocumentEntryNoStage", Variant::kOld, R"({"filter": {"a": {}, "b": 1}, "sort": {}})",
     R"([{"$match": {"b": 1}}])"},
    {"NullInTopLevelSelectsNothing", Variant::kLimit, R"({"filter": {"s": {"$in": null}}, "sort": {}})",
     R"([{"$match": {"s": "dropBadValueEmptyArray"}}])"},
    {"EmptyOrAndNorNoStage", Variant::kOld,
     R"({"filter": {"$or": [{"a": {"$in": []}}], "$and": [], "$nor": [{"b": {"$in": null}}], "c": 1}, "sort": {}})",
     R"([{"$match": {"c": 1}}])"},
    {"DollarKeyWithEmptyListRemoved", Variant::kOld, R"({"filter": {"a": {"$all": [], "$gt": 1}}, "sort": {}})",
     R"([{"$match": {"a": {"$gt": 1}}}])"},
    {"MarkerKeptInsideList", Variant::kOld, R"({"filter": {"a": {"$all": [{"$in": []}, 2]}}, "sort": {}})",
     R"([{"$match": {"a": {"$all": ["dropBadValueEmptyArray", 2]}}}])"},
    {"CallerTextEqualToMarkerIsKept", Variant::kOld,
     R"({"filter": {"a": {"b": "dropBadValueEmptyArray"}}, "sort": {}})",
     R"([{"$match": {"a": {"b": "dropBadValueEmptyArray"}}}])"},
    {"WithoutBodyCountsMatchesOnly", Variant::kOld,
     R"({"filter": {"a": 1}, "withoutBody": true, "withCount": true, "limit": 3})", R"([{"$match": {"a": 1}}])",
     nullptr, true},
    {"WithoutBodyFalseIsPlainRead", Variant::kOld, R"({"filter": {"a": 1}, "withoutBody": false})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
    {"LookupsJoinBeforeMatchInOld", Variant::kOld,
     R"({"filter": {"$lookups": [{"from": "u", "as": "x"}], "a": 1}, "limit": 2})",
     R"([{"$lookup": {"from": "u", "as": "x"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 2}])"},
    {"LookupsJoinAfterLimitInLimit", Variant::kLimit,
     R"({"filter": {"$lookups": [{"from": "u", "as": "x"}], "a": 1}, "limit": 2, "withCount": true})",
     R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 2}, {"$lookup": {"from": "u", "as": "x"}}])",
     R"([{"$match": {"a": 1}}])"},
    {"SingleLookupEntryAtItsPlace", Variant::kLimit,
     R"({"filter": {"$lookup": {"from": "u"}, "z": 1, "a": 1}, "sort": {}})",
     R"([{"$lookup": {"from": "u"}}, {"$match": {"a": 1}}, {"$match": {"z": 1}}])"},
    {"ProjectionElementMergedIntoProject", Variant::kOld,
     R"({"filter": {"$lookups": [{"$project": {"a": 1, "b": 0}}]}, "project": {"b": 1, "c": 1}, "sort": {}})",
     R"([{"$project": {"a": 1, "b": 0, "c": 1}}])"},
    {"QueryLookupListBeforeMatch", Variant::kLimit,
     R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "q"}], "sort": {}})",
     R"([{"$lookup": {"from": "q"}}, {"$match": {"a": 1}}])"},
    {"QueryLookupListAfterMatchWhenSortFirst", Variant::kLimit,
     R"({"filter": {"a": 1}, "hasForeignKey": true, "sortFirst": true, "queryLookupList": [{"from": "q"}], "sort": {}})",
     R"([{"$match": {"a": 1}}, {"$lookup": {"from": "q"}}])"},
    {"QueryLookupListIgnoredWithoutForeignKey", Variant::kLimit,
     R"({"filter": {"a": 1}, "hasForeignKey": "yes", "queryLookupList": [{"from": "q"}], "sort": {}})",
     R"([{"$match": {"a": 1}}])"},
    {"QueryLookupListNotListIsEmpty", Variant::kLimit,
     R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": {"from": "q"}, "sort": {}})",
     R"([{"$match": {"a": 1}}])"},
    {"LimitWithoutBodyCountsStep2Only", Variant::kLimit,
     R"({"filter": {"a": 1, "$lookups": [{"$group": {"_id": null}}]}, "hasForeignKey": true,
        "queryLookupList": [{"from": "q"}], "withoutBody": true})",
     R"([{"$lookup": {"from": "q"}}, {"$match": {"a": 1}}])", nullptr, true},
    {"GroupingWithEmptyLookupsList", Variant::kOld,
     R"({"filter": {"$lookups": []}, "groupBy": {"k": "$k"}, "sort": {}})", R"([{"$group": {"_id": {"k": "$k"}}}])"},
    {"GroupingModelIdBecomesModel", Variant::kOld,
     R"({"filter": {"modelId": "m", "ownerId": "o"}, "groupFields": {"n": {"$sum": 1}}, "sort": {}})",
     R"([{"$match": {"model": "m"}}, {"$match": {"owner._id": "o"}}, {"$group": {"n": {"$sum": 1}, "_id": null}},
        {"$project": {"n": 1}}])"},
    {"GroupingModelIdRuleNotInLimit", Variant::kLimit,
     R"({"filter": {"modelId": "m"}, "groupFields": {"n": {"$sum": 1}}, "sort": {}})",
     R"([{"$match": {"model._id": "m"}}, {"$group": {"n": {"$sum": 1}, "_id": null}}, {"$project": {"n": 1}}])"},
    {"GroupingKeepsLeadingProjectAndJoinsAfterGroup", Variant::kOld,
     R"({"filter": {"$lookups": [{"$project": {"a": 1}}, {"from": "u"}], "x": 1}, "groupFields": {"n": {"$sum": 1}},
        "withCount": true, "sort": {}})",
     R"([{"$match": {"x": 1}}, {"$group": {"n": {"$sum": 1}, "_id": null}}, {"$lookup": {"from": "u"}},
        {"$project": {"a": 1, "n": 1}}])",
     R"([{"$match": {"x": 1}}, {"$group": {"n": {"$sum": 1}, "_id": null}}, {"$lookup": {"from": "u"}}])"},
    {"GroupingJoinsTwiceInLimit", Variant::kLimit,
     R"({"filter": {"$lookups": [{"$project": {"a": 1}}, {"from": "u"}], "x": 1}, "groupFields": {"n": {"$sum": 1}},
        "limit": 1})",
     R"([{"$match": {"x": 1}}, {"$group": {"n": {"$sum": 1}, "_id": null}}, {"$lookup": {"from": "u"}},
        {"$sort": {"_id": 1}}, {"$limit": 1}, {"$lookup": {"from": "u"}}, {"$project": {"a": 1, "n": 1}}])"},
    {"GroupingLeadingJoinStaysBeforeGroup", Variant::kOld,
     R"({"filter": {"$lookups": [{"from": "u"}, {"from": "v"}]}, "groupBy": {"k": 1}, "sort": {}})",
     R"([{"$lookup": {"from": "u"}}, {"$group": {"_id": {"k": 1}}}, {"$lookup": {"from": "v"}}])"},
    {"GivenGroupLosesId", Variant::kOld,
     R"({"filter": {}, "group": {"_id": "$a", "id": 1, "n": {"$sum": 1}}, "sort": {}})",
     R"([{"$group": {"_id": "$a", "n": {"$sum": 1}}}])"},
    {"GroupingWithoutFilterIgnored", Variant::kOld, R"({"groupBy": {"k": 1}, "sort": {}})", "[]"},
    {"GroupingReplacesLookupsThatIsNotList", Variant::kOld,
     R"({"filter": {"$lookups": 5}, "groupBy": {"k": 1}, "sort": {}})", R"([{"$group": {"_id": {"k": 1}}}])"},
};

// Row names become part of the test names, so they must be unique within the table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Translation, FilterCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// One request that must be refused, with the complete message expected.
struct ErrorCase {
  const char* name;
  Variant variant;
  const char* request;
  const char* error;
};

class FilterErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FilterErrors, Text) {
  const ErrorCase& c = GetParam();
  // A fresh document for each row, so a request partly rewritten before the error cannot affect
  // another row.
  Document q = J(c.request);
  auto p = Build(c.variant, q);
  ASSERT_FALSE(p);
  // The whole text is compared, so rewording a message in the translation means changing this
  // table as well.
  EXPECT_EQ(p.error().Message(), c.error);
}

// Each kind of fault is given to both variants, which must answer with the same message. Values
// are not coerced: the text "true" and the number 1 are not booleans, and an explicit null for
// "withCount" is an error, not an absent key.
const ErrorCase kErrors[] = {
    {"FilterNotDocument", Variant::kOld, R"({"filter": [1]})", "filter格式不正确"},
    {"FilterNotDocumentLimit", Variant::kLimit, R"({"filter": "x"})", "filter格式不正确"},
    {"LookupsNotList", Variant::kOld, R"({"filter": {"$lookups": {"from": "u"}}})", "$lookups的值数据格式不正确"},
    {"LookupsNotListLimit", Variant::kLimit, R"({"filter": {"$lookups": 1}})", "$lookups的值数据格式不正确"},
    {"LookupsElementNotDocument", Variant::kOld, R"({"filter": {"$lookups": [1]}})", "$lookups的值数据格式不正确"},
    {"LookupsElementNotDocumentLimit", Variant::kLimit, R"({"filter": {"$lookups": ["u"]}})",
     "$lookups的值数据格式不正确"},
    {"InnerProjectNotDocument", Variant::kOld, R"({"filter": {"$lookups": [{"$project": 1}]}})",
     "$lookups的关联查询时内部project格式错误，不是bson.M"},
    {"InnerProjectNotDocumentLimit", Variant::kLimit, R"({"filter": {"$lookups": [{"$project": [1]}]}})",
     "$lookups的关联查询时内部project格式错误，不是bson.M"},
    {"WithoutBodyNotBool", Variant::kOld, R"({"withoutBody": "true"})", "withoutBody格式不正确"},
    {"WithoutBodyNotBoolLimit", Variant::kLimit, R"({"withoutBody": 1})", "withoutBody格式不正确"},
    {"WithCountNotBool", Variant::kOld, R"({"withCount": "true"})", "withCount格式不正确"},
    {"WithCountNotBoolLimit", Variant::kLimit, R"({"withCount": null})", "withCount格式不正确"},
};

INSTANTIATE_TEST_SUITE_P(Translation, FilterErrors, ::testing::ValuesIn(kErrors),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// Covers two effects on the caller: which parts of the request change, and that the count shares
// no data with the page pipeline.
TEST(FilterPipeline, RequestRewrittenInPlaceAndCountIsACopy) {
  Document q = J(R"({"filter": {"a": {}, "bId": {"xId": 1}}, "sort": {"id": 1}, "withCount": true})");
  auto p = mongodb::BuildFilterOldPipeline(q);
  ASSERT_TRUE(p) << p.error().Message();
  // The empty entry "a" is gone and the nested "xId" is renamed, but the top-level "bId" keeps its
  // name here. That key becomes "b._id" only in the generated stage, as the last check shows.
  EXPECT_EQ(q["filter"], J(R"({"bId": {"x._id": 1}})"));
  EXPECT_EQ(q["sort"], J(R"({"_id": 1})"));
  ASSERT_TRUE(p->CountPipeline);
  (*p->CountPipeline)[0]["$match"]["b._id"] = 2;
  // The 2 written into the count's first stage must not show up here; had the stages been shared,
  // this match would hold 2 instead of {"x._id": 1}.
  EXPECT_EQ(p->Pipeline[0], J(R"({"$match": {"b._id": {"x._id": 1}}})"));
}

// When a renamed key collides with one already present, the renamed one wins: "ownerId": 1
// replaces "owner._id": 2, and "Id" has an empty prefix, giving "._id". Only an empty or null
// "$in" yields the marker, so [[]] is kept. In a list, an object left empty is dropped, while a
// bare {"$in": []} stays as the marker. A plain field with an empty list, like "b", is kept, but
// an emptied "$or" is removed.
TEST(RemoveEmptyOrNilArray, Values) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$in": []})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": null, "a": 1})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": [[]]})", R"({"$in": [[]]})"},
      {R"({"$in": 5})", R"({"$in": 5})"},
      {R"({"id": 1, "_id": 2})", R"({"_id": 1})"},
      {R"({"ownerId": 1, "owner._id": 2, "Id": 3})", R"({"owner._id": 1, "._id": 3})"},
      {R"([{"a": {"$in": []}}, 3, {}, {"$in": []}])", R"([3, "dropBadValueEmptyArray"])"},
      {R"({"$or": [{"a": {"$in": []}}], "b": []})", R"({"b": []})"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Document v = J(c.in);
    // The returned value is compared because it can differ in kind from the input, as when an
    // object turns into the marker string.
    EXPECT_EQ(mongodb::RemoveEmptyOrNilArray(v), J(c.out)) << c.in;
  }
}

// Absent and empty are left out, but zero and false are values: a limit of 0 and a false
// "withCount" must appear in the output, while the empty projection and the empty pipeline must
// not.
TEST(QueryOption, JsonFormLeavesOutAbsentAndEmpty) {
  mongodb::QueryOption q;
  EXPECT_EQ(q.ToJson(), Document::object());
  q.Limit = 0;
  q.Sort = {{"a", -1}};
  q.Filter = J(R"({"x": 1})");
  q.Project = Document::object();
  q.WithCount = false;
  q.QueryLookupList = {J(R"({"from": "u"})")};
  q.Pipeline = std::vector<Document>{};
  EXPECT_EQ(q.ToJson(), J(R"({"limit": 0, "sort": {"a": -1}, "filter": {"x": 1}, "withCount": false,
                              "queryLookupList": [{"from": "u"}]})"));
  // The round trip is compared as JSON, since the empty projection and pipeline set above are not
  // written and so cannot come back.
  auto back = mongodb::QueryOption::FromJson(q.ToJson());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ToJson(), q.ToJson());

  // Starts from JSON instead, so a key that is read but not written back, or the reverse, shows up
  // as a difference. The sort key "id" must come back unchanged: renaming it to "_id" belongs to
  // the pipeline builders, not to this conversion.
  Document full = J(R"({"limit": 10, "skip": 2, "sort": {"id": 1}, "filter": {"a": 1}, "withCount": true,
                        "withoutBody": false, "project": {"a": 1}, "groupFields": {"n": {"$sum": 1}},
                        "groupBy": {"k": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "u"}],
                        "sortFirst": true, "pipeline": [{"$match": {}}]})");
  auto f = mongodb::QueryOption::FromJson(full);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->ToJson(), full);

  // Each text has a single member of the wrong type, so a refusal can only come from that member.
  // A number given as text is refused, not converted, and the check reaches inside "sort" to its
  // directions.
  for (const char* bad : {R"({"limit": "1"})", R"({"withCount": 1})", R"({"filter": []})", R"({"sort": {"a": "x"}})",
                          R"({"pipeline": {}})"}) {
    EXPECT_FALSE(mongodb::QueryOption::FromJson(J(bad))) << bad;
  }
}

}  // namespace
