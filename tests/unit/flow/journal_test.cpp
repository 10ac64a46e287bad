// The envelope with the job journal: a job whose earlier attempt stored its record is completed from
// the journal without running again; an entry goes once a complete is accepted within the lock and is
// kept otherwise; another job's entry is never used; two attempts holding the job at once never
// remove or overwrite each other's entry; a journal that fails changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "service/flow/job/flow.h"
#include "tests/support/fakes/journal_fake.h"
#include "tests/support/sample_job.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::Document;
using service::flow::Handler;
using service::flow::journal::Entry;
using service::flow::journal::FakeJournal;
using service::flow::journal::JobJournal;
using service::flow::journal::KeyOf;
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

service::zeebe::Job SampleJob(bool lock_ahead = true) {
  service::zeebe::Job job = tabfill::testing::SampleJob();
  job.variables = R"({"#project":"p1","v":1})";
  if (lock_ahead) job.lock_end = Context::SteadyClock::now() + 5min;
  return job;
}

// The journal's settings with an hour for entries.
service::flow::journal::Settings InHour(std::shared_ptr<FakeJournal> kept) {
  service::flow::journal::Settings s;
  s.journal = std::move(kept);
  s.ttl = std::chrono::hours(1);
  return s;
}

const std::string kKey = KeyOf("default", {7, 70, 700, "task", "p1"});

struct Deliveries {
  std::shared_ptr<FakeJournal> kept = std::make_shared<FakeJournal>();
  FakeJobs jobs;
  int handled = 0;
  int stored = 0;

  // One attempt; `fail` makes the handler fail, after sending its store when `sent`. As a journaled
  // handler must, it asks for an earlier attempt's result before it stores.
  void Once(const service::zeebe::Job& job, Document result = {{"id", "r1"}}, std::optional<bool> fail = {}) {
    service::flow::RunJob(jobs, job, nullptr, InHour(kept), [&](const Context&, JobJournal& journal) -> Handler {
      return
          [&, result, fail](const std::string&, const Document&) -> service::errors::Result<std::optional<Document>> {
            ++handled;
            if (fail) {
              if (*fail) journal.StoreSent();
              return service::errors::Fail("503 Service Unavailable");
            }
            if (journal.Result()) return std::optional<Document>(*journal.Result());
            journal.StoreSent();
            ++stored;
            return std::optional<Document>(result);
          };
    });
  }
};

TEST(JobJournal, ARefusedCompleteLeavesTheResultAndTheNextDeliveryCompletesFromIt) {
  Deliveries run;
  run.jobs.complete_error = CommandError{8, service::errors::Error("rpc error: code = ResourceExhausted")};
  run.Once(SampleJob());
  EXPECT_EQ(run.handled, 1);
  EXPECT_EQ(run.jobs.failures, 1);
  auto entry = run.kept->At(kKey);
  ASSERT_TRUE(entry && entry->result);
  EXPECT_EQ(*entry->result, Document({{"id", "r1"}}));
  EXPECT_EQ(run.kept->TtlOf(kKey), std::chrono::hours(1));

  // Handed out again: completed with the first result; nothing is stored again.
  run.jobs.complete_error.reset();
  run.Once(SampleJob(), {{"id", "other"}});
  EXPECT_EQ(run.stored, 1);
  ASSERT_EQ(run.jobs.completions.size(), 2u);
  EXPECT_EQ(run.jobs.completions[1], R"({"#project":"p1","task":{"id":"r1"},"v":1})");
  EXPECT_FALSE(run.kept->At(kKey)) << "an entry whose complete was accepted within the lock stays";
  EXPECT_EQ(run.kept->Count("claim"), 2);
}

// What the attempt that comes back meets on its way (a failing step) does not fail a job whose record
// an earlier attempt stored and noted.
TEST(JobJournal, AnEarlierResultWinsOverALaterAttemptsFailure) {
  Deliveries run;
  run.jobs.complete_error = CommandError{8, service::errors::Error("rpc error: code = ResourceExhausted")};
  run.Once(SampleJob());
  ASSERT_EQ(run.jobs.failures, 1);
  run.jobs.complete_error.reset();
  run.Once(SampleJob(), {}, false);
  EXPECT_EQ(run.jobs.failures, 1) << "failed although its record is stored";
  ASSERT_EQ(run.jobs.completions.size(), 2u);
  EXPECT_EQ(run.jobs.completions[1], R"({"#project":"p1","task":{"id":"r1"},"v":1})");
  EXPECT_EQ(run.stored, 1);
}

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
    ASSERT_TRUE(run.kept->At(kKey)) << c.name;
    EXPECT_EQ(run.kept->TtlOf(kKey), std::chrono::seconds(15 * 60 + 10)) << c.name;
  }
}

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
    foreign.job = {7, 70, 700, "task", "p1"};
    foreign.token = "theirs";
    foreign.minted_id = "64b000000000000000000001";
    foreign.result = Document{{"id", "theirs"}};
    c.edit(foreign);
    run.kept->SetText(kKey, foreign.Encode());
    run.Once(SampleJob());
    EXPECT_EQ(run.handled, 1) << c.name;
    ASSERT_EQ(run.jobs.completions.size(), 1u);
    EXPECT_EQ(run.jobs.completions[0].find("theirs"), std::string::npos) << c.name;
    EXPECT_EQ(run.kept->TextAt(kKey), foreign.Encode()) << c.name;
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

