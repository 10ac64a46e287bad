/*
 * Forwards document-store calls to service::mongodb and wraps a failure with WithStack before
 * passing it up. FindPipeline and Get fill a vector or document that the caller owns, while the
 * writes report only success or failure. Nothing is kept between calls, so each one depends only
 * on its arguments.
 */
#include "internal/app/model/model/common.h"

namespace tabfill::model {

namespace mongodb = service::mongodb;
using service::errors::Fail;
using service::errors::Ok;
using service::errors::WithStack;

namespace {

// Keeps the success or the error of a store result and drops its value, so what the store reports
// about a write does not reach the callers.
template <typename T>
Status Passed(const Result<T>& r) {
  if (!r) return Fail(WithStack(r.error()));
  return Ok();
}

}  // namespace

Result<int64_t> FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                             const Document& pipeline) {
  if (auto st = mongodb::FindPipeline(ctx, coll, result, pipeline); !st) return Fail(WithStack(st.error()));
  // The count is the vector's size after the call, not a figure from the store, so the caller
  // should pass an empty vector.
  return static_cast<int64_t>(result.size());
}

Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Document& pipeline) {
  auto n = mongodb::FindCount(ctx, coll, pipeline);
  if (!n) return Fail(WithStack(n.error()));
  return *n;
}

Status Get(const Context& ctx, const Collection& coll, const std::string& id, Document& result) {
  if (auto st = mongodb::FindByID(ctx, coll, result, id); !st) return Fail(WithStack(st.error()));
  return Ok();
}

Status Create(const Context& ctx, const Collection& coll, Document doc) {
  // A null, array or scalar is refused before the key lookup and assignment below, which need an
  // object.
  if (!doc.is_object()) return Fail(WithStack(service::errors::Error("mongo: document expected")));
  // An "_id" that is present is kept, even a null one. The new identifier goes into this
  // function's own copy, so the caller's document does not show it.
  if (!doc.contains("_id")) doc["_id"] = mongodb::NewObjectIDHex();
  return Passed(mongodb::SaveOne(ctx, coll, std::move(doc)));
}

Status Update(const Context& ctx, const Collection& coll, const std::string& id, const Document& doc) {
  return Passed(mongodb::UpdateByID(ctx, coll, id, doc));
}

Status UpdateAll(const Context& ctx, const Collection& coll, const Document& doc) {
  return Passed(mongodb::UpdateAll(ctx, coll, doc));
}

Status Replace(const Context& ctx, const Collection& coll, const std::string& id, const Document& doc) {
  return Passed(mongodb::ReplaceByID(ctx, coll, id, doc));
}

Status Delete(const Context& ctx, const Collection& coll, const std::string& id) {
  return Passed(mongodb::DeleteByID(ctx, coll, id));
}

Status DeleteMany(const Context& ctx, const Collection& coll, const Document& condition) {
  return Passed(mongodb::DeleteMany(ctx, coll, condition));
}

Status UpdateMany(const Context& ctx, const Collection& coll, const Document& condition, const Document& update) {
  return Passed(mongodb::UpdateMany(ctx, coll, condition, update));
}

Status UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& condition,
                            const Document& update, const mongodb::UpdateOptions& opts) {
  return Passed(mongodb::UpdateManyWithOption(ctx, coll, condition, update, opts));
}

}  // namespace tabfill::model
