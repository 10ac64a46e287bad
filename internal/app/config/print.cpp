// Printing: the record as indented JSON in record order, secrets masked.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/schema.h"
#include "service/util/formatx/mask.h"
#include "service/util/json/json.h"

namespace tabfill::config {

namespace {

using service::formatx::MaskUrlPassword;

// Visitor that gathers the members of one JSON object, without the braces, which the caller adds.
// Value methods call Key first and then append the value. Members are indented by depth, one space
// per level.
struct Printer {
  std::string out;
  int depth = 1;
  bool first = true;

  void Key(std::string_view name) {
    // The comma goes before a member rather than after it, so the last one leaves no trailing
    // comma.
    out += first ? "\n" : ",\n";
    first = false;
    out.append(depth, ' ');
    service::json::AppendQuoted(out, name);
    out += ": ";
  }
  void Field(std::string_view name, const std::string& v) {
    Key(name);
    service::json::AppendQuoted(out, v);
  }
  // An empty secret prints as "", which shows that none is set; the fixed six stars hide the
  // length of a set one.
  void Secret(std::string_view name, const std::string& v) { Field(name, v.empty() ? v : std::string("******")); }
  void UrlWithPassword(std::string_view name, const std::string& v) { Field(name, MaskUrlPassword(v)); }
  void Field(std::string_view name, int64_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, uint64_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, uint16_t v) { Key(name), out += std::to_string(v); }
  void Field(std::string_view name, bool v) { Key(name), out += v ? "true" : "false"; }
  void Field(std::string_view name, const std::optional<int64_t>& v) {
    Key(name);
    out += v ? std::to_string(*v) : "null";
  }
  // An absent list prints null and an empty one [], so the two stay distinct.
  void Field(std::string_view name, const std::optional<std::vector<std::string>>& v) {
    Key(name);
    if (!v) {
      out += "null";
      return;
    }
    if (v->empty()) {
      out += "[]";
      return;
    }
    out += "[";
    for (size_t i = 0; i < v->size(); ++i) {
      out += i ? ",\n" : "\n";
      out.append(depth + 1, ' ');
      service::json::AppendQuoted(out, (*v)[i]);
    }
    out += "\n";
    out.append(depth, ' ');
    out += "]";
  }
  // The nested record gets its own printer, so its comma state starts afresh. Under a key at depth
  // 1 its members are indented by 2 spaces and its closing brace by 1.
  template <typename S>
  void Section(std::string_view name, const S& s) {
    Key(name);
    Printer sub;
    sub.depth = depth + 1;
    detail::Visit(sub, s);
    if (sub.first) {
      out += "{}";
      return;
    }
    out += "{" + sub.out + "\n";
    out.append(depth, ' ');
    out += "}";
  }
};

}  // namespace

std::string MarshalMasked(const Config& c) {
  Printer p;
  detail::Visit(p, c);
  return "{" + p.out + "\n}";
}

// Does nothing unless PrintConfig is set. The flush pushes the text out even when stdout is a
// buffered pipe.
void PrintWithJSON() {
  if (!C.PrintConfig) return;
  std::string text = MarshalMasked(C) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tabfill::config
