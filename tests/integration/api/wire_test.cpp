// The client against the platform API stand-in: what reaches the wire, status rules, the operation
// table and the operations with their own handling. Tokens come from an in-memory key-value client.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "service/api/api.h"
#include "service/logger/logger.h"
#include "tests/standins/api/control.h"
#include "tests/standins/api/suite.h"
#include "tests/support/fakes/redis_fake.h"
#include "tests/support/stack_env.h"

namespace {

using service::Document;
using namespace service::api;
using tabfill::testing::FakeRedis;
using namespace tabfill::testing::apistandin;

class Wire : public StandinSuite {
 protected:
  // The order matters: AddToken needs both redis_ and ctl_, and project_ names the token.
  void SetUp() override {
    StandinSuite::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the lines
    // below would go on to use proc_ after a failed start.
    if (HasFatalFailure()) return;
    project_ = std::string("p-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ctl_ = std::make_unique<Control>(proc_->Addr());
    AddToken(project_, "tok-" + project_);
    client_ = NewClient(redis_, Config{"http", proc_->Addr(), 5});
  }

  void AddToken(const std::string& field, const std::string& access, int64_t expires = 4'000'000'000) {
    redis_->HSetText(
        "authToken", field,
        R"({"tokenType":"Bearer","accessToken":")" + access + R"(","expiresAt":)" + std::to_string(expires) + "}");
    // A project token is tied to the project whose field it sits in. The base token gets an empty
    // project list, since the call that uses it sends no project header.
    ASSERT_TRUE(ctl_->AddToken("Bearer " + access,
                               field == "baseToken" ? std::vector<std::string>{} : std::vector<std::string>{field}));
  }

  // Returned by value, so the Authorization entry a call adds does not carry over into the next
  // call's map.
  Header H() const { return Header{{"x-request-project", project_}}; }

  // Passing nullopt returns the requests of all projects, which is needed for calls that carry no
  // project header. A failed query marks the test as failed but still returns an empty list, so
  // callers must check before using back().
  std::vector<Document> Sent(const std::optional<std::string>& project) {
    auto r = ctl_->Requests(project);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Document>{};
  }
  // Gives a default Document when nothing was sent, so that back() is not called on an empty list.
  Document Last() {
    auto all = Sent(project_);
    return all.empty() ? Document() : all.back();
  }

  // Queues an answer for one method and path, and must run before the client call it is meant for.
  // With "times" at 1 it serves a single request, so the same path can be scripted again with
  // another answer, as StatusRules does in its loop.
  void Script(const std::string& method, const std::string& path, int status, const std::string& body,
              const std::string& content_type = "application/json", int delay_ms = 0) {
    ASSERT_TRUE(ctl_->Script(Document{{"method", method},
                                      {"path", path},
                                      {"status", status},
                                      {"body", body},
                                      {"contentType", content_type},
                                      {"times", 1},
                                      {"delayMs", delay_ms}}));
  }

  // Shared with the extra clients that TransportFailures builds, so they find the same project
  // token without registering it again.
  std::shared_ptr<FakeRedis> redis_ = std::make_shared<FakeRedis>();
  std::unique_ptr<Control> ctl_;
  std::shared_ptr<Client> client_;
  std::string project_;
};

TEST_F(Wire, SaveExtRequestAndStoredRecord) {
  Header h = H();
  Document record{{"id", "r1"}, {"name", "a<b"}, {"qty", 3}};
  Document answer;
  auto st = client_->SaveExt(service::Context::Background(), h, "orders", record, &answer);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(answer, record);

  Document sent = Last();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/ext/ext/orders");
  EXPECT_EQ(sent["rawQuery"], "");
  EXPECT_EQ(sent["headers"]["x-request-project"], project_);
  EXPECT_EQ(sent["headers"]["Authorization"], "Bearer tok-" + project_);
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(sent["headers"]["Request-Type"], "service");
  EXPECT_EQ(sent["body"], R"({"id":"r1","name":"a\u003cb","qty":3})");

  auto stored = ctl_->Records(project_, "ext/ext/orders");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // Compared as documents, not as text: the escape seen on the wire has to decode back to the
  // original "<".
  EXPECT_EQ(stored->front(), record);
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-" + project_);  // written into the caller's map
}

// Starts without a project header and with lower-case names for two headers the client also sets.
// This shows which side wins for each and that names are matched regardless of case.
TEST_F(Wire, ProjectDefaultsAndHeaderPrecedence) {
  AddToken("default", "tok-default");
  Header h{{"content-type", "text/plain"}, {"authorization", "Bearer forged"}, {"X-Trace", "t1"}};
  // Body::Raw sends the text as it is; encoded as a JSON string it would arrive with quotes around
  // it. The test's project goes into the table name because the request itself is filed under
  // "default".
  ASSERT_TRUE(
      client_->SaveExt(service::Context::Background(), h, "defaulted-" + project_, Body::Raw("plain body"), nullptr));
  EXPECT_EQ(h.at("x-request-project"), "default");

  auto all = Sent("default");
  ASSERT_FALSE(all.empty());
  Document sent = all.back();
  EXPECT_EQ(sent["path"], "/ext/ext/defaulted-" + project_);
  EXPECT_EQ(sent["headers"]["x-request-project"], "default");
  EXPECT_EQ(sent["headers"]["content-type"], "text/plain");           // the caller's value wins
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tok-default");  // the token's replaces the caller's
  // The lookup in the recorded headers tells the two spellings apart, so this proves the fixed
  // header was left out and not sent as a second one next to the caller's.
  EXPECT_FALSE(sent["headers"].contains("Content-Type"));
  EXPECT_EQ(sent["headers"]["Request-Type"], "service");
  EXPECT_EQ(sent["headers"]["X-Trace"], "t1");
  EXPECT_EQ(sent["body"], "plain body");
}

// The token lookup comes before the request. Its error reaches the caller unchanged, and the
// project name used here is not otherwise sent, so an empty list means nothing went out.
TEST_F(Wire, MissingTokenSendsNothing) {
  Header h{{"x-request-project", "nobody-" + project_}};
  auto st = client_->SaveExt(service::Context::Background(), h, "orders", Document{{"id", "1"}}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "redis: nil");
  EXPECT_TRUE(Sent("nobody-" + project_).empty());
}

TEST_F(Wire, StatusRules) {
  // One row is a scripted answer (status, body, content_type) and what the call must make of it:
  // success or not, the error text, and the content of the target afterwards.
  struct Case {
    int status;
    std::string body, content_type;
    bool ok;
    std::string error;
    Document target;
  };
  // A string that no row's body decodes to, so a target that was left alone can be told from one
  // that was filled.
  const Document untouched = "untouched";
  // Success and decoding are separate decisions. The 205 row fills the target and still fails with
  // the body as its error, while the 404 row fails and leaves the target alone although its body
  // is JSON. Error text is the body with outer white space removed, so " oops\n" becomes "oops",
  // and an empty body still fails, with an empty message.
  const Case cases[] = {
      {200, R"({"a":1})", "application/json", true, "", Document{{"a", 1}}},
      {201, R"([1,2])", "application/json; charset=utf-8", true, "", Document{1, 2}},
      {200, R"({"a":1})", "text/plain", true, "", untouched},        // not JSON: not decoded
      {204, R"({"a":1})", "application/json", true, "", untouched},  // 204: never decoded
      {205, R"({"b":2})", "application/json", false, R"({"b":2})", Document{{"b", 2}}},
      {500, " oops\n", "text/plain", false, "oops", untouched},
      {500, "", "", false, "", untouched},
      {404, R"( {"code":404,"message":"资源不存在"} )", "application/json", false,
       R"({"code":404,"message":"资源不存在"})", untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each answer is used up by the one call below, so the next row gets its own answer on the
    // same path.
    Script("GET", "/ext/ext/status/x", c.status, c.body, c.content_type);
    Header h = H();
    Document target = untouched;
    auto st = client_->FindExtById(service::Context::Background(), h, "status", "x", &target);
    EXPECT_EQ(st.has_value(), c.ok);
    // The error may only be read when the call failed; on success there is no error object to
    // compare.
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(target, c.target);
  }
  // A JSON answer that does not decode is an error even on success.
  Script("GET", "/ext/ext/status/x", 200, "{broken", "application/json");
  Header h = H();
  Document target;
  EXPECT_FALSE(client_->FindExtById(service::Context::Background(), h, "status", "x", &target));
}

// The Resp forms hand the status to the caller instead of turning it into an error: 400 and 500
// both come back as a result. An error is left for calls that get no response at all.
TEST_F(Wire, RespFormsDoNotJudgeStatus) {
  Script("POST", "/core/user", 400, R"({"code":400,"message":"bad"})");
  Header h = H();
  Document target = "untouched";
  auto r = client_->PostResp(service::Context::Background(), client_->Endpoint(Service::kMain, "core/user"), h,
                             Document{{"a", 1}}, &target);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Body, R"({"code":400,"message":"bad"})");
  EXPECT_EQ(r->Get("content-type"), "application/json");
  // The answer is JSON, yet with status 400 it is not decoded into the target; the caller finds it
  // as text in Body.
  EXPECT_EQ(target, "untouched");

  Script("DELETE", "/core/user/u1", 500, "down");
  h = H();
  auto d = client_->DeleteResp(service::Context::Background(), client_->Endpoint(Service::kMain, "core/user/u1"), h,
                               nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->StatusCode, 500);
}

// Path segments and query values are escaped by different rules, and both must lead back to the
// original text on the server.
TEST_F(Wire, EscapingOfNamesAndQueries) {
  Header h = H();
  ASSERT_TRUE(client_->SaveExt(service::Context::Background(), h, "my orders",
                               Document{{"id", "1"}, {"name", "a b&c=d/é"}}, nullptr));
  EXPECT_EQ(Last()["path"], "/ext/ext/my%20orders");
  // The raw path shows the escape and the decoded one shows what the server understands, so a name
  // escaped twice would fail here.
  EXPECT_EQ(Last()["decodedPath"], "/ext/ext/my orders");

  h = H();
  // Keys are given out of order (limit before filter, name before id) and the value holds a space,
  // "&", "=", "/" and a non-ASCII letter, so sorting and escaping both have something to change.
  Document query{{"limit", 5}, {"filter", {{"name", "a b&c=d/é"}, {"id", "1"}}}};
  Document list;
  ASSERT_TRUE(client_->FindExtQuery(service::Context::Background(), h, "my orders", query, &list));
  Document sent = Last();
  EXPECT_EQ(sent["path"], "/ext/ext/my%20orders");
  std::string raw = sent["rawQuery"];
  // One parameter; the JSON (keys sorted, "&" written as \u0026 by the codec) form-encoded.
  EXPECT_EQ(raw,
            "query=%7B%22filter%22%3A%7B%22id%22%3A%221%22%2C%22name%22%3A%22a+b%5Cu0026c%3Dd%2F%C3%A9%22%7D"
            "%2C%22limit%22%3A5%7D");
  // A bare "&" or "=" inside the value would have split it into further parameters, so the count
  // is checked as well as the text.
  ASSERT_EQ(sent["query"].size(), 1u);
  EXPECT_EQ(sent["query"]["query"], R"({"filter":{"id":"1","name":"a b\u0026c=d/é"},"limit":5})");
  EXPECT_EQ(service::json::Unmarshal(sent["query"]["query"].get<std::string>()).value(), query);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 1u);  // the record saved above, found by its filter

