#include "service/init/mq/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;

// Posts from several threads, in bursts and with pauses (so threads both find work while they look
// for it and block for it): every piece of work runs exactly once.
TEST(Dispatcher, EveryPostedWorkRunsOnce) {
  constexpr int kPosters = 4, kEach = 5000;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  std::atomic<int> total{0};
  Dispatcher d(8);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        d.Post([&runs, &total, n = p * kEach + i] {
          runs[n].fetch_add(1);
          total.fetch_add(1);
        });
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // lets the threads go idle between bursts
      }
    });
  }
  for (auto& t : posters) t.join();
  // Without Stop: a missed wake-up would leave work queued here.
  tabfill::testing::Eventually([&] { return total.load() == kPosters * kEach; }, 10s);
  const int ran_before_stop = total.load();
  d.Stop();
  EXPECT_EQ(ran_before_stop, kPosters * kEach);
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
}

// A handler that blocks does not hold up the next piece of work.
TEST(Dispatcher, SlowWorkDoesNotHoldUpTheNext) {
  Dispatcher d(4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, second_ran = false;
  d.Post([&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
  });
  d.Post([&] {
    std::lock_guard lk(mu);
    second_ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return second_ran; }));
    release = true;
    cv.notify_all();
  }
  d.Stop();
}

TEST(Dispatcher, WorkPostedAfterStopIsDropped) {
  std::atomic<int> ran{0};
  Dispatcher d(2);
  d.Post([&] { ran.fetch_add(1); });
  d.Stop();
  EXPECT_EQ(ran.load(), 1);
  d.Post([&] { ran.fetch_add(1); });
  std::this_thread::sleep_for(50ms);  // room for a wrong run to show
  EXPECT_EQ(ran.load(), 1);
}

// Work arriving after the threads have gone idle for a while (past their short look for work)
// still runs.
TEST(Dispatcher, WorkAfterAnIdlePauseRuns) {
  Dispatcher d(2);
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> ran{false};
    d.Post([&] { ran = true; });
    ASSERT_TRUE(tabfill::testing::Eventually([&] { return ran.load(); }, 5s)) << round;
    std::this_thread::sleep_for(20ms);  // the idle pause the threads are meant to go through
  }
}

// A stop with a grace ends in about that time even when work never returns; what had not started
// is dropped and nothing more runs afterwards. Without stuck work it waits for everything.
TEST(Dispatcher, StopWithinGraceLeavesStuckWork) {
  struct Case {
    const char* name;
    bool stuck;
  };
  for (const Case c : {Case{"stuck work", true}, Case{"quick work", false}}) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ran_after = std::make_shared<std::atomic<int>>(0);
    Dispatcher d(1);
    d.Post([=] {
      ++*started;
      if (c.stuck) tabfill::testing::Eventually([&] { return release->load(); }, 10s);
    });
    ASSERT_TRUE(tabfill::testing::Eventually([&] { return started->load() > 0; }, 5s)) << c.name;
    d.Post([=] { ++*ran_after; });  // queued behind the first on the only thread
    auto begin = std::chrono::steady_clock::now();
    bool ended = d.Stop(200ms);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ended, !c.stuck) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    *release = true;
    std::this_thread::sleep_for(50ms);  // room for dropped work to run wrongly
    EXPECT_EQ(ran_after->load(), c.stuck ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace service::mq
