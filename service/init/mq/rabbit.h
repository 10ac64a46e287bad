#pragma once
// RabbitMQ side of the message queue (rabbitmq-c). Built only through NewMQ.
//
// A rabbitmq-c connection is not thread-safe, so the connection has exactly one owner at a time: a
// lock that every use of it takes. Publishes, consumer starts and cancels run on the caller's thread
// under it; a background I/O thread waits for the socket without it and takes it to read deliveries,
// heartbeats and the broker's closes, handing deliveries to each consumer's reader thread. Publishes
// to one exchange share one channel (a missing exchange is reported on the first publish to it);
// each consumer has a channel of its own that is closed again when the consumer is cancelled.
#include "service/init/mq/client.h"

namespace service::mq {

// Connects with the section's parts (host, port, user, password, vhost; an empty vhost is "/"),
// heartbeat 10 s, locale "en_US".
errors::Result<Built<MQ>> NewRabbit(const config::RabbitMQ& cfg);

}  // namespace service::mq
