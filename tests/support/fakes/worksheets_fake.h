/*
 * Answers definition reads from a map keyed by (project, id), where each slot holds either a text
 * or an error. Set and Fail write the same slot, so the later call decides what the next read
 * gets. Reads are logged in call order for the test to compare.
 */
#pragma once
// Worksheet definitions for tests: texts or errors per worksheet, and the reads made, in order.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/bll/worksheets.h"

namespace tabfill::bll {

class FakeWorksheets final : public WorksheetDefinitions {
 public:
  void Set(const std::string& project, const std::string& id, std::string text) {
    std::lock_guard lk(mu_);
    answers_.insert_or_assign({project, id}, service::errors::Result<std::string>(std::move(text)));
  }
  void Fail(const std::string& project, const std::string& id, service::errors::Error e) {
    std::lock_guard lk(mu_);
    answers_.insert_or_assign({project, id}, service::errors::Result<std::string>(service::errors::Fail(std::move(e))));
  }
  // (project, id) of every read so far.
  std::vector<std::pair<std::string, std::string>> Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

  service::errors::Result<std::string> Definition(const service::Context& ctx, const std::string& project,
                                                  const std::string& id) override {
    // A read whose context has already ended returns here and does not appear in Reads.
    if (auto e = ctx.Err()) return service::errors::Fail(*e);
    std::lock_guard lk(mu_);
    reads_.emplace_back(project, id);
    auto it = answers_.find({project, id});
    // A worksheet that was never set reads as an empty JSON object, not as an error; use Fail to
    // simulate a missing one.
    if (it == answers_.end()) return std::string("{}");
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, service::errors::Result<std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> reads_;
};

}  // namespace tabfill::bll
