#pragma once
// The business object: holds the shared clients and registers "tabfillTableRecord" with the job worker.
#include <memory>

#include "internal/app/bll/record_store.h"
#include "internal/app/bll/worksheets.h"
#include "internal/app/model/model/model.h"
#include "service/api/api.h"
#include "service/flow/job/flow.h"
#include "service/flow/job/worker.h"
#include "service/init/zeebe/zeebe.h"

namespace service::mq {
class MQ;
}

namespace tabfill::bll {

inline constexpr const char* kJobType = "tabfillTableRecord";

class Tabfill : public std::enable_shared_from_this<Tabfill> {
 public:
  std::shared_ptr<model::Tabfill> TabfillModel;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;  // the envelope's reference lookups
  // What the business step reads column maps through and stores records in.
  std::shared_ptr<WorksheetDefinitions> Worksheets;
  std::shared_ptr<RecordStore> Records;
  // Where a job notes its record's identity and result, so that a job handed out again is not stored
  // twice (no journal: off).
  service::flow::journal::Settings Journal;

  // Registers the job type with the worker, each job handled by handleJob; the worker opens and
  // closes it.
  service::errors::Status JobHandler(service::flow::Worker& worker);

  // One job on a handler thread.
  void handleJob(service::zeebe::JobClient& client, const service::zeebe::Job& job);
  // The business step of one job, bound to its context and its journal (null: none).
  service::flow::Handler NewHandler(const service::Context& job_ctx,
                                    service::flow::journal::JobJournal* journal = nullptr);
};

}  // namespace tabfill::bll
