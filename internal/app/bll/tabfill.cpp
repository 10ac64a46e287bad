/*
 * Runs the job worker and ties each job to the business step. JobHandler prepares the script
 * engine and opens the worker; its callback passes a job to handleJob, where RunJob receives
 * NewHandler as the factory for the step that ends in AddTableRecord. The mutex guards worker_
 * alone.
 */
#include "internal/app/bll/tabfill.h"

#include "internal/app/bll/b_tabfill.h"
#include "service/flow/script.h"
#include "service/logger/logger.h"

namespace tabfill::bll {

void Tabfill::JobHandler(service::zeebe::WorkerOptions options) {
  // The script engine starts before any handler thread can run a script.
  if (auto st = service::flow::ApplyScriptLimitsFromEnv(); !st) service::logger::Errorf("{}", st.error().Message());
  if (auto st = service::flow::InitScripts(); !st) service::logger::Errorf("{}", st.error().Message());
  // The object must be owned by a shared_ptr, or this stays empty and jobs are dropped at the
  // lock. A strong capture could let worker and object keep each other alive.
  std::weak_ptr<Tabfill> self = weak_from_this();
  auto handler = [self](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
    if (auto t = self.lock()) t->handleJob(client, job);
  };
  auto worker = TabfillModel->ZBClient->NewJobWorker(kJobType, std::move(handler), std::move(options));
  std::lock_guard lk(mu_);
  worker_ = std::move(worker);
}

void Tabfill::CloseWorker() {
  std::shared_ptr<service::zeebe::JobWorker> worker;
  {
    std::lock_guard lk(mu_);
    worker = std::move(worker_);
  }
  // Close runs outside the lock so that Worker() is not held up; a second call finds null and does
  // nothing.
  if (worker) worker->Close();
}

std::shared_ptr<service::zeebe::JobWorker> Tabfill::Worker() {
  std::lock_guard lk(mu_);
  return worker_;
}

void Tabfill::handleJob(service::zeebe::JobClient& client, const service::zeebe::Job& job) {
  service::flow::RunJob(client, job, APIClient, Journal,
                        [this](const service::Context& job_ctx, service::flow::journal::JobJournal& journal) {
                          return NewHandler(job_ctx, &journal);
                        });
}

service::flow::Handler Tabfill::NewHandler(const service::Context& job_ctx,
                                           service::flow::journal::JobJournal* journal) {
  // Captures this and the raw journal pointer, so it must not outlive either.
  return [this, job_ctx, journal](const std::string& project, const service::Document& settings) {
    RecordPorts ports{*Worksheets, *Records};
    return AddTableRecord(job_ctx, ports, project, settings, journal);
  };
}

}  // namespace tabfill::bll
