// The BSON mapping in both directions. Mode 0: the rest is a BSON document (any bytes); a valid one
// maps to a document, which maps back to BSON and again to the same document. Mode 1: the rest is
// JSON; an object maps to BSON and back to an equal document.
#include "service/init/mongodb/bson.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using service::Document;

// Equality where BSON keeps the value but not its JSON spelling: numbers compare by value.
bool SameAfterRoundTrip(const Document& a, const Document& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      double x = a.get<double>(), y = b.get<double>();
      return x == y || (x != x && y != y);
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameAfterRoundTrip(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameAfterRoundTrip(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  if (size == 0) return 0;
  if (data[0] & 1) {
    auto doc = json::Unmarshal(tabfill::fuzz::AsText(data + 1, size - 1));
    if (!doc) return -1;
    auto b = mongodb::ToBson(*doc);
    if (!b) return 0;
    Document back = mongodb::FromBson(b->get());
    if (!SameAfterRoundTrip(*doc, back)) {
      tabfill::fuzz::Violation("document -> BSON -> document changed it", json::Marshal(*doc).value_or(""));
    }
    return 0;
  }
  bson_t b;
  if (!bson_init_static(&b, data + 1, size - 1)) return 0;
  size_t offset = 0;
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &offset)) return 0;
  Document doc = mongodb::FromBson(&b);
  auto encoded = json::Marshal(doc);
  auto again = mongodb::ToBson(doc);
  if (!again) return 0;
  Document doc2 = mongodb::FromBson(again->get());
  if (!SameAfterRoundTrip(doc, doc2)) {
    tabfill::fuzz::Violation("BSON -> document -> BSON -> document changed it", encoded.value_or(""));
  }
  return 0;
}
