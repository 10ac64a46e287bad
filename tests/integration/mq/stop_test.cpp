// The service stops within its bound while a message-queue consumer's handler never returns: the
// runner builds the real message queue of its configuration, gets one message into a handler that
// is stuck, and is then sent SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "service/util/json/json.h"
#include "tests/integration/mq/mq_test_util.h"
#include "tests/support/process.h"

namespace {

using service::Document;
using namespace std::chrono_literals;

TEST(StopWithStuckConsumer, ExitsWithZeroWithoutWaitingForTheHandler) {
  struct Case {
    const char* kind;
    Document section;
  };
  auto mqtt = tabfill::testing::mq::MqttFromStack();
  auto rabbit = tabfill::testing::mq::RabbitFromStack();
  Document mqtt_section = {{"Host", mqtt.Host}, {"Port", mqtt.Port}};
  Document rabbit_section = {
      {"Host", rabbit.Host}, {"Port", rabbit.Port}, {"Username", rabbit.Username}, {"Password", rabbit.Password}};
  const Case cases[] = {
      {"mqtt", Document{{"MQTT", mqtt_section}}},
      {"rabbit", Document{{"RabbitMQ", rabbit_section}}},
  };
  auto dir = std::filesystem::temp_directory_path() / ("tabfill-mq-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Document conf = c.section;
    conf["MQ"] = {{"MQType", c.kind}};
    conf["Log"] = {{"Level", 4}};
    auto path = dir / (std::string(c.kind) + ".json");
    std::ofstream(path) << conf.dump();
    tabfill::testing::Process p(
        {tabfill::testing::BinaryDir() + "/tests/unit/app/app_runner", path.string(), "mq-stuck"});
    ASSERT_TRUE(p.WaitForStderr("handler stuck")) << p.err();
    auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // The message queue is released within a fraction of a second; then comes the one-second pause.
    // Without a bound on the release the process would not end at all.
    auto status = p.Wait(15s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status.has_value()) << "did not exit; stderr:\n" << p.err();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 10s);
    EXPECT_NE(p.err().find("服务退出"), std::string::npos) << p.err();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
