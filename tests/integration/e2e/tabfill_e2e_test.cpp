// The built service end to end: tabfill -c against the local stack (Redis, the document-store,
// gateway and platform API stand-ins, an MQTT broker).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/standins/api/control.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/wait.h"

namespace {

using service::Context;
using service::Document;
using tabfill::testing::kJobType;
using tabfill::testing::RequireStackValue;
namespace apistandin = tabfill::testing::apistandin;

std::string HostPort(const std::string& url) {
  auto p = url.find("://");
  return p == std::string::npos ? url : url.substr(p + 3);
}

// The gateway stand-in's control interface.
class Gateway {
 public:
  explicit Gateway(const std::string& control_url) : http_(HostPort(control_url)) { http_.set_read_timeout(10, 0); }
  // Returns the key of the new job, or -1 after recording a failure. EXPECT is used because a
  // fatal assertion can only stand in a function returning void, so the calling test carries on.
  int64_t CreateJob(const Document& settings, const Document& variables, const std::string& element_id,
                    int retries = 3) {
    // The settings are JSON text within the JSON text of customHeaders, and the variables are JSON
    // text as well.
    Document body = {{"type", kJobType},
                     {"bpmnProcessId", "e2e"},
                     {"elementId", element_id},
                     {"retries", retries},
                     {"customHeaders", Document{{"config", settings.dump()}}.dump()},
                     {"variables", variables.dump()}};
    auto r = http_.Post("/jobs", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return -1;
    return Document::parse(r->body)["keys"][0].get<int64_t>();
  }
  // Any failure gives a null document, which callers have to tell apart from a real answer.
  Document Get(const std::string& path) {
    auto r = http_.Get(path.c_str());
    if (!r || r->status != 200) return Document();
    return Document::parse(r->body);
  }
  // The job's entry in /completions or /failures, waiting up to `limit`.
  std::optional<Document> WaitOutcome(int64_t key, const char* list,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<Document> found;
    tabfill::testing::Eventually(
        [&] {
          Document all = Get(std::string("/") + list + "?type=" + kJobType);
          // A null document from a failed request counts as "not there yet" and the poll goes on.
          // If the list holds several entries for the key, the last one is kept.
          if (all.is_array())
            for (const auto& e : all)
              if (e.value("key", int64_t{0}) == key) found = e;
          return found.has_value();
        },
        limit);
    return found;
  }

 private:
  httplib::Client http_;
};

class TabfillE2E : public tabfill::testing::StackProjectTest {
 protected:
  TabfillE2E() : StackProjectTest("e2e") {}
  void SetUp() override {
    StackProjectTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before its members are used here.
    if (HasFatalFailure()) return;
    // the stack's stand-in accepts API_TOKEN for every project; store it as the project's token
    std::string auth = RequireStackValue("API_TOKEN");
    // Stores only the part after the space: "Bearer abc" gives "abc". Without a space, npos + 1
    // wraps to 0 and the whole value is kept.
    ASSERT_TRUE(tabfill::testing::StoreApiToken(ctx_, *redis_.Get(), project_, auth.substr(auth.find(' ') + 1)));
    api_ = std::make_unique<apistandin::Control>(RequireStackValue("API_ADDR"));
    gateway_ = std::make_unique<Gateway>(RequireStackValue("GATEWAY_CONTROL"));
  }
  // The properties are given as JSON text and saved in the "table" collection of the project's own
  // database. The assertion ends only this helper, not the test that called it.
  void SaveDefinition(const std::string& id, const char* name, const char* properties) {
    Document d = {{"id", id}, {"name", name}, {"schema", {{"properties", Document::parse(properties)}}}};
    ASSERT_TRUE(service::mongodb::SaveOne(ctx_, db_->Database(project_).Collection("table"), d));
  }

  // A configuration for the stack, with `edit` applied; returns its path.
  std::string WriteConfig(const std::function<void(Document&)>& edit = nullptr) {
    std::string mqtt = RequireStackValue("MQTT_ADDR");
    Document c = {
        {"RunMode", "e2e"},
        {"Log", {{"Level", 5}, {"Format", "text"}, {"Output", "stderr"}}},
        {"Mongo", {{"Addr", RequireStackValue("MONGO_URI")}, {"DBName", "tabfill"}}},
        {"Redis", {{"Addrs", {RequireStackValue("REDIS_ADDR")}}}},
        {"MQ", {{"MQType", "mqtt"}}},
        {"MQTT", {{"Host", "127.0.0.1"}, {"Port", std::stoi(mqtt.substr(mqtt.find(':') + 1))}}},
        {"API", {{"Host", RequireStackValue("API_ADDR")}, {"Timeout", 10}}},
        {"Zeebe", {{"GatewayAddress", RequireStackValue("GATEWAY_ADDR")}, {"UsePlaintextConnection", true}}},
    };
    // Applied last, so that an edit can replace any of the values above. Each call writes the same
    // path, so a service must have read its file before the next call.
    if (edit) edit(c);
    std::string path = dir_ + "/tabfill.json";
    std::ofstream(path) << c.dump(1);
    return path;
  }

