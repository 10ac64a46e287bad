#pragma once
// The message queue: one interface over an MQTT broker and a RabbitMQ broker (AMQP 0-9-1).
//
//   auto r = service::mq::NewMQ(cfg.MQ, cfg.MQTT, cfg.RabbitMQ);
//   if (!r) { /* "创建MQTT客户端错误: ..." or "创建AMQP客户端错误: ..." */ }
//   auto ctx = mq::WithExchange(mq::WithQueue(Context::Background(), "q1"), "events");
//   r->client->Consume(ctx, {"device", "+", "state"}, -1, handler);   // MQTT: device/+/state
//   r->client->Publish(ctx, {"device", "7", "state"}, "on");
//   r->release();                                                     // once, at shutdown
//
// Topics are lists of parts: MQTT joins them with "/", AMQP routing keys with ".". The handler gets
// the full topic of a message, that topic split again with the consumer's limit (see SplitN) and
// the payload bytes. MQTT handlers run on a small pool of threads, so one subscription's handler may
// run for several messages at once and in any order. Each AMQP consumer has one reader thread that
// calls its handler for one delivery at a time in arrival order.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/built.h"

namespace service::mq {

// Full topic (MQTT topic name or AMQP routing key), its parts, payload bytes.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  // MQTT: QoS 0, not retained, waits until the client has sent it. AMQP: to the exchange named by
  // the context value "exchange", content type "text/plain", transient. The MQTT operations take no
  // time from the context: each waits for the client's outcome up to an internal bound (30 s), so a
  // publish the client has sent is never reported as failed.
  virtual errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                 std::string_view payload) = 0;
  // MQTT: subscribes (wildcards allowed) with QoS 0 and waits for the acknowledgement. AMQP: declares
  // the queue (context value "queue") and the topic exchange (context value "exchange"), binds them
  // with the routing key and consumes with automatic acknowledgement. The subscription stays active
  // until UnSubscription or the connection ends.
  virtual errors::Status Consume(const Context& ctx, const std::vector<std::string>& topic, int split_n,
                                 Handler handler) = 0;
  // Ends the subscription of the topic: once it returns, its handler is not called again (except when
  // it is called from that handler itself, whose later calls are not waited for).
  virtual errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) = 0;
};

// Context keys the AMQP side reads; the values are texts (std::string or const char*).
inline constexpr std::string_view kContextExchange = "exchange";
inline constexpr std::string_view kContextQueue = "queue";
Context WithExchange(const Context& ctx, std::string exchange);
Context WithQueue(const Context& ctx, std::string queue);

// The release action runs once at shutdown and does not wait for a stuck consumer: MQTT disconnects
// allowing 250 ms for work in progress (messages in flight, then running handlers); AMQP closes the
// connection waiting at most 250 ms for the broker and 250 ms for running handlers, and logs
// "rabbitmq close error: %s" when the close fails. A handler still running then is left to finish on
// its own and is handed nothing more.
//
// MQType "RABBIT" (any case) selects RabbitMQ; anything else MQTT. The connection is made and proved
// here; failures read "创建MQTT客户端错误: %+v" / "创建AMQP客户端错误: %+v" and leave nothing open.
errors::Result<Built<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit);

// Splits like a limit-aware split: n > 0 gives at most n parts (the last holds the rest), n == 0 an
// empty list, n < 0 all parts.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace service::mq
