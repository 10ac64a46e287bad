#pragma once
// A token source for tests: texts per project, an optional error for every read, and a read count.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/api/token_source.h"

namespace service::api {

class FakeTokenSource final : public TokenSource {
 public:
  void Set(const std::string& project, std::string text) {
    std::lock_guard lk(mu_);
    texts_[project] = std::move(text);
  }
  // Every read fails with `e` (nullopt: reads answer again).
  void FailWith(std::optional<errors::Error> e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  int Reads() const { return reads_.load(); }

  errors::Result<std::string> Read(const Context& ctx, std::string_view project) override {
    ++reads_;
    if (auto e = ctx.Err()) return errors::Fail(*e);
    std::lock_guard lk(mu_);
    if (fail_) return errors::Fail(*fail_);
    auto it = texts_.find(std::string(project));
    if (it == texts_.end()) return errors::Fail(errors::RedisNil());
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> texts_;
  std::optional<errors::Error> fail_;
  std::atomic<int> reads_{0};
};

}  // namespace service::api
