#include "service/oauth/oauth.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "service/util/formatx/sprintf.h"

namespace service::oauth {
namespace {

using Clock = std::chrono::steady_clock;

void FromEnv(const char* name, std::string& out) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') out = v;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Time before expiry at which a token is renewed: a tenth of its life, at most 30 seconds.
std::chrono::milliseconds Margin(std::chrono::seconds life) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(30),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(life) / 10);
}

}  // namespace

errors::Result<Credentials> Resolve(Credentials c) {
  FromEnv("ZEEBE_CLIENT_ID", c.client_id);
  FromEnv("ZEEBE_CLIENT_SECRET", c.client_secret);
  FromEnv("ZEEBE_AUTHORIZATION_SERVER_URL", c.authorization_server_url);
  FromEnv("ZEEBE_TOKEN_AUDIENCE", c.audience);
  FromEnv("ZEEBE_TOKEN_SCOPE", c.scope);
  if (c.Empty()) return c;
  if (c.client_id.empty() || c.client_secret.empty() || c.authorization_server_url.empty()) {
    return errors::Fail(
        "gateway credentials need a client id, a client secret and an authorization server URL together");
  }
  return c;
}

std::string FormEncode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

TokenSource::TokenSource(Credentials credentials, std::chrono::milliseconds request_timeout)
    : credentials_(std::move(credentials)), request_timeout_(request_timeout) {}

errors::Result<std::pair<std::string, std::chrono::seconds>> TokenSource::Fetch() const {
  const std::string& url = credentials_.authorization_server_url;
  auto fail = [&](const std::string& why) {
    return errors::Fail(formatx::Sprintf("oauth: token request to %q failed: %s", url, why));
  };
  std::string form = "grant_type=client_credentials&client_id=" + FormEncode(credentials_.client_id) +
                     "&client_secret=" + FormEncode(credentials_.client_secret);
  if (!credentials_.audience.empty()) form += "&audience=" + FormEncode(credentials_.audience);
  if (!credentials_.scope.empty()) form += "&scope=" + FormEncode(credentials_.scope);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The answer's body is not repeated: an authorization server may echo what it was sent.
  if (status != 200) return fail(formatx::Sprintf("status %d", static_cast<int64_t>(status)));
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the answer is not a JSON object");
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return fail("the answer has no access_token");
  }
  int64_t expires_in = 0;
  if (auto e = doc.find("expires_in"); e != doc.end()) {
    if (e->is_number())
      expires_in = e->get<int64_t>();
    else if (e->is_string())
      expires_in = std::atoll(e->get<std::string>().c_str());
  }
  // Without a lifetime the token is kept for five minutes.
  if (expires_in <= 0) expires_in = 300;
  return std::make_pair(token->get<std::string>(), std::chrono::seconds(expires_in));
}

errors::Result<std::string> TokenSource::Token() {
  std::lock_guard lk(mu_);
  if (!token_.empty() && Clock::now() < refresh_at_) return token_;
  // A failed request is not repeated for a second: callers waiting on the lock get its error.
  if (Clock::now() < retry_at_) return errors::Fail(last_error_);
  ++fetches_;
  auto fetched = Fetch();
  if (!fetched) {
    last_error_ = fetched.error();
    retry_at_ = Clock::now() + std::chrono::seconds(1);
    return errors::Fail(fetched.error());
  }
  token_ = fetched->first;
  refresh_at_ = Clock::now() + fetched->second - Margin(fetched->second);
  return token_;
}

void TokenSource::Invalidate(const std::string& token) {
  std::lock_guard lk(mu_);
  if (token_ == token) token_.clear();
}

int64_t TokenSource::Fetches() const {
  std::lock_guard lk(mu_);
  return fetches_;
}

}  // namespace service::oauth
