// The job journal in a real Redis, single node and cluster: one claim wins among many at once, an
// entry is replaced or removed only by its holder, removals of many keys go in one exchange across
// slots, and the scripted claim of servers before 7.0 behaves the same.
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/journal/journal.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/stack_env.h"

namespace service::flow::journal {
namespace {

using namespace std::chrono_literals;

config::Redis ConfigFor(const std::string& deployment) {
  config::Redis cfg;
  if (deployment == "single") {
    cfg.Addrs = std::vector<std::string>{tabfill::testing::RequireStackValue("REDIS_ADDR")};
    return cfg;
  }
  cfg.Type = "cluster";
  std::vector<std::string> addrs;
  std::stringstream in(tabfill::testing::RequireStackValue("REDIS_CLUSTER_ADDRS"));
  for (std::string part; std::getline(in, part, ',');) addrs.push_back(part);
  cfg.Addrs = addrs;
  return cfg;
}

// (deployment, scripted claim)
class RedisJournalTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  void SetUp() override {
    auto made = redisdb::NewRedisDB(ConfigFor(std::get<0>(GetParam())));
    ASSERT_TRUE(made) << made.error().Message();
    built_ = std::move(*made);
    journal_ = std::make_unique<RedisJournal>(built_.client);
    if (std::get<1>(GetParam())) journal_->UseScriptedClaim();
    ns_ = "it" + std::to_string(::getpid()) + (std::get<1>(GetParam()) ? "s" : "n") + std::get<0>(GetParam());
  }
  void TearDown() override {
    if (built_.release) built_.release();
  }
  std::string Key(int64_t job) const { return KeyOf(ns_, {job, 1000 + job, 0, "task", "p"}); }
  std::string Ttl(const std::string& key) {
    auto r = built_.client->Eval(ctx_, "return redis.call('TTL', KEYS[1])", {key}, {});
    return r ? *r : r.error().Message();
  }

  Context ctx_ = Context::Background().WithTimeout(20s);
  service::Built<redisdb::Client> built_;
  std::unique_ptr<RedisJournal> journal_;
  std::string ns_;
};

TEST_P(RedisJournalTest, OneClaimWinsAndOnlyTheHolderChangesTheEntry) {
  const std::string key = Key(1);
  // Eight attempts claim at once: one writes, the others read what it wrote.
  std::atomic<int> won{0};
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string text = "tok" + std::to_string(i) + " {}";
      auto got = journal_->Claim(ctx_, key, text, 60s);
      ASSERT_TRUE(got) << got.error().Message();
      if (!got->has_value()) {
        ++won;
        seen[static_cast<size_t>(i)] = text;
      } else {
        seen[static_cast<size_t>(i)] = **got;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(Ttl(key), "60");

  const std::string holder = seen.front().substr(0, seen.front().find(' '));
  auto other = journal_->Replace(ctx_, key, "tok9", "tok9 {}", 30s);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A token that is a prefix of the holder's is not the holder.
  auto prefix = journal_->Replace(ctx_, key, holder.substr(0, 3), "x {}", 30s);
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(*prefix);
  auto mine = journal_->Replace(ctx_, key, holder, holder + " {\"r\":1}", 30s);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(*mine);
  EXPECT_EQ(built_.client->Get(ctx_, key).value_or(""), holder + " {\"r\":1}");
  EXPECT_EQ(Ttl(key), "30");

  ASSERT_TRUE(journal_->Remove(ctx_, {{key, "tok9"}}));
  EXPECT_TRUE(built_.client->Get(ctx_, key)) << "removed by a token that does not hold it";
  ASSERT_TRUE(journal_->Remove(ctx_, {{key, holder}}));
  EXPECT_FALSE(built_.client->Get(ctx_, key));
  auto gone = journal_->Replace(ctx_, key, holder, holder + " {}", 30s);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a removed entry came back";
}

TEST_P(RedisJournalTest, ManyRemovalsInOneExchangeAcrossSlots) {
  std::vector<Held> held;
  for (int64_t job = 10; job < 40; ++job) {
    const std::string token = "t" + std::to_string(job);
    ASSERT_TRUE(journal_->Claim(ctx_, Key(job), token + " {}", 60s));
    held.push_back({Key(job), job % 3 == 0 ? std::string("stranger") : token});
  }
  ASSERT_TRUE(journal_->Remove(ctx_, held));
  for (int64_t job = 10; job < 40; ++job) {
    EXPECT_EQ(built_.client->Get(ctx_, Key(job)).has_value(), job % 3 == 0) << job;
  }
  std::vector<Held> rest;
  for (int64_t job = 10; job < 40; job += 1) rest.push_back({Key(job), "t" + std::to_string(job)});
  ASSERT_TRUE(journal_->Remove(ctx_, rest));
}

// A job's claim waits for the job's first command to a single node and goes in its exchange; with no
// such command (or on a cluster, or with the script) it is sent when the job first needs its answer.
TEST_P(RedisJournalTest, AClaimRidesOnTheJobsFirstCommandOrGoesAlone) {
  auto journal = std::make_shared<RedisJournal>(built_.client);
  if (std::get<1>(GetParam())) journal->UseScriptedClaim();
  Settings settings;
  settings.journal = journal;
  settings.ns = ns_;
  const JobIdentity job{77, 1077, 0, "task", "p"};
  const std::string key = KeyOf(ns_, job);
  auto exists = [&] {
    auto n = built_.client->Exists(ctx_, {key});
    return n && *n == 1;
  };
  const bool rides = std::get<0>(GetParam()) == "single" && !std::get<1>(GetParam());
  const bool at_once = std::get<1>(GetParam());

  JobJournal first(settings, job);
  Context job_ctx = first.Carrier(ctx_);
  first.Claim(job_ctx, "p");
  EXPECT_EQ(exists(), at_once) << "the claim went before it was needed or carried";
  auto read = built_.client->Get(job_ctx.WithTimeout(5s), "tabfill:it:nothing-here");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(errors::Kind::kRedisNil)) << "the carrying command's own answer";
  EXPECT_EQ(exists(), rides || at_once);
  EXPECT_FALSE(first.EarlierAttempt());
  EXPECT_TRUE(exists());
  const std::string minted = first.MintedId();

  // The next attempt sends no command of its own first: its claim goes alone and finds the entry.
  JobJournal second(settings, job);
  second.Claim(second.Carrier(ctx_), "p");
  EXPECT_TRUE(second.EarlierAttempt());
  EXPECT_EQ(second.MintedId(), minted);
  second.Completed(true, 0ms);
  EXPECT_FALSE(exists());
}

INSTANTIATE_TEST_SUITE_P(Redis, RedisJournalTest,
                         ::testing::Combine(::testing::Values("single", "cluster"), ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param) + (std::get<1>(p.param) ? "_scripted" : "_setnxget");
                         });

}  // namespace
}  // namespace service::flow::journal
