/*
 * Bounds a seeded delay sequence: it starts near 50, grows by 1.6, stops at 5000 and starts over
 * after Reset, while two different seeds must give different sequences.
 */
#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"

namespace {

using service::zeebe::Backoff;
using service::zeebe::BackoffOptions;
using namespace std::chrono_literals;

TEST(ZeebeBackoff, GrowsWithJitterUpToTheCapAndResets) {
  Backoff b(BackoffOptions{}, 12345);
  double expected = 50;
  for (int i = 0; i < 30; ++i) {
    auto d = b.Next().count();
    // The base reaches the cap at step 10, since 50 * 1.6^10 is about 5498; jitter may still lower
    // it.
    double base = std::min(expected, 5000.0);
    EXPECT_GE(d, static_cast<int64_t>(base * 0.8) - 1) << "step " << i;
    EXPECT_LE(d, std::min<int64_t>(static_cast<int64_t>(base * 1.2) + 1, 5000)) << "step " << i;
    expected *= 1.6;
  }
  b.Reset();
  auto first = b.Next().count();
  EXPECT_GE(first, 39);
  EXPECT_LE(first, 61);
}

TEST(ZeebeBackoff, JitterSpreadsTheDelays) {
  Backoff a(BackoffOptions{}, 1), c(BackoffOptions{}, 2);
  bool differ = false;
  for (int i = 0; i < 10; ++i) differ |= a.Next() != c.Next();
  EXPECT_TRUE(differ);
}

}  // namespace
