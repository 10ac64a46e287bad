#include "internal/app/config/env.h"
#include "service/util/ascii/ascii.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tabfill::config::detail {

using service::Document;

namespace {

std::optional<std::string> NonEmptyEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Copies the leaves of `in` into `out` with overrides applied: a leaf's full path in capitals names
// the variable; a non-empty variable named after an enclosing object hides the leaf.
void ApplyEnv(const Document& in, const std::string& path, bool hidden, Document& out) {
  for (auto it = in.begin(); it != in.end(); ++it) {
    std::string full = path.empty() ? it.key() : path + "." + it.key();
    if (it->is_object()) {
      // A section, empty ones ({}) included: a variable of its name hides it, never replaces it.
      bool hides = hidden || NonEmptyEnv(service::ascii::Upper(full)).has_value();
      Document sub = Document::object();
      ApplyEnv(*it, full, hides, sub);
      if (!sub.empty()) out[it.key()] = std::move(sub);
      continue;
    }
    if (auto env = NonEmptyEnv(service::ascii::Upper(full))) {
      out[it.key()] = *env;
      continue;
    }
    if (hidden || it->is_null()) continue;
    out[it.key()] = *it;
  }
}

}  // namespace

Document ApplyEnv(const Document& tree) {
  Document effective = Document::object();
  ApplyEnv(tree, "", false, effective);
  return effective;
}

}  // namespace tabfill::config::detail
