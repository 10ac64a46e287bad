#pragma once
// Internal: running one command on a pooled client under a context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <mongoc/mongoc.h>

#include "service/init/mongodb/mongodb.h"
#include "service/metrics/metrics.h"

namespace service::mongodb {

struct Client::State {
  mongoc_client_pool_t* pool = nullptr;
  // Pop waits here for a client to come back; `returned` counts the returns.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t returned = 0;
  int waiting = 0;  // callers of Pop waiting for a client, for tests

  // Gives a popped client back to the pool and wakes the waiters.
  void Push(mongoc_client_t* c) {
    mongoc_client_pool_push(pool, c);
    {
      std::lock_guard<std::mutex> lock(mu);
      ++returned;
    }
    cv.notify_all();
  }
  ~State() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
};

namespace detail {

errors::Error FromBsonError(const bson_error_t& e);
// "client is disconnected" (the text of a command on a closed client).
errors::Error Disconnected();
// A pooled client within the context's time; nullptr with the error otherwise.
Result<mongoc_client_t*> Pop(const Context& ctx, Client::State& st);
// Worker threads for commands that run under a deadline: at most `max_threads`, started only when
// every worker is busy; jobs beyond that wait in order. A worker idle for `idle_exit` ends.
class Executor {
 public:
  Executor(size_t max_threads, std::chrono::milliseconds idle_exit);
  // Waits for the workers to end (after the queued jobs).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Submit(std::move_only_function<void()> job);
  size_t Threads() const;

 private:
  void Loop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<std::move_only_function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

// The process's executor for deadline commands. A command its caller gave up on keeps its thread
// until the driver's own timeout ends it, so a frozen or dead store fills the executor; past this
// cap commands queue, and a queued command whose caller gives up is dropped unrun.
inline constexpr size_t kMaxDeadlineThreads = 16;
inline constexpr std::chrono::milliseconds kDeadlineThreadIdle{30'000};
// Runs the job on the process's executor.
void Submit(std::move_only_function<void()> job);
// Milliseconds left before the context's deadline (at least 1), nullopt without a deadline.
std::optional<int64_t> MaxTimeMS(const Context& ctx);

// A failed command reports the context's error once the context is done, and its deadline when the
// server stopped it at the time limit the deadline gave it.
template <typename R>
Result<R> Finish(const Context& ctx, Result<R>&& r) {
  if (!r.has_value()) {
    if (!r.error().Is(errors::Kind::kNoDocuments)) metrics::DocumentStoreError();
    if (auto e = ctx.Err()) return errors::Fail(*e);
    // The server's time limit, sent from the deadline, may end the command a moment before the clock here.
    if (r.error().Is(errors::Kind::kDeadlineExceeded) && ctx.Deadline())
      return errors::Fail(errors::DeadlineExceeded());
    return errors::Fail(std::move(r.error()));
  }
  return Result<R>(std::in_place, std::move(*r));
}

// Runs fn(mongoc_client_t*) -> Result<R>. With a deadline the command runs on its own thread and
// the caller stops waiting once the context is done; fn must own everything it reads.
template <typename R, typename F>
Result<R> Run(const Context& ctx, const Client& client, F fn) {
  if (auto e = ctx.Err()) return errors::Fail(*e);
  auto st = client.state();
  if (!st) return errors::Fail(Disconnected());
  auto popped = Pop(ctx, *st);
  if (!popped) return errors::Fail(popped.error());
  mongoc_client_t* c = *popped;
  if (!ctx.Deadline()) {
    std::optional<Result<R>> r;
    r.emplace(fn(c));
    st->Push(c);
    return Finish(ctx, std::move(*r));
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<R>> result;
    std::atomic<int> state{0};  // 0 queued, 1 running, 2 given up by the caller before it ran
  };
  auto shared = std::make_shared<Shared>();
  Submit([st, c, fn = std::move(fn), shared]() mutable {
    int queued = 0;
    if (!shared->state.compare_exchange_strong(queued, 1)) return;  // the caller returned the client
    Result<R> r = fn(c);
    st->Push(c);
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->result.emplace(std::move(r));
    }
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  while (!shared->result) {
    if (auto e = ctx.Err()) {
      // A command still waiting for a worker is dropped and its client goes back to the pool.
      int queued = 0;
      if (shared->state.compare_exchange_strong(queued, 2)) st->Push(c);
      return errors::Fail(*e);
    }
    // The deadline is set on this path; the extra moment lets the clock pass it before the next look.
    WaitUntil(ctx, shared->cv, lock, *ctx.Deadline() + std::chrono::microseconds(100),
              [&] { return shared->result.has_value(); });
  }
  return Finish(ctx, std::move(*shared->result));
}

}  // namespace detail
}  // namespace service::mongodb
