// Hostile peers through the built service: what a peer sends becomes an error of the step it reached,
// the process stays up and says what went wrong, and work goes on once the peer behaves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/e2e/worksheet_jobs.h"
#include "tests/integration/zeebe/token_endpoint.h"
#include "tests/standins/api/control.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Document;

class Hostile : public WorksheetJobsTest {
 protected:
  Hostile() : WorksheetJobsTest("hostile") {}

  // Waits for `done` while reading the service's standard error (a job's log lines can be megabytes:
  // a pipe nobody reads would hold the service up).
  static bool WaitPumping(Process& service, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return done();
      (void)service.WaitForStderrAfter(service.err().size(), "\x01", 50ms);
    }
    return true;
  }

  // The failure message of job `key` once the service has failed it (empty: not failed in time).
  static std::string FailureOf(Process& service, GatewayStandin& gw, int64_t key) {
    std::string message;
    WaitPumping(
        service,
        [&] {
          for (const auto& f : gw.Failures(kJobType)) {
            if (f.value("key", int64_t{0}) == key) {
              message = f.value("errorMessage", std::string());
              return true;
            }
          }
          return false;
        },
        30s);
    return message;
  }

  bool SetToken(const std::string& text) {
    return static_cast<bool>(
        redis_.Get()->HSet(ctx_, "authToken", {service::redisdb::Value(project_), service::redisdb::Value(text)}));
  }

  Document Settings(const std::string& table_id) const {
    return {{"table", {{"id", table_id}, {"name", worksheet_}}}, {"data", {{"qty", 1}}}};
  }
};

TEST_F(Hostile, TokenServerAnswersThatAreNoTokenFailTheRequestAndJobsRunOnceAGoodOneComes) {
  GatewayStandin gw;
  TokenEndpoint tokens(gw, 300);
  const std::string big(1024 * 1024, 'x');
  struct Row {
    const char* name;
    TokenEndpoint::Answer answer;
    const char* said;
  } rows[] = {
      {"line break", {200, R"({"access_token":"abc\ndef","expires_in":300})"}, "cannot hold"},
      {"header injection", {200, R"({"access_token":"abc\r\nx-tenant: other"})"}, "cannot hold"},
      {"NUL", {200, R"({"access_token":"abc\u0000def"})"}, "cannot hold"},
      {"non-ASCII", {200, "{\"access_token\":\"t\xc3\xa9\xe2\x82\xac\"}"}, "cannot hold"},
      {"1 MiB", {200, "{\"access_token\":\"" + big + "\"}"}, "longer than 65536 bytes"},
      {"token a number", {200, R"({"access_token":42})"}, "access_token is a number, not a string"},
      {"lifetime an object", {200, R"({"access_token":"ok","expires_in":{}})"}, "expires_in is a object"},
      {"HTML page", {200, "<html><body>Sign in</body></html>", "text/html"}, "not a JSON object"},
      {"redirect loop", {302, "", "text/plain", true}, "status 302"},
  };
  tokens.AnswerWith(rows[0].answer);
  auto service = StartService(gw.Address(), [&](Document& c) {
    c["Zeebe"]["ClientId"] = "worker";
    c["Zeebe"]["ClientSecret"] = "s3cr3t-value";
    c["Zeebe"]["AuthorizationServerUrl"] = tokens.Url();
  });
  auto waiting = CreateJobs(gw, 2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tokens.AnswerWith(row.answer);
    const size_t from = service->err().size();
    const int asked = tokens.Requests();
    // Asked again after the retry pause; the failed request is named in the activation's error.
    EXPECT_TRUE(service->WaitForStderrAfter(from, row.said, 20s)) << service->err().substr(from);
    EXPECT_GT(tokens.Requests(), asked);
    ASSERT_TRUE(service->Running()) << service->err();
  }
  EXPECT_EQ(gw.Completions(kJobType).size(), 0u);

  tokens.AnswerWith({});
  auto later = CreateJobs(gw, 2);
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, waiting) && AllCompleted(gw, later); }, 20s)) << service->err();
  EXPECT_EQ(tokens.Issued(), 1);
  StopTabfill(*service);
  EXPECT_EQ(service->err().find("s3cr3t-value"), std::string::npos);
  EXPECT_NE(service->err().find("failed: access_token holds characters a bearer token cannot hold"), std::string::npos);
}

