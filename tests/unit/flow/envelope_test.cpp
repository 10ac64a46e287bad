// The job envelope's failures: a wrapped error keeps its kind, stack and response, and the kind alone
// decides whether a refused completion is failed.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/job/flow.h"
#include "service/metrics/metrics.h"
#include "tests/support/sample_job.h"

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
  // Counts refused completions too, because the increment comes before the check of
  // `complete_error`; zero therefore proves CompleteJob was not called.
  int completions = 0;
  // One entry per FailJob call, in call order, so comparing the whole vector checks both the
  // number of calls and their texts.
  std::vector<std::string> failures;

  CommandStatus CompleteJob(const Context&, int64_t, const std::string&) override {
    ++completions;
    if (complete_error) return std::unexpected(*complete_error);
    return {};
  }
  CommandStatus FailJob(const Context&, int64_t, int32_t, const std::string& message) override {
    failures.push_back(message);
    return {};
  }
  std::string Describe() const override { return "fake"; }
};

using tabfill::testing::SampleJob;

// The lambda holds its own copy of the error and copies it again into the result, so the handler
// outlives the argument and gives the same failure on every call.
Handler Failing(Error e) {
  return [e](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
    return std::unexpected(e);
  };
}

// Returns a small object that can be encoded, so a run with valid inputs gets as far as
// CompleteJob and `complete_error` decides the outcome.
Handler Succeeding() {
  return [](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
    return Document{{"x", 1}};
  };
}

TEST(FlowEnvelope, HandlerFailureKeepsItsKindStackAndResponse) {
  FakeJobs jobs;
  // The handler's error already has a kind and a stack. The envelope puts "处理结果错误," in front of
  // the message, and the checks below confirm that wrapping loses neither.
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
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(refused.error().Response(), nullptr);
  EXPECT_EQ(refused.error().Response()->StatusCode, 404);
  // Both handlers failed, so no completion may have been sent for either call.
  EXPECT_EQ(jobs.completions, 0);
}

TEST(FlowEnvelope, OnlyACompletionAnsweredNotFoundGoesUnfailed) {
  // Shared by two rows below: once with Kind::kNotFound as the completion's answer, once as a
  // handler error without that kind. Only the second may reach FailJob.
  const std::string not_found = "rpc error: code = NotFound desc = no such job";
  struct Case {
    const char* name;
    std::optional<CommandError> complete_error;
    Handler handler;
    std::vector<std::string> failures;
  };
  // The numbers in CommandError are gRPC status codes: 5 is NOT_FOUND, 14 is UNAVAILABLE. An empty
  // `failures` means FailJob must not be called.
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
    // A new fake for each row, so that failures recorded for one row cannot count in the next.
    FakeJobs jobs;
    jobs.complete_error = c.complete_error;
    service::flow::Flow(Context::Background(), jobs, SampleJob(), nullptr, c.handler);
    EXPECT_EQ(jobs.failures, c.failures) << c.name;
  }
}

}  // namespace

