// Links and probes through the built service: a gateway link that turns half-open is replaced (with
// a short keep-alive, and with the default one by the calls on it), a
// token server that fails while the token is still valid stops nothing, /readyz says ready while the
// handlers are busy and soon after start, and the watchdog goes quiet when the poll loop stands still.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "service/init/mongodb/mongodb.h"
#include "tests/integration/e2e/worksheet_jobs.h"
#include "tests/integration/zeebe/relay.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/integration/zeebe/token_endpoint.h"
#include "tests/standins/api/control.h"
#include "tests/support/manager_socket.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/tabfill_process.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Document;

class Links : public WorksheetJobsTest {
 protected:
  Links() : WorksheetJobsTest("links") {}

  void Stop(std::unique_ptr<Process>& service) { StopTabfill(*service); }

  // The next store of this test's worksheet is answered after `delay_ms`.
  static auto DelayNextStore(const std::string& worksheet, int delay_ms) {
    apistandin::Control api(RequireStackValue("API_ADDR"));
    return api.Script({{"method", "POST"},
                       {"path", "/ext/ext/" + worksheet},
                       {"delayMs", delay_ms},
                       {"times", 1},
                       {"passThrough", true}});
  }
};

TEST_F(Links, HalfOpenGatewayLinkIsReplaced) {
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, 4000);  // jobs written into the dead link come back after 4 s
  DelayRelay relay(gw.GrpcPort(), 0ms);
  auto service = StartService(relay.Address(), [](Document& c) {
    c["Zeebe"]["KeepAlive"] = 1000;
    c["Zeebe"]["RequestTimeout"] = 2000;
  });
  auto first = CreateJobs(gw, 1);
  ASSERT_TRUE(WaitFor([&] { return AllCompleted(gw, first); }, 20s)) << service->err();
  const int before = relay.Connections();

  // The open connection stops passing bytes, without closing. Keep-alive (1 s, its timeout 1 s) finds
  // it; the jobs queued after it complete on a new connection, within the lock of any that went
  // into the dead link, plus a few seconds.
  relay.BlackHoleOpenLinks();
  auto after = CreateJobs(gw, 3);
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, after); }, 12s)) << service->err();
  EXPECT_GT(relay.Connections(), before);
  Stop(service);
}

// With the default keep-alive (45 s, 10 s for the answer) a half-open link is found by the calls on
// it: a job command unanswered within its attempt, or a long poll that outlives its request timeout.
// The link is replaced and jobs flow again long before keep-alive would have closed it.
class HalfOpenDefaults : public Links, public ::testing::WithParamInterface<bool> {};

TEST_P(HalfOpenDefaults, JobsFlowAgainOnANewLink) {
  const bool command_in_flight = GetParam();
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, 4000);  // jobs handed to the dead long poll come back after 4 s
  DelayRelay relay(gw.GrpcPort(), 0ms);
  auto service = StartService(relay.Address());
  auto first = CreateJobs(gw, 1);
  ASSERT_TRUE(WaitFor([&] { return AllCompleted(gw, first); }, 20s)) << service->err();

  std::vector<int64_t> held;
  if (command_in_flight) {
    // The next store is answered after 1 s: its job's complete goes out into the dead link.
    ASSERT_TRUE(DelayNextStore(worksheet_, 1000));
    held = CreateJobs(gw, 1);
    ASSERT_TRUE(WaitFor([&] { return gw.Job(held[0]).value("activations", 0) == 1; }, 10s));
  }
  relay.BlackHoleOpenLinks();
  const auto died = std::chrono::steady_clock::now();
  auto after = CreateJobs(gw, 3);
  after.insert(after.end(), held.begin(), held.end());
  // Keep-alive alone takes 55 s.
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, after); }, 30s)) << service->err();
  std::cout << "jobs flowed again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - died).count()
            << " ms after the link died\n";
  Stop(service);
  EXPECT_NE(service->err().find("the link is taken as dead"), std::string::npos) << service->err();
  // The complete that went into the dead link is sent again on the new one, not turned into a failure.
  EXPECT_EQ(gw.Failures(kJobType).size(), 0u) << service->err();
}

INSTANTIATE_TEST_SUITE_P(Links, HalfOpenDefaults, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "CommandInFlight" : "Idle"; });

