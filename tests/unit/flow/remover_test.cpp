// The journal's remover: removals of many jobs go in few exchanges, a full queue removes in the caller,
// Close sends what is queued, and a store that never answers holds Close for one operation's time only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "service/flow/journal/remover.h"
#include "tests/support/fakes/journal_fake.h"

namespace service::flow::journal {
namespace {

using namespace std::chrono_literals;

// Counts exchanges and removals; can hold every exchange until its context ends.
class CountingJournal final : public Journal {
 public:
  std::atomic<int> exchanges{0}, removed{0};
  std::atomic<bool> hang{false};

  errors::Result<std::optional<std::string>> Claim(const Context&, const std::string&, const std::string&,
                                                   std::chrono::seconds) override {
    return std::optional<std::string>();
  }
  errors::Result<bool> Replace(const Context&, const std::string&, const std::string&, const std::string&,
                               std::chrono::seconds) override {
    return true;
  }
  errors::Status Remove(const Context& ctx, const std::vector<Held>& entries) override {
    ++exchanges;
    if (hang) {
      std::unique_lock lk(mu_);
      while (!ctx.Err()) cv_.wait_for(lk, 5ms);
      return errors::Fail(*ctx.Err());
    }
    removed += static_cast<int>(entries.size());
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(Remover, ManyRemovalsGoInFewExchanges) {
  auto journal = std::make_shared<CountingJournal>();
  Remover remover(journal);
  for (int i = 0; i < 1000; ++i) remover.Remove({"k" + std::to_string(i), "t"});
  remover.Flush();
  EXPECT_EQ(journal->removed.load(), 1000);
  EXPECT_LE(journal->exchanges.load(), 1000 / static_cast<int>(Remover::kBatch) + 2);
  remover.Close();
}

TEST(Remover, AFullQueueRemovesInTheCallerAndCloseSendsTheRest) {
  auto kept = std::make_shared<FakeJournal>();
  for (int i = 0; i < 10; ++i) {
    kept->SetText("k" + std::to_string(i), "t" + std::to_string(i) + " {}");
  }
  {
    Remover remover(kept, 2);
    for (int i = 0; i < 10; ++i) remover.Remove({"k" + std::to_string(i), "t" + std::to_string(i)});
    remover.Close();
    // Closed: the caller removes.
    kept->SetText("late", "tl {}");
    remover.Remove({"late", "tl"});
  }
  EXPECT_EQ(kept->Size(), 0u);
}

TEST(Remover, AStoreThatNeverAnswersDoesNotHoldTheStop) {
  auto journal = std::make_shared<CountingJournal>();
  journal->hang = true;
  Remover remover(journal);
  for (int i = 0; i < 3 * static_cast<int>(Remover::kBatch); ++i) remover.Remove({"k" + std::to_string(i), "t"});
  remover.Close();  // returns: the rest is dropped once the flush's time is over
  EXPECT_EQ(journal->removed.load(), 0);
  EXPECT_EQ(remover.Pending(), 0u);
}

}  // namespace
}  // namespace service::flow::journal
