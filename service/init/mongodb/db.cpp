/*
 * Carries out document reads, inserts, updates and deletes on one collection, plus the renaming
 * between "id" and "_id". An operation first turns its Document arguments into BSON, so malformed
 * input fails before a command is started. It then hands detail::Run a lambda that works on a
 * driver client, opens the collection through CollectionPtr and turns the driver's reply or error
 * into a Result. The lambdas own what they use: names are copied and BSON is moved in. Reads put
 * the context's remaining time into their options as maxTimeMS; writes do not.
 */
#include <cstring>

#include "service/init/mongodb/bson.h"
#include "service/init/mongodb/run.h"
#include "service/util/formatx/sprintf.h"

namespace service::mongodb {

namespace {

using detail::FromBsonError;

// Why the store cannot take these names (empty: it can). The driver takes C strings: a NUL inside would
// name another database or collection, so such names are refused here, with those the store refuses.
std::string NameFault(const std::string& db, const std::string& name) {
  // The view is given its length, 7, because a plain C string would end at the NUL and drop it
  // from the set. Size is counted in bytes, so a name of 63 bytes passes and one of 64 is refused.
  if (db.empty() || db.size() > 63 || db.find_first_of(std::string_view("/\\. \"$\0", 7)) != std::string::npos) {
    return formatx::Sprintf("mongo: invalid database name %q", db);
  }
  if (name.empty() || name.find_first_of(std::string_view("$\0", 2)) != std::string::npos) {
    return formatx::Sprintf("mongo: invalid collection name %q", name);
  }
  return {};
}

// Owns a collection handle for the length of one lambda, so the handle is gone before the lambda
// returns. When fault is not empty p stays null, so callers test fault before they pass p to the
// driver.
struct CollectionPtr {
  mongoc_collection_t* p = nullptr;
  std::string fault;  // names the store cannot take: no collection
  CollectionPtr(mongoc_client_t* c, const std::string& db, const std::string& name) : fault(NameFault(db, name)) {
    if (fault.empty()) p = mongoc_client_get_collection(c, db.c_str(), name.c_str());
  }
  ~CollectionPtr() {
    if (p != nullptr) mongoc_collection_destroy(p);
  }
  CollectionPtr(const CollectionPtr&) = delete;
  CollectionPtr& operator=(const CollectionPtr&) = delete;
};

// {"_id": id}
Bson IDFilter(const std::string& id) {
  Bson b;
  bson_append_utf8(b.get(), "_id", 3, id.data(), static_cast<int>(id.size()));
  return b;
}

// Wraps the fields to change: {"a": 1} becomes {"$set": {"a": 1}}, so fields not named in the item
// keep their values. The kind is checked here because AppendValue takes values of other kinds too.
Result<Bson> SetOf(const Document& item) {
  if (!item.is_object()) return errors::Fail("mongo: document expected");
  Bson b;
  if (auto st = AppendValue(b.get(), "$set", item); !st) return errors::Fail(st.error());
  return b;
}

// Without a deadline no field is added. MaxTimeMS rounds up and yields at least 1: 1.2 ms left
// gives 2, and a deadline already past gives 1, since the server reads 0 as no limit.
void AppendMaxTime(bson_t* opts, const Context& ctx) {
  if (auto ms = detail::MaxTimeMS(ctx)) BSON_APPEND_INT64(opts, "maxTimeMS", *ms);
}

// A collection without a client gets a shared Client whose state is null, the same condition
// Disconnect() leaves behind. It is static so that the returned reference stays valid.
const Client& ClientOf(const Collection& coll) {
  static const Client kNone{nullptr};
  return coll.client() ? *coll.client() : kNone;
}

// A missing or non-numeric field counts as 0, so a reply without counts, as after a failed
// command, can still be read.
int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

UpdateResult UpdateResultOf(const bson_t* reply) {
  UpdateResult r;
  r.MatchedCount = ReplyInt(reply, "matchedCount");
  r.ModifiedCount = ReplyInt(reply, "modifiedCount");
  r.UpsertedCount = ReplyInt(reply, "upsertedCount");
  bson_iter_t it;
  // The field is present only when an upsert inserted a document; otherwise UpsertedID keeps its
  // default value.
  if (bson_iter_init_find(&it, reply, "upsertedId")) r.UpsertedID = FromBsonValue(&it);
  return r;
}

// Reads every document of a cursor; the cursor's error ends the read.
Result<std::vector<Document>> Drain(mongoc_cursor_t* cursor) {
  std::vector<Document> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) docs.push_back(FromBson(doc));
  bson_error_t err;
  const bson_t* reply = nullptr;
  // The loop ends the same way at the last document and on a failure; only this check tells them
  // apart.
  if (mongoc_cursor_error_document(cursor, &err, &reply)) {
    mongoc_cursor_destroy(cursor);
    return errors::Fail(FromBsonError(err));
  }
  mongoc_cursor_destroy(cursor);
  return docs;
}

// Builds {"pipeline": [...]}, the form passed to the driver's aggregate call. The extra stage goes
// last, on a copy, so the caller's pipeline is unchanged: [{"$match": {}}] with a count stage
// gives [{"$match": {}}, {"$count": "count"}].
Result<Bson> PipelineCommand(const Document& pipeline, const Document* extra_stage) {
  if (!pipeline.is_array()) return errors::Fail("mongo: pipeline must be a list of stages");
  Document body = Document::object();
  body["pipeline"] = pipeline;
  if (extra_stage) body["pipeline"].push_back(*extra_stage);
  return ToBson(body);
}

// Every document of an aggregate, in the store's form.
Result<std::vector<Document>> RunAggregate(const Context& ctx, const Collection& coll, Bson cmd, Bson opts) {
  // The job may outlive this call, as abandoned commands are finished by worker threads. Captures
  // must therefore stay by value; a reference to coll or to a caller's local could dangle.
  return detail::Run<std::vector<Document>>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(), cmd = std::move(cmd),
       opts = std::move(opts)](mongoc_client_t* c) -> Result<std::vector<Document>> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        return Drain(mongoc_collection_aggregate(col.p, MONGOC_QUERY_NONE, cmd.get(), opts.get(), nullptr));
      });
}

