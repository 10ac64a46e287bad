// A job handed out again never stores its record a second time, through the built service: the
// complete refused, the worker killed between store and complete, the API storing but answering after
// the job's time, the journal's store refusing its keys, and a gateway whose clock is off.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/tabfill_process.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

constexpr const char* worksheet_Base = "orders";
constexpr const char* kElement = "addOrder";
// The lock of the tests whose job must run out of time: long enough for a first attempt to reach its
// store on a busy machine (its context ends a tenth before the lock), short enough to keep them brief.
constexpr int64_t kShortLockMs = 7000;

class StoredOnce : public StackProjectTest {
 protected:
  StoredOnce() : StackProjectTest("once") {}

  void SetUp() override {
    StackProjectTest::SetUp();
    if (HasFatalFailure()) return;
    auth_ = RequireStackValue("API_TOKEN");
    ASSERT_TRUE(StoreApiToken(ctx_, *redis_.Get(), project_, auth_.substr(auth_.find(' ') + 1)));
    api_ = std::make_unique<apistandin::Control>(RequireStackValue("API_ADDR"));
    // A relation column, so that the completion carries relation extras.
    worksheet_ = std::string(worksheet_Base) + "_" + project_;
    SaveDefinition("w1", worksheet_.c_str(),
                   R"({"p1": {"type": "object", "key": "customer", "relate": {"id": "w2", "fields": [{"key": "name"}]}},
                       "p2": {"type": "string", "key": "day", "format": "date"}})");
    SaveDefinition("w2", "customers", "{}");
  }

  void SaveDefinition(const std::string& id, const char* name, const char* properties) {
    Document d = {{"id", id}, {"name", name}, {"schema", {{"properties", Document::parse(properties)}}}};
    ASSERT_TRUE(service::mongodb::SaveOne(ctx_, db_->Database(project_).Collection("table"), d));
  }

  Document Config(const GatewayStandin& gw, const std::string& redis_addr) {
    Document c = StackConfig(gw.Address());
    c["Redis"]["Addrs"] = {redis_addr};
    c["API"]["Timeout"] = 10;
    return c;
  }

  std::unique_ptr<Process> StartService(const Document& config) { return StartTabfill(dir_, config); }

  // `data` adds to (or replaces) the record's fields.
  int64_t CreateJob(GatewayStandin& gw, const std::string& no, const Document& data = Document::object()) {
    Document settings = {{"table", {{"id", "w1"}, {"name", worksheet_}}},
                         {"data", {{"no", no}, {"day", "2021-03-04T08:09:10"}, {"customer", "${customer}"}}}};
    for (const auto& [k, v] : data.items()) settings["data"][k] = v;
    Document variables = {{"#project", project_}, {"customer", {{"id", "c1"}, {"name", "ACME"}}}};
    return gw.CreateJob({.type = kJobType,
                         .custom_headers = Document{{"config", settings.dump()}}.dump(),
                         .variables = variables.dump(),
                         .element_id = kElement,
                         .retries = 3});
  }

  // The record the job completed with, once it has.
  std::optional<Document> Completed(GatewayStandin& gw, int64_t key, std::chrono::seconds limit = 40s) {
    std::optional<Document> out;
    WaitFor(
        [&] {
          for (const auto& c : gw.Completions(kJobType)) {
            if (c.value("key", int64_t{0}) != key) continue;
            out = Document::parse(c["variables"].get<std::string>())[kElement];
            return true;
          }
          return false;
        },
        limit);
    return out;
  }

  std::vector<Document> Records() {
    auto records = api_->Records(project_, std::string("ext/ext/") + worksheet_);
    return records ? *records : std::vector<Document>{};
  }
  size_t Posts() {
    auto reqs = api_->Requests(project_, std::string("/ext/ext/") + worksheet_);
    size_t n = 0;
    if (reqs)
      for (const auto& r : *reqs) n += r.value("method", std::string()) == "POST";
    return n;
  }

  // Exactly one record per job, stored by one request, and the completion is that record with its
  // relation extras.
  void ExpectStoredOnce(const Document& completed, size_t jobs) {
    auto records = Records();
    EXPECT_EQ(records.size(), jobs);
    EXPECT_EQ(Posts(), jobs);
    bool found = false;
    for (const auto& r : records) {
      if (r.value("id", Document()) != completed.value("id", Document())) continue;
      found = true;
      EXPECT_EQ(r["customer"], Document({{"id", "c1"}, {"name", "ACME"}}));
      EXPECT_EQ(r["no"], completed["no"]);
    }
    EXPECT_TRUE(found) << completed.dump();
    EXPECT_EQ(completed["customer"], "ACME");
    EXPECT_EQ(completed["customerId"], "c1");
    EXPECT_EQ(completed["day"], "2021-03-04");
  }

  void Stop(std::unique_ptr<Process>& service) { StopTabfill(*service); }

  // The first store is carried out at once and answered 5 s after a short lock; the job's context
  // ends before.
  bool StoreAnsweredAfterTheLock() {
    return static_cast<bool>(api_->Script({{"method", "POST"},
                                           {"path", std::string("/ext/ext/") + worksheet_},
                                           {"delayMs", kShortLockMs + 5000},
                                           {"times", 1},
                                           {"lateAnswer", true}}));
  }

  // The journal's keys of the jobs of one gateway in the stack's Redis.
  std::vector<std::string> JournalKeys(const GatewayStandin& gw) {
    std::vector<std::string> keys;
    auto r = redis_.Get()->Eval(ctx_, "return table.concat(redis.call('KEYS', ARGV[1]), ' ')", {},
                                {"tabfill:job:" + gw.Address() + ":*"});
    if (!r) return keys;
    std::stringstream in(*r);
    for (std::string k; in >> k;) keys.push_back(k);
    return keys;
  }

  std::string auth_;
  std::unique_ptr<apistandin::Control> api_;
  // The worksheet's name, the test's own: the API stand-in's scripted answers go by path, and no
  // other test (in this process or another) posts to it.
  std::string worksheet_;
};

