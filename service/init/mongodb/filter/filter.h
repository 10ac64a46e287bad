#pragma once
// Query requests turned into aggregation pipelines.
//
//   std::vector<Document> rows;
//   auto total = service::mongodb::FindFilterOld(ctx, coll, rows, request);  // request is rewritten
//
// The translation itself is pure (BuildFilterOldPipeline / BuildFilterLimitOldPipeline); the Find*
// functions run what it yields with FindCount and FindPipeline.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/mongodb.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// Returned by RemoveEmptyOrNilArray in place of a condition whose "$in" is null or empty.
inline constexpr const char* kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// The typed query request; ToJson leaves out absent and empty fields.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int> Sort;
  Document Filter;  // null or {} = none
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  Document Project;
  Document GroupFields;
  Document GroupBy;
  std::optional<bool> HasForeignKey;
  std::vector<Document> QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<Document>> Pipeline;

  Document ToJson() const;
  // Fields of the wrong JSON kind are an error naming the key; unknown keys are ignored.
  static errors::Result<QueryOption> FromJson(const Document& doc);
};

// Rewrites a filter value: "id" -> "_id", "xId" -> "x._id" at every depth, conditions with a null or
// empty "$in" dropped (the marker text in their place), "$"-keys left with an empty list removed.
// Documents are rewritten in place and returned; lists come back as new lists without empty documents.
// A value nested deeper than json::kMaxNestingDepth is left as it is and gives the marker text: such a
// condition selects nothing.
Document RemoveEmptyOrNilArray(Document& value);

// What a request translates to.
struct FilterPipeline {
  Document Pipeline = Document::array();  // the stages to run (unused when CountOnly)
  std::optional<Document> CountPipeline;  // stages to count ("withCount" / "withoutBody")
  bool CountOnly = false;                 // "withoutBody": count only, read no documents
};

// Joins of the filter's "$lookups" before matching. Rewrites `query` in place. A request nested deeper
// than json::kMaxNestingDepth is an error.
errors::Result<FilterPipeline> BuildFilterOldPipeline(Document& query);
// Caller's joins on the page only (after sort/skip/limit); "queryLookupList" before or after matching.
errors::Result<FilterPipeline> BuildFilterLimitOldPipeline(Document& query);

// Translate, count if asked, read the documents into `result`; returns the count (0 unless
// "withCount"/"withoutBody"). On a translation or count error `result` is untouched.
errors::Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                      Document& query);
errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                                           Document& query);

}  // namespace service::mongodb
