// A job handed out again, proven at every crash point: the envelope and the business step over fakes of
// the journal, the record store and the engine. Each case breaks one attempt at one step boundary with
// one fault, and the job then comes back to the same worker or to another until it ends. Seeded random
// schedules break several steps of several attempts at once. The invariants after every run:
//   - the job ends completed, or failed into an incident with the text of the fault that failed it;
//   - a completion carries a record that this job stored, field for field;
//   - at most one record per job, beyond those stored by an attempt whose claim did not reach the
//     journal (the window the documentation lists: the entry lost between claim and store).
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/app/bll/b_tabfill.h"
#include "service/flow/job/flow.h"
#include "service/flow/journal/remover.h"
#include "service/logger/logger.h"
#include "tests/support/fakes/journal_fake.h"
#include "tests/support/fakes/worksheets_fake.h"

namespace tabfill::bll {
namespace {

using service::Context;
using service::Document;
using service::zeebe::CommandError;
using service::zeebe::CommandStatus;
namespace journal = service::flow::journal;
using Fault = journal::FakeJournal::Fault;

// Where an attempt is broken.
enum class Step {
  // The order matters: Name() uses the value as an index into its table, and both tests count up
  // to kRemove as the last step. A new step needs a name at the same position and must come before
  // kRemove.
  kClaim,
  kAfterClaim,
  kStoreSent,
  kStoreLanded,
  kStoreAnswered,
  kNote,
  kComplete,
  kCompleteTaken,
  kRemove
};
// How.
enum class What { kKill, kRefuse, kLate, kLose, kDown };

const char* Name(Step s) {
  static const char* names[] = {"claim",         "after the claim",   "store sent",
                                "store landed",  "store answered",    "the result note",
                                "complete sent", "complete accepted", "the remove"};
  return names[static_cast<int>(s)];
}
const char* Name(What w) {
  static const char* names[] = {"process killed", "refused", "answered late", "write lost", "journal down"};
  return names[static_cast<int>(w)];
}

// Which faults a step can meet.
bool Applies(Step s, What w) {
  // Steps that send something can be refused or answered late; the points between calls have no
  // answer to spoil, so only a killed process or a journal going down fits them. A lost write is
  // left to the three journal steps.
  switch (s) {
    case Step::kClaim:
    case Step::kNote:
    case Step::kRemove: return true;
    case Step::kStoreSent:
    case Step::kComplete: return w != What::kLose;
    case Step::kAfterClaim:
    case Step::kStoreLanded:
    case Step::kStoreAnswered:
    case Step::kCompleteTaken: return w == What::kKill || w == What::kDown;
  }
  return false;
}

using Plan = std::map<Step, What>;  // one attempt's faults

// Broken() looks for parts of these two texts in the job's failures, so a change here must keep
// "503 Service Unavailable" and "Unavailable" in them.
constexpr const char* kStoreRefused = "Post \"http://api/ext/ext/orders\": 503 Service Unavailable";
constexpr const char* kUnavailable = "rpc error: code = Unavailable desc = connection refused";

// The engine, the platform's worksheet and the journal's store, shared by every attempt of one job.
class World {
 public:
  World() {
    worksheets_.Set("p1", "w1", R"({"name": "orders", "schema": {"properties": {}}})");
    journal_ = std::make_shared<journal::FakeJournal>();
    // The callback holds a pointer to this World, so the object must stay where it is while the
    // journal can still call it.
    journal_->SetFaults([this](const std::string& op) { return JournalFault(op); });
  }

  struct Stored {
    Document record;
    bool blind;  // the attempt's claim was not in the journal when it stored
  };

  // Runs the job until it ends, the first attempts broken as `plans` say.
  void Run(const std::vector<Plan>& plans, bool same_worker) {
    auto remover = std::make_shared<journal::Remover>(journal_);
    for (int attempt = 0; attempt < 12 && !completed_ && retries_ > 0; ++attempt) {
      plan_ = attempt < static_cast<int>(plans.size()) ? plans[static_cast<size_t>(attempt)] : Plan{};
      // A new attempt starts with a live process and a reachable journal, whatever the last one
      // broke. RunAttempt has flushed the remover by then, so the plan is not swapped under
      // removes still in its queue.
      dead_ = false;
      down_ = false;
      if (!same_worker) {
        // Another worker is modelled by a new remover: what the old one held in memory is gone,
        // and only the journal and the store remain.
        remover->Close();
        remover = std::make_shared<journal::Remover>(journal_);
      }
      RunAttempt(remover);
      ++attempts_;
    }
    remover->Close();
  }

  bool completed_ = false;
  int retries_ = 3;
  int attempts_ = 0;
  std::optional<Document> completed_with_;
  std::vector<std::string> failures_;
  std::vector<Stored> stored_;