  h = H();
  ASSERT_TRUE(client_->SaveExt(service::Context::Background(), h, "a/b", Document{{"id", "2"}}, nullptr));
  EXPECT_EQ(Last()["path"], "/ext/ext/a%2Fb");  // a name stays one segment
}

// Checks method, path and query string for one call per row. Results are ignored, since several
// rows name resources that were not stored and only the outgoing request matters.
TEST_F(Wire, OperationTable) {
  const Document q{{"filter", {{"k", 1}}}};
  // The encoded form of q, that is of {"filter":{"k":1}}, written out by hand so that the
  // expectation does not depend on the encoder under test.
  const std::string qs = "query=%7B%22filter%22%3A%7B%22k%22%3A1%7D%7D";
  const Document d{{"v", 1}};
  // The call is wrapped in a std::function because the operations differ in their parameters; each
  // row binds its own and leaves only client and headers open.
  struct Op {
    std::string name;
    std::function<void(Client&, Header&)> call;
    std::string method, path, query;
  };
  // Similar operations differ in small ways that the rows fix. "many" follows the table name when
  // saving but precedes it when updating or deleting. PostQuery sends its query in the body, so
  // its query string is empty. The archive flag comes before the query, a numeric table id such as
  // 42 becomes path text, and updating or replacing the setting takes no id in the path.
  const std::vector<Op> ops = {
      {"FindExtQuery",
       [&](Client& c, Header& h) { (void)c.FindExtQuery(service::Context::Background(), h, "t", q, nullptr); }, "GET",
       "/ext/ext/t", qs},
      {"SaveManyExt",
       [&](Client& c, Header& h) {
         (void)c.SaveManyExt(service::Context::Background(), h, "t", Document::array({d}), nullptr);
       },
       "POST", "/ext/ext/t/many", ""},
      {"FindExtById",
       [&](Client& c, Header& h) { (void)c.FindExtById(service::Context::Background(), h, "t", "r", nullptr); }, "GET",
       "/ext/ext/t/r", ""},
      {"DelExtById",
       [&](Client& c, Header& h) { (void)c.DelExtById(service::Context::Background(), h, "t", "r", nullptr); },
       "DELETE", "/ext/ext/t/r", ""},
      {"DelExtAll", [&](Client& c, Header& h) { (void)c.DelExtAll(service::Context::Background(), h, 42, nullptr); },
       "DELETE", "/ext/ext/42", ""},
      {"UpdateExtById",
       [&](Client& c, Header& h) { (void)c.UpdateExtById(service::Context::Background(), h, "t", "r", d, nullptr); },
       "PATCH", "/ext/ext/t/r", ""},
      {"UpdateManyExt",
       [&](Client& c, Header& h) { (void)c.UpdateManyExt(service::Context::Background(), h, "t", q, d, nullptr); },
       "PATCH", "/ext/ext/many/t", qs},
      {"DelManyExt",
       [&](Client& c, Header& h) { (void)c.DelManyExt(service::Context::Background(), h, "t", q, nullptr); }, "DELETE",
       "/ext/ext/many/t", qs},
      {"ReplaceExtById",
       [&](Client& c, Header& h) { (void)c.ReplaceExtById(service::Context::Background(), h, "t", "r", d, nullptr); },
       "PUT", "/ext/ext/t/r", ""},
      {"GetLatest", [&](Client& c, Header& h) { (void)c.GetLatest(service::Context::Background(), h, q, nullptr); },
       "GET", "/core/data/latest", qs},
      {"PostQuery", [&](Client& c, Header& h) { (void)c.PostQuery(service::Context::Background(), h, q, nullptr); },
       "POST", "/core/data/query", ""},
      {"ChangeCommand",
       [&](Client& c, Header& h) { (void)c.ChangeCommand(service::Context::Background(), h, "d1", d, nullptr); },
       "POST", "/driver/driver/d1/command", ""},
      {"BatchCommand",
       [&](Client& c, Header& h) { (void)c.BatchCommand(service::Context::Background(), h, d, nullptr); }, "POST",
       "/driver/driver/batchRun", ""},
      {"FindEventQuery",
       [&](Client& c, Header& h) { (void)c.FindEventQuery(service::Context::Background(), h, q, nullptr); }, "GET",
       "/event/event", qs},
      {"UpdateHandlerById",
       [&](Client& c, Header& h) { (void)c.UpdateHandlerById(service::Context::Background(), h, "e", d, nullptr); },
       "PATCH", "/event/eventHandler/e", ""},
      {"FindModelById",
       [&](Client& c, Header& h) { (void)c.FindModelById(service::Context::Background(), h, "m", nullptr); }, "GET",
       "/core/model/m", ""},
      {"FindNodeById",
       [&](Client& c, Header& h) { (void)c.FindNodeById(service::Context::Background(), h, "n", nullptr); }, "GET",
       "/core/node/_id/n", ""},
      {"FindTagsById",
       [&](Client& c, Header& h) { (void)c.FindTagsById(service::Context::Background(), h, "n", nullptr); }, "GET",
       "/core/node/tag/n", ""},
      {"DelNodeById",
       [&](Client& c, Header& h) { (void)c.DelNodeById(service::Context::Background(), h, "n", nullptr); }, "DELETE",
       "/core/node/n", ""},
      {"ReplaceNodeById",
       [&](Client& c, Header& h) { (void)c.ReplaceNodeById(service::Context::Background(), h, "n", d, nullptr); },
       "PUT", "/core/node/n", ""},
      {"UpdateSettingById",
       [&](Client& c, Header& h) { (void)c.UpdateSettingById(service::Context::Background(), h, d, nullptr); }, "PATCH",
       "/core/setting", ""},
      {"ReplaceSettingById",
       [&](Client& c, Header& h) { (void)c.ReplaceSettingById(service::Context::Background(), h, d, nullptr); }, "PUT",
       "/core/setting", ""},
      {"DelSettingById",
       [&](Client& c, Header& h) { (void)c.DelSettingById(service::Context::Background(), h, "s", nullptr); }, "DELETE",
       "/core/setting/s", ""},
      {"SaveTable", [&](Client& c, Header& h) { (void)c.SaveTable(service::Context::Background(), h, d, nullptr); },
       "POST", "/ext/table", ""},
      {"FindUserById",
       [&](Client& c, Header& h) { (void)c.FindUserById(service::Context::Background(), h, "u", nullptr); }, "GET",
       "/core/user/u", ""},
      {"FindWarnQuery",
       [&](Client& c, Header& h) { (void)c.FindWarnQuery(service::Context::Background(), h, true, q, nullptr); }, "GET",
       "/warning/warning", "archive=true&" + qs},
      {"FindWarnById",
       [&](Client& c, Header& h) { (void)c.FindWarnById(service::Context::Background(), h, "w", false, nullptr); },
       "GET", "/warning/warning/w", "archive=false"},
      {"SaveWarn", [&](Client& c, Header& h) { (void)c.SaveWarn(service::Context::Background(), h, d, true, nullptr); },
       "POST", "/warning/warning", "archive=true"},
      {"UpdateWarnById",
       [&](Client& c, Header& h) { (void)c.UpdateWarnById(service::Context::Background(), h, "w", true, d, nullptr); },
       "PATCH", "/warning/warning/w", "archive=true"},
      {"FindGatewayByType",
       [&](Client& c, Header& h) { (void)c.FindGatewayByType(service::Context::Background(), h, "modbus", nullptr); },
       "GET", "/gateway/gateway/type/modbus", ""},
      {"DelGatewayById",
       [&](Client& c, Header& h) { (void)c.DelGatewayById(service::Context::Background(), h, "g", nullptr); }, "DELETE",
       "/gateway/gateway/g", ""},
      {"SaveLog", [&](Client& c, Header& h) { (void)c.SaveLog(service::Context::Background(), h, d, nullptr); }, "POST",
       "/core/log", ""},
      {"ReplaceFlowById",
       [&](Client& c, Header& h) { (void)c.ReplaceFlowById(service::Context::Background(), h, "f", d, nullptr); },
       "PUT", "/flow/flow/f", ""},
      {"FindSystemVariableQuery",
       [&](Client& c, Header& h) { (void)c.FindSystemVariableQuery(service::Context::Background(), h, q, nullptr); },
       "GET", "/core/systemVariable", qs},
      {"FindDepartmentById",
       [&](Client& c, Header& h) { (void)c.FindDepartmentById(service::Context::Background(), h, "dep", nullptr); },
       "GET", "/core/department/dep", ""},
      {"FindFlowTaskQuery",
       [&](Client& c, Header& h) { (void)c.FindFlowTaskQuery(service::Context::Background(), h, q, nullptr); }, "GET",
       "/flow/flowTask", qs},
      {"DelFlowTaskById",
       [&](Client& c, Header& h) { (void)c.DelFlowTaskById(service::Context::Background(), h, "ft", nullptr); },
       "DELETE", "/flow/flowTask/ft", ""},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    Header h = H();
    op.call(*client_, h);
    // Must be read right after the call. Had an operation sent nothing, this would be the previous
    // row's request, whose method or path differs, so the checks below would still fail.
    Document sent = Last();
    EXPECT_EQ(sent["method"], op.method);
    EXPECT_EQ(sent["path"], op.path);
    EXPECT_EQ(sent["rawQuery"], op.query);
    EXPECT_EQ(sent["headers"]["Authorization"], "Bearer tok-" + project_);
  }
}

TEST_F(Wire, ReferenceLookupsReadStoredResources) {
  ASSERT_TRUE(ctl_->PutRecord(project_, "core/node", Document{{"id", "n1"}, {"name", "pump"}}));
  ASSERT_TRUE(ctl_->PutRecord(project_, "core/systemVariable",
                              Document{{"id", "s1"}, {"uid", "rate"}, {"type", "number"}, {"value", 7}, {"x", 1}}));
  Header h = H();
  Document node;
  ASSERT_TRUE(client_->FindNodeById(service::Context::Background(), h, "n1", &node));
  EXPECT_EQ(node["name"], "pump");

  h = H();
  std::vector<Document> vars;
  // "project" lists the fields to return. The stored record also has "x", which is not listed and
  // so must be missing from the result.
  Document query{{"filter", {{"uid", "rate"}}}, {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}};
  // Out::Into lets the JSON array be decoded into a vector of documents, where the other tests
  // pass a single Document.
  ASSERT_TRUE(client_->FindSystemVariableQuery(service::Context::Background(), h, query, Out::Into(&vars)));
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0]["value"], 7);
  EXPECT_FALSE(vars[0].contains("x"));

  h = H();
  auto missing = client_->FindUserById(service::Context::Background(), h, "nobody", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"({"code":404,"message":"资源不存在"})");
}

