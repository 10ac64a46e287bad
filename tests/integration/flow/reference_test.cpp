// Reference paths ("#$...") resolved through the platform API client against the API stand-in:
// the requests sent (path, project header, query text), the values returned and the error texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/api/api.h"
#include "service/flow/flow.h"
#include "tests/standins/api/control.h"
#include "tests/standins/api/suite.h"
#include "tests/support/fakes/redis_fake.h"

namespace {

using service::Document;
using namespace service::flow;
using tabfill::testing::FakeRedis;
using namespace tabfill::testing::apistandin;

const auto kCtx = service::Context::Background();

class References : public StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    if (HasFatalFailure()) return;
    // The process id and the test's name make the project unique, so that Sent() returns the
    // requests of this test alone.
    project_ =
        "flow-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ctl_ = std::make_unique<Control>(proc_->Addr());
    // tokenType and accessToken, joined by a space, must match the token registered for this
    // project with AddToken below.
    redis_->HSetText("authToken", project_,
                     R"({"tokenType":"Bearer","accessToken":"tok-)" + project_ + R"(","expiresAt":4000000000})");
    ASSERT_TRUE(ctl_->AddToken("Bearer tok-" + project_, {project_}));
    client_ = service::api::NewClient(redis_, service::api::Config{"http", proc_->Addr(), 5});
    // Each wrapper holds an id and a table name. The markers #$n, #$m and #$d differ from their
    // tables, so the paths checked later show that _tableName selects the record kind. The slash
    // in d/1 tests the escaping.
    vars_ = *service::json::Marshal(Document{{"#project", project_},
                                             {"Task_1",
                                              {{"creator", {{"#$user", {{"id", "u1"}, {"_tableName", "user"}}}}},
                                               {"asset", {{"#$n", {{"id", "n1"}, {"_tableName", "node"}}}}},
                                               {"kind", {{"#$m", {{"id", "m1"}, {"_tableName", "model"}}}}},
                                               {"dept", {{"#$d", {{"id", "d/1"}, {"_tableName", "department"}}}}}}}});
  }

  void Put(const std::string& collection, const Document& record) {
    ASSERT_TRUE(ctl_->PutRecord(project_, collection, record));
  }
  // On failure the test is marked and an empty list returned, which a following size check also
  // catches.
  std::vector<Document> Sent() {
    auto r = ctl_->Requests(project_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Document>{};
  }

  std::shared_ptr<FakeRedis> redis_ = std::make_shared<FakeRedis>();
  std::unique_ptr<Control> ctl_;
  std::shared_ptr<service::api::Client> client_;
  std::string project_, vars_;
};

