#pragma once
// Deep copies of generic documents.
#include <nlohmann/json.hpp>

namespace service::formatx {

// A copy of a document or list whose nested documents and lists are copies too; changing the copy
// at any depth leaves the input as it was. Scalars are copied as they are.
nlohmann::json DeepCopy(const nlohmann::json& v);

}  // namespace service::formatx
