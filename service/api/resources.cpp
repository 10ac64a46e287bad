// Resource operations: each builds a URL (and query string) and calls one generic verb.
#include "service/api/api.h"
#include "service/api/build_url.h"

namespace service::api {

// Walks the pattern once and builds two texts side by side: the plain path and its escaped form.
// For "ext/ext/%s" with the argument "a/b" the plain path is "ext/ext/a/b" and the escaped one
// "ext/ext/a%2Fb", so the slash stays inside one segment. Arguments fill the "%s" marks from left
// to right, and surplus ones are ignored.
Result<URL> BuildURL(const Client& c, Service s, std::string_view pattern,
                     std::initializer_list<std::string_view> args) {
  std::string path, raw;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A "%s" with no argument left falls through to the other branch and is copied as text, so its
    // escaped form reads "%25s". The bounds check on i + 1 lets a pattern end in a lone "%".
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && arg != args.end()) {
      std::string_view a = *arg++;
      // An empty id would turn "core/user/%s" into "core/user/", which no longer names one record.
      // "." and ".." are dot segments that URL handling may resolve away, and escaping would not
      // protect them because a dot is left as it is. The test is on the whole argument, so "a..b"
      // passes.
      if (a.empty() || a == "." || a == "..") {
        return errors::Fail(formatx::Sprintf("无效的路径参数: %q", a));
      }
      path += a;
      raw += SegmentEscape(a);
      // Steps onto the "s"; the loop's own increment then moves past it.
      ++i;
    } else {
      path.push_back(pattern[i]);
      // Pattern characters go through the escape that keeps "/", since here a slash separates
      // segments.
      raw += PathEscape(pattern.substr(i, 1));
    }
  }
  // The escaped text is attached after Endpoint has built the URL, because EscapedPath prefers a
  // filled RawPath. Without it Path would be escaped with its slashes kept, and an id "a/b" would
  // become two segments.
  URL u = c.Endpoint(s, std::move(path));
  u.RawPath = std::move(raw);
  return u;
}

// A null query leaves the "query" parameter out, while a given one replaces any "query" entry
// already in extra. With archive "false" and a document marshalled as {"a":1} the result is
// "archive=false&query=%7B%22a%22%3A1%7D". With a null query and an empty extra the result is
// empty, and URL::String then writes no "?".
Result<std::string> EncodeQueryDocument(const Document* query, std::map<std::string, std::string> extra) {
  if (query != nullptr) {
    auto text = json::Marshal(*query);
    if (!text) return errors::Fail(text.error());
    extra["query"] = std::move(*text);
  }
  return EncodeQuery(extra);
}

