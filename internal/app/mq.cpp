/*
 * Opens the message-queue client from its three configuration sections and pairs it with the
 * function that releases it.
 */
#include "internal/app/injector.h"
#include "service/init/mq/client.h"

namespace tabfill::app {

service::errors::Result<Built<service::mq::MQ>> InitMQ(const config::Config& c) {
  auto r = service::mq::NewMQ(c.MQ, c.MQTT, c.RabbitMQ);
  if (r.Err) return service::errors::Fail(*r.Err);
  return Built<service::mq::MQ>{r.MQ, r.Release};
}

}  // namespace tabfill::app
