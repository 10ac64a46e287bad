// The operator's view of the running service: /readyz through start-up and a gateway outage, a real
// Prometheus server scraping /metrics, and the fail command's retry backoff riding out an API outage.
// Each test runs tabfill against a gateway and an API stand-in of its own (the stack's Redis and
// document store are shared).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/unit/app/process.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

constexpr const char* kJobType = "tabfillTableRecord";
constexpr const char* kAuth = "Bearer ops-token";

// The HTTP status curl sees for a URL (0: no answer).
int CurlStatus(const std::string& url) {
  std::string cmd = "curl -s -o /dev/null -m 5 -w '%{http_code}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[16] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return n ? std::atoi(buf) : 0;
}

class TabfillOps : public StackProjectTest {
 protected:
  TabfillOps() : StackProjectTest("ops") {}
  void SetUp() override {
    StackProjectTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StoreApiToken(ctx_, *redis_.Get(), project_, "ops-token"));
    Document d = {{"id", "w1"}, {"name", "orders"}, {"schema", {{"properties", Document::object()}}}};
    ASSERT_TRUE(service::mongodb::SaveOne(ctx_, db_->Database(project_).Collection("table"), d));

    auto api = apistandin::Process::Start({"--token", kAuth, "--record-limit", "100"});
    ASSERT_TRUE(api.has_value()) << api.error().Message();
    api_process_ = std::move(*api);
    api_ = std::make_unique<apistandin::Control>(api_process_->Addr());
    gateway_ = std::make_unique<GatewayStandin>();
    metrics_port_ = FreePort();
  }
  void TearDown() override {
    service_.reset();
    StackProjectTest::TearDown();
  }

  std::string WriteConfig(const std::function<void(Document&)>& edit = nullptr) {
    std::string mqtt = RequireStackValue("MQTT_ADDR");
    Document c = {
        {"Log", {{"Level", 3}, {"Format", "text"}, {"Output", "stderr"}}},
        {"Mongo", {{"Addr", RequireStackValue("MONGO_URI")}, {"DBName", "tabfill"}}},
        {"Redis", {{"Addrs", {RequireStackValue("REDIS_ADDR")}}}},
        {"MQ", {{"MQType", "mqtt"}}},
        {"MQTT", {{"Host", "127.0.0.1"}, {"Port", std::stoi(mqtt.substr(mqtt.find(':') + 1))}}},
        {"API", {{"Host", api_process_->Addr()}, {"Timeout", 10}}},
        {"Zeebe", {{"GatewayAddress", gateway_->Address()}, {"UsePlaintextConnection", true}}},
        {"Metrics", {{"Address", "127.0.0.1:" + std::to_string(metrics_port_)}}},
    };
    if (edit) edit(c);
    std::string path = dir_ + "/tabfill.json";
    std::ofstream(path) << c.dump(1);
    return path;
  }

  // Output goes to files: every job writes two lines on standard error, more than a pipe holds.
  void StartService(const std::string& config) {
    std::string bin = tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill";
    service_ = std::make_unique<tabfill::testing::Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec '" + bin + "' -c '" + config + "' >'" + dir_ + "/tabfill.out' 2>'" + dir_ + "/tabfill.err'"});
  }
  // The end of the service's standard error, for failure messages.
  std::string Log() {
    std::ifstream in(dir_ + "/tabfill.err");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  std::vector<int64_t> CreateJobs(int count) {
    Document settings = {{"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", {{"n", "${n}"}}}};
    return gateway_->CreateJobs({.type = kJobType,
                                 .custom_headers = Document{{"config", settings.dump()}}.dump(),
                                 .variables = Document{{"#project", project_}, {"n", 1}}.dump(),
                                 .element_id = "add",
                                 .count = count});
  }
  int Count(const Document& list) { return list.is_array() ? static_cast<int>(list.size()) : -1; }

  int Stat(const char* name) { return static_cast<int>(gateway_->Stats(kJobType).value(name, int64_t{-1})); }

  // 3,000 jobs with an outage of 200 API answers of 503 after the first 500. Returns the incidents.
  int RunOutage(int64_t retry_backoff_ms) {
    StartService(WriteConfig([&](Document& c) { c["Zeebe"]["RetryBackOff"] = retry_backoff_ms; }));
    CreateJobs(3000);
    EXPECT_TRUE(WaitFor([&] { return Stat("completed") >= 500; }, 60s)) << Log();
    EXPECT_TRUE(api_->Script(
        {{"method", "POST"}, {"path", "/ext/ext/orders"}, {"status", 503}, {"body", "busy"}, {"times", 200}}));
    EXPECT_TRUE(WaitFor([&] { return Stat("completed") + Stat("incident") == 3000; }, 120s)) << Log();
    return Stat("incident");
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(metrics_port_) + path; }

  std::unique_ptr<apistandin::Process> api_process_;
  std::unique_ptr<apistandin::Control> api_;
  std::unique_ptr<GatewayStandin> gateway_;
  std::unique_ptr<tabfill::testing::Process> service_;
  int metrics_port_ = 0;
};

