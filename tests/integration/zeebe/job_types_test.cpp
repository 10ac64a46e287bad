// The job worker with two registered job types, the business object's and a trivial one, taking jobs
// of both from one gateway through the real client and the gateway stand-in.
#include <gtest/gtest.h>

#include "internal/app/bll/tabfill.h"
#include "service/flow/job/worker.h"
#include "standin.h"
#include "tests/support/fakes/record_store_fake.h"
#include "tests/support/fakes/worksheets_fake.h"

namespace {

using service::Context;
using service::Document;
using tabfill::testing::GatewayStandin;
using tabfill::testing::WaitFor;

constexpr const char* kEcho = "echoProject";

// The trivial type: its result is the project and a settings field.
service::flow::JobType Echo() {
  // Each call builds a fresh JobType, so a test can alter its copy or register the type twice
  // without sharing state.
  service::flow::JobType t;
  t.type = kEcho;
  t.scripts = false;
  // A factory: it returns the function that handles jobs, and here it ignores the context and
  // journal it is given.
  t.make_handler = [](const Context&, service::flow::journal::JobJournal&) {
    return
        [](const std::string& project, const Document& settings) -> service::errors::Result<std::optional<Document>> {
          // An error returned here becomes the job's failure message, behind a prefix the handler
          // does not add.
          if (settings.value("fail", false)) return service::errors::Fail("echo refused");
          return Document{{"project", project}, {"said", settings.value("say", "")}};
        };
  };
  return t;
}

// Encodes twice: the settings become a JSON string under "config", not a nested object.
// {"say":"${t}"} turns into {"config":"{\"say\":\"${t}\"}"}.
std::string Config(const Document& settings) { return Document{{"config", settings.dump()}}.dump(); }

Document Variables(const std::string& text) { return *service::json::Unmarshal(text); }

class JobTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = tabfill::testing::Connect(gw_);
    // A fatal failure here skips the test body but TearDown still runs, hence its null check.
    ASSERT_NE(client_, nullptr);
    business_ = std::make_shared<tabfill::bll::Tabfill>();
    business_->Worksheets = worksheets_;
    business_->Records = records_;
    // The same ids as "#project" in the job variables and the table id in the record settings;
    // they must stay in step.
    worksheets_->Set("p1", "w1", R"({"name": "orders", "schema": {"properties": {}}})");
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  // Declared first so that it is destroyed last, after the client connected to it.
  GatewayStandin gw_;
  std::shared_ptr<service::zeebe::Client> client_;
  std::shared_ptr<tabfill::bll::Tabfill> business_;
  std::shared_ptr<tabfill::bll::FakeWorksheets> worksheets_ = std::make_shared<tabfill::bll::FakeWorksheets>();
  std::shared_ptr<tabfill::bll::FakeRecordStore> records_ = std::make_shared<tabfill::bll::FakeRecordStore>();
};

TEST_F(JobTypes, OneWorkerTakesTheRecordJobsAndASecondRegisteredType) {
  service::flow::Worker worker(client_, nullptr);
  ASSERT_TRUE(business_->JobHandler(worker));
  ASSERT_TRUE(worker.Register(Echo()));
  EXPECT_EQ(worker.Types(), (std::vector<std::string>{tabfill::bll::kJobType, kEcho}));
  ASSERT_TRUE(worker.Open());

  // "#project" reaches the handler as its project argument, and "t" is what "${t}" in the settings
  // resolves to.
  const std::string vars = R"({"#project":"p1","t":"T1"})";
  const Document record_settings = {
      {"name", "task"}, {"table", {{"id", "w1"}, {"name", "orders"}}}, {"data", {{"n", "${t}"}}}};
  gw_.CreateJobs(
      {.type = tabfill::bll::kJobType, .custom_headers = Config(record_settings), .variables = vars, .count = 2});
  gw_.CreateJob({.type = kEcho, .custom_headers = Config({{"say", "${t}"}}), .variables = vars});
  // With a single retry the one failure uses it up, so the job is not handed out again and the
  // exact counts below hold.
  gw_.CreateJob({.type = kEcho, .custom_headers = Config({{"fail", true}}), .variables = vars, .retries = 1});

  // The echo jobs end differently, one completed and one failed, so their sum is awaited: 1 + 1 =
  // 2.
  ASSERT_TRUE(WaitFor([&] {
    return gw_.Stats(tabfill::bll::kJobType).value("completed", 0) == 2 &&
           gw_.Stats(kEcho).value("completed", 0) + gw_.Stats(kEcho).value("failAttempts", 0) == 2;
  })) << gw_.Stats(tabfill::bll::kJobType).dump()
      << gw_.Stats(kEcho).dump();
  worker.Close();

  // The record jobs went through the business step: two records stored, each job completed with its own.
  auto saved = records_->Records();
  ASSERT_EQ(saved.size(), 2U);
  auto done = gw_.Completions(tabfill::bll::kJobType);
  ASSERT_EQ(done.size(), 2U);
  for (const auto& c : done) {
    auto v = Variables(c["variables"].get<std::string>());
    EXPECT_EQ(v["task"]["n"], "T1") << v.dump();
    EXPECT_TRUE(v["task"].contains("id")) << v.dump();
  }
  // The second type ran its own handler through the same envelope: resolved settings, its failure text.
  auto echoed = gw_.Completions(kEcho);
  ASSERT_EQ(echoed.size(), 1U);
  auto v = Variables(echoed[0]["variables"].get<std::string>());
  // The echo settings carry no "name", yet the result still arrives under "task".
  EXPECT_EQ(v["task"], (Document{{"project", "p1"}, {"said", "T1"}})) << v.dump();
  auto failed = gw_.Failures(kEcho);
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].value("errorMessage", ""), "处理结果错误,echo refused");

  ASSERT_NE(worker.Of(kEcho), nullptr);
  // A failed job counts as handled too: one completed plus one refused.
  EXPECT_EQ(worker.Of(kEcho)->Stats().jobs_handled, 2);
  EXPECT_EQ(worker.Of(tabfill::bll::kJobType)->Stats().jobs_handled, 2);
  EXPECT_EQ(worker.InHand(), 0);
}

TEST_F(JobTypes, RegistrationsThatCannotWorkAreRefused) {
  service::flow::Worker worker(client_, nullptr);
  ASSERT_TRUE(worker.Register(Echo()));
  auto twice = worker.Register(Echo());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "job type echoProject: registered twice");
  // Keeps a working handler, so the empty type name alone is the reason for refusal; the next case
  // is the reverse.
  service::flow::JobType unnamed = Echo();
  unnamed.type.clear();
  EXPECT_FALSE(worker.Register(unnamed));
  service::flow::JobType no_handler;
  no_handler.type = "other";
  EXPECT_FALSE(worker.Register(no_handler));

  // The refused registrations do not stop the valid one from opening.
  ASSERT_TRUE(worker.Open());
  EXPECT_FALSE(business_->JobHandler(worker)) << "a type added after Open would never be polled";
  EXPECT_EQ(worker.Of(tabfill::bll::kJobType), nullptr);
  worker.Close();
  // A worker is opened once: after Close it cannot be started again.
  EXPECT_FALSE(worker.Open());
}

TEST(JobWorker, WithoutAGatewayClientOpenFails) {
  service::flow::Worker worker(nullptr, nullptr);
  // Registering needs no client; its absence is reported only by Open.
  ASSERT_TRUE(worker.Register(Echo()));
  auto st = worker.Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "job worker: no gateway client");
  EXPECT_FALSE(worker.PollLoopAlive(std::chrono::seconds(1)));
}

}  // namespace
