// The service's start-up and signal handling with stand-in steps, for tests that signal a live process.
//   app_runner CONFIG [slow | mq-stuck]
// Each step writes "step <name>" and each release "release <name>" to standard error. With "slow" the
// gateway step writes "building" and waits until the file CONFIG.go exists. With "mq-stuck" the
// message queue is the real one of the configuration: once started, the runner consumes a topic of
// its own (AMQP: exchange and queue "tabfill-stuck-<pid>") with a handler that never returns,
// publishes one message to it and writes "handler stuck" when the handler has it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/tabfill/version.h"
#include "internal/app/app.h"
#include "service/init/mq/client.h"
#include "service/logger/logger.h"
#include "tests/support/wait.h"

namespace app = tabfill::app;

namespace {

void Say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(2, line.data(), line.size());
}

template <typename T>
service::Built<T> Fake(const std::string& name) {
  Say("step " + name);
  return service::Built<T>{nullptr, [name] { Say("release " + name); }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string conf = argv[1];
  bool slow = argc > 2 && std::string(argv[2]) == "slow";
  bool mq_stuck = argc > 2 && std::string(argv[2]) == "mq-stuck";
  service::logger::SetVersion(tabfill::kVersion);
  auto ctx = service::logger::NewTagContext(service::Context::Background(), "__main__");

  // The real steps' order, each one a stand-in.
  app::InjectorSteps s = app::DefaultSteps();
  s.start_operations = nullptr;
  s.Replace("InitMongoDB",
            app::Builds(&app::Clients::DB, [](const auto&) { return Fake<service::mongodb::Client>("mongo"); }));
  s.Replace("InitRedisDB",
            app::Builds(&app::Clients::RedisDB, [](const auto&) { return Fake<service::redisdb::Client>("redis"); }));
  s.Replace("InitZBCClient", app::Builds(&app::Clients::ZBClient, [slow, conf](const auto&) {
              if (slow) {
                Say("building");
                tabfill::testing::Eventually([&] { return ::access((conf + ".go").c_str(), F_OK) == 0; },
                                             std::chrono::minutes(1));
              }
              return Fake<service::zeebe::Client>("zeebe");
            }));
  static std::shared_ptr<service::mq::MQ> real_mq;
  if (mq_stuck) {
    s.Replace("InitMQ", app::Builds(&app::Clients::Mq, [](const auto& c) {
                Say("step mq");
                auto built = app::InitMQ(c);
                if (built) real_mq = built->client;
                return built;
              }));
  } else {
    s.Replace("InitMQ", app::Builds(&app::Clients::Mq, [](const auto&) { return Fake<service::mq::MQ>("mq"); }));
  }
  s.Replace("InitAPIClient", app::Builds(&app::Clients::APIClient, [](const auto&) {
              Say("step api");
              return service::Built<service::api::Client>{};
            }));
  s.Replace("MakeTabfill", app::Builds(&app::Clients::TabfillBll,
                                       [](const auto&) { return service::Built<tabfill::bll::Tabfill>{}; }));
  s.Replace("MakeWorker",
            app::Builds(&app::Clients::Jobs, [](const auto&) { return service::Built<service::flow::Worker>{}; }));
  s.JobHandler = [](const app::Injector&) {
    Say("worker opened");
    if (!real_mq) return;
    std::string name = "tabfill-stuck-" + std::to_string(::getpid());
    auto mq_ctx = service::mq::WithExchange(service::mq::WithQueue(service::Context::Background(), name), name);
    auto st = real_mq->Consume(mq_ctx, {name, "in"}, -1, [](const std::string&, const auto&, const std::string&) {
      Say("handler stuck");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // a handler that never returns
    });
    if (!st) return Say("consume failed: " + st.error().Message());
    st = real_mq->Publish(mq_ctx, {name, "in"}, "x");
    if (!st) Say("publish failed: " + st.error().Message());
  };
  auto st = app::Run(ctx, {app::SetConfigFile(conf), app::SetVersion(tabfill::kVersion), app::SetSteps(s)});
  if (!st) service::logger::WithContext(ctx).Errorf("{}", st.error().Message());
  std::fflush(stderr);
  std::_Exit(0);
}
