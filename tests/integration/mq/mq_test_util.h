#pragma once
// Helpers shared by the message-queue integration tests.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/init/mq/client.h"
#include "tests/support/stack_env.h"

namespace tabfill::testing::mq {

inline std::pair<std::string, int64_t> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, 0};
  return {addr.substr(0, colon), std::stoll(addr.substr(colon + 1))};
}

inline service::config::MQTT MqttFromStack(const std::string& key = "MQTT_ADDR") {
  service::config::MQTT c;
  auto [host, port] = SplitAddr(RequireStackValue(key));
  c.Host = host;
  c.Port = port;
  return c;
}

inline service::config::RabbitMQ RabbitFromStack() {
  service::config::RabbitMQ c;
  c.Host = RequireStackValue("RABBITMQ_HOST");
  auto port = RequireStackValue("RABBITMQ_PORT");
  c.Port = port.empty() ? 0 : std::stoll(port);
  c.Username = RequireStackValue("RABBITMQ_USER");
  c.Password = RequireStackValue("RABBITMQ_PASSWORD");
  return c;
}

// A message queue for one test, released at the end of it (Release runs once however often called).
struct Connected {
  service::errors::Result<service::Built<service::mq::MQ>> r;
  explicit Connected(service::errors::Result<service::Built<service::mq::MQ>> result) : r(std::move(result)) {}
  ~Connected() {
    if (r && r->release) r->release();
  }
  service::mq::MQ* operator->() { return r ? r->client.get() : nullptr; }
};

// A topic's parts, as handlers receive them.
using Parts = std::vector<std::string>;

// The MQ section that selects each broker.
inline service::config::MQ MqttType() { return service::config::MQ{"mqtt", ""}; }
inline service::config::MQ RabbitType() { return service::config::MQ{"rabbit", ""}; }

inline Connected ConnectMqtt(const service::config::MQTT& cfg) {
  return Connected(service::mq::NewMQ(MqttType(), cfg, service::config::RabbitMQ{}));
}
inline Connected ConnectRabbit(const service::config::RabbitMQ& cfg) {
  return Connected(service::mq::NewMQ(RabbitType(), service::config::MQTT{}, cfg));
}

// A name unique to this test process.
inline std::string Unique(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

// What a handler received: its messages in the order the handler saw them.
struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Inbox {
 public:
  // A handler that records into this inbox.
  auto Handler() {
    // Notifies under the lock: once a reader has taken the lock after seeing the message, the
    // handler is done with the inbox, which may then go away.
    return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
      std::lock_guard lock(mu_);
      got_.push_back(Message{topic, parts, payload});
      cv_.notify_all();
    };
  }
  // Waits until at least n messages are in (at most `limit`); returns whether they are.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

}  // namespace tabfill::testing::mq
