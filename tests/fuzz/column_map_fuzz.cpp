// The column map of a worksheet definition. The first line is the answer for any related worksheet
// (decoded as a worksheet reference; a line that does not decode makes the read fail), the rest the
// definition (any JSON).
#include "internal/app/bll/column_map.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace service;
  auto [related, definition] = tabfill::fuzz::SplitLine(tabfill::fuzz::AsText(data, size));
  auto def = json::Unmarshal(definition);
  if (!def) return -1;
  auto related_doc = json::Unmarshal(related);
  auto reader = [&](const std::string&) -> errors::Result<tabfill::entity::Table> {
    if (!related_doc) return errors::Fail(related_doc.error());
    return tabfill::entity::DecodeTable(*related_doc);
  };
  auto columns = tabfill::bll::ColumnMapFromDefinition(*def, reader);
  for (const auto& [key, col] : columns) (void)json::Marshal(col.ToDocument());
  return 0;
}
