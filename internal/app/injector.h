#pragma once
// The object graph built at start-up and the steps that build it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// What BuildInjector made, in the order it was made: each step sets its own field.
struct Clients {
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  std::shared_ptr<bll::Tabfill> TabfillBll;
  std::shared_ptr<service::flow::Worker> Jobs;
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
  std::function<void(const Injector&)> ready;  // start-up has finished
  std::function<void()> stopping;              // the stop begins
  Release release;                             // closes the endpoint
};

// What a step does: builds its client from the configuration and what the earlier steps made, stores
// it in its field of Clients and returns its release action (empty: none).
using StepFunction = std::function<service::errors::Result<Release>(const config::Config&, Clients&)>;

struct InjectorStep {
  std::string name;
  StepFunction build;
  // Empty: the release runs before the releases of every earlier step. Else the name of an earlier
  // step: the release runs after the releases of every step made after that one and of the steps
  // placed there before it, and before that step's own.
  std::string release_before = {};
};

// The step function of a constructor of Built<T>, called with the configuration (and with the clients
// made so far, when it takes them): the client goes into `field`.
template <typename T, typename Make>
StepFunction Builds(std::shared_ptr<T> Clients::*field, Make make) {
  return
      [field, make = std::move(make)](const config::Config& c, Clients& clients) -> service::errors::Result<Release> {
        service::errors::Result<Built<T>> built = [&]() -> service::errors::Result<Built<T>> {
          if constexpr (std::is_invocable_v<const Make&, const config::Config&, const Clients&>) {
            return make(c, std::as_const(clients));
          } else {
            return make(c);
          }
        }();
        if (!built) return service::errors::Fail(std::move(built).error());
        clients.*field = std::move(built->client);
        return std::move(built->release);
      };
}

// What Init runs around the configuration and the logger. Tests hand in their own (SetSteps) to make
// any step fail; the real ones are DefaultSteps().
struct InjectorSteps {
  // Optional: the metrics and health endpoint (when configured) and readiness notices.
  std::function<service::errors::Result<Operations>(const config::Config&)> start_operations;
  // The clients and objects BuildInjector makes, in this order.
  std::vector<InjectorStep> steps;
  // Optional: registers the job types with the worker and opens it; returns once it is open.
  std::function<void(const Injector&)> JobHandler;

  // Gives the step of that name another function, keeping its place and its release's place; false
  // when there is no such step.
  bool Replace(std::string_view name, StepFunction build);
};

// The real steps, in order: InitMongoDB, InitRedisDB, InitZBCClient, InitMQ, InitAPIClient, then
// MakeTabfill and MakeWorker, whose releases run after the gateway client's and before the key-value
// store's (the worker closes first).
InjectorSteps DefaultSteps();

// The client constructors, each given its section of the configuration.
service::errors::Result<Built<service::mongodb::Client>> InitMongoDB(const config::Config& c);
service::errors::Result<Built<service::redisdb::Client>> InitRedisDB(const config::Config& c);
service::errors::Result<Built<service::zeebe::Client>> InitZBCClient(const config::Config& c);
service::errors::Result<Built<service::mq::MQ>> InitMQ(const config::Config& c);
// Reads its tokens through the key-value client of InitRedisDB (none: no tokens); no release action.
service::errors::Result<Built<service::api::Client>> InitAPIClient(const config::Config& c, const Clients& clients);
// model::Tabfill (DB, RedisDB, ZBClient) and bll::Tabfill (TabfillModel, Mq, APIClient); the release
// (may be empty) sends the journal's queued removals.
service::errors::Result<Built<bll::Tabfill>> MakeTabfill(const config::Config& c, const Clients& clients);
// The job worker on the gateway client (none without one); the release closes it.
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
  Release release;  // runs the releases of the steps, each in its place
};

// Runs the steps in order (the real ones: document store, key-value store, workflow gateway, message
// queue, platform API, the business object, the job worker). When a step fails, the releases obtained
// so far run, newest first in their places, and the step's error is returned unchanged.
service::errors::Result<BuildResult> BuildInjector(const InjectorSteps& steps, const config::Config& c);

}  // namespace tabfill::app
