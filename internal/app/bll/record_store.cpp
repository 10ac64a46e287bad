#include "internal/app/bll/record_store.h"

#include "service/api/api.h"

namespace tabfill::bll {

service::errors::Status APIRecordStore::SaveExt(const service::Context& ctx, const std::string& project,
                                                const std::string& table, const service::Document& record) {
  service::api::Header header_map{{std::string(service::api::kProjectHeader), project}};
  service::Document answer;
  return api_->SaveExt(ctx, header_map, table, service::api::Body(record), service::api::Out(&answer));
}

}  // namespace tabfill::bll
