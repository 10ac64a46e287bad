// The gateway client and its job worker against the gateway stand-in.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/init/zeebe/runtime.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "standin.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;

TEST(ZeebeWorker, ActivatesWithTheWorkerLimitsAndFourHandlers) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("limits");
  gw.CreateJobs({.type = type, .count = 100});

  std::atomic<int> running{0}, max_running{0}, max_in_hand{0};
  std::atomic<bool> filled{false};
  // A handler may run before NewJobWorker has returned, so it reaches the worker through this
  // pointer and counts 0 jobs in hand while it is null.
  std::atomic<service::zeebe::JobWorker*> started{nullptr};
  // An atomic maximum. A failed exchange loads the current value into seen: if max is 2, v is 3
  // and another thread stores 4 first, seen becomes 4 and the loop ends without lowering it.
  auto raise_to = [](std::atomic<int>& max, int v) {
    for (int seen = max; v > seen && !max.compare_exchange_weak(seen, v);) {
    }
  };
  auto in_hand = [&] {
    auto* w = started.load();
    return w ? w->InHand() : 0;
  };
  auto handler = [&](JobClient& jobs, const Job& job) {
    raise_to(max_running, ++running);
    raise_to(max_in_hand, in_hand());
    if (!filled) {
      // The first jobs are held until four run at once and more wait in the worker behind them.
      EXPECT_TRUE(Eventually([&] { return filled || (running == 4 && in_hand() > 4); }));
      raise_to(max_in_hand, in_hand());
      // Lets the other held handlers go as well. Once this one counts itself out, running may
      // never be 4 again for them, so their wait also ends on this flag.
      filled = true;
    }
    --running;
    EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, "{}").has_value());
  };
  auto worker = client->NewJobWorker(type, handler);
  started = worker.get();
  EXPECT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 100; }, 60s));
  worker->Close();

  EXPECT_EQ(max_running.load(), 4);
  EXPECT_LE(max_in_hand.load(), 32);
  EXPECT_GT(max_in_hand.load(), 4);  // jobs wait in the worker while 4 run
  auto acts = gw.Activations(type);
  ASSERT_TRUE(acts.is_array());
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts[0]["maxJobsToActivate"], 32);
  // The first is answered at once (readiness follows the gateway's answer); the others long-poll.
  EXPECT_EQ(acts[0]["requestTimeout"], -1);
  for (auto& a : acts) {
    EXPECT_EQ(a["worker"], "default");
    EXPECT_EQ(a["timeout"], 300000);
    // The first request is recognised by its address, so the loop has to take its elements by
    // reference.
    if (&a != &acts[0]) {
      EXPECT_EQ(a["requestTimeout"], 10000);
    }
    // Activation only happens with at most 10 in hand, asking for 32 minus those.
    EXPECT_GE(a["maxJobsToActivate"].get<int>(), 22) << a;
    EXPECT_LE(a["maxJobsToActivate"].get<int>(), 32) << a;
  }
  EXPECT_EQ(Stat(gw, type, "activatedMoreThanOnce"), 0);
}

TEST(ZeebeWorker, ReadsActivationStreamsOfSeveralMessages) {
  // At most 2 jobs fit in a message, so an answer carrying more than 2 of the 20 jobs has to be
  // split. The worker must read each stream to its end or jobs would be lost to it.
  GatewayStandin gw({"--partitions", "3", "--max-jobs-per-message", "2"});
  auto client = Connect(gw);
  const std::string type = UniqueType("split");
  gw.CreateJobs({.type = type, .count = 20});
  auto worker = client->NewJobWorker(type, [](JobClient& jobs, const Job& job) {
    EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, "{}").has_value());
  });
  EXPECT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 20; }));
  worker->Close();
  auto acts = gw.Activations(type);
  ASSERT_TRUE(acts.is_array());
  ASSERT_FALSE(acts.empty());
  EXPECT_GE(acts[0]["messages"].get<int>(), 2) << acts[0];
  EXPECT_EQ(Stat(gw, type, "activatedMoreThanOnce"), 0);
}

