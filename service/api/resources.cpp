// Resource operations: each builds a URL (and query string) and calls one generic verb.
#include "service/api/api.h"
#include "service/api/build_url.h"

namespace service::api {

Result<URL> BuildURL(const Client& c, Service s, std::string_view pattern,
                     std::initializer_list<std::string_view> args) {
  std::string path, raw;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && arg != args.end()) {
      std::string_view a = *arg++;
      if (a.empty() || a == "." || a == "..") {
        return errors::Fail(formatx::Sprintf("无效的路径参数: %q", a));
      }
      path += a;
      raw += SegmentEscape(a);
      ++i;
    } else {
      path.push_back(pattern[i]);
      raw += PathEscape(pattern.substr(i, 1));
    }
  }
  URL u = c.Endpoint(s, std::move(path));
  u.RawPath = std::move(raw);
  return u;
}

Result<std::string> Client::QueryString(const Document& query, std::map<std::string, std::string> extra) {
  auto text = json::Marshal(query);
  if (!text) return errors::Fail(text.error());
  extra["query"] = std::move(*text);
  return EncodeQuery(extra);
}

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// The plain text form of a value: a text unchanged, anything else as JSON.
std::string PlainText(const Document& v) {
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

// Helpers that keep each operation one line.
#define TRY_URL(var, svc, pattern, ...)                            \
  auto var = BuildURL(*this, svc, pattern, {__VA_ARGS__});         \
  if (!var) return errors::Fail(var.error());

// ---- worksheet records ----
Status Client::FindExtQuery(Header& h, std::string_view table, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s", table);
  u->RawQuery = std::move(*qs);
  return Get(*u, h, std::move(result));
}
Status Client::SaveExt(Header& h, std::string_view table, const Body& data, Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s", table);
  return Post(*u, h, data, std::move(result));
}
Status Client::SaveManyExt(Header& h, std::string_view table, const Body& list, Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s/many", table);
  return Post(*u, h, list, std::move(result));
}
Status Client::FindExtById(Header& h, std::string_view table, std::string_view id, Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s/%s", table, id);
  return Get(*u, h, std::move(result));
}
Status Client::DelExtById(Header& h, std::string_view table, std::string_view id, Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s/%s", table, id);
  return Delete(*u, h, std::move(result));
}
Status Client::DelExtAll(Header& h, const Document& table, Out result) {
  std::string name = PlainText(table);
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s", name);
  return Delete(*u, h, std::move(result));
}
Status Client::UpdateExtById(Header& h, std::string_view table, std::string_view id, const Body& data,
                             Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s/%s", table, id);
  return Patch(*u, h, data, std::move(result));
}
Status Client::UpdateManyExt(Header& h, std::string_view table, const Document& query, const Body& data,
                             Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  TRY_URL(u, Service::kWorksheet, "ext/ext/many/%s", table);
  u->RawQuery = std::move(*qs);
  return Patch(*u, h, data, std::move(result));
}
Status Client::DelManyExt(Header& h, std::string_view table, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  TRY_URL(u, Service::kWorksheet, "ext/ext/many/%s", table);
  u->RawQuery = std::move(*qs);
  return Delete(*u, h, std::move(result));
}
Status Client::ReplaceExtById(Header& h, std::string_view table, std::string_view id, const Body& data,
                              Out result) {
  TRY_URL(u, Service::kWorksheet, "ext/ext/%s/%s", table, id);
  return Put(*u, h, data, std::move(result));
}

// ---- data queries and driver commands ----
Status Client::GetLatest(Header& h, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kMain, "core/data/latest");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::PostLatest(Header& h, const Document& query, Out result) {
  return Post(Endpoint(Service::kMain, "core/data/latest"), h, query, std::move(result));
}
Status Client::GetQuery(Header& h, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kMain, "core/data/query");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::PostQuery(Header& h, const Document& query, Out result) {
  return Post(Endpoint(Service::kMain, "core/data/query"), h, query, std::move(result));
}
Status Client::ChangeCommand(Header& h, std::string_view id, const Body& data, Out result) {
  TRY_URL(u, Service::kDriver, "driver/driver/%s/command", id);
  return Post(*u, h, data, std::move(result));
}
Status Client::BatchCommand(Header& h, const Body& data, Out result) {
  return Post(Endpoint(Service::kDriver, "driver/driver/batchRun"), h, data, std::move(result));
}

// ---- standard families ----
#define TABFILL_API_FAMILY_IMPL(Name, svc, base)                                                 \
  Status Client::Find##Name##Query(Header& h, const Document& query, Out result) {               \
    auto qs = QueryString(query);                                                                \
    if (!qs) return errors::Fail(qs.error());                                                    \
    URL u = Endpoint(svc, base);                                                                 \
    u.RawQuery = std::move(*qs);                                                                 \
    return Get(u, h, std::move(result));                                                         \
  }                                                                                              \
  Status Client::Find##Name##ById(Header& h, std::string_view id, Out result) {                  \
    TRY_URL(u, svc, base "/%s", id);                                                             \
    return Get(*u, h, std::move(result));                                                        \
  }                                                                                              \
  Status Client::Save##Name(Header& h, const Body& data, Out result) {                           \
    return Post(Endpoint(svc, base), h, data, std::move(result));                                \
  }                                                                                              \
  Status Client::Del##Name##ById(Header& h, std::string_view id, Out result) {                   \
    TRY_URL(u, svc, base "/%s", id);                                                             \
    return Delete(*u, h, std::move(result));                                                     \
  }                                                                                              \
  Status Client::Update##Name##ById(Header& h, std::string_view id, const Body& data, Out result) { \
    TRY_URL(u, svc, base "/%s", id);                                                             \
    return Patch(*u, h, data, std::move(result));                                                \
  }                                                                                              \
  Status Client::Replace##Name##ById(Header& h, std::string_view id, const Body& data, Out result) { \
    TRY_URL(u, svc, base "/%s", id);                                                             \
    return Put(*u, h, data, std::move(result));                                                  \
  }

