// The service's start-up and signal handling with stand-in steps, for tests that signal a live process.
//   app_runner CONFIG [slow]
// Each step writes "step <name>" and each release "release <name>" to standard error. With "slow" the
// gateway step writes "building" and waits until the file CONFIG.go exists.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace app = tabfill::app;

namespace {

void Say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(2, line.data(), line.size());
}

template <typename T>
app::Built<T> Fake(const std::string& name) {
  Say("step " + name);
  return app::Built<T>{nullptr, [name] { Say("release " + name); }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string conf = argv[1];
  bool slow = argc > 2 && std::string(argv[2]) == "slow";
  service::logger::SetVersion("v3.0.24");
  auto ctx = service::logger::NewTagContext(service::Context::Background(), "__main__");

  app::InjectorSteps s;
  s.InitMongoDB = [](const auto&) { return Fake<service::mongodb::Client>("mongo"); };
  s.InitRedisDB = [](const auto&) { return Fake<service::redisdb::Client>("redis"); };
  s.InitZBCClient = [slow, conf](const auto&) {
    if (slow) {
      Say("building");
      while (::access((conf + ".go").c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Fake<service::zeebe::Client>("zeebe");
  };
  s.InitMQ = [](const auto&) { return Fake<service::mq::MQ>("mq"); };
  s.InitAPIClient = [](const auto&, const auto&) -> service::errors::Result<std::shared_ptr<service::api::Client>> {
    Say("step api");
    return nullptr;
  };
  s.MakeTabfill = [](const auto&) -> service::errors::Result<std::shared_ptr<tabfill::bll::Tabfill>> {
    return nullptr;
  };
  s.JobHandler = [](const app::Injector&) { Say("worker opened"); };
  app::SetInjectorSteps(s);

  auto st = app::Run(ctx, {app::SetConfigFile(conf), app::SetVersion("v3.0.24")});
  if (!st) service::logger::WithContext(ctx).Errorf("{}", st.error().Message());
  std::fflush(stderr);
  std::_Exit(0);
}
