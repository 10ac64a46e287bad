// Job streams through the built service (Zeebe.StreamEnabled): jobs pushed and completed, polling
// alone when the gateway has no job streams, a stream whose link dies mid-burst, and a burst larger
// than the worker may hold. Every job is stored once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "tests/integration/e2e/worksheet_jobs.h"
#include "tests/integration/zeebe/relay.h"
#include "tests/standins/api/control.h"

namespace {

using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Document;

class JobStream : public WorksheetJobsTest {
 protected:
  JobStream() : WorksheetJobsTest("stream") {}

  void SetUp() override {
    WorksheetJobsTest::SetUp();
    if (HasFatalFailure()) return;
    api_ = std::make_unique<apistandin::Control>(RequireStackValue("API_ADDR"));
  }

  std::unique_ptr<Process> StartService(const std::string& gateway, const std::function<void(Document&)>& edit = {}) {
    return WorksheetJobsTest::StartService(gateway, [&](Document& c) {
      c["Zeebe"]["StreamEnabled"] = true;
      if (edit) edit(c);
    });
  }

  // One stored record per job, each stored by one request.
  void ExpectStoredOnce(size_t jobs) {
    auto records = api_->Records(project_, "ext/ext/" + worksheet_);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), jobs);
    auto reqs = api_->Requests(project_, "/ext/ext/" + worksheet_);
    ASSERT_TRUE(reqs);
    size_t posts = 0;
    for (const auto& r : *reqs) posts += r.value("method", std::string()) == "POST";
    EXPECT_EQ(posts, jobs);
  }

  void Stop(std::unique_ptr<Process>& service) { StopTabfill(*service); }

  // Waits for `done` while reading the service's output: a full pipe would stop its job lines.
  static bool WaitDraining(Process& service, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    return WaitFor(
        [&] {
          (void)service.WaitForStderr("\x01", 1ms);
          return done();
        },
        limit);
  }

  static int64_t Stat(GatewayStandin& gw, const char* name) { return gw.Stats(kJobType).value(name, int64_t{-1}); }

  std::unique_ptr<apistandin::Control> api_;
};

// Pushed when the stream is up; with more jobs than the worker may hold (32), none is lost or twice.
TEST_F(JobStream, JobsArePushedAndCompletedEvenBeyondTheHand) {
  GatewayStandin gw;
  auto service = StartService(gw.Address());
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, "streamsOpen") == 1; })) << service->err();
  auto few = CreateJobs(gw, 3);
  ASSERT_TRUE(WaitFor([&] { return AllCompleted(gw, few); })) << service->err();
  EXPECT_EQ(Stat(gw, "streamPushes"), 3);

  auto many = CreateJobs(gw, 400);
  ASSERT_TRUE(WaitDraining(
      *service, [&] { return AllCompleted(gw, many); }, 120s))
      << service->err() << gw.Stats(kJobType).dump();
  EXPECT_EQ(Stat(gw, "activatedMoreThanOnce"), 0);
  EXPECT_EQ(Stat(gw, "failAttempts"), 0);
  EXPECT_GT(Stat(gw, "streamPushes"), 200);
  ExpectStoredOnce(403);
  Stop(service);
}

// A gateway without job streams: one warning, then long polling as before.
TEST_F(JobStream, GatewayWithoutStreamsIsPolled) {
  GatewayStandin gw({"--job-streams", "off"});
  auto service = StartService(gw.Address());
  ASSERT_TRUE(service->WaitForStderr("no job streams")) << service->err();
  auto keys = CreateJobs(gw, 5);
  ASSERT_TRUE(WaitFor([&] { return AllCompleted(gw, keys); })) << service->err();
  EXPECT_EQ(Stat(gw, "streamPushes"), 0);
  Stop(service);
  const std::string err = service->err();
  const auto first = err.find("no job streams");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("no job streams", first + 1), std::string::npos) << err;
  for (const auto& a : gw.Activations(kJobType)) {
    if (a["jobs"].get<int>() > 0) {
      EXPECT_EQ(a["requestTimeout"], 10000) << a;
    }
  }
  ExpectStoredOnce(5);
}

// The link under the stream stops passing bytes in the middle of a burst. Keep-alive finds it, the
// stream is reopened on a new connection, jobs pushed into the dead link come back after their lock;
// every job is completed and stored once.
TEST_F(JobStream, StreamBrokenMidBurstLosesNoJobAndStoresNoneTwice) {
  GatewayStandin gw;
  gw.SetLockTimeout(kJobType, 4000);
  DelayRelay relay(gw.GrpcPort(), 0ms);
  auto service = StartService(relay.Address(), [](Document& c) { c["Zeebe"]["KeepAlive"] = 1000; });
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, "streamsOpen") == 1; })) << service->err();
  auto keys = CreateJobs(gw, 200);
  ASSERT_TRUE(WaitDraining(*service, [&] { return Stat(gw, "completed") >= 20; })) << service->err();
  relay.BlackHoleOpenLinks();
  const int before = relay.Connections();
  ASSERT_TRUE(WaitDraining(
      *service, [&] { return AllCompleted(gw, keys); }, 90s))
      << service->err();
  EXPECT_GT(relay.Connections(), before);
  EXPECT_GE(Stat(gw, "streamsOpened"), 2);
  ExpectStoredOnce(keys.size());
  Stop(service);
}

}  // namespace
