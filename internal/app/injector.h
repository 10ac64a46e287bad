#pragma once
// The object graph built at start-up and the steps that build it.
#include <functional>
#include <memory>
#include <string>

#include "internal/app/config/config.h"
#include "service/errors/errors.h"
#include "service/init/built.h"

namespace service::mongodb {
class Client;
}
namespace service::redisdb {
class Client;
}
namespace service::zeebe {
class Client;
}
namespace service::mq {
class MQ;
}
namespace service::api {
class Client;
}
namespace service::config {
struct Zeebe;
}
namespace service::zeebe {
struct WorkerOptions;
}
namespace service::config {
struct Journal;
}
namespace service::flow::journal {
struct Settings;
}
namespace service::flow {
class Worker;
struct ScriptSettings;
}  // namespace service::flow
namespace service::config {
struct Script;
}
namespace tabfill::bll {
class Tabfill;
}

namespace tabfill::app {

// The shapes every outside client's constructor returns.
using service::Built;
using service::Release;

// The clients BuildInjector made, in the order they were made.
struct Clients {
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
};

struct Injector {
  std::shared_ptr<bll::Tabfill> TabfillBll;
  // The job worker the business object registers its job type with (null: none was made).
  std::shared_ptr<service::flow::Worker> Jobs;
  // What /readyz pings.
  std::shared_ptr<service::redisdb::Client> RedisDB;
};

// The operator's endpoint and the service manager's notices, started before the clients are built.
struct Operations {
  std::function<void(const Injector&)> Ready;  // start-up has finished
  std::function<void()> Stopping;              // the stop begins
  Release release;                             // closes the endpoint
};

// One function per step. Tests replace them to make any step fail; the real ones are DefaultSteps().
struct InjectorSteps {
  std::function<service::errors::Result<Built<service::mongodb::Client>>(const config::Config&)> InitMongoDB;
  std::function<service::errors::Result<Built<service::redisdb::Client>>(const config::Config&)> InitRedisDB;
  std::function<service::errors::Result<Built<service::zeebe::Client>>(const config::Config&)> InitZBCClient;
  std::function<service::errors::Result<Built<service::mq::MQ>>(const config::Config&)> InitMQ;
  // Uses the key-value client of InitRedisDB; has no release action.
  std::function<service::errors::Result<std::shared_ptr<service::api::Client>>(
      const config::Config&, const std::shared_ptr<service::redisdb::Client>&)>
      InitAPIClient;
  // Makes model::Tabfill (DB, RedisDB, ZBClient) and bll::Tabfill (TabfillModel, Mq, APIClient); its
  // release (may be empty) runs after the gateway client's and before the key-value store's.
  std::function<service::errors::Result<Built<bll::Tabfill>>(const config::Config&, const Clients&)> MakeTabfill;
  // Optional: makes the job worker on the gateway client; its release (closing it) runs where
  // MakeTabfill's does.
  std::function<service::errors::Result<Built<service::flow::Worker>>(const config::Config&, const Clients&)>
      MakeWorker;
  // Registers the business object's job type with the worker and opens it; returns once it is open.
  std::function<void(const Injector&)> JobHandler;
  // Optional: the metrics and health endpoint (when configured) and readiness notices.
  std::function<service::errors::Result<Operations>(const config::Config&)> StartOperations;
};

// The steps that build the real clients: the client constructors themselves, each given its section
// of the configuration, then InitAPIClient and MakeTabfill.
InjectorSteps DefaultSteps();
// The steps Init uses (none until set: the entry sets DefaultSteps(), tests their own).
void SetInjectorSteps(InjectorSteps steps);
// A copy, taken under the lock that SetInjectorSteps holds.
InjectorSteps CurrentSteps();

// The real steps after the clients.
service::errors::Result<std::shared_ptr<service::api::Client>> InitAPIClient(
    const config::Config& c, const std::shared_ptr<service::redisdb::Client>& redis);
service::errors::Result<Built<bll::Tabfill>> MakeTabfill(const config::Config& c, const Clients& clients);
service::errors::Result<Built<service::flow::Worker>> MakeWorker(const config::Config& c, const Clients& clients);
void OpenJobWorker(const Injector& injector);
service::errors::Result<Operations> StartOperations(const config::Config& c);
// The job journal from its section over the key-value store (TTL 0: off), with its remover; the
// namespace defaults to the gateway's address as the worker reaches it.
service::flow::journal::Settings JournalFrom(const service::config::Journal& j, const service::config::Zeebe& z,
                                             const std::shared_ptr<service::redisdb::Client>& redis);
// The worker's sizing from the Zeebe section (zero keeps each standard value).
service::zeebe::WorkerOptions WorkerOptionsFrom(const service::config::Zeebe& z);
// The script engine's limits from the Script section (0 keeps the default).
service::flow::ScriptSettings ScriptSettingsFrom(const service::config::Script& s);

struct BuildResult {
  Injector injector;
  Release release;  // runs the message queue's, gateway's, key-value store's and document store's releases
};

// Builds the clients in order: document store, key-value store, workflow gateway, message queue,
// platform API; then the business object. When a step fails, the releases obtained so far run newest
// first and the step's error is returned unchanged.
service::errors::Result<BuildResult> BuildInjector(const InjectorSteps& steps, const config::Config& c);

}  // namespace tabfill::app
