/*
 * Checks the error values that the service passes around and the Context that produces some of
 * them. A ResponseError carries a code, an HTTP status and a text; AsError turns it into an Error,
 * which may also hold a kind, a stack and the response. WithStack and Wrap build new errors on top
 * of old ones, and the tests check that nothing carried is lost on the way. The last test covers
 * deadlines, cancellation and values along a chain of derived contexts.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include "service/context/context.h"

namespace service::errors {
namespace {

TEST(Errors, PredefinedTextsCodesAndStatuses) {
  struct Row {
    const ResponseError& err;
    int status;
    const char* text;
  } rows[] = {
      {ErrBadRequest, 400, "请求发生错误"},
      {ErrInvalidParent, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete, 400, "资源不允许删除"},
      {ErrInvalidUserName, 400, "无效的用户名"},
      {ErrInvalidPassword, 400, "无效的密码"},
      {ErrInvalidUser, 400, "无效的用户"},
      {ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm, 401, "无访问权限"},
      {ErrInvalidToken, 401, "令牌失效"},
      {ErrNotToken, 401, "未找到令牌"},
      {ErrNotFound, 404, "资源不存在"},
      {ErrMethodNotAllow, 405, "方法不被允许"},
      {ErrTooManyRequests, 429, "请求过于频繁"},
      {ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& r : rows) {
    // One number serves for both fields in these predefined errors. They are separate all the
    // same: NewResponse(7, 502, ...) below sets them apart.
    EXPECT_EQ(r.err.Code, r.status) << r.text;
    EXPECT_EQ(r.err.StatusCode, r.status) << r.text;
    EXPECT_EQ(r.err.Text(), r.text);
  }
}

TEST(Errors, ResponseTextPrefersInnerError) {
  auto r = NewResponse(7, 502, "upstream %s failed %d times", "api", 3);
  EXPECT_EQ(r.Message, "upstream api failed 3 times");
  EXPECT_EQ(r.Code, 7);
  EXPECT_EQ(r.StatusCode, 502);
  EXPECT_EQ(r.Text(), "upstream api failed 3 times");
  // Once ERR is set, Text() answers with the inner error's text instead of Message. AsError() then
  // takes its text and kind from the inner error but still carries the 502 response.
  r.ERR = std::make_shared<Error>(RedisNil());
  EXPECT_EQ(r.Text(), "redis: nil");
  Error e = r.AsError();
  EXPECT_EQ(e.Message(), "redis: nil");
  EXPECT_TRUE(e.Is(Kind::kRedisNil));
  ASSERT_NE(e.Response(), nullptr);
  EXPECT_EQ(e.Response()->StatusCode, 502);
  // %q puts double quotes around its argument, so x becomes "x" in the text.
  EXPECT_EQ(New400Response("bad %q", "x").Message, "bad \"x\"");
}

TEST(Errors, NewAndWithStackKeepTextAndKind) {
  Error plain = New("boom");
  EXPECT_EQ(plain.Message(), "boom");
  EXPECT_TRUE(plain.HasStack());
  EXPECT_NE(plain.Verbose(), "boom");
  // rfind with position 0 can match only at the start, so this is a prefix test: Verbose() is the
  // message, a newline, then the stack.
  EXPECT_EQ(plain.Verbose().rfind("boom\n", 0), 0u);

  Error wrapped = WithStack(NoDocuments());
  EXPECT_EQ(wrapped.Message(), "mongo: no documents in result");
  EXPECT_TRUE(wrapped.Is(Kind::kNoDocuments));
  EXPECT_TRUE(wrapped.HasStack());
  // RedisNil() comes without a stack; one is attached when WithStack is called, as for
  // NoDocuments() above.
  EXPECT_FALSE(RedisNil().HasStack());
  EXPECT_EQ(fmt::format("x {}", RedisNil()), "x redis: nil");
}

TEST(Errors, WrapPrefixesTextAndKeepsKindStackAndResponse) {
  Error inner = WithStack(Error("context deadline exceeded", Kind::kDeadlineExceeded));
  Error wrapped = Wrap(inner, "发请求错误,");
  EXPECT_EQ(wrapped.Message(), "发请求错误,context deadline exceeded");
  EXPECT_TRUE(wrapped.Is(Kind::kDeadlineExceeded));
  EXPECT_TRUE(wrapped.HasStack());
  EXPECT_EQ(wrapped.Verbose().rfind("发请求错误,context deadline exceeded\n", 0), 0u);

  Error response = Wrap(ErrBadRequest.AsError(), "处理结果错误,");
  EXPECT_EQ(response.Message(), "处理结果错误,请求发生错误");
  ASSERT_NE(response.Response(), nullptr);
  EXPECT_EQ(response.Response()->StatusCode, ErrBadRequest.StatusCode);
  // Wrap adds no separator, so each prefix brings its own punctuation. The inner wrap gives
  // "b,redis: nil" and the outer one puts "a:" before it.
  EXPECT_EQ(Wrap(Wrap(RedisNil(), "b,"), "a:").Message(), "a:b,redis: nil");
}

TEST(Context, DeadlineCancelAndValues) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.RemainingOr(std::chrono::seconds(3)), std::chrono::seconds(3));

  // A negative timeout puts the deadline in the past, so the context is done at once and the test
  // need not sleep.
  auto past = bg.WithTimeout(-std::chrono::seconds(1));
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(past.Err()->Is(Kind::kDeadlineExceeded));
  // a later deadline below an earlier one does not extend it
  auto child = past.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(child.Done());

  auto c = bg.WithValue("k", std::string("v")).WithCancel();
  // The same key set again hides the outer value for this context only; c still answers "v".
  auto grandchild = c.WithValue("k", std::string("inner"));
  EXPECT_EQ(*c.ValueAs<std::string>("k"), "v");
  EXPECT_EQ(*grandchild.ValueAs<std::string>("k"), "inner");
  // Asking for a stored value under the wrong type gives a null pointer, so callers must check
  // before dereferencing.
  EXPECT_EQ(grandchild.ValueAs<int>("k"), nullptr);
  EXPECT_FALSE(grandchild.Done());
  // A cancel travels down to contexts derived from c, not up to the background context.
  c.Cancel();
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(Kind::kCanceled));
  EXPECT_FALSE(bg.Done());
}

}  // namespace
}  // namespace service::errors
