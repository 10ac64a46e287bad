// Waking on cancellation, and the clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "service/context/clock.h"
#include "service/context/context.h"
#include "tests/support/wait.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using errors::Kind;

using tabfill::testing::Eventually;

// The four cases cross who cancels, the child or its parent, with whether the cancel comes before
// or after the hook is registered. In each the callback must run exactly once, however many
// cancels follow.
TEST(ContextCancelHook, RunsOnceWhenTheContextOrAnAncestorIsCancelled) {
  struct Case {
    const char* name;
    bool cancel_parent;
    bool cancel_first;  // cancelled before the hook is registered
  };
  for (const Case& c : {Case{"own", false, false}, Case{"ancestor", true, false}, Case{"already", false, true},
                        Case{"ancestor already", true, true}}) {
    auto parent = Context::Background().WithCancel();
    // The layers matter. A parent cancel has to pass the value layer and the child's own cancel
    // layer, and child.Cancel() is called through the timeout layer on top. The 1h deadline is too
    // far off to end the context, so Err() can be checked for kCanceled.
    auto child = parent.WithValue("k", 1).WithCancel().WithTimeout(1h);
    auto cancel = [&] { c.cancel_parent ? parent.Cancel() : child.Cancel(); };
    if (c.cancel_first) cancel();
    std::atomic<int> runs{0};
    CancelHook hook = child.OnCancel([&] { ++runs; });
    // The count is read straight after OnCancel with no waiting, so on a context that is already
    // cancelled the callback must have run by the time registration returns.
    EXPECT_EQ(runs.load(), c.cancel_first ? 1 : 0) << c.name;
    cancel();
    // In the "own" case this is the parent's first cancel, so a second source of cancellation
    // reaches the child and the count must still stay at 1.
    parent.Cancel();
    child.Cancel();
    EXPECT_EQ(runs.load(), 1) << c.name;
    EXPECT_TRUE(child.Err()->Is(Kind::kCanceled)) << c.name;
  }
}

TEST(ContextCancelHook, NothingRunsAfterTheHookIsGoneOrWithoutCancel) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  {
    // The hook is destroyed at the end of this block, before ctx.Cancel(), and that alone must
    // unregister the callback.
    CancelHook hook = ctx.OnCancel([&] { ++runs; });
  }
  CancelHook reset = ctx.OnCancel([&] { ++runs; });
  // Unlike the scoped hook above, this object is still alive when the cancel comes; Reset() has
  // already detached its callback.
  reset.Reset();
  ctx.Cancel();
  EXPECT_EQ(runs.load(), 0);

  // The deadline has passed at once, but no layer here can be cancelled. Expiry is not a cancel,
  // so the hook registered below stays silent.
  auto plain = Context::Background().WithTimeout(0s);
  EXPECT_FALSE(plain.Cancelable());
  CancelHook none = plain.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(ctx.Cancelable());
}

// Flags pin the interleaving: the callback is held inside its loop while another thread destroys
// the hook. Destruction must block until the callback has returned, or a callback could go on
// using captured state that its owner has already freed.
TEST(ContextCancelHook, DroppingTheHookWaitsForARunningCallback) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto hook = std::make_unique<CancelHook>(ctx.OnCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // The reset needs its own thread: it blocks until release is set, and this thread sets that
  // further down, so calling it here would deadlock.
  auto dropped = std::async(std::launch::async, [&] { hook.reset(); });
  // Still held by the running callback.
  EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout);
  release = true;
  dropped.get();
  // Read right after the reset returns and before the canceller is joined, so it shows that the
  // reset itself waited for the callback.
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextWaitUntil, ACancelWakesTheWaiterAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  for (bool with_deadline : {false, true}) {
    auto ctx = Context::Background().WithCancel();
    // The second pass cancels through a timeout layer and gives the context a deadline of its own.
    // Both that and the limit passed to WaitUntil are an hour away, so only the cancel can end the
    // wait in time.
    if (with_deadline) ctx = ctx.WithTimeout(1h);
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
      std::unique_lock lk(mu);
      // The flag is set before WaitUntil is entered, so the cancel may land just before the wait
      // or during it. Both must end it.
      waiting = true;
      return WaitUntil(ctx, cv, lk, Context::SteadyClock::now() + 1h, [] { return false; });
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    ctx.Cancel();
    // Far less than the hour it would otherwise wait.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << with_deadline;
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(ctx.Err()->Is(Kind::kCanceled));
  }
}

TEST(ContextWaitUntil, EndsWhenTheConditionHoldsOrTheLimitPasses) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto ctx = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return WaitUntil(ctx, cv, lk, Context::SteadyClock::now() + 1h, [&] { return ready; });
  });
  {
    // The waiter checks ready while holding mu, so changing it under the same mutex keeps the
    // change from falling between its check and its sleep. If the waiter starts late, its first
    // check already sees true.
    std::lock_guard g(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  std::unique_lock lk(mu);
  EXPECT_FALSE(WaitUntil(Context::Background(), cv, lk, Context::SteadyClock::now() + 1ms, [] { return false; }));
  auto expired = Context::Background().WithTimeout(1ms);
  // Here the limits are reversed: the context expires after 1ms while the argument allows an hour.
  // The earlier of the two ends the wait.
  EXPECT_FALSE(WaitUntil(expired, cv, lk, Context::SteadyClock::now() + 1h, [] { return false; }));
  EXPECT_TRUE(expired.Err()->Is(Kind::kDeadlineExceeded));
  lk.unlock();

  auto cancelled = Context::Background().WithCancel();
  // SleepFor returns false when it is cut short and true when the full time has passed. Nothing
  // makes the sleeper start before the cancel, so a context cancelled beforehand must end the
  // sleep as well.
  auto sleeper = std::async(std::launch::async, [&] { return SleepFor(cancelled, 1h); });
  cancelled.Cancel();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(ManualClock, WaitsEndOnlyWhenTheClockIsMovedPastThem) {
  clock::ManualClock clk;
  std::mutex mu;
  std::condition_variable cv;
  const auto start = clk.Now();
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return clk.BlockUntil(lk, cv, start + 10s, [] { return false; });
  });
  // The waiter must be registered before the clock is moved, or the Waiting() and NextWake()
  // checks below would have nothing to see.
  ASSERT_TRUE(Eventually([&] { return clk.Waiting() == 1; }));
  EXPECT_EQ(clk.NextWake(), start + 10s);
  clk.Advance(9s);
  EXPECT_EQ(clk.Now(), start + 9s);
  // Not due yet: the waiter is still there, waiting for the same time.
  EXPECT_EQ(clk.Waiting(), 1u);
  EXPECT_EQ(clk.NextWake(), start + 10s);
  // 9s + 1s lands exactly on start + 10s, so a wake time equal to the clock counts as due. The
  // wait_for below runs on real time and only keeps a failure from hanging the test.
  clk.Advance(1s);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(clk.Waiting(), 0u);

  // A notification with the condition met ends the wait without moving the clock.
  bool ready = false;
  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock lk(mu);
    return clk.BlockUntil(lk, cv, clk.Now() + 1h, [&] { return ready; });
  });
  ASSERT_TRUE(Eventually([&] { return clk.Waiting() == 1; }));
  {
    std::lock_guard g(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(notified.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(notified.get());
  EXPECT_EQ(clk.Now(), start + 10s);
}

}  // namespace
}  // namespace service
