#pragma once
// The common functions of the data-access layer: one collection, one store command each. Every
// error passed on carries the stack where it was passed (errors::WithStack), its text unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/mongodb.h"
#include "service/util/json/json.h"

namespace tabfill::model {

using service::Context;
using service::Document;
using service::errors::Result;
using service::errors::Status;
using service::mongodb::Collection;

// The pipeline's documents into `result`; returns their number.
Result<int64_t> FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                             const Document& pipeline);
// The pipeline's documents decoded into T (from_json over the caller form); returns 0.
template <typename T>
Result<int64_t> FindPipelineStruct(const Context& ctx, const Collection& coll, std::vector<T>& result,
                                   const Document& pipeline) {
  if (auto st = service::mongodb::FindPipelineInto(ctx, coll, result, pipeline); !st) {
    return service::errors::Fail(service::errors::WithStack(st.error()));
  }
  return int64_t{0};
}
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Document& pipeline);
// A query request run with FindFilterOld / FindFilterLimitOld; returns the total asked for.
Result<int64_t> Query(const Context& ctx, const Collection& coll, std::vector<Document>& result, Document query);
Result<int64_t> QueryLimit(const Context& ctx, const Collection& coll, std::vector<Document>& result, Document query);
Status Get(const Context& ctx, const Collection& coll, const std::string& id, Document& result);
// Gives the document a new ObjectId "_id" when it has none, then SaveOne (a top-level "id" wins).
Status Create(const Context& ctx, const Collection& coll, Document doc);
// {"$set": doc} on {"_id": id}.
Status Update(const Context& ctx, const Collection& coll, const std::string& id, const Document& doc);
Status UpdateAll(const Context& ctx, const Collection& coll, const Document& doc);
Status Replace(const Context& ctx, const Collection& coll, const std::string& id, const Document& doc);
Status Delete(const Context& ctx, const Collection& coll, const std::string& id);
Status DeleteMany(const Context& ctx, const Collection& coll, const Document& condition);
// The update document must hold update operators ("$set", ...); the store refuses it otherwise.
Status UpdateMany(const Context& ctx, const Collection& coll, const Document& condition, const Document& update);
Status UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& condition,
                            const Document& update, const service::mongodb::UpdateOptions& opts);

}  // namespace tabfill::model
