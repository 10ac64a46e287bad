#include "service/oauth/oauth.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "service/util/ascii/ascii.h"
#include "service/util/formatx/mask.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::oauth {
namespace {

using Clock = std::chrono::steady_clock;

void FromEnv(const char* name, std::string& out) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') out = v;
}

// Keeps the answer up to kMaxAnswerBytes; a longer one ends the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxAnswerBytes) return 0;
  body->append(data, size * n);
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

errors::Result<std::pair<std::string, std::chrono::seconds>> ParseTokenAnswer(std::string_view body) {
  auto fail = [](const std::string& why) { return errors::Fail(why); };
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the answer is not a JSON object");
  auto token = doc.find("access_token");
  if (token == doc.end() || token->is_null()) return fail("the answer has no access_token");
  if (!token->is_string()) return fail(formatx::Sprintf("access_token is a %s, not a string", token->type_name()));
  // The token goes into every call's metadata as is: only the characters of a bearer token are taken
  // (a line break or a byte outside ASCII would be refused by the transport, or split the header).
  const auto& text = token->get_ref<const std::string&>();
  if (text.empty()) return fail("the answer has no access_token");
  if (!ascii::IsB64Token(text)) return fail("access_token holds characters a bearer token cannot hold");
  if (auto type = doc.find("token_type"); type != doc.end() && !type->is_null()) {
    if (!type->is_string()) return fail(formatx::Sprintf("token_type is a %s, not a string", type->type_name()));
  }
  double expires_in = 0;
  if (auto e = doc.find("expires_in"); e != doc.end() && !e->is_null()) {
    if (e->is_number()) {
      expires_in = e->get<double>();
    } else if (e->is_string()) {
      // Some servers write the number as a string; anything else in it is an error.
      const auto& v = e->get_ref<const std::string&>();
      char* end = nullptr;
      expires_in = std::strtod(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(expires_in)) {
        return fail("expires_in is not a number");
      }
    } else {
      return fail(formatx::Sprintf("expires_in is a %s, not a number", e->type_name()));
    }
  }
  // Without a lifetime the token is kept for five minutes; none is kept longer than a day.
  std::chrono::seconds life = kDefaultLifetime;
  if (expires_in >= 1) {
    life = expires_in >= static_cast<double>(kMaxLifetime.count())
               ? kMaxLifetime
               : std::chrono::seconds(static_cast<int64_t>(expires_in));
  }
  return std::make_pair(token->get<std::string>(), life);
}

TokenSource::TokenSource(Credentials credentials, std::chrono::milliseconds request_timeout,
                         std::shared_ptr<clock::Clock> clock)
    : credentials_(std::move(credentials)), request_timeout_(request_timeout), clock_(std::move(clock)) {}

TokenSource::~TokenSource() {
  std::thread refresher;
  {
    std::lock_guard lk(mu_);
    refresher = std::move(refresher_);
  }
  if (refresher.joinable()) refresher.join();
}

errors::Result<std::pair<std::string, std::chrono::seconds>> TokenSource::Fetch(const Context& ctx) const {
  const std::string url = formatx::MaskUrlPassword(credentials_.authorization_server_url);
  auto fail = [&](const std::string& why) {
    return errors::Fail(formatx::Sprintf("oauth: token request to %q failed: %s", url, why));
  };
  if (auto e = ctx.Err()) return fail(e->Message());
  auto limit = std::min<std::chrono::milliseconds>(
      request_timeout_, std::chrono::ceil<std::chrono::milliseconds>(ctx.RemainingOr(request_timeout_)));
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
  curl_easy_setopt(c, CURLOPT_URL, credentials_.authorization_server_url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && body.size() + CURL_MAX_WRITE_SIZE > kMaxAnswerBytes) {
    return fail(formatx::Sprintf("the answer is longer than %d bytes", static_cast<int64_t>(kMaxAnswerBytes)));
  }
  // curl's own text may repeat the URL: the masked one is named above, so only the code's text here.
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The answer's body is not repeated: an authorization server may echo what it was sent.
  if (status != 200) return fail(formatx::Sprintf("status %d", static_cast<int64_t>(status)));
  auto answer = ParseTokenAnswer(body);
  if (!answer) return fail(answer.error().Message());
  return answer;
}

void TokenSource::SettleLocked(const errors::Result<std::pair<std::string, std::chrono::seconds>>& fetched,
                               Clock::time_point at) {
  fetching_ = false;
  if (fetched) {
    token_ = fetched->first;
    expires_at_ = at + fetched->second;
    refresh_at_ = expires_at_ - Margin(fetched->second);
  } else {
    last_error_ = fetched.error();
    retry_at_ = clock_->Now() + kRetryPause;
  }
  cv_.notify_all();
}

errors::Result<std::string> TokenSource::Token() { return Token(Context::Background().WithTimeout(request_timeout_)); }

errors::Result<std::string> TokenSource::Token(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    const auto now = clock_->Now();
    if (!token_.empty() && now < expires_at_) {
      if (now >= refresh_at_ && !fetching_ && now >= retry_at_) {
        // Past the refresh point: the next token is fetched in the background; this one is still good.
        fetching_ = true;
        ++fetches_;
        if (refresher_.joinable()) refresher_.join();  // it has settled; only its return is left
        refresher_ = std::thread([this] {
          service::util::SetCurrentThreadName("tf-oauth-token");
          const auto at = clock_->Now();
          auto fetched = Fetch(Context::Background().WithTimeout(request_timeout_));
          std::lock_guard g(mu_);
          SettleLocked(fetched, at);
        });
      }
      return token_;
    }
    if (fetching_) {
      // One request at a time: wait for the one in flight.
      if (!WaitUntil(ctx, cv_, lk, Clock::now() + request_timeout_, [&] { return !fetching_; }) && ctx.Done()) {
        return errors::Fail(last_error_.Message().empty() ? *ctx.Err() : last_error_);
      }
      continue;
    }
    if (now < retry_at_) {
      // The last request failed moments ago: ask again after the pause, if the caller has that long.
      // The pause's end on the steady clock, which contexts use: the pause left on this source's clock.
      const auto pause_end = Clock::now() + (retry_at_ - now);
      if (ctx.Deadline() && *ctx.Deadline() <= pause_end) return errors::Fail(last_error_);
      if (!WaitUntil(ctx, cv_, lk, pause_end, [&] { return fetching_ || clock_->Now() >= retry_at_; }) && ctx.Done()) {
        return errors::Fail(last_error_);
      }
      continue;
    }
    if (auto e = ctx.Err()) return errors::Fail(last_error_.Message().empty() ? *e : last_error_);
    fetching_ = true;
    ++fetches_;
    lk.unlock();
    const auto at = clock_->Now();
    auto fetched = Fetch(ctx);
    lk.lock();
    SettleLocked(fetched, at);
    if (!fetched) continue;  // tried again after the pause while the context allows
  }
}

void TokenSource::Invalidate(const std::string& token) {
  std::lock_guard lk(mu_);
  if (token_ == token) {
    token_.clear();
    expires_at_ = {};
  }
}

int64_t TokenSource::Fetches() const {
  std::lock_guard lk(mu_);
  return fetches_;
}

}  // namespace service::oauth
