#include "service/errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace service::errors {

namespace {
std::shared_ptr<const std::vector<void*>> CaptureFrames() {
  void* frames[32];
  int n = backtrace(frames, 32);
  // frame 0 is this function, 1 the error constructor
  int skip = n > 2 ? 2 : 0;
  // With n = 10, frames 2 to 9 are kept; a stack of two frames or fewer is kept whole.
  return std::make_shared<const std::vector<void*>>(frames + skip, frames + n);
}
}  // namespace

Error& Error::CaptureStack() {
  // The first stack wins, so wrapping again keeps the place nearest the origin.
  if (!stack_) stack_ = CaptureFrames();
  return *this;
}

std::string Error::Verbose() const {
  if (!stack_ || stack_->empty()) return message_;
  std::string out = message_;
  char** symbols = backtrace_symbols(stack_->data(), static_cast<int>(stack_->size()));
  for (size_t i = 0; i < stack_->size(); ++i) {
    out += "\n\t";
    out += symbols ? symbols[i] : fmt::format("{}", (*stack_)[i]);
  }
  // backtrace_symbols allocates the array and its strings as one block, so this single free
  // releases it all; when it failed, this frees null, which does nothing.
  std::free(symbols);
  return out;
}

Error New(std::string message) {
  Error e(std::move(message));
  e.CaptureStack();
  return e;
}

Error WithStack(Error e) {
  e.CaptureStack();
  return e;
}

Error Wrap(Error e, std::string_view prefix) {
  e.message_.insert(0, prefix);
  return e;
}

Error AtStep(Error e, Step s) {
  if (e.step() == Step::kNone) e.SetStep(s);
  return e;
}

Error ResponseError::AsError() const {
  Error e(Text(), ERR ? ERR->kind() : Kind::kNone);
  if (ERR) e.SetStep(ERR->step());
  e.AttachResponse(std::make_shared<const ResponseError>(*this));
  return e;
}

// Initialized at start-up, in this order; initializers in other translation units cannot count on
// these being ready.
const ResponseError ErrBadRequest = New400Response("请求发生错误");
const ResponseError ErrInvalidParent = New400Response("无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = New400Response("含有子级，不能删除");
const ResponseError ErrNotAllowDelete = New400Response("资源不允许删除");
const ResponseError ErrInvalidUserName = New400Response("无效的用户名");
const ResponseError ErrInvalidPassword = New400Response("无效的密码");
const ResponseError ErrInvalidUser = New400Response("无效的用户");
const ResponseError ErrUserDisable = New400Response("用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = NewResponse(401, 401, "无访问权限");
const ResponseError ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const ResponseError ErrNotToken = NewResponse(401, 401, "未找到令牌");
const ResponseError ErrNotFound = NewResponse(404, 404, "资源不存在");
const ResponseError ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const ResponseError ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const ResponseError ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

Error RedisNil() { return Error("redis: nil", Kind::kRedisNil); }
Error NoDocuments() { return Error("mongo: no documents in result", Kind::kNoDocuments); }
Error DeadlineExceeded() { return Error("context deadline exceeded", Kind::kDeadlineExceeded); }
Error Canceled() { return Error("context canceled", Kind::kCanceled); }

}  // namespace service::errors
