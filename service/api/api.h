#pragma once
// The platform REST client: per-project access tokens read from the key-value store, five generic
// verbs (plain forms judge the status, Resp forms hand the response back) and the resource operations
// built on them.
//
//   auto api = service::api::NewClient(redis, cfg);
//   service::api::Header h{{"x-request-project", project}};
//   service::Document answer;
//   auto st = api->SaveExt(job_ctx, h, "orders", record, &answer);   // errors::Status
//
// Every operation takes the caller's context: nothing is sent once it is done, and a request may take
// the smaller of Config::Timeout and the context's time left. Every operation writes into the caller's
// header map (project default, Authorization, fixed headers): hand each call a map of its own. Cached
// tokens are served while another project's token is being read; one read per project is in flight
// at a time. No token, Authorization header or password is ever logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/api/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::redisdb {
class Client;
}

namespace service::api {

class TokenSource;

using errors::Result;
using errors::Status;

// Header names compare without regard to case, as on the wire.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// The caller's header map: header name to value.
using Header = std::map<std::string, std::string, HeaderNameLess>;

inline constexpr std::string_view kProjectHeader = "x-request-project";
inline constexpr std::string_view kDefaultProject = "default";
// Hash of the key-value store holding the tokens: field = project id, value = AuthToken JSON.
inline constexpr std::string_view kTokenHash = "authToken";
// Longest answer body read; a longer one ends the request with an error.
inline constexpr size_t kMaxAnswerBytes = size_t{64} * 1024 * 1024;
// Field of the token used for the project query (a token for all projects).
inline constexpr std::string_view kBaseTokenField = "baseToken";

struct AuthToken {
  std::string TokenType;    // "tokenType"
  int64_t ExpiresAt = 0;    // "expiresAt", Unix seconds
  std::string AccessToken;  // "accessToken"
};
// Decodes the stored JSON text of a token (keys matched as a JSON object decoder does: exact, then
// without regard to case; unknown keys ignored; a wrong value type is an error).
Result<AuthToken> ParseAuthToken(std::string_view text);

// A parsed URL. Path is the plain path; RawPath, when set, is its escaped form and is sent as is.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawPath;
  std::string RawQuery;

  // The escaped path: RawPath when set, else Path escaped as a URL path ("a b" -> "a%20b").
  std::string EscapedPath() const;
  // scheme "://" host, "/" before a path without one, the escaped path, "?" query when not empty.
  std::string String() const;
};

// Escapes text as a whole URL path ("/" kept, "?" and space escaped).
std::string PathEscape(std::string_view path);
// Escapes one path segment ("/" escaped too).
std::string SegmentEscape(std::string_view segment);
// Form encoding of a query value: letters, digits, "-", "_", ".", "~" stay, space becomes "+",
// other bytes %XX with upper-case hex digits.
std::string QueryEscape(std::string_view value);
// Query parameters, encoded in name order ("archive" before "query").
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// A request body. A document (object, list, any JSON value) is sent as its JSON encoding with the
// shared codec; raw text or bytes are sent unchanged. Holds a pointer to the document: use it only
// as a call argument.
class Body {
 public:
  Body(const Document& doc) : doc_(&doc) {}
  Body(std::string text) : raw_(std::move(text)), is_raw_(true) {}
  Body(std::string_view text) : raw_(text), is_raw_(true) {}
  Body(const char* text) : raw_(text), is_raw_(true) {}
  static Body Raw(std::string bytes) { return Body(std::move(bytes)); }

  // The bytes to send.
  Result<std::string> Encode() const;

 private:
  const Document* doc_ = nullptr;
  std::string raw_;
  bool is_raw_ = false;
};

// Where a JSON answer is decoded to. Empty: the answer is not decoded.
class Out {
 public:
  Out() = default;
  Out(std::nullptr_t) {}
  Out(Document* doc);
  // Decodes into any value nlohmann::json can convert to (from_json); a conversion failure is a
  // decoding error. A JSON null answer leaves the target empty (an empty list for a list).
  template <typename T>
  static Out Into(T* target) {
    Out o;
    o.decode_ = [target](const Document& d) -> Status {
      try {
        if (d.is_null()) {
          *target = T{};
          return errors::Ok();
        }
        d.get_to(*target);
        return errors::Ok();
      } catch (const std::exception& e) {
        return errors::Fail(e.what());
      }
    };
    return o;
  }

