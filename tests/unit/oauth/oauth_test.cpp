// Client-credentials tokens against a token endpoint of the test's own on loopback.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/context/clock.h"
#include "service/oauth/oauth.h"
#include "tests/support/wait.h"

namespace {

using service::oauth::Credentials;
using service::oauth::TokenSource;
using tabfill::testing::Eventually;
using namespace std::chrono_literals;

class Endpoint {
 public:
  // `answer` gives the status and body for the n-th request (from 1).
  explicit Endpoint(std::function<std::pair<int, std::string>(int)> answer) : answer_(std::move(answer)) {
    http_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      int n;
      {
        std::lock_guard lk(mu_);
        n = ++count_;
        content_type_ = req.get_header_value("Content-Type");
      }
      auto [status, body] = answer_(n);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    Eventually([this] { return http_.is_running(); }, 5s);
  }
  ~Endpoint() {
    http_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  int Count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::string ContentType() {
    std::lock_guard lk(mu_);
    return content_type_;
  }

 private:
  std::function<std::pair<int, std::string>(int)> answer_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int count_ = 0;
  std::string content_type_;
};

std::pair<int, std::string> Token(int n, int expires_in) {
  return {200, "{\"access_token\":\"t" + std::to_string(n) + "\",\"expires_in\":" + std::to_string(expires_in) + "}"};
}

Credentials For(const std::string& url) { return {"id", "the-secret", url, "aud", "scope a"}; }

// Whether a thread of this process carries `name`.
bool ThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST(OAuthTokens, CachedRenewedInTheBackgroundAndDroppedWhenRefused) {
  Endpoint ep([](int n) { return Token(n, 1); });  // refresh point 100 ms before its second runs out
  auto clock = std::make_shared<service::clock::ManualClock>();
  TokenSource src(For(ep.Url()), 10000ms, clock);
  EXPECT_EQ(src.Token().value(), "t1");
  EXPECT_EQ(src.Token().value(), "t1");
  EXPECT_EQ(ep.Count(), 1);
  EXPECT_EQ(ep.ContentType(), "application/x-www-form-urlencoded");
  clock->Advance(850ms);  // before the refresh point
  EXPECT_EQ(src.Token().value(), "t1");
  EXPECT_EQ(src.Fetches(), 1);
  clock->Advance(100ms);
  // Past the refresh point the cached token is still handed out while the next one is fetched.
  EXPECT_EQ(src.Token().value(), "t1");
  EXPECT_TRUE(Eventually([&] { return src.Token().value() == "t2"; }));
  EXPECT_EQ(src.Fetches(), 2);
  src.Invalidate("t1");  // an older token: the current one stays
  EXPECT_EQ(src.Token().value(), "t2");
  src.Invalidate("t2");
  EXPECT_EQ(src.Token().value(), "t3");
  EXPECT_EQ(src.Fetches(), 3);
}

// A refresh that hangs or fails while the token is valid holds nobody up and fails nothing.
TEST(OAuthTokens, AValidTokenIsUsedWhileItsRefreshHangsOrFails) {
  Endpoint ep([&](int n) {
    if (n == 1) return Token(n, 2);
    std::this_thread::sleep_for(1500ms);  // a slow server
    return Token(n, 60);
  });
  auto clock = std::make_shared<service::clock::ManualClock>();
  TokenSource src(For(ep.Url()), 10000ms, clock);
  EXPECT_EQ(src.Token().value(), "t1");
  clock->Advance(1850ms);  // past the refresh point (200 ms before expiry)
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(src.Token().value(), "t1");  // starts the refresh and does not wait for it
  EXPECT_EQ(src.Token().value(), "t1");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_TRUE(Eventually([] { return ThreadNamed("tf-oauth-token"); }, 1000ms)) << "the refresh runs on its own thread";
  clock->Advance(300ms);
  // Expired meanwhile: callers wait for the request in flight, within their own time.
  auto waited = src.Token(service::Context::Background().WithTimeout(5s));
  ASSERT_TRUE(waited.has_value()) << waited.error().Message();
  EXPECT_EQ(*waited, "t2");
  EXPECT_EQ(ep.Count(), 2);
}

TEST(OAuthTokens, AFailedRequestIsTriedAgainWithinTheCallersTime) {
  Endpoint ep([](int n) { return n <= 2 ? std::make_pair(503, std::string("{}")) : Token(n, 60); });
  TokenSource src(For(ep.Url()));
  auto short_ctx = src.Token(service::Context::Background().WithTimeout(300ms));
  EXPECT_FALSE(short_ctx.has_value());  // no time for a second request after the pause
  EXPECT_EQ(ep.Count(), 1);
  auto t = src.Token(service::Context::Background().WithTimeout(5s));
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(*t, "t3");
  EXPECT_EQ(ep.Count(), 3);
}

TEST(OAuthTokens, LifetimesAreBoundedAndLongAnswersRefused) {
  // A lifetime far beyond a day is cut to a day (no overflow); the token is cached.
  Endpoint forever([](int) { return std::make_pair(200, std::string(R"({"access_token":"f","expires_in":1e300})")); });
  TokenSource src(For(forever.Url()));
  EXPECT_EQ(src.Token().value(), "f");
  EXPECT_EQ(src.Token().value(), "f");
  EXPECT_EQ(forever.Count(), 1);

  Endpoint huge([](int) { return std::make_pair(200, "{\"access_token\":\"" + std::string(200 * 1024, 'x') + "\"}"); });
  TokenSource big(For(huge.Url()));
  auto t = big.Token(service::Context::Background().WithTimeout(500ms));
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().Message().find("longer than 65536 bytes"), std::string::npos) << t.error().Message();
}

TEST(OAuthTokens, FailuresNameTheServerButNeverTheSecret) {
  struct Case {
    int status;
    const char* body;
    const char* why;
  } cases[] = {
      {401, "{\"error\":\"invalid_client\",\"echo\":\"the-secret\"}", "status 401"},
      {200, "not json the-secret", "not a JSON object"},
      {200, "{\"token_type\":\"Bearer\"}", "no access_token"},
      {200, "{\"access_token\":\"\"}", "no access_token"},
      // What a hostile or broken server answers: each is a failed request, nothing reaches a call.
      {200, "{\"access_token\":\"ab\\ncd\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"ab\\r\\nX-Injected: 1\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"ab\\u0000cd\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"t\u00e9\u00e9\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"two words\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"=abc\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":\"ab=c\"}", "characters a bearer token cannot hold"},
      {200, "{\"access_token\":12345}", "access_token is a number, not a string"},
      {200, "{\"access_token\":{\"v\":\"x\"}}", "access_token is a object, not a string"},
      {200, "{\"access_token\":\"ok\",\"expires_in\":true}", "expires_in is a boolean, not a number"},
      {200, "{\"access_token\":\"ok\",\"expires_in\":\"soon\"}", "expires_in is not a number"},
      {200, "{\"access_token\":\"ok\",\"token_type\":[1]}", "token_type is a array, not a string"},
      {200, "[\"access_token\"]", "not a JSON object"},
      {200, "<html><body>Sign in</body></html>", "not a JSON object"},
      {302, "", "status 302"},
  };
  for (const auto& c : cases) {
    Endpoint ep([&](int) { return std::make_pair(c.status, std::string(c.body)); });
    TokenSource src(For(ep.Url()));
    auto t = src.Token(service::Context::Background().WithTimeout(500ms));
    ASSERT_FALSE(t.has_value()) << c.body;
    const std::string& m = t.error().Message();
    EXPECT_NE(m.find("oauth: token request to \"" + ep.Url() + "\" failed: "), std::string::npos) << m;
    EXPECT_NE(m.find(c.why), std::string::npos) << m;
    EXPECT_EQ(m.find("the-secret"), std::string::npos) << m;
  }
}

TEST(OAuthTokens, EveryBearerTokenCharacterAndANumericTextLifetimeAreTaken) {
  const std::string token = "AZaz09-._~+/==";
  Endpoint ep([&](int) { return std::make_pair(200, "{\"access_token\":\"" + token + "\",\"expires_in\":\"60\"}"); });
  TokenSource src(For(ep.Url()));
  EXPECT_EQ(src.Token().value(), token);
}

TEST(OAuthTokens, AnUnreachableServerIsAskedAgainOnlyAfterAPause) {
  int port;
  {
    Endpoint probe([](int n) { return Token(n, 60); });
    port = std::stoi(probe.Url().substr(17, 5));
  }
  // A password in the URL never shows in the errors.
  auto clock = std::make_shared<service::clock::ManualClock>();
  TokenSource src(For("http://user:url-pass@127.0.0.1:" + std::to_string(port) + "/token"), 2000ms, clock);
  auto quick = [&] { return src.Token(service::Context::Background().WithTimeout(500ms)); };
  auto first = quick();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message().find("url-pass"), std::string::npos) << first.error().Message();
  EXPECT_NE(first.error().Message().find("user:******@127.0.0.1"), std::string::npos) << first.error().Message();
  EXPECT_FALSE(quick().has_value());
  EXPECT_EQ(src.Fetches(), 1);
  clock->Advance(900ms);
  EXPECT_FALSE(quick().has_value());
  EXPECT_EQ(src.Fetches(), 1);
  clock->Advance(200ms);
  EXPECT_FALSE(quick().has_value());
  EXPECT_EQ(src.Fetches(), 2);
}

