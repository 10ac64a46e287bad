// BuildInjector: order of the steps, releases on failure, the release chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/app.h"

namespace app = tabfill::app;
using service::errors::Error;
using service::errors::Result;

namespace {

// Checks the order in which BuildInjector runs its steps and undoes them. Recorder takes the
// default step list and swaps the steps' functions for ones that append to one log; a test picks
// the failing step, builds, and compares the log with the expected sequence. The releases write to
// that log through a captured pointer, so a Recorder has to outlive the injector built from it. A
// last, separate test covers how options are applied.
struct Recorder {
  std::vector<std::string> events;
  // With the default 0 no step matches and the build succeeds.
  int fail_at = 0;  // 1..7: the step that fails

  // The real steps with each one's function replaced: their order and the places of their releases stay.
  app::InjectorSteps Steps() {
    app::InjectorSteps s = app::DefaultSteps();
    Replace(s, "InitMongoDB",
            app::Builds(&app::Clients::DB, [this](const auto&) { return Step<service::mongodb::Client>(1, "mongo"); }));
    Replace(s, "InitRedisDB", app::Builds(&app::Clients::RedisDB, [this](const auto&) {
              return Step<service::redisdb::Client>(2, "redis");
            }));
    Replace(s, "InitZBCClient", app::Builds(&app::Clients::ZBClient, [this](const auto&) {
              return Step<service::zeebe::Client>(3, "zeebe");
            }));
    Replace(s, "InitMQ",
            app::Builds(&app::Clients::Mq, [this](const auto&) { return Step<service::mq::MQ>(4, "mq"); }));
    Replace(s, "InitAPIClient",
            app::Builds(&app::Clients::APIClient,
                        [this](const auto&, const app::Clients& made) -> Result<service::Built<service::api::Client>> {
                          // made holds the clients built so far. The text changes with RedisDB, so
                          // the log itself proves that step 2's handle reached step 5.
                          events.push_back(made.RedisDB ? "step api (redis given)" : "step api");
                          if (fail_at == 5) return service::errors::Fail("api failed");
                          // No handle and no release, which is why "release api" is in none of the
                          // expected lists.
                          return service::Built<service::api::Client>{};
                        }));
    Replace(s, "MakeTabfill", app::Builds(&app::Clients::TabfillBll, [this](const auto&, const app::Clients&) {
              return Made<tabfill::bll::Tabfill>(6, "tabfill");
            }));
    Replace(s, "MakeWorker", app::Builds(&app::Clients::Jobs, [this](const auto&, const app::Clients&) {
              return Made<service::flow::Worker>(7, "worker");
            }));
    return s;
  }

  // A name that matches no step would leave the real one in place, so it is reported as a test
  // failure instead of being ignored.
  static void Replace(app::InjectorSteps& s, std::string_view name, app::StepFunction fn) {
    EXPECT_TRUE(s.Replace(name, std::move(fn))) << "no step " << name;
  }

  // An object made over the clients: no handle, a release.
  template <typename T>
  Result<service::Built<T>> Made(int n, const std::string& name) {
    // Logged before the failure check: a failing step shows up as run but has no release. With
    // fail_at 6 the log has "step tabfill" and no "release tabfill".
    events.push_back("step " + name);
    if (fail_at == n) return service::errors::Fail(name + " failed");
    return service::Built<T>{nullptr, [this, name] { events.push_back("release " + name); }};
  }

  // The handle is an int behind a cast pointer, good only for null checks and never to be
  // dereferenced as T. Its deleter casts back, so that what was allocated as an int is deleted as
  // one.
  template <typename T>
  Result<service::Built<T>> Step(int n, const std::string& name) {
    events.push_back("step " + name);
    if (fail_at == n) return service::errors::Fail("创建" + name + "错误: boom");
    // A stand-in client object so that later steps see a non-empty handle.
    std::shared_ptr<T> client(reinterpret_cast<T*>(new int(n)), [](T* p) { delete reinterpret_cast<int*>(p); });
    // The log entry comes from the release function, not from the handle's destruction, so
    // dropping the handle records nothing.
    return service::Built<T>{client, [this, name] { events.push_back("release " + name); }};
  }
};

// Case 7 shows that releases are not simply the build order reversed: tabfill, step 6, goes after
// zeebe, step 3, and before redis, step 2.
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
    // fail_at counts from 1, so it is also the number of steps that ran. For 3 this takes mongo,
    // redis and zeebe, and the releases of redis and mongo follow.
    std::vector<std::string> want(all_steps.begin(), all_steps.begin() + c.fail_at);
    want.insert(want.end(), c.after_steps.begin(), c.after_steps.end());
    EXPECT_EQ(r.events, want) << c.fail_at;
  }
}

TEST(BuildInjector, ReleaseChainRunsOnceInReverseOrder) {
  Recorder r;
  auto built = app::BuildInjector(r.Steps(), tabfill::config::Config{});
  ASSERT_TRUE(built);
  // Drops the build's entries so that the comparison sees releases alone.
  r.events.clear();
  built->release();
  // The second call must add nothing; the expected list holds each release once.
  built->release();
  // The job worker closes after the gateway client, then what the business object keeps goes out,
  // both before the key-value store.
  EXPECT_EQ(r.events, (std::vector<std::string>{"release mq", "release zeebe", "release worker", "release tabfill",
                                                "release redis", "release mongo"}));
}

// An empty step list has to come back as an error, not as an injector without clients.
TEST(BuildInjector, MissingStepsAreAnError) {
  auto built = app::BuildInjector(app::InjectorSteps{}, tabfill::config::Config{});
  ASSERT_FALSE(built);
}

// The config file is set twice with the version in between: the later "b.json" wins, and "v1" is
// left untouched.
TEST(Options, AppliedInOrder) {
  app::options o;
  for (const auto& opt : {app::SetConfigFile("a.json"), app::SetVersion("v1"), app::SetConfigFile("b.json")}) opt(o);
  EXPECT_EQ(o.ConfigFile, "b.json");
  EXPECT_EQ(o.Version, "v1");
}

}  // namespace
