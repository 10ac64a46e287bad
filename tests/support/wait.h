#pragma once
// Waiting in tests for a state instead of for a while.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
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

// Waits up to `limit` for the child `pid` to end and reaps it: its wait status (-1 when it is no child
// of ours), or nullopt while it still runs.
inline std::optional<int> ChildExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = Eventually(
      [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0) status = -1;
        return r == pid || r < 0;
      },
      limit);
  if (!ended) return std::nullopt;
  return status;
}

// Ends the child `pid`: SIGTERM, up to `grace` to go, then SIGKILL; always reaped.
inline void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2)) {
  ::kill(pid, SIGTERM);
  if (ChildExit(pid, grace)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace tabfill::testing
