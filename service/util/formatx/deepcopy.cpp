#include "service/util/formatx/deepcopy.h"

namespace service::formatx {

// Documents are values: copying one copies everything it holds.
nlohmann::json DeepCopy(const nlohmann::json& v) { return v; }

}  // namespace service::formatx
