// The production record store over the API client and its stand-in, with tokens from a fake token
// source: no key-value store involved.
#include <gtest/gtest.h>

#include "internal/app/bll/record_store.h"
#include "service/api/api.h"
#include "tests/standins/api/control.h"
#include "tests/support/fakes/token_source_fake.h"

namespace tabfill::bll {
namespace {

using service::Context;
using service::Document;
namespace apistandin = tabfill::testing::apistandin;

class APIRecordStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = apistandin::Process::Start();
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // The suite owns the process through a raw static pointer from here until TearDownTestSuite
    // deletes it.
    process_ = std::move(*p).release();
  }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves the pointer null; this check stops the test
    // before it is dereferenced below.
    ASSERT_NE(process_, nullptr);
    project_ = std::string("adapters-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    control_ = std::make_unique<apistandin::Control>(process_->Addr());
    ASSERT_TRUE(control_->AddToken("Bearer tok-" + project_, {project_}).has_value());
    tokens_->Set(project_, R"({"tokenType":"Bearer","accessToken":"tok-)" + project_ + R"(","expiresAt":4102444800})");
    service::api::Config ac;
    ac.Host = process_->Addr();
    ac.Timeout = 5;
    store_ = std::make_unique<APIRecordStore>(service::api::NewClient(tokens_, ac));
  }
  // An unreadable log records a failure and yields an empty list, so a later check for "nothing
  // sent" cannot hide it.
  std::vector<Document> Sent(const std::string& project) {
    auto r = control_->Requests(project);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::vector<Document>{};
  }

  static inline apistandin::Process* process_ = nullptr;
  std::string project_;
  std::unique_ptr<apistandin::Control> control_;
  std::shared_ptr<service::api::FakeTokenSource> tokens_ = std::make_shared<service::api::FakeTokenSource>();
  std::unique_ptr<APIRecordStore> store_;
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(10));
};

TEST_F(APIRecordStoreTest, SavesIntoTheWorksheetOfTheProject) {
  Document record = {{"id", "r1"}, {"qty", 3}, {"u", {{"id", "u1"}, {"name", "Li"}}}};
  auto st = store_->SaveExt(ctx_, project_, "orders", record);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto sent = Sent(project_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/ext/ext/orders");
  EXPECT_EQ(sent[0]["headers"]["x-request-project"], project_);
  EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer tok-" + project_);
  auto body = service::json::Unmarshal(sent[0].value("body", ""));
  ASSERT_TRUE(body.has_value());
  // The nested "u" object must arrive as it was given: this layer does no splitting into name and
  // id.
  EXPECT_EQ(*body, record);
  EXPECT_EQ(tokens_->Reads(), 1);
  // The client keeps the token it read.
  ASSERT_TRUE(store_->SaveExt(ctx_, project_, "orders", record).has_value());
  EXPECT_EQ(tokens_->Reads(), 1);
}

TEST_F(APIRecordStoreTest, FailuresOfTheStoreAndOfTheTokenSource) {
  ASSERT_TRUE(control_
                  ->Script({{"method", "POST"},
                            {"path", "/ext/ext/broken"},
                            {"status", 500},
                            {"body", "  worksheet is read-only\n"},
                            {"times", 1}})
                  .has_value());
  // The worksheet name "broken" completes the scripted path, so this request takes the single 500
  // answer.
  auto st = store_->SaveExt(ctx_, project_, "broken", Document{{"a", 1}});
  ASSERT_FALSE(st.has_value());
  // The error text is the response body with its surrounding blanks and newline trimmed.
  EXPECT_EQ(st.error().Message(), "worksheet is read-only");

  // No token stored for the project: the source's not-found error unchanged, nothing sent.
  const std::string tokenless = project_ + "-none";
  // A project not used before is needed, since a token already read for project_ would be reused
  // without asking the source.
  st = store_->SaveExt(ctx_, tokenless, "orders", Document{{"a", 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "redis: nil");
  EXPECT_TRUE(Sent(tokenless).empty());

  // Any other failure of the source is a token query error; a stored text that is no token, a parse error.
  const std::string other = project_ + "-other";
  tokens_->FailWith(service::errors::Error("connection refused"));
  st = store_->SaveExt(ctx_, other, "orders", Document{{"a", 1}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "token查询错误: connection refused");
  // Clears the failure, so the next read gets the stored text.
  tokens_->FailWith(std::nullopt);
  // Valid JSON, but an array instead of a token object.
  tokens_->Set(other, "[1]");
  st = store_->SaveExt(ctx_, other, "orders", Document{{"a", 1}});
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 is a prefix test; the parser's own detail after it is left open.
  EXPECT_EQ(st.error().Message().rfind("token解析错误: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(Sent(other).empty());
}

}  // namespace
}  // namespace tabfill::bll
