// Path lookups: the first line is the path, the rest the JSON text (any bytes). Every accessor of the
// result is exercised; a result that exists must have raw text that is one JSON value.
#include "service/util/json/path.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void Touch(const service::json::QueryResult& r, int depth) {
  (void)r.String();
  (void)r.Num();
  (void)r.Int();
  (void)r.Bool();
  (void)r.Value();
  (void)r.IsObject();
  (void)r.IsArray();
  if (depth > 2) return;
  size_t n = 0;
  for (const auto& e : r.Array()) {
    if (++n > 8) break;
    Touch(e, depth + 1);
  }
  n = 0;
  r.ForEach([&](const service::json::QueryResult& k, const service::json::QueryResult& v) {
    (void)k.String();
    Touch(v, depth + 1);
    return ++n < 8;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto [path, doc] = tabfill::fuzz::SplitLine(tabfill::fuzz::AsText(data, size));
  json::QueryResult r = json::Get(doc, path);
  Touch(r, 0);
  if (r.Exists() && r.Type() == json::Kind::kJSON) {
    // An object or array found in a text that decodes as a whole decodes too.
    if (json::Unmarshal(doc) && !json::Unmarshal(r.Raw())) {
      tabfill::fuzz::Violation("a found value of a valid document does not decode", r.Raw());
    }
    (void)r.Get(path);
  }
  return 0;
}
