#include "internal/app/bll/b_tabfill.h"

#include "internal/app/model/entity/entity.h"
#include "service/init/cache/table/table.h"
#include "service/logger/logger.h"
#include "service/util/objectid/objectid.h"

namespace tabfill::bll {

using service::Document;
using service::errors::Error;
using service::errors::Result;

Result<ColumnMap> getTableSchemaColsNameMap(const service::Context& ctx, service::redisdb::Client& redis,
                                            service::mongodb::Client& db, const std::string& project_name,
                                            const std::string& id) {
  Document table_info = Document::object();
  if (auto st = service::cache::table::Get(ctx, redis, db, project_name, id, table_info); !st) {
    return std::unexpected(Error(st.error().Message(), st.error().kind()));
  }
  if (!table_info.is_object() && !table_info.is_null()) {
    return std::unexpected(Error("json: cannot unmarshal " + std::string(table_info.is_array() ? "array" : "value") +
                                 " into value of type map[string]interface {}"));
  }
  auto read_related = [&](const std::string& table_id) -> Result<entity::Table> {
    Document related = Document::object();
    if (auto st = service::cache::table::Get(ctx, redis, db, project_name, table_id, related); !st) {
      return std::unexpected(st.error());
    }
    return entity::DecodeTable(related);
  };
  return ColumnMapFromDefinition(table_info, read_related);
}

Result<std::optional<Document>> AddTableRecord(const service::Context& ctx, const RecordClients& clients,
                                               const std::string& project, const Document& settings_value) {
  // Through the codec, as the settings arrive from any JSON-shaped value.
  auto text = service::json::Marshal(settings_value);
  if (!text) return std::unexpected(text.error());
  auto decoded = service::json::Unmarshal(*text);
  if (!decoded) return std::unexpected(decoded.error());
  auto settings = entity::DecodeTabfillFlowSettings(*decoded);
  if (!settings) return std::unexpected(settings.error());

  service::api::Header header_map{{std::string(service::api::kProjectHeader), project}};

  auto columns = getTableSchemaColsNameMap(ctx, clients.redis, clients.db, project, settings->Table.ID);
  if (!columns) {
    service::logger::Errorf("流程中解析工作表字段失败:{}", columns.error().Message());
    return std::unexpected(columns.error());
  }

  auto shaped = ShapeRecord(settings->AddContent, *columns, WriteDateColumn);
  if (!shaped) {
    service::logger::Errorf("时间范围字段格式错误:{}", shaped.error().Message());
    return std::unexpected(shaped.error());
  }
  Document& data_map = shaped->record;
  if (!data_map.contains("id")) data_map["id"] = service::objectid::NewHex();

  Document answer;
  if (auto st = clients.api.SaveExt(ctx, header_map, settings->Table.Name, service::api::Body(data_map),
                                    service::api::Out(&answer));
      !st) {
    service::logger::Errorf("存储工作表记录失败:{}", st.error().Message());
    return std::unexpected(st.error());
  }
  for (auto& [k, v] : shaped->extras.items()) data_map[k] = v;
  return std::optional<Document>(std::move(data_map));
}

}  // namespace tabfill::bll
