#include <ctime>
#include <vector>

#include "service/api/api.h"
#include "service/flow/flow.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"

namespace service::flow {

// Missing or non-string uid and type leave those fields as they were; value is copied whatever its
// type.
void from_json(const Document& j, SystemVariable& v) {
  if (j.is_null()) {  // a null element is a record with nothing set
    v = SystemVariable{};
    return;
  }
  if (!j.is_object()) throw std::invalid_argument("system variable is not an object");
  if (auto it = j.find("uid"); it != j.end() && it->is_string()) v.Uid = it->get<std::string>();
  if (auto it = j.find("type"); it != j.end() && it->is_string()) v.Type = it->get<std::string>();
  if (auto it = j.find("value"); it != j.end()) v.Value = *it;
}

void to_json(Document& j, const SystemVariable& v) {
  j = Document{{"uid", v.Uid}, {"type", v.Type}, {"value", v.Value}};
}

namespace {

using errors::Result;

// Keeps empty pieces and returns at least one, so parts[0] exists even for empty input: "a..b"
// gives "a", "" and "b". The pieces are views into s, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Takes the half-open range [from, to), so from equal to to gives an empty string.
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out.push_back('.');
    out.append(parts[i]);
  }
  return out;
}

json::QueryResult TextResult(std::string_view text) {
  std::string raw;
  json::AppendQuoted(raw, text);
  return json::QueryResult::FromRaw(std::move(raw));
}

Result<json::QueryResult> LocalTime(std::string_view path, std::chrono::system_clock::time_point now) {
  auto parts = Split(path, ',');
  // The caller checks only the prefix, so "#$timeX" gets here and fails, while "#$time,date"
  // passes and picks the date-only layout.
  if (parts[0] != "#$time") return errors::Fail(std::string("系统时间变量格式不正确"));
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  const char* layout = parts.size() > 1 && parts[1] == "date" ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  strftime(buf, sizeof buf, layout, &tm);
  return TextResult(buf);
}

}  // namespace

Result<json::QueryResult> FindExtra(const Context& ctx, api::Client* client, std::string_view path,
                                    std::string_view variables) {
  metrics::StageTimer looking_up(metrics::Stage::kReference);
  return FindExtraAt(ctx, client, path, variables, std::chrono::system_clock::now());
}

Result<json::QueryResult> FindExtraAt(const Context& ctx, api::Client* client, std::string_view path,
                                      std::string_view variables, std::chrono::system_clock::time_point now) {
  if (path.starts_with("#$time")) return LocalTime(path, now);

  auto comps = Split(path, '.');
  // Stays 0 when no segment starts with "#$", which makes the first segment name the record.
  size_t marker = 0;
  for (size_t i = 0; i < comps.size(); i++) {
    if (comps[i].starts_with("#$")) {
      marker = i;
      break;
    }
  }
  // A segment must follow the marker: "form.#$user" has marker 1 and two segments, so 1 + 1 >= 2
  // fails. Past this check comps[marker + 1] exists.
  if (marker + 1 >= comps.size()) return errors::Fail(formatx::Sprintf("变量[%s]配置格式不正确", path));

  std::string project = json::Get(variables, "#project").String();
  if (project.empty()) return errors::Fail(std::string("项目ID变量为空"));
  if (ctx.Done()) return errors::Fail(*ctx.Err());
  auto no_client = [&] {
    return errors::Fail(formatx::Sprintf("项目[%s]变量[%s]查询错误,%s", project, path, "no API client"));
  };
  api::Header header{{std::string(api::kProjectHeader), project}};

  if (comps[marker] == "#$systemVariable") {
    std::string uid(comps[marker + 1]);
    Document query{{"filter", {{"uid", uid}}}, {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}};
    std::vector<SystemVariable> list;
    if (client == nullptr) return no_client();
    auto st = client->FindSystemVariableQuery(ctx, header, query, api::Out::Into(&list));
    if (!st) {
      return errors::Fail(errors::Wrap(st.error(), formatx::Sprintf("项目[%s]查询系统变量[%s]错误,", project, path)));
    }
    // An empty list is a failure of its own, and the check is what makes front() valid below.
    if (list.empty()) return errors::Fail(formatx::Sprintf("项目[%s]系统变量[%s]未找到", project, uid));
    auto raw = json::Marshal(list.front().Value);
    if (!raw) {
      return errors::Fail(
          errors::Wrap(raw.error(), formatx::Sprintf("项目[%s]变量[%s]查询数据转字节错误,", project, path)));
    }
    return json::QueryResult::FromRaw(std::move(*raw));
  }

  // For "form.#$user.address.city" the base is "form.#$user"; the id and _tableName under it say
  // which record to fetch.
  std::string base = Join(comps, 0, marker + 1);
  json::QueryResult id = json::Get(variables, base + ".id");
  std::string id_text = id.String();
  if (id_text.empty()) return errors::Fail(formatx::Sprintf("项目[%s]变量[%s]ID变量为空", project, path));
  std::string kind = json::Get(variables, base + "._tableName").String();
  if (kind.empty()) return errors::Fail(formatx::Sprintf("项目[%s]变量[%s]表名变量为空", project, path));

  Document record = Document::object();
  errors::Status st = errors::Ok();
  std::string_view what;
  bool known = kind == "node" || kind == "user" || kind == "model" || kind == "department";
  // A node's uid is answered from the id at hand, so that one case works without a client.
  if (known && client == nullptr && !(kind == "node" && comps[marker + 1] == "uid")) return no_client();
  if (kind == "node") {
    if (comps[marker + 1] == "uid") return id;
    st = client->FindNodeById(ctx, header, id_text, &record);
    what = "项目[%s]变量[%s]查询资产错误,%s";
  } else if (kind == "user") {
    st = client->FindUserById(ctx, header, id_text, &record);
    what = "项目[%s]变量[%s]查询用户错误,%s";
  } else if (kind == "model") {
    st = client->FindModelById(ctx, header, id_text, &record);
    what = "项目[%s]变量[%s]查询模型错误,%s";
  } else if (kind == "department") {
    st = client->FindDepartmentById(ctx, header, id_text, &record);
    what = "项目[%s]变量[%s]查询部门错误,%s";
  }
  // An unknown table name leaves st Ok and record an empty object, so what is formatted only after
  // a branch has set it. Its last %s gets an empty string because Wrap puts this text before the
  // error's own.
  if (!st) return errors::Fail(errors::Wrap(st.error(), formatx::Sprintf(what, project, path, "")));

  auto raw = json::Marshal(record);
  if (!raw) {
    return errors::Fail(
        errors::Wrap(raw.error(), formatx::Sprintf("项目[%s]变量[%s]查询数据转字节错误,", project, path)));
  }
  // In the example above, "address.city" is what gets looked up in the fetched record.
  json::QueryResult r = json::Get(*raw, Join(comps, marker + 1, comps.size()));
  if (!r.Exists()) return errors::Fail(formatx::Sprintf("项目[%s]变量[%s]变量不存在", project, path));
  return r;
}

}  // namespace service::flow
