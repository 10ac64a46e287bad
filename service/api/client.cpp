// The client over libcurl: tokens, the generic verbs and the operations with their own handling.
#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "service/api/api.h"
#include "service/api/build_url.h"
#include "service/context/context.h"
#include "service/init/redisdb/redisdb.h"
#include "service/metrics/metrics.h"

namespace service::api {

namespace {

using std::chrono::milliseconds;

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// "application/json", "text/json", "application/x+json", "application/json-seq" (any case).
bool IsJSONType(std::string_view ct) {
  std::string t;
  for (char c : ct) {
    if (c == ';') break;
    t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  t = Trim(t);
  auto slash = t.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type(t.data(), slash), sub(t.data() + slash + 1, t.size() - slash - 1);
  if (type != "application" && type != "text") return false;
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json")) || sub.starts_with("json-");
}

// "Get", "Post", ... as transport errors name the method.
std::string MethodWord(std::string_view m) {
  std::string w(m);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->Header.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->Header.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How long a request may take: a whole-request limit, or none (then only connecting is bounded and
// dead peers are found by TCP keep-alive).
struct Limit {
  milliseconds total{0};  // 0: none
};

constexpr milliseconds kConnectLimitWithoutTotal{30000};

// One request on a fresh connection that is not kept.
Result<Response> Send(std::string_view method, const std::string& url, const Header& header,
                      const std::string* body, Limit limit) {
  for (const auto& [k, v] : header) {
    if (!ValidHeaderName(k)) return errors::Fail(formatx::Sprintf("net/http: invalid header field name %q", k));
    if (!ValidHeaderValue(v)) {
      return errors::Fail(formatx::Sprintf("net/http: invalid header field value for %q", k));
    }
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return errors::Fail(formatx::Sprintf("%s %q: curl_easy_init failed", MethodWord(method), url));
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [k, v] : header) add(v.empty() ? k + ";" : k + ": " + v);
  add("Expect:");  // no 100-continue round trip

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (limit.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.total.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimitWithoutTotal.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  metrics::ApiRequest(url, rc == CURLE_OK ? static_cast<int>(code) : 0, std::chrono::steady_clock::now() - started);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    errors::Error e(formatx::Sprintf("%s %q: %s", MethodWord(method), url, why),
                    rc == CURLE_OPERATION_TIMEDOUT ? errors::Kind::kDeadlineExceeded : errors::Kind::kNone);
    return errors::Fail(std::move(e));
  }
  resp.StatusCode = static_cast<int>(code);
  return resp;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a cached token may still be used: now <= ExpiresAt - 5 (without overflow).
bool Fresh(const AuthToken& t, int64_t now) {
  if (t.ExpiresAt < LLONG_MIN + 5) return false;
  return now <= t.ExpiresAt - 5;
}

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg, Options options)
      : cli_(std::move(cli)), cfg_(std::move(cfg)), hosts_(std::move(options.Services)),
        now_(options.Now ? std::move(options.Now) : SystemNow) {
    if (cfg_.Schema.empty()) cfg_.Schema = "http";
    if (cfg_.Timeout == 0) cfg_.Timeout = 60;
    headers_ = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
  }

  Result<AuthToken> FindToken(std::string_view project) override {
    std::lock_guard lock(mu_);
    std::string key(project);
    if (auto it = tokens_.find(key); it != tokens_.end() && Fresh(it->second, now_())) return it->second;
    if (!cli_) return errors::Fail(formatx::Sprintf("token查询错误: %s", "no key-value store client"));
    auto text = cli_->HGet(Context::Background(), kTokenHash, project);
    if (!text) {
      if (text.error().Is(errors::Kind::kRedisNil)) return errors::Fail(text.error());
      return errors::Fail(formatx::Sprintf("token查询错误: %s", text.error().Message()));
    }
    auto token = ParseAuthToken(*text);
    if (!token) return errors::Fail(formatx::Sprintf("token解析错误: %s", token.error().Message()));
    tokens_[key] = *token;
    return *token;
  }

  Status Get(const URL& url, Header& header, Out result) override {
    return Judge(Do("GET", url, header, nullptr, std::move(result)));
  }
  Status Delete(const URL& url, Header& header, Out result) override {
    return Judge(Do("DELETE", url, header, nullptr, std::move(result)));
  }
  Status Post(const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do("POST", url, header, &data, std::move(result)));
  }
  Status Put(const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do("PUT", url, header, &data, std::move(result)));
  }
  Status Patch(const URL& url, Header& header, const Body& data, Out result) override {
    return Judge(Do("PATCH", url, header, &data, std::move(result)));
  }
  Result<Response> GetResp(const URL& url, Header& header, Out result) override {
    return Do("GET", url, header, nullptr, std::move(result));
  }
  Result<Response> DeleteResp(const URL& url, Header& header, Out result) override {
    return Do("DELETE", url, header, nullptr, std::move(result));
  }
  Result<Response> PostResp(const URL& url, Header& header, const Body& data, Out result) override {
    return Do("POST", url, header, &data, std::move(result));
  }
  Result<Response> PutResp(const URL& url, Header& header, const Body& data, Out result) override {
    return Do("PUT", url, header, &data, std::move(result));
  }
  Result<Response> PatchResp(const URL& url, Header& header, const Body& data, Out result) override {
    return Do("PATCH", url, header, &data, std::move(result));
  }

  URL Endpoint(Service service, std::string path) const override {
    URL u;
    u.Scheme = cfg_.Schema;
    u.Host = cfg_.Host.empty() ? hosts_.For(service) : cfg_.Host;
    u.Path = std::move(path);
    return u;
  }

  Result<std::string> DriverConfig(Header& h, std::string_view driver_id, std::string_view service_id) override {
    auto url = PathURL(Service::kDriver, "driver/driver/%s/%s/config", {driver_id, service_id});
    if (!url) return errors::Fail(url.error());
    auto token = FindToken(Project(h));
    if (!token) return errors::Fail(token.error());
    for (const auto& [k, v] : headers_) h[k] = v;
    h["Authorization"] = Authorization(*token);
    auto resp = Send("GET", url->String(), h, nullptr, RequestLimit());
    if (!resp) return errors::Fail(resp.error());
    if (resp->StatusCode == 200) return std::move(resp->Body);
    return errors::Fail(errors::New(formatx::Sprintf("请求状态:%d,响应:%s", resp->StatusCode, Trim(resp->Body))));
  }

  CodedStatus FindFlowTaskById(Header& h, std::string_view id, Out result) override {
    auto url = PathURL(Service::kProcess, "flow/flowTask/%s", {id});
    if (!url) return {400, errors::Fail(url.error())};
    auto token = FindToken(Project(h));
    if (!token) return {400, errors::Fail(token.error())};
    for (const auto& [k, v] : headers_) h.try_emplace(k, v);
    h["Authorization"] = Authorization(*token);
    auto resp = Send("GET", url->String(), h, nullptr, RequestLimit());
    if (resp) {
      if (auto st = DecodeAnswer(*resp, result); !st) resp = errors::Fail(st.error());
    }
    if (!resp) return {400, errors::Fail(resp.error())};
    if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return {resp->StatusCode, errors::Ok()};
    return {resp->StatusCode, errors::Fail(errors::New(Trim(resp->Body)))};
  }

  CodedStatus FindProjectQuery(Header& h, milliseconds limit, const Document& query, Out result) override {
    auto qs = QueryString(query);
    if (!qs) return {400, errors::Fail(qs.error())};
    auto token = FindToken(kBaseTokenField);
    if (!token) {
      if (token.error().Is(errors::Kind::kRedisNil)) return {200, errors::Ok()};
      return {400, errors::Fail(token.error())};
    }
    h["Authorization"] = Authorization(*token);
    URL url = Endpoint(Service::kProject, "spm/project");
    url.RawQuery = *qs;
    Limit l;
    l.total = limit.count() > 0 ? limit : RequestLimit().total;
    auto resp = Send("GET", url.String(), h, nullptr, l);
    if (resp && resp->StatusCode == 200) {
      if (auto st = DecodeAnswer(*resp, result); !st) resp = errors::Fail(st.error());
    }
    if (!resp) return {500, errors::Fail(resp.error())};
    if (resp->StatusCode == 200) return {200, errors::Ok()};
    return {resp->StatusCode, errors::Fail(errors::New(Trim(resp->Body)))};
  }

  Result<Response> DataSourceProxy(Header& h, std::string_view operation, const Body& data) override {
    auto url = PathURL(Service::kDataSource, "/ds/p/%s", {operation});
    if (!url) return errors::Fail(url.error());
    auto token = FindToken(Project(h));
    if (!token) return errors::Fail(token.error());
    h["Authorization"] = Authorization(*token);
    for (const auto& [k, v] : headers_) h.try_emplace(k, v);
    auto body = data.Encode();
    if (!body) return errors::Fail(body.error());
    auto resp = Send("POST", url->String(), h, &*body, Limit{});
    if (!resp) return resp;
    if (resp->StatusCode < 400) return resp;
    return errors::Fail(errors::New(Trim(resp->Body)));
  }

 private:
  // The project of a request: "x-request-project", written as "default" when absent.
  static std::string Project(Header& h) {
    auto [it, inserted] = h.try_emplace(std::string(kProjectHeader), std::string(kDefaultProject));
    (void)inserted;
    return it->second;
  }

  static std::string Authorization(const AuthToken& t) { return t.TokenType + " " + t.AccessToken; }

  Limit RequestLimit() const {
    Limit l;
    if (cfg_.Timeout > 0) {
      l.total = cfg_.Timeout > INT_MAX / 1000 ? milliseconds(INT_MAX) : milliseconds(cfg_.Timeout * 1000);
    }
    return l;
  }

  // Decodes a 2xx answer other than 204 with a JSON content type into the target.
  static Status DecodeAnswer(const Response& resp, const Out& result) {
    if (result.empty() || resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) {
      return errors::Ok();
    }
    if (!IsJSONType(resp.Get("Content-Type")) || Trim(resp.Body).empty()) return errors::Ok();
    return result.Decode(resp.Body);
  }

  Result<Response> Do(std::string_view method, const URL& url, Header& header, const Body* data, Out result) {
    auto token = FindToken(Project(header));
    if (!token) return errors::Fail(token.error());
    header["Authorization"] = Authorization(*token);
    for (const auto& [k, v] : headers_) header.try_emplace(k, v);
    std::string body;
    if (data != nullptr) {
      auto encoded = data->Encode();
      if (!encoded) return errors::Fail(encoded.error());
      body = std::move(*encoded);
    }
    auto resp = Send(method, url.String(), header, data != nullptr ? &body : nullptr, RequestLimit());
    if (!resp) return resp;
    if (auto st = DecodeAnswer(*resp, result); !st) return errors::Fail(st.error());
    return resp;
  }

  static Status Judge(Result<Response> resp) {
    if (!resp) return errors::Fail(resp.error());
    if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return errors::Ok();
    return errors::Fail(errors::New(Trim(resp->Body)));
  }

  Result<URL> PathURL(Service s, std::string_view pattern, std::initializer_list<std::string_view> args);

  std::mutex mu_;  // guards tokens_ for the whole lookup
  std::shared_ptr<redisdb::Client> cli_;
  Header headers_;
  Config cfg_;
  std::unordered_map<std::string, AuthToken> tokens_;
  ServiceHosts hosts_;
  std::function<int64_t()> now_;
};

}  // namespace

Result<URL> client::PathURL(Service s, std::string_view pattern, std::initializer_list<std::string_view> args) {
  return BuildURL(*this, s, pattern, args);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Options options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(options));
}

}  // namespace service::api
