/*
 * Adapts the envelope's shared client to the settings walk, which borrows it as a raw pointer
 * during the call.
 */
#include "service/flow/job/resolve.h"

#include "service/flow/flow.h"

namespace service::flow {

errors::Result<Document> ResolveSettings(const Context& ctx, const std::shared_ptr<api::Client>& api_client,
                                         const std::string& variables_json, Document settings) {
  return ConvertVariable(ctx, api_client.get(), variables_json, std::move(settings));
}

}  // namespace service::flow