// This operation returns the body as text and has its own rules for headers and status, so the
// results of StatusRules do not apply to it.
TEST_F(Wire, DriverConfig) {
  ASSERT_TRUE(ctl_->PutRecord(project_, "driver/config", Document{{"id", "d1/s1"}, {"rate", 5}}));
  Header h{{"x-request-project", project_}, {"Content-Type", "text/plain"}};
  auto body = client_->DriverConfig(service::Context::Background(), h, "d1", "s1");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, R"({"id":"d1/s1","rate":5})");
  Document sent = Last();
  EXPECT_EQ(sent["path"], "/driver/driver/d1/s1/config");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");  // fixed headers replace the caller's here

  // A 201 is an error here although the common rules accept it. The message holds the status and
  // the trimmed body, so " created \n" shows up as "created".
  Script("GET", "/driver/driver/d1/s1/config", 201, " created \n");
  h = H();
  auto created = client_->DriverConfig(service::Context::Background(), h, "d1", "s1");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "请求状态:201,响应:created");

  Header none{{"x-request-project", "nobody-" + project_}};
  EXPECT_EQ(client_->DriverConfig(service::Context::Background(), none, "d1", "s1").error().Message(), "redis: nil");
}

// The result carries a status code and an Err side by side, and Err tests true when there was no
// error. Both must be set in every outcome, including when the token lookup fails.
TEST_F(Wire, FindFlowTaskById) {
  Script("GET", "/flow/flowTask/t1", 202, R"({"id":"t1"})");
  Header h = H();
  Document task;
  auto r = client_->FindFlowTaskById(service::Context::Background(), h, "t1", &task);
  // The exact code is passed on, so a caller can tell 202 from 200, and the body is decoded as
  // well.
  EXPECT_EQ(r.StatusCode, 202);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(task["id"], "t1");

  h = H();
  r = client_->FindFlowTaskById(service::Context::Background(), h, "t2", nullptr);
  EXPECT_EQ(r.StatusCode, 404);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Message(), R"({"code":404,"message":"资源不存在"})");

  Header none{{"x-request-project", "nobody-" + project_}};
  r = client_->FindFlowTaskById(service::Context::Background(), none, "t1", nullptr);
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Err.error().Message(), "redis: nil");
}