TEST_F(StoredOnce, CompleteRefusedUntilTheJobComesBack) {
  GatewayStandin gw;
  // Every complete of the first handling of two jobs is refused (three attempts each); the jobs are
  // failed with one retry fewer and handed out again.
  gw.AddFault("CompleteJob", 8, "resource exhausted", 6);
  auto service = StartService(Config(gw, RequireStackValue("REDIS_ADDR")));
  int64_t a = CreateJob(gw, "A-1");
  int64_t b = CreateJob(gw, "A-2");
  auto done_a = Completed(gw, a), done_b = Completed(gw, b);
  ASSERT_TRUE(done_a && done_b) << service->err();
  EXPECT_EQ(gw.Job(a)["activations"], 2);
  EXPECT_EQ(gw.Job(a)["retries"], 2);
  EXPECT_EQ((*done_a)["no"], "A-1");
  ExpectStoredOnce(*done_a, 2);
  ExpectStoredOnce(*done_b, 2);
  Stop(service);
  EXPECT_NE(service->err().find("按任务日志完成"), std::string::npos) << service->err();
}

TEST_F(StoredOnce, WorkerKilledBetweenStoreAndComplete) {
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, kShortLockMs);
  // The first complete is held on its way; the worker is killed meanwhile.
  gw.AddFault("CompleteJob", 14, "held", 1, kShortLockMs + 6000);
  Document config = Config(gw, RequireStackValue("REDIS_ADDR"));
  auto first = StartService(config);
  int64_t key = CreateJob(gw, "K-1");
  ASSERT_TRUE(WaitFor([&] { return gw.Job(key).value("completeAttempts", 0) >= 1; }, 30s)) << first->err();
  first->Signal(SIGKILL);
  (void)first->Wait(10s);
  EXPECT_EQ(Posts(), 1u);

  // A second worker takes the job once its lock ran out.
  auto second = StartService(config);
  auto done = Completed(gw, key);
  ASSERT_TRUE(done) << second->err();
  EXPECT_GE(gw.Job(key)["lockExpirations"], 1);
  ExpectStoredOnce(*done, 1);
  Stop(second);
}

TEST_F(StoredOnce, ApiStoresButAnswersAfterTheJobsTime) {
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, kShortLockMs);
  ASSERT_TRUE(StoreAnsweredAfterTheLock());
  auto service = StartService(Config(gw, RequireStackValue("REDIS_ADDR")));
  int64_t key = CreateJob(gw, "L-1");
  ASSERT_TRUE(WaitFor([&] { return !gw.Failures(kJobType).empty(); }, 30s)) << service->err();
  std::string message = gw.Failures(kJobType)[0]["errorMessage"].get<std::string>();
  EXPECT_TRUE(message.starts_with("处理结果错误,Post ")) << message;
  EXPECT_TRUE(message.ends_with(": context deadline exceeded")) << message;

  // Handed out again, it finds the record its first attempt stored and completes with it.
  auto done = Completed(gw, key);
  ASSERT_TRUE(done) << service->err();
  ExpectStoredOnce(*done, 1);
  auto finds = api_->Requests(project_, std::string("/ext/ext/") + worksheet_ + "/" + (*done)["id"].get<std::string>());
  ASSERT_TRUE(finds);
  EXPECT_EQ(finds->size(), 1u);  // one FindExtById, by the second handling
  Stop(service);
}