TEST_F(Links, TokenServerOutageWhileTheTokenIsValidStopsNoCommand) {
  GatewayStandin gw;
  // Tokens live 30 s; their refresh point is 3 s before expiry.
  TokenEndpoint tokens(gw, 30);
  auto service = StartService(gw.Address(), [&](Document& c) {
    c["Zeebe"]["ClientId"] = "worker";
    c["Zeebe"]["ClientSecret"] = "s3cr3t-value";
    c["Zeebe"]["AuthorizationServerUrl"] = tokens.Url();
    c["Zeebe"]["RequestTimeout"] = 1000;
  });
  auto first = CreateJobs(gw, 1);
  ASSERT_TRUE(WaitFor([&] { return AllCompleted(gw, first); }, 20s)) << service->err();
  ASSERT_EQ(tokens.Issued(), 1);
  tokens.FailWith(503);

  // Past the refresh point, before expiry: the refresh fails, the valid token keeps working.
  std::this_thread::sleep_until(tokens.LastIssue() + 28s);
  auto late = CreateJobs(gw, 3);
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, late); }, 2s)) << service->err();
  EXPECT_GE(tokens.Requests(), 2) << "no refresh was tried within the margin";
  EXPECT_EQ(gw.Failures(kJobType).size(), 0u);
  Stop(service);
  EXPECT_EQ(service->err().find("s3cr3t-value"), std::string::npos) << service->err();
  EXPECT_NE(service->err().find("without TLS"), std::string::npos) << service->err();
}

int Status(int port, const char* path) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1, 0);
  http.set_read_timeout(1, 0);
  auto r = http.Get(path);
  return r ? r->status : 0;
}

TEST_F(Links, ReadyWhileHandlersAreBusyAndSoonAfterStart) {
  GatewayStandin gw;
  const int port = FreePort();
  // Default long poll (10 s): readiness must not wait for it to return.
  auto service = StartService(gw.Address(), [&](Document& c) {
    c["Metrics"]["Address"] = "127.0.0.1:" + std::to_string(port);
    c["Zeebe"]["HandlerThreads"] = 1;
    c["Zeebe"]["MaxJobsActive"] = 1;
  });
  EXPECT_TRUE(WaitFor([&] { return Status(port, "/readyz") == 200; }, 5s)) << service->err();

  // The only handler waits 12 s on the API; no activation is asked for meanwhile.
  ASSERT_TRUE(DelayNextStore(worksheet_, 12000));
  auto job = CreateJobs(gw, 1);
  ASSERT_TRUE(WaitFor([&] { return gw.Job(job[0]).value("activations", 0) == 1; }, 10s));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(1s);  // the busy time itself is what readiness must withstand
    EXPECT_EQ(Status(port, "/readyz"), 200) << "after " << i + 1 << " s of busy handlers";
  }
  EXPECT_TRUE(WaitFor([&] { return AllCompleted(gw, job); }, 20s)) << service->err();
  Stop(service);
}

TEST_F(Links, WatchdogGoesQuietWhileThePollLoopStandsStill) {
  GatewayStandin gw;
  ManagerSocket manager;
  const std::string hold = dir_ + "/hold";
  ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);  // pings every 200 ms
  ::setenv("TABFILL_TEST_HOLD_POLL_LOOP", hold.c_str(), 1);
  ::setenv("TABFILL_TEST_HOOKS", "1", 1);
  auto service = StartService(gw.Address(), [](Document& c) { c["Zeebe"]["RequestTimeout"] = 500; });
  for (const char* n : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "TABFILL_TEST_HOLD_POLL_LOOP", "TABFILL_TEST_HOOKS"}) {
    ::unsetenv(n);
  }

  auto pings_within = [&](std::chrono::milliseconds span) {
    int pings = 0;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      std::string m = manager.Next();
      if (m == "WATCHDOG=1") ++pings;
      if (m.empty()) break;  // two seconds without a message
    }
    return pings;
  };
  EXPECT_GE(pings_within(1s), 3);
  std::ofstream(hold) << "hold";
  (void)pings_within(1500ms);  // the poll loop stops at its next pass; an activation in flight ends
  EXPECT_EQ(pings_within(1500ms), 0);
  std::filesystem::remove(hold);
  EXPECT_GE(pings_within(1500ms), 3);
  Stop(service);
  EXPECT_NE(service->err().find("pings withheld"), std::string::npos) << service->err();
}

}  // namespace