// This call uses the token in field "baseToken" and sends no project header. Its first part has to
// run before that token is added, because it checks that a missing one counts as an empty success.
TEST_F(Wire, FindProjectQuery) {
  // No base token stored: 200, no error, nothing sent.
  Header h{{"x-trace", project_}};
  Document out = "untouched";
  auto r = client_->FindProjectQuery(service::Context::Background(), h, std::chrono::milliseconds(2000),
                                     Document{{"filter", Document::object()}}, &out);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(out, "untouched");
  // Looks through the requests of all projects, since a request without a project header would not
  // show up under project_.
  for (const auto& s : Sent(std::nullopt)) EXPECT_NE(s["path"], "/spm/project");

  // From here on the lookup succeeds, so the same call now goes out and fills the target.
  AddToken("baseToken", "base-" + project_);
  // Stored under no project, to match a request that names none.
  ASSERT_TRUE(ctl_->PutRecord("", "spm/project", Document{{"id", project_}, {"name", "P"}}));
  // A new map, so that nothing the first call may have written into h can affect the header checks
  // below.
  h = Header{{"x-trace", project_}};
  r = client_->FindProjectQuery(service::Context::Background(), h, std::chrono::milliseconds(2000),
                                Document{{"filter", {{"id", project_}}}}, &out);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Err);
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["name"], "P");
  Document sent = Sent(std::nullopt).back();
  EXPECT_EQ(sent["path"], "/spm/project");
  EXPECT_EQ(sent["headers"]["Authorization"], "Bearer base-" + project_);
  EXPECT_FALSE(sent["headers"].contains("x-request-project"));  // no project header, no fixed headers
  EXPECT_FALSE(sent["headers"].contains("Request-Type"));
  EXPECT_EQ(sent["headers"]["x-trace"], project_);

  // Unlike in FindFlowTaskById, where 202 passes, a 201 here is reported as an error with the body
  // as its text, while the status code is still handed back.
  Script("GET", "/spm/project", 201, R"({"a":1})");
  h = Header{};
  r = client_->FindProjectQuery(service::Context::Background(), h, std::chrono::milliseconds(2000), Document::object(),
                                nullptr);
  EXPECT_EQ(r.StatusCode, 201);
  EXPECT_EQ(r.Err.error().Message(), R"({"a":1})");
}

