/*
 * Answers HGet from a map of values that the test sets, while the other data commands fail as
 * unsupported. A read is first counted and logged by field, then waits while that field is held,
 * and only then meets the set error or the stored value. To catch a read midway, a test calls Hold
 * before the read starts, waits for Entered to rise, changes what it needs and calls Let. One
 * mutex guards the shared state except the atomic call counter.
 */
#pragma once
// An in-memory key-value client holding only hashes, for token tests: counts HGet calls, can be
// told to fail them, and can hold the reads of a field until released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/init/redisdb/redisdb.h"

namespace tabfill::testing {

class FakeRedis : public service::redisdb::Client {
 public:
  using Error = service::errors::Error;
  template <typename T>
  using Result = service::errors::Result<T>;

  // Overwrites an earlier value. A read still held sees the new one, since the lookup comes after
  // the wait.
  void HSetText(const std::string& key, const std::string& field, const std::string& value) {
    std::lock_guard lock(mu_);
    hashes_[{key, field}] = value;
  }
  // Also reaches reads already held, which check the error once they are let go; nullopt ends the
  // failing.
  void FailWith(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  int HGetCalls() const { return hgets_.load(); }
  // A copy in order of arrival, with repeats and failed reads; the hash key is not recorded.
  std::vector<std::string> FieldsRead() const {
    std::lock_guard lock(mu_);
    return fields_;
  }

  // Reads of the field wait (within their context) until Let; Entered counts the reads that began.
  void Hold(const std::string& field) {
    std::lock_guard lock(mu_);
    // A set, not a count: two Holds of a field end with one Let. The hold covers the field under
    // every key.
    held_.insert(field);
  }
  void Let(const std::string& field) {
    std::lock_guard lock(mu_);
    held_.erase(field);
    // Reads of different fields share this condition variable, so all wake and each checks its own
    // field again.
    cv_.notify_all();
  }
  // Counts finished reads too, not just those waiting: after reads of "a", "b", "a" it gives 2 for
  // "a".
  int Entered(const std::string& field) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& f : fields_) n += f == field ? 1 : 0;
    return n;
  }

  Result<std::string> HGet(const service::Context& ctx, std::string_view key, std::string_view field) override {
    ++hgets_;
    std::unique_lock lock(mu_);
    // Logged before the wait, so that Entered can see a read that is still held.
    fields_.emplace_back(field);
    cv_.notify_all();
    while (held_.contains(std::string(field))) {
      if (auto e = ctx.Err()) return service::errors::Fail(*e);
      // Releases the mutex so Let can get in. The 5 ms limit is needed because nothing here
      // signals the condition variable when the context ends.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (fail_) return service::errors::Fail(*fail_);
    auto it = hashes_.find({std::string(key), std::string(field)});
    // A missing field is an error of its own, distinct from a stored empty string.
    if (it == hashes_.end()) return service::errors::Fail(service::errors::RedisNil());
    return it->second;
  }

  // Not used by the API client.
  Result<std::string> Get(const service::Context&, std::string_view) override { return Unused(); }
  Result<service::redisdb::OptionalStrings> HMGet(const service::Context&, std::string_view,
                                                  const std::vector<std::string>&) override {
    return Unused();
  }
  Result<int64_t> Del(const service::Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<int64_t> HDel(const service::Context&, std::string_view, const std::vector<std::string>&) override {
    return Unused();
  }
  Result<std::string> Set(const service::Context&, std::string_view, const service::redisdb::Value&,
                          std::chrono::nanoseconds) override {
    return Unused();
  }
  Result<int64_t> HSet(const service::Context&, std::string_view,
                       const std::vector<service::redisdb::Value>&) override {
    return Unused();
  }
  Result<bool> HMSet(const service::Context&, std::string_view, const std::vector<service::redisdb::Value>&) override {
    return Unused();
  }
  Result<bool> HSetNX(const service::Context&, std::string_view, std::string_view,
                      const service::redisdb::Value&) override {
    return Unused();
  }
  Result<bool> SetNX(const service::Context&, std::string_view, const service::redisdb::Value&,
                     std::chrono::nanoseconds) override {
    return Unused();
  }
  Result<service::redisdb::StringMap> HGetAll(const service::Context&, std::string_view) override { return Unused(); }
  Result<int64_t> Exists(const service::Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<std::string> SetNXGet(const service::Context&, std::string_view, const service::redisdb::Value&,
                               std::chrono::nanoseconds) override {
    return Unused();
  }
  Result<std::string> Eval(const service::Context&, std::string_view, const std::vector<std::string>&,
                           const std::vector<std::string>&) override {
    return Unused();
  }
  // The return type has no room for an error, so callers get null and must not dereference it.
  std::unique_ptr<service::redisdb::Pipeline> TxPipeline() override { return nullptr; }
  std::unique_ptr<service::redisdb::Pipeline> Pipeline() override { return nullptr; }
  // Succeeds even while FailWith is set.
  Result<std::string> Ping(const service::Context&) override { return std::string("PONG"); }
  service::errors::Status Close() override { return {}; }

 private:
  // The bare unexpected converts to a Result of any value type, so one helper serves all these
  // overrides.
  static std::unexpected<Error> Unused() { return service::errors::Fail("fake redis: not supported"); }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::pair<std::string, std::string>, std::string> hashes_;
  std::optional<Error> fail_;
  std::vector<std::string> fields_;
  std::atomic<int> hgets_{0};
};

}  // namespace tabfill::testing
