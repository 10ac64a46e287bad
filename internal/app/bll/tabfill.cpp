/*
 * Connects the job worker to the business step. The registered entry passes a job to handleJob,
 * which lets RunJob drive it with the handler from NewHandler, and that handler calls
 * AddTableRecord.
 */
#include "internal/app/bll/tabfill.h"

#include "internal/app/bll/b_tabfill.h"

namespace tabfill::bll {

service::errors::Status Tabfill::JobHandler(service::flow::Worker& worker) {
  // Weak, so the worker's entry does not keep this object alive; a job that arrives after it is
  // gone is ignored. A shared_ptr must own the object before this call.
  std::weak_ptr<Tabfill> self = weak_from_this();
  service::flow::JobType type;
  type.type = kJobType;
  type.journal = Journal;
  type.entry = [self](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
    if (auto t = self.lock()) t->handleJob(client, job);
  };
  return worker.Register(std::move(type));
}

void Tabfill::handleJob(service::zeebe::JobClient& client, const service::zeebe::Job& job) {
  service::flow::RunJob(client, job, APIClient, Journal,
                        [this](const service::Context& job_ctx, service::flow::journal::JobJournal& journal) {
                          return NewHandler(job_ctx, &journal);
                        });
}

service::flow::Handler Tabfill::NewHandler(const service::Context& job_ctx,
                                           service::flow::journal::JobJournal* journal) {
  // Holds plain pointers to this object and the journal, so it must not outlive either.
  return [this, job_ctx, journal](const std::string& project, const service::Document& settings) {
    RecordPorts ports{*Worksheets, *Records};
    return AddTableRecord(job_ctx, ports, project, settings, journal);
  };
}

}  // namespace tabfill::bll