// Returns status and body without decoding. A 202 comes back as a result, whereas a 404 becomes an
// error holding the trimmed body, unlike the Resp forms, which would return the status.
TEST_F(Wire, DataSourceProxy) {
  Script("POST", "/ds/p/run", 202, "accepted", "text/plain");
  Header h = H();
  auto r = client_->DataSourceProxy(service::Context::Background(), h, "run", Document{{"sql", "select 1"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 202);
  EXPECT_EQ(r->Body, "accepted");
  Document sent = Last();
  EXPECT_EQ(sent["path"], "/ds/p/run");
  EXPECT_EQ(sent["body"], R"({"sql":"select 1"})");
  EXPECT_EQ(sent["headers"]["Request-Type"], "service");

  Script("POST", "/ds/p/run", 404, "  no such operation \n", "text/plain");
  h = H();
  auto nf = client_->DataSourceProxy(service::Context::Background(), h, "run", Document::object());
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Message(), "no such operation");
}

// Covers calls that end without a usable response: one too slow, one with no listener, and one the
// client refuses to send.
TEST_F(Wire, TransportFailures) {
  // Timeout bounds the whole request.
  auto quick = NewClient(redis_, Config{"http", proc_->Addr(), 1});
  // The answer is held back for 3000 ms, well past the limit of 1 given to this client, so the
  // deadline passes while it waits for the response.
  Script("GET", "/core/user/slow", 200, "{}", "application/json", 3000);
  Header h = H();
  auto st = quick->FindUserById(service::Context::Background(), h, "slow", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(service::errors::Kind::kDeadlineExceeded)) << st.error().Message();
  // Only the start of the message is compared: method and full URL come from the client, while the
  // reason after the colon may vary with the system.
  EXPECT_TRUE(st.error().Message().starts_with("Get \"http://" + proc_->Addr() + "/core/user/slow\": "))
      << st.error().Message();

  // Nothing listens on the port.
  int port = tabfill::testing::FreePort();
  // This client shares redis_, so the token lookup succeeds and the failure must come from
  // connecting.
  auto refused = NewClient(redis_, Config{"http", "127.0.0.1:" + std::to_string(port), 5});
  h = H();
  st = refused->SaveExt(service::Context::Background(), h, "orders", Document::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/ext/ext/orders\": "))
      << st.error().Message();

  // A header value that would split the request is refused before sending.
  h = H();
  // CR LF ends a header line in HTTP/1.1, so written out as it stands this value would put
  // "Injected: 1" on the wire as a header of its own.
  h["X-Bad"] = "a\r\nInjected: 1";
  EXPECT_FALSE(client_->SaveExt(service::Context::Background(), h, "orders", Document::object(), nullptr));
}

