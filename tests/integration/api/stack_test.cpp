// The client with the stack's real key-value store and its API stand-in: tokens written to hash
// "authToken" by "other services" are read, cached and put on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/api/api.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"

namespace {

using service::Document;
using namespace service::api;

TEST(StackTokens, SaveExtWithStoredTokenAndMissingOne) {
  const std::string redis_addr = tabfill::testing::RequireStackValue("REDIS_ADDR");
  const std::string api_addr = tabfill::testing::RequireStackValue("API_ADDR");
  const std::string api_token = tabfill::testing::RequireStackValue("API_TOKEN");  // "Bearer ..."
  service::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{redis_addr};
  auto redis = service::redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(redis.has_value()) << redis.error().Message();
  const std::string project = "api-stack-" + std::to_string(getpid());
  // Keeps what follows the first space: "Bearer abc" gives "abc". Without a space, find returns
  // npos, npos + 1 wraps to 0 and the whole value is kept.
  const std::string access = api_token.substr(api_token.find(' ') + 1);
  auto ctx = service::Context::Background();
  ASSERT_TRUE(redis->client->HSet(
      ctx, "authToken",
      {project, R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":")" + access + R"("})"}));

  auto client = NewClient(redis->client, Config{"", api_addr, 0});
  Header h{{"x-request-project", project}};
  Document answer;
  auto st =
      client->SaveExt(service::Context::Background(), h, "stack orders", Document{{"id", "r1"}, {"qty", 2}}, &answer);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(answer["qty"], 2);

  tabfill::testing::apistandin::Control ctl(api_addr);
  auto stored = ctl.Records(project, "ext/ext/stack orders");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  auto sent = ctl.Requests(project);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(sent->empty());
  EXPECT_EQ(sent->back()["path"], "/ext/ext/stack%20orders");
  // The hash holds type and token as separate fields, so equality with the full value shows that
  // the client joined them with one space.
  EXPECT_EQ(sent->back()["headers"]["Authorization"], api_token);

  // No field was written for this project, so the store's own nil error must come back and no
  // request may be recorded.
  Header other{{"x-request-project", project + "-none"}};
  auto missing = client->SaveExt(service::Context::Background(), other, "stack orders", Document::object(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "redis: nil");
  EXPECT_TRUE(ctl.Requests(project + "-none")->empty());

  (void)redis->client->HDel(ctx, "authToken", {project});
  redis->release();
}

}  // namespace
