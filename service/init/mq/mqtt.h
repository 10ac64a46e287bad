#pragma once
// MQTT side of the message queue (Eclipse Paho C++). Built only through NewMQ.
#include <string_view>

#include "service/init/mq/client.h"

namespace service::mq {

errors::Result<Built<MQ>> NewMQTT(const config::MQTT& cfg);

// MQTT topic filter matching: "+" one level, "#" the rest (also the parent level itself); topics
// starting with "$" are not matched by a filter that starts with a wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace service::mq
