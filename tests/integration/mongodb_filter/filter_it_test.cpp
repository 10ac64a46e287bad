// Query requests end to end through the data-access object against the stack's MongoDB.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/app/model/model/model.h"
#include "service/init/mongodb/filter/filter.h"
#include "tests/support/stack_stores.h"

namespace mongodb = service::mongodb;
using service::Context;
using service::Document;
using tabfill::model::Tabfill;

namespace {

// Gives each test two small collections, and the expected results follow from these rows: d1 holds
// r1 and r2, r1 and r3 are "on", and n is 3, 1 and 2. Changing a row changes the counts, orders
// and totals asserted below.
class FilterIT : public tabfill::testing::StackDatabaseTest {
 protected:
  void SetUpDatabase() override {
    m_.DB = mongo_.Get();
    auto report = m_.DB->Database(db_).Collection("report");
    std::vector<Document> rows = {
        Document::parse(R"({"_id": "r1", "dept": {"_id": "d1"}, "status": "on", "owner": {"_id": "u1"}, "n": 3})"),
        Document::parse(R"({"_id": "r2", "dept": {"_id": "d1"}, "status": "off", "owner": {"_id": "u2"}, "n": 1})"),
        Document::parse(R"({"_id": "r3", "dept": {"_id": "d2"}, "status": "on", "owner": {"_id": "u1"}, "n": 2})"),
    };
    auto ins = mongodb::InsertMany(ctx_, report, rows);
    ASSERT_TRUE(ins) << ins.error().Message();
    auto users = mongodb::InsertMany(
        ctx_, m_.DB->Database(db_).Collection("user"),
        {Document::parse(R"({"_id": "u1", "name": "Ann"})"), Document::parse(R"({"_id": "u2", "name": "Bob"})")});
    ASSERT_TRUE(users) << users.error().Message();
  }
  void TearDown() override { Clean({"report", "user"}); }
  // Reads "id" rather than the stored "_id", because query results carry the renamed key. A
  // document without it shows up as "?" in the comparison.
  static std::vector<std::string> Ids(const std::vector<Document>& items) {
    std::vector<std::string> ids;
    for (const auto& d : items) ids.push_back(d.value("id", std::string("?")));
    return ids;
  }

  Tabfill m_;
};

TEST_F(FilterIT, IdRulesCountAndPage) {
  // deptId reaches the stored dept._id and leaves r1 and r2. The $or keeps both, since its empty
  // $in branch matches nothing without spoiling its siblings. Count is 2 because it ignores the
  // limit, while the descending sort and limit 1 leave just r2.
  auto r = m_.Query(ctx_, db_, Document::parse(R"({"filter": {"deptId": "d1", "$or": [{"id": "r1"}, {"id": "r2"},
                                                     {"ownerId": {"$in": []}}]},
                                                   "withCount": true, "sort": {"id": -1}, "limit": 1})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(Ids(r->Items), std::vector<std::string>({"r2"}));
  ASSERT_EQ(r->Items.size(), 1u);
  // The key is renamed inside nested objects too, not just at the top level.
  EXPECT_EQ(r->Items[0]["dept"], Document::parse(R"({"id": "d1"})"));
}

TEST_F(FilterIT, EmptyInSelectsNothingAndWithoutBodyOnlyCounts) {
  auto none = m_.Query(ctx_, db_, Document::parse(R"({"filter": {"status": {"$in": []}}, "withCount": true})"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->Items.empty());

  // r1 and r3 match, so Count is 2 even though no documents are returned.
  auto count = m_.QueryLimit(ctx_, db_, Document::parse(R"({"filter": {"status": "on"}, "withoutBody": true,
                                                            "withCount": true})"));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Count, 2);
  EXPECT_TRUE(count->Items.empty());

  // An empty request selects every row, and Count stays 0 because withCount was not asked for. The
  // id comparison is sensitive to order.
  auto all = m_.Query(ctx_, db_, Document::object());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Count, 0);
  EXPECT_EQ(Ids(all->Items), std::vector<std::string>({"r1", "r2", "r3"}));
}

TEST_F(FilterIT, GroupingAndPageJoins) {
  // The "on" rows are r1 (d1, n 3) and r3 (d2, n 2), so the group totals are 3 and 2, already in
  // the order the descending sort must give.
  auto g = m_.Query(ctx_, db_, Document::parse(R"({"filter": {"status": "on"}, "groupFields": {"total": {"$sum": "$n"}},
                                                   "groupBy": {"dept": "$dept._id"}, "sort": {"total": -1}})"));
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Items.size(), 2u);
  // The inclusion projection keeps the group key, returned as "id".
  EXPECT_EQ(g->Items[0], Document::parse(R"({"id": {"dept": "d1"}, "total": 3})"));
  EXPECT_EQ(g->Items[1], Document::parse(R"({"id": {"dept": "d2"}, "total": 2})"));

  // Count covers all three rows, unaffected by skip and limit. Skipping one lands on r2, whose
  // owner u2 joins to Bob.
  auto j = m_.QueryLimit(ctx_, db_, Document::parse(R"({"filter": {"$lookups": [{"from": "user",
      "localField": "owner._id", "foreignField": "_id", "as": "who"}]}, "withCount": true, "skip": 1, "limit": 1})"));
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->Count, 3);
  ASSERT_EQ(j->Items.size(), 1u);
  EXPECT_EQ(j->Items[0]["id"], "r2");
  EXPECT_EQ(j->Items[0]["who"], Document::parse(R"([{"id": "u2", "name": "Bob"}])"));
}

TEST_F(FilterIT, ErrorsLeaveResultUntouched) {
  std::vector<Document> result = {Document{{"keep", 1}}};
  auto coll = m_.DB->Database(db_).Collection("report");
  // A string where withCount needs a boolean must fail the whole call. The one document already in
  // result shows whether the failed call changed the output.
  Document q = Document::parse(R"({"filter": {"a": 1}, "withCount": "yes"})");
  auto n = mongodb::FindFilterOld(ctx_, coll, result, q);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "withCount格式不正确");
  EXPECT_EQ(result.size(), 1u);

  // A negative limit is refused as well; this checks the failure and the untouched result, not the
  // message.
  Document bad = Document::parse(R"({"limit": -1})");
  auto s = mongodb::FindFilterLimitOld(ctx_, coll, result, bad);
  EXPECT_FALSE(s);
  EXPECT_EQ(result.size(), 1u);
}

}  // namespace
