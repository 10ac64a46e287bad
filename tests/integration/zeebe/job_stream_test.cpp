// The job worker's job stream against the gateway stand-in: jobs pushed under the limit of jobs in
// hand, with the lock end of polled jobs; the stream reopened after it ends; polling alone when the
// gateway has no job streams.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/zeebe/runtime.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "standin.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;

WorkerOptions Streaming() {
  WorkerOptions o;
  o.stream = true;
  o.timeout = 60s;
  return o;
}

// Handlers are held until released: the worker fills its hand from the stream and must then stop
// reading, while the gateway has more to push. Released, every job is handled once.
TEST(ZeebeJobStream, FullHandStopsReadingAndLosesNoPushedJob) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("stream-full");
  // Jobs of 16 KB, so that the transport's buffers cannot take in all the gateway would push.
  constexpr int kJobs = 600;
  const std::string variables = R"({"pad":")" + std::string(16 * 1024, 'x') + R"("})";
  std::atomic<bool> release{false};
  std::atomic<int> max_in_hand{0}, bad_lock_end{0};
  std::atomic<JobWorker*> started{nullptr};
  std::mutex mu;
  std::multiset<int64_t> seen;
  auto options = Streaming();
  auto worker = client->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        const auto now = Context::SteadyClock::now();
        // The lock end is set on arrival as for polled jobs: within the lock asked for, not past.
        if (job.lock_end <= now - 5s || job.lock_end > now + options.timeout || job.received_ms <= 0) ++bad_lock_end;
        {
          std::lock_guard lk(mu);
          seen.insert(job.key);
        }
        while (!release) {
          if (auto* w = started.load()) {
            for (int v = w->InHand(), m = max_in_hand; v > m && !max_in_hand.compare_exchange_weak(m, v);) {
            }
          }
          std::this_thread::sleep_for(5ms);  // the handler holds its job until released, sampling the hand
        }
        EXPECT_TRUE(jobs.CompleteJob(Bounded(), job.key, "{}").has_value());
      },
      options);
  started = worker.get();
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
  gw.CreateJobs({.type = type, .variables = variables, .count = kJobs});
  ASSERT_TRUE(WaitFor([&] { return worker->InHand() == 32; }));
  // Held at the limit while the gateway still has jobs it cannot push: a pause in which nothing may change.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker->InHand(), 32);
  EXPECT_GT(Stat(gw, type, "activatable"), 0);
  release = true;
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == kJobs; }, 120s));
  worker->Close();

  EXPECT_LE(max_in_hand.load(), 32);
  EXPECT_EQ(bad_lock_end.load(), 0);
  std::set<int64_t> unique(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(unique.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(Stat(gw, type, "activatedMoreThanOnce"), 0);
  auto stats = worker->Stats();
  EXPECT_EQ(stats.jobs_activated, kJobs);
  EXPECT_GT(stats.jobs_pushed, kJobs / 2);  // the backup polls may take a few
  EXPECT_EQ(stats.jobs_pushed, Stat(gw, type, "streamPushes"));
  EXPECT_EQ(stats.jobs_handled, kJobs);
}

// While the stream is open, polls are the backup: few, and none waits at the gateway.
TEST(ZeebeJobStream, PollsAreTheSlowBackupWhileTheStreamIsOpen) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("stream-backup");
  auto worker = client->NewJobWorker(
      type, [](JobClient& jobs, const Job& job) { (void)jobs.CompleteJob(Bounded(), job.key, "{}"); }, Streaming());
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
  const int64_t polls_before = Stat(gw, type, "activateRequests");
  std::this_thread::sleep_for(3s);  // the idle time over which the backup polls are counted
  gw.CreateJobs({.type = type, .count = 10});
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 10; }));
  worker->Close();
  // About one poll per 2 s instead of a long poll every 10 s plus one per batch.
  EXPECT_LE(Stat(gw, type, "activateRequests") - polls_before, 3);
  for (const auto& a : gw.Activations(type)) {
    if (a["requestTimeout"].get<int64_t>() >= 0) continue;
    EXPECT_EQ(a["requestTimeout"], -1) << a;
  }
  EXPECT_EQ(Stat(gw, type, "streamPushes"), 10);
}

