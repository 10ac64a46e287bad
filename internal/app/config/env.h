#pragma once
// Environment overrides: a non-empty variable named after a setting's path in capitals (LOG.LEVEL,
// REDIS.ADDRS) replaces the file's value.
#include "service/util/json/json.h"

namespace tabfill::config::detail {

// The tree with the overrides applied: a variable named after a section hides the section's leaves
// from the file (a section is never replaced by a text); null leaves are dropped.
service::Document ApplyEnv(const service::Document& tree);

}  // namespace tabfill::config::detail
