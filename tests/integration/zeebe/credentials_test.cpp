// Gateway credentials: the worker against a token endpoint of the test's own and the gateway stand-in
// checking the bearer token.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/zeebe/gateway.pb.h"
#include "service/init/zeebe/runtime.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "standin.h"
#include "tests/support/stack_env.h"
#include "token_endpoint.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;

// Runs a real client and worker against a gateway that counts accepted and refused bearer tokens,
// with a local endpoint issuing them. The tests that connect first set the gateway's tokens to a
// value the client does not hold, so jobs complete only after a token has been fetched. They then
// compare the endpoint's count of issued tokens with the gateway's counters to see when a token is
// reused, renewed or replaced. The last test needs neither server, because creating the client
// already fails.
service::oauth::Credentials CredentialsFor(const std::string& url) {
  // The space and the ampersand in the secret need form encoding: the request body must carry them
  // as "s3cret+value%26", or the ampersand would end the field early.
  return {"worker-1", "s3cret value&", url, "zeebe-api", ""};
}

std::shared_ptr<service::zeebe::Client> Connect(const GatewayStandin& gw, const std::string& token_url) {
  service::zeebe::ClientOptions options;
  options.credentials = CredentialsFor(token_url);
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(gw.Address(), true, options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  return made->client;
}

// An answer that is not an array counts as 0, so this can be polled before the first completion.
int Completed(GatewayStandin& gw, const std::string& type) {
  auto c = gw.Completions(type);
  return c.is_array() ? static_cast<int>(c.size()) : 0;
}

// The completion gets a 10 s context of its own, and a refused one fails the test from inside the
// handler.
std::shared_ptr<service::zeebe::JobWorker> Completing(service::zeebe::Client& client, const std::string& type) {
  return client.NewJobWorker(type, [](JobClient& jobs, const Job& job) {
    EXPECT_TRUE(jobs.CompleteJob(Context::Background().WithTimeout(10s), job.key, "{}").has_value());
  });
}

TEST(ZeebeCredentials, EveryCallCarriesTheCachedBearerToken) {
  GatewayStandin gw;
  TokenEndpoint tokens(gw, 3600);
  gw.SetTokens({"nothing-valid-yet"});
  auto client = Connect(gw, tokens.Url());
  const std::string type = UniqueType("bearer");
  gw.CreateJobs({.type = type, .count = 40});
  auto worker = Completing(*client, type);
  EXPECT_TRUE(WaitFor([&] { return Completed(gw, type) == 40; }, 20s));
  worker->Close();

  EXPECT_EQ(tokens.Issued(), 1);  // cached for every call
  auto auth = gw.Auth();
  // The default of -1 makes a missing counter fail the check instead of passing as zero.
  EXPECT_EQ(auth.value("refused", -1), 0);
  EXPECT_GE(auth.value("accepted", 0), 41);  // activations and 40 completions
  std::string body = tokens.LastBody();
  EXPECT_NE(body.find("grant_type=client_credentials"), std::string::npos) << body;
  EXPECT_NE(body.find("client_id=worker-1"), std::string::npos) << body;
  EXPECT_NE(body.find("client_secret=s3cret+value%26"), std::string::npos) << body;
  EXPECT_NE(body.find("audience=zeebe-api"), std::string::npos) << body;
}

TEST(ZeebeCredentials, ExpiringTokensAreRenewedAndARefusedOneRefreshedOnce) {
  GatewayStandin gw;
  TokenEndpoint tokens(gw, 1);  // renewed a little before each second passes
  gw.SetTokens({"nothing-valid-yet"});
  auto client = Connect(gw, tokens.Url());
  const std::string type = UniqueType("renew");
  auto worker = Completing(*client, type);
  for (int round = 0; round < 3; ++round) {
    gw.CreateJobs({.type = type, .count = 5});
    // Completions add up over the rounds, so the targets are 5, 10 and 15.
    EXPECT_TRUE(WaitFor([&] { return Completed(gw, type) == 5 * (round + 1); }, 20s)) << "round " << round;
    std::this_thread::sleep_for(1100ms);  // the token's second runs out: what the client must renew
  }
  // With the worker closed, only the Topology calls below can ask for tokens, which keeps the
  // count of issued ones exact.
  worker->Close();
  EXPECT_GE(tokens.Issued(), 3);

  // The gateway stops accepting the current token before it expires: one refusal, one new token.
  auto ctx = Context::Background().WithTimeout(10s);
  // This call leaves a token the gateway accepts in the client's cache before the count is taken.
  ASSERT_TRUE(client->Topology(ctx).has_value());
  int before = tokens.Issued();
  gw.SetTokens({"revoked"});
  auto topology = client->Topology(ctx);
  EXPECT_TRUE(topology.has_value()) << (topology ? "" : topology.error().Message());
  EXPECT_EQ(tokens.Issued(), before + 1);
}

TEST(ZeebeCredentials, AnAuthorizationServerThatIsDownPausesActivationUntilItReturns) {
  GatewayStandin gw;
  int port = 0;
  {
    TokenEndpoint probe(gw, 3600);
    // The probe lives just long enough to learn a port; leaving the scope stops it, so that the
    // client finds nobody listening there.
    port = probe.Port();
  }
  gw.SetTokens({"nothing-valid-yet"});
  auto client = Connect(gw, "http://127.0.0.1:" + std::to_string(port) + "/oauth/token");
  const std::string type = UniqueType("authdown");
  gw.CreateJobs({.type = type, .count = 10});
  auto worker = Completing(*client, type);
  EXPECT_TRUE(WaitFor([&] { return worker->Stats().activation_failures >= 3; }, 20s));
  EXPECT_EQ(Completed(gw, type), 0);
  EXPECT_EQ(gw.Auth().value("accepted", -1), 0);

  // The endpoint comes up on the port the client was given at the start, so the same client and
  // worker must recover without being rebuilt.
  TokenEndpoint tokens(gw, 3600, port);
  EXPECT_TRUE(WaitFor([&] { return Completed(gw, type) == 10; }, 20s));
  worker->Close();
}

TEST(ZeebeCredentials, IncompleteCredentialsAreRefusedAtStart) {
  service::zeebe::ClientOptions options;
  // Only the id is set. The error has to come from NewZeebe itself, before any call is made to the
  // address.
  options.credentials.client_id = "only-an-id";
  auto made = service::zeebe::NewZeebe("127.0.0.1:1", true, options);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Message().find("创建流程引擎客户端错误: "), std::string::npos);
}

}  // namespace
