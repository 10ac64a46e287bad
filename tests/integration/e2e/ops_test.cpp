// The operator's view of the running service: /readyz through start-up and a gateway outage, a real
// Prometheus server scraping /metrics, the endpoint under hostile clients, and the fail command's retry
// backoff riding out an API outage.
// Each test runs tabfill against a gateway and an API stand-in of its own (the stack's Redis and
// document store are shared).
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/standins/api/control.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

constexpr const char* kJobType = "tabfillTableRecord";
constexpr const char* kAuth = "Bearer ops-token";

// The endpoint's answer time under hostile load: a second, three in a sanitizer build (the service and
// the test's clients run several times slower there, beside another test on the same cores).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kAnswerSeconds = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kAnswerSeconds = 3;
#else
constexpr int kAnswerSeconds = 1;
#endif
#else
constexpr int kAnswerSeconds = 1;
#endif

// The HTTP status curl sees for a URL within `seconds` (0: no answer).
int CurlStatus(const std::string& url, int seconds = 5) {
  std::string cmd = "curl -s -o /dev/null -m " + std::to_string(seconds) + " -w '%{http_code}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[16] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return n ? std::atoi(buf) : 0;
}

// Hostile clients of a port on 127.0.0.1: `slow` connections that send a request line and then one header
// line every 2 s without ever finishing, and `idle` connections that send nothing. A connection the server
// closes is opened again half a second later. Runs on a thread of its own until destroyed (at most 120 s).
class HostileLoad {
 public:
  HostileLoad(int port, int slow, int idle) : port_(port), conns_(static_cast<size_t>(slow + idle)) {
    for (int i = 0; i < slow; ++i) conns_[static_cast<size_t>(i)].slow = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileLoad() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  int Opened() const { return opened_.load(); }
  int ClosedByServer() const { return closed_.load(); }
  int LinesSent() const { return lines_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    bool slow = false;
    int fd = -1;
    int sent = 0;            // lines sent on this connection
    Clock::time_point next;  // the next dial or line
  };

  int Dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    auto end = Clock::now() + 120s;
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (!stop_ && Clock::now() < end) {
      auto now = Clock::now();
      fds.clear();
      polled.clear();
      for (auto& c : conns_) {
        if (c.fd < 0 && now >= c.next) {
          c.fd = Dial();
          if (c.fd >= 0) ++opened_;
          c.sent = 0;
          c.next = c.fd >= 0 ? now : now + 500ms;
        }
        if (c.fd < 0) continue;
        if (c.slow && now >= c.next) {
          std::string line = c.sent++ == 0 ? "GET /healthz HTTP/1.1\r\n" : "X-Slow: 1\r\n";
          if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) ++lines_;
          c.next = now + 2s;
        }
        fds.push_back({c.fd, POLLIN, 0});
        polled.push_back(&c);
      }
      ::poll(fds.data(), fds.size(), 50);
      char buf[512];
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(polled[i]->fd);
        polled[i]->fd = -1;
        polled[i]->next = Clock::now() + 500ms;
        ++closed_;
      }
    }
  }

  int port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, closed_{0}, lines_{0};
  std::thread thread_;
};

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
  // `env` holds NAME=value settings for the process; `name` names its output files.
  std::unique_ptr<tabfill::testing::Process> Spawn(const std::string& config, const std::vector<std::string>& env = {},
                                                   const std::string& name = "tabfill") {
    std::string bin = tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill";
    std::string vars;
    for (const auto& e : env) vars += " '" + e + "'";
    return std::make_unique<tabfill::testing::Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/env" + vars + " '" + bin + "' -c '" + config + "' >'" + dir_ + "/" +
                                     name + ".out' 2>'" + dir_ + "/" + name + ".err'"});
  }
  void StartService(const std::string& config) { service_ = Spawn(config); }
  // The service's standard error: the end of it (for failure messages), or all of it.
  std::string Log(const std::string& name = "tabfill", bool whole = false) {
    std::ifstream in(dir_ + "/" + name + ".err");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 4000 && !whole ? all.substr(all.size() - 4000) : all;
  }

  // Jobs that store {"n": 1}; with `script`, also a field computed by a script run.
  std::vector<int64_t> CreateJobs(int count, bool script = false) {
    Document data = {{"n", "${n}"}};
    if (script) data["twice"] = "<js>${n} * 2</js>";
    Document settings = {{"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", data}};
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
  // `rules`: a rule file to load (none when empty).
  Prometheus(const std::string& dir, int target_port, const std::string& rules = "") : port_(FreePort()) {
    std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << (rules.empty() ? "" : "rule_files: ['" + rules + "']\n")
                          << "scrape_configs:\n  - job_name: tabfill\n    static_configs:\n"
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
    auto values = Values(promql);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
  }
  // Every sample value of an instant query (nullopt: the query failed; its error in `error`).
  std::optional<std::vector<double>> Values(const std::string& promql, std::string* error = nullptr) {
    auto doc = Get("/api/v1/query", {{"query", promql}});
    if (doc["status"] != "success") {
      if (error) *error = doc.dump();
      return std::nullopt;
    }
    std::vector<double> values;
    for (const auto& sample : doc["data"]["result"]) values.push_back(std::stod(sample["value"][1].get<std::string>()));
    return values;
  }
  // A GET of the HTTP API as a document (an empty object when it did not answer 200 with JSON).
  Document Get(const std::string& path, const httplib::Params& params = {}) {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(10, 0);
    auto r = http.Get(path, params, httplib::Headers{});
    if (!r || r->status != 200) return Document::object();
    auto doc = Document::parse(r->body, nullptr, false);
    return doc.is_discarded() ? Document::object() : doc;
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
  // Every stage of each job is timed (these jobs run no script and look nothing up).
  for (const char* stage : {"decode", "journal", "resolve", "column_map", "store", "complete"}) {
    EXPECT_EQ(prometheus.Query(std::string("tabfill_job_stage_seconds_count{stage=\"") + stage + "\"}"), 20.0) << stage;
  }
  EXPECT_EQ(prometheus.Query("tabfill_job_stage_seconds_count{stage=\"script\"}"), 0.0);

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

std::string ReadSource(const std::string& relative) {
  std::ifstream in(tabfill::testing::SourceDir() + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped alert rules and dashboard against the series a real tabfill exposes after some jobs: every
// rule evaluates without error, every series a rule names exists, and every dashboard query (with the
// dashboard's variables set to "all" and the rate interval to one minute) returns a finite value.
TEST_F(TabfillOps, ShippedAlertRulesAndDashboardQueriesWorkOnTheRealSeries) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  const std::string rules_file = tabfill::testing::SourceDir() + "/deploy/prometheus/tabfill-alerts.yml";
  Document dashboard = Document::parse(ReadSource("deploy/grafana/tabfill-dashboard.json"), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());

  StartService(WriteConfig());
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 20s)) << Log();
  Prometheus prometheus(dir_, metrics_port_, rules_file);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Err();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("up{job=\"tabfill\"}") == 1.0; }, 30s)) << prometheus.Err();

  // jobs with a script, so that the script histogram has runs; scraped over several seconds so that every
  // rate has two samples with the jobs between them
  CreateJobs(10, true);
  EXPECT_TRUE(WaitFor([&] { return Count(gateway_->Completions(kJobType)) == 10; }, 30s)) << Log();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("tabfill_jobs_completed_total") == 10.0; }, 30s));
  CreateJobs(10, true);
  EXPECT_TRUE(WaitFor([&] { return Count(gateway_->Completions(kJobType)) == 20; }, 30s)) << Log();
  EXPECT_TRUE(WaitFor([&] { return prometheus.Query("tabfill_jobs_completed_total") == 20.0; }, 30s));
  EXPECT_EQ(prometheus.Query("sum(tabfill_script_runs_total{result=\"ok\"})"), 20.0);

  // Every panel's query.
  size_t queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel["targets"]) {
      std::string expr = target["expr"];
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
      expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
      ASSERT_EQ(expr.find('$'), std::string::npos) << "a variable the test does not know: " << expr;
      ++queries;
      std::string error;
      std::optional<std::vector<double>> values;
      bool finite = WaitFor(
          [&] {
            values = prometheus.Values(expr, &error);
            return values && std::any_of(values->begin(), values->end(), [](double v) { return std::isfinite(v); });
          },
          10s);
      EXPECT_TRUE(finite) << panel["title"].get<std::string>() << ": " << expr << " gave "
                          << (values ? std::to_string(values->size()) + " samples, none finite" : error);
    }
  }
  EXPECT_GE(queries, 10u);

  // Every series the alert rules name is exposed.
  std::string rules = ReadSource("deploy/prometheus/tabfill-alerts.yml");
  std::set<std::string> names;
  std::regex name_re(R"(\btabfill_[a-z_]+)");
  for (std::sregex_iterator it(rules.begin(), rules.end(), name_re), end; it != end; ++it) names.insert(it->str());
  EXPECT_GE(names.size(), 10u);
  for (const auto& name : names) {
    EXPECT_TRUE(prometheus.Query("group(" + name + ")").has_value()) << name << " is not exposed";
  }

  // Every rule has been evaluated without error against these series, and none fires on a healthy worker.
  Document groups;
  EXPECT_TRUE(WaitFor(
      [&] {
        groups = prometheus.Get("/api/v1/rules")["data"]["groups"];
        if (!groups.is_array() || groups.empty()) return false;
        for (const auto& rule : groups[0]["rules"]) {
          if (rule.value("lastEvaluation", "").rfind("0001-", 0) == 0) return false;
        }
        return true;
      },
      20s))
      << groups.dump();
  size_t evaluated = 0;
  for (const auto& group : groups) {
    for (const auto& rule : group["rules"]) {
      ++evaluated;
      EXPECT_EQ(rule.value("health", ""), "ok") << rule.dump();
      EXPECT_EQ(rule.value("state", ""), "inactive") << rule.dump();
    }
  }
  EXPECT_EQ(evaluated, 12u);

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

