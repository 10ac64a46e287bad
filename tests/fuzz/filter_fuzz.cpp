// Filter-to-pipeline translation of a query request (any JSON text), both translations, plus the
// typed request reader and the filter rewrite on their own.
#include "service/init/mongodb/filter/filter.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto doc = json::Unmarshal(tabfill::fuzz::AsText(data, size));
  if (!doc) return -1;
  {
    Document q = *doc;
    auto p = mongodb::BuildFilterOldPipeline(q);
    if (p) (void)json::Marshal(p->Pipeline);
  }
  {
    Document q = *doc;
    auto p = mongodb::BuildFilterLimitOldPipeline(q);
    if (p) (void)json::Marshal(p->Pipeline);
  }
  if (auto opt = mongodb::QueryOption::FromJson(*doc)) (void)opt->ToJson();
  Document v = *doc;
  (void)mongodb::RemoveEmptyOrNilArray(v);
  return 0;
}