// Each row one peer behaving badly for one job: the job fails with a text that names what went wrong
// (or, where the input is merely unusual, completes), and the process stays up for the next.
TEST_F(Hostile, PeersThatSendWhatTheyShouldNotFailTheJobNotTheProcess) {
  GatewayStandin gw;
  apistandin::Control api(RequireStackValue("API_ADDR"));
  auto service = StartService(gw.Address(), [](Document& c) { c["API"]["Timeout"] = 2; });
  const std::string good_token = RequireStackValue("API_TOKEN").substr(7);
  const std::string ext_path = "/ext/ext/" + worksheet_;
  struct Row {
    const char* name;
    std::function<void()> arrange;  // the peer's behaviour, before the job
    std::string custom_headers;
    std::string variables;
    const char* said;  // in the failure message; empty: the job completes
  };
  const std::string vars = Document{{"#project", project_}}.dump();
  const std::string headers = Document{{"config", Settings("w1").dump()}}.dump();
  std::vector<Row> rows = {
      // The API token in the key-value store, read before any job of the project has a cached one.
      {"token field of the wrong type", [&] { ASSERT_TRUE(SetToken(R"({"tokenType":"Bearer","accessToken":5})")); },
       headers, vars, "token解析错误"},
      {"token with a line break", [&] { ASSERT_TRUE(SetToken(R"({"tokenType":"Bearer","accessToken":"ab\ncd"})")); },
       headers, vars, "which an HTTP header cannot carry"},
      {"gateway: variables that are not JSON",
       [&] {
         ASSERT_TRUE(SetToken(
             Document{{"tokenType", "Bearer"}, {"accessToken", good_token}, {"expiresAt", 4102444800}}.dump()));
       },
       headers, "not json {", "获取变量错误"},
      {"gateway: custom headers that are not an object", nullptr, "[1,2]", vars, "获取header错误"},
      {"gateway: a project with a line break", nullptr, headers, Document{{"#project", project_ + "\r\nx: 1"}}.dump(),
       "mongo: invalid database name"},
      {"gateway: a project with a NUL", nullptr, headers,
       Document{{"#project", project_ + std::string(1, '\0') + "x"}}.dump(), "mongo: invalid database name"},
      {"gateway: a project with a slash and dots", nullptr, headers, Document{{"#project", "../" + project_}}.dump(),
       "mongo: invalid database name"},
      {"gateway: a 4 MiB variables text", nullptr, headers,
       Document{{"#project", project_}, {"pad", std::string(4 * 1024 * 1024, 'x')}}.dump(), ""},
      {"key-value store: a worksheet definition that is a number",
       [&] {
         ASSERT_TRUE(redis_.Get()->HSet(ctx_, project_ + "/table",
                                        {service::redisdb::Value("w2"), service::redisdb::Value("5")}));
       },
       Document{{"config", Settings("w2").dump()}}.dump(), vars, "处理结果错误,json: cannot unmarshal"},
      {"API: 200 with an HTML page",
       [&] {
         ASSERT_TRUE(api.Script({{"method", "POST"},
                                 {"path", ext_path},
                                 {"status", 200},
                                 {"times", 1},
                                 {"body", "<html><body>maintenance</body></html>"},
                                 {"contentType", "text/html"}}));
       },
       headers, vars, ""},  // a 2xx answer that is not JSON leaves the result untouched: the job completes
      {"API: 2xx with an id that is not a string",
       [&] {
         ASSERT_TRUE(api.Script(
             {{"method", "POST"}, {"path", ext_path}, {"status", 201}, {"times", 1}, {"body", R"({"id":5})"}}));
       },
       headers, vars, ""},  // the answer is returned as the stored record, whatever its id
      {"API: an answer that never comes",
       [&] {
         ASSERT_TRUE(api.Script({{"method", "POST"}, {"path", ext_path}, {"delayMs", 30000}, {"times", 1}}));
       },
       headers, vars, "timed out"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.arrange) row.arrange();
    if (HasFatalFailure()) return;
    const int64_t key = gw.CreateJob(
        {.type = kJobType, .custom_headers = row.custom_headers, .variables = row.variables, .element_id = "add"});
    if (*row.said == '\0') {
      EXPECT_TRUE(WaitPumping(
          *service, [&] { return AllCompleted(gw, {key}); }, 30s));
    } else {
      const std::string message = FailureOf(*service, gw, key);
      EXPECT_NE(message.find(row.said), std::string::npos) << "failure: " << message;
      std::printf("%s: %s\n", row.name, message.substr(0, 300).c_str());
    }
    ASSERT_TRUE(service->Running()) << service->err();
    (void)api.ClearScripts();
  }
  // Keys no engine gives: not handled, named in a warning.
  for (int64_t bad : {int64_t{0}, int64_t{-7}}) {
    SCOPED_TRACE(bad);
    const size_t from = service->err().size();
    gw.CreateJob({.type = kJobType, .custom_headers = headers, .variables = vars, .element_id = "add", .key = bad});
    EXPECT_TRUE(service->WaitForStderrAfter(from, "came with key " + std::to_string(bad) + ", which no engine job has"))
        << service->err().substr(from);
    ASSERT_TRUE(service->Running()) << service->err();
  }
  auto last = CreateJobs(gw, 1);
  EXPECT_TRUE(WaitPumping(
      *service, [&] { return AllCompleted(gw, last); }, 20s));
  for (int64_t bad : {int64_t{0}, int64_t{-7}}) {
    auto view = gw.Job(bad);
    EXPECT_GE(view.value("activations", 0), 1) << view;
    EXPECT_EQ(view.value("completeAttempts", 0) + view.value("failAttempts", 0), 0) << view;
  }
  StopTabfill(*service);
}

// A job stream that pushes one job and then hangs, open, holds up no job: the backup polls take them.
TEST_F(Hostile, AStreamThatSendsAJobAndThenHangsHoldsUpNoJob) {
  GatewayStandin gw({"--stream-hang-after", "1"});
  auto service = StartService(gw.Address(), [](Document& c) { c["Zeebe"]["StreamEnabled"] = true; });
  ASSERT_TRUE(WaitFor([&] { return gw.Stats(kJobType).value("streamsOpen", 0) == 1; }, 20s)) << service->err();
  auto jobs = CreateJobs(gw, 6);
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, jobs); }, 30s)) << service->err();
  EXPECT_EQ(gw.Stats(kJobType).value("streamPushes", 0), 1);
  EXPECT_EQ(gw.Stats(kJobType).value("streamsOpen", 0), 1);  // still open, still hanging
  ASSERT_TRUE(service->Running());
  StopTabfill(*service);
}

}  // namespace
