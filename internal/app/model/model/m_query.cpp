// Query and QueryLimit over the filter-to-pipeline translation.
#include "internal/app/model/model/common.h"

#if __has_include("service/init/mongodb/filter/filter.h")
#include "service/init/mongodb/filter/filter.h"
// Picks which pair of definitions below is compiled. Both pairs have the same signatures, so
// callers need no change between builds.
#define TABFILL_MODEL_HAVE_FILTER 1
#endif

namespace tabfill::model {

using service::errors::Fail;
using service::errors::WithStack;

#ifdef TABFILL_MODEL_HAVE_FILTER
// Passes on the count the store function reports, which is not computed from result.
Result<int64_t> Query(const Context& ctx, const Collection& coll, std::vector<Document>& result, Document query) {
  auto n = service::mongodb::FindFilterOld(ctx, coll, result, query);
  if (!n) return Fail(WithStack(n.error()));
  return *n;
}

Result<int64_t> QueryLimit(const Context& ctx, const Collection& coll, std::vector<Document>& result, Document query) {
  auto n = service::mongodb::FindFilterLimitOld(ctx, coll, result, query);
  if (!n) return Fail(WithStack(n.error()));
  return *n;
}
#else
// Builds without the translation refuse query requests instead of guessing at them.
Result<int64_t> Query(const Context&, const Collection&, std::vector<Document>&, Document) {
  // The result vector stays untouched. CheckID and CheckName also fail in such a build once the
  // document has the key they check, since both go through Query.
  return Fail(WithStack(service::errors::Error("mongo: query translation is not part of this build")));
}

Result<int64_t> QueryLimit(const Context&, const Collection&, std::vector<Document>&, Document) {
  return Fail(WithStack(service::errors::Error("mongo: query translation is not part of this build")));
}
#endif

}  // namespace tabfill::model