namespace {

// Sets the step on its own copy before handing it to Failing. A handler error that brings a step
// must keep it, while a plain Error("boom") comes out as kHandler.
Handler FailingWith(Error e, service::errors::Step step) {
  e.SetStep(step);
  return Failing(std::move(e));
}

// The handler itself succeeds; JSON has no NaN, so the failure appears only when the result is
// encoded, before any completion.
Handler ReturningUnencodable() {
  return [](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
    return Document{{"x", std::nan("")}};
  };
}

TEST(FlowEnvelope, EachFailurePathCarriesItsStep) {
  using service::errors::Step;
  // The defaults describe a job that would succeed, so a row overrides just the input that breaks
  // its step. Rows with designated initializers must name fields in declaration order.
  struct Case {
    const char* name;
    Step step;
    std::string text_begins;  // the failure message's first bytes, unchanged
    std::string headers = R"({"config":"{}"})";
    std::string variables = R"({"#project":"p1","t":"T1"})";
    Handler handler = Succeeding();
    std::optional<CommandError> complete_error = std::nullopt;
  };
  // The config header is JSON text inside a JSON string, and dump() does the inner escaping:
  // {"a":"${missing}"} becomes {"config":"{\"a\":\"${missing}\"}"}.
  const auto settings = [](const char* json_text) { return Document{{"config", json_text}}.dump(); };
  std::vector<Case> cases = {
      {"headers not JSON", Step::kHeader, "获取header错误,", "{oops"},
      {"header not a text", Step::kHeader,
       "获取header错误,json: cannot unmarshal number into the text of header \"config\"", R"({"config":5})"},
      {"no config header", Step::kConfig, "未找到配置字段", "{}"},
      {.name = "variables not an object",
       .step = Step::kVariables,
       .text_begins = "获取变量错误,json: cannot unmarshal array into an object",
       .variables = "[1]"},
      {.name = "no project", .step = Step::kProject, .text_begins = "未找到项目ID", .variables = "{}"},
      {"config not JSON", Step::kSettings, "转换配置信息错误,", R"({"config":"{bad"})"},
      {"variable missing", Step::kResolve,
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确",
       settings(R"({"a":"${missing}"})")},
      {"reference malformed", Step::kReference, "变量替换错误,替换模版[${#$user}]数据错误,变量[#$user]配置格式不正确",
       settings(R"({"a":"${#$user}"})")},
      {"script throws", Step::kScript, "变量替换错误,替换模版[{#${t}.no.such#}]数据错误,",
       settings(R"({"a":"{#${t}.no.such#}"})")},
      {.name = "handler fails",
       .step = Step::kHandler,
       .text_begins = "处理结果错误,boom",
       .handler = Failing(Error("boom"))},
      {.name = "handler's column map fails",
       .step = Step::kColumnMap,
       .text_begins = "处理结果错误,redis: nil",
       .handler = FailingWith(Error("redis: nil"), Step::kColumnMap)},
      {.name = "handler's store fails",
       .step = Step::kStore,
       .text_begins = "处理结果错误,请求状态:503",
       .handler = FailingWith(Error("请求状态:503"), Step::kStore)},
      {.name = "result cannot be encoded",
       .step = Step::kEncode,
       .text_begins = "创建请求错误,json: unsupported value: NaN",
       .handler = ReturningUnencodable()},
      {.name = "complete refused",
       .step = Step::kComplete,
       .text_begins = "发请求错误,rpc error: code = Unavailable desc = down",
       .complete_error = CommandError{14, Error("rpc error: code = Unavailable desc = down")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobs jobs;
    jobs.complete_error = c.complete_error;
    auto job = SampleJob();
    job.custom_headers = c.headers;
    job.variables = c.variables;
    // Calls flowHandler rather than Flow because the step is read from the returned error; FailJob
    // receives only the message.
    auto out = service::flow::flowHandler(Context::Background(), jobs, job, nullptr, c.handler);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().step(), c.step) << out.error().Message();
    // Compares only the beginning, as some rows leave out the parser's or script engine's own
    // wording after the prefix.
    EXPECT_TRUE(out.error().Message().starts_with(c.text_begins)) << out.error().Message();
  }
}

// Labels are coarser than steps: the malformed reference, kReference in the table above, is
// counted under "resolve", and kStore under "handler". A change to that mapping shows up here.
TEST(FlowEnvelope, TheFailedJobsLabelIsTheErrorsStep) {
  service::metrics::Enable(true);
  FakeJobs jobs;
  auto job = SampleJob();
  // Unescaped, the config is {"a":"${#$user}"}, the same malformed reference as in the table
  // above.
  job.custom_headers = R"({"config":"{\"a\":\"${#$user}\"}"})";
  service::flow::Flow(Context::Background(), jobs, job, nullptr, Succeeding());
  // A store failure's text says nothing of its step; the step alone picks the label.
  service::flow::Flow(Context::Background(), jobs, SampleJob(), nullptr,
                      FailingWith(Error("boom"), service::errors::Step::kStore));
  // Confirms that both runs reached FailJob before the counters are read.
  ASSERT_EQ(jobs.failures.size(), 2U);
  // The counts expected below are totals, one for each run above, so they need both labels to
  // start from zero.
  const std::string text = service::metrics::Default().Expose();
  EXPECT_NE(text.find("tabfill_jobs_failed_total{step=\"resolve\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("tabfill_jobs_failed_total{step=\"handler\"} 1"), std::string::npos) << text;
  // Switches metrics off again so that later tests in the process do not run with them enabled.
  service::metrics::Enable(false);
}

}  // namespace
