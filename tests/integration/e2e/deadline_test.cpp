// The job's time limit through the built service: a store request that outlasts what is left of the
// job's lock is given up, the job is failed while the lock still holds, and the record is stored once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/standins/api/control.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/tabfill_process.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

TEST(JobDeadlineE2E, SlowStoreBeyondTheJobsTimeLeftIsStoredOnce) {
  const std::string project = "deadline_" + std::to_string(::getpid());
  const std::string worksheet = "slow_" + project;
  const std::string dir = BinaryDir() + "/e2e-" + project;
  std::filesystem::create_directories(dir);
  Context ctx = Context::Background().WithTimeout(60s);

  // The worksheet's definition and the project's token.
  auto db = ConnectStackMongo();
  ASSERT_TRUE(db) << db.Error();
  Document definition = {{"id", "w1"}, {"name", worksheet}, {"schema", {{"properties", Document::object()}}}};
  ASSERT_TRUE(service::mongodb::SaveOne(ctx, db->Database(project).Collection("table"), definition));
  db.Release();
  auto redis = ConnectStackRedis();
  ASSERT_TRUE(redis) << redis.Error();
  std::string auth = RequireStackValue("API_TOKEN");
  ASSERT_TRUE(StoreApiToken(ctx, *redis.Get(), project, auth.substr(auth.find(' ') + 1)));
  redis.Release();

  // The first store answers after 7 s, and then only if the client still waits; the job's lock is
  // 4 s, so its context ends before that.
  apistandin::Control api(RequireStackValue("API_ADDR"));
  ASSERT_TRUE(api.Script(
      {{"method", "POST"}, {"path", "/ext/ext/" + worksheet}, {"delayMs", 7000}, {"times", 1}, {"passThrough", true}}));
  tabfill::testing::GatewayStandin gw;
  gw.SetLockTimeout(kJobType, 4000);

  Document conf = tabfill::testing::StackConfig(gw.Address());
  conf["API"]["Timeout"] = 10;

  std::ofstream(dir + "/tabfill.json") << conf.dump(1);
  tabfill::testing::Process service(
      {tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill", "-c", dir + "/tabfill.json"});
  ASSERT_TRUE(service.WaitForStderr("服务启动")) << service.err();

  Document settings = {{"table", {{"id", "w1"}, {"name", worksheet}}}, {"data", {{"qty", 1}}}};
  int64_t key = gw.CreateJob({.type = kJobType,
                              .custom_headers = Document{{"config", settings.dump()}}.dump(),
                              .variables = Document{{"#project", project}}.dump(),
                              .element_id = "addRecord",
                              .retries = 3});

  // Failed with the time-out while the lock still held, with one retry fewer.
  ASSERT_TRUE(WaitFor([&] { return gw.Failures(kJobType).size() >= 1; }, 20s)) << service.err();
  Document failure = gw.Failures(kJobType)[0];
  EXPECT_EQ(failure["key"], key);
  EXPECT_EQ(failure["retries"], 2);
  std::string message = failure["errorMessage"].get<std::string>();
  EXPECT_TRUE(message.starts_with("处理结果错误,Post ")) << message;
  EXPECT_TRUE(message.ends_with(": context deadline exceeded")) << message;

  // Handed out again, it is stored and completed.
  ASSERT_TRUE(WaitFor([&] { return gw.Completions(kJobType).size() >= 1; }, 20s)) << service.err();
  // Once the slow answer's time has passed, the abandoned request has stored nothing.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto reqs = api.Requests(project, "/ext/ext/");
        if (!reqs) return false;
        for (const auto& q : *reqs)
          if (q.value("abandoned", false)) return true;
        return false;
      },
      20s));
  auto records = api.Records(project, "ext/ext/" + worksheet);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  EXPECT_EQ(gw.Job(key)["lockExpirations"], 0);

  service.Signal(SIGTERM);
  auto status = service.Wait(30s);
  ASSERT_TRUE(status.has_value()) << service.err();
  EXPECT_EQ(*status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
