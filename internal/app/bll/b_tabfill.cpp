#include "internal/app/bll/b_tabfill.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/app/model/entity/entity.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/objectid/objectid.h"

namespace tabfill::bll {

using service::Document;
using service::errors::Error;
using service::errors::Result;

namespace {

// Column maps kept while the definition text they were built from, and the texts of the related
// worksheets the build read, come back unchanged: every job still reads the cache (so refills and
// changes behave as before), but decoding and walking the definition happen once per change.
class ColumnMapCache {
 public:
  struct Entry {
    std::string text;
    std::vector<std::pair<std::string, std::string>> related;  // worksheet id, its text, in reading order
    std::shared_ptr<const ColumnMap> columns;
  };

  std::shared_ptr<const Entry> Find(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, Entry entry) {
    auto kept = std::make_shared<const Entry>(std::move(entry));
    std::lock_guard lk(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_[key] = std::move(kept);
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

ColumnMapCache& Columns() {
  static ColumnMapCache cache;
  return cache;
}

Result<std::shared_ptr<const ColumnMap>> ColumnMapOf(const service::Context& ctx, WorksheetDefinitions& worksheets,
                                                     const std::string& project_name, const std::string& id) {
  auto text = worksheets.Definition(ctx, project_name, id);
  if (!text) return std::unexpected(text.error());

  std::string key = project_name;
  key += '\0';
  key += id;
  if (auto kept = Columns().Find(key); kept && kept->text == *text) {
    bool same = true;
    for (const auto& [table_id, table_text] : kept->related) {
      auto again = worksheets.Definition(ctx, project_name, table_id);
      if (!again || *again != table_text) {
        same = false;
        break;
      }
    }
    if (same) return kept->columns;
  }

  auto table_info = service::json::Unmarshal(*text);
  if (!table_info) return std::unexpected(table_info.error());
  if (!table_info->is_object() && !table_info->is_null()) {
    return std::unexpected(Error("json: cannot unmarshal " + std::string(table_info->is_array() ? "array" : "value") +
                                 " into value of type map[string]interface {}"));
  }
  ColumnMapCache::Entry entry;
  bool complete = true;
  auto read_related = [&](const std::string& table_id) -> Result<entity::Table> {
    auto related_text = worksheets.Definition(ctx, project_name, table_id);
    if (!related_text) {
      complete = false;
      return std::unexpected(related_text.error());
    }
    auto related = service::json::Unmarshal(*related_text);
    if (!related) {
      complete = false;
      return std::unexpected(related.error());
    }
    auto table = entity::DecodeTable(*related);
    if (!table) complete = false;
    entry.related.emplace_back(table_id, std::move(*related_text));
    return table;
  };
  auto columns = std::make_shared<const ColumnMap>(ColumnMapFromDefinition(*table_info, read_related));
  if (complete) {
    entry.text = std::move(*text);
    entry.columns = columns;
    Columns().Put(key, std::move(entry));
  }
  return columns;
}

}  // namespace

Result<ColumnMap> getTableSchemaColsNameMap(const service::Context& ctx, WorksheetDefinitions& worksheets,
                                            const std::string& project_name, const std::string& id) {
  auto columns = ColumnMapOf(ctx, worksheets, project_name, id);
  if (!columns) return std::unexpected(columns.error());
  return **columns;
}

namespace {

// The record's "id" as it is named in log lines.
std::string IdText(const Document& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// What an earlier attempt of this job returned, given the record the store holds under this
// attempt's "id": nullopt when the store has none, cannot say, or holds a record that this job
// cannot have stored.
//   minted: the "id" was made by this worker for this job, so the record is the job's own; it is
//   shaped as the first attempt returned it (the fields this attempt stores, as stored, with the
//   relation extras; no "_id" or fields the platform added).
//   otherwise (the data's own "id", which any process may use): only a record whose every field this
//   attempt stores holds the same value is taken; the job then completes with this attempt's record.
std::optional<Document> StoredBefore(const service::Context& ctx, const RecordPorts& ports, const std::string& project,
                                     const std::string& table, const Document& data_map, const Document& extras,
                                     bool minted, const ColumnMap& columns) {
  const Document& id = data_map["id"];
  auto found = ports.records.FindById(ctx, project, table, id);
  if (!found) {
    service::logger::Warnf("查询此前存储的工作表记录[{}]失败,以同一ID存储:{}", IdText(id), found.error().Message());
    return std::nullopt;
  }
  if (!found->has_value()) return std::nullopt;
  const Document& stored = **found;
  if (!minted) {
    for (const auto& [k, v] : data_map.items()) {
      auto it = stored.find(k);
      if (k != "id" && (it == stored.end() || *it != v)) {
        service::logger::Warnf("工作表记录[{}]已存在且不是本任务的记录,照常存储", IdText(id));
        return std::nullopt;
      }
    }
    Document record = data_map;
    for (const auto& [k, v] : extras.items()) record[k] = v;
    return record;
  }
  Document record = Document::object();
  for (const auto& [k, v] : data_map.items()) {
    if (auto it = stored.find(k); it != stored.end()) record[k] = *it;
  }
  record["id"] = id;
  // Stored dates are already in their column's form: only the relation extras are taken here.
  auto keep_text = [](const std::string& text, const ExcelColNameTypeExt&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(text);
  };
  auto shaped = ShapeRecord(record, columns, keep_text);
  if (shaped) {
    for (auto& [k, v] : shaped->extras.items()) record[k] = v;
  }
  return record;
}

}  // namespace

Result<std::optional<Document>> AddTableRecord(const service::Context& ctx, const RecordPorts& ports,
                                               const std::string& project, const Document& settings_value,
                                               service::flow::journal::JobJournal* journal) {
  // Through the codec, as the settings arrive from any JSON-shaped value; skipped when it would give
  // the same value back (the usual case: resolution hands over decoded JSON).
  const Document* settings_doc = &settings_value;
  Document decoded;
  if (!service::json::RoundTrips(settings_value)) {
    auto text = service::json::Marshal(settings_value);
    if (!text) return std::unexpected(text.error());
    auto again = service::json::Unmarshal(*text);
    if (!again) return std::unexpected(again.error());
    decoded = std::move(*again);
    settings_doc = &decoded;
  }
  auto settings = entity::DecodeTabfillFlowSettings(*settings_doc);
  if (!settings) return std::unexpected(settings.error());

  auto columns = [&] {
    service::metrics::StageTimer reading(service::metrics::Stage::kColumnMap);
    return ColumnMapOf(ctx, ports.worksheets, project, settings->Table.ID);
  }();
  if (!columns) {
    service::logger::Errorf("流程中解析工作表字段失败:{}", columns.error().Message());
    return std::unexpected(service::errors::AtStep(columns.error(), service::errors::Step::kColumnMap));
  }

  auto shaped = ShapeRecord(settings->AddContent, **columns, WriteDateColumn);
  if (!shaped) {
    service::logger::Errorf("时间范围字段格式错误:{}", shaped.error().Message());
    return std::unexpected(shaped.error());
  }
  Document& data_map = shaped->record;
  // An earlier attempt stored the record and noted what it returned: nothing is stored again.
  if (journal && journal->Result()) return std::optional<Document>(*journal->Result());
  // The journal's id was made for this job by this worker, here or in an earlier attempt; it is used
  // even when the journal failed since, so that a claim that landed unanswered still names the record.
  const std::string minted_id = journal ? journal->MintedId() : std::string();
  service::metrics::StageTimer storing(service::metrics::Stage::kStore);
  const bool minted = !data_map.contains("id");
  if (minted) data_map["id"] = minted_id.empty() ? service::objectid::NewHex() : minted_id;
  if (journal && journal->EarlierAttempt()) {
    // An earlier attempt of this job may have stored the record.
    if (auto stored =
            StoredBefore(ctx, ports, project, settings->Table.Name, data_map, shaped->extras, minted, **columns)) {
      service::logger::Infof("工作表记录[{}]已在此前存储,不再存储", IdText(data_map["id"]));
      return std::optional<Document>(std::move(*stored));
    }
  }
  if (journal) journal->StoreSent();

  if (auto st = ports.records.SaveExt(ctx, project, settings->Table.Name, data_map); !st) {
    service::logger::Errorf("存储工作表记录失败:{}", st.error().Message());
    return std::unexpected(service::errors::AtStep(st.error(), service::errors::Step::kStore));
  }
  for (auto& [k, v] : shaped->extras.items()) data_map[k] = v;
  return std::optional<Document>(std::move(data_map));
}

}  // namespace tabfill::bll
