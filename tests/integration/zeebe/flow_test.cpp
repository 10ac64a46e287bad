// The job envelope through the real worker, the real gRPC client and the gateway stand-in.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/flow/job/flow.h"
#include "service/init/zeebe/runtime.h"
#include "service/logger/logger.h"
#include "standin.h"

namespace {

using namespace service::flow;
using namespace service::zeebe;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

using CaptureSink = LogCapture;

// Sends single jobs through the worker and the job flow and checks what the gateway recorded: the
// failure text, the retries left, the completion variables and the log. The fixture shares one
// gateway and one client across the suite, while each test gets a new log sink and its own record
// of handler calls. Run creates a job under a unique type, waits for the outcome, closes the
// worker and collects the gateway's view. The last tests work around Run where they need several
// jobs at once or a context that has already expired. The record is written on a handler thread,
// hence its mutex.
struct Calls {
  std::mutex mu;
  int count = 0;
  std::string project;
  Document settings;
};

// The gateway and the client are static because they outlive the single tests; tests stay apart
// through unique job types, and a fault added to the gateway must be used up by the test that adds
// it.
class FlowEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = new GatewayStandin();
    service::zeebe::TuneRuntime();
    auto made = service::zeebe::NewZeebe(gw_->Address(), true);
    ASSERT_TRUE(made.has_value());
    // The shared pointer itself is on the heap so that TearDownTestSuite decides when this
    // reference goes: before the gateway the client talks to.
    client_ = new std::shared_ptr<service::zeebe::Client>(made->client);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete gw_;
  }
  void SetUp() override {
    // A new sink for each test keeps lines logged by an earlier one out of the text searched here.
    // TearDown puts the standard error sink back.
    sink_ = std::make_shared<CaptureSink>();
    service::logger::SetOutput(sink_);
  }
  void TearDown() override { service::logger::SetOutput(service::logger::StderrSink()); }

  // Runs one job through a worker whose handler is `handler`, until the engine saw a completion, a
  // failure, or `until` holds.
  struct Result {
    Document job;                 // the stand-in's view
    Document failure;             // first failure, or null
    Document completion;          // completion variables (decoded), or null
    std::string completion_text;  // the same as sent
  };
  // The type in the request is overwritten, so callers leave it empty. By default the wait ends at
  // the first completion or fail command; a test in which neither is counted must pass `until`.
  // The worker is closed before the results are read, so they are taken after its work has ended.
  Result Run(GatewayStandin::JobSpec request, Handler handler, std::function<bool()> until = nullptr,
             std::atomic<int64_t>* key_out = nullptr) {
    request.type = UniqueType("flow");
    auto wrapped = [this, handler](const std::string& project,
                                   const Document& settings) -> service::errors::Result<std::optional<Document>> {
      {
        // The lock covers only the record and is released before the handler runs, since a handler
        // may block for seconds.
        std::lock_guard lk(calls_.mu);
        ++calls_.count;
        calls_.project = project;
        calls_.settings = settings;
      }
      return handler(project, settings);
    };
    auto worker = (*client_)->NewJobWorker(request.type, [wrapped](JobClient& jobs, const Job& job) {
      // RunJob takes a factory that receives the job's context and returns the handler; the
      // context is not needed here.
      service::flow::RunJob(jobs, job, nullptr, [wrapped](const Context&) { return Handler(wrapped); });
    });
    int64_t key = gw_->CreateJob(request);
    // The worker is already polling, so the handler can start before this store. A handler that
    // needs the key has to wait until it is not 0.
    if (key_out) *key_out = key;
    const std::string type = request.type;
    EXPECT_TRUE(WaitFor([&] {
      if (until) return until();
      auto s = gw_->Stats(type);
      return s.value("completed", 0) + s.value("failAttempts", 0) > 0;
    }));
    worker->Close();
    Result r;
    r.job = gw_->Job(key);
    auto failures = gw_->Failures(type);
    // Without a recorded failure the field stays null, which lets tests tell "no failure" from a
    // failure with an empty text.
    if (failures.is_array() && !failures.empty()) r.failure = failures[0];
    auto completions = gw_->Completions(type);
    if (completions.is_array() && !completions.empty()) {
      // The text is kept beside the decoded document because decoding hides differences in key
      // order and escaping.
      r.completion_text = completions[0]["variables"].get<std::string>();
      r.completion = *service::json::Unmarshal(r.completion_text);
    }
    return r;
  }

  // The closure owns a copy of the document, so it gives the same result on every call; nullopt
  // stands for a handler without a result.
  static Handler Returning(std::optional<Document> doc) {
    return
        [doc](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> { return doc; };
  }

  static GatewayStandin* gw_;
  static std::shared_ptr<service::zeebe::Client>* client_;
  std::shared_ptr<CaptureSink> sink_;
  Calls calls_;
};