TEST(ZeebeWorker, CloseFinishesJobsInHandAndLeavesQueuedJobsLocked) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("close");
  gw.CreateJobs({.type = type, .count = 20});
  std::atomic<int> started{0}, finished{0};
  // Keeps each started handler waiting, so that the test decides when the jobs in hand may finish.
  std::atomic<bool> release{false};
  auto worker = client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    ++started;
    EXPECT_TRUE(Eventually([&] { return release.load(); }));
    EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, "{}").has_value());
    ++finished;
  });
  // More than 4 in hand with 4 started means that some jobs are waiting in the queue, which is
  // what Close has to drop.
  ASSERT_TRUE(WaitFor([&] { return started.load() == 4 && worker->InHand() > 4; }));
  // Close runs while the four handlers still hold their jobs: it drops the queue, then waits for them.
  std::thread closer([&] { worker->Close(); });
  EXPECT_TRUE(Eventually([&] { return worker->Queued() == 0; }));
  // The queue is empty although no handler has finished, so Close dropped the jobs rather than
  // letting the handlers work through them.
  EXPECT_EQ(finished.load(), 0);
  release = true;
  closer.join();
  // Every started job was finished and completed; nothing else was started.
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_EQ(Stat(gw, type, "completed"), started.load());
  EXPECT_GT(worker->Stats().jobs_left_queued, 0);
  // The queued ones stay locked to this worker until their activation timeout.
  EXPECT_EQ(Stat(gw, type, "activated"), worker->Stats().jobs_activated - started.load());
  // No job disappears. If the worker had activated all 20 and finished 4, the sum would be 0 + 16
  // + 4.
  EXPECT_EQ(Stat(gw, type, "activatable") + Stat(gw, type, "activated") + Stat(gw, type, "completed"), 20);
}

TEST(ZeebeWorker, CloseEndsAParkedLongPoll) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("idle");
  auto worker = client->NewJobWorker(type, [](JobClient&, const Job&) {});
  // The gateway holds the request (it has no job of the type).
  ASSERT_TRUE(Eventually([&] { return Stat(gw, type, "activateRequests") >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  worker->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not held for the 10 s long poll
}

TEST(ZeebeWorker, RecoversWhenTheGatewayGoesAwayAndComesBack) {
  GatewayStandin gw({}, tabfill::testing::FreePort());
  auto client = Connect(gw);
  const std::string type = UniqueType("away");
  std::atomic<int> handled{0};
  // The worker's pauses between attempts follow this clock, which moves only when the test
  // advances it.
  auto clk = std::make_shared<service::clock::ManualClock>();
  service::zeebe::WorkerOptions options;
  options.clock = clk;
  auto worker = client->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        // Counts accepted completions only, so the final 10 stands for both batches of 5.
        if (jobs.CompleteJob(Bounded(), job.key, "{}")) ++handled;
      },
      options);
  gw.CreateJobs({.type = type, .count = 5});
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 5; }));

  gw.Stop();
  auto failures = [&] { return worker->Stats().activation_failures; };
  ASSERT_TRUE(Eventually([&] { return failures() >= 1; }));
  // Backing off, not spinning: a new attempt only after the clock passes a pause. An advance made
  // before the worker has read the clock for its next pause is absorbed, so each wait advances again.
  const int64_t base = failures();
  // Counts each step of the clock, as one round may need several. It is the upper bound for new
  // failures: if the five rounds took 7 advances, more than 7 failures would mean attempts made
  // without a pause.
  int64_t advances = 0;
  for (int i = 0; i < 5; ++i) {
    auto before = failures();
    ASSERT_TRUE(Eventually([&] {
      clk->Advance(options.backoff.max);
      ++advances;
      return failures() > before;
    })) << i;
  }
  EXPECT_LE(failures() - base, advances);

  gw.Restart();
  gw.CreateJobs({.type = type, .count = 5});
  // Time goes on while the worker reconnects.
  EXPECT_TRUE(Eventually(
      [&] {
        clk->Advance(100ms);
        return Stat(gw, type, "completed") == 5;
      },
      30s));
  worker->Close();
  EXPECT_EQ(handled.load(), 10);
}