 private:
  class Gateway final : public service::zeebe::JobClient {
   public:
    explicit Gateway(World& w) : w_(w) {}
    // The place of each check decides what the engine knows. A kill or refusal at kComplete
    // returns before completed_ is set, so the job comes back. The later faults return after it,
    // so the job is done although the worker sees an error.
    CommandStatus CompleteJob(const Context&, int64_t, const std::string& variables) override {
      if (w_.Hit(Step::kComplete, What::kDown)) w_.down_ = true;
      if (w_.Hit(Step::kComplete, What::kKill) || w_.dead_) return std::unexpected(Lost());
      if (w_.Hit(Step::kComplete, What::kRefuse))
        return std::unexpected(CommandError{14, service::errors::Error(kUnavailable)});
      // A second completion is turned down, so completed_with_ keeps the first record accepted.
      if (w_.completed_) return std::unexpected(NotFound());
      w_.completed_ = true;
      // The result sits under the job's element id, "addOrder", as set in Job().
      w_.completed_with_ = Document::parse(variables)["addOrder"];
      if (w_.Hit(Step::kCompleteTaken, What::kKill)) {
        w_.dead_ = true;
        return std::unexpected(Lost());
      }
      if (w_.Hit(Step::kCompleteTaken, What::kDown)) w_.down_ = true;
      // The completion has been taken already; only the answer is lost to a timeout.
      if (w_.Hit(Step::kComplete, What::kLate)) {
        return std::unexpected(CommandError{4, service::errors::Error("context deadline exceeded")});
      }
      return {};
    }
    CommandStatus FailJob(const Context&, int64_t, int32_t retries, const std::string& message) override {
      // A dead process cannot report its failure, so retries_ stays as it was and Run hands the
      // job out again with the same count.
      if (w_.dead_) return std::unexpected(Lost());
      if (w_.completed_) return std::unexpected(NotFound());
      // The engine takes the number the worker sends. When it reaches 0 the loop in Run stops,
      // which stands for the incident.
      w_.retries_ = retries;
      w_.failures_.push_back(message);
      return {};
    }
    std::string Describe() const override { return "crash-point engine"; }

   private:
    static CommandError Lost() { return CommandError{14, service::errors::Error("the process is gone")}; }
    static CommandError NotFound() {
      return CommandError{5, service::errors::Error("rpc error: code = NotFound desc = job completed",
                                                    service::errors::Kind::kNotFound)};
    }
    World& w_;
  };

  class Store final : public RecordStore {
   public:
    explicit Store(World& w) : w_(w) {}
    // A refusal returns before the record is kept. All other faults act after it or leave it in
    // place, so the worksheet can hold a record whose sender never heard of it.
    service::errors::Status SaveExt(const Context&, const std::string&, const std::string&,
                                    const Document& record) override {
      if (w_.dead_) return service::errors::Fail("the process is gone");
      if (w_.Hit(Step::kStoreSent, What::kRefuse)) return service::errors::Fail(kStoreRefused);
      if (w_.Hit(Step::kStoreSent, What::kDown) || w_.Hit(Step::kStoreLanded, What::kDown) ||
          w_.Hit(Step::kStoreAnswered, What::kDown)) {
        w_.down_ = true;
      }
      auto entry = w_.journal_->At(journal::KeyOf("default", Job()));
      // The record counts as claimed only if the journal holds an entry with the same id at this
      // moment. If the claim was lost, there is no entry, the record is marked blind, and Broken()
      // does not count it against the limit of one.
      const bool claimed = entry && record.value("id", Document()) == entry->minted_id;
      w_.stored_.push_back({record, !claimed});
      if (w_.Hit(Step::kStoreSent, What::kKill) || w_.Hit(Step::kStoreLanded, What::kKill)) {
        w_.dead_ = true;
        return service::errors::Fail("the process is gone");
      }
      // The record is already in stored_, so the attempt fails although its write landed; the next
      // one has to find it by id.
      if (w_.Hit(Step::kStoreSent, What::kLate))
        return service::errors::Fail("Post \"http://api/ext/ext/orders\": context deadline exceeded");
      // The attempt still gets its success, but the process is dead from here on, so the result
      // note and the completion are lost.
      if (w_.Hit(Step::kStoreAnswered, What::kKill)) w_.dead_ = true;
      return service::errors::Ok();
    }
    service::errors::Result<std::optional<Document>> FindById(const Context&, const std::string&, const std::string&,
                                                              const Document& id) override {
      if (w_.dead_) return service::errors::Fail("the process is gone");
      // Searches from the newest record back. Finding nothing is a success with an empty optional,
      // which the caller can tell from a failed lookup.
      for (auto it = w_.stored_.rbegin(); it != w_.stored_.rend(); ++it) {
        if (it->record.value("id", Document()) == id) return std::optional<Document>(it->record);
      }
      return std::optional<Document>();
    }