TABFILL_API_FAMILY_IMPL(Event, Service::kEvent, "event/event")
TABFILL_API_FAMILY_IMPL(Handler, Service::kEvent, "event/eventHandler")
TABFILL_API_FAMILY_IMPL(Model, Service::kMain, "core/model")
TABFILL_API_FAMILY_IMPL(Table, Service::kWorksheet, "ext/table")
TABFILL_API_FAMILY_IMPL(User, Service::kMain, "core/user")
TABFILL_API_FAMILY_IMPL(Gateway, Service::kGateway, "gateway/gateway")
TABFILL_API_FAMILY_IMPL(Log, Service::kMain, "core/log")
TABFILL_API_FAMILY_IMPL(Flow, Service::kProcess, "flow/flow")
TABFILL_API_FAMILY_IMPL(SystemVariable, Service::kMain, "core/systemVariable")
#undef TABFILL_API_FAMILY_IMPL

// ---- asset nodes ----
Status Client::FindNodeQuery(Header& h, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kMain, "core/node");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::FindNodeById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/node/_id/%s", id);
  return Get(*u, h, std::move(result));
}
Status Client::FindTagsById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/node/tag/%s", id);
  return Get(*u, h, std::move(result));
}
Status Client::SaveNode(Header& h, const Body& data, Out result) {
  return Post(Endpoint(Service::kMain, "core/node"), h, data, std::move(result));
}
Status Client::DelNodeById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/node/%s", id);
  return Delete(*u, h, std::move(result));
}
Status Client::UpdateNodeById(Header& h, std::string_view id, const Body& data, Out result) {
  TRY_URL(u, Service::kMain, "core/node/%s", id);
  return Patch(*u, h, data, std::move(result));
}
Status Client::ReplaceNodeById(Header& h, std::string_view id, const Body& data, Out result) {
  TRY_URL(u, Service::kMain, "core/node/%s", id);
  return Put(*u, h, data, std::move(result));
}