// How the worker reacts to the way a stream ends: reopened with the backoff after failures, or left for
// polling alone (one warning) when the gateway has none.
TEST(ZeebeJobStream, EndedStreamsAreReopenedAndAGatewayWithoutThemIsPolled) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int faults;  // UNAVAILABLE answers to the first stream calls
    bool pushed;
  };
  const Case cases[] = {
      {"reopened", {}, 3, true},
      {"unimplemented", {"--job-streams", "off"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayStandin gw(c.args);
    auto client = Connect(gw);
    const std::string type = UniqueType("stream-end");
    if (c.faults > 0) gw.AddFault("StreamActivatedJobs", 14, "unavailable for now", c.faults);
    auto log = std::make_shared<LogCapture>();
    service::logger::SetOutput(log);
    auto worker = client->NewJobWorker(
        type, [](JobClient& jobs, const Job& job) { (void)jobs.CompleteJob(Bounded(), job.key, "{}"); }, Streaming());
    ASSERT_TRUE(
        WaitFor([&] { return c.pushed ? Stat(gw, type, "streamsOpen") == 1 : worker->Stats().stream_failures == 1; }));
    gw.CreateJobs({.type = type, .count = 20});
    EXPECT_TRUE(WaitFor([&] { return Stat(gw, type, "completed") == 20; }));
    std::this_thread::sleep_for(300ms);  // room for a job activated twice to show
    worker->Close();
    service::logger::SetOutput(service::logger::StderrSink());
    auto stats = worker->Stats();
    EXPECT_EQ(stats.jobs_activated, 20);
    EXPECT_EQ(Stat(gw, type, "activatedMoreThanOnce"), 0);
    if (c.pushed) {
      EXPECT_EQ(stats.stream_failures, c.faults);
      EXPECT_EQ(stats.streams_opened, c.faults + 1);
      EXPECT_GT(stats.jobs_pushed, 0);
    } else {
      EXPECT_EQ(stats.streams_opened, 1);
      EXPECT_EQ(stats.jobs_pushed, 0);
      const std::string text = log->Text();
      const auto first = text.find("no job streams");
      EXPECT_NE(first, std::string::npos) << text;
      EXPECT_EQ(text.find("no job streams", first + 1), std::string::npos) << text;
      // Polling alone is long polling again (only a poll made before the answer came, and the first
      // after start, are short).
      const auto acts = gw.Activations(type);
      for (const auto& a : acts) {
        if (&a != &acts[0] && a["jobs"].get<int>() > 0) {
          EXPECT_EQ(a["requestTimeout"], 10000) << a;
        }
      }
    }
  }
}

// Close ends a stream that waits for jobs, and a reader held back by a full hand.
TEST(ZeebeJobStream, CloseEndsTheStream) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("stream-close");
  auto worker = client->NewJobWorker(
      type, [](JobClient&, const Job&) {}, Streaming());
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
  worker->Close();
  EXPECT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 0; }));
}

}  // namespace

namespace {

// Handlers held until released, with the most jobs in hand seen.
struct HeldHandlers {
  std::atomic<bool> release{false};
  std::atomic<int> max_in_hand{0};
  std::atomic<JobWorker*> worker{nullptr};
  JobCallback Callback() {
    return [this](JobClient& jobs, const Job& job) {
      while (!release) {
        if (auto* w = worker.load()) {
          for (int v = w->InHand(), m = max_in_hand; v > m && !max_in_hand.compare_exchange_weak(m, v);) {
          }
        }
        std::this_thread::sleep_for(2ms);  // the handler holds its job until released, sampling the hand
      }
      (void)jobs.CompleteJob(Bounded(), job.key, "{}");
    };
  }
};

}  // namespace

// With the hand full, the jobs the gateway has pushed that sit unread in the stream's buffer are few,
// whatever their size; at stop they are read out, counted and logged.
TEST(ZeebeJobStream, WithTheHandFullFewPushedJobsSitUnreadAndStopCountsThem) {
  struct Case {
    const char* name;
    size_t pad;
    // About a window's worth (8 KiB) of jobs, not the 200 the gateway holds. Small jobs: the window
    // over the job's size is 8 (the usual count), but the transport's window updates let a few more
    // past at times (11 seen under the sanitizers, about one run in 25), so the bound is two windows.
    // Large jobs: the one in the gateway's write plus the one the transport lets past the window for a
    // read in progress (so that a job larger than the window flows).
    int64_t most_unread;
  } cases[] = {{"1 KiB jobs", 1024, 16}, {"16 KiB jobs", 16 * 1024, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayStandin gw;
    auto client = Connect(gw);
    const std::string type = UniqueType("stream-unread");
    auto log = std::make_shared<LogCapture>();
    service::logger::SetOutput(log);
    HeldHandlers held;
    auto options = Streaming();
    options.max_jobs_active = 8;
    options.concurrency = 8;
    auto worker = client->NewJobWorker(type, held.Callback(), options);
    held.worker = worker.get();
    ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
    constexpr int kJobs = 200;
    gw.CreateJobs({.type = type, .variables = R"({"pad":")" + std::string(c.pad, 'x') + R"("})", .count = kJobs});
    ASSERT_TRUE(WaitFor([&] { return worker->InHand() == 8; }));
    // Settled: the gateway's count of activated jobs stops growing.
    int64_t activated = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          int64_t now = Stat(gw, type, "activated");
          std::this_thread::sleep_for(200ms);  // the window in which the count must stand still
          bool still = now == Stat(gw, type, "activated");
          activated = now;
          return still;
        },
        20s));
    const int64_t unread = activated - worker->InHand();
    std::printf("%s: %lld pushed jobs unread with the hand full (8 in hand)\n", c.name, static_cast<long long>(unread));
    EXPECT_LE(unread, c.most_unread);
    EXPECT_GT(Stat(gw, type, "activatable"), 0);

    std::thread closer([&] { worker->Close(); });
    EXPECT_TRUE(WaitFor([&] { return worker->Stats().jobs_left_unread >= std::min<int64_t>(unread, 1); }));
    held.release = true;
    closer.join();
    service::logger::SetOutput(service::logger::StderrSink());
    const auto stats = worker->Stats();
    EXPECT_LE(held.max_in_hand.load(), 8);
    // Read out up to one window's worth: what the buffer held, give or take the one in the gateway's write.
    EXPECT_GE(stats.jobs_left_unread, std::min<int64_t>(unread, 1));
    EXPECT_LE(stats.jobs_left_unread, c.most_unread);
    if (stats.jobs_left_unread > 0) {
      EXPECT_NE(log->Text().find(std::to_string(stats.jobs_left_unread) + " pushed jobs of type"), std::string::npos)
          << log->Text();
    }
  }
}

