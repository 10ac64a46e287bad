#pragma once
// Step of the envelope that resolves templates, scripts and references in the task settings.
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::api {
class Client;
}

namespace service::flow {

errors::Result<Document> ResolveSettings(const Context& ctx, const std::shared_ptr<api::Client>& api_client,
                                         const std::string& variables_json, Document settings);

}  // namespace service::flow
