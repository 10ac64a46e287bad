#pragma once
// A record store for tests: keeps every record it is asked to store, or fails with a set error.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/record_store.h"

namespace tabfill::bll {

class FakeRecordStore final : public RecordStore {
 public:
  struct Saved {
    std::string project;
    std::string table;
    service::Document record;
  };

  // Every later save fails with `e` and keeps nothing (nullopt: saves succeed again).
  void FailWith(std::optional<service::errors::Error> e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  std::vector<Saved> Records() const {
    std::lock_guard lk(mu_);
    return saved_;
  }

  service::errors::Status SaveExt(const service::Context& ctx, const std::string& project, const std::string& table,
                                  const service::Document& record) override {
    if (auto e = ctx.Err()) return service::errors::Fail(*e);
    std::lock_guard lk(mu_);
    if (fail_) return service::errors::Fail(*fail_);
    saved_.push_back({project, table, record});
    return service::errors::Ok();
  }

 private:
  mutable std::mutex mu_;
  std::optional<service::errors::Error> fail_;
  std::vector<Saved> saved_;
};

}  // namespace tabfill::bll
