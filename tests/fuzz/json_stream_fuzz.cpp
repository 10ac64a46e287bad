// The stream decoder over arbitrary bytes: it must end (each step consumes input or stops).
#include <sstream>

#include "service/util/json/json.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  std::istringstream in{std::string(tabfill::fuzz::AsText(data, size))};
  json::Decoder dec(in);
  for (size_t values = 0; dec.More(); ++values) {
    if (values > size) tabfill::fuzz::Violation("the decoder yields more values than input bytes");
    auto doc = dec.Decode();
    if (!doc) break;
  }
  return 0;
}
