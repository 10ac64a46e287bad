#pragma once
// RabbitMQ side of the message queue (rabbitmq-c). Built only through NewMQ.
//
// A rabbitmq-c connection is not thread-safe, so one I/O thread owns the socket: publishes, consumer
// starts and cancels from any thread are handed to it and wait for its answer; deliveries it reads
// go to the consumer's own reader thread. Publishes to one exchange share one channel of the I/O
// thread (a missing exchange is reported on the first publish to it); each consumer has a channel of
// its own that is closed again when the consumer is cancelled.
#include "service/init/mq/client.h"

namespace service::mq {

// Connects with the section's parts (host, port, user, password, vhost; an empty vhost is "/"),
// heartbeat 10 s, locale "en_US".
NewMQResult NewRabbit(const config::RabbitMQ& cfg);

}  // namespace service::mq