   private:
    World& w_;
  };

  // One fixed identity, so all attempts share one journal key and SaveExt can look up the entry
  // they use.
  static const journal::JobIdentity& Job() {
    static const journal::JobIdentity job{7, 70, 700, "addOrder", "p1"};
    return job;
  }

  bool Hit(Step s, What w) const {
    auto it = plan_.find(s);
    return it != plan_.end() && it->second == w;
  }

  Fault JournalFault(const std::string& op) {
    // A dead process loses its writes silently, while a journal that is down refuses them. Death
    // is looked at first, so it wins when both are set.
    if (dead_ || down_) return dead_ ? Fault::kLose : Fault::kRefuse;
    const Step s = op == "claim" ? Step::kClaim : op == "replace" ? Step::kNote : Step::kRemove;
    auto it = plan_.find(s);
    if (it == plan_.end()) {
      // The claim itself must still land, so the kill is only marked here and takes effect when
      // the handler starts. The journal can go down at once, because this call has already been
      // decided as Fault::kNone.
      if (op == "claim" && Hit(Step::kAfterClaim, What::kKill)) dead_after_claim_ = true;
      if (op == "claim" && Hit(Step::kAfterClaim, What::kDown)) down_ = true;
      return Fault::kNone;
    }
    switch (it->second) {
      // The write that meets the kill is lost too, and every later call of this attempt sees
      // dead_.
      case What::kKill: dead_ = true; return Fault::kLose;
      case What::kRefuse: return Fault::kRefuse;
      case What::kLate: return Fault::kLate;
      case What::kLose: return Fault::kLose;
      case What::kDown: down_ = true; return Fault::kRefuse;
    }
    return Fault::kNone;
  }

  void RunAttempt(const std::shared_ptr<journal::Remover>& remover) {
    service::zeebe::Job job;
    job.key = Job().key;
    job.process_instance_key = Job().process_instance_key;
    job.element_instance_key = Job().element_instance_key;
    job.element_id = Job().element_id;
    job.bpmn_process_id = "orders";
    job.retries = retries_;
    // The settings travel as JSON text inside the JSON headers, hence the raw string in place of a
    // nested object. The data has no "id", so one is minted and can be compared with the journal's
    // entry.
    job.custom_headers =
        Document{{"config", R"({"table": {"id": "w1", "name": "orders"}, "data": {"no": "A-1", "qty": 2}})"}}.dump();
    job.variables = R"({"#project": "p1"})";
    // Far longer than an attempt takes here, so the timeouts a run meets are those its plan asks
    // for.
    job.lock_end = Context::SteadyClock::now() + std::chrono::minutes(5);
    journal::Settings settings;
    settings.journal = journal_;
    settings.remover = remover;
    Gateway gateway(*this);
    Store store(*this);
    service::flow::RunJob(gateway, job, nullptr, settings, [&](const Context& ctx, journal::JobJournal& j) {
      // The context is captured by value, because the outer lambda's parameter is gone when the
      // returned handler runs. The job's journal is held by reference and has to outlive that
      // call.
      return [&, ctx](const std::string& project, const Document& s) {
        if (dead_after_claim_) {
          // Cleared on use, so the kill hits this attempt alone.
          dead_after_claim_ = false;
          dead_ = true;
        }
        return AddTableRecord(ctx, RecordPorts{worksheets_, store}, project, s, &j);
      };
    });
    remover->Flush();  // what it had queued is sent before the next attempt looks
  }

