// Decoding of what the platform API and the token store answer. The first byte picks the reader:
// the stored token, a list of system variables, a plain document, or a worksheet reference.
#include "internal/app/model/entity/entity.h"
#include "service/api/api.h"
#include "service/flow/flow.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  if (size == 0) return 0;
  auto body = tabfill::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)api::ParseAuthToken(body); break;
    case 1: {
      std::vector<flow::SystemVariable> list;
      if (api::Out::Into(&list).Decode(body)) {
        for (const auto& v : list) {
          Document back;
          flow::to_json(back, v);
          (void)json::Marshal(back);
        }
      }
      break;
    }
    case 2: {
      Document doc;
      api::Out out(&doc);
      if (out.Decode(body)) (void)json::Marshal(doc);
      break;
    }
    case 3: {
      auto doc = json::Unmarshal(body);
      if (!doc) return -1;
      (void)tabfill::entity::DecodeTable(*doc);
      break;
    }
  }
  return 0;
}
