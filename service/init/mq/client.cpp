/*
 * Chooses the broker behind the MQ interface, puts the exchange and queue names that the AMQP side
 * reads into the context, and splits and joins topics for both brokers.
 */
#include "service/init/mq/client.h"
#include "service/util/ascii/ascii.h"

#include <algorithm>
#include <cctype>

#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"

namespace service::mq {

Context WithExchange(const Context& ctx, std::string exchange) {
  return ctx.WithValue(std::string(kContextExchange), std::move(exchange));
}

Context WithQueue(const Context& ctx, std::string queue) {
  return ctx.WithValue(std::string(kContextQueue), std::move(queue));
}

errors::Result<Built<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit) {
  if (ascii::Upper(mq.MQType) == "RABBIT") return NewRabbit(rabbit);
  return NewMQTT(mqtt);
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  std::size_t start = 0;
  // Stops one part short of n, leaving room for the rest: "a/b/c" with n = 2 cuts off "a", then
  // "b/c" stays whole.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // Runs even when nothing is left, so "a/" yields "a" and "", and an empty text yields one empty
  // part.
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace service::mq