  bool empty() const { return !decode_; }
  // Parses body as JSON and stores it in the target.
  Status Decode(std::string_view body) const;

 private:
  std::function<Status(const Document&)> decode_;
};

// An HTTP answer as the Resp forms return it.
struct Response {
  int StatusCode = 0;
  std::multimap<std::string, std::string, HeaderNameLess> Header;
  std::string Body;

  // The value of the first header of that name, or "".
  std::string Get(std::string_view name) const;
};

// A status code next to an error (Ok when the call succeeded).
struct CodedStatus {
  int StatusCode = 0;
  Status Err;
};

// The platform service each resource family goes to when Config::Host is empty.
enum class Service {
  kWorksheet,   // ext/...
  kMain,        // core/...
  kEvent,       // event/...
  kWarning,     // warning/...
  kGateway,     // gateway/...
  kProcess,     // flow/...
  kDriver,      // driver/...
  kProject,     // spm/...
  kDataSource,  // ds/...
};

// The first path segment of a family's requests ("ext", "core", ...).
std::string_view ServicePath(Service s);
// The family a request URL goes to, by its first path segment: its ServicePath, or "other".
std::string_view ServiceOfURL(std::string_view url);

// Default service addresses (deployment names, port 9000). Each can be overridden by the
// environment variable named in the comment.
struct ServiceHosts {
  std::string Worksheet = "ext:9000";    // TABFILL_API_EXT_HOST
  std::string Main = "core:9000";        // TABFILL_API_CORE_HOST
  std::string Event = "event:9000";      // TABFILL_API_EVENT_HOST
  std::string Warning = "warning:9000";  // TABFILL_API_WARNING_HOST
  std::string Gateway = "gateway:9000";  // TABFILL_API_GATEWAY_HOST
  std::string Process = "flow:9000";     // TABFILL_API_FLOW_HOST
  std::string Driver = "driver:9000";    // TABFILL_API_DRIVER_HOST
  std::string Project = "spm:9000";      // TABFILL_API_SPM_HOST
  std::string DataSource = "ds:9000";    // TABFILL_API_DS_HOST

  const std::string& For(Service s) const;
  // The defaults above with the environment's overrides applied.
  static ServiceHosts FromEnvironment();
};

// Construction settings beyond the API section.
struct Options {
  ServiceHosts Services = ServiceHosts::FromEnvironment();
  // Current time in Unix seconds (token expiry); the system clock when empty.
  std::function<int64_t()> Now;
  // Called, under no lock, each time a caller starts waiting for another caller's read of the same
  // project's token (tests use it to know the waiters are there).
  std::function<void()> OnTokenWait;
};

// The platform API client. Verbs, FindToken, the endpoint rule and the four operations with their
// own request handling are implemented by the client; the resource operations are built on them.
class Client {
 public:
  virtual ~Client() = default;

  // The token of a project: cached until 5 seconds before ExpiresAt, else read from the token source
  // (hash "authToken" in production) under the context (callers asking for the same project meanwhile wait for that one
  // read, each within its own context). Absent: errors::RedisNil() unchanged; other store errors "token查询错误: %s";
  // bad JSON "token解析错误: %s"; the context done: its own error.
  virtual Result<AuthToken> FindToken(const Context& ctx, std::string_view project) = 0;

