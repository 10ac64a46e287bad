// Steps 4 and 7 of the wiring: the data-access object and the business object, and opening the job
// worker.
#include "internal/app/bll/tabfill.h"
#include "internal/app/injector.h"
#include "internal/app/model/model/model.h"

namespace tabfill::app {

service::errors::Result<std::shared_ptr<bll::Tabfill>> MakeTabfill(const Clients& clients) {
  auto model = std::make_shared<model::Tabfill>();
  model->DB = clients.DB;
  model->RedisDB = clients.RedisDB;
  model->ZBClient = clients.ZBClient;
  auto business = std::make_shared<bll::Tabfill>();
  business->TabfillModel = std::move(model);
  business->Mq = clients.Mq;
  business->APIClient = clients.APIClient;
  return business;
}

void OpenJobWorker(const Injector& injector) {
  if (injector.TabfillBll) injector.TabfillBll->JobHandler();
}

}  // namespace tabfill::app