TEST(ZeebeWorker, BurstOfTwoThousandJobsIsCompletedExactlyOnce) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("burst");
  gw.CreateJobs({.type = type, .variables = R"({"n":1})", .count = 2000});
  std::mutex mu;
  // A multiset keeps a key that is delivered twice, so comparing its size with that of the plain
  // set below reveals duplicates.
  std::multiset<int64_t> seen;
  std::atomic<int> rejected{0};
  auto worker = client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    {
      std::lock_guard lk(mu);
      seen.insert(job.key);
    }
    if (!jobs.CompleteJob(Bounded(), job.key, job.variables)) ++rejected;
  });
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 2000; }, 120s));
  // Close waits for running handlers, so seen can be read afterwards without the mutex.
  worker->Close();
  std::set<int64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(unique.size(), 2000u);
  EXPECT_EQ(rejected.load(), 0);
  // Attempts are checked besides completions: a completion sent twice would leave 2000 jobs
  // completed but raise this figure.
  EXPECT_EQ(Stat(gw, type, "completeAttempts"), 2000);
  EXPECT_EQ(Stat(gw, type, "activations"), 2000);
  EXPECT_EQ(Stat(gw, type, "activatedMoreThanOnce"), 0);
}

TEST(ZeebeWorker, TheHoldHookNeedsItsSecondSwitchAndAShortKeepAliveIsWarnedAbout) {
  GatewayStandin gw;
  auto log = std::make_shared<LogCapture>();
  // The logger is process-wide and the warnings may come as early as the client's construction, so
  // the capture is installed first. It is replaced by the stderr sink before the test reads the
  // text.
  service::logger::SetOutput(log);
  const std::string hold = ::testing::TempDir() + "/hold-" + UniqueType("h");
  // The file exists before the variable names it, so a job that gets through shows that the switch
  // was ignored, not that the file was absent.
  std::ofstream(hold) << "hold";
  ::setenv("TABFILL_TEST_HOLD_POLL_LOOP", hold.c_str(), 1);  // without TABFILL_TEST_HOOKS=1
  ClientOptions options;
  options.keep_alive = 1000ms;
  auto made = NewZeebe(gw.Address(), true, options);
  ASSERT_TRUE(made.has_value());
  const std::string type = UniqueType("hook");
  gw.CreateJob({.type = type});
  std::atomic<int> done{0};
  auto worker = made->client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    if (jobs.CompleteJob(Bounded(), job.key, "{}")) ++done;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));  // the poll loop did not stand still
  worker->Close();
  made->release();
  ::unsetenv("TABFILL_TEST_HOLD_POLL_LOOP");
  std::remove(hold.c_str());
  service::logger::SetOutput(service::logger::StderrSink());
  const std::string text = log->Text();
  EXPECT_NE(text.find("TABFILL_TEST_HOLD_POLL_LOOP is ignored"), std::string::npos) << text;
  EXPECT_NE(text.find("keep-alive every 1000 ms is below 30000 ms"), std::string::npos) << text;

  // The counterpart: a client made with default options must not log the keep-alive warning. A
  // fresh capture keeps the lines of the first half out of the check.
  auto quiet = std::make_shared<LogCapture>();
  service::logger::SetOutput(quiet);
  auto usual = NewZeebe(gw.Address(), true);
  ASSERT_TRUE(usual.has_value());
  usual->release();
  service::logger::SetOutput(service::logger::StderrSink());
  EXPECT_EQ(quiet->Text().find("keep-alive"), std::string::npos) << quiet->Text();
}

TEST(ZeebeWorker, ExpiredLockHandsTheJobOutAgain) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("lock");
  // Set before the worker activates anything, so the first lock already lasts 300 ms instead of
  // the 300000 ms a worker asks for by default.
  gw.SetLockTimeout(type, 300);
  int64_t key = gw.CreateJob({.type = type});
  std::atomic<int> deliveries{0};
  std::atomic<int> late_not_found{0};
  auto worker = client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
    // The first delivery sleeps four times as long as the lock. Meanwhile the job is handed out
    // again and another handler completes it, so the late completion finds no such job.
    if (++deliveries == 1) {
      // The gateway's lock (300 ms) runs out on its own clock meanwhile.
      std::this_thread::sleep_for(1200ms);
      auto st = jobs.CompleteJob(Bounded(), job.key, "{}");
      if (!st && st.error().NotFound()) ++late_not_found;
      return;
    }
    EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, "{}").has_value());
  });
  ASSERT_TRUE(WaitFor([&] { return late_not_found.load() == 1; }));
  worker->Close();
  auto view = gw.Job(key);
  EXPECT_EQ(view["state"], "completed");
  EXPECT_GE(view["lockExpirations"].get<int>(), 1);
  // Exactly two: the delivery that overslept and the one that completed the job.
  EXPECT_EQ(view["activations"].get<int>(), 2);
}