TEST(JobJournal, AFailedJobLeavesAnEntryOnlyWhenItsStoreWasSent) {
  Deliveries run;
  run.Once(SampleJob(), {}, false);  // failed before its store
  EXPECT_EQ(run.jobs.failures, 1);
  EXPECT_FALSE(run.kept->At(kKey));
  run.Once(SampleJob(), {}, true);  // failed after its store was sent: the record may be there
  EXPECT_EQ(run.jobs.failures, 2);
  auto kept = run.kept->At(kKey);
  ASSERT_TRUE(kept);
  // The next attempt reuses the minted id and, having found the entry, does not remove it on failure.
  const std::string minted = kept->minted_id;
  run.Once(SampleJob(), {}, false);
  ASSERT_TRUE(run.kept->At(kKey));
  EXPECT_EQ(run.kept->At(kKey)->minted_id, minted);
}

// Two attempts hold the job at once (the first one's lock ran out while it worked): the second takes
// the entry over; the first can then neither note its result over it nor remove it.
TEST(JobJournal, TwoHoldersNeverRemoveOrOverwriteEachOther) {
  auto kept = std::make_shared<FakeJournal>();
  auto job = SampleJob();
  JobJournal first(InHour(kept), service::flow::IdentityOf(job));
  first.Claim(Context::Background(), "p1");
  JobJournal second(InHour(kept), service::flow::IdentityOf(job));
  second.Claim(Context::Background(), "p1");
  ASSERT_TRUE(second.EarlierAttempt());
  EXPECT_FALSE(first.EarlierAttempt());
  EXPECT_EQ(second.MintedId(), first.MintedId()) << "the record's id is the job's, whichever attempt stores it";
  const std::string taken = *kept->TextAt(kKey);

  first.StoreSent();
  first.Stored(Document{{"id", first.MintedId()}, {"from", "first"}});
  first.Failed();
  first.Completed(true, std::chrono::minutes(15));
  EXPECT_EQ(kept->TextAt(kKey), taken) << "the first attempt changed an entry it no longer holds";

  second.StoreSent();
  second.Stored(Document{{"id", second.MintedId()}});
  EXPECT_EQ(kept->TextAt(kKey), taken) << "a result is written only when the complete does not go through";
  second.Completed(false, std::chrono::minutes(15));
  ASSERT_TRUE(kept->At(kKey) && kept->At(kKey)->result);
  EXPECT_EQ(kept->TtlOf(kKey), std::chrono::seconds(15 * 60 + 10));
  second.Completed(true, std::chrono::minutes(15));
  EXPECT_FALSE(kept->At(kKey));
}

// Each journal fault on a claim: the attempt goes on without the journal, and a later attempt still
// finds what a carried-out claim wrote.
TEST(JobJournal, AClaimThatFailsLeavesTheJobToGoOn) {
  using Fault = FakeJournal::Fault;
  for (Fault f : {Fault::kRefuse, Fault::kLate, Fault::kLose}) {
    Deliveries run;
    bool once = true;
    run.kept->SetFaults([&](const std::string& op) {
      if (op != "claim" || !once) return Fault::kNone;
      once = false;
      return f;
    });
    run.jobs.complete_error = CommandError{8, service::errors::Error("rpc error: code = ResourceExhausted")};
    run.Once(SampleJob());
    EXPECT_EQ(run.handled, 1);
    // Only a claim that landed (late) keeps what the job did; the attempt itself wrote nothing more.
    EXPECT_EQ(run.kept->At(kKey).has_value(), f == Fault::kLate) << static_cast<int>(f);
    if (f == Fault::kLate) {
      EXPECT_FALSE(run.kept->At(kKey)->result);
    }
  }
}

TEST(JobJournal, EntriesSurviveTheirText) {
  Entry e;
  e.job = {9223372036854775807, 1, 2, "task", "项目"};
  e.token = "0123456789abcdef0123456789abcdef";
  e.minted_id = "64b0c0ffee00000000000001";
  e.result = Document();  // the handler returned none
  auto back = Entry::Decode(e.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job, e.job);
  EXPECT_EQ(back->token, e.token);
  EXPECT_EQ(back->minted_id, e.minted_id);
  ASSERT_TRUE(back->result);
  EXPECT_TRUE(back->result->is_null());
  // A result holding invalid UTF-8 is written by the project's codec, never thrown over.
  e.result = Document{{"bad", std::string("\xff\xfe")}};
  std::string text;
  EXPECT_NO_THROW(text = e.Encode());
  back = Entry::Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job, e.job);
  for (const char* bad : {"", "t", "t null", "t []", R"(t {"job":"7"})", R"(t {"job":7,"pi":1,"ei":2,"el":"t","p":""})",
                          R"({"job":7,"pi":1,"ei":2,"el":"t","p":"","mint":""})"}) {
    EXPECT_FALSE(Entry::Decode(bad)) << bad;
  }
}

}  // namespace
