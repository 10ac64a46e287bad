/*
 * Decodes JSON documents into worksheet settings by way of tables of fields. Each table pairs a
 * key with a setter bound to a member of the record being filled; DecodeObject matches the input's
 * keys to it and runs the setters. The first error ends the decoding, and the half-filled record
 * is dropped.
 */
#include "internal/app/model/entity/entity.h"
#include "service/util/ascii/ascii.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

namespace tabfill::entity {

namespace {

using service::Document;
using service::errors::Error;
using service::errors::Result;
using service::errors::Status;

std::string JsonKind(const Document& v) {
  switch (v.type()) {
    case Document::value_t::string: return "string";
    case Document::value_t::boolean: return "bool";
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
    case Document::value_t::number_float: return "number";
    case Document::value_t::array: return "array";
    case Document::value_t::object: return "object";
    default: return "null";
  }
}

struct Field {
  const char* key;
  std::function<Status(const Document&, const std::string& path)> set;
};

// The path is built on the way down: for {"table":{"id":5}} the message names
// TabfillFlowSettings.table.id, as the outer call adds "table.", the inner one "id", and the
// setter its owner.
Error TypeError(const Document& v, const std::string& type_name, const std::string& path) {
  return Error("json: cannot unmarshal " + JsonKind(v) + " into struct field " + path + " of type " + type_name);
}

// Walks an object's members in order and hands each to the field it names.
Status DecodeObject(const Document& doc, const std::string& type_name, const std::string& path_prefix,
                    const std::vector<Field>& fields) {
  // A null document sets nothing and is no error.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return std::unexpected(Error("json: cannot unmarshal " + JsonKind(doc) + " into value of type " + type_name));
  for (const auto& [k, v] : doc.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields)
      if (k == f.key) match = &f;
    // Case is ignored only when no exact key matched. Unknown keys are skipped, and if "name" and
    // "Name" both occur, the later one wins.
    if (!match)
      for (const auto& f : fields)
        if (!match && service::ascii::EqualFold(k, f.key)) match = &f;
    if (!match) continue;
    if (auto s = match->set(v, path_prefix + match->key); !s) return s;
  }
  return {};
}

// The setter keeps a reference to out, so the target must outlive it; owner is moved in and held
// by value.
std::function<Status(const Document&, const std::string&)> TextInto(std::string& out, std::string owner) {
  return [&out, owner = std::move(owner)](const Document& v, const std::string& path) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return std::unexpected(TypeError(v, "string", owner + "." + path));
    out = v.get<std::string>();
    return {};
  };
}

std::vector<Field> TableFields(Table& t, const std::string& owner) {
  return {{"id", TextInto(t.ID, owner)}, {"name", TextInto(t.Name, owner)}, {"title", TextInto(t.Title, owner)}};
}

}  // namespace

Result<Table> DecodeTable(const Document& doc) {
  Table t;
  if (auto s = DecodeObject(doc, "entity.Table", "", TableFields(t, "Table")); !s) return std::unexpected(s.error());
  return t;
}

Result<TabfillFlowSettings> DecodeTabfillFlowSettings(const Document& doc) {
  TabfillFlowSettings s;
  const std::string owner = "TabfillFlowSettings";
  std::vector<Field> fields = {
      {"name", TextInto(s.Name, owner)},
      {"table",
       [&](const Document& v, const std::string& path) -> Status {
         // The nested table reuses the outer owner, which makes its error paths start at the
         // settings.
         return DecodeObject(v, "entity.Table", path + ".", TableFields(s.Table, owner));
       }},
      {"data",
       [&](const Document& v, const std::string& path) -> Status {
         if (v.is_null()) return {};
         if (!v.is_object()) return std::unexpected(TypeError(v, "map[string]interface {}", owner + "." + path));
         // Turns null into an object first, so an empty "data" gives {} and differs from an absent
         // one. Should the key occur in two spellings, their members are merged.
         if (s.AddContent.is_null()) s.AddContent = Document::object();
         for (const auto& [k, item] : v.items()) s.AddContent[k] = item;
         return {};
       }},
  };
  if (auto st = DecodeObject(doc, "entity.TabfillFlowSettings", "", fields); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace tabfill::entity
