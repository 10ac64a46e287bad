// BuildInjector: order of the steps, releases on failure, the release chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/app.h"

namespace app = tabfill::app;
using service::errors::Error;
using service::errors::Result;

namespace {

struct Recorder {
  std::vector<std::string> events;
  int fail_at = 0;  // 1..7: the step that fails

  app::InjectorSteps Steps() {
    app::InjectorSteps s;
    s.InitMongoDB = [this](const auto&) { return Step<service::mongodb::Client>(1, "mongo"); };
    s.InitRedisDB = [this](const auto&) { return Step<service::redisdb::Client>(2, "redis"); };
    s.InitZBCClient = [this](const auto&) { return Step<service::zeebe::Client>(3, "zeebe"); };
    s.InitMQ = [this](const auto&) { return Step<service::mq::MQ>(4, "mq"); };
    s.InitAPIClient = [this](const auto&, const auto& redis) -> Result<std::shared_ptr<service::api::Client>> {
      events.push_back(redis ? "step api (redis given)" : "step api");
      if (fail_at == 5) return service::errors::Fail("api failed");
      return nullptr;
    };
    s.MakeTabfill = [this](const tabfill::config::Config&,
                           const app::Clients&) -> Result<service::Built<tabfill::bll::Tabfill>> {
      events.push_back("step tabfill");
      if (fail_at == 6) return service::errors::Fail("tabfill failed");
      return service::Built<tabfill::bll::Tabfill>{nullptr, [this] { events.push_back("release tabfill"); }};
    };
    s.MakeWorker = [this](const tabfill::config::Config&,
                          const app::Clients&) -> Result<service::Built<service::flow::Worker>> {
      events.push_back("step worker");
      if (fail_at == 7) return service::errors::Fail("worker failed");
      return service::Built<service::flow::Worker>{nullptr, [this] { events.push_back("release worker"); }};
    };
    return s;
  }

  template <typename T>
  Result<service::Built<T>> Step(int n, const std::string& name) {
    events.push_back("step " + name);
    if (fail_at == n) return service::errors::Fail("创建" + name + "错误: boom");
    // A stand-in client object so that later steps see a non-empty handle.
    std::shared_ptr<T> client(reinterpret_cast<T*>(new int(n)), [](T* p) { delete reinterpret_cast<int*>(p); });
    return service::Built<T>{client, [this, name] { events.push_back("release " + name); }};
  }
};

TEST(BuildInjector, FailureReleasesWhatWasBuiltNewestFirst) {
  struct Case {
    int fail_at;
    std::string error;
    std::vector<std::string> after_steps;  // releases that ran
  } cases[] = {
      {1, "创建mongo错误: boom", {}},
      {2, "创建redis错误: boom", {"release mongo"}},
      {3, "创建zeebe错误: boom", {"release redis", "release mongo"}},
      {4, "创建mq错误: boom", {"release zeebe", "release redis", "release mongo"}},
      {5, "api failed", {"release mq", "release zeebe", "release redis", "release mongo"}},
      {6, "tabfill failed", {"release mq", "release zeebe", "release redis", "release mongo"}},
      {7, "worker failed", {"release mq", "release zeebe", "release tabfill", "release redis", "release mongo"}},
  };
  const std::vector<std::string> all_steps = {
      "step mongo", "step redis", "step zeebe", "step mq", "step api (redis given)", "step tabfill", "step worker"};
  for (const auto& c : cases) {
    Recorder r;
    r.fail_at = c.fail_at;
    auto built = app::BuildInjector(r.Steps(), tabfill::config::Config{});
    ASSERT_FALSE(built) << c.fail_at;
    EXPECT_EQ(built.error().Message(), c.error);
    std::vector<std::string> want(all_steps.begin(), all_steps.begin() + c.fail_at);
    want.insert(want.end(), c.after_steps.begin(), c.after_steps.end());
    EXPECT_EQ(r.events, want) << c.fail_at;
  }
}

TEST(BuildInjector, ReleaseChainRunsOnceInReverseOrder) {
  Recorder r;
  auto built = app::BuildInjector(r.Steps(), tabfill::config::Config{});
  ASSERT_TRUE(built);
  r.events.clear();
  built->release();
  built->release();
  // The job worker closes after the gateway client, then what the business object keeps goes out,
  // both before the key-value store.
  EXPECT_EQ(r.events, (std::vector<std::string>{"release mq", "release zeebe", "release worker", "release tabfill",
                                                "release redis", "release mongo"}));
}

TEST(BuildInjector, MissingStepsAreAnError) {
  auto built = app::BuildInjector(app::InjectorSteps{}, tabfill::config::Config{});
  ASSERT_FALSE(built);
}

TEST(Options, AppliedInOrder) {
  app::options o;
  for (const auto& opt : {app::SetConfigFile("a.json"), app::SetVersion("v1"), app::SetConfigFile("b.json")}) opt(o);
  EXPECT_EQ(o.ConfigFile, "b.json");
  EXPECT_EQ(o.Version, "v1");
}

}  // namespace
