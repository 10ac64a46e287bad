#pragma once
// Internal: running one command on a pooled client under a context.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <mongoc/mongoc.h>

#include "service/init/mongodb/mongodb.h"

namespace service::mongodb {

struct Client::State {
  mongoc_client_pool_t* pool = nullptr;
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
// Runs the job on a worker thread kept for later jobs (a new worker only when all are busy).
void Submit(std::move_only_function<void()> job);
// Milliseconds left before the context's deadline (at least 1), nullopt without a deadline.
std::optional<int64_t> MaxTimeMS(const Context& ctx);

// A failed command reports the context's error once the context is done.
template <typename R>
Result<R> Finish(const Context& ctx, Result<R>&& r) {
  if (!r.has_value()) {
    if (auto e = ctx.Err()) return errors::Fail(*e);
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
    mongoc_client_pool_push(st->pool, c);
    return Finish(ctx, std::move(*r));
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<R>> result;
  };
  auto shared = std::make_shared<Shared>();
  Submit([st, c, fn = std::move(fn), shared]() mutable {
    Result<R> r = fn(c);
    mongoc_client_pool_push(st->pool, c);
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->result.emplace(std::move(r));
    }
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  while (!shared->result) {
    if (auto e = ctx.Err()) return errors::Fail(*e);
    auto slice = std::min<Context::Clock::duration>(ctx.RemainingOr(std::chrono::milliseconds(50)),
                                                    std::chrono::milliseconds(50));
    shared->cv.wait_for(lock, slice + std::chrono::microseconds(100));
  }
  return Finish(ctx, std::move(*shared->result));
}

}  // namespace detail
}  // namespace service::mongodb
