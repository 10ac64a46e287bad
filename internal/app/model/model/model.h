#pragma once
// The data-access object: direct access to a project's collections in the document store, and the
// store clients the business layer reads column maps through.
//
//   model::Tabfill m{db, redis, zb};
//   auto rows = m.Query(ctx, project_id, {{"filter", {{"name", "x"}}}, {"withCount", true}});
//   if (rows) use(rows->Count, rows->Items);
//
// Methods without "Any" work on collection "report" of database db_name; the "Any" forms (and the
// methods that take a table_name) on the named collection. Identifiers are "id" towards callers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/model/model/common.h"
#include "service/init/redisdb/redisdb.h"

namespace service::zeebe {
class Client;
}

namespace tabfill::model {

// The collection of the methods without "Any".
inline constexpr const char* kReportCollection = "report";

// A registered event handler as stored ("_id" in the store, "id" in JSON).
struct EventHandlerMongo {
  std::string ID;           // "id"
  std::string HandlerName;  // "handlerName"
  std::string Event;        // "event"
  Document Settings;        // "settings"
  std::string Type;         // "type"
  bool operator==(const EventHandlerMongo&) const = default;
};
void to_json(Document& j, const EventHandlerMongo& h);
void from_json(const Document& j, EventHandlerMongo& h);

// Documents of one call with the count the call reports.
struct Documents {
  int64_t Count = 0;
  std::vector<Document> Items;
};
struct Handlers {
  int64_t Count = 0;
  std::vector<EventHandlerMongo> Items;
};

// The decision of CheckID / CheckName once the records carrying `value` are found: free when none is,
// else taken unless the first one is the record `id` being edited.
Status CheckFound(const std::vector<Document>& found, const Document& value, const std::string& id,
                  const char* taken_new, const char* taken_other);

class Tabfill {
 public:
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;

  Result<Documents> Query(const Context& ctx, const std::string& db_name, Document query) const;
  Result<Documents> QueryAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                             Document query) const;
  Result<Documents> QueryLimit(const Context& ctx, const std::string& db_name, Document query) const;
  Result<Documents> QueryLimitAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                  Document query) const;
  Result<Document> Get(const Context& ctx, const std::string& db_name, const std::string& id) const;
  Result<Document> GetAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                          const std::string& id) const;
  Status Create(const Context& ctx, const std::string& db_name, Document doc) const;
  Status CreateAny(const Context& ctx, const std::string& db_name, const std::string& table_name, Document doc) const;
  Status Update(const Context& ctx, const std::string& db_name, const std::string& id, const Document& doc) const;
  Status UpdateAny(const Context& ctx, const std::string& db_name, const std::string& table_name, const std::string& id,
                   const Document& doc) const;
  Status UpdateAllAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                      const Document& doc) const;
  // Count is the number of documents.
  Result<Documents> FindPipeline(const Context& ctx, const std::string& db_name, const Document& pipeline) const;
  Result<Documents> FindPipelineAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                    const Document& pipeline) const;
  // Count is 0.
  Result<Handlers> FindPipelineHandler(const Context& ctx, const std::string& db_name, const std::string& table_name,
                                       const Document& pipeline) const;
  Status Replace(const Context& ctx, const std::string& db_name, const std::string& id, const Document& doc) const;
  Status ReplaceAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                    const std::string& id, const Document& doc) const;
  Status Delete(const Context& ctx, const std::string& db_name, const std::string& id) const;
  Status DeleteAny(const Context& ctx, const std::string& db_name, const std::string& table_name,
                   const std::string& id) const;
  Status DeleteMany(const Context& ctx, const std::string& db_name, const Document& condition) const;
  Status UpdateMany(const Context& ctx, const std::string& db_name, const std::string& table_name,
                    const Document& condition, const Document& update) const;
  Status UpdateManyWithOption(const Context& ctx, const std::string& db_name, const std::string& table_name,
                              const Document& condition, const Document& update,
                              const service::mongodb::UpdateOptions& opts) const;
  // One insert-many of the documents as they are (no identifier conversion).
  Result<service::mongodb::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& db_name,
                                                                    const std::string& table_name,
                                                                    std::vector<Document> docs) const;
  // Whether doc's "id" (record number) / "name" is free in "report"; id is the record being edited
  // (empty for a new one). Errors: "编号%s已被占用", "名称%s已被占用", "新增工作表记录名称%s已被占用",
  // "查询到相关新增工作表记录.id格式类型不正确".
  Status CheckID(const Context& ctx, const std::string& db_name, const Document& doc, const std::string& id) const;
  Status CheckName(const Context& ctx, const std::string& db_name, const Document& doc, const std::string& id) const;

  Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Document& pipeline) const;

 private:
  Collection Coll(const std::string& db_name, const std::string& table_name) const;
};

}  // namespace tabfill::model
