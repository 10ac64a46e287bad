#pragma once
// Where the business step stores a record: the port, and the platform API's worksheet records
// (SaveExt) behind it in production. A fake for tests is in tests/support/fakes/record_store_fake.h.
#include <memory>
#include <optional>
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
  // The record with that "id" (a JSON value) in worksheet `table`, nullopt when the store says there
  // is none; an error when it cannot say (the caller then treats the record as possibly there).
  virtual service::errors::Result<std::optional<service::Document>> FindById(const service::Context& ctx,
                                                                             const std::string& project,
                                                                             const std::string& table,
                                                                             const service::Document& id) = 0;
};

// SaveExt and FindExtById of the API client with the single header "x-request-project" = project.
// FindById asks for the "id" as a path segment (a text as it is, another value in its JSON form) and
// reads the platform's answer so: a 2xx JSON object whose "id" (or "_id") equals the one asked for as
// a JSON value is the record; status 404, or a 2xx answer that is empty, null or another record's,
// says there is none; anything else (no answer, 401, 5xx, ...) is an error.
class APIRecordStore final : public RecordStore {
 public:
  explicit APIRecordStore(std::shared_ptr<service::api::Client> api) : api_(std::move(api)) {}
  service::errors::Status SaveExt(const service::Context& ctx, const std::string& project, const std::string& table,
                                  const service::Document& record) override;
  service::errors::Result<std::optional<service::Document>> FindById(const service::Context& ctx,
                                                                     const std::string& project,
                                                                     const std::string& table,
                                                                     const service::Document& id) override;

 private:
  std::shared_ptr<service::api::Client> api_;
};

}  // namespace tabfill::bll