enum class UpdateKind { kOne, kMany, kReplace };

Result<UpdateResult> RunUpdate(const Context& ctx, const Collection& coll, UpdateKind kind, Bson filter, Bson update,
                               Bson opts) {
  return detail::Run<UpdateResult>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(), kind, filter = std::move(filter), update = std::move(update),
       opts = std::move(opts)](mongoc_client_t* c) -> Result<UpdateResult> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        bson_t reply;
        bson_error_t err;
        bool ok = false;
        switch (kind) {
          case UpdateKind::kOne:
            ok = mongoc_collection_update_one(col.p, filter.get(), update.get(), opts.get(), &reply, &err);
            break;
          case UpdateKind::kMany:
            ok = mongoc_collection_update_many(col.p, filter.get(), update.get(), opts.get(), &reply, &err);
            break;
          case UpdateKind::kReplace:
            ok = mongoc_collection_replace_one(col.p, filter.get(), update.get(), opts.get(), &reply, &err);
            break;
        }
        // The driver initializes reply on success and failure alike, so it is read and destroyed
        // before ok is tested. Returning earlier on failure would leak it.
        UpdateResult r = UpdateResultOf(&reply);
        bson_destroy(&reply);
        if (!ok) return errors::Fail(FromBsonError(err));
        return r;
      });
}

enum class DeleteKind { kOne, kMany };

Result<DeleteResult> RunDelete(const Context& ctx, const Collection& coll, DeleteKind kind, Bson filter) {
  return detail::Run<DeleteResult>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(), kind,
       filter = std::move(filter)](mongoc_client_t* c) -> Result<DeleteResult> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        bson_t reply;
        bson_error_t err;
        bool ok = kind == DeleteKind::kOne ? mongoc_collection_delete_one(col.p, filter.get(), nullptr, &reply, &err)
                                           : mongoc_collection_delete_many(col.p, filter.get(), nullptr, &reply, &err);
        DeleteResult r{ReplyInt(&reply, "deletedCount")};
        bson_destroy(&reply);
        if (!ok) return errors::Fail(FromBsonError(err));
        return r;
      });
}

// A document ready to insert: "_id" first, a new ObjectId when it has none. Returns its "_id".
Result<std::pair<Bson, Document>> InsertableDoc(const Document& item) {
  if (!item.is_object()) return errors::Fail("mongo: document expected");
  Bson b;
  Document id;
  auto found = item.find("_id");
  if (found == item.end()) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(b.get(), "_id", &oid);
    // 24 hexadecimal digits and the closing NUL.
    char hex[25];
    bson_oid_to_string(&oid, hex);
    id = std::string(hex);
  } else {
    if (auto st = AppendValue(b.get(), "_id", *found); !st) return errors::Fail(st.error());
    id = *found;
  }
  for (auto it = item.begin(); it != item.end(); ++it) {
    // Already written above; appending it again would put the key in the document twice.
    if (it.key() == "_id") continue;
    if (auto st = AppendValue(b.get(), it.key(), it.value()); !st) return errors::Fail(st.error());
  }
  return std::pair<Bson, Document>(std::move(b), std::move(id));
}