// Two workers started from the shipped configuration file on one host: the stores' and the gateway's
// addresses come from the environment, everything else (the metrics endpoint included) from the file as
// shipped. Both must stay up and both must handle jobs. Then the documented way to scrape a worker of that
// file: its own endpoint through its environment.
TEST_F(TabfillOps, TwoWorkersFromTheShippedConfigurationFileBothTakeJobs) {
  const std::string shipped = tabfill::testing::SourceDir() + "/configs/yaml/tabfill.yaml";
  std::string mqtt = RequireStackValue("MQTT_ADDR");
  std::vector<std::string> env = {"MONGO.ADDR=" + RequireStackValue("MONGO_URI"),
                                  "REDIS.ADDRS=" + RequireStackValue("REDIS_ADDR"),
                                  "MQTT.HOST=127.0.0.1",
                                  "MQTT.PORT=" + mqtt.substr(mqtt.find(':') + 1),
                                  "API.HOST=" + api_process_->Addr(),
                                  "ZEEBE.GATEWAYADDRESS=" + gateway_->Address()};
  auto first = Spawn(shipped, env, "first");
  auto second = Spawn(shipped, env, "second");
  // both hold a long poll at the gateway before the jobs arrive (a worker's first activation after its
  // start asks for no long poll, so the requests alone do not tell)
  auto long_polls = [&] {
    int n = 0;
    for (const auto& a : gateway_->Activations(kJobType)) n += a.value("requestTimeout", int64_t{0}) > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return long_polls() >= 2; }, 30s)) << Log("first") << Log("second");
  ASSERT_TRUE(first->Running()) << Log("first");
  ASSERT_TRUE(second->Running()) << Log("second");

  // more jobs than one worker holds (32), so that both get some
  constexpr int kJobs = 100;
  CreateJobs(kJobs);
  EXPECT_TRUE(WaitFor([&] { return Stat("completed") == kJobs; }, 60s)) << Log("first") << Log("second");
  EXPECT_EQ(Stat("incident"), 0);

  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(30s), 0);
  EXPECT_EQ(second->Wait(30s), 0);
  auto handled = [&](const std::string& name) {
    std::string log = Log(name, true);
    size_t n = 0;
    for (size_t p = log.find("job: key: "); p != std::string::npos; p = log.find("job: key: ", p + 1)) ++n;
    return n;
  };
  size_t a = handled("first"), b = handled("second");
  EXPECT_GT(a, 0u) << Log("first");
  EXPECT_GT(b, 0u) << Log("second");
  EXPECT_EQ(a + b, static_cast<size_t>(kJobs));

  env.push_back("METRICS.ADDRESS=127.0.0.1:" + std::to_string(metrics_port_));
  auto scraped = Spawn(shipped, env, "scraped");
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/healthz")) == 200; }, 20s)) << Log("scraped");
  scraped->Signal(SIGTERM);
  EXPECT_EQ(scraped->Wait(30s), 0);
}