TEST_F(References, SystemVariable) {
  Put("core/systemVariable", {{"id", "sv1"}, {"uid", "limit"}, {"type", "number"}, {"value", 5}});
  // As the whole value, the placeholder gives the number 5; within text it gives the string max=5.
  auto r = ConvertVariable(kCtx, client_.get(), vars_,
                           Document{{"n", "${#$systemVariable.limit}"}, {"t", "max=${#$systemVariable.limit}"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["n"], 5);
  EXPECT_EQ((*r)["t"], "max=5");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);  // no caching: one request per reference
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["decodedPath"], "/core/systemVariable");
  // The query is sent as JSON text and compared as such, so key order and spacing count.
  EXPECT_EQ(sent[0]["query"]["query"], R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");
  EXPECT_EQ(sent[0]["headers"]["x-request-project"], project_);

  auto missing = ConvertVariable(kCtx, client_.get(), vars_, Document{{"n", "${#$systemVariable.nope}"}});
  ASSERT_FALSE(missing);
  // ConvertVariable puts the failing placeholder in front of the error from the lookup, which
  // names the project and the variable.
  EXPECT_EQ(missing.error().Message(),
            "替换模版[${#$systemVariable.nope}]数据错误,项目[" + project_ + "]系统变量[nope]未找到");
}

TEST_F(References, RecordsByKind) {
  Put("core/user", {{"id", "u1"}, {"name", "Ann"}, {"profile", {{"age", 31}}}});
  Put("core/node", {{"id", "n1"}, {"name", "Pump 3"}});
  Put("core/model", {{"id", "m1"}, {"name", "Pump"}});
  Put("core/department", {{"id", "d/1"}, {"name", "Ops"}});
  // Seven references lead to six requests: the three on the user send one each, as do the node
  // name, model and department, while the node's uid is its id n1, known from the variable itself.
  auto r = ConvertVariable(kCtx, client_.get(), vars_,
                           Document{{"user", "${Task_1.creator.#$user.name}"},
                                    {"age", "${Task_1.creator.#$user.profile.age}"},
                                    {"profile", "{{Task_1.creator.#$user.profile}}"},
                                    {"node", "${Task_1.asset.#$n.name}"},
                                    {"uid", "${Task_1.asset.#$n.uid}"},
                                    {"model", "${Task_1.kind.#$m.name}"},
                                    {"dept", "${Task_1.dept.#$d.name}"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Document({{"user", "Ann"},
                          {"age", 31},
                          {"profile", {{"age", 31}}},
                          {"node", "Pump 3"},
                          {"uid", "n1"},
                          {"model", "Pump"},
                          {"dept", "Ops"}}));
  // Sorted below, so the check does not depend on the order in which the fields are resolved. The
  // raw path is collected, as a decoded one would not show %2F.
  std::vector<std::string> paths;
  for (const auto& s : Sent()) paths.push_back(s["path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  // The node uid short cut sends nothing; the department id is escaped as one segment.
  EXPECT_EQ(paths, (std::vector<std::string>{"/core/department/d%2F1", "/core/model/m1", "/core/node/_id/n1",
                                             "/core/user/u1", "/core/user/u1", "/core/user/u1"}));
}

TEST_F(References, Errors) {
  Put("core/user", {{"id", "u1"}, {"name", "Ann"}});
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string p = project_;
  const Case cases[] = {
      {"Task_1.creator.#$user.email", "项目[" + p + "]变量[Task_1.creator.#$user.email]变量不存在"},
      {"Task_1.asset.#$n.name", "项目[" + p + "]变量[Task_1.asset.#$n.name]查询资产错误,"},
      {"Task_1.kind.#$m.name", "项目[" + p + "]变量[Task_1.kind.#$m.name]查询模型错误,"},
      {"Task_1.dept.#$d.name", "项目[" + p + "]变量[Task_1.dept.#$d.name]查询部门错误,"},
  };
  for (const auto& tc : cases) {
    auto r = GetVariableVal(kCtx, client_.get(), tc.path, vars_);
    ASSERT_FALSE(r) << tc.path;
    EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << r.error().Message();
  }
  // An API failure keeps the API's own text last: here no token is stored for the project.
  std::string other = *service::json::Marshal(
      Document{{"#project", p + "-none"}, {"u", {{"#$user", {{"id", "u1"}, {"_tableName", "user"}}}}}});
  // The token lookup finds nothing for this project, so the whole text is known, up to the closing
  // "redis: nil". GetVariableVal is called directly, hence no template prefix.
  auto r = GetVariableVal(kCtx, client_.get(), "u.#$user.name", other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "项目[" + p + "-none]变量[u.#$user.name]查询用户错误,redis: nil");
  auto sv = GetVariableVal(kCtx, client_.get(), "#$systemVariable.limit", other);
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().Message(), "项目[" + p + "-none]查询系统变量[#$systemVariable.limit]错误,redis: nil");
}

// The platform may answer the system-variable query with JSON null or with null elements: null is
// no variable at all, a null first element is a variable without a value.
TEST_F(References, SystemVariableNullAnswers) {
  struct Row {
    const char* body;
    bool ok;
    const char* want;  // raw JSON of the result, or the error text after the project prefix
  };
  // Only the first element counts: a null in front gives null although the second element has a
  // value, and the reverse order gives 5. An empty list is treated like a null body.
  const Row rows[] = {
      {"null", false, "]系统变量[limit]未找到"},
      {"[]", false, "]系统变量[limit]未找到"},
      {"[null]", true, "null"},
      {R"([null,{"uid":"limit","value":5}])", true, "null"},
      {R"([{"uid":"limit","value":5},null])", true, "5"},
  };
  for (const auto& r : rows) {
    // The script is limited to a single request, the one FindExtra sends for this row, so one
    // row's answer does not serve the next.
    ASSERT_TRUE(ctl_->Script(Document{
        {"method", "GET"}, {"path", "/core/systemVariable"}, {"status", 200}, {"body", r.body}, {"times", 1}}));
    auto got = FindExtra(kCtx, client_.get(), "#$systemVariable.limit", vars_);
    if (r.ok) {
      ASSERT_TRUE(got) << r.body << ": " << got.error().Message();
      EXPECT_EQ(got->Raw(), r.want) << r.body;
    } else {
      ASSERT_FALSE(got) << r.body;
      // want starts with the bracket that closes the project name, so the parts join to
      // 项目[...]系统变量[limit]未找到.
      EXPECT_EQ(got.error().Message(), "项目[" + project_ + std::string(r.want)) << r.body;
    }
  }
  ASSERT_TRUE(ctl_->ClearScripts());
  // A record answered with null has no fields.
  ASSERT_TRUE(ctl_->Script(
      Document{{"method", "GET"}, {"path", "/core/user/u1"}, {"status", 200}, {"body", "null"}, {"times", 1}}));
  auto user = FindExtra(kCtx, client_.get(), "Task_1.creator.#$user.name", vars_);
  // Cleared before the checks, as a failed ASSERT would leave the function with the script still
  // in place.
  ASSERT_TRUE(ctl_->ClearScripts());
  ASSERT_FALSE(user);
  // The null record ends in the same error as a record without the field, not in a lookup error.
  EXPECT_EQ(user.error().Message(), "项目[" + project_ + "]变量[Task_1.creator.#$user.name]变量不存在");
  // Through a template the missing variable is the same error, wrapped.
  ASSERT_TRUE(ctl_->Script(
      Document{{"method", "GET"}, {"path", "/core/systemVariable"}, {"status", 200}, {"body", "null"}, {"times", 1}}));
  auto t = ConvertVariable(kCtx, client_.get(), vars_, Document{{"n", "${#$systemVariable.limit}"}});
  ASSERT_TRUE(ctl_->ClearScripts());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "替换模版[${#$systemVariable.limit}]数据错误,项目[" + project_ + "]系统变量[limit]未找到");
}

}  // namespace