  std::unique_ptr<tabfill::testing::Process> StartService(const std::string& config) {
    auto p = std::make_unique<tabfill::testing::Process>(
        std::vector<std::string>{tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill", "-c", config});
    // Waits for the start message on stderr, which is where the "Output" setting sends the log. If
    // it does not come, the failure is recorded and the process is still returned.
    EXPECT_TRUE(p->WaitForStderr("服务启动")) << p->err();
    return p;
  }

  // Gives nullopt both when the records cannot be listed and when none has the id.
  std::optional<Document> StoredRecord(const std::string& worksheet, const std::string& id) {
    auto records = api_->Records(project_, "ext/ext/" + worksheet);
    if (!records) return std::nullopt;
    for (const auto& r : *records)
      if (r.value("id", std::string()) == id) return r;
    return std::nullopt;
  }

  std::unique_ptr<apistandin::Control> api_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(TabfillE2E, JobsCompleteAndFailThroughTheWholeService) {
  // The three columns cover a date, a relation to another worksheet and a list of users; the
  // remaining fields in the data below have no column.
  SaveDefinition("w1", "orders", R"({
      "p1": {"type": "string", "key": "day", "format": "date"},
      "p2": {"type": "object", "key": "customer", "relate": {"id": "w2", "fields": [{"key": "name"}]}},
      "p3": {"type": "array", "key": "owners", "relateTo": "User"}})");
  SaveDefinition("w2", "customers", "{}");
  // The source of two values the data refers to: the system variable "limit" and the name of user
  // u7.
  ASSERT_TRUE(api_->PutRecord(project_, "core/systemVariable", {{"uid", "limit"}, {"type", "number"}, {"value", 5}}));
  ASSERT_TRUE(api_->PutRecord(project_, "core/user", {{"id", "u7"}, {"name", "Wang"}}));

  auto service = StartService(WriteConfig());
  // Each field tries another form of expression: a plain reference, which keeps its type, text
  // with both kinds of placeholder, arithmetic, script, and lookups of a system variable and a
  // user.
  Document settings = {{"name", "add order"},
                       {"table", {{"id", "w1"}, {"name", "orders"}}},
                       {"data",
                        {{"day", "${order.when}"},
                         {"qty", "${order.qty}"},
                         {"label", "order {{order.no}} for ${order.customer.name}"},
                         {"total", "{#${order.qty} * ${order.price}#}"},
                         {"year", "<js>moment(${order.when}).format('YYYY')</js>"},
                         {"limit", "${#$systemVariable.limit}"},
                         {"approver", "${creator.#$user.name}"},
                         {"customer", "${order.customer}"},
                         {"owners", "${order.owners}"}}}};
  // The creator carries just an id, so the name "Wang" can only come from the user record stored
  // above. The second owner has no name, which is why the results below hold Li alone.
  Document variables = {{"#project", project_},
                        {"creator", {{"#$user", {{"id", "u7"}, {"_tableName", "user"}}}}},
                        {"order",
                         {{"when", "2021-03-04T08:09:10"},
                          {"qty", 3},
                          {"price", 2.5},
                          {"no", "A-1"},
                          {"customer", {{"id", "c1"}, {"name", "ACME"}}},
                          {"owners", {{{"id", "u1"}, {"name", "Li"}}, {{"id", "u2"}}}}}}};
  int64_t ok_key = gateway_->CreateJob(settings, variables, "addOrder");
  // The same job with a day that is no date. It is created with a single retry, so the first
  // failure already brings it to 0.
  Document bad = settings;
  bad["data"] = {{"day", "yesterday"}, {"qty", 1}};
  int64_t bad_key = gateway_->CreateJob(bad, variables, "addOrder", 1);

  auto done = gateway_->WaitOutcome(ok_key, "completions");
  ASSERT_TRUE(done.has_value()) << service->err();
  // The gateway lists the variables as JSON text; the record is found in them under the job's
  // element id.
  Document vars = Document::parse((*done)["variables"].get<std::string>());
  ASSERT_TRUE(vars.contains("addOrder")) << vars.dump();
  Document result = vars["addOrder"];
  EXPECT_EQ(result["day"], "2021-03-04");
  EXPECT_EQ(result["qty"], 3);
  EXPECT_EQ(result["label"], "order A-1 for ACME");
  // 3 * 2.5, with the quantity and price taken from the variables.
  EXPECT_EQ(result["total"], 7.5);
  EXPECT_EQ(result["year"], "2021");
  EXPECT_EQ(result["limit"], 5);
  EXPECT_EQ(result["approver"], "Wang");
  // In the completion a relation is spread over two fields, the name in "customer" and the id in
  // "customerId"; the owners are split in the same way into two lists.
  EXPECT_EQ(result["customer"], "ACME");
  EXPECT_EQ(result["customerId"], "c1");
  EXPECT_EQ(result["owners"], Document({"Li"}));
  EXPECT_EQ(result["ownersId"], Document({"u1"}));
  EXPECT_EQ(vars["order"]["qty"], 3);  // every variable is handed back
  ASSERT_TRUE(result["id"].is_string());

  auto stored = StoredRecord("orders", result["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  // The stored record keeps the relation as one object with id and name, without the extra id
  // field of the completion.
  EXPECT_EQ((*stored)["customer"], Document({{"id", "c1"}, {"name", "ACME"}}));
  EXPECT_EQ((*stored)["owners"], Document::parse(R"([{"id": "u1", "name": "Li"}])"));
  EXPECT_FALSE(stored->contains("customerId"));

  auto failed = gateway_->WaitOutcome(bad_key, "failures");
  ASSERT_TRUE(failed.has_value()) << service->err();
  std::string message = (*failed)["errorMessage"].get<std::string>();
  // rfind from position 0 tests for a prefix: the message must start with this text and name the
  // offending value further on.
  EXPECT_EQ(message.rfind("处理结果错误,", 0), 0u) << message;
  EXPECT_NE(message.find("yesterday"), std::string::npos) << message;
  EXPECT_EQ((*failed)["retries"], 0);

  service->Signal(SIGTERM);
  auto status = service->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(service->err().find("服务退出"), std::string::npos);
}

TEST_F(TabfillE2E, StopSignalLetsTheJobInHandFinish) {
  SaveDefinition("w1", "slow", "{}");
  // the store takes a while: the stop signal arrives while the job is being handled
  ASSERT_TRUE(api_->Script({{"method", "POST"},
                            {"path", "/ext/ext/slow"},
                            {"delayMs", 2500},
                            {"times", 1},
                            {"status", 200},
                            {"body", "{}"},
                            {"contentType", "application/json"}}));
  auto service = StartService(WriteConfig());
  Document settings = {{"table", {{"id", "w1"}, {"name", "slow"}}}, {"data", {{"a", 1}}}};
  int64_t key = gateway_->CreateJob(settings, {{"#project", project_}}, "slowTask");
  // The log line shows that the service has taken the job; the next wait shows that its store
  // request was sent. Only then does the signal fall within the 2500 ms the answer is held back.
  ASSERT_TRUE(service->WaitForStderr("job: key: " + std::to_string(key))) << service->err();
  // The store request is on its way when the signal comes.
  ASSERT_TRUE(tabfill::testing::Eventually([&] {
    auto sent = api_->Requests(project_, "/ext/ext/slow");
    return sent && !sent->empty();
  }));
  service->Signal(SIGTERM);
  auto status = service->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << service->err();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(service->err().find("服务退出"), std::string::npos);
  // The process has already ended, so nothing can complete the job any more and a short limit is
  // enough.
  auto done = gateway_->WaitOutcome(key, "completions", std::chrono::seconds(2));
  EXPECT_TRUE(done.has_value()) << "the job in hand was not completed before the process ended";
}

TEST_F(TabfillE2E, ConstructorFailureReleasesAndExitsZero) {
  // A port that nothing listens on, used by both cases to make a connection fail.
  int closed_port = tabfill::testing::FreePort();
  struct Case {
    const char* name;
    std::function<void(Document&)> edit;
    const char* logged;
  } cases[] = {
      {"redis", [&](Document& c) { c["Redis"]["Addrs"] = {"127.0.0.1:" + std::to_string(closed_port)}; },
       "Redis客户端Ping错误"},
      {"mqtt", [&](Document& c) { c["MQTT"]["Port"] = closed_port; }, "创建MQTT客户端错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started directly and not with StartService, which would wait for a start message that a
    // failed construction does not reach.
    tabfill::testing::Process p({tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill", "-c", WriteConfig(c.edit)});
    auto status = p.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << p.err();
    // Even though a client could not be built, the exit code is 0, so only the log tells this from
    // a normal stop: the reason is there and the usual exit message is not.
    EXPECT_EQ(*status, 0);
    EXPECT_NE(p.err().find(c.logged), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("服务退出"), std::string::npos);
  }
}

}  // namespace