template <typename Visit>
void ConvertKey(Document& v, const char* from, const char* to, Visit&& self) {
  if (v.is_object()) {
    std::optional<Document> moved;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Children are converted before the value is moved out, so a document held under the renamed
      // key is converted too.
      self(it.value());
      if (it.key() == from) moved = std::move(it.value());
    }
    if (moved) {
      // Done after the loop, because erasing or adding a key while iterating could invalidate the
      // iterator.
      v.erase(from);
      v[to] = std::move(*moved);
    }
  } else if (v.is_array()) {
    for (auto& e : v) self(e);
  }
}

}  // namespace

Document& ConvertKeyUnderlineID(Document& v) {
  ConvertKey(v, "_id", "id", [](Document& x) { ConvertKeyUnderlineID(x); });
  return v;
}

std::vector<Document>& ConvertKeyUnderlineID(std::vector<Document>& v) {
  for (auto& d : v) ConvertKeyUnderlineID(d);
  return v;
}

Document& ConvertKeyID(Document& v) {
  ConvertKey(v, "id", "_id", [](Document& x) { ConvertKeyID(x); });
  return v;
}

std::vector<Document>& ConvertKeyID(std::vector<Document>& v) {
  for (auto& d : v) ConvertKeyID(d);
  return v;
}

std::string NewObjectIDHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

bool IsDuplicateKey(const errors::Error& e) {
  // Relies on the server's message text, so an error wrapped with a prefix still matches, but one
  // whose message was replaced does not.
  return e.Message().find("E11000 duplicate key error") != std::string::npos;
}

Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                    const Document& pipeline) {
  auto cmd = PipelineCommand(pipeline, nullptr);
  if (!cmd) return errors::Fail(cmd.error());
  Bson opts;
  // Lets the server use temporary files for stages that outgrow their memory limit, such as a
  // large sort.
  BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
  AppendMaxTime(opts.get(), ctx);
  auto docs = RunAggregate(ctx, coll, std::move(*cmd), std::move(opts));
  if (!docs) return errors::Fail(docs.error());
  // Assigned only once everything has succeeded, so on an error result keeps what the caller had
  // in it.
  result = std::move(ConvertKeyUnderlineID(*docs));
  return errors::Ok();
}

Status FindByID(const Context& ctx, const Collection& coll, Document& result, const std::string& id) {
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  AppendMaxTime(opts.get(), ctx);
  auto docs = detail::Run<std::vector<Document>>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(), filter = IDFilter(id),
       opts = std::move(opts)](mongoc_client_t* c) -> Result<std::vector<Document>> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        return Drain(mongoc_collection_find_with_opts(col.p, filter.get(), opts.get(), nullptr));
      });
  if (!docs) return errors::Fail(docs.error());
  // No match is reported as the NoDocuments error, not as an empty result, and result is left
  // untouched.
  if (docs->empty()) return errors::Fail(errors::NoDocuments());
  result = std::move(ConvertKeyUnderlineID(docs->front()));
  return errors::Ok();
}

