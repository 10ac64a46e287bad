#include "service/init/mq/mqtt.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <mqtt/async_client.h>

#include "service/init/mq/dispatch.h"
#include "service/logger/logger.h"
#include "service/util/formatx/sprintf.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;

constexpr int kQoS = 0;
constexpr std::size_t kHandlerThreads = 8;
// Upper bound of a wait for the client to finish an operation. The MQTT operations do not take
// their time from the context: a publish the client has taken is reported by its own outcome, not
// cut short by a caller's deadline.
constexpr auto kOpTimeout = 30s;
// Time allowed at disconnection for work in progress (messages in flight, running handlers).
constexpr auto kDisconnectGrace = 250ms;

struct Route {
  int split_n = -1;
  Handler handler;
  std::atomic<bool> active{true};
  // Handler calls in progress; UnSubscription waits for them.
  std::mutex run_mu;
  std::condition_variable idle;
  int running = 0;

  bool Enter() {
    std::lock_guard lock(run_mu);
    if (!active.load()) return false;
    ++running;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(run_mu);
      --running;
    }
    idle.notify_all();
  }
  // No call starts after this; unless asked from within one, the calls in progress are waited for.
  void Stop(bool wait) {
    std::unique_lock lock(run_mu);
    active = false;
    if (wait) idle.wait(lock, [&] { return running == 0; });
  }
};

// The route whose handler runs on this thread, if any.
thread_local const Route* tl_route = nullptr;

// What the client's callbacks share with the MQ object.
struct Shared {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Route>> routes;  // by topic filter
  Dispatcher handlers{kHandlerThreads};

  void Deliver(const mqtt::const_message_ptr& msg) {
    std::vector<std::shared_ptr<Route>> matched;
    const std::string& topic = msg->get_topic();
    {
      std::lock_guard lock(mu);
      for (const auto& [filter, route] : routes) {
        if (TopicMatches(filter, topic)) matched.push_back(route);
      }
    }
    for (auto& route : matched) {
      handlers.Post([route, msg] {
        if (!route->Enter()) return;
        tl_route = route.get();
        const std::string& t = msg->get_topic();
        try {
          route->handler(t, SplitN(t, "/", route->split_n), msg->get_payload_str());
        } catch (const std::exception& e) {
          logger::Errorf("MQTT消息处理错误: {}", e.what());
        } catch (...) {
          logger::Errorf("MQTT消息处理错误: {}", "unknown exception");
        }
        tl_route = nullptr;
        route->Leave();
      });
    }
  }
};

errors::Error FromException(const std::exception& e) { return errors::Error(e.what()); }

// Waits for a token up to the internal bound; its failure becomes the error.
errors::Status Await(const mqtt::token_ptr& tok, std::string_view what) {
  if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kOpTimeout))) {
    return errors::Fail(formatx::Sprintf("mqtt %s: no answer from the broker in time", what));
  }
  return errors::Ok();
}

class Mqtt final : public MQ {
 public:
  Mqtt(std::unique_ptr<mqtt::async_client> client, std::shared_ptr<Shared> shared)
      : client_(std::move(client)), shared_(std::move(shared)) {}
  ~Mqtt() override { Close(); }

  errors::Status Publish(const Context&, const std::vector<std::string>& topic, std::string_view payload) override {
    try {
      auto tok = client_->publish(Join(topic, "/"), payload.data(), payload.size(), kQoS, false);
      return Await(tok, "publish");
    } catch (const std::exception& e) {
      return errors::Fail(FromException(e));
    }
  }

  errors::Status Consume(const Context&, const std::vector<std::string>& topic, int split_n, Handler handler) override {
    if (!handler) return errors::Fail("mqtt subscribe: handler is empty");
    std::string filter = Join(topic, "/");
    auto route = std::make_shared<Route>();
    route->split_n = split_n;
    route->handler = std::move(handler);
    // The route is in place before the broker can send anything for it.
    std::shared_ptr<Route> previous;
    {
      std::lock_guard lock(shared_->mu);
      auto& slot = shared_->routes[filter];
      previous = slot;
      slot = route;
    }
    if (previous) previous->active = false;
    errors::Status st;
    try {
      auto tok = client_->subscribe(filter, kQoS);
      st = Await(tok, "subscribe");
      if (st) {
        const auto response = tok->get_subscribe_response();
        for (auto code : response.get_reason_codes()) {
          if (code >= 0x80) {
            st = errors::Fail(formatx::Sprintf("mqtt subscribe %q: refused by the broker", filter));
          }
        }
      }
    } catch (const std::exception& e) {
      st = errors::Fail(FromException(e));
    }
    if (!st) {
      // The earlier subscription of this filter, if any, stays as it was.
      route->active = false;
      std::lock_guard lock(shared_->mu);
      auto it = shared_->routes.find(filter);
      if (it != shared_->routes.end() && it->second == route) {
        if (previous) {
          previous->active = true;
          it->second = previous;
        } else {
          shared_->routes.erase(it);
        }
      }
    }
    return st;
  }