GatewayStandin* FlowEnvelope::gw_ = nullptr;
std::shared_ptr<service::zeebe::Client>* FlowEnvelope::client_ = nullptr;

// Takes the expected wording from the decoder itself, so the tests do not depend on its exact
// phrases. The text must be invalid, because the error is read without a check.
std::string DecodeError(const std::string& text) { return service::json::Unmarshal(text).error().Message(); }

TEST_F(FlowEnvelope, EachFailingStepFailsTheJobWithItsText) {
  const std::string vars = R"({"#project":"p1","t":"T1"})";
  const std::string cfg = R"({"config":"{\"a\":1}"})";
  struct Case {
    const char* name;
    std::string headers, variables;
    std::string expected;
    bool handler_called;
  };
  std::vector<Case> cases = {
      {"headers not JSON", "{oops", vars, "获取header错误," + DecodeError("{oops"), false},
      {"header not a text", R"({"config":5})", vars,
       "获取header错误,json: cannot unmarshal number into the text of header \"config\"", false},
      {"no config header", R"({"other":"x"})", vars, "未找到配置字段", false},
      {"variables not JSON", cfg, "[1,", "获取变量错误," + DecodeError("[1,"), false},
      {"variables not an object", cfg, "[1]", "获取变量错误,json: cannot unmarshal array into an object", false},
      {"no project", cfg, R"({"a":1})", "未找到项目ID", false},
      {"project only nested", cfg, R"({"a":{"#project":"p"}})", "未找到项目ID", false},
      {"config not JSON", R"({"config":"{bad"})", vars, "转换配置信息错误," + DecodeError("{bad"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record belongs to the fixture and lasts for the whole test, so each case has to start
    // again from zero.
    calls_.count = 0;
    auto r = Run({.type = "", .custom_headers = c.headers, .variables = c.variables, .bpmn_process_id = "proc"},
                 Returning(Document{{"x", 1}}));
    ASSERT_TRUE(r.failure.is_object());
    EXPECT_EQ(r.failure["errorMessage"], c.expected);
    EXPECT_EQ(r.failure["retries"], 2);
    EXPECT_EQ(calls_.count > 0, c.handler_called);
    std::string logged = "流程 [proc] " + c.expected;  // as the text log line quotes it
    // Puts a backslash before each quote. For a"b the quote is found at 1, the text becomes a\"b
    // and the search goes on at 3; a step of less than 2 would find the same quote again and never
    // end.
    for (size_t at = 0; (at = logged.find('"', at)) != std::string::npos; at += 2) logged.insert(at, "\\");
    EXPECT_NE(sink_->Text().find(logged), std::string::npos) << sink_->Text();
  }
}

TEST_F(FlowEnvelope, ResolutionFailureIsPrefixed) {
  // The config is valid JSON and the variables are a valid object; only the reference inside the
  // config has no value to resolve to.
  auto r = Run(
      {.type = "", .custom_headers = R"({"config":"{\"a\":\"${missing.path}\"}"})", .variables = R"({"#project":"p"})"},
      Returning(Document{{"x", 1}}));
  ASSERT_TRUE(r.failure.is_object());
  const std::string msg = r.failure["errorMessage"];
  // An rfind that may only match at position 0 is a test for the prefix.
  EXPECT_EQ(msg.rfind("变量替换错误,", 0), 0u) << msg;
  EXPECT_NE(msg.find("missing.path"), std::string::npos) << msg;
  EXPECT_EQ(calls_.count, 0);
}

TEST_F(FlowEnvelope, HandlerErrorReachesTheEngineUnchanged) {
  auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = R"({"#project":"p"})"},
               [](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
                 // The percent signs show that the message is carried as plain text: used as a
                 // format string anywhere on the way, it would arrive changed.
                 return service::errors::Fail("写入失败 100% %s %d");
               });
  ASSERT_TRUE(r.failure.is_object());
  EXPECT_EQ(r.failure["errorMessage"], "处理结果错误,写入失败 100% %s %d");
}

TEST_F(FlowEnvelope, LastRetryRaisesAnIncident) {
  auto r = Run({.type = "", .custom_headers = R"({"x":"1"})", .variables = R"({"#project":"p"})", .retries = 1},
               Returning(std::nullopt));
  ASSERT_TRUE(r.failure.is_object());
  // A fail command sends the job's retries less one, here 1 - 1 = 0, and at 0 the gateway raises
  // an incident instead of offering the job again.
  EXPECT_EQ(r.failure["retries"], 0);
  EXPECT_EQ(r.job["state"], "incident");
  EXPECT_EQ(r.job["errorMessage"], "未找到配置字段");
}

TEST_F(FlowEnvelope, UnencodableResultFailsTheCompletion) {
  // JSON has no form for NaN, so the handler succeeds and the encoding of its result is what
  // fails.
  auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = R"({"#project":"p"})"},
               Returning(Document{{"v", std::numeric_limits<double>::quiet_NaN()}}));
  ASSERT_TRUE(r.failure.is_object());
  const std::string msg = r.failure["errorMessage"];
  EXPECT_EQ(msg.rfind("创建请求错误,", 0), 0u) << msg;
  // The encoder's own wording is left open, but some reason must follow the prefix.
  EXPECT_GT(msg.size(), std::string("创建请求错误,").size());
}

TEST_F(FlowEnvelope, RefusedCompletionFailsTheJob) {
  // Code 14 is UNAVAILABLE in gRPC. The fault applies to CompleteJob alone, so the fail command
  // that follows still gets through.
  gw_->AddFault("CompleteJob", 14, "broker unreachable", 3);  // more than the client's retries
  auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = R"({"#project":"p"})"},
               Returning(Document{{"x", 1}}));
  ASSERT_TRUE(r.failure.is_object());
  EXPECT_EQ(r.failure["errorMessage"], "发请求错误,rpc error: code = Unavailable desc = broker unreachable");
}

TEST_F(FlowEnvelope, CompletionOfAJobThatIsGoneIsNotFailed) {
  std::atomic<int64_t> key{0};
  std::atomic<bool> cancelled{false};
  // The completion is refused and no fail command may follow, so the default wait would never be
  // met; this run waits for the first completion attempt instead.
  auto r = Run(
      {.type = "",
       .custom_headers = R"({"config":"{}"})",
       .variables = R"({"#project":"p"})",
       .bpmn_process_id = "gone"},
      [&](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
        // The process instance is cancelled while the job is being handled.
        WaitFor([&] { return key.load() != 0; }, 5s);
        // Cancelling from inside the handler fixes the order: the job has been activated, and it
        // is gone before its completion is sent.
        cancelled = gw_->Cancel(key.load());
        return Document{{"x", 1}};
      },
      [&] { return key.load() != 0 && gw_->Job(key.load()).value("completeAttempts", 0) >= 1; }, &key);
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(r.job["state"], "canceled");
  EXPECT_EQ(r.job["failAttempts"], 0);  // no fail command for a job that no longer exists
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("流程 [gone] 发请求错误,rpc error: code = NotFound desc = "), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

TEST_F(FlowEnvelope, CompletesWithAllVariablesAndTheResultUnderTheElementId) {
  // The variables already hold "task", so the result must replace "old" under the element id. The
  // number is 2^53 + 1, the first whole number a double cannot hold; it would turn into
  // 9007199254740992.
  const std::string vars =
      R"({"#project":"p1","t":"T1","task":"old","big":9007199254740993,"s":"<&>","nested":{"k":[1,2]}})";
  auto r = Run({.type = "",
                .custom_headers = R"({"config":"{\"table\":\"${t}\",\"n\":2}","other":"h"})",
                .variables = vars,
                .element_id = "task"},
               Returning(Document{{"id", "r1"}, {"v", 2}}));
  ASSERT_TRUE(r.completion.is_object()) << r.job;
  EXPECT_TRUE(r.failure.is_null());
  EXPECT_EQ(calls_.project, "p1");
  // The reference ${t} has become T1, while n is still a number.
  EXPECT_EQ(calls_.settings, (Document{{"table", "T1"}, {"n", 2}}));
  Document expected = *service::json::Unmarshal(vars);
  expected["task"] = Document{{"id", "r1"}, {"v", 2}};
  EXPECT_EQ(r.completion, expected);
  // The expected document went through the same decoder, so a loss of precision there would go
  // unnoticed in the comparison above; the literal here would show it.
  EXPECT_EQ(r.completion["big"].get<int64_t>(), 9007199254740993);  // whole numbers stay exact
}

TEST_F(FlowEnvelope, CompletionTextIsTheEncodingOfTheChangedVariables) {
  // The result lands before, between, after or in place of the other variables: the text sent is
  // exactly what encoding the changed document gives.
  const std::string vars = R"({"#project":"p1","m":{"x":"<"},"q":[1,2.5]})";
  // In byte order "!first" comes before all keys, "a" and "n" fall between two of them and "z"
  // comes last, while "#project", "m" and "q" replace an existing value.
  for (const char* element : {"!first", "#project", "a", "m", "n", "q", "z"}) {
    auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = vars, .element_id = element},
                 Returning(Document{{"id", "r1"}, {"s", "&"}}));
    Document expected = *service::json::Unmarshal(vars);
    expected[element] = Document{{"id", "r1"}, {"s", "&"}};
    EXPECT_EQ(r.completion_text, *service::json::Marshal(expected)) << element;
  }
}

