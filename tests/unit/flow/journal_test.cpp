// The envelope with the job journal: a job whose earlier attempt stored its record is completed from
// the journal without running again; an entry goes once a complete is accepted within the lock and is
// kept otherwise; another job's entry is never used; a journal that fails changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "service/flow/job/flow.h"
#include "tests/support/fakes/journal_fake.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::Document;
using service::flow::Handler;
using service::flow::journal::Entry;
using service::flow::journal::FakeJournal;
using service::flow::journal::JobJournal;
using service::zeebe::CommandError;
using service::zeebe::CommandStatus;

class FakeJobs : public service::zeebe::JobClient {
 public:
  std::optional<CommandError> complete_error;
  std::vector<std::string> completions;
  int failures = 0;
  CommandStatus CompleteJob(const Context&, int64_t, const std::string& variables) override {
    // Recorded before the answer, so a refused attempt is in the list too and completions[1] is
    // the second delivery's.
    completions.push_back(variables);
    if (complete_error) return std::unexpected(*complete_error);
    return {};
  }
  CommandStatus FailJob(const Context&, int64_t, int32_t, const std::string&) override {
    ++failures;
    return {};
  }
  std::string Describe() const override { return "fake"; }
};

// The keys 7, 70 and 700, the element "task" and the project "p1" form the identity that a journal
// entry is matched against. Without lock_ahead the lock end keeps its default, which stands for a
// lock end that is not known.
service::zeebe::Job SampleJob(bool lock_ahead = true) {
  service::zeebe::Job job;
  job.key = 7;
  job.process_instance_key = 70;
  job.element_instance_key = 700;
  job.retries = 3;
  job.bpmn_process_id = "p";
  job.element_id = "task";
  job.custom_headers = R"({"config":"{}"})";
  job.variables = R"({"#project":"p1","v":1})";
  if (lock_ahead) job.lock_end = Context::SteadyClock::now() + 5min;
  return job;
}

// One journal and one job client shared by several deliveries, so calling Once twice acts like the
// same job being handed out again. handled counts how often the handler really ran.
struct Deliveries {
  std::shared_ptr<FakeJournal> kept = std::make_shared<FakeJournal>();
  FakeJobs jobs;
  int handled = 0;

  void Once(const service::zeebe::Job& job, Document result = {{"id", "r1"}}) {
    service::flow::RunJob(
        jobs, job, nullptr, {kept, std::chrono::hours(1)}, [&](const Context&, JobJournal&) -> Handler {
          // result is copied into the handler, so it does not depend on the factory call that made
          // it; handled is reached by reference and adds up over deliveries.
          return [&, result](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
            ++handled;
            return std::optional<Document>(result);
          };
        });
  }
};

