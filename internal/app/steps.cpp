#include <algorithm>
#include <chrono>

#include "internal/app/injector.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/client.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"

namespace tabfill::app {

InjectorSteps DefaultSteps() {
  InjectorSteps s;
  s.InitMongoDB = [](const config::Config& c) { return service::mongodb::NewMongoDB(c.Mongo); };
  s.InitRedisDB = [](const config::Config& c) { return service::redisdb::NewRedisDB(c.Redis); };
  s.InitZBCClient = [](const config::Config& c) {
    service::zeebe::ClientOptions options;
    options.retry_backoff = std::chrono::milliseconds(std::max<int64_t>(c.Zeebe.RetryBackOff, 0));
    options.keep_alive = std::chrono::milliseconds(std::clamp<int64_t>(c.Zeebe.KeepAlive, 0, 3'600'000));
    options.credentials = {c.Zeebe.ClientId, c.Zeebe.ClientSecret, c.Zeebe.AuthorizationServerUrl,
                           c.Zeebe.TokenAudience, c.Zeebe.TokenScope};
    return service::zeebe::NewZeebe(c.Zeebe.GatewayAddress, c.Zeebe.UsePlaintextConnection, std::move(options));
  };
  s.InitMQ = [](const config::Config& c) { return service::mq::NewMQ(c.MQ, c.MQTT, c.RabbitMQ); };
  s.InitAPIClient = InitAPIClient;
  s.MakeTabfill = MakeTabfill;
  s.MakeWorker = MakeWorker;
  s.JobHandler = OpenJobWorker;
  s.StartOperations = StartOperations;
  return s;
}

}  // namespace tabfill::app
