#pragma once
// The document store: one pooled MongoDB client for the process and the collection helpers.
//
//   auto made = service::mongodb::NewMongoDB(cfg.Mongo);
//   if (!made) return made.error();
//   auto coll = made->client->Database(project_id).Collection("table");
//   service::Document table;
//   auto st = service::mongodb::FindByID(ctx, coll, table, table_id);
//   if (!st && st.error().Is(errors::Kind::kNoDocuments)) { /* absent */ }
//
// Every helper takes the context first. Its deadline bounds the wait for a pooled connection and
// the command itself: reads also carry it to the server as maxTimeMS, and a command still running
// when the deadline passes is left to finish on a background thread while the caller gets
// "context deadline exceeded". Without a deadline a command runs on the caller's thread.
//
// Documents are service::Document values; the BSON mapping is in bson.h (and the README).
// Identifiers: "_id" in the store, "id" towards callers (ConvertKeyUnderlineID / ConvertKeyID).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/built.h"
#include "service/util/json/json.h"

namespace service::mongodb {

using errors::Result;
using errors::Status;

class Client;

// A handle on one collection of one database; cheap to copy, used for single commands.
class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string database, std::string name)
      : client_(std::move(client)), database_(std::move(database)), name_(std::move(name)) {}
  const std::string& DatabaseName() const { return database_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  std::string database_;
  std::string name_;
};

class Database {
 public:
  Database(std::shared_ptr<Client> client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  mongodb::Collection Collection(std::string name) const {
    return mongodb::Collection(client_, name_, std::move(name));
  }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

// The pooled client. Safe for concurrent use; Disconnect ends it (later commands fail with
// "client is disconnected"). Commands already running finish first on their own threads.
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongodb::Database Database(std::string name) { return mongodb::Database(shared_from_this(), std::move(name)); }

  // Runs {ping: 1} on "admin" with the client's read preference.
  Status Ping(const Context& ctx);
  // Closes the pool; a second call fails with "client is disconnected".
  Status Disconnect();

  // Internal: the pool state shared with commands in flight (nullptr once disconnected).
  std::shared_ptr<State> state() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
};

// Applies Addr as a whole, then PoolSize (maximum pooled connections), HeartbeatInterval and
// MaxConnIdleTime (seconds), which take precedence over the connection string; a zero setting means
// the driver's default (100 connections, 10 s heartbeat, no idle limit). Pings the deployment.
// Errors: "创建Mongo客户端错误: %+v", "Mongo客户端Ping错误: %+v"; a client that connected but failed its
// ping is disconnected again before the error returns. The release action disconnects and logs
// "mongo close error: %s" on failure.
Result<Built<mongodb::Client>> NewMongoDB(const config::Mongo& cfg);

// Command results as the store reports them.
struct InsertOneResult {
  Document InsertedID;  // a generated identifier is an ObjectId in hexadecimal
};
struct InsertManyResult {
  std::vector<Document> InsertedIDs;
};
struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Document UpsertedID;  // null unless a document was upserted
};
struct DeleteResult {
  int64_t DeletedCount = 0;
};

// Options of an update command (those left unset are not sent).
struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<Document> ArrayFilters;  // a list of filter documents
  std::optional<bool> BypassDocumentValidation;
  std::optional<Document> Collation;
  std::optional<Document> Hint;
};

// The decoding target of a count stage ("count").
struct QueryCount {
  std::optional<int64_t> Count;
};

// Aggregate with allowDiskUse; all documents replace the contents of `result`, then every "_id"
// becomes "id". On an error `result` is untouched.
Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                    const Document& pipeline);
// Find one with {"_id": id}; the document replaces `result` (with "_id" turned into "id").
// No document: errors::NoDocuments() ("mongo: no documents in result"), `result` untouched.
Status FindByID(const Context& ctx, const Collection& coll, Document& result, const std::string& id);
// The pipeline followed by {"$count": "count"}, without options; 0 when nothing matched.
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Document& pipeline);
// Inserts ConvertKeyID(item); a document without "_id" gets a new ObjectId.
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Document item);
// Inserts the documents as they are, in order, with one command.
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, std::vector<Document> items);
// Update one {"_id": id} with {"$set": item}; the item is sent unconverted.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const Document& item);
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id);
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Document& filter);
// Update many {} with {"$set": item}.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Document& item);
// Replace one {"_id": id} by the item, unconverted.
Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                 const Document& item);
// Update many: conditions as filter, item as the update document (it holds its own operators).
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Document& conditions,
                                const Document& item);
Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& filter,
                                          const Document& item, const UpdateOptions& opts);

// Store form to caller form: every key "_id" at every depth becomes "id" (replacing an "id"
// there). Changes the value in place and returns it.
Document& ConvertKeyUnderlineID(Document& v);
std::vector<Document>& ConvertKeyUnderlineID(std::vector<Document>& v);
// Caller form to store form: every key "id" at every depth becomes "_id".
Document& ConvertKeyID(Document& v);
std::vector<Document>& ConvertKeyID(std::vector<Document>& v);

// A new ObjectId as 24 lower-case hexadecimal digits (4-byte seconds, 5 random bytes fixed per
// process, 3-byte counter).
std::string NewObjectIDHex();

// Whether the error is the store's duplicate key write error (code 11000).
bool IsDuplicateKey(const errors::Error& e);

// Typed forms: the documents are decoded as above and then converted with nlohmann's from_json.
template <typename T>
Status FindPipelineInto(const Context& ctx, const Collection& coll, std::vector<T>& result, const Document& pipeline) {
  std::vector<Document> docs;
  auto st = FindPipeline(ctx, coll, docs, pipeline);
  if (!st) return st;
  std::vector<T> out;
  out.reserve(docs.size());
  try {
    for (auto& d : docs) out.push_back(d.template get<T>());
  } catch (const std::exception& e) {
    return errors::Fail(std::string("mongo: decode error: ") + e.what());
  }
  result = std::move(out);
  return errors::Ok();
}

template <typename T>
  requires(!std::is_same_v<T, Document>)
Status FindByID(const Context& ctx, const Collection& coll, T& result, const std::string& id) {
  Document doc;
  auto st = FindByID(ctx, coll, doc, id);
  if (!st) return st;
  try {
    result = doc.template get<T>();
  } catch (const std::exception& e) {
    return errors::Fail(std::string("mongo: decode error: ") + e.what());
  }
  return errors::Ok();
}

}  // namespace service::mongodb
