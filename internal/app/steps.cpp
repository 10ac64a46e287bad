/*
 * Turns sections of the configuration into the constructor calls of the outside clients and lists
 * the start-up steps in the order they run. BuildInjector calls each step with the configuration
 * and the Clients filled so far, so a step must stand after the ones whose clients it reads. The
 * list also places the releases of its last two steps.
 */
#include <algorithm>
#include <chrono>

#include "internal/app/injector.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/client.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"

namespace tabfill::app {

service::errors::Result<Built<service::mongodb::Client>> InitMongoDB(const config::Config& c) {
  return service::mongodb::NewMongoDB(c.Mongo);
}

service::errors::Result<Built<service::redisdb::Client>> InitRedisDB(const config::Config& c) {
  return service::redisdb::NewRedisDB(c.Redis);
}

service::errors::Result<Built<service::zeebe::Client>> InitZBCClient(const config::Config& c) {
  service::zeebe::ClientOptions options;
  options.retry_backoff = std::chrono::milliseconds(std::max<int64_t>(c.Zeebe.RetryBackOff, 0));
  // Kept between 0 and one hour, in milliseconds: 5,000,000 becomes 3,600,000 and -1 becomes 0.
  options.keep_alive = std::chrono::milliseconds(std::clamp<int64_t>(c.Zeebe.KeepAlive, 0, 3'600'000));
  options.credentials = {c.Zeebe.ClientId, c.Zeebe.ClientSecret, c.Zeebe.AuthorizationServerUrl, c.Zeebe.TokenAudience,
                         c.Zeebe.TokenScope};
  return service::zeebe::NewZeebe(c.Zeebe.GatewayAddress, c.Zeebe.UsePlaintextConnection, std::move(options));
}

service::errors::Result<Built<service::mq::MQ>> InitMQ(const config::Config& c) {
  return service::mq::NewMQ(c.MQ, c.MQTT, c.RabbitMQ);
}

InjectorSteps DefaultSteps() {
  InjectorSteps s;
  s.start_operations = StartOperations;
  // If every step but InitAPIClient hands back a release, they run as InitMQ, InitZBCClient,
  // MakeWorker, MakeTabfill, InitRedisDB, InitMongoDB: the last two steps share place 1 with
  // InitRedisDB, and among equal places the one built later goes first.
  s.steps = {
      {"InitMongoDB", Builds(&Clients::DB, InitMongoDB)},
      {"InitRedisDB", Builds(&Clients::RedisDB, InitRedisDB)},
      {"InitZBCClient", Builds(&Clients::ZBClient, InitZBCClient)},
      {"InitMQ", Builds(&Clients::Mq, InitMQ)},
      {"InitAPIClient", Builds(&Clients::APIClient, InitAPIClient)},
      // What the business object keeps for the key-value store goes out once the worker's jobs have
      // ended, before the key-value store closes.
      {"MakeTabfill", Builds(&Clients::TabfillBll, MakeTabfill), "InitRedisDB"},
      // Closed after the gateway's release, before what the business object keeps goes out.
      {"MakeWorker", Builds(&Clients::Jobs, MakeWorker), "InitRedisDB"},
  };
  s.JobHandler = OpenJobWorker;
  return s;
}

}  // namespace tabfill::app