// Takes the document by reference, so on success the "query" parameter is present even for an
// empty document.
Result<std::string> Client::QueryString(const Document& query, std::map<std::string, std::string> extra) {
  return EncodeQueryDocument(&query, std::move(extra));
}

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// The plain text form of a value: a text unchanged, anything else as JSON.
std::string PlainText(const Document& v) {
  // Marshalling a text would put quotes around it, and these would end up in the path.
  if (v.is_string()) return v.get<std::string>();
  // A marshalling failure becomes an empty text, which BuildURL refuses, so DelExtAll reports an
  // error instead of sending a request.
  auto text = json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

// Each operation is one row: the URL (path with its arguments, query string) and the verb.
namespace {

// Gives the failing arm of the operations' conditional expressions the type Status, so it can
// stand beside the verb's result.
Status Failed(const errors::Error& e) { return errors::Fail(e); }

// The URL of a path with its arguments and, when given, the encoded query document.
Result<URL> QueryURL(const Client& c, Service s, std::string_view pattern, std::initializer_list<std::string_view> args,
                     const Document* query, std::map<std::string, std::string> extra = {}) {
  auto qs = EncodeQueryDocument(query, std::move(extra));  // an encoding failure comes first
  if (!qs) return errors::Fail(qs.error());
  auto u = BuildURL(c, s, pattern, args);
  // The query is attached only when the URL was built; otherwise u already holds the error and is
  // returned unchanged.
  if (u) u->RawQuery = std::move(*qs);
  return u;
}

// Writes the flag out in both cases, so false is sent as "archive=false" rather than left out.
std::map<std::string, std::string> Archive(bool archive) { return {{"archive", Bool(archive)}}; }

}  // namespace

// GET or DELETE with a query document.
#define API_QUERY(Fn, Verb, svc, path)                                                  \
  Status Client::Fn(const Context& ctx, Header& h, const Document& query, Out result) { \
    auto u = QueryURL(*this, svc, path, {}, &query);                                    \
    return u ? Verb(ctx, *u, h, std::move(result)) : Failed(u.error());                 \
  }
// GET or DELETE of one id.
#define API_BY_ID(Fn, Verb, svc, pattern)                                             \
  Status Client::Fn(const Context& ctx, Header& h, std::string_view id, Out result) { \
    auto u = QueryURL(*this, svc, pattern, {id}, nullptr);                            \
    return u ? Verb(ctx, *u, h, std::move(result)) : Failed(u.error());               \
  }
// POST, PATCH or PUT of data to a fixed path.
#define API_DATA(Fn, Verb, svc, path)                                              \
  Status Client::Fn(const Context& ctx, Header& h, const Body& data, Out result) { \
    return Verb(ctx, Endpoint(svc, path), h, data, std::move(result));             \
  }
// POST, PATCH or PUT of data to one id.
#define API_DATA_BY_ID(Fn, Verb, svc, pattern)                                                          \
  Status Client::Fn(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result) { \
    auto u = QueryURL(*this, svc, pattern, {id}, nullptr);                                              \
    return u ? Verb(ctx, *u, h, data, std::move(result)) : Failed(u.error());                           \
  }
// Defines six operations for one resource. For example, Name User with base "core/user" yields
// FindUserQuery on "core/user" and FindUserById on "core/user/%s". The base must be a string
// literal, because base "/%s" relies on the compiler joining adjacent literals. Each generated
// method needs a matching declaration in Client.
#define API_FAMILY(Name, svc, base)                          \
  API_QUERY(Find##Name##Query, Get, svc, base)               \
  API_BY_ID(Find##Name##ById, Get, svc, base "/%s")          \
  API_DATA(Save##Name, Post, svc, base)                      \
  API_BY_ID(Del##Name##ById, Delete, svc, base "/%s")        \
  API_DATA_BY_ID(Update##Name##ById, Patch, svc, base "/%s") \
  API_DATA_BY_ID(Replace##Name##ById, Put, svc, base "/%s")

// ---- worksheet records ----
Status Client::FindExtQuery(const Context& ctx, Header& h, std::string_view table, const Document& query, Out result) {
  // The table name becomes a path segment, while the document travels in the query string.
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s", {table}, &query);
  return u ? Get(ctx, *u, h, std::move(result)) : Failed(u.error());
}
// Passes a null query, so the URL has no query string and the record travels in the body.
Status Client::SaveExt(const Context& ctx, Header& h, std::string_view table, const Body& data, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s", {table}, nullptr);
  return u ? Post(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}
// Here "many" follows the table, whereas UpdateManyExt and DelManyExt put it before the table. The
// two path shapes are not interchangeable.
Status Client::SaveManyExt(const Context& ctx, Header& h, std::string_view table, const Body& list, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s/many", {table}, nullptr);
  return u ? Post(ctx, *u, h, list, std::move(result)) : Failed(u.error());
}
// The order of the arguments matters: table "orders" and id "7" give "ext/ext/orders/7".
Status Client::FindExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s/%s", {table, id}, nullptr);
  return u ? Get(ctx, *u, h, std::move(result)) : Failed(u.error());
}
// DelExtAll sends the same verb to the path without an id, so BuildURL's refusal of an empty id
// matters here: the call fails before a request is sent.
Status Client::DelExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s/%s", {table, id}, nullptr);
  return u ? Delete(ctx, *u, h, std::move(result)) : Failed(u.error());
}
// Sends DELETE to the table's own path, with neither id nor query to narrow it. The table arrives
// as a document: the text "orders" is used as it stands, and the number 12 becomes "12".
Status Client::DelExtAll(const Context& ctx, Header& h, const Document& table, Out result) {
  // Kept in a named local because the argument list holds only a view of the text.
  std::string name = PlainText(table);
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s", {name}, nullptr);
  return u ? Delete(ctx, *u, h, std::move(result)) : Failed(u.error());
}
// Shares its path with ReplaceExtById; the verb alone, PATCH here and PUT there, tells the two
// apart.
Status Client::UpdateExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id,
                             const Body& data, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s/%s", {table, id}, nullptr);
  return u ? Patch(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}
// The two documents take different routes: query goes into the URL's query string and data into
// the body.
Status Client::UpdateManyExt(const Context& ctx, Header& h, std::string_view table, const Document& query,
                             const Body& data, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/many/%s", {table}, &query);
  return u ? Patch(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}
// The query document is sent even when it is empty, and the path has "many" before the table,
// which separates this call from DelExtAll.
Status Client::DelManyExt(const Context& ctx, Header& h, std::string_view table, const Document& query, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/many/%s", {table}, &query);
  return u ? Delete(ctx, *u, h, std::move(result)) : Failed(u.error());
}
Status Client::ReplaceExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id,
                              const Body& data, Out result) {
  auto u = QueryURL(*this, Service::kWorksheet, "ext/ext/%s/%s", {table, id}, nullptr);
  return u ? Put(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}

// ---- data queries and driver commands (the POST forms send the query document as the body) ----
API_QUERY(GetLatest, Get, Service::kMain, "core/data/latest")
API_QUERY(GetQuery, Get, Service::kMain, "core/data/query")
Status Client::PostLatest(const Context& ctx, Header& h, const Document& query, Out result) {
  // The path is fixed and has no argument to check or escape, so Endpoint is called directly and
  // no URL error can arise before the verb runs.
  return Post(ctx, Endpoint(Service::kMain, "core/data/latest"), h, query, std::move(result));
}
Status Client::PostQuery(const Context& ctx, Header& h, const Document& query, Out result) {
  return Post(ctx, Endpoint(Service::kMain, "core/data/query"), h, query, std::move(result));
}
// The id stands in the middle of this path: "7" gives "driver/driver/7/command". The by-id macro
// still fits because BuildURL fills "%s" wherever it occurs.
API_DATA_BY_ID(ChangeCommand, Post, Service::kDriver, "driver/driver/%s/command")
API_DATA(BatchCommand, Post, Service::kDriver, "driver/driver/batchRun")

// ---- standard families ----
API_FAMILY(Event, Service::kEvent, "event/event")
API_FAMILY(Handler, Service::kEvent, "event/eventHandler")
API_FAMILY(Model, Service::kMain, "core/model")
API_FAMILY(Table, Service::kWorksheet, "ext/table")
API_FAMILY(User, Service::kMain, "core/user")
API_FAMILY(Gateway, Service::kGateway, "gateway/gateway")
API_FAMILY(Log, Service::kMain, "core/log")
API_FAMILY(Flow, Service::kProcess, "flow/flow")
API_FAMILY(SystemVariable, Service::kMain, "core/systemVariable")

// ---- asset nodes: by id reads "_id/", tags by id ----
API_QUERY(FindNodeQuery, Get, Service::kMain, "core/node")
API_BY_ID(FindNodeById, Get, Service::kMain, "core/node/_id/%s")
API_BY_ID(FindTagsById, Get, Service::kMain, "core/node/tag/%s")
API_DATA(SaveNode, Post, Service::kMain, "core/node")
API_BY_ID(DelNodeById, Delete, Service::kMain, "core/node/%s")
API_DATA_BY_ID(UpdateNodeById, Patch, Service::kMain, "core/node/%s")
API_DATA_BY_ID(ReplaceNodeById, Put, Service::kMain, "core/node/%s")

// ---- settings: update and replace go to the base path ----
API_QUERY(FindSettingQuery, Get, Service::kMain, "core/setting")
API_BY_ID(FindSettingById, Get, Service::kMain, "core/setting/%s")
API_DATA(SaveSetting, Post, Service::kMain, "core/setting")
API_BY_ID(DelSettingById, Delete, Service::kMain, "core/setting/%s")
API_DATA(UpdateSettingById, Patch, Service::kMain, "core/setting")
API_DATA(ReplaceSettingById, Put, Service::kMain, "core/setting")

// ---- warnings: every request carries "archive" ----
Status Client::FindWarnQuery(const Context& ctx, Header& h, bool archive, const Document& query, Out result) {
  // The flag and the query document share one query string, with "archive" before "query" because
  // the map sorts by name.
  auto u = QueryURL(*this, Service::kWarning, "warning/warning", {}, &query, Archive(archive));
  return u ? Get(ctx, *u, h, std::move(result)) : Failed(u.error());
}
Status Client::FindWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, Out result) {
  // The null query leaves "archive" as the sole parameter.
  auto u = QueryURL(*this, Service::kWarning, "warning/warning/%s", {id}, nullptr, Archive(archive));
  return u ? Get(ctx, *u, h, std::move(result)) : Failed(u.error());
}
// Goes through QueryURL although the path is fixed, because the macro for fixed paths calls
// Endpoint alone and would drop the "archive" parameter. The flag follows the data here, but
// precedes it in UpdateWarnById and ReplaceWarnById.
Status Client::SaveWarn(const Context& ctx, Header& h, const Body& data, bool archive, Out result) {
  auto u = QueryURL(*this, Service::kWarning, "warning/warning", {}, nullptr, Archive(archive));
  return u ? Post(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}
Status Client::DelWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, Out result) {
  auto u = QueryURL(*this, Service::kWarning, "warning/warning/%s", {id}, nullptr, Archive(archive));
  return u ? Delete(ctx, *u, h, std::move(result)) : Failed(u.error());
}
Status Client::UpdateWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, const Body& data,
                              Out result) {
  auto u = QueryURL(*this, Service::kWarning, "warning/warning/%s", {id}, nullptr, Archive(archive));
  return u ? Patch(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}
Status Client::ReplaceWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, const Body& data,
                               Out result) {
  auto u = QueryURL(*this, Service::kWarning, "warning/warning/%s", {id}, nullptr, Archive(archive));
  return u ? Put(ctx, *u, h, data, std::move(result)) : Failed(u.error());
}

// ---- gateways by type, departments, process tasks (by id has its own handling) ----
API_BY_ID(FindGatewayByType, Get, Service::kGateway, "gateway/gateway/type/%s")
API_BY_ID(FindDepartmentById, Get, Service::kMain, "core/department/%s")
API_QUERY(FindFlowTaskQuery, Get, Service::kProcess, "flow/flowTask")
API_DATA(SaveFlowTask, Post, Service::kProcess, "flow/flowTask")
API_BY_ID(DelFlowTaskById, Delete, Service::kProcess, "flow/flowTask/%s")
API_DATA_BY_ID(UpdateFlowTaskById, Patch, Service::kProcess, "flow/flowTask/%s")
API_DATA_BY_ID(ReplaceFlowTaskById, Put, Service::kProcess, "flow/flowTask/%s")

#undef API_FAMILY
#undef API_DATA_BY_ID
#undef API_DATA
#undef API_BY_ID
#undef API_QUERY

}  // namespace service::api
