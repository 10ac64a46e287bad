#pragma once
// A test suite sharing one API stand-in: started before the suite's first test, stopped after its last.
#include <memory>

#include <gtest/gtest.h>

#include "tests/standins/api/control.h"

namespace tabfill::testing::apistandin {

class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = Process::Start();
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
  }
  static void TearDownTestSuite() { proc_.reset(); }
  void SetUp() override { ASSERT_NE(proc_, nullptr); }

  static inline std::unique_ptr<Process> proc_;
};

}  // namespace tabfill::testing::apistandin