// ---- settings ----
Status Client::FindSettingQuery(Header& h, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kMain, "core/setting");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::FindSettingById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/setting/%s", id);
  return Get(*u, h, std::move(result));
}
Status Client::SaveSetting(Header& h, const Body& data, Out result) {
  return Post(Endpoint(Service::kMain, "core/setting"), h, data, std::move(result));
}
Status Client::DelSettingById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/setting/%s", id);
  return Delete(*u, h, std::move(result));
}
Status Client::UpdateSettingById(Header& h, const Body& data, Out result) {
  return Patch(Endpoint(Service::kMain, "core/setting"), h, data, std::move(result));
}
Status Client::ReplaceSettingById(Header& h, const Body& data, Out result) {
  return Put(Endpoint(Service::kMain, "core/setting"), h, data, std::move(result));
}

// ---- warnings ----
Status Client::FindWarnQuery(Header& h, bool archive, const Document& query, Out result) {
  auto qs = QueryString(query, {{"archive", Bool(archive)}});
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kWarning, "warning/warning");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::FindWarnById(Header& h, std::string_view id, bool archive, Out result) {
  TRY_URL(u, Service::kWarning, "warning/warning/%s", id);
  u->RawQuery = EncodeQuery({{"archive", Bool(archive)}});
  return Get(*u, h, std::move(result));
}
Status Client::SaveWarn(Header& h, const Body& data, bool archive, Out result) {
  URL u = Endpoint(Service::kWarning, "warning/warning");
  u.RawQuery = EncodeQuery({{"archive", Bool(archive)}});
  return Post(u, h, data, std::move(result));
}
Status Client::DelWarnById(Header& h, std::string_view id, bool archive, Out result) {
  TRY_URL(u, Service::kWarning, "warning/warning/%s", id);
  u->RawQuery = EncodeQuery({{"archive", Bool(archive)}});
  return Delete(*u, h, std::move(result));
}
Status Client::UpdateWarnById(Header& h, std::string_view id, bool archive, const Body& data, Out result) {
  TRY_URL(u, Service::kWarning, "warning/warning/%s", id);
  u->RawQuery = EncodeQuery({{"archive", Bool(archive)}});
  return Patch(*u, h, data, std::move(result));
}
Status Client::ReplaceWarnById(Header& h, std::string_view id, bool archive, const Body& data, Out result) {
  TRY_URL(u, Service::kWarning, "warning/warning/%s", id);
  u->RawQuery = EncodeQuery({{"archive", Bool(archive)}});
  return Put(*u, h, data, std::move(result));
}

// ---- gateways, departments, process tasks ----
Status Client::FindGatewayByType(Header& h, std::string_view type, Out result) {
  TRY_URL(u, Service::kGateway, "gateway/gateway/type/%s", type);
  return Get(*u, h, std::move(result));
}
Status Client::FindDepartmentById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kMain, "core/department/%s", id);
  return Get(*u, h, std::move(result));
}
Status Client::FindFlowTaskQuery(Header& h, const Document& query, Out result) {
  auto qs = QueryString(query);
  if (!qs) return errors::Fail(qs.error());
  URL u = Endpoint(Service::kProcess, "flow/flowTask");
  u.RawQuery = std::move(*qs);
  return Get(u, h, std::move(result));
}
Status Client::SaveFlowTask(Header& h, const Body& data, Out result) {
  return Post(Endpoint(Service::kProcess, "flow/flowTask"), h, data, std::move(result));
}
Status Client::DelFlowTaskById(Header& h, std::string_view id, Out result) {
  TRY_URL(u, Service::kProcess, "flow/flowTask/%s", id);
  return Delete(*u, h, std::move(result));
}
Status Client::UpdateFlowTaskById(Header& h, std::string_view id, const Body& data, Out result) {
  TRY_URL(u, Service::kProcess, "flow/flowTask/%s", id);
  return Patch(*u, h, data, std::move(result));
}
Status Client::ReplaceFlowTaskById(Header& h, std::string_view id, const Body& data, Out result) {
  TRY_URL(u, Service::kProcess, "flow/flowTask/%s", id);
  return Put(*u, h, data, std::move(result));
}

#undef TRY_URL

}  // namespace service::api