// A Prometheus server on loopback scraping one target every second; stopped when destroyed.
class Prometheus {
 public:
  Prometheus(const std::string& dir, int target_port) : port_(FreePort()) {
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                             "scrape_configs:\n  - job_name: tabfill\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << target_port << "']\n";
    process_ = std::make_unique<tabfill::testing::Process>(std::vector<std::string>{
        "/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir + "/tsdb",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
  }
  ~Prometheus() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(20s);
    }
  }
  bool Ready() {
    return WaitFor([&] { return CurlStatus("http://127.0.0.1:" + std::to_string(port_) + "/-/ready") == 200; }, 60s);
  }
  // The value of an instant query's first sample (nullopt: no sample).
  std::optional<double> Query(const std::string& promql) {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(10, 0);
    auto r = http.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!r || r->status != 200) return std::nullopt;
    auto doc = Document::parse(r->body, nullptr, false);
    if (doc.is_discarded() || doc["status"] != "success") return std::nullopt;
    const auto& result = doc["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }
  std::string Err() { return process_->err(); }

 private:
  int port_;
  std::unique_ptr<tabfill::testing::Process> process_;
};

TEST_F(TabfillOps, ReadinessFollowsStartUpAndTheGatewayAndPrometheusSeesTheJobs) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  StartService(WriteConfig([](Document& c) { c["Zeebe"]["RequestTimeout"] = 1000; }));
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/healthz")) == 200; }, 20s)) << Log();
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 20s)) << Log();

  Prometheus prometheus(dir_, metrics_port_);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Err();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("up{job=\"tabfill\"}") == 1.0; }, 30s)) << prometheus.Err();
  EXPECT_EQ(prometheus.Query("tabfill_jobs_completed_total"), 0.0);

  CreateJobs(20);
  EXPECT_TRUE(WaitFor([&] { return Count(gateway_->Completions(kJobType)) == 20; }, 30s)) << Log();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("tabfill_jobs_completed_total") == 20.0; }, 30s));
  EXPECT_EQ(prometheus.Query("tabfill_jobs_activated_total"), 20.0);
  EXPECT_EQ(prometheus.Query("tabfill_job_duration_seconds_count{outcome=\"completed\"}"), 20.0);
  EXPECT_EQ(prometheus.Query("tabfill_api_requests_total{family=\"ext\",status=\"2xx\"}"), 20.0);
  EXPECT_EQ(prometheus.Query("sum(tabfill_jobs_failed_total)"), 0.0);
  EXPECT_GT(prometheus.Query("process_resident_memory_bytes").value_or(0), 1e6);

  // The gateway goes away: not ready within a few long polls, ready again once it is back.
  gateway_->Stop();
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 503; }, 20s));
  EXPECT_EQ(CurlStatus(Url("/healthz")), 200);
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("tabfill_activation_failures_total").value_or(0) > 0; }, 30s));
  gateway_->Restart();
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 30s)) << Log();

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

TEST_F(TabfillOps, ReadinessNeedsAnAnswerFromTheGateway) {
  // The metrics endpoint answers while start-up is still connecting: a gateway address with nothing
  // behind it keeps the service not ready.
  gateway_->Stop();
  StartService(WriteConfig([](Document& c) { c["Zeebe"]["RequestTimeout"] = 1000; }));
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/healthz")) == 200; }, 20s)) << Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CurlStatus(Url("/readyz")), 503);
  gateway_->Restart();
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 30s)) << Log();
}

TEST_F(TabfillOps, RetryBackoffRidesOutAnApiOutageWithoutIncidents) {
  int with_backoff = RunOutage(2000);
  int failures = Stat("failAttempts");
  EXPECT_EQ(with_backoff, 0);
  EXPECT_GE(failures, 1);  // the outage did reach the jobs
  EXPECT_EQ(Stat("completed"), 3000);
  std::printf("outage run, RetryBackOff 2000 ms: %d fail commands, %d incidents\n", failures, with_backoff);

  // The same outage with the standard behaviour, for the figure (the count depends on timing).
  service_->Signal(SIGTERM);
  service_->Wait(30s);
  ASSERT_TRUE(api_->ClearScripts());
  gateway_ = std::make_unique<GatewayStandin>();
  int without = RunOutage(0);
  std::printf("outage run, RetryBackOff 0: %d fail commands, %d incidents\n", Stat("failAttempts"), without);
}

}  // namespace
