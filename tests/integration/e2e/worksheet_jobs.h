#pragma once
// A test of the built service on the stack: the project's API token stored, one worksheet "w1" with
// no columns, and jobs that add a record to it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "tests/integration/zeebe/standin.h"
#include "tests/support/stack_env.h"
#include "tests/support/stack_stores.h"
#include "tests/support/tabfill_process.h"

namespace tabfill::testing {

class WorksheetJobsTest : public StackProjectTest {
 protected:
  explicit WorksheetJobsTest(const std::string& name) : StackProjectTest(name), worksheet_(name) {}

  void SetUp() override {
    StackProjectTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before the stores are used.
    if (HasFatalFailure()) return;
    std::string auth = RequireStackValue("API_TOKEN");
    // Keeps what follows the first space: "Bearer abc" gives "abc". Without a space, npos + 1
    // wraps to 0 and the whole value is stored.
    ASSERT_TRUE(StoreApiToken(ctx_, *redis_.Get(), project_, auth.substr(auth.find(' ') + 1)));
    service::Document d = {
        {"id", "w1"}, {"name", worksheet_}, {"schema", {{"properties", service::Document::object()}}}};
    ASSERT_TRUE(service::mongodb::SaveOne(ctx_, db_->Database(project_).Collection("table"), d));
  }

  std::unique_ptr<Process> StartService(const std::string& gateway,
                                        const std::function<void(service::Document&)>& edit = nullptr) {
    service::Document c = StackConfig(gateway);
    // Runs last, so a test can override the stack's defaults.
    if (edit) edit(c);
    return StartTabfill(dir_, c);
  }

  std::vector<int64_t> CreateJobs(GatewayStandin& gw, int n) {
    service::Document settings = {{"table", {{"id", "w1"}, {"name", worksheet_}}}, {"data", {{"qty", 1}}}};
    return gw.CreateJobs({.type = kJobType,
                          .custom_headers = service::Document{{"config", settings.dump()}}.dump(),
                          .variables = service::Document{{"#project", project_}}.dump(),
                          .element_id = "add",
                          .count = n});
  }

  // Completions of other jobs are ignored, and an empty key list counts as completed.
  static bool AllCompleted(GatewayStandin& gw, const std::vector<int64_t>& keys) {
    auto done = gw.Completions(kJobType);
    for (int64_t k : keys) {
      bool found = false;
      for (const auto& c : done) found = found || c.value("key", int64_t{0}) == k;
      if (!found) return false;
    }
    return true;
  }

  const std::string worksheet_;
};

}  // namespace tabfill::testing