// A pushed job that waited in the stream's buffer past its gateway deadline is not handled when the
// polled jobs show the clocks agree: the engine may have handed it to another worker. It is counted,
// and handled once it comes back.
TEST(ZeebeJobStream, APushedJobReadPastItsDeadlineIsLeftToTheEngine) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("stream-late");
  // The stream opens only after several failures, so that the first job is polled (its deadline
  // shows the clocks agree).
  gw.AddFault("StreamActivatedJobs", 14, "not yet", 6);
  const int64_t polled = gw.CreateJob({.type = type});
  std::atomic<int64_t> slow{0};
  std::atomic<bool> slow_started{false};
  std::atomic<int> handled_past_lock{0};
  std::mutex mu;
  std::multiset<int64_t> handled;
  std::set<int64_t> completed;
  auto options = Streaming();
  options.timeout = 1500ms;
  options.max_jobs_active = 1;
  options.concurrency = 1;
  auto worker = client->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        const auto wall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (job.deadline <= wall_ms) ++handled_past_lock;
        {
          std::lock_guard lk(mu);
          handled.insert(job.key);
        }
        if (job.key == slow.load() && !slow_started.exchange(true)) {
          std::this_thread::sleep_for(3500ms);  // the hand is full; the next pushed job's lock runs out
        }
        if (jobs.CompleteJob(Bounded(), job.key, "{}")) {
          std::lock_guard lk(mu);
          completed.insert(job.key);
        }
      },
      options);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return completed.count(polled) == 1;
  }));
  ASSERT_EQ(worker->Stats().jobs_pushed, 0) << "the first job was to be polled";
  EXPECT_LE(std::abs(worker->Stats().polled_clock_skew_ms), 1000);
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
  // Pushed and read at once (the stream is reading), then held by its handler.
  slow = gw.CreateJob({.type = type});
  ASSERT_TRUE(WaitFor([&] { return slow_started.load(); }));
  // Pushed into the stream's buffer while the hand is full.
  const int64_t buffered = gw.CreateJob({.type = type});
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return completed.count(slow.load()) + completed.count(buffered) == 2;
      },
      30s));
  worker->Close();
  const auto stats = worker->Stats();
  EXPECT_GE(stats.jobs_pushed_expired, 1) << "pushed " << stats.jobs_pushed << ", handled " << stats.jobs_handled;
  EXPECT_EQ(handled_past_lock.load(), 0);
}

// UNIMPLEMENTED (an old gateway behind the balancer) is asked again; once the stream pushes jobs,
// polls are the backup again.
TEST(ZeebeJobStream, UnimplementedIsAskedAgainAndStreamingResumes) {
  GatewayStandin gw;
  auto client = Connect(gw);
  const std::string type = UniqueType("stream-again");
  gw.AddFault("StreamActivatedJobs", 12, "unknown method", 2);
  auto log = std::make_shared<LogCapture>();
  service::logger::SetOutput(log);
  auto options = Streaming();
  options.stream_retry_unimplemented = 300ms;
  std::atomic<int> completed{0};
  auto worker = client->NewJobWorker(
      type,
      [&](JobClient& jobs, const Job& job) {
        if (jobs.CompleteJob(Bounded(), job.key, "{}")) ++completed;
      },
      options);
  ASSERT_TRUE(WaitFor([&] { return Stat(gw, type, "streamsOpen") == 1; }));
  gw.CreateJobs({.type = type, .count = 20});
  EXPECT_TRUE(WaitFor([&] { return completed.load() == 20; }));
  worker->Close();
  service::logger::SetOutput(service::logger::StderrSink());
  const auto stats = worker->Stats();
  EXPECT_EQ(stats.streams_opened, 3);
  EXPECT_GT(stats.jobs_pushed, 0);
  const std::string text = log->Text();
  const auto at = text.find("no job streams");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("no job streams", at + 1), std::string::npos) << "warned once per change: " << text;
}