TEST(OAuthCredentials, EnvironmentOverridesAndCompleteness) {
  for (const char* n : {"ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET", "ZEEBE_AUTHORIZATION_SERVER_URL",
                        "ZEEBE_TOKEN_AUDIENCE", "ZEEBE_TOKEN_SCOPE"})
    ::unsetenv(n);
  EXPECT_TRUE(service::oauth::Resolve({}).value().Empty());
  EXPECT_FALSE(service::oauth::Resolve({"id", "", "", "", ""}).has_value());
  EXPECT_FALSE(service::oauth::Resolve({"id", "secret", "", "", ""}).has_value());

  ::setenv("ZEEBE_CLIENT_SECRET", "from-env", 1);
  ::setenv("ZEEBE_TOKEN_SCOPE", "", 1);  // empty: not an override
  auto c = service::oauth::Resolve({"id", "file", "http://auth/token", "aud", "file-scope"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->client_secret, "from-env");
  EXPECT_EQ(c->scope, "file-scope");
  ::setenv("ZEEBE_CLIENT_ID", "env-id", 1);
  ::setenv("ZEEBE_AUTHORIZATION_SERVER_URL", "http://env/token", 1);
  c = service::oauth::Resolve({});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->client_id, "env-id");
  EXPECT_EQ(c->authorization_server_url, "http://env/token");
  for (const char* n :
       {"ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET", "ZEEBE_AUTHORIZATION_SERVER_URL", "ZEEBE_TOKEN_SCOPE"})
    ::unsetenv(n);

  EXPECT_EQ(service::oauth::FormEncode("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
}

}  // namespace
