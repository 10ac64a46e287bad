#pragma once
// Waiting in tests for a state instead of for a while.
#include <chrono>
#include <thread>

namespace tabfill::testing {

// Looks at ok() until it holds or `limit` has passed; its last answer. For state another thread or
// process changes: a test waits for what it needs, never for a guessed duration.
template <typename F>
bool Eventually(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tabfill::testing