// Collects log output in memory. Lines are appended without a separator, which is enough for
// searching the text for a substring.
class CaptureSink : public service::logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  // Guards text against log calls from other threads; it is public so that a test can hold it
  // while reading.
  std::mutex mu;
  std::string text;
};

// Takes the client through a successful save, a failing answer and an unreadable token record,
// then searches all captured output for the secrets each one handled.
TEST_F(Wire, SecretsNeverLogged) {
  auto sink = std::make_shared<CaptureSink>();
  // Output and level belong to the whole process, not to this client, so both are set back further
  // down.
  service::logger::SetOutput(sink);
  service::logger::SetLevel(6);
  Header h = H();
  (void)client_->SaveExt(service::Context::Background(), h, "orders", Document{{"password", "pw-secret"}}, nullptr);
  Script("GET", "/core/user/x", 500, "err");
  h = H();
  (void)client_->FindUserById(service::Context::Background(), h, "x", nullptr);
  // expiresAt is text where a number is expected, so reading the record fails. That error is built
  // while the token is at hand, and neither its message nor the log may quote it.
  redis_->HSetText("authToken", "broken-" + project_, R"({"accessToken":"leaky-token","expiresAt":"x"})");
  Header b{{"x-request-project", "broken-" + project_}};
  auto st = client_->SaveExt(service::Context::Background(), b, "orders", Document::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("leaky-token"), std::string::npos);
  // Set back before the sink is locked below: a line logged by this thread while it held the mutex
  // would make Write lock it a second time.
  service::logger::SetOutput(service::logger::StderrSink());
  service::logger::SetLevel(4);
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->text.find("tok-" + project_), std::string::npos);
  EXPECT_EQ(sink->text.find("pw-secret"), std::string::npos);
  EXPECT_EQ(sink->text.find("leaky-token"), std::string::npos);
}

// One client serves four threads at once. The header maps must not be shared, because each call
// writes the token into its map.
TEST_F(Wire, ConcurrentRequestsWithOwnHeaderMaps) {
  // Failures are counted and checked after the join, so the worker threads make no assertions
  // themselves.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because all threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Header h = H();
        // Ids run from "0-0" to "3-9" without repeats, so no save can replace another's record and
        // 4 times 10 saves must leave 40 records.
        Document rec{{"id", std::to_string(t) + "-" + std::to_string(i)}};
        if (!client_->SaveExt(service::Context::Background(), h, "parallel", rec, nullptr)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stored = ctl_->Records(project_, "ext/ext/parallel");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 40u);
}

}  // namespace
