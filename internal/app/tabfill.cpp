// The wiring's last steps: the data-access object and the business object built on the clients, and
// the job worker opened on the gateway.
#include <algorithm>

#include "internal/app/bll/tabfill.h"
#include "internal/app/injector.h"
#include "internal/app/model/model/model.h"
#include "service/flow/job/worker.h"
#include "service/flow/journal/remover.h"
#include "service/logger/logger.h"
#include "service/util/ascii/ascii.h"

namespace tabfill::app {

service::errors::Result<Built<bll::Tabfill>> MakeTabfill(const config::Config& c, const Clients& clients) {
  auto model = std::make_shared<model::Tabfill>();
  model->DB = clients.DB;
  model->RedisDB = clients.RedisDB;
  model->ZBClient = clients.ZBClient;
  auto business = std::make_shared<bll::Tabfill>();
  business->TabfillModel = std::move(model);
  business->Mq = clients.Mq;
  business->APIClient = clients.APIClient;
  business->Worksheets = std::make_shared<bll::CachedWorksheets>(clients.RedisDB, clients.DB);
  business->Records = std::make_shared<bll::APIRecordStore>(clients.APIClient);
  business->Journal = JournalFrom(c.Journal, c.Zeebe, clients.RedisDB);
  Release release;
  // The journal's queued removals are sent once the worker's jobs have ended (the worker closes it
  // too; this covers a worker that was never made).
  if (auto remover = business->Journal.remover) release = [remover] { remover->Close(); };
  return Built<bll::Tabfill>{std::move(business), std::move(release)};
}

service::errors::Result<Built<service::flow::Worker>> MakeWorker(const config::Config& c, const Clients& clients) {
  if (!clients.ZBClient) return Built<service::flow::Worker>{};
  auto worker = std::make_shared<service::flow::Worker>(clients.ZBClient, clients.APIClient, WorkerOptionsFrom(c.Zeebe),
                                                        ScriptSettingsFrom(c.Script));
  std::weak_ptr<service::flow::Worker> w = worker;
  return Built<service::flow::Worker>{std::move(worker), [w] {
                                        if (auto open = w.lock()) open->Close();
                                      }};
}

void OpenJobWorker(const Injector& injector) {
  if (!injector.TabfillBll || !injector.Jobs) return;
  if (auto st = injector.TabfillBll->JobHandler(*injector.Jobs); !st) {
    service::logger::Errorf("{}", st.error().Message());
  }
  if (auto st = injector.Jobs->Open(); !st) service::logger::Errorf("{}", st.error().Message());
}

service::flow::ScriptSettings ScriptSettingsFrom(const service::config::Script& script) {
  // The decode has put values out of range back to 0 (the default).
  service::flow::ScriptSettings out;
  if (script.TimeLimitMs > 0) out.time_limit = std::chrono::milliseconds(script.TimeLimitMs);
  if (script.HeapLimitMB > 0) out.heap_limit_bytes = static_cast<std::size_t>(script.HeapLimitMB) << 20;
  out.interpret_only = script.InterpretOnly;
  return out;
}

service::flow::journal::Settings JournalFrom(const service::config::Journal& j, const service::config::Zeebe& z,
                                             const std::shared_ptr<service::redisdb::Client>& redis) {
  namespace journal = service::flow::journal;
  static_assert(journal::kDefaultTTL.count() == service::config::kJournalDefaultTTLSeconds);
  journal::Settings out;
  // The decode keeps TTL within 0 to a year.
  if (j.TTL && *j.TTL >= 0) out.ttl = std::chrono::seconds(*j.TTL);
  if (out.ttl.count() <= 0 || !redis) return out;
  // A job comes back after its lock and the retry back-off; an entry gone by then does not stop a
  // second store.
  const auto lock = std::chrono::ceil<std::chrono::seconds>(service::zeebe::WorkerOptions{}.timeout);
  const auto back_off =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(std::max<int64_t>(z.RetryBackOff, 0)));
  if (out.ttl < lock + back_off) {
    service::logger::Warnf(
        "Journal.TTL: {} s is shorter than the job lock ({} s) plus the retry back-off ({} s): a job handed out "
        "again after its entry expired may store its record a second time",
        out.ttl.count(), lock.count(), back_off.count());
  }
  if (!j.Namespace.empty()) {
    out.ns = j.Namespace;
  } else if (auto gw = service::zeebe::ResolveSettings(z.GatewayAddress, z.UsePlaintextConnection);
             gw && !gw->address.empty()) {
    out.ns = service::ascii::Lower(gw->address);
  }
  if (!journal::ValidNamespace(out.ns)) {
    service::logger::Errorf(
        "Journal.Namespace: \"{}\" is not 1 to 200 printable characters without blanks (\"default\" is used)", out.ns);
    out.ns = "default";
  }
  out.journal = std::make_shared<journal::RedisJournal>(redis);
  out.remover = std::make_shared<journal::Remover>(out.journal);
  return out;
}

service::zeebe::WorkerOptions WorkerOptionsFrom(const service::config::Zeebe& z) {
  service::zeebe::WorkerOptions o;
  if (z.MaxJobsActive > 0) o.max_jobs_active = static_cast<int>(std::min<int64_t>(z.MaxJobsActive, 100000));
  if (z.HandlerThreads > 0) o.concurrency = static_cast<int>(std::min<int64_t>(z.HandlerThreads, 1024));
  o.stream = z.StreamEnabled;
  if (z.RequestTimeout > 0) {
    o.request_timeout = std::chrono::milliseconds(z.RequestTimeout);
    // The client gives up on an activation this long after the gateway's own limit.
    o.rpc_timeout = o.request_timeout + service::zeebe::kLongPollMargin;
  }
  return o;
}

}  // namespace tabfill::app