// A Redis of this test's own whose only user may not touch the journal's keys.
class JournalRefusingRedis {
 public:
  explicit JournalRefusingRedis(const std::string& dir) : port_(FreePort()) {
    std::ofstream(dir + "/redis.conf") << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
                                       << "dir " << dir << "\n"
                                       << "user default on nopass ~authToken ~*/table* &* +@all\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("redis-server", "redis-server", (dir + "/redis.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~JournalRefusingRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST_F(StoredOnce, JobsCompleteWhileTheJournalIsRefused) {
  JournalRefusingRedis redis(dir_);
  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{redis.Addr()};
  std::optional<service::Built<service::redisdb::Client>> own;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto made = service::redisdb::NewRedisDB(cfg);
        if (made) own.emplace(std::move(*made));
        return made.has_value();
      },
      10s));
  ASSERT_TRUE(StoreApiToken(ctx_, *own->client, project_, auth_.substr(auth_.find(' ') + 1)));
  // The journal's keys are refused; the token and the worksheet cache are not.
  auto refused = own->client->Set(ctx_, "tabfill:job:1", "x", 10s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("NOPERM"), std::string::npos) << refused.error().Message();

  GatewayStandin gw;
  auto service = StartService(Config(gw, redis.Addr()));
  int64_t a = CreateJob(gw, "J-1");
  int64_t b = CreateJob(gw, "J-2");
  auto done_a = Completed(gw, a), done_b = Completed(gw, b);
  ASSERT_TRUE(done_a && done_b) << service->err();
  ExpectStoredOnce(*done_a, 2);
  Stop(service);
  const std::string err = service->err();
  // One warning for the outage, not one per job.
  size_t warnings = 0;
  for (size_t at = 0; (at = err.find("任务日志不可用", at)) != std::string::npos; at += 1) ++warnings;
  EXPECT_EQ(warnings, 1u) << err;
  own->release();
}

// The data brings its own "id", and another process instance's record already has it. The first store
// is answered 503; the job comes back, finds that record, and must not take it for its own: it stores
// as the data says, and the platform's refusal of the duplicate fails it with the platform's text.
TEST_F(StoredOnce, AnIdFromTheDataNeverCompletesWithAnotherProcesssRecord) {
  const Document theirs = {{"id", "X-1"}, {"no", "THEIRS"}, {"owner", "another process"}};
  ASSERT_TRUE(api_->PutRecord(project_, std::string("ext/ext/") + worksheet_, theirs));
  const std::string path = std::string("/ext/ext/") + worksheet_;
  ASSERT_TRUE(api_->Script({{"method", "POST"}, {"path", path}, {"status", 503}, {"body", "busy"}, {"times", 1}}));
  ASSERT_TRUE(api_->Script({{"method", "POST"},
                            {"path", path},
                            {"status", 409},
                            {"body", R"({"code":409,"message":"duplicate key: id X-1"})"},
                            {"times", 0}}));
  GatewayStandin gw;
  auto service = StartService(Config(gw, RequireStackValue("REDIS_ADDR")));
  int64_t key = CreateJob(gw, "MINE", {{"id", "X-1"}});
  ASSERT_TRUE(WaitFor([&] { return gw.Job(key).value("retries", 3) == 0; }, 60s))
      << "job: " << gw.Job(key).dump() << "\nfailures: " << gw.Failures(kJobType).dump() << "\n"
      << service->err();
  Stop(service);
  EXPECT_TRUE(gw.Completions(kJobType).empty()) << gw.Completions(kJobType).dump();
  auto failures = gw.Failures(kJobType);
  ASSERT_EQ(failures.size(), 3u);
  // The platform's own texts: the 503 (when the client does not send the request again) or the refusal.
  for (const auto& f : failures) {
    const std::string text = f["errorMessage"].get<std::string>();
    EXPECT_TRUE(text.starts_with("处理结果错误,") &&
                (text.find("busy") != std::string::npos || text.find("duplicate key: id X-1") != std::string::npos))
        << failures.dump();
  }
  // Their record is as it was; every attempt asked the platform and none completed from it.
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], theirs);
  EXPECT_NE(service->err().find("已存在且不是本任务的记录"), std::string::npos) << service->err();
}

