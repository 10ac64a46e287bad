#include <gtest/gtest.h>

#include "service/init/mq/client.h"
#include "service/init/mq/mqtt.h"

namespace service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitN, LimitsLikeTheTopicSplit) {
  struct Case {
    std::string text;
    std::string sep;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"a/b/c", "/", 2, {"a", "b/c"}},
      {"a/b/c", "/", -1, {"a", "b", "c"}},
      {"a/b/c", "/", 0, {}},
      {"a/b/c", "/", 1, {"a/b/c"}},
      {"a/b/c", "/", 3, {"a", "b", "c"}},
      {"a/b/c", "/", 10, {"a", "b", "c"}},
      {"a.b.c", ".", 2, {"a", "b.c"}},
      {"a//c/", "/", -1, {"a", "", "c", ""}},
      {"", "/", -1, {""}},
      {"", "/", 0, {}},
      {"abc", ".", -5, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.text, c.sep, c.n), c.want) << c.text << " n=" << c.n;
  }
}

TEST(Join, JoinsWithTheBrokersSeparator) {
  EXPECT_EQ(Join({"a", "b", "c"}, "/"), "a/b/c");
  EXPECT_EQ(Join({"a", "b", "c"}, "."), "a.b.c");
  EXPECT_EQ(Join({"solo"}, "."), "solo");
  EXPECT_EQ(Join({}, "/"), "");
  EXPECT_EQ(Join({"", "x"}, "/"), "/x");
}

TEST(TopicMatches, FollowsMqttWildcardRules) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", true},    {"a/b/c", "a/b", false},   {"a/b", "a/b/c", false},    {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false}, {"a/+", "a/", true},       {"+/+", "a/b", true},       {"+", "a/b", false},
      {"a/#", "a", true},          {"a/#", "a/b/c", true},    {"a/#", "ab", false},       {"#", "a/b/c", true},
      {"#", "$SYS/x", false},      {"+/x", "$SYS/x", false},  {"$SYS/#", "$SYS/x", true}, {"a/+/#", "a/b", true},
      {"a/+/#", "a", false},       {"a/b/#", "a/c/d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(ContextNames, AreReadBackUnderTheDocumentedKeys) {
  auto ctx = WithQueue(WithExchange(Context::Background(), "ex1"), "q1");
  ASSERT_NE(ctx.ValueAs<std::string>("exchange"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>("exchange"), "ex1");
  ASSERT_NE(ctx.ValueAs<std::string>("queue"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>("queue"), "q1");
}

}  // namespace
}  // namespace service::mq
