// The gateway token server's answer. What is taken as a token must be fit for a call's metadata: only
// bearer-token characters, with a lifetime within the bounds.
#include "service/oauth/oauth.h"
#include "service/util/ascii/ascii.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto answer = oauth::ParseTokenAnswer(tabfill::fuzz::AsText(data, size));
  if (!answer) {
    if (answer.error().Message().empty()) tabfill::fuzz::Violation("a refused answer without a reason");
    return 0;
  }
  if (!ascii::IsB64Token(answer->first)) tabfill::fuzz::Violation("token not of bearer characters", answer->first);
  if (answer->second < std::chrono::seconds(1) || answer->second > oauth::kMaxLifetime) {
    tabfill::fuzz::Violation("lifetime out of bounds");
  }
  return 0;
}