TEST(JobJournal, ARefusedCompleteLeavesTheResultAndTheNextDeliveryCompletesFromIt) {
  Deliveries run;
  // The handler succeeds and the complete is refused, so the result is worth keeping although the
  // job is also failed once.
  run.jobs.complete_error = CommandError{8, service::errors::Error("rpc error: code = ResourceExhausted")};
  run.Once(SampleJob());
  EXPECT_EQ(run.handled, 1);
  EXPECT_EQ(run.jobs.failures, 1);
  auto entry = run.kept->At(7);
  ASSERT_TRUE(entry && entry->result);
  EXPECT_EQ(*entry->result, Document({{"id", "r1"}}));
  // The entry lives for the hour that Once passes to RunJob. Compare the shorter life in the next
  // test.
  EXPECT_EQ(run.kept->TtlOf(7), std::chrono::hours(1));

  // Handed out again: completed with the first result; the handler does not run again.
  run.jobs.complete_error.reset();
  // A different result is offered on purpose: if the handler ran again, "other" would appear in
  // the completion instead of "r1".
  run.Once(SampleJob(), {{"id", "other"}});
  EXPECT_EQ(run.handled, 1);
  ASSERT_EQ(run.jobs.completions.size(), 2u);
  // The stored result goes under the element id, "task", next to the variables the job came with.
  EXPECT_EQ(run.jobs.completions[1], R"({"#project":"p1","task":{"id":"r1"},"v":1})");
  EXPECT_FALSE(run.kept->At(7)) << "an entry whose complete was accepted within the lock stays";
}

// In both cases nobody can be sure that the complete arrived while the job was still locked, so
// the job may be handed out again. The entry must stay to keep that delivery from running the
// handler a second time.
TEST(JobJournal, AnEntryIsKeptAfterACompleteThatMayHaveComeLate) {
  const std::string not_found = "rpc error: code = NotFound desc = no such job";
  struct Case {
    const char* name;
    bool lock_ahead;
    std::optional<CommandError> answer;
  };
  const Case cases[] = {
      {"accepted, lock end unknown", false, std::nullopt},
      {"answered NOT_FOUND", true,
       CommandError{5, service::errors::Error(not_found, service::errors::Kind::kNotFound)}},
  };
  for (const auto& c : cases) {
    Deliveries run;
    run.jobs.complete_error = c.answer;
    run.Once(SampleJob(c.lock_ahead));
    ASSERT_TRUE(run.kept->At(7)) << c.name;
    // 15 * 60 + 10 = 910 seconds, replacing the full hour: after such an answer the entry is kept
    // for a shorter time, not dropped.
    EXPECT_EQ(run.kept->TtlOf(7), std::chrono::seconds(15 * 60 + 10)) << c.name;
  }
}

// All entries here sit under job key 7, so the key alone would match. Each edit changes one other
// part of the identity, and that single difference must be enough to reject the entry.
TEST(JobJournal, AnotherJobsEntryIsNeitherUsedNorReplaced) {
  struct Case {
    const char* name;
    std::function<void(Entry&)> edit;
  };
  const Case cases[] = {
      {"another project", [](Entry& e) { e.job.project = "p2"; }},
      {"another element instance", [](Entry& e) { e.job.element_instance_key = 701; }},
      {"another process instance", [](Entry& e) { e.job.process_instance_key = 71; }},
  };
  for (const auto& c : cases) {
    Deliveries run;
    Entry foreign;
    // Starts out equal to the identity of SampleJob(); without the edit the entry would be a
    // match.
    foreign.job = {7, 70, 700, "task", "p1"};
    foreign.result = Document{{"id", "theirs"}};
    c.edit(foreign);
    run.kept->Set(foreign);
    run.Once(SampleJob());
    EXPECT_EQ(run.handled, 1) << c.name;
    ASSERT_EQ(run.jobs.completions.size(), 1u);
    EXPECT_EQ(run.jobs.completions[0].find("theirs"), std::string::npos) << c.name;
    auto still = run.kept->At(7);
    ASSERT_TRUE(still) << c.name;
    // The foreign entry survives the whole delivery: it is neither overwritten by this job's
    // result nor removed after the accepted complete.
    EXPECT_EQ(still->job, foreign.job) << c.name;
  }
}

TEST(JobJournal, AFailingJournalChangesNothing) {
  Deliveries run;
  run.kept->FailWith(service::errors::Error("NOPERM this user has no permissions"));
  run.Once(SampleJob());
  run.Once(SampleJob());
  // With no usable journal the second delivery cannot know about the first, so the handler runs
  // both times. Both jobs are still completed, and none is failed because of the journal.
  EXPECT_EQ(run.handled, 2);
  EXPECT_EQ(run.jobs.completions.size(), 2u);
  EXPECT_EQ(run.jobs.failures, 0);
}

TEST(JobJournal, EntriesSurviveTheirText) {
  Entry e;
  // The key is the largest int64_t. A decoder that went through a double would round it, since
  // doubles hold whole numbers exactly only up to 2^53.
  e.job = {9223372036854775807, 1, 2, "task", "项目"};
  e.planned_id = Document(42);
  // A null result is not the same as no result: it says the handler finished and returned nothing.
  // If decoding lost the difference, a finished job would look unfinished.
  e.result = Document();  // the handler returned none
  auto back = Entry::Decode(e.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job, e.job);
  EXPECT_EQ(back->planned_id, e.planned_id);
  ASSERT_TRUE(back->result);
  EXPECT_TRUE(back->result->is_null());
  // Text that cannot be a full entry decodes to nothing instead of a half-filled one. The last
  // sample gives four values where the job identity has five.
  for (const char* bad : {"", "null", "[]", R"({"job":"7"})", R"({"job":7,"pi":1,"ei":2,"el":"t"})"}) {
    EXPECT_FALSE(Entry::Decode(bad)) << bad;
  }
}

}  // namespace