  // Plain verbs: success for status 200 to 204; otherwise the trimmed body as the error text.
  virtual Status Get(const Context& ctx, const URL& url, Header& header, Out result) = 0;
  virtual Status Delete(const Context& ctx, const URL& url, Header& header, Out result) = 0;
  virtual Status Post(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) = 0;
  virtual Status Put(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) = 0;
  virtual Status Patch(const Context& ctx, const URL& url, Header& header, const Body& data, Out result) = 0;
  // Resp forms: the response whatever its status; errors only for tokens, transport and decoding.
  virtual Result<Response> GetResp(const Context& ctx, const URL& url, Header& header, Out result) = 0;
  virtual Result<Response> DeleteResp(const Context& ctx, const URL& url, Header& header, Out result) = 0;
  virtual Result<Response> PostResp(const Context& ctx, const URL& url, Header& header, const Body& data,
                                    Out result) = 0;
  virtual Result<Response> PutResp(const Context& ctx, const URL& url, Header& header, const Body& data,
                                   Out result) = 0;
  virtual Result<Response> PatchResp(const Context& ctx, const URL& url, Header& header, const Body& data,
                                     Out result) = 0;

  // The URL of a path on a service: Schema, Host (or the service's default address), the path.
  virtual URL Endpoint(Service service, std::string path) const = 0;