TEST_F(TabfillOps, ReadinessNeedsAnAnswerFromTheGateway) {
  // The metrics endpoint answers while start-up is still connecting: a gateway address with nothing
  // behind it keeps the service not ready.
  gateway_->Stop();
  StartService(WriteConfig([](Document& c) { c["Zeebe"]["RequestTimeout"] = 1000; }));
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/healthz")) == 200; }, 20s)) << Log();
  std::this_thread::sleep_for(1s);  // a while of failed activations, in which readiness must not come
  EXPECT_EQ(CurlStatus(Url("/readyz")), 503);
  gateway_->Restart();
  EXPECT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 30s)) << Log();
}

TEST_F(TabfillOps, TheEndpointAnswersWithinASecondUnderHostileLoad) {
  StartService(WriteConfig([](Document& c) { c["Zeebe"]["RequestTimeout"] = 1000; }));
  ASSERT_TRUE(WaitFor([&] { return CurlStatus(Url("/readyz")) == 200; }, 30s)) << Log();

  HostileLoad load(metrics_port_, 8, 200);
  // Under way: every connection opened, each slow client past its second line, the server closing some.
  ASSERT_TRUE(WaitFor([&] { return load.Opened() >= 208 && load.LinesSent() >= 16 && load.ClosedByServer() > 0; }, 20s))
      << load.Opened() << " opened, " << load.LinesSent() << " lines, " << load.ClosedByServer() << " closed";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
      EXPECT_EQ(CurlStatus(Url(path), kAnswerSeconds), 200) << path << ", try " << attempt;
    }
    std::this_thread::sleep_for(300ms);  // the tries are spread over the load's life
  }
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0) << Log();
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