  FakeWorksheets worksheets_;
  std::shared_ptr<journal::FakeJournal> journal_;
  Plan plan_;
  // Also read by the remover's thread, through the journal's faults.
  std::atomic<bool> dead_{false};
  // The flags are atomic since the remover's thread reads them while the attempt sets them.
  std::atomic<bool> down_{false};
  std::atomic<bool> dead_after_claim_{false};
};

// Checks the invariants; the text says what broke, empty when nothing did.
std::string Broken(const World& w) {
  std::ostringstream out;
  if (!w.completed_) {
    // Not completing is allowed only once the retries are used up. Each failure must then carry
    // the text of an injected fault; anything else points to an error of the code's own.
    if (w.retries_ > 0) out << "the job neither completed nor reached an incident; ";
    for (const auto& f : w.failures_) {
      if (f.find("503 Service Unavailable") == std::string::npos &&
          f.find("context deadline exceeded") == std::string::npos && f.find("Unavailable") == std::string::npos) {
        out << "a failure with a text that no fault made: " << f << "; ";
      }
    }
  }
  if (w.completed_) {
    bool own = false;
    // Whole documents are compared, so a completion with the right id but a changed field is
    // caught.
    for (const auto& s : w.stored_) own = own || (w.completed_with_ && s.record == *w.completed_with_);
    if (!own)
      out << "completed with a record it did not store: " << (w.completed_with_ ? w.completed_with_->dump() : "none")
          << "; ";
  }
  std::set<std::string> ids;
  int claimed = 0;
  for (const auto& s : w.stored_) {
    ids.insert(s.record.value("id", Document()).dump());
    // With one lost claim and one good one, two records are stored but only one counts, which is
    // allowed. Two counted records mean an attempt stored again although the journal knew the
    // first.
    claimed += s.blind ? 0 : 1;
  }
  if (claimed > 1) out << claimed << " records stored under the journal's claim; ";
  for (const auto& s : w.stored_) {
    if (s.record.value("no", "") != "A-1" || s.record.value("qty", 0) != 2)
      out << "a corrupted record " << s.record.dump() << "; ";
  }
  return out.str();
}

// Silences the logger for the run, since the injected faults would otherwise fill the output, and
// restores the earlier sink afterwards.
class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    output_before_ = service::logger::GetOutput();
    service::logger::SetOutput(std::make_shared<Quiet>());
  }
  void TearDown() override { service::logger::SetOutput(output_before_); }

 private:
  struct Quiet : service::logger::Sink {
    void Write(std::string_view) override {}
  };
  std::shared_ptr<service::logger::Sink> output_before_;
};

TEST_F(CrashPoints, EveryStepTimesEveryFaultTimesWhereTheJobComesBack) {
  int cases = 0;
  for (int s = 0; s <= static_cast<int>(Step::kRemove); ++s) {
    for (int f = 0; f <= static_cast<int>(What::kDown); ++f) {
      const Step step = static_cast<Step>(s);
      const What what = static_cast<What>(f);
      if (!Applies(step, what)) continue;
      for (bool same : {true, false}) {
        World w;
        // Only the first attempt has a fault; those after it run clean.
        w.Run({Plan{{step, what}}}, same);
        ++cases;
        std::string broken = Broken(w);
        // One fault at a time leaves no window: exactly one record, and the job completed with it.
        if (w.stored_.size() != 1) broken += std::to_string(w.stored_.size()) + " records; ";
        if (!w.completed_) broken += "not completed; ";
        EXPECT_EQ(broken, "") << Name(step) << " x " << Name(what) << " x " << (same ? "same worker" : "another worker")
                              << " (" << w.attempts_ << " attempts)";
      }
    }
  }
  // Guards against a loop that skips its cases. Three steps take all 5 faults, two take 4 and four
  // take 2, which makes 15 + 8 + 8 = 31, or 62 with both places the job can come back to.
  EXPECT_GT(cases, 60);
}

TEST_F(CrashPoints, SeededSchedulesOfSeveralFaultsAtOnce) {
  // TABFILL_CRASH_SEED=<seed> replays one schedule.
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("TABFILL_CRASH_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (uint64_t s = 1; s <= 400; ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    // The standard fixes this generator's sequence, so a seed gives the same plans on every
    // platform. The order of the draws is part of that: adding or moving a call to rng() changes
    // what each seed replays.
    std::mt19937_64 rng(seed);
    // One to four attempts are broken, with one to three draws each.
    std::vector<Plan> plans(rng() % 4 + 1);
    std::ostringstream said;
    for (size_t a = 0; a < plans.size(); ++a) {
      for (uint64_t n = rng() % 3 + 1; n > 0; --n) {
        const Step step = static_cast<Step>(rng() % (static_cast<int>(Step::kRemove) + 1));
        const What what = static_cast<What>(rng() % (static_cast<int>(What::kDown) + 1));
        // A pair that does not apply is dropped without a new draw, so an attempt may end up with
        // no fault. When a step is drawn twice, the later fault replaces the earlier.
        if (!Applies(step, what)) continue;
        plans[a][step] = what;
        said << "attempt " << a + 1 << ": " << Name(step) << " x " << Name(what) << "; ";
      }
    }
    World w;
    w.Run(plans, rng() % 2 == 0);
    // Only the general invariants are checked here. Several faults together may end in an incident
    // or leave extra blind records, so the exact counts of the single-fault test do not hold.
    EXPECT_EQ(Broken(w), "")
        << said.str() << "\nreplay: TABFILL_CRASH_SEED=" << seed
        << " test_bll_crash_points --gtest_filter=CrashPoints.SeededSchedulesOfSeveralFaultsAtOnce";
  }
}

}  // namespace
}  // namespace tabfill::bll
