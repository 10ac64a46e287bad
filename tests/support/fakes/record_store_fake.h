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
  // Adds fields to every record saved with that "id", as a platform adds its own.
  void Annotate(const service::Document& id, const service::Document& fields) {
    std::lock_guard lk(mu_);
    for (auto& s : saved_) {
      if (s.record.value("id", service::Document()) != id) continue;
      for (const auto& [k, v] : fields.items()) s.record[k] = v;
    }
  }
  // The last record saved with that "id" in the project's worksheet; finds fail with `e` while set.
  void FailFindsWith(std::optional<service::errors::Error> e) {
    std::lock_guard lk(mu_);
    find_fail_ = std::move(e);
  }
  int Finds() const {
    std::lock_guard lk(mu_);
    return finds_;
  }
  service::errors::Result<std::optional<service::Document>> FindById(const service::Context& ctx,
                                                                     const std::string& project,
                                                                     const std::string& table,
                                                                     const service::Document& id) override {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    std::lock_guard lk(mu_);
    ++finds_;
    if (find_fail_) return std::unexpected(*find_fail_);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->project == project && it->table == table && it->record.value("id", service::Document()) == id) {
        return std::optional<service::Document>(it->record);
      }
    }
    return std::optional<service::Document>();
  }

 private:
  mutable std::mutex mu_;
  std::optional<service::errors::Error> fail_;
  std::optional<service::errors::Error> find_fail_;
  int finds_ = 0;
  std::vector<Saved> saved_;
};

}  // namespace tabfill::bll