// The first worker's lock runs out while its store is being answered and its fail command is held; a
// second worker takes the job meanwhile. Both hold it at once: one record, the second completes with
// the record the first stored, and the entry goes with the accepted complete.
TEST_F(StoredOnce, TwoWorkersHoldingTheSameJobAtOnce) {
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, kShortLockMs);
  ASSERT_TRUE(StoreAnsweredAfterTheLock());
  gw.AddFault("FailJob", 14, "held", 1, kShortLockMs + 7000);
  Document config = Config(gw, RequireStackValue("REDIS_ADDR"));
  // The first worker holds one job at a time, so that the job goes to the second.
  Document config_first = config;
  config_first["Zeebe"]["MaxJobsActive"] = 1;
  config_first["Zeebe"]["HandlerThreads"] = 1;
  auto first = StartService(config_first);
  int64_t key = CreateJob(gw, "T-1");
  ASSERT_TRUE(WaitFor([&] { return Posts() == 1; }, 30s)) << first->err();
  std::filesystem::create_directories(dir_ + "/second");
  auto second = StartTabfill(dir_ + "/second", config);
  auto done = Completed(gw, key, 40s);
  ASSERT_TRUE(done) << first->err() << second->err();
  EXPECT_EQ(gw.Job(key)["activations"], 2);
  ExpectStoredOnce(*done, 1);
  Stop(second);
  Stop(first);
  EXPECT_NE(second->err().find("已在此前存储,不再存储"), std::string::npos) << second->err();
  EXPECT_TRUE(WaitFor([&] { return JournalKeys(gw).empty(); }, 10s));
}

// Two engines share one Redis, and their jobs have the same keys: each worker's entries are its own
// (the namespace is the gateway it reaches), so each job completes with the record it stored.
TEST_F(StoredOnce, TwoEnginesSharingOneRedis) {
  GatewayStandin one, two;
  // The first engine's complete is refused once, so that its job's entry (with the result) stays while
  // the second engine's job of the same key runs.
  // and comes back only after the retry back-off.
  one.AddFault("CompleteJob", 8, "resource exhausted", 3);
  Document config_one = Config(one, RequireStackValue("REDIS_ADDR"));
  config_one["Zeebe"]["RetryBackOff"] = 6000;
  auto a = StartService(config_one);
  int64_t ka = CreateJob(one, "E-1");
  ASSERT_TRUE(WaitFor([&] { return !one.Failures(kJobType).empty(); }, 30s)) << a->err();
  std::filesystem::create_directories(dir_ + "/two");
  auto b = StartTabfill(dir_ + "/two", Config(two, RequireStackValue("REDIS_ADDR")));
  int64_t kb = CreateJob(two, "E-2");
  EXPECT_EQ(ka, kb) << "the stand-ins no longer hand out the same keys: this test shows nothing";
  auto done_b = Completed(two, kb);
  auto done_a = Completed(one, ka);
  ASSERT_TRUE(done_a && done_b) << a->err() << b->err();
  EXPECT_EQ((*done_a)["no"], "E-1");
  EXPECT_EQ((*done_b)["no"], "E-2");
  EXPECT_NE((*done_a)["id"], (*done_b)["id"]);
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(Posts(), 2u);
  Stop(a);
  Stop(b);
  EXPECT_NE(a->err().find("按任务日志完成"), std::string::npos) << a->err();
  EXPECT_TRUE(WaitFor([&] { return JournalKeys(one).empty() && JournalKeys(two).empty(); }, 10s));
}

TEST_F(StoredOnce, GatewayClockOffByTenMinutes) {
  for (const char* skew : {"-600000", "600000"}) {
    SCOPED_TRACE(skew);
    GatewayStandin gw({"--deadline-skew-ms", skew});
    auto service = StartService(Config(gw, RequireStackValue("REDIS_ADDR")));
    int64_t key = CreateJob(gw, std::string("S") + skew);
    auto done = Completed(gw, key, 20s);
    ASSERT_TRUE(done) << service->err();
    EXPECT_EQ(gw.Job(key)["activations"], 1);
    Stop(service);
    EXPECT_EQ(service->err().find("past its lock"), std::string::npos) << service->err();
  }
}

}  // namespace
