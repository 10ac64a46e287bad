// Decoding arbitrary bytes; whatever decodes must encode, and decoding that encoding must give an
// equal document that encodes to the same text.
#include "service/util/json/json.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto text = tabfill::fuzz::AsText(data, size);
  auto doc = json::Unmarshal(text);
  if (!doc) return 0;
  auto encoded = json::Marshal(*doc);
  if (!encoded) tabfill::fuzz::Violation("a decoded document does not encode", encoded.error().Message());
  auto again = json::Unmarshal(*encoded);
  if (!again) tabfill::fuzz::Violation("the encoding does not decode", *encoded);
  if (*again != *doc) tabfill::fuzz::Violation("decode(encode(doc)) differs from doc", *encoded);
  auto twice = json::Marshal(*again);
  if (!twice || *twice != *encoded) tabfill::fuzz::Violation("the encoding is not stable", *encoded);
  auto indented = json::MarshalIndent(*doc, "", "  ");
  if (!indented) tabfill::fuzz::Violation("indented encoding fails", *encoded);
  auto from_indented = json::Unmarshal(*indented);
  if (!from_indented || *from_indented != *doc) tabfill::fuzz::Violation("indented encoding differs", *indented);
  return 0;
}