TEST(ZeebeWorker, JobWhoseLockRanOutInTheQueueIsLeftToTheEngine) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("queued-expiry");
  gw.SetLockTimeout(type, 300);
  gw.CreateJobs({.type = type, .count = 2});
  std::atomic<int> deliveries{0}, started_past_lock{0};
  service::zeebe::WorkerOptions one;
  one.concurrency = 1;  // the second job waits behind the first, past its lock
  auto worker = client->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        // Checked before the handler waits for anything, so it tells whether the lock had already
        // run out when the worker handed the job over.
        auto end = service::zeebe::LockEnd(job);
        if (end && *end <= Context::SteadyClock::now()) ++started_past_lock;
        // The first job is held until both locks ran out, the second one's while it waits behind it.
        if (++deliveries == 1) {
          // With two jobs, two expirations mean that the waiting job has lost its lock too. The
          // worker must then skip it instead of starting it, which jobs_expired counts.
          EXPECT_TRUE(Eventually([&] { return Stat(gw, type, "lockExpirations") >= 2; }));
        }
        (void)jobs.CompleteJob(Bounded(), job.key, "{}");
      },
      one);
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 2; }, 30s));
  worker->Close();
  EXPECT_EQ(started_past_lock.load(), 0);
  EXPECT_GE(worker->Stats().jobs_expired, 1);
  EXPECT_GE(Stat(gw, type, "lockExpirations"), 1);
}

// The value of one series of the metrics exposition (0 while it has none).
double Series(const std::string& series) {
  const std::string text = service::metrics::Default().Expose();
  // The newline in front and the space behind make the whole series name match at the start of a
  // line. The 2 skips both: a match at 10 with a name of 5 characters puts the value at 17.
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

TEST(ZeebeWorker, HandlerThatThrowsFailsTheJobWithOneRetryFewer) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  // One case throws a std::exception, whose what() text ends up in the message; the other throws
  // an int, which has no text and is reported as an unknown exception.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "处理任务异常,boom"},
      {"anything else", [] { throw 42; }, "处理任务异常,unknown exception"},
  };
  const std::string failed = "tabfill_jobs_failed_total{step=\"activation\"}";
  service::metrics::Enable(true);
  GatewayStandin gw;
  auto client = Connect(gw);
  for (const auto& c : cases) {
    const std::string type = UniqueType("throws");
    int64_t key = gw.CreateJob({.type = type, .retries = 3});
    // The counter belongs to the process and keeps growing from case to case, so only its increase
    // is compared.
    const double failed_before = Series(failed);
    // The handler throws once: the job comes back with one retry fewer and the same worker completes it.
    std::atomic<bool> thrown{false};
    auto worker = client->NewJobWorker(type, [&](JobClient& jobs, const Job& job) {
      // exchange returns the previous value, so just one call throws, even if handlers overlap.
      if (!thrown.exchange(true)) c.thrower();
      (void)jobs.CompleteJob(Bounded(), job.key, "{}");
    });
    ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 1; }, 20s)) << c.name;
    worker->Close();
    auto failures = gw.Failures(type);
    ASSERT_EQ(failures.size(), 1U) << c.name;
    EXPECT_EQ(failures[0]["key"], key) << c.name;
    // The job was created with 3 retries, and the one failure took it to 2.
    EXPECT_EQ(failures[0]["retries"], 2) << c.name;
    EXPECT_EQ(failures[0]["errorMessage"], c.message) << c.name;
    EXPECT_EQ(worker->Stats().handler_throws, 1) << c.name;
    EXPECT_EQ(Series(failed), failed_before + 1) << c.name;
  }
  service::metrics::Enable(false);
}