TEST_F(FlowEnvelope, NoResultLeavesTheVariablesAsTheyWere) {
  const std::string vars = R"({"#project":"p1","a":1})";
  // A missing result and an empty object are treated alike: neither adds an entry under the
  // element id.
  for (auto result : {std::optional<Document>(), std::optional<Document>(Document::object())}) {
    auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = vars, .element_id = "task"},
                 Returning(result));
    ASSERT_TRUE(r.completion.is_object()) << r.job;
    EXPECT_EQ(r.completion, *service::json::Unmarshal(vars));
    EXPECT_FALSE(r.completion.contains("task"));
  }
}

TEST_F(FlowEnvelope, NullProjectGivesAnEmptyProjectId) {
  // The key is present with a null value, which is accepted; a missing key fails the job with
  // "未找到项目ID".
  auto r = Run({.type = "", .custom_headers = R"({"config":"{}"})", .variables = R"({"#project":null})"},
               Returning(Document{{"x", 1}}));
  ASSERT_TRUE(r.completion.is_object()) << r.job;
  EXPECT_EQ(calls_.count, 1);
  EXPECT_EQ(calls_.project, "");
}

}  // namespace

namespace {

TEST_F(FlowEnvelope, AJobWaitingForAHandlerThreadGetsItsFullContext) {
  const std::string type = UniqueType("wait");
  std::mutex mu;
  // Each entry holds when a handler began and how much time its context had left then. Handlers
  // run at the same time, so the mutex guards every insertion.
  std::vector<std::pair<std::chrono::steady_clock::time_point, Context::SteadyClock::duration>> starts;
  auto worker = (*client_)->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    service::flow::RunJob(jobs, job, nullptr, [&](const Context& ctx) {
      return Handler([&, ctx](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
        {
          std::lock_guard lk(mu);
          starts.emplace_back(std::chrono::steady_clock::now(), *ctx.Remaining());
        }
        std::this_thread::sleep_for(500ms);  // a handler at work, so that later jobs wait for a free thread
        return std::nullopt;
      });
    });
  });
  auto t0 = std::chrono::steady_clock::now();
  gw_->CreateJobs(
      {.type = type, .custom_headers = R"({"config":"{}"})", .variables = R"({"#project":"p"})", .count = 5});
  ASSERT_TRUE(WaitFor([&] { return gw_->Stats(type).value("completed", 0) == 5; }));
  // The handlers use locals of this test by reference, so the worker is closed before the list is
  // read without the lock.
  worker->Close();
  ASSERT_EQ(starts.size(), 5u);
  // Pairs compare by their first member, so this puts the entries in order of start time and index
  // 4 is the last to begin.
  std::sort(starts.begin(), starts.end());
  // Holds only while fewer than five handlers run at once. The bound is a little under the 500 ms
  // a handler sleeps, to leave room for timing.
  EXPECT_GE(starts[4].first - t0, 450ms);  // the fifth waited for a free handler thread
  for (auto& [at, remaining] : starts) EXPECT_GT(remaining, 59s);
}

TEST_F(FlowEnvelope, HandleJobWritesTwoDiagnosticLines) {
  char path[] = "flow-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text buffered earlier is flushed before the descriptor is switched, or it would end up in the
  // file.
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  // SetUp has pointed the logger at the sink, so what lands in the file is written to standard
  // error directly and must appear at level 0 too.
  service::logger::SetLevel(0);  // whatever the level
  auto r = Run({.type = "",
                .custom_headers = R"({"config":"{}"})",
                .variables = R"({"#project":"p"})",
                .bpmn_process_id = "diag"},
               Returning(std::nullopt));
  service::logger::SetLevel(4);
  // Flushed again while descriptor 2 still leads to the file, so that the last lines are not lost
  // to the real standard error.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Opened anew by name to read from the beginning, since the offset of the first descriptor has
  // moved with the writes.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(fd);
  ::unlink(path);
  // The checks come after standard error is restored and the file is removed, so a failed
  // assertion leaves neither behind.
  ASSERT_TRUE(r.completion.is_object());
  EXPECT_NE(text.find(" handleJob: zeebe client {gateway: " + gw_->Address() + ", plaintext: true} \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" job: key: " + r.job["key"].dump()), std::string::npos) << text;
  EXPECT_NE(text.find("bpmnProcessId: \"diag\""), std::string::npos) << text;
}

TEST_F(FlowEnvelope, AJobWhoseContextRanOutIsStillReported) {
  // Handling outlasted the job context: the complete or fail command has time of its own and reaches
  // the engine, instead of leaving the job to its lock.
  struct Case {
    const char* name;
    Handler handler;
    const char* state;
  };
  const Case cases[] = {
      {"work done", Returning(Document{{"x", 1}}), "completed"},
      {"work failed",
       [](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
         return service::errors::Fail(service::errors::DeadlineExceeded());
       },
       "activatable"},
  };
  for (const auto& c : cases) {
    const std::string type = UniqueType("expired");
    // The job is put together by hand and passed straight to Flow, because the test has to choose
    // the context itself. Only the key ties it to the job in the gateway.
    Job job;
    job.key = gw_->CreateJob({.type = type});
    job.retries = 3;
    job.bpmn_process_id = "late";
    job.custom_headers = R"({"config":"{}"})";
    job.variables = R"({"#project":"p"})";
    // A timeout of zero has run out before Flow is entered.
    Context expired = Context::Background().WithTimeout(0s);
    // Flow runs on this thread and has sent its command by the time it returns, so the gateway's
    // view can be read without waiting.
    service::flow::Flow(expired, (*client_)->Jobs(), job, nullptr, c.handler);
    auto view = gw_->Job(job.key);
    EXPECT_EQ(view["state"], c.state) << c.name;
    if (std::string(c.state) == "activatable") {
      // The 3 retries set on the job above become 2, and with some left the job can be activated
      // again.
      EXPECT_EQ(view["retries"], 2) << c.name;
      EXPECT_EQ(view["failAttempts"], 1) << c.name;
    }
  }
}

}  // namespace
