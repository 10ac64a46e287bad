// DefaultSteps: each client step hands its own section of the configuration to its constructor and
// passes the constructor's error on unchanged.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/injector.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/support/stack_env.h"

namespace app = tabfill::app;

namespace {

// A configuration whose every client section fails in its own way: nothing here reaches a server.
tabfill::config::Config Failing() {
  const int closed = tabfill::testing::FreePort();
  tabfill::config::Config c;
  c.Mongo.Addr = "not-a-uri";
  c.Redis.Addrs = std::vector<std::string>{};
  c.Zeebe.GatewayAddress = "";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = closed;
  c.RabbitMQ.Host = "127.0.0.1";
  c.RabbitMQ.Port = closed;
  return c;
}

TEST(DefaultSteps, EachClientStepFailsWithItsConstructorsError) {
  ::unsetenv("ZEEBE_ADDRESS");
  ::unsetenv("ZEEBE_INSECURE_CONNECTION");
  struct Case {
    const char* name;
    std::string mq_type;
    std::function<service::errors::Status(const tabfill::config::Config&)> run;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  auto status = [](const auto& r) -> service::errors::Status {
    if (r) return {};
    return service::errors::Fail(r.error());
  };
  const Case cases[] = {
      {"mongo", "", [&](const auto& c) { return status(app::InitMongoDB(c)); }, "创建Mongo客户端错误: ", true},
      {"redis", "", [&](const auto& c) { return status(app::InitRedisDB(c)); }, "Redis客户端配置错误: Addrs为空",
       false},
      {"zeebe", "", [&](const auto& c) { return status(app::InitZBCClient(c)); },
       "创建流程引擎客户端错误: gateway address is empty", false},
      {"mqtt", "mqtt", [&](const auto& c) { return status(app::InitMQ(c)); }, "创建MQTT客户端错误: ", true},
      {"rabbit", "Rabbit", [&](const auto& c) { return status(app::InitMQ(c)); }, "创建AMQP客户端错误: ", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Failing();
    c.MQ.MQType = k.mq_type;
    auto st = k.run(c);
    ASSERT_FALSE(st.has_value());
    if (k.prefix) {
      EXPECT_TRUE(st.error().Message().starts_with(k.error)) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), k.error);
    }
  }
}

TEST(DefaultSteps, GatewayStepReturnsTheClientAndItsRelease) {
  ::unsetenv("ZEEBE_ADDRESS");
  ::unsetenv("ZEEBE_INSECURE_CONNECTION");
  tabfill::config::Config c;
  c.Zeebe.GatewayAddress = "127.0.0.1:" + std::to_string(tabfill::testing::FreePort());
  c.Zeebe.UsePlaintextConnection = true;  // the connection is made in the background: nothing needs to answer
  auto built = app::InitZBCClient(c);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_NE(built->client, nullptr);
  ASSERT_TRUE(static_cast<bool>(built->release));
  built->release();
  EXPECT_FALSE(built->client->Close().has_value()) << "the release did not close the client";
}

}  // namespace
