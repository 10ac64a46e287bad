// Hostile peers through the built service: what a peer sends becomes an error of the step it reached,
// the process stays up and says what went wrong, and work goes on once the peer behaves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/e2e/worksheet_jobs.h"
#include "tests/integration/zeebe/token_endpoint.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Document;

class Hostile : public WorksheetJobsTest {
 protected:
  Hostile() : WorksheetJobsTest("hostile") {}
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

}  // namespace
