#pragma once
// Where the business step stores a record: the port, and the platform API's worksheet records
// (SaveExt) behind it in production. A fake for tests is in record_store_fake.h.
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::api {
class Client;
}

namespace tabfill::bll {

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Stores `record` in worksheet `table` of the project. The store's answer is not read.
  virtual service::errors::Status SaveExt(const service::Context& ctx, const std::string& project,
                                          const std::string& table, const service::Document& record) = 0;
};

// SaveExt of the API client with the single header "x-request-project" = project.
class APIRecordStore final : public RecordStore {
 public:
  explicit APIRecordStore(std::shared_ptr<service::api::Client> api) : api_(std::move(api)) {}
  service::errors::Status SaveExt(const service::Context& ctx, const std::string& project, const std::string& table,
                                  const service::Document& record) override;

 private:
  std::shared_ptr<service::api::Client> api_;
};

}  // namespace tabfill::bll
