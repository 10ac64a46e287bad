// URL text form and escaping, token records, the token cache, and failures before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "service/api/api.h"
#include "service/api/build_url.h"
#include "tests/support/fakes/redis_fake.h"

namespace {

using service::Document;
using namespace service::api;
using tabfill::testing::FakeRedis;

// Tests the parts of the API client that need no answering server. URLs, query strings and bodies
// are compared as text, while token lookups run against a fake store whose read count shows
// whether the cache answered. ClockedClient ties a client to that store and to a clock the test
// sets, so expiry is reached by changing a number instead of waiting. The request tests then show
// which step fails first, and the endpoint tests show how a host is chosen and how arguments
// become path segments.
TEST(URLText, Forms) {
  struct Case {
    URL url;
    std::string want;
  };
  // The third field is the path and is escaped on output: `?`, `#` and `%` become %3F, %23 and
  // %25, so none of them can start a query or fragment. A non-empty fourth field is written in its
  // place unchanged, so its %2F does not turn into %252F. A missing leading slash is added, except
  // when the path is empty.
  const Case cases[] = {
      {{"http", "h:9000", "ext/ext/orders", "", ""}, "http://h:9000/ext/ext/orders"},
      {{"https", "h", "/ds/p/x", "", ""}, "https://h/ds/p/x"},
      {{"http", "h", "ext/ext/my orders", "", ""}, "http://h/ext/ext/my%20orders"},
      {{"http", "h", "a?b#c%d", "", "q=1"}, "http://h/a%3Fb%23c%25d?q=1"},
      {{"http", "h", "a/b:c@d;e=f+g,h$&", "", ""}, "http://h/a/b:c@d;e=f+g,h$&"},
      {{"http", "h", "表/x", "", ""}, "http://h/%E8%A1%A8/x"},
      {{"http", "h", "x", "/raw%2Fpath", ""}, "http://h/raw%2Fpath"},
      {{"http", "h", "", "", ""}, "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.want) << c.url.Path;
}

TEST(URLText, ServiceOfARequest) {
  struct Url {
    const char* url;
    const char* family;
  } urls[] = {
      {"http://127.0.0.1:9000/ext/ext/orders", "ext"},
      {"https://core:9000/core/user?x=1", "core"},
      {"http://h/ds/a", "ds"},
      {"http://h/extension/a", "other"},
      {"http://h", "other"},
      {"http://h/flow?x", "flow"},
  };
  for (const auto& u : urls) EXPECT_EQ(ServiceOfURL(u.url), u.family) << u.url;
}

TEST(URLText, QueryEncoding) {
  // A space becomes `+` in a query but %20 in a path, and a slash is escaped only here. é is two
  // bytes in UTF-8, hence %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(QueryEscape(R"({"a":1})"), "%7B%22a%22%3A1%7D");
  // Parameters in name order whatever the insertion order.
  EXPECT_EQ(EncodeQuery({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
}

TEST(Tokens, ParseStoredText) {
  auto t = ParseAuthToken(R"({"tokenType":"Bearer","expiresAt":1700000000,"accessToken":"abc","other":1})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->ExpiresAt, 1700000000);
  EXPECT_EQ(t->AccessToken, "abc");
  // Keys match without regard to case, as a JSON object decoder into a record does.
  auto ci = ParseAuthToken(R"({"TokenType":"Bearer","EXPIRESAT":5,"accesstoken":"x"})");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->AccessToken, "x");
  EXPECT_EQ(ci->ExpiresAt, 5);
  for (const char* bad :
       {"not json", R"({"expiresAt":"soon"})", R"({"expiresAt":1.5})", R"({"accessToken":7})", "[1]"}) {
    EXPECT_FALSE(ParseAuthToken(bad)) << bad;
  }
  // Texts an HTTP header cannot carry are refused where the token is read, naming the field and byte.
  for (const char* bad : {R"({"accessToken":"a\nb"})", R"({"accessToken":"a\u0000b"})", R"({"accessToken":"ab\u00e9"})",
                          R"({"tokenType":"Bearer\r\nX: 1","accessToken":"a"})", R"({"accessToken":" leading"})"}) {
    auto r = ParseAuthToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("which an HTTP header cannot carry"), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(ParseAuthToken(R"({"tokenType":"Bearer","accessToken":"eyJ.a-b_c~d+e/f=="})"));
}

// `access` is pasted in without escaping, so it must contain no quote or backslash.
std::string TokenJSON(const std::string& access, int64_t expires) {
  return R"({"tokenType":"Bearer","accessToken":")" + access + R"(","expiresAt":)" + std::to_string(expires) + "}";
}

struct ClockedClient {
  std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();
  std::atomic<int64_t> now{1'000'000};
  std::shared_ptr<Client> client;
  ClockedClient() {
    Options o;
    // The lambda keeps `this`, so the client must not look up tokens after this object is gone.
    // The clock is atomic because lookups may come from several threads.
    o.Now = [this] { return now.load(); };
    client = NewClient(redis, Config{"", "127.0.0.1:1", 0}, o);
  }
};

TEST(Tokens, CachedUntilFiveSecondsBeforeExpiry) {
  ClockedClient c;
  // The clock starts at 1'000'000, so this token has 100 seconds left when it is first read.
  c.redis->HSetText("authToken", "p1", TokenJSON("t1", 1'000'100));
  ASSERT_TRUE(c.client->FindToken(service::Context::Background(), "p1"));
  EXPECT_EQ(c.redis->HGetCalls(), 1);

  c.now = 1'000'095;  // exactly 5 seconds left: still used
  auto t = c.client->FindToken(service::Context::Background(), "p1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "t1");
  EXPECT_EQ(c.redis->HGetCalls(), 1);

  // Changing the store does not touch the cache, so t2 can only appear through a new read.
  c.redis->HSetText("authToken", "p1", TokenJSON("t2", 1'000'500));
  c.now = 1'000'096;  // 4 seconds left: read again and replaced
  t = c.client->FindToken(service::Context::Background(), "p1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "t2");
  EXPECT_EQ(c.redis->HGetCalls(), 2);
  // t2 expires at 1'000'500, 404 seconds ahead, so it is served from the cache and the count stays
  // at 2.
  EXPECT_TRUE(c.client->FindToken(service::Context::Background(), "p1"));
  EXPECT_EQ(c.redis->HGetCalls(), 2);
}

TEST(Tokens, ExpiredStoredTokenIsUsedOnceThenReadAgain) {
  ClockedClient c;
  // An expiry of 10 is long past on this clock. The token is still returned as read, but the
  // cached copy does not qualify for the next lookup, which costs a second read.
  c.redis->HSetText("authToken", "p", TokenJSON("old", 10));
  auto t = c.client->FindToken(service::Context::Background(), "p");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "old");
  ASSERT_TRUE(c.client->FindToken(service::Context::Background(), "p"));
  EXPECT_EQ(c.redis->HGetCalls(), 2);
}

TEST(Tokens, StoreFailures) {
  ClockedClient c;
  auto missing = c.client->FindToken(service::Context::Background(), "nobody");
  ASSERT_FALSE(missing);
  // A missing token keeps the store's own text and kind, while a token that does not parse or a
  // store that fails gets a prefix saying which step went wrong.
  EXPECT_EQ(missing.error().Message(), "redis: nil");
  EXPECT_TRUE(missing.error().Is(service::errors::Kind::kRedisNil));

  c.redis->HSetText("authToken", "bad", "{not json");
  auto bad = c.client->FindToken(service::Context::Background(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("token解析错误: ")) << bad.error().Message();

  // "p" was never stored, so without this failure the lookup would end in "redis: nil". The
  // different text and kind keep an outage apart from a missing token.
  c.redis->FailWith(service::errors::Error("dial tcp: connection refused"));
  auto down = c.client->FindToken(service::Context::Background(), "p");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "token查询错误: dial tcp: connection refused");
  EXPECT_FALSE(down.error().Is(service::errors::Kind::kRedisNil));
}

TEST(Tokens, LookupsFromEightThreads) {
  ClockedClient c;
  for (int p = 0; p < 4; ++p) {
    c.redis->HSetText("authToken", "p" + std::to_string(p), TokenJSON("t" + std::to_string(p), 2'000'000));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        // Threads 0 and 4 both start at p0, 1 and 5 at p1, and so on, so two threads can miss the
        // cache for one project at the same moment. The 4000 lookups must still cost only four
        // store reads.
        int p = (i + n) % 4;
        auto t = c.client->FindToken(service::Context::Background(), "p" + std::to_string(p));
        if (!t || t->AccessToken != "t" + std::to_string(p)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c.redis->HGetCalls(), 4);  // one store read per project, the rest from the cache
}

TEST(Requests, MissingTokenFailsBeforeSendingAndDefaultsProject) {
  ClockedClient c;  // host 127.0.0.1:1: a send would fail with a transport error instead
  Header h;
  // A marker value: a failed request must leave the caller's output as it was.
  Document out = "untouched";
  auto st = c.client->SaveExt(service::Context::Background(), h, "orders", Document{{"id", "1"}}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "redis: nil");
  // The project name is written into the caller's header even though the request fails, and the
  // same name is the field read from the store.
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(h.count("Authorization"), 0u);
  EXPECT_EQ(c.redis->FieldsRead(), std::vector<std::string>{"default"});
  EXPECT_EQ(out, "untouched");
}

TEST(Requests, QueryEncodingFailsBeforeTokenRead) {
  ClockedClient c;
  Header h{{"x-request-project", "p"}};
  // JSON has no NaN, so this query cannot be encoded.
  Document bad{{"limit", std::nan("")}};
  EXPECT_FALSE(c.client->FindExtQuery(service::Context::Background(), h, "orders", bad, nullptr));
  EXPECT_FALSE(c.client->FindWarnQuery(service::Context::Background(), h, true, bad, nullptr));
  EXPECT_EQ(c.client->FindProjectQuery(service::Context::Background(), h, std::chrono::milliseconds(0), bad, nullptr)
                .StatusCode,
            400);
  // No token is stored for "p" either, so the failures alone would not show which step came first.
  // A count of zero does.
  EXPECT_EQ(c.redis->HGetCalls(), 0);
}

TEST(Endpoints, DefaultServiceHostsAndSegments) {
  auto redis = std::make_shared<FakeRedis>();
  ServiceHosts hosts;  // documented defaults
  EXPECT_EQ(hosts.For(Service::kWorksheet), "ext:9000");
  EXPECT_EQ(hosts.For(Service::kMain), "core:9000");
  Options o;
  o.Services = hosts;
  o.Services.Process = "flow.internal:9000";
  auto c = NewClient(redis, Config{}, o);
  EXPECT_EQ(c->Endpoint(Service::kWorksheet, "ext/ext/a").String(), "http://ext:9000/ext/ext/a");
  EXPECT_EQ(c->Endpoint(Service::kProcess, "flow/flow").String(), "http://flow.internal:9000/flow/flow");
  // A host in the Config overrides the host of every service asked for here, and its scheme
  // applies too. With the empty Config above, the scheme is http and the host depends on the
  // service.
  auto fixed = NewClient(redis, Config{"https", "api:8080", 5}, o);
  EXPECT_EQ(fixed->Endpoint(Service::kProcess, "flow/flow").String(), "https://api:8080/flow/flow");

  // An argument stays one path segment.
  auto u = BuildURL(*c, Service::kWorksheet, "ext/ext/%s/%s", {"my orders/2024", "a?b"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "http://ext:9000/ext/ext/my%20orders%2F2024/a%3Fb");
  // These cannot stand as one segment: an empty one leaves a double or trailing slash, and dots
  // are resolved away when a path is normalised.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_FALSE(BuildURL(*c, Service::kWorksheet, "ext/ext/%s", {bad})) << bad;
  }
}

TEST(Endpoints, EnvironmentOverridesDefaults) {
  setenv("TABFILL_API_CORE_HOST", "core.example:9100", 1);
  auto hosts = ServiceHosts::FromEnvironment();
  // The environment belongs to the whole process, so the variable is removed as soon as it has
  // been read and later tests do not see it.
  unsetenv("TABFILL_API_CORE_HOST");
  EXPECT_EQ(hosts.Main, "core.example:9100");
  EXPECT_EQ(hosts.Worksheet, "ext:9000");
}

TEST(Bodies, RawAndDocument) {
  EXPECT_EQ(*Body(Document{{"b", "<&>"}, {"a", 1}}).Encode(), R"({"a":1,"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(*Body(std::string("raw text")).Encode(), "raw text");
  EXPECT_EQ(*Body("literal").Encode(), "literal");
  EXPECT_EQ(*Body(Document::array()).Encode(), "[]");
}

}  // namespace
