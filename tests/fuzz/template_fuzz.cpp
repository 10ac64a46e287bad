// Template conversion of task settings against process variables, without the script engine:
// inputs holding a script marker are rejected. The first line is the variables' JSON text, the rest
// the settings (a JSON document, or used as one template text when it does not decode). References
// ("#$" paths) run without an API client and must fail cleanly.
#include "service/flow/flow.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto text = tabfill::fuzz::AsText(data, size);
  if (text.find("{#") != text.npos || text.find("<js>") != text.npos) return -1;
  auto [variables, settings_text] = tabfill::fuzz::SplitLine(text);
  auto settings = json::Unmarshal(settings_text);
  Document doc = settings ? std::move(*settings) : Document(std::string(settings_text));
  auto ctx = Context::Background();
  auto out = flow::ConvertVariable(ctx, nullptr, variables, std::move(doc));
  if (out) (void)json::Marshal(*out);
  (void)flow::TemplateParse(ctx, nullptr, settings_text, variables);
  return 0;
}