TEST(ZeebeClient, CommandsAndTheirErrors) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("cmd");

  auto topology = client->Topology(Bounded());
  ASSERT_TRUE(topology.has_value()) << topology.error().Message();
  EXPECT_EQ(topology->partitionscount(), 3);

  auto missing = client->CompleteJob(Bounded(), 42, "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().NotFound());
  EXPECT_TRUE(missing.error().error.Is(service::errors::Kind::kNotFound));
  EXPECT_EQ(missing.error().error.Message(),
            "rpc error: code = NotFound desc = Command 'COMPLETE' rejected with code 'NOT_FOUND': Expected to "
            "complete job with key '42', but no such job was found");

  // FailJob sends retries minus one and the message as given; retries 1 raises an incident.
  Job job;
  // No worker takes part: the job is built by hand with just the fields set here, its key and its
  // retries.
  job.key = gw.CreateJob({.type = type, .retries = 1});
  job.retries = 1;
  // The text is passed as an argument to "%s" because it contains a percent sign itself, which
  // would be read as a conversion in a format string.
  ASSERT_TRUE(service::zeebe::FailJob(Bounded(), client->Jobs(), job, "%s", "100% broken").has_value());
  auto incidents = gw.Incidents(type);
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["errorMessage"], "100% broken");
  EXPECT_EQ(gw.Job(job.key)["retries"], 0);

  // Again a key without a job, this time through FailJob, which puts its own prefix before the
  // error. Only the start of the message is compared.
  job.key = 77;
  auto failed = service::zeebe::FailJob(Bounded(), client->Jobs(), job, "%s", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().NotFound());
  EXPECT_TRUE(failed.error().error.Is(service::errors::Kind::kNotFound));  // kept through the "fail job" prefix
  EXPECT_EQ(failed.error().error.Message().rfind("fail job 77: rpc error: code = NotFound desc = ", 0), 0u)
      << failed.error().error.Message();

  // A passed deadline fails the command with the context's error.
  auto expired = Context::Background().WithTimeout(0s);
  // The context has a timeout of 0 s, so its deadline has passed before the command begins.
  auto late = client->CompleteJob(expired, 1, "{}");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().error.Message(), "context deadline exceeded");
}

using CaptureSink = LogCapture;

// Sets an environment variable for the length of a scope and removes it at the end, even when a
// fatal assertion leaves the test early. It keeps the name as a pointer, so the string must
// outlive the object; the tests pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ZeebeClient, NewZeebeSettingsAndRelease) {
  auto empty = NewZeebe("", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "创建流程引擎客户端错误: gateway address is empty");
  {
    EnvVar bad("ZEEBE_INSECURE_CONNECTION", "maybe");
    auto made = NewZeebe("127.0.0.1:1", true);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), "创建流程引擎客户端错误: ZEEBE_INSECURE_CONNECTION: invalid boolean \"maybe\"");
  }
  {
    // Both variables win over the arguments passed below: the address replaces "gateway:26500",
    // and "true" turns the plaintext argument false into true.
    EnvVar addr("ZEEBE_ADDRESS", "127.0.0.1:2");
    EnvVar insecure("ZEEBE_INSECURE_CONNECTION", "true");
    auto s = service::zeebe::ResolveSettings("gateway:26500", false);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->address, "127.0.0.1:2");
    EXPECT_TRUE(s->plaintext);
  }
  {
    EnvVar ca("ZEEBE_CA_CERTIFICATE_PATH", "no-such-ca.pem");
    auto made = NewZeebe("127.0.0.1:1", false);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), "创建流程引擎客户端错误: cannot read CA certificate \"no-such-ca.pem\"");
  }

  // An unreachable gateway does not fail construction; it shows on the first command.
  int port = tabfill::testing::FreePort();
  service::zeebe::TuneRuntime();
  auto made = NewZeebe("127.0.0.1:" + std::to_string(port), true);
  ASSERT_TRUE(made.has_value());
  auto [client, release] = *made;
  auto topo = client->Topology(Context::Background().WithTimeout(2s));
  ASSERT_FALSE(topo.has_value());
  EXPECT_NE(topo.error().Message().find("Unavailable"), std::string::npos) << topo.error().Message();

  // Closing twice: the release action logs the close error.
  auto sink = std::make_shared<CaptureSink>();
  service::logger::SetOutput(sink);
  // This first close succeeds, so the one made by release is the second and has an error to log.
  ASSERT_TRUE(client->Close().has_value());
  release();
  service::logger::SetOutput(service::logger::StderrSink());
  EXPECT_NE(sink->Text().find("zb close error: zeebe client is already closed"), std::string::npos) << sink->Text();
}

