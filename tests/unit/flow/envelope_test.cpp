// The job envelope's failures: a wrapped error keeps its kind, stack and response, and the kind alone
// decides whether a refused completion is failed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/job/flow.h"

namespace {

using service::Context;
using service::Document;
using service::errors::Error;
using service::errors::Kind;
using service::flow::Handler;
using service::zeebe::CommandError;
using service::zeebe::CommandStatus;

// Records the commands; the completion answers `complete_error` when set.
class FakeJobs : public service::zeebe::JobClient {
 public:
  std::optional<CommandError> complete_error;
  int completions = 0;
  std::vector<std::string> failures;

  CommandStatus CompleteJob(const Context&, int64_t, const std::string&) override {
    // Counted before the answer is chosen, so a refused completion counts too.
    ++completions;
    if (complete_error) return std::unexpected(*complete_error);
    return {};
  }
  // Accepts every failure and keeps just the message, which is what the tests compare.
  CommandStatus FailJob(const Context&, int64_t, int32_t, const std::string& message) override {
    failures.push_back(message);
    return {};
  }
  std::string Describe() const override { return "fake"; }
};

// A minimal job: the custom headers hold a config that is itself JSON inside a string, and the
// variables name the project.
service::zeebe::Job SampleJob() {
  service::zeebe::Job job;
  job.key = 7;
  job.retries = 3;
  job.bpmn_process_id = "p";
  job.element_id = "task";
  job.custom_headers = R"({"config":"{}"})";
  job.variables = R"({"#project":"p1"})";
  return job;
}

Handler Failing(Error e) {
  // The error is captured by value, because the handler is called after Failing has returned and
  // its parameter is gone.
  return [e](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
    return std::unexpected(e);
  };
}

Handler Succeeding() {
  return [](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
    return Document{{"x", 1}};
  };
}

// Calls flowHandler directly, since it returns the error that Flow would turn into a failed job.
// The wrap may change only the text, by putting a prefix before it; callers can still branch on
// the kind or the response status.
TEST(FlowEnvelope, HandlerFailureKeepsItsKindStackAndResponse) {
  FakeJobs jobs;
  auto late = service::flow::flowHandler(Context::Background(), jobs, SampleJob(), nullptr,
                                         Failing(service::errors::WithStack(service::errors::DeadlineExceeded())));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "处理结果错误,context deadline exceeded");
  EXPECT_TRUE(late.error().Is(Kind::kDeadlineExceeded));
  EXPECT_TRUE(late.error().HasStack());

  auto refused = service::flow::flowHandler(Context::Background(), jobs, SampleJob(), nullptr,
                                            Failing(service::errors::ErrNotFound.AsError()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "处理结果错误,资源不存在");
  ASSERT_NE(refused.error().Response(), nullptr);
  EXPECT_EQ(refused.error().Response()->StatusCode, 404);
  // Neither failing handler got as far as completing the job.
  EXPECT_EQ(jobs.completions, 0);
}

// Runs the whole Flow, whose outcome shows in the messages given to FailJob. The prefix tells
// which step broke: 处理结果错误 for the handler, 发请求错误 for the completion.
TEST(FlowEnvelope, OnlyACompletionAnsweredNotFoundGoesUnfailed) {
  const std::string not_found = "rpc error: code = NotFound desc = no such job";
  struct Case {
    const char* name;
    std::optional<CommandError> complete_error;
    Handler handler;
    std::vector<std::string> failures;
  };
  // An empty failures list means the job must not be failed. That holds for an accepted completion
  // and for one refused with kNotFound. The Unavailable refusal carries no such kind, so it is
  // reported. The last case reuses the NotFound text without the kind, and from the handler, so it
  // is reported too.
  const std::vector<Case> cases = {
      {"completed", std::nullopt, Succeeding(), {}},
      {"completion answered NOT_FOUND", CommandError{5, Error(not_found, Kind::kNotFound)}, Succeeding(), {}},
      {"completion unavailable",
       CommandError{14, Error("rpc error: code = Unavailable desc = down")},
       Succeeding(),
       {"发请求错误,rpc error: code = Unavailable desc = down"}},
      // The same text from the business step is a plain failure: the kind decides, not the text.
      {"handler text that reads like NOT_FOUND",
       std::nullopt,
       Failing(Error(not_found)),
       {"处理结果错误," + not_found}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so failures recorded by one cannot show up in the next.
    FakeJobs jobs;
    jobs.complete_error = c.complete_error;
    service::flow::Flow(Context::Background(), jobs, SampleJob(), nullptr, c.handler);
    EXPECT_EQ(jobs.failures, c.failures) << c.name;
  }
}

}  // namespace
