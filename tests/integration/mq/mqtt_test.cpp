/*
 * Runs the MQTT client against real brokers: shared ones whose addresses come from the test stack,
 * and one that a test starts itself so that it can stop it. Clients are built by NewMQ, directly
 * or through ConnectMqtt, and the result is checked before use. The cases cover concurrent
 * handlers, credentials, choosing the broker by type, and a lost connection. That last case needs
 * a child process, because the loss is expected to end the process holding the connection.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/init/mq/client.h"
#include "tests/integration/mq/mq_test_util.h"
#include "tests/support/wait.h"

extern char** environ;

namespace service::mq {
namespace {

using namespace std::chrono_literals;
using namespace tabfill::testing::mq;

TEST(MqttIntegration, HandlersRunConcurrently) {
  auto mq = ConnectMqtt(MqttFromStack());
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  auto ctx = Context::Background();
  const std::string root = Unique("conc");
  // The first message's handler waits for the second one's: only possible when they run at once.
  std::mutex mu;
  std::condition_variable cv;
  bool second_seen = false, first_released = false;
  // The wait gives up mu while it sleeps, so the call for "2" can take the lock and set
  // second_seen. If "2" is handled first, the predicate already holds and the wait returns at
  // once.
  Handler h = [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
    std::unique_lock lock(mu);
    if (payload == "1") {
      first_released = cv.wait_for(lock, 10s, [&] { return second_seen; });
    } else {
      second_seen = true;
    }
    cv.notify_all();
  };
  ASSERT_TRUE(mq->Consume(ctx, {root, "t"}, -1, h));
  ASSERT_TRUE(mq->Publish(ctx, {root, "t"}, "1"));
  ASSERT_TRUE(mq->Publish(ctx, {root, "t"}, "2"));
  std::unique_lock lock(mu);
  // The 15 s outlast the handler's own 10 s, so a handler that ran out of time has normally
  // reported before the test gives up.
  cv.wait_for(lock, 15s, [&] { return first_released; });
  EXPECT_TRUE(first_released);
}

TEST(MqttIntegration, PasswordBrokerAcceptsTheRightCredentialsOnly) {
  auto cfg = MqttFromStack("MQTT_AUTH_ADDR");
  cfg.Username = tabfill::testing::RequireStackValue("MQTT_AUTH_USER");
  cfg.Password = tabfill::testing::RequireStackValue("MQTT_AUTH_PASSWORD");
  {
    // Shows first that the credentials work, so the refusals below come from what each case
    // changes.
    auto mq = ConnectMqtt(cfg);
    ASSERT_TRUE(mq.r) << mq.r.error().Message();
    Inbox inbox;
    auto ctx = Context::Background();
    const std::string root = Unique("auth");
    ASSERT_TRUE(mq->Consume(ctx, {root, "x"}, -1, inbox.Handler()));
    ASSERT_TRUE(mq->Publish(ctx, {root, "x"}, "hello"));
    ASSERT_TRUE(inbox.WaitFor(1));
  }
  struct Case {
    const char* name;
    std::string user, password;
  };
  const Case bad[] = {{"wrong password", cfg.Username, "not-" + cfg.Password},
                      {"unknown user", "nobody", cfg.Password},
                      {"anonymous", "", ""}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto wrong = cfg;
    wrong.Username = c.user;
    wrong.Password = c.password;
    auto r = NewMQ(MqttType(), wrong, config::RabbitMQ{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("创建MQTT客户端错误: ")) << r.error().Message();
    // "not-" plus the password still contains the password, so a message echoing even the wrong
    // one is caught.
    EXPECT_EQ(r.error().Message().find(cfg.Password), std::string::npos) << "password in the error";
  }
}

TEST(MqttIntegration, UnreachableBrokerFailsTheConstructor) {
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = tabfill::testing::FreePort();
  auto r = NewMQ(MqttType(), cfg, config::RabbitMQ{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("创建MQTT客户端错误: ")) << r.error().Message();
}

TEST(MqttIntegration, TypeSelectsTheBroker) {
  // The RabbitMQ section points nowhere: only the RabbitMQ choice can fail.
  config::RabbitMQ nowhere;
  nowhere.Host = "127.0.0.1";
  nowhere.Port = tabfill::testing::FreePort();
  struct Case {
    std::string type;
    bool rabbit;
  };
  // Case does not matter but the whole word does: "RABBIT" selects RabbitMQ, while "rabbitmq",
  // "kafka" and an empty type all end up at MQTT.
  const Case cases[] = {{"rabbit", true}, {"Rabbit", true}, {"RABBIT", true},    {"MQTT", false},
                        {"mqtt", false},  {"", false},      {"rabbitmq", false}, {"kafka", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = NewMQ(config::MQ{c.type, ""}, MqttFromStack(), nowhere);
    if (c.rabbit) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Message().starts_with("创建AMQP客户端错误: ")) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // No Connected wraps this result, so the loop has to release it.
      r->release();
    }
  }
}

// A mosquitto of the test's own, so it can be stopped midway.
class OwnBroker {
 public:
  OwnBroker() {
    port_ = tabfill::testing::FreePort();
    dir_ = std::filesystem::temp_directory_path() /
           ("mq-lost-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // mosquitto reads the file.
    std::ofstream(dir_ / "m.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                   << "persistence false\nlog_dest none\n";
    std::string conf = (dir_ / "m.conf").string();
    char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), conf.data(), nullptr};
    if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~OwnBroker() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Waits until the broker takes connections.
  bool Ready() {
    return pid_ > 0 && tabfill::testing::Eventually(
                           [&] {
                             config::MQTT cfg{"127.0.0.1", port_, "", ""};
                             auto r = NewMQ(config::MQ{}, cfg, config::RabbitMQ{});
                             // The probe must not stay connected, or stopping the broker later
                             // would count as a lost connection in this process.
                             if (r) r->release();
                             return r.has_value();
                           },
                           10s);
  }
  void RemoveFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Stop() {
    // Makes repeated calls harmless. It also keeps -1 away from kill, which would then signal
    // every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

TEST(MqttIntegration, LostConnectionEndsTheProcessWithStatusOne) {
  // In this style the child runs the test binary again from the start of this test, so it has a
  // broker of its own and, as its parent, can wait for it in Stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OwnBroker broker;
  ASSERT_GT(broker.pid(), 0);
  ASSERT_TRUE(broker.Ready());
  auto lose_the_broker = [&] {
    config::MQTT cfg{"127.0.0.1", broker.port(), "", ""};
    auto r = NewMQ(config::MQ{}, cfg, config::RabbitMQ{});
    if (!r) std::_Exit(3);
    // Ending a process does not destroy its locals, so the child removes the directory by hand.
    broker.RemoveFiles();
    broker.Stop();
    // The loss ends the process (the expected exit); this pause is the bound of that wait.
    std::this_thread::sleep_for(30s);
    std::_Exit(4);  // still alive: the loss went unnoticed
  };
  // The text is matched against the child's stderr; statuses 3 and 4 tell a failed connect and an
  // unnoticed loss apart from the expected 1.
  EXPECT_EXIT(lose_the_broker(), ::testing::ExitedWithCode(1), "MQTT Lost错误: ");
}

}  // namespace
}  // namespace service::mq
