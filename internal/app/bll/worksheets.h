#pragma once
// Where the business step reads worksheet definitions: the port, and the definition cache (key-value
// store, refilled from the document store on a miss) behind it in production. A fake for tests is in
// tests/support/fakes/worksheets_fake.h.
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::mongodb {
class Client;
}
namespace service::redisdb {
class Client;
}

namespace tabfill::bll {

class WorksheetDefinitions {
 public:
  virtual ~WorksheetDefinitions() = default;
  // The JSON text of worksheet `id`'s definition in the project. A worksheet that does not exist
  // reads as "{}".
  virtual service::errors::Result<std::string> Definition(const service::Context& ctx, const std::string& project,
                                                          const std::string& id) = 0;
};

// Collection "table" through the definition cache.
class CachedWorksheets final : public WorksheetDefinitions {
 public:
  CachedWorksheets(std::shared_ptr<service::redisdb::Client> redis, std::shared_ptr<service::mongodb::Client> db)
      : redis_(std::move(redis)), db_(std::move(db)) {}
  service::errors::Result<std::string> Definition(const service::Context& ctx, const std::string& project,
                                                  const std::string& id) override;

 private:
  std::shared_ptr<service::redisdb::Client> redis_;
  std::shared_ptr<service::mongodb::Client> db_;
};

}  // namespace tabfill::bll