TEST(ZeebeClient, TransportSecurityIsNotDowngraded) {
  GatewayStandin gw;
  service::zeebe::TuneRuntime();
  auto made = NewZeebe(gw.Address(), false);  // TLS against a plaintext gateway
  ASSERT_TRUE(made.has_value());
  // The 3 s limit keeps the test from waiting on a handshake that cannot succeed. An answer here
  // would mean that the client had fallen back to plaintext.
  auto topo = made->client->Topology(Context::Background().WithTimeout(3s));
  EXPECT_FALSE(topo.has_value());
}

// The stand-in's own long-poll rules, seen through a raw stub.
TEST(GatewayStandinEngine, LongPollEndsEmptyOrWakesOnNewJobs) {
  GatewayStandin gw;
  auto stub = gateway_protocol::Gateway::NewStub(grpc::CreateChannel(gw.Address(), grpc::InsecureChannelCredentials()));
  const std::string type = UniqueType("poll");
  // Sends one activation request and reads its stream to the end, counting messages and jobs, then
  // returns the final status.
  auto activate = [&](int64_t request_timeout, int* messages, int* jobs) {
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker("w");
    req.set_timeout(1000);
    req.set_maxjobstoactivate(5);
    req.set_requesttimeout(request_timeout);
    grpc::ClientContext rpc;
    // Bounds a stream that never ends; 10 s leaves room for the longest long poll used here, 5000
    // ms.
    rpc.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub->ActivateJobs(&rpc, req);
    gateway_protocol::ActivateJobsResponse resp;
    *messages = *jobs = 0;
    while (reader->Read(&resp)) {
      ++*messages;
      *jobs += resp.jobs_size();
    }
    return reader->Finish();
  };
  int messages = 0, jobs = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto st = activate(300, &messages, &jobs);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(messages, 0);  // ends OK with no message
  // The poll asks for 300 ms; checking for 250 ms leaves 50 ms for differences between the clocks
  // of the two processes.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  std::thread later([&] {
    // Once the second request is held by the gateway.
    EXPECT_TRUE(Eventually([&] { return Stat(gw, type, "activateRequests") >= 2; }));
    gw.CreateJobs({.type = type, .count = 2});
  });
  st = activate(5000, &messages, &jobs);
  later.join();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(jobs, 2);

  gateway_protocol::ActivateJobsRequest blank;
  blank.set_worker("w");
  blank.set_timeout(1);
  blank.set_maxjobstoactivate(1);
  grpc::ClientContext rpc;
  auto reader = stub->ActivateJobs(&rpc, blank);
  gateway_protocol::ActivateJobsResponse resp;
  // Reads until the stream ends, since the status from Finish is final only after that.
  while (reader->Read(&resp)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(GatewayStandinEngine, HoldsOneHundredThousandJobs) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("many");
  gw.CreateJobs({.type = type, .variables = R"({"#project":"p","n":1})", .count = 100000});
  EXPECT_EQ(Stat(gw, type, "activatable"), 100000);
  auto worker = client->NewJobWorker(type, [](JobClient& jobs, const Job& job) {
    EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, job.variables).has_value());
  });
  EXPECT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") >= 3000; }, 120s));
  worker->Close();
  // One snapshot: jobs given back after the close move between states while separate reads are made.
  auto stats = gw.Stats(type);
  EXPECT_EQ(stats.value("activatable", int64_t{0}) + stats.value("activated", int64_t{0}) +
                stats.value("completed", int64_t{0}),
            100000)
      << stats.dump();
  // The fallback is -1, so a figure absent from the snapshot fails the check instead of passing as
  // 0.
  EXPECT_EQ(stats.value("activatedMoreThanOnce", int64_t{-1}), 0);
}

}  // namespace
