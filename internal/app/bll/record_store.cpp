/*
 * Stores and looks up worksheet records over the platform's HTTP API, naming the project in a
 * request header. Saving hands back the client's status, while a lookup sorts the HTTP answer into
 * found, absent or error, so that a caller does not take a failed lookup for a missing record.
 */
#include "internal/app/bll/record_store.h"

#include "service/api/api.h"
#include "service/api/build_url.h"

namespace tabfill::bll {

service::errors::Status APIRecordStore::SaveExt(const service::Context& ctx, const std::string& project,
                                                const std::string& table, const service::Document& record) {
  service::api::Header header_map{{std::string(service::api::kProjectHeader), project}};
  service::Document answer;
  return api_->SaveExt(ctx, header_map, table, service::api::Body(record), service::api::Out(&answer));
}

service::errors::Result<std::optional<service::Document>> APIRecordStore::FindById(const service::Context& ctx,
                                                                                   const std::string& project,
                                                                                   const std::string& table,
                                                                                   const service::Document& id) {
  using Found = std::optional<service::Document>;
  // Dumping a text would put JSON quotes into the path, so a text goes in as it is, while the
  // number 42 becomes 42.
  const std::string segment = id.is_string() ? id.get<std::string>() : id.dump();
  auto url = service::api::BuildURL(*api_, service::api::Service::kWorksheet, "ext/ext/%s/%s", {table, segment});
  if (!url) return std::unexpected(url.error());
  service::api::Header header_map{{std::string(service::api::kProjectHeader), project}};
  service::Document answer;
  auto resp = api_->GetResp(ctx, *url, header_map, service::api::Out(&answer));
  if (!resp) return std::unexpected(resp.error());
  // Must come before the range check, which would turn an absent record into an error.
  if (resp->StatusCode == 404) return Found();
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return std::unexpected(service::errors::Error("FindExtById: status " + std::to_string(resp->StatusCode)));
  }
  if (!answer.is_object()) return Found();
  for (const char* k : {"id", "_id"}) {
    auto it = answer.find(k);
    // Compared as JSON values, so the number 7 does not match the text "7".
    if (it != answer.end() && *it == id) return Found(std::move(answer));
  }
  return Found();
}

}  // namespace tabfill::bll
