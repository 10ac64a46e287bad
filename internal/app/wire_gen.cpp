#include <mutex>
#include <vector>

#include "internal/app/injector.h"

namespace tabfill::app {

namespace {

std::mutex g_steps_mu;
InjectorSteps& Steps() {
  static InjectorSteps* s = new InjectorSteps();  // main sets DefaultSteps()
  return *s;
}

// Runs the releases newest first, each once.
Release Chain(std::vector<Release> releases) {
  auto done = std::make_shared<std::once_flag>();
  return [releases = std::move(releases), done] {
    std::call_once(*done, [&] {
      for (auto it = releases.rbegin(); it != releases.rend(); ++it)
        if (*it) (*it)();
    });
  };
}

}  // namespace

void SetInjectorSteps(InjectorSteps steps) {
  std::lock_guard lk(g_steps_mu);
  Steps() = std::move(steps);
}

InjectorSteps CurrentSteps() {
  std::lock_guard lk(g_steps_mu);
  return Steps();
}

service::errors::Result<BuildResult> BuildInjector(const InjectorSteps& steps, const config::Config& c) {
  if (!steps.InitMongoDB || !steps.InitRedisDB || !steps.InitZBCClient || !steps.InitMQ || !steps.InitAPIClient ||
      !steps.MakeTabfill) {
    return service::errors::Fail("start-up steps are not set");
  }
  std::vector<Release> releases;
  auto fail = [&](service::errors::Error e) -> service::errors::Result<BuildResult> {
    Chain(std::move(releases))();
    return service::errors::Fail(std::move(e));
  };
  Clients clients;

  auto mongo = steps.InitMongoDB(c);
  if (!mongo) return fail(mongo.error());
  clients.DB = mongo->client;
  releases.push_back(mongo->release);

  auto redis = steps.InitRedisDB(c);
  if (!redis) return fail(redis.error());
  clients.RedisDB = redis->client;
  releases.push_back(redis->release);
  // What runs after the gateway's release (the worker closed) and before the key-value store's.
  const size_t before_redis_release = releases.size();

  auto zb = steps.InitZBCClient(c);
  if (!zb) return fail(zb.error());
  clients.ZBClient = zb->client;
  releases.push_back(zb->release);

  auto mq = steps.InitMQ(c);
  if (!mq) return fail(mq.error());
  clients.Mq = mq->client;
  releases.push_back(mq->release);

  auto api = steps.InitAPIClient(c, clients.RedisDB);
  if (!api) return fail(api.error());
  clients.APIClient = *api;

  auto bll = steps.MakeTabfill(c, clients);
  if (!bll) return fail(bll.error());
  // What the business object keeps for the key-value store goes out once the worker's jobs have ended.
  size_t worker_release_at = before_redis_release;
  if (bll->release) {
    releases.insert(releases.begin() + static_cast<std::ptrdiff_t>(before_redis_release), bll->release);
    ++worker_release_at;
  }

  BuildResult out;
  if (steps.MakeWorker) {
    auto worker = steps.MakeWorker(c, clients);
    if (!worker) return fail(worker.error());
    // Closed after the gateway's release, before what the business object keeps goes out.
    if (worker->release) {
      releases.insert(releases.begin() + static_cast<std::ptrdiff_t>(worker_release_at), worker->release);
    }
    out.injector.Jobs = worker->client;
  }
  out.injector.TabfillBll = bll->client;
  out.injector.RedisDB = clients.RedisDB;
  out.release = Chain(std::move(releases));
  return out;
}

}  // namespace tabfill::app
