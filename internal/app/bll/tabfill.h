#pragma once
// The business object: holds the shared clients and opens the job worker for "tabfillTableRecord".
#include <memory>
#include <mutex>

#include "internal/app/bll/record_store.h"
#include "internal/app/bll/worksheets.h"
#include "internal/app/model/model/model.h"
#include "service/api/api.h"
#include "service/flow/job/flow.h"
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

  // Opens the job worker on the gateway client and returns at once; the worker runs on its own
  // threads until it is closed (CloseWorker, or closing the gateway client).
  void JobHandler(service::zeebe::WorkerOptions options = {});
  // Stops activating and lets the jobs in hand finish; queued jobs are left to their activation timeout.
  void CloseWorker();
  // The worker JobHandler opened (none before).
  std::shared_ptr<service::zeebe::JobWorker> Worker();

  // One job on a handler thread.
  void handleJob(service::zeebe::JobClient& client, const service::zeebe::Job& job);
  // The business step of one job, bound to its context and its journal (null: none).
  service::flow::Handler NewHandler(const service::Context& job_ctx,
                                    service::flow::journal::JobJournal* journal = nullptr);

 private:
  std::mutex mu_;
  std::shared_ptr<service::zeebe::JobWorker> worker_;
};

}  // namespace tabfill::bll