  // ---- worksheet records ("ext/ext", worksheet service) ----
  virtual Status FindExtQuery(const Context& ctx, Header& h, std::string_view table, const Document& query, Out result);
  virtual Status SaveExt(const Context& ctx, Header& h, std::string_view table, const Body& data, Out result);
  virtual Status SaveManyExt(const Context& ctx, Header& h, std::string_view table, const Body& list, Out result);
  virtual Status FindExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id, Out result);
  virtual Status DelExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id, Out result);
  // The name may be any value: a text is written unchanged, others in their plain text form.
  virtual Status DelExtAll(const Context& ctx, Header& h, const Document& table, Out result);
  virtual Status UpdateExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id,
                               const Body& data, Out result);
  virtual Status UpdateManyExt(const Context& ctx, Header& h, std::string_view table, const Document& query,
                               const Body& data, Out result);
  virtual Status DelManyExt(const Context& ctx, Header& h, std::string_view table, const Document& query, Out result);
  virtual Status ReplaceExtById(const Context& ctx, Header& h, std::string_view table, std::string_view id,
                                const Body& data, Out result);

  // ---- data queries and driver commands ----
  virtual Status GetLatest(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status PostLatest(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status GetQuery(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status PostQuery(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status ChangeCommand(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);
  virtual Status BatchCommand(const Context& ctx, Header& h, const Body& data, Out result);

// The standard family of six: query, by id, save, delete, update, replace.
#define TABFILL_API_FAMILY(Name)                                                                                       \
  virtual Status Find##Name##Query(const Context& ctx, Header& h, const Document& query, Out result);                  \
  virtual Status Find##Name##ById(const Context& ctx, Header& h, std::string_view id, Out result);                     \
  virtual Status Save##Name(const Context& ctx, Header& h, const Body& data, Out result);                              \
  virtual Status Del##Name##ById(const Context& ctx, Header& h, std::string_view id, Out result);                      \
  virtual Status Update##Name##ById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result); \
  virtual Status Replace##Name##ById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);

  TABFILL_API_FAMILY(Event)           // "event/event"
  TABFILL_API_FAMILY(Handler)         // "event/eventHandler"
  TABFILL_API_FAMILY(Model)           // "core/model"
  TABFILL_API_FAMILY(Table)           // "ext/table"
  TABFILL_API_FAMILY(User)            // "core/user"
  TABFILL_API_FAMILY(Gateway)         // "gateway/gateway"
  TABFILL_API_FAMILY(Log)             // "core/log"
  TABFILL_API_FAMILY(Flow)            // "flow/flow"
  TABFILL_API_FAMILY(SystemVariable)  // "core/systemVariable"
#undef TABFILL_API_FAMILY

  // ---- asset nodes ("core/node"): by id reads "core/node/_id/%s" ----
  virtual Status FindNodeQuery(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status FindNodeById(const Context& ctx, Header& h, std::string_view id, Out result);
  virtual Status FindTagsById(const Context& ctx, Header& h, std::string_view id, Out result);  // "core/node/tag/%s"
  virtual Status SaveNode(const Context& ctx, Header& h, const Body& data, Out result);
  virtual Status DelNodeById(const Context& ctx, Header& h, std::string_view id, Out result);
  virtual Status UpdateNodeById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);
  virtual Status ReplaceNodeById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);

  // ---- settings ("core/setting"): update and replace take no id ----
  virtual Status FindSettingQuery(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status FindSettingById(const Context& ctx, Header& h, std::string_view id, Out result);
  virtual Status SaveSetting(const Context& ctx, Header& h, const Body& data, Out result);
  virtual Status DelSettingById(const Context& ctx, Header& h, std::string_view id, Out result);
  virtual Status UpdateSettingById(const Context& ctx, Header& h, const Body& data, Out result);
  virtual Status ReplaceSettingById(const Context& ctx, Header& h, const Body& data, Out result);

  // ---- warnings ("warning/warning"): each sends "archive" = "true"/"false" ----
  virtual Status FindWarnQuery(const Context& ctx, Header& h, bool archive, const Document& query, Out result);
  virtual Status FindWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, Out result);
  virtual Status SaveWarn(const Context& ctx, Header& h, const Body& data, bool archive, Out result);
  virtual Status DelWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, Out result);
  virtual Status UpdateWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, const Body& data,
                                Out result);
  virtual Status ReplaceWarnById(const Context& ctx, Header& h, std::string_view id, bool archive, const Body& data,
                                 Out result);

  // ---- gateways: also by type ("gateway/gateway/type/%s") ----
  virtual Status FindGatewayByType(const Context& ctx, Header& h, std::string_view type, Out result);

  // ---- departments ("core/department"): by id only ----
  virtual Status FindDepartmentById(const Context& ctx, Header& h, std::string_view id, Out result);

  // ---- process tasks ("flow/flowTask") ----
  virtual Status FindFlowTaskQuery(const Context& ctx, Header& h, const Document& query, Out result);
  virtual Status SaveFlowTask(const Context& ctx, Header& h, const Body& data, Out result);
  virtual Status DelFlowTaskById(const Context& ctx, Header& h, std::string_view id, Out result);
  virtual Status UpdateFlowTaskById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);
  virtual Status ReplaceFlowTaskById(const Context& ctx, Header& h, std::string_view id, const Body& data, Out result);

  // ---- operations with their own request handling ----
  // GET "driver/driver/%s/%s/config": the body for status 200; else "请求状态:%d,响应:%s".
  virtual Result<std::string> DriverConfig(const Context& ctx, Header& h, std::string_view driver_id,
                                           std::string_view service_id) = 0;
  // GET "flow/flowTask/%s": the status and Ok for 200 to 204; 400 for token and transport errors.
  virtual CodedStatus FindFlowTaskById(const Context& ctx, Header& h, std::string_view id, Out result) = 0;
  // GET "spm/project" with the base token. No stored base token: 200 and nothing sent. A positive
  // limit bounds the request; a zero or negative one means Config::Timeout, the bound of every other
  // request (never "no bound"). The context's time left caps either.
  virtual CodedStatus FindProjectQuery(const Context& ctx, Header& h, std::chrono::milliseconds limit,
                                       const Document& query, Out result) = 0;
  // POST "/ds/p/%s": the response for a status below 400; else the trimmed body as the error.
  virtual Result<Response> DataSourceProxy(const Context& ctx, Header& h, std::string_view operation,
                                           const Body& data) = 0;

 protected:
  // Encodes a query document into the "query" parameter (plus extra parameters).
  static Result<std::string> QueryString(const Document& query, std::map<std::string, std::string> extra = {});
};

// The client over libcurl. Schema "" becomes "http", Timeout 0 becomes 60 seconds. Fixed headers
// "Content-Type" = "application/json" and "Request-Type" = "service". Each request uses a fresh
// connection that is closed afterwards.
std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens, Config cfg, Options options = {});
// The same with the tokens read from the key-value store (KeyValueTokenSource; none when `cli` is empty).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Options options = {});

}  // namespace service::api