  errors::Status UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string filter = Join(topic, "/");
    try {
      auto tok = client_->unsubscribe(filter);
      if (auto st = Await(tok, "unsubscribe"); !st) return st;
    } catch (const std::exception& e) {
      return errors::Fail(FromException(e));
    }
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(shared_->mu);
      auto it = shared_->routes.find(filter);
      if (it != shared_->routes.end()) {
        route = it->second;
        shared_->routes.erase(it);
      }
    }
    // Messages already handed to the pool are dropped from here on; calls in progress end first.
    if (route) route->Stop(tl_route != route.get());
    return errors::Ok();
  }

  void Close() {
    std::call_once(closed_, [&] {
      try {
        if (client_->is_connected()) client_->disconnect(kDisconnectGrace)->wait_for(kDisconnectGrace + 1s);
      } catch (const std::exception& e) {
        logger::Debugf("mqtt disconnect: {}", e.what());
      }
      // A handler still running after the grace is left to finish on its own.
      if (!shared_->handlers.Stop(kDisconnectGrace)) {
        logger::Warnf("mqtt: a message handler was still running {} ms after disconnection; not waited for",
                      kDisconnectGrace.count());
      }
    });
  }

 private:
  std::unique_ptr<mqtt::async_client> client_;
  std::shared_ptr<Shared> shared_;
  std::once_flag closed_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::size_t f = 0, t = 0;
  for (;;) {
    std::size_t fe = filter.find('/', f);
    std::string_view level = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (level == "#") return true;
    std::size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (level != "+" && level != tlevel) return false;
    bool f_end = fe == std::string_view::npos;
    bool t_end = te == std::string_view::npos;
    if (f_end && t_end) return true;
    if (f_end) return false;
    if (t_end) {
      // Only a trailing "#" can match past the end of the topic.
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

errors::Result<Built<MQ>> NewMQTT(const config::MQTT& cfg) {
  auto fail = [](std::string_view cause) -> errors::Result<Built<MQ>> {
    return errors::Fail(errors::New(formatx::Sprintf("创建MQTT客户端错误: %+v", cause)));
  };
  try {
    // No client id (the broker assigns one) and no persistence.
    auto client = std::make_unique<mqtt::async_client>(cfg.DNS(), std::string(),
                                                       static_cast<mqtt::iclient_persistence*>(nullptr));
    auto shared = std::make_shared<Shared>();
    client->set_connection_lost_handler([](const std::string& cause) {
      logger::Fatalf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
    });
    client->set_message_callback([w = std::weak_ptr<Shared>(shared)](const mqtt::const_message_ptr& msg) {
      if (auto s = w.lock()) s->Deliver(msg);
    });
    auto opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .keep_alive_interval(60s)
                    .connect_timeout(20s)
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .automatic_reconnect(true)
                    .finalize();
    if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
    if (!cfg.Password.empty()) opts.set_password(cfg.Password);
    client->connect(opts)->wait();
    auto mq = std::make_shared<Mqtt>(std::move(client), std::move(shared));
    return Built<MQ>{mq, [mq] { mq->Close(); }};
  } catch (const mqtt::exception& e) {
    // The broker's refusal codes of a 3.1.1 CONNACK.
    static const char* const kRefused[] = {"",
                                           "unacceptable protocol version",
                                           "identifier rejected",
                                           "server unavailable",
                                           "bad user name or password",
                                           "not authorized"};
    int rc = e.get_return_code();
    if (rc >= 1 && rc <= 5) return fail(formatx::Sprintf("connection refused: %s", kRefused[rc]));
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace service::mq
