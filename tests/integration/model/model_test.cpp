// The data-access object against the stack's MongoDB (the stand-in, or the server named by MONGO_URI).

#include <gtest/gtest.h>

#include "internal/app/model/model/model.h"
#include "tests/support/stack_stores.h"

namespace mongodb = service::mongodb;
using service::Context;
using service::Document;
using service::errors::Kind;
using tabfill::model::EventHandlerMongo;
using tabfill::model::Tabfill;

namespace {

// Fixture for the tests below. SetUpDatabase hands the base class's client to m_, the tests write
// through m_ into db_, and they read back either through m_, which returns identifiers as "id", or
// through Count, which filters on the stored keys.
class ModelTest : public tabfill::testing::StackDatabaseTest {
 protected:
  void SetUpDatabase() override { m_.DB = mongo_.Get(); }
  // These are the three collections the tests write to. A test that uses another one must add its
  // name here.
  void TearDown() override { Clean({"report", "other", "handlers"}); }
  // Wraps the filter in a one-stage pipeline, so it has to use stored key names such as "_id". A
  // failed count returns -1, which no caller expects, so the caller's comparison fails too.
  int64_t Count(const std::string& coll, const char* match) {
    auto n = m_.FindCount(ctx_, m_.DB->Database(db_).Collection(coll),
                          Document::array({Document{{"$match", Document::parse(match)}}}));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

  Tabfill m_;
};

TEST_F(ModelTest, CreateAndGetUseReportUnlessNamed) {
  ASSERT_TRUE(m_.Create(ctx_, db_, {{"a", 1}}));
  // The nested "id" is here to show that conversion also reaches inside sub-documents.
  ASSERT_TRUE(m_.Create(ctx_, db_, {{"id", "r1"}, {"rel", {{"id", "x"}}}}));
  ASSERT_TRUE(m_.Create(ctx_, db_, {{"_id", "x"}, {"b", 2}}));
  // Stored in "other" only, so the lookup of "o1" through Get further down has to miss.
  ASSERT_TRUE(m_.CreateAny(ctx_, db_, "other", {{"id", "o1"}}));

  auto all = m_.FindPipeline(ctx_, db_, Document::parse(R"([{"$match":{"a":1}}])"));
  ASSERT_TRUE(all) << all.error().Message();
  // Fatal, since the next line indexes the first item.
  ASSERT_EQ(all->Count, 1);
  const std::string generated = all->Items[0]["id"].get<std::string>();
  // An ObjectId has 12 bytes, which makes 24 hex digits as text.
  EXPECT_EQ(generated.size(), 24u);
  EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto r1 = m_.Get(ctx_, db_, "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, Document::parse(R"({"id":"r1","rel":{"id":"x"}})"));
  // Get has already turned the keys back to "id", so only a filter on the stored names can show
  // that both levels were saved as "_id".
  EXPECT_EQ(Count("report", R"({"_id":"r1","rel._id":"x"})"), 1);
  auto x = m_.Get(ctx_, db_, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)["b"], 2);

  // "report" only, whatever the record is; the named collection only with "Any".
  auto missing = m_.Get(ctx_, db_, "o1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Kind::kNoDocuments));
  EXPECT_EQ(missing.error().Message(), "mongo: no documents in result");
  EXPECT_TRUE(missing.error().HasStack());
  auto o1 = m_.GetAny(ctx_, db_, "other", "o1");
  ASSERT_TRUE(o1);
  EXPECT_EQ(*o1, Document({{"id", "o1"}}));

  // Same record number again: the store's duplicate key error, text unchanged.
  auto dup = m_.Create(ctx_, db_, {{"id", "r1"}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(mongodb::IsDuplicateKey(dup.error())) << dup.error().Message();
}

TEST_F(ModelTest, SaveManyWithoutConvertKeepsFields) {
  // The first document has no "_id" and gets a generated one, while the second brings its own,
  // "k". InsertedIDs follows the input order.
  auto r = m_.SaveManyWithoutConvert(ctx_, db_, "other", {{{"id", "r1"}}, {{"_id", "k"}, {"v", 1}}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->InsertedIDs.size(), 2u);
  EXPECT_EQ(r->InsertedIDs[0].get<std::string>().size(), 24u);
  EXPECT_EQ(r->InsertedIDs[1], "k");
  EXPECT_EQ(Count("other", R"({"id":"r1"})"), 1);     // "id" stayed a field
  EXPECT_FALSE(m_.GetAny(ctx_, db_, "other", "r1"));  // and is not the identifier
  auto dup = m_.SaveManyWithoutConvert(ctx_, db_, "other", {{{"_id", "k"}}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(mongodb::IsDuplicateKey(dup.error()));
}

TEST_F(ModelTest, ChangesAndRemovals) {
  // All three records share "g":"x". The filtered updates and the delete below rely on which of
  // them still carry it.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m_.Create(ctx_, db_, {{"id", id}, {"n", 1}, {"g", "x"}}));
  // The same identifier in a second collection, so that a change landing in the wrong collection
  // shows up.
  ASSERT_TRUE(m_.CreateAny(ctx_, db_, "other", {{"id", "a"}, {"n", 1}}));

  ASSERT_TRUE(m_.Update(ctx_, db_, "a", {{"n", 2}}));
  EXPECT_EQ((*m_.Get(ctx_, db_, "a"))["n"], 2);
  EXPECT_EQ((*m_.GetAny(ctx_, db_, "other", "a"))["n"], 1);
  ASSERT_TRUE(m_.UpdateAny(ctx_, db_, "other", "a", {{"n", 3}}));
  EXPECT_EQ((*m_.GetAny(ctx_, db_, "other", "a"))["n"], 3);

  ASSERT_TRUE(m_.UpdateAllAny(ctx_, db_, "report", {{"all", true}}));
  EXPECT_EQ(Count("report", R"({"all":true})"), 3);

  // The replacement keeps only the identifier. "b" loses "n", "g" and "all", so from here on the
  // filter on "g" matches just "a" and "c".
  ASSERT_TRUE(m_.Replace(ctx_, db_, "b", {{"only", 1}}));
  EXPECT_EQ(*m_.Get(ctx_, db_, "b"), Document({{"id", "b"}, {"only", 1}}));
  ASSERT_TRUE(m_.ReplaceAny(ctx_, db_, "other", "a", {{"r", 1}}));
  EXPECT_EQ(*m_.GetAny(ctx_, db_, "other", "a"), Document({{"id", "a"}, {"r", 1}}));

  ASSERT_TRUE(m_.UpdateMany(ctx_, db_, "report", {{"g", "x"}}, {{"$set", {{"h", 1}}}}));
  EXPECT_EQ(Count("report", R"({"h":1})"), 2);
  auto refused = m_.UpdateMany(ctx_, db_, "report", {{"g", "x"}}, {{"h", 2}});
  ASSERT_FALSE(refused);  // no operator: the client refuses it
  EXPECT_FALSE(refused.error().Message().empty());
  EXPECT_EQ(Count("report", R"({"h":2})"), 0);

  mongodb::UpdateOptions upsert;
  upsert.Upsert = true;
  // Nothing matches "new", so the upsert creates the record and takes its identifier from the
  // filter.
  ASSERT_TRUE(m_.UpdateManyWithOption(ctx_, db_, "report", {{"_id", "new"}}, {{"$set", {{"n", 9}}}}, upsert));
  EXPECT_EQ((*m_.Get(ctx_, db_, "new"))["n"], 9);
  // With default options an update that matches nothing still succeeds, but it creates no record.
  ASSERT_TRUE(m_.UpdateManyWithOption(ctx_, db_, "report", {{"_id", "none"}}, {{"$set", {{"n", 9}}}}, {}));
  EXPECT_FALSE(m_.Get(ctx_, db_, "none"));

  ASSERT_TRUE(m_.Delete(ctx_, db_, "a"));
  EXPECT_FALSE(m_.Get(ctx_, db_, "a"));
  EXPECT_TRUE(m_.GetAny(ctx_, db_, "other", "a"));
  ASSERT_TRUE(m_.DeleteAny(ctx_, db_, "other", "a"));
  EXPECT_FALSE(m_.GetAny(ctx_, db_, "other", "a"));
  // "a" is already deleted and "b" lost its "g", so this removes only "c".
  ASSERT_TRUE(m_.DeleteMany(ctx_, db_, {{"g", "x"}}));
  EXPECT_EQ(Count("report", "{}"), 2);  // "b" (replaced) and "new"
}

TEST_F(ModelTest, PipelinesAndHandlers) {
  ASSERT_TRUE(m_.SaveManyWithoutConvert(
      ctx_, db_, "handlers",
      {Document::parse(R"({"_id":"h1","handlerName":"mail","event":"created","settings":{"to":"x"},"type":"t"})"),
       Document::parse(R"({"_id":"h2","handlerName":"sms","event":"deleted","type":"t"})")}));
  auto h = m_.FindPipelineHandler(ctx_, db_, "handlers", Document::parse(R"([{"$sort":{"_id":1}}])"));
  ASSERT_TRUE(h) << h.error().Message();
  // The handler query leaves Count at 0 although two items come back. FindPipelineAny below does
  // report its count.
  EXPECT_EQ(h->Count, 0);
  ASSERT_EQ(h->Items.size(), 2u);
  EXPECT_EQ(h->Items[0], (EventHandlerMongo{"h1", "mail", "created", {{"to", "x"}}, "t"}));
  EXPECT_EQ(h->Items[1].ID, "h2");
  // "h2" was stored without settings, and the absent field reads as null instead of failing the
  // decode.
  EXPECT_TRUE(h->Items[1].Settings.is_null());
  // Converting back to a Document writes the identifier under "id", not under the stored "_id".
  Document j = h->Items[0];
  EXPECT_EQ(j,
            Document::parse(R"({"id":"h1","handlerName":"mail","event":"created","settings":{"to":"x"},"type":"t"})"));

  auto n =
      m_.FindPipelineAny(ctx_, db_, "handlers", Document::parse(R"([{"$match":{"type":"t"}},{"$project":{"_id":1}}])"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Count, 2);
  EXPECT_EQ(n->Items[0], Document({{"id", "h1"}}));
  auto bad = m_.FindPipelineAny(ctx_, db_, "handlers", Document::parse(R"([{"$bogus":1}])"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().HasStack());
  // A pipeline that yields no documents counts as 0 and is not an error.
  auto zero = m_.FindCount(ctx_, m_.DB->Database(db_).Collection("handlers"),
                           Document::parse(R"([{"$match":{"type":"none"}}])"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
}

TEST_F(ModelTest, DeadlinePassesThrough) {
  // A zero timeout has expired by the time it is used, so no slow server is needed.
  auto past = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto r = m_.Get(past, db_, "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Kind::kDeadlineExceeded));
  EXPECT_FALSE(m_.Create(past, db_, {{"id", "late"}}));
  // Read with the live context, so a miss means the record was not written, not that the deadline
  // struck again.
  EXPECT_FALSE(m_.Get(ctx_, db_, "late"));
}

// Table for the decision alone, without a store. No record found means free. With an empty id a
// found record gives the first text. With an id, the first record's own "id" decides: equal is
// free, different gives the second text, and missing or not a string gives the format error.
TEST(ModelChecks, DecisionOnFoundRecords) {
  const char* kNameNew = "名称%s已被占用";
  const char* kNameOther = "新增工作表记录名称%s已被占用";
  const char* kBadID = "查询到相关新增工作表记录.id格式类型不正确";
  struct Case {
    const char* found;
    // A Document rather than a string, because numbers are checked too: 12 appears in the message
    // as plain 12.
    Document value;
    std::string id;
    std::string want;  // empty: free
  } cases[] = {
      {R"([])", "n1", "", ""},
      {R"([])", "n1", "r1", ""},
      {R"([{"id":"r1","name":"n1"}])", "n1", "", "名称n1已被占用"},
      {R"([{"id":"r1","name":"n1"}])", "n1", "r1", ""},
      {R"([{"id":"r1","name":"n1"}])", "n1", "r2", "新增工作表记录名称n1已被占用"},
      {R"([{"id":7,"name":"n1"}])", "n1", "r1", kBadID},
      {R"([{"name":"n1"}])", "n1", "r1", kBadID},
      {R"([{"id":"r1"},{"id":"r2"}])", 12, "r2", "新增工作表记录名称12已被占用"},  // the first record decides
  };
  for (const auto& c : cases) {
    auto found = Document::parse(c.found).get<std::vector<Document>>();
    auto st = tabfill::model::CheckFound(found, c.value, c.id, kNameNew, kNameOther);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.found << " id=" << c.id << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.found << " id=" << c.id;
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(st.error().HasStack());
    }
  }
  // A string value goes into the message without JSON quotes, so "5" gives 编号5.
  auto st = tabfill::model::CheckFound(Document::parse(R"([{"id":"r1"}])").get<std::vector<Document>>(), "5", "",
                                       "编号%s已被占用", "编号%s已被占用");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "编号5已被占用");
}

TEST(ModelChecks, WithoutTheKeyNothingIsQueried) {
  Tabfill m;  // no store client: any query would fail
  auto ctx = Context::Background();
  // The item has "title" but no "name", so the check passes before it needs a client. The next
  // line does the same for CheckID with "id" absent.
  EXPECT_TRUE(m.CheckName(ctx, "p", {{"title", "t"}}, ""));
  EXPECT_TRUE(m.CheckID(ctx, "p", {{"name", "t"}}, "r1"));
  EXPECT_FALSE(m.CheckName(ctx, "p", {{"name", "t"}}, ""));  // the query's failure comes back
  EXPECT_FALSE(m.CheckID(ctx, "p", {{"id", "r1"}}, ""));
}

}  // namespace
