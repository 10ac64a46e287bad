#pragma once
// Error values shared by every component. Nothing is thrown across a component boundary:
// fallible functions return Result<T>.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "service/util/formatx/sprintf.h"

namespace service::errors {

// Kinds that callers must tell apart by identity; everything else is kNone.
enum class Kind {
  kNone,
  kRedisNil,          // key-value store: nothing under the key ("redis: nil")
  kNoDocuments,       // document store: no document matched ("mongo: no documents in result")
  kDeadlineExceeded,  // a context's deadline passed
  kCanceled,          // a context was cancelled
  kNotFound,          // a workflow command answered NOT_FOUND: the engine no longer has the job
};

// The step of a job in which a failure arose; set where the error is made and kept by Wrap, so that
// callers never sort failures by their text.
enum class Step : unsigned char {
  kNone,        // not a job's step (or not known)
  kActivation,  // the worker's hand-off of an activated job (its entry threw)
  kHeader,      // the custom headers
  kConfig,      // the "config" header is missing
  kVariables,   // the process variables
  kProject,     // "#project" is missing
  kSettings,    // the settings text
  kResolve,     // templates and variables of the settings
  kScript,      // a script run while resolving
  kReference,   // a reference lookup while resolving
  kHandler,     // the business step
  kColumnMap,   // the worksheet's column map, in the business step
  kStore,       // the record's store, in the business step
  kEncode,      // the completion's variables
  kComplete,    // the complete command
};

struct ResponseError;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kNone) : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  Kind kind() const { return kind_; }
  bool Is(Kind k) const { return kind_ == k; }
  Step step() const { return step_; }
  Error& SetStep(Step s) {
    step_ = s;
    return *this;
  }

  // The message followed by the recorded call stack, if any (the "%+v" form).
  std::string Verbose() const;
  bool HasStack() const { return stack_ != nullptr; }

  // Set when this error was made from a ResponseError (NewResponse / New400Response).
  const ResponseError* Response() const { return response_.get(); }

  Error& CaptureStack();  // records the caller's stack once
  Error& AttachResponse(std::shared_ptr<const ResponseError> r) {
    response_ = std::move(r);
    return *this;
  }

 private:
  friend Error Wrap(Error e, std::string_view prefix);

  std::string message_;
  Kind kind_ = Kind::kNone;
  Step step_ = Step::kNone;
  std::shared_ptr<const std::vector<void*>> stack_;
  std::shared_ptr<const ResponseError> response_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline Status Ok() { return {}; }

// A plain error with the given text that records the call stack where it was made.
Error New(std::string message);
// The same error (same text and kind), annotated with the stack where it was wrapped.
Error WithStack(Error e);
// The same error with `prefix` put before its text ("处理结果错误," + text); kind, step, stack and response stay.
Error Wrap(Error e, std::string_view prefix);
// The same error in step `s`, unless an inner step already set one (the more precise step stays).
Error AtStep(Error e, Step s);

// Application error that stands for an HTTP status.
struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::shared_ptr<const Error> ERR;  // inner error, may be empty
  std::string Key;

  // The inner error's text when set, else Message.
  std::string Text() const { return ERR ? ERR->Message() : Message; }
  // As a plain error value carrying this response.
  Error AsError() const;
};

// printf rules for the message (formats are written as the service's texts give them).
template <typename... Args>
ResponseError NewResponse(int code, int status_code, const std::string& format, const Args&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Message = formatx::Sprintf(format, args...);
  return r;
}
template <typename... Args>
ResponseError New400Response(const std::string& format, const Args&... args) {
  return NewResponse(400, 400, format, args...);
}

// Predefined errors, built once.
extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

// Well-known values.
Error RedisNil();          // "redis: nil"
Error NoDocuments();       // "mongo: no documents in result"
Error DeadlineExceeded();  // "context deadline exceeded"
Error Canceled();          // "context canceled"

}  // namespace service::errors

template <>
struct fmt::formatter<service::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const service::errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
