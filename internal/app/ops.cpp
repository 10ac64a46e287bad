// The operator's view: the metrics and health endpoint, and the service manager's notices.
#include <mutex>

#include "internal/app/injector.h"
#include "service/flow/job/worker.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/server.h"
#include "service/systemd/notify.h"

namespace tabfill::app {

namespace {

// What /readyz reads once start-up has built the clients.
struct Probes {
  // Guards `redis`: the ready notice writes it while the endpoint may already be answering
  // kv_ping.
  std::mutex mu;
  // Weak, so the endpoint does not keep the client alive; empty until start-up has finished, which
  // makes kv_ping report false until then.
  std::weak_ptr<service::redisdb::Client> redis;
};

// Gives 0 once the worker is gone or when none was made, so the metric callbacks may outlive it.
std::vector<service::metrics::Sample> WorkerSample(const std::weak_ptr<service::flow::Worker>& w, bool queued) {
  auto worker = w.lock();
  double v = worker ? (queued ? worker->Queued() : worker->InHand()) : 0;
  return {service::metrics::Sample{{}, v}};
}

}  // namespace

service::errors::Result<Operations> StartOperations(const config::Config& c) {
  Operations ops;
  auto probes = std::make_shared<Probes>();
  std::shared_ptr<service::metrics::Server> server;
  // Without an address there is no endpoint and `server` stays null; the readiness and stop
  // notices below are still sent.
  if (!c.Metrics.Address.empty()) {
    service::metrics::Enable(true);
    service::metrics::ServerOptions options;
    options.address = c.Metrics.Address;
    options.kv_ping = [probes] {
      // The lock covers only the copy of the pointer, so a slow ping does not hold up the ready
      // notice; the local copy keeps the client alive until the ping returns.
      std::shared_ptr<service::redisdb::Client> redis;
      {
        std::lock_guard lk(probes->mu);
        redis = probes->redis.lock();
      }
      if (!redis) return false;
      auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(1));
      return redis->Ping(ctx).has_value();
    };
    auto started = service::metrics::Server::Start(std::move(options));
    if (!started) return service::errors::Fail(started.error());
    server = std::move(*started);
    service::logger::Infof("metrics endpoint on {} (port {})", c.Metrics.Address, server->Port());
  }
  ops.ready = [probes, server](const Injector& injector) {
    if (server && injector.TabfillBll) {
      {
        std::lock_guard lk(probes->mu);
        probes->redis = injector.RedisDB;
      }
      std::weak_ptr<service::flow::Worker> worker = injector.Jobs;
      auto& r = service::metrics::Default();
      r.AddCallback("tabfill_jobs_in_hand", "Jobs queued or being handled.", service::metrics::Type::kGauge,
                    [worker] { return WorkerSample(worker, false); });
      r.AddCallback("tabfill_jobs_queued", "Jobs waiting for a handler thread.", service::metrics::Type::kGauge,
                    [worker] { return WorkerSample(worker, true); });
    }
    if (injector.TabfillBll) {
      // The watchdog is fed only while the job poll loop goes round.
      std::weak_ptr<service::flow::Worker> polled = injector.Jobs;
      // A worker that is gone or was never made counts as not alive. The weak pointer keeps this
      // callback from holding the worker once its owners have dropped it.
      service::systemd::SetLiveness([polled](std::chrono::milliseconds within) {
        auto worker = polled.lock();
        return worker && worker->PollLoopAlive(within);
      });
    }
    // Set before the service manager is told, so the metrics side already counts as started when
    // the notice goes out.
    service::metrics::SetStarted(true);
    service::systemd::NotifyReady();
  };
  ops.stopping = [] {
    service::metrics::SetStarted(false);
    service::systemd::NotifyStopping();
  };
  ops.release = [server] {
    if (server) server->Stop();
  };
  return ops;
}

}  // namespace tabfill::app
