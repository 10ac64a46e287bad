#include "service/config/config.h"

#include "service/util/formatx/sprintf.h"

namespace service::config {

std::string MQTT::DNS() const { return formatx::Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQ::DNS() const {
  return formatx::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

std::string MySQL::DSN() const {
  return formatx::Sprintf("%s:%s@tcp(%s:%d)/%s?%s", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return formatx::Sprintf("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", Host, Port, User, DBName,
                          Password, SSLMode);
}

}  // namespace service::config