// Appends its own $count stage, so the pipeline passed in must not already end in one.
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Document& pipeline) {
  static const Document kCountStage = {{"$count", "count"}};
  auto cmd = PipelineCommand(pipeline, &kCountStage);
  if (!cmd) return errors::Fail(cmd.error());
  Bson opts;
  AppendMaxTime(opts.get(), ctx);
  auto docs = RunAggregate(ctx, coll, std::move(*cmd), std::move(opts));
  if (!docs) return errors::Fail(docs.error());
  for (const auto& d : *docs) {
    QueryCount qc;
    auto it = d.find("count");
    if (it != d.end() && !it->is_null()) {
      if (!it->is_number_integer()) return errors::Fail("mongo: cannot decode \"count\" into an integer");
      qc.Count = it->get<int64_t>();
    }
    if (qc.Count) return *qc.Count;
  }
  // $count yields no document when nothing reaches it, so an empty list means a count of 0.
  return int64_t{0};
}

Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Document item) {
  // Works on the by-value copy, so the caller's document is unchanged. The renaming is deep:
  // {"id": "a", "c": {"id": "b"}} is stored as {"_id": "a", "c": {"_id": "b"}}.
  ConvertKeyID(item);
  auto doc = InsertableDoc(item);
  if (!doc) return errors::Fail(doc.error());
  return detail::Run<InsertOneResult>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(),
       doc = std::move(*doc)](mongoc_client_t* c) -> Result<InsertOneResult> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        bson_error_t err;
        if (!mongoc_collection_insert_one(col.p, doc.first.get(), nullptr, nullptr, &err)) {
          return errors::Fail(FromBsonError(err));
        }
        return InsertOneResult{doc.second};
      });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a sink; the callers hand their documents over
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, std::vector<Document> items) {
  std::vector<Bson> docs;
  InsertManyResult ids;
  docs.reserve(items.size());
  for (const auto& item : items) {
    auto d = InsertableDoc(item);
    if (!d) return errors::Fail(d.error());
    docs.push_back(std::move(d->first));
    ids.InsertedIDs.push_back(std::move(d->second));
  }
  return detail::Run<InsertManyResult>(
      ctx, ClientOf(coll),
      [db = coll.DatabaseName(), name = coll.Name(), docs = std::move(docs),
       ids = std::move(ids)](mongoc_client_t* c) -> Result<InsertManyResult> {
        CollectionPtr col(c, db, name);
        if (!col.fault.empty()) return errors::Fail(col.fault);
        std::vector<const void*> ptrs;
        // These pointers borrow from the captured docs, which stay alive for the whole driver
        // call.
        for (const auto& d : docs) ptrs.push_back(d.get());
        bson_error_t err;
        if (!mongoc_collection_insert_many(col.p, reinterpret_cast<const bson_t**>(ptrs.data()), ptrs.size(), nullptr,
                                           nullptr, &err)) {
          // The insert is ordered by default: documents ahead of the failing one may already be
          // stored, although no ids are returned.
          return errors::Fail(FromBsonError(err));
        }
        return ids;
      });
}

// An id that matches nothing is not an error: the result has MatchedCount 0, and no document is
// created.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const Document& item) {
  auto update = SetOf(item);
  if (!update) return errors::Fail(update.error());
  return RunUpdate(ctx, coll, UpdateKind::kOne, IDFilter(id), std::move(*update), Bson());
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id) {
  return RunDelete(ctx, coll, DeleteKind::kOne, IDFilter(id));
}

// An empty object matches, and so deletes, every document; null is refused by ToBson.
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Document& filter) {
  auto f = ToBson(filter);
  if (!f) return errors::Fail(f.error());
  return RunDelete(ctx, coll, DeleteKind::kMany, std::move(*f));
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Document& item) {
  auto update = SetOf(item);
  if (!update) return errors::Fail(update.error());
  // The empty Bson is the filter, so the $set reaches every document in the collection.
  return RunUpdate(ctx, coll, UpdateKind::kMany, Bson(), std::move(*update), Bson());
}

// The item becomes the whole document: apart from "_id", stored fields it lacks are lost, where
// UpdateByID would keep them.
Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                 const Document& item) {
  auto replacement = ToBson(item);
  if (!replacement) return errors::Fail(replacement.error());
  return RunUpdate(ctx, coll, UpdateKind::kReplace, IDFilter(id), std::move(*replacement), Bson());
}

Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Document& conditions,
                                const Document& item) {
  return UpdateManyWithOption(ctx, coll, conditions, item, UpdateOptions{});
}

// The item is sent as the update itself, with no $set added, so the caller writes the operators,
// as in {"$set": {"a": 1}}. Options left unset add no field, which leaves the choice to the
// server's defaults.
Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& filter,
                                          const Document& item, const UpdateOptions& o) {
  auto f = ToBson(filter);
  if (!f) return errors::Fail(f.error());
  auto update = ToBson(item);
  if (!update) return errors::Fail(update.error());
  Bson opts;
  if (o.Upsert) BSON_APPEND_BOOL(opts.get(), "upsert", *o.Upsert);
  if (o.BypassDocumentValidation) BSON_APPEND_BOOL(opts.get(), "bypassDocumentValidation", *o.BypassDocumentValidation);
  if (o.ArrayFilters) {
    if (!o.ArrayFilters->is_array()) return errors::Fail("mongo: arrayFilters must be a list");
    if (auto st = AppendValue(opts.get(), "arrayFilters", *o.ArrayFilters); !st) return errors::Fail(st.error());
  }
  if (o.Collation) {
    if (auto st = AppendValue(opts.get(), "collation", *o.Collation); !st) return errors::Fail(st.error());
  }
  if (o.Hint) {
    if (auto st = AppendValue(opts.get(), "hint", *o.Hint); !st) return errors::Fail(st.error());
  }
  return RunUpdate(ctx, coll, UpdateKind::kMany, std::move(*f), std::move(*update), std::move(opts));
}

}  // namespace service::mongodb
