#pragma once
// Decoding: fills the record from the effective tree, converting loosely between kinds as the file
// formats need (texts to numbers and booleans, numbers to texts, a comma list to a list).
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/util/json/json.h"

namespace tabfill::config::detail {

// Sets every field the tree names; fields it does not name keep their value. Returns one message per
// field that could not be converted, in record order (those fields keep their value too).
std::vector<std::string> Decode(const service::Document& tree, Config& out);

// Puts the values outside their range back to their default (a Journal.TTL over a year becomes a
// year); one message per value put back, in record order.
std::vector<std::string> CheckRanges(Config& c);

}  // namespace tabfill::config::detail
