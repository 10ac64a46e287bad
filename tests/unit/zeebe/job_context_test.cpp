// The job context ends with the job's lock when that comes first, and the complete and fail commands
// still reach the engine when the job's own context has run out.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "service/flow/job/flow.h"
#include "tests/support/sample_job.h"

namespace {

using namespace service::zeebe;
using namespace std::chrono_literals;
using service::Context;
using service::Document;

// Records each command and whether the context it came with was already done.
class RecordingJobs : public service::zeebe::JobClient {
 public:
  struct Command {
    std::string kind;
    int32_t retries = 0;
    std::string text;
    bool context_done = false;
    // Taken when the command arrives, because the remaining time shrinks afterwards. An unset
    // value fails the test below.
    std::optional<Context::SteadyClock::duration> time_left;
  };
  CommandStatus CompleteJob(const Context& ctx, int64_t, const std::string& variables) override {
    std::lock_guard lock(mu);
    commands.push_back({"complete", 0, variables, ctx.Done(), ctx.Remaining()});
    return {};
  }
  CommandStatus FailJob(const Context& ctx, int64_t, int32_t retries, const std::string& message) override {
    std::lock_guard lock(mu);
    commands.push_back({"fail", retries, message, ctx.Done(), ctx.Remaining()});
    return {};
  }
  std::string Describe() const override { return "recording"; }

  std::mutex mu;
  std::vector<Command> commands;
};

// Milliseconds since the epoch on the wall clock, the form a job's deadline takes; a negative
// offset gives a lock that has already ended.
int64_t WallMs(std::chrono::milliseconds from_now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + from_now).time_since_epoch())
      .count();
}

Job JobWithLock(int64_t deadline_ms) {
  Job job = tabfill::testing::SampleJob();
  job.deadline = deadline_ms;
  return job;
}

TEST(JobContext, EndsAtTheLockWhenThatComesFirst) {
  struct Case {
    const char* name;
    int64_t deadline_ms;  // 0: the job carries none
    std::chrono::milliseconds want_left;
  };
  // The part kept back is the smaller of a tenth and one second: 2 s loses 200 ms, while 30 s
  // loses 1 s rather than 3 s. A lock past its end keeps its negative remainder, and where the job
  // timeout ends first it stays in force.
  const Case cases[] = {
      {"lock ends in 2 s: a tenth kept back", WallMs(2s), 1800ms},
      {"lock ends in 30 s: one second kept back", WallMs(30s), 29s},
      {"lock ends in 5 min", WallMs(5min), service::flow::kJobTimeout},
      {"no lock end given", 0, service::flow::kJobTimeout},
      {"lock already over", WallMs(-1s), -1000ms},
  };
  for (const auto& c : cases) {
    auto left = service::flow::JobDeadline(JobWithLock(c.deadline_ms)) - Context::SteadyClock::now();
    // The 0.1 s tolerance covers the time since the table was built, yet is below the 200 ms held
    // back in the first case, so a missing margin would still fail.
    EXPECT_NEAR(std::chrono::duration<double>(left).count(), std::chrono::duration<double>(c.want_left).count(), 0.1)
        << c.name;
  }
}

TEST(JobContext, CommandsAreSentAfterTheJobContextRanOut) {
  struct Case {
    const char* name;
    bool handler_fails;
    std::string kind;
  };
  const Case cases[] = {
      {"handler fails at its deadline", true, "fail"},
      {"handler succeeds just as the context ends", false, "complete"},
  };
  for (const auto& c : cases) {
    RecordingJobs jobs;
    // A lock that ends in 300 ms bounds the job's context.
    Job job = JobWithLock(WallMs(300ms));
    // With a tenth kept back the context lasts about 270 ms, which cuts the handler's one-hour
    // sleep short.
    service::flow::RunJob(jobs, job, nullptr, [&](const Context& job_ctx) -> service::flow::Handler {
      // The context is copied into the handler because the reference belongs to the outer call,
      // which has returned by the time the handler runs; the case is captured by reference and
      // outlives RunJob.
      return [&, job_ctx](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
        service::SleepFor(job_ctx, std::chrono::hours(1));  // until the job's context ends
        if (c.handler_fails) return service::errors::Fail(*job_ctx.Err());
        return std::optional<Document>(Document{{"id", "r1"}});
      };
    });
    // Stops the test when nothing was recorded, as the next line would index an empty vector.
    ASSERT_EQ(jobs.commands.size(), 1u) << c.name;
    const auto& cmd = jobs.commands[0];
    EXPECT_EQ(cmd.kind, c.kind) << c.name;
    EXPECT_FALSE(cmd.context_done) << c.name << ": sent under the job's spent context";
    ASSERT_TRUE(cmd.time_left) << c.name << ": a command needs a bound of its own";
    EXPECT_LE(*cmd.time_left, service::zeebe::kCommandTimeout) << c.name;
    if (c.handler_fails) {
      EXPECT_EQ(cmd.retries, 2);
      EXPECT_EQ(cmd.text, "处理结果错误,context deadline exceeded");
    }
  }
}

}  // namespace

namespace {

// The lock end is this host's arrival time plus the lock asked for; the gateway's deadline only
// shortens it, and only when it lies within that lock.
TEST(JobContext, LockEndComesFromThisHostsClock) {
  // Both clocks are read together so they stand for one arrival moment. They are passed in, so the
  // results can be compared without a tolerance.
  const auto received = Context::SteadyClock::now();
  const auto wall = std::chrono::system_clock::now();
  const int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  const std::chrono::milliseconds lock = 5min;
  struct Case {
    const char* name;
    int64_t deadline_ms;
    std::chrono::milliseconds want;  // from arrival
  };
  // A deadline counts only between arrival and arrival plus 5 minutes. With the gateway 10 minutes
  // behind it falls 5 minutes in the past, and with the gateway 10 minutes ahead it falls 15
  // minutes ahead; both leave the full lock.
  const Case cases[] = {
      {"no deadline", 0, lock},
      {"deadline a lock ahead", wall_ms + 300000, lock},
      {"deadline 4 s ahead (a shorter lock)", wall_ms + 4000, 4s},
      {"gateway clock 10 minutes behind", wall_ms + 300000 - 600000, lock},
      {"gateway clock 10 minutes ahead", wall_ms + 300000 + 600000, lock},
      {"deadline just passed", wall_ms - 1, lock},
  };
  for (const auto& c : cases) {
    auto end = service::zeebe::HostLockEnd(c.deadline_ms, received, wall, lock);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(end - received), c.want) << c.name;
  }
}

}  // namespace
