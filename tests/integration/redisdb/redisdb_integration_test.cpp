/*
 * Exercises the Redis client and its connection pool against live servers: a single node, a
 * password-protected node and a cluster. The parameterised fixture builds a client for one
 * deployment per run, so one test body covers both, and a raw connection to the right node shows
 * what the server itself holds. The remaining tests build their own clients or pools to check the
 * wire format, construction errors, waiting, reconnecting and slot migration. NewRedisDB hands out
 * a client together with a release function, and the client refuses commands once release has run.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "service/logger/logger.h"
#include "tests/integration/redisdb/raw.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using redisdb_test::Raw;

// Cuts at commas without trimming spaces. "a,b" gives two parts and "a,,b" keeps the empty middle
// one, while an empty string gives no parts and a trailing comma adds none.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(part);
  return out;
}

// The process id keeps concurrent runs on one server apart. For process 42 and the name "shapes"
// the result is "redisdb_it:42:shapes:". A parameterised test's name ends in its parameter, as in
// "Hashes/cluster", so the two deployments get different prefixes too.
std::string Prefix(std::string_view test) { return fmt::format("redisdb_it:{}:{}:", getpid(), test); }

// Type keeps its default here, which selects the single-node client; ClusterConfig has to set it.
config::Redis SingleConfig() {
  config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{tabfill::testing::RequireStackValue("REDIS_ADDR")};
  return cfg;
}

config::Redis ClusterConfig() {
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = Split(tabfill::testing::RequireStackValue("REDIS_CLUSTER_ADDRS"));
  return cfg;
}

// NewRedisDB's outcome taken apart: client and release (both empty on an error), error.
struct Made {
  std::shared_ptr<Client> client;
  Release release;
  std::optional<errors::Error> err;
};
// The members come back in the order client, release, err, which the structured bindings in the
// tests rely on. On failure both client and release are empty, so release must not be called then.
Made Make(const config::Redis& cfg) {
  auto r = NewRedisDB(cfg);
  if (!r) return {nullptr, nullptr, r.error()};
  return {r->client, r->release, std::nullopt};
}

// The node holding a key (the single node, or the cluster master serving its slot).
std::string NodeOf(Client& c, const config::Redis& cfg, std::string_view key) {
  // The map is reloaded first so that the lookup uses the current slot owners. A raw connection to
  // any other master would be answered with MOVED instead of the key's data.
  if (auto* cl = dynamic_cast<RedisClusterClient*>(&c)) {
    EXPECT_TRUE(cl->Reload(Context::Background()).has_value());
    return cl->NodeForSlot(KeySlot(key));
  }
  return cfg.Addrs->front();
}

// Each test written against this fixture runs once for "single" and once for "cluster". The
// client, key prefix and context are built afresh for every run, so tests share nothing but the
// servers.
class Deployment : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    cfg_ = GetParam() == "cluster" ? ClusterConfig() : SingleConfig();
    auto [client, release, err] = Make(cfg_);
    // A failed assertion leaves SetUp at once, so release_ stays empty; TearDown still runs and
    // therefore tests it before calling.
    ASSERT_FALSE(err.has_value()) << err->Message();
    client_ = client;
    release_ = release;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = Prefix(std::string(info->name()));
    // The 30 seconds start here and cover the whole test, not each command.
    ctx_ = Context::Background().WithTimeout(30s);
  }
  void TearDown() override {
    if (release_) release_();
  }
  // The names contain no braces, so a cluster hashes the whole key and two names from one test
  // will usually fall in different slots. Tests that need a chosen placement build a {tag}
  // themselves.
  std::string K(std::string_view name) const { return prefix_ + std::string(name); }
  // Raw access to the node holding key.
  std::unique_ptr<Raw> RawFor(std::string_view key) { return std::make_unique<Raw>(NodeOf(*client_, cfg_, key)); }

  config::Redis cfg_;
  std::shared_ptr<Client> client_;
  std::function<void()> release_;
  std::string prefix_;
  Context ctx_ = Context::Background();
};

TEST_P(Deployment, StringsWithExpirations) {
  auto& c = *client_;
  std::string k = K("s");
  auto miss = c.Get(ctx_, k);
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(errors::Kind::kRedisNil));
  EXPECT_EQ(miss.error().Message(), "redis: nil");

  ASSERT_EQ(c.Set(ctx_, k, "v1", 0ns).value(), "OK");
  EXPECT_EQ(c.Get(ctx_, k).value(), "v1");
  auto raw = RawFor(k);
  // TTL answers -1 for a key that exists without an expiry, which is what an expiration of zero
  // must produce.
  EXPECT_EQ(raw->Cmd({"TTL", k}).integer, -1);

  ASSERT_TRUE(c.Set(ctx_, k, "v2", 2s).has_value());
  // Redis rounds TTL to the nearest second, so a key with 1.99 seconds left still reads 2.
  EXPECT_EQ(raw->Cmd({"TTL", k}).integer, 2);

  ASSERT_TRUE(c.Set(ctx_, k, "v3", 1500ms).has_value());
  // 1500ms is not a whole number of seconds, so it has to be sent in milliseconds. The lower bound
  // of 1000 would catch a value cut down to one second, and PTTL is read because TTL could not
  // show the difference.
  auto pttl = raw->Cmd({"PTTL", k}).integer;
  EXPECT_GT(pttl, 1000);
  EXPECT_LE(pttl, 1500);

  ASSERT_TRUE(c.Set(ctx_, k, "v4", 100s).has_value());
  ASSERT_TRUE(c.Set(ctx_, k, "v5", -1ns).has_value());  // KEEPTTL
  // The 100 seconds set with v4 survive the write of v5. A plain SET would have cleared them and
  // TTL would read -1.
  EXPECT_GT(raw->Cmd({"TTL", k}).integer, 90);
  EXPECT_EQ(c.Get(ctx_, k).value(), "v5");

  ASSERT_TRUE(c.Set(ctx_, k, "v6", -3s).has_value());  // no expiry
  EXPECT_EQ(raw->Cmd({"TTL", k}).integer, -1);

  // SetNX: created once; with an expiration it goes through SET ... NX.
  std::string n = K("nx");
  EXPECT_TRUE(c.SetNX(ctx_, n, 1, 0ns).value());
  EXPECT_FALSE(c.SetNX(ctx_, n, 2, 0ns).value());
  EXPECT_EQ(c.Get(ctx_, n).value(), "1");
  std::string ne = K("nxe");
  EXPECT_TRUE(c.SetNX(ctx_, ne, "a", 2s).value());
  EXPECT_FALSE(c.SetNX(ctx_, ne, "b", 2s).value());
  // NX still decides when the expiry is to be kept: the key exists, so nothing is written. The
  // checks below confirm that value "a" and the two-second expiry of the first call are intact.
  EXPECT_FALSE(c.SetNX(ctx_, ne, "b", -1ns).value());
  auto raw2 = RawFor(ne);
  EXPECT_EQ(raw2->Cmd({"TTL", ne}).integer, 2);
  EXPECT_EQ(c.Get(ctx_, ne).value(), "a");

  // Typed arguments as stored.
  Time t = std::chrono::sys_days{std::chrono::year{2023} / 12 / 31} + 23h + 59min + 59s + 999999999ns;
  // The values sit at the edges of their types: the largest uint64_t does not fit a signed 64-bit
  // integer, 2.25 is exact in binary so its text is unambiguous, and the time has all nine
  // fractional digits, so any rounding would carry into the next year.
  std::vector<std::pair<Value, std::string>> typed = {
      {Value(true), "1"},    {Value(false), "0"},
      {Value(-7), "-7"},     {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(2.25), "2.25"}, {Value(t), "2023-12-31T23:59:59.999999999Z"}};
  for (const auto& [v, want] : typed) {
    ASSERT_TRUE(c.Set(ctx_, k, v, 0ns).has_value());
    EXPECT_EQ(c.Get(ctx_, k).value(), want);
  }

  // A value that cannot be sent leaves the store untouched.
  std::string bad = K("bad");
  auto r = c.Set(ctx_, bad, Value(Document{{"a", 1}}), 0ns);
  ASSERT_FALSE(r.has_value());
  // The error must not look like a missing key, or a caller would take a failed write for an
  // ordinary miss.
  EXPECT_FALSE(r.error().Is(errors::Kind::kRedisNil));
  EXPECT_EQ(c.Exists(ctx_, {bad}).value(), 0);

  // A server error is not absence.
  std::string h = K("h");
  ASSERT_TRUE(c.HSet(ctx_, h, {"f", "v"}).has_value());
  auto wrong = c.Get(ctx_, h);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().Is(errors::Kind::kRedisNil));
  EXPECT_NE(wrong.error().Message().find("WRONGTYPE"), std::string::npos);

  // All four keys exist, while bad was never stored. The key ne lives for only two seconds, so
  // steps added between its creation and this line must stay short or the count drops to 3.
  EXPECT_EQ(c.Del(ctx_, {k, n, ne, h}).value(), 4);
}

TEST_P(Deployment, Hashes) {
  auto& c = *client_;
  std::string h = K("h");
  // HSET answers with the number of fields that are new, not the number written: a and b make 2
  // here, and the next call writes two fields but returns 1.
  EXPECT_EQ(c.HSet(ctx_, h, {"a", 1, "b", 2.5}).value(), 2);
  EXPECT_EQ(c.HSet(ctx_, h, {ValueMap{{"b", "x"}, {"c", true}}}).value(), 1);  // b updated, c new
  EXPECT_TRUE(c.HMSet(ctx_, h, {StringMap{{"d", "dd"}, {"e", ""}}}).value());
  EXPECT_TRUE(c.HMSet(ctx_, h, {"f", 6, "g", 7}).value());
  EXPECT_EQ(c.HGet(ctx_, h, "b").value(), "x");
  EXPECT_EQ(c.HGet(ctx_, h, "c").value(), "1");
  // A stored empty string comes back as a value; only a missing field or key gives the kRedisNil
  // error checked next.
  EXPECT_EQ(c.HGet(ctx_, h, "e").value(), "");

  auto miss = c.HGet(ctx_, h, "zz");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(errors::Kind::kRedisNil));
  auto misskey = c.HGet(ctx_, K("absent"), "a");
  ASSERT_FALSE(misskey.has_value());
  EXPECT_TRUE(misskey.error().Is(errors::Kind::kRedisNil));

  // Answers keep the order of the requested fields, and a missing field leaves an empty slot
  // instead of shifting the others or failing the call.
  EXPECT_EQ(c.HMGet(ctx_, h, {"a", "zz", "d"}).value(), (OptionalStrings{"1", std::nullopt, "dd"}));
  EXPECT_EQ(c.HGetAll(ctx_, h).value(),
            (StringMap{{"a", "1"}, {"b", "x"}, {"c", "1"}, {"d", "dd"}, {"e", ""}, {"f", "6"}, {"g", "7"}}));
  // HGETALL on a missing key is an empty map and a success, unlike HGet, which reports kRedisNil
  // for the same key.
  auto empty = c.HGetAll(ctx_, K("absent"));
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  EXPECT_TRUE(c.HSetNX(ctx_, h, "n", "first").value());
  EXPECT_FALSE(c.HSetNX(ctx_, h, "n", "second").value());
  EXPECT_EQ(c.HGet(ctx_, h, "n").value(), "first");

  // Only fields that existed are counted: a and b are removed, zz was never there.
  EXPECT_EQ(c.HDel(ctx_, h, {"a", "b", "zz"}).value(), 2);
  // An array has no stored form, so the call fails; the HMGet after it shows that field x was not
  // written.
  EXPECT_FALSE(c.HSet(ctx_, h, {"x", Value(Document::array())}).has_value());
  EXPECT_FALSE(c.HMGet(ctx_, h, {"x"}).value()[0].has_value());
  EXPECT_EQ(c.Del(ctx_, {h}).value(), 1);
}

TEST_P(Deployment, MultiKeyCommandsAcrossSlots) {
  auto& c = *client_;
  // Different hash tags put these keys in different slots (and nodes) of a cluster.
  std::vector<std::string> keys;
  // Doubled braces are literal in fmt, so with prefix P and i = 3 the key is "{P3}k". A cluster
  // hashes only the text between the braces, here "P3", so the number decides the slot.
  for (int i = 0; i < 12; ++i) keys.push_back(fmt::format("{{{}{}}}k", prefix_, i));
  // Only the even indexes 0, 2, 4, 6, 8 and 10 are stored, so Exists over all twelve keys must add
  // up to 6 even though the counts come from several slots.
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(c.Set(ctx_, keys[i], "x", 0ns).has_value());
  EXPECT_EQ(c.Exists(ctx_, keys).value(), 6);
  // keys[0] is stored and named twice, keys[1] is not stored: 2 + 0 = 2. Removing duplicates
  // before sending would give 1.
  std::vector<std::string> twice = {keys[0], keys[0], keys[1]};
  EXPECT_EQ(c.Exists(ctx_, twice).value(), 2);  // counted per occurrence, as the store does
  EXPECT_EQ(c.Del(ctx_, keys).value(), 6);
  EXPECT_EQ(c.Exists(ctx_, keys).value(), 0);
}

TEST_P(Deployment, PipelineReturnsEachResultInOrder) {
  auto& c = *client_;
  auto p = c.Pipeline();
  std::vector<CmdPtr<std::string>> sets;
  std::vector<CmdPtr<std::string>> gets;
  for (int i = 0; i < 10; ++i) {
    std::string k = fmt::format("{{{}{}}}p", prefix_, i);
    // Queuing returns a handle at once; its result is filled in by Exec. Each Get follows the Set
    // of the same key, so it can only return i if commands for one key keep their order.
    sets.push_back(p->Set(k, i, 0ns));
    gets.push_back(p->Get(k));
  }
  auto miss = p->HGet(K("absent"), "f");
  // Queued after the reads of keys 0 and 1, so those reads must still find their values. The two
  // keys carry different tags, yet the caller gets one summed count, 2.
  auto del = p->Del({fmt::format("{{{}{}}}p", prefix_, 0), fmt::format("{{{}{}}}p", prefix_, 1)});
  auto hgetall = p->HGetAll(K("absent"));
  // Ten Sets and ten Gets, plus HGet, Del and HGetAll, make 23. A Del over two slots still counts
  // as one command.
  EXPECT_EQ(p->Len(), 23u);
  EXPECT_FALSE(gets[0]->result().has_value());  // not yet executed

  auto res = p->Exec(ctx_);
  ASSERT_EQ(res.cmds.size(), 23u);
  // Exec empties the queue, which lets the same pipeline be used again at the end of this test.
  EXPECT_EQ(p->Len(), 0u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sets[i]->result().value(), "OK");
    EXPECT_EQ(gets[i]->result().value(), std::to_string(i));
  }
  // Sets and Gets were queued alternately, so index 1 is the first Get; the list follows queue
  // order whatever node answered.
  EXPECT_EQ(res.cmds[1]->Name(), "GET");
  ASSERT_FALSE(miss->result().has_value());
  EXPECT_TRUE(miss->result().error().Is(errors::Kind::kRedisNil));
  EXPECT_EQ(del->result().value(), 2);
  EXPECT_TRUE(hgetall->result().value().empty());
  // The first error among the results is the absent field.
  ASSERT_FALSE(res.err.has_value());
  EXPECT_TRUE(res.err.error().Is(errors::Kind::kRedisNil));

  std::vector<std::string> rest;
  for (int i = 2; i < 10; ++i) rest.push_back(fmt::format("{{{}{}}}p", prefix_, i));
  // The pipeline has already deleted keys 0 and 1, so eight of the ten are left.
  EXPECT_EQ(c.Del(ctx_, rest).value(), 8);

  // An empty pipeline sends nothing and succeeds.
  auto none = p->Exec(ctx_);
  EXPECT_TRUE(none.cmds.empty());
  EXPECT_TRUE(none.err.has_value());
}

TEST_P(Deployment, TransactionPipeline) {
  auto& c = *client_;
  std::string h = K("schema");
  // The schema cache's form: HSETNX and HMSET of one map in MULTI/EXEC.
  auto tx = c.TxPipeline();
  auto nx = tx->HSetNX(h, "_version", "1");
  auto ms = tx->HMSet(h, {StringMap{{"a", R"({"type":"text"})"}, {"b", R"({"type":"number"})"}}});
  auto res = tx->Exec(ctx_);
  ASSERT_TRUE(res.err.has_value()) << res.err.error().Message();
  EXPECT_TRUE(nx->result().value());
  EXPECT_TRUE(ms->result().value());
  // The fields are _version, a and b, so both commands of the transaction took effect.
  EXPECT_EQ(c.HGetAll(ctx_, h).value().size(), 3u);

  // Slots spread over the cluster: one MULTI/EXEC per slot group, results back in queue order.
  std::vector<std::string> keys;
  std::vector<CmdPtr<int64_t>> hsets;
  for (int i = 0; i < 8; ++i) keys.push_back(fmt::format("{{{}{}}}t", prefix_, i));
  for (const auto& k : keys) hsets.push_back(tx->HSet(k, {"f", k}));
  // One Exists over eight keys in different slots has to be split among their groups and summed.
  // The answer 8 also depends on each part running after the HSet of its key.
  auto exists = tx->Exists(keys);
  auto gets = std::vector<CmdPtr<std::string>>{};
  for (const auto& k : keys) gets.push_back(tx->HGet(k, "f"));
  res = tx->Exec(ctx_);
  ASSERT_TRUE(res.err.has_value()) << res.err.error().Message();
  EXPECT_EQ(exists->result().value(), 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(hsets[i]->result().value(), 1);
    EXPECT_EQ(gets[i]->result().value(), keys[i]);
  }

  // A command the server rejects at run time fails alone; the first error is reported.
  std::string s = K("str");
  ASSERT_TRUE(c.Set(ctx_, s, "x", 0ns).has_value());
  std::string tag = "{" + prefix_ + "w}";
  // s holds a string, so HSET on it gives WRONGTYPE only when it runs. Redis does not roll back a
  // transaction for such an error, so the Set beside it must still report OK.
  auto wrong = tx->HSet(s, {"f", "v"});
  auto ok = tx->Set(s + "2", "y", 0ns);
  res = tx->Exec(ctx_);
  ASSERT_FALSE(res.err.has_value());
  EXPECT_NE(res.err.error().Message().find("WRONGTYPE"), std::string::npos);
  EXPECT_FALSE(wrong->result().has_value());
  EXPECT_EQ(ok->result().value(), "OK");

  // A value that cannot be encoded stops the whole transaction before anything is sent.
  std::string untouched = K("untouched");
  auto a = tx->Set(untouched, "v", 0ns);
  // An empty object cannot be encoded. The Set queued before it is valid, yet it must fail as
  // well, since its key is checked to be absent afterwards.
  auto b = tx->HSetNX(h, "x", Value(Document::object()));
  res = tx->Exec(ctx_);
  ASSERT_FALSE(res.err.has_value());
  EXPECT_FALSE(a->result().has_value());
  EXPECT_FALSE(b->result().has_value());
  EXPECT_EQ(c.Exists(ctx_, {untouched}).value(), 0);
  EXPECT_FALSE(c.HGet(ctx_, h, "x").has_value());

  // Discard drops queued commands.
  tx->Set(untouched, "v", 0ns);
  tx->Discard();
  EXPECT_TRUE(tx->Exec(ctx_).cmds.empty());
  EXPECT_EQ(c.Exists(ctx_, {untouched}).value(), 0);

  keys.push_back(h);
  keys.push_back(s);
  keys.push_back(s + "2");
  // Eight tagged keys, h, s and s + "2" make 11. The key untouched was never stored and is not in
  // the list.
  EXPECT_EQ(c.Del(ctx_, keys).value(), 11);
}

TEST_P(Deployment, EightThreadsShareTheClientWithoutMixingReplies) {
  // A pool smaller than the number of threads makes commands wait for connections.
  config::Redis cfg = cfg_;
  // This client is separate from the fixture's client_, so it can be closed at the end of the test
  // without affecting TearDown.
  cfg.PoolSize = 3;
  auto [client, release, err] = Make(cfg);
  ASSERT_FALSE(err.has_value()) << err->Message();
  std::atomic<int> bad{0}, done{0};
  std::mutex mu;
  std::string first_bad;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread writes and reads only its own key, and each value names its thread and
      // iteration, such as "t3-17". A reply handed to the wrong thread therefore shows up as a
      // mismatch.
      std::string key = fmt::format("{{{}{}}}conc", prefix_, t);
      for (int i = 0; i < 300; ++i) {
        std::string want = fmt::format("t{}-{}", t, i);
        bool ok = true;
        std::string got;
        // Iterations 9, 19 and so on up to 299 use a pipeline, 30 of 300 per thread, so single
        // commands and batches compete for the same three connections.
        if (i % 10 == 9) {
          auto p = client->Pipeline();
          p->HSet(key, {"f", want});
          auto g = p->HGet(key, "f");
          auto m = p->HMGet(key, {"f", "nope"});
          auto r = p->Exec(ctx_);
          got = g->result().value_or("<err>");
          ok = got == want && m->result().has_value() && m->result()->at(0) == want && !m->result()->at(1);
        } else {
          ok = client->HSet(ctx_, key, {"f", want}).has_value();
          auto g = client->HGet(ctx_, key, "f");
          got = g.value_or("<err:" + (g ? std::string() : g.error().Message()) + ">");
          ok = ok && got == want;
        }
        if (!ok) {
          // fetch_add returns the count before the addition, so only the first failure sees 0 and
          // records its text; later ones just raise the count.
          if (bad.fetch_add(1) == 0) {
            std::lock_guard lk(mu);
            first_bad = fmt::format("thread {} iteration {}: want {} got {}", t, i, want, got);
          }
        }
        done.fetch_add(1);
      }
      client->Del(ctx_, {key});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 300 iterations is 2400; a lower number means a thread left its loop early.
  EXPECT_EQ(done.load(), 2400);
  EXPECT_EQ(bad.load(), 0) << first_bad;
  // The shared pointer keeps the object alive after release, so a late command gets an ordinary
  // error instead of touching freed memory.
  release();
  auto after = client->Get(ctx_, K("x"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "redis: client is closed");
}

TEST_P(Deployment, ContextBoundsTheWait) {
  auto& c = *client_;
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto r = c.Set(cancelled, K("never"), "v", 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Kind::kCanceled));
  // A negative timeout puts the deadline in the past, so the command must fail without waiting.
  auto expired = Context::Background().WithTimeout(-1s);
  r = c.Set(expired, K("never"), "v", 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Kind::kDeadlineExceeded));
  // Checked with the fixture's live context: neither refused Set may have reached the server.
  EXPECT_EQ(c.Exists(ctx_, {K("never")}).value(), 0);
}

// The parameter doubles as the name suffix, giving names such as Redis/Deployment.Hashes/cluster.
// GoogleTest allows only letters, digits and underscores in it.
INSTANTIATE_TEST_SUITE_P(Redis, Deployment, ::testing::Values("single", "cluster"),
                         [](const auto& param_info) { return param_info.param; });

// What the single node receives, seen with MONITOR.
TEST(RedisSingle, CommandShapesOnTheWire) {
  auto cfg = SingleConfig();
  auto [client, release, err] = Make(cfg);
  ASSERT_FALSE(err.has_value());
  std::string p = Prefix("shapes");
  Raw mon(cfg.Addrs->front());
  // MONITOR has to be running before the client sends its first command below, or the start of the
  // expected list would be missed. From then on this connection only reads the stream.
  ASSERT_EQ(mon.Cmd({"MONITOR"}).str, "OK");
  auto ctx = Context::Background().WithTimeout(10s);

  ASSERT_TRUE(client->Set(ctx, p + "a", "v", 2s).has_value());
  ASSERT_TRUE(client->Set(ctx, p + "a", "v", 1500ms).has_value());
  ASSERT_TRUE(client->Set(ctx, p + "a", "v", -1ns).has_value());
  ASSERT_TRUE(client->Set(ctx, p + "a", "v", 0ns).has_value());
  ASSERT_TRUE(client->SetNX(ctx, p + "b", "v", 0ns).has_value());
  ASSERT_TRUE(client->SetNX(ctx, p + "c", "v", 3s).has_value());
  ASSERT_TRUE(client->SetNX(ctx, p + "c", "v", -1ns).has_value());
  ASSERT_TRUE(client->HMSet(ctx, p + "h", {StringMap{{"x", "1"}}}).has_value());
  auto tx = client->TxPipeline();
  tx->HSetNX(p + "h", "y", 2);
  tx->HGet(p + "h", "y");
  ASSERT_TRUE(tx->Exec(ctx).err.has_value());
  ASSERT_TRUE(client->Del(ctx, {p + "a", p + "b", p + "c", p + "h"}).has_value());

  // One entry per command above, in the same order. A whole number of seconds becomes EX, anything
  // finer PX (1500ms), -1ns becomes KEEPTTL and zero adds nothing. SetNX uses the SETNX command
  // only without an expiration.
  std::vector<std::string> want = {R"("SET" "{p}a" "v" "EX" "2")",
                                   R"("SET" "{p}a" "v" "PX" "1500")",
                                   R"("SET" "{p}a" "v" "KEEPTTL")",
                                   R"("SET" "{p}a" "v")",
                                   R"("SETNX" "{p}b" "v")",
                                   R"("SET" "{p}c" "v" "EX" "3" "NX")",
                                   R"("SET" "{p}c" "v" "KEEPTTL" "NX")",
                                   R"("HMSET" "{p}h" "x" "1")",
                                   R"("MULTI")",
                                   R"("HSETNX" "{p}h" "y" "2")",
                                   R"("HGET" "{p}h" "y")",
                                   R"("EXEC")",
                                   R"("DEL" "{p}a" "{p}b" "{p}c" "{p}h")"};
  for (auto& w : want) {
    // Each "{p}" is three characters long and is replaced by the real prefix until none is left;
    // the DEL line has four of them.
    for (size_t at; (at = w.find("{p}")) != std::string::npos;) w.replace(at, 3, p);
  }
  std::vector<std::string> seen;
  // Other tests use the same server: keep only lines of this client's keys and MULTI/EXEC around them.
  while (seen.size() < want.size()) {
    // A MONITOR line has a timestamp and a bracketed database and client address before the quoted
    // command, so the text after "] " is what gets compared.
    std::string line = mon.Next().str;
    auto q = line.find("] ");
    if (q == std::string::npos) continue;
    std::string cmd = line.substr(q + 2);
    if (cmd.find(p) != std::string::npos || cmd == R"("MULTI")" || cmd == R"("EXEC")") {
      // MULTI and EXEC carry no key to tell whose they are, so they count only where this test
      // expects them: eight commands precede MULTI and eleven precede EXEC. Adding or removing a
      // command above means changing both numbers.
      if ((cmd == R"("MULTI")" || cmd == R"("EXEC")") && seen.size() != 8 && seen.size() != 11) continue;
      seen.push_back(cmd);
    }
  }
  EXPECT_EQ(seen, want);
  release();
}

TEST(NewRedisDBLive, TypeSelectsTheDeployment) {
  auto cluster_addrs = Split(tabfill::testing::RequireStackValue("REDIS_CLUSTER_ADDRS"));
  std::string single = tabfill::testing::RequireStackValue("REDIS_ADDR");
  // The match ignores case, but the next loop shows that it is otherwise exact: "CLUSTERS" and "
  // CLUSTER" with its leading space select the single-node client.
  for (std::string type : {"cluster", "Cluster", "CLUSTER"}) {
    config::Redis cfg;
    cfg.Type = type;
    cfg.Addrs = cluster_addrs;
    auto [client, release, err] = Make(cfg);
    ASSERT_FALSE(err.has_value()) << type << ": " << err->Message();
    EXPECT_NE(dynamic_cast<RedisClusterClient*>(client.get()), nullptr) << type;
    release();
  }
  for (std::string type : {"", "CLUSTERS", " CLUSTER", "single"}) {
    config::Redis cfg;
    cfg.Type = type;
    cfg.Addrs = std::vector<std::string>{single};
    auto [client, release, err] = Make(cfg);
    ASSERT_FALSE(err.has_value()) << type << ": " << err->Message();
    EXPECT_NE(dynamic_cast<RedisClient*>(client.get()), nullptr) << type;
    release();
  }
  // The cluster client against a node without cluster support fails its ping.
  config::Redis wrong;
  wrong.Type = "cluster";
  wrong.Addrs = std::vector<std::string>{single};
  auto [client, release, err] = Make(wrong);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(client, nullptr);
  EXPECT_FALSE(release);
  EXPECT_EQ(err->Message(), "Redis客户端Ping错误: ERR This instance has cluster support disabled");
}

TEST(NewRedisDBLive, AddressesAndPasswords) {
  std::string single = tabfill::testing::RequireStackValue("REDIS_ADDR");
  std::string closed = fmt::format("127.0.0.1:{}", tabfill::testing::FreePort());
  auto ctx = Context::Background().WithTimeout(10s);
  {
    // Only the first address is contacted by the single-node client.
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{single, closed};
    auto [client, release, err] = Make(cfg);
    ASSERT_FALSE(err.has_value()) << err->Message();
    EXPECT_TRUE(client->Exists(ctx, {"x"}).has_value());
    release();
  }
  {
    config::Redis cfg;
    // The same two addresses in reverse order: the single-node client does not fall back to the
    // second, so the refused connection becomes the error.
    cfg.Addrs = std::vector<std::string>{closed, single};
    auto [client, release, err] = Make(cfg);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), fmt::format("Redis客户端Ping错误: dial tcp {}: Connection refused", closed));
    EXPECT_FALSE(release);
  }
  {
    // A cluster uses every seed: a dead first seed is skipped.
    config::Redis cfg = ClusterConfig();
    cfg.Addrs->insert(cfg.Addrs->begin(), closed);
    auto [client, release, err] = Make(cfg);
    ASSERT_FALSE(err.has_value()) << err->Message();
    // The three tags hash to different slots, so the seeds' map is really used. The count may be
    // anything from 0 up because other data can exist; -1 stands for a failed call.
    EXPECT_EQ(client->Exists(ctx, {"{a}", "{b}", "{c}"}).value_or(-1) >= 0, true);
    release();
  }
  std::string auth = tabfill::testing::RequireStackValue("REDIS_AUTH_ADDR");
  std::string pass = tabfill::testing::RequireStackValue("REDIS_AUTH_PASSWORD");
  struct Case {
    std::string password;
    std::string error_prefix;  // empty: success
  };
  for (const Case& c : std::vector<Case>{{pass, ""},
                                         {"", "Redis客户端Ping错误: NOAUTH Authentication required."},
                                         {"wrong", "Redis客户端Ping错误: WRONGPASS"}}) {
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{auth};
    cfg.Password = c.password;
    auto [client, release, err] = Make(cfg);
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(err.has_value()) << err->Message();
      std::string k = Prefix("auth") + "k";
      EXPECT_TRUE(client->Set(ctx, k, "v", 0ns).has_value());
      EXPECT_EQ(client->Del(ctx, {k}).value(), 1);
      ASSERT_TRUE(static_cast<bool>(release));
      release();
    } else {
      ASSERT_TRUE(err.has_value()) << c.password;
      // Only the start is compared, since the server's wording after WRONGPASS is not part of what
      // is tested.
      EXPECT_EQ(err->Message().substr(0, c.error_prefix.size()), c.error_prefix) << err->Message();
      EXPECT_EQ(client, nullptr);
      EXPECT_FALSE(release);
    }
  }
}

// Keeps log lines in memory. Write takes the lock because lines may come from several threads; the
// test reads them without it, after the calls that log have returned.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(NewRedisDBLive, ReleaseClosesAndLogsACloseFailure) {
  auto sink = std::make_shared<CaptureSink>();
  auto old = logger::GetOutput();
  logger::SetOutput(sink);
  auto [client, release, err] = Make(SingleConfig());
  ASSERT_FALSE(err.has_value());
  release();
  EXPECT_TRUE(sink->lines.empty());
  auto r = client->HGet(Context::Background(), "k", "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "redis: client is closed");
  release();  // closing twice fails, and the failure is only logged
  // The previous output is put back before the checks, so a failing assertion from here on cannot
  // leave the capture in place for later tests.
  logger::SetOutput(old);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("redis close error: redis: client is closed"), std::string::npos) << sink->lines[0];
}

TEST(RedisPool, WaitsForABusyConnectionUntilTheDeadline) {
  NodeOptions opt;
  opt.addr = tabfill::testing::RequireStackValue("REDIS_ADDR");
  opt.pool_size = 1;
  Pool pool(opt);
  // Takes the pool's only connection and keeps it, so the next Get has to wait.
  auto held = pool.Get(Context::Background());
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  auto waited = pool.Get(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(errors::Kind::kDeadlineExceeded));
  // 290ms instead of 300 leaves a little room for timer differences while still ruling out an
  // early return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(pool.open(), 1);

  // A waiter gets the connection as soon as it comes back.
  std::thread giver([&] {
    // The connection is handed back only once the main thread is counted as waiting; otherwise Get
    // might find it free and the wake-up would go untested.
    ASSERT_TRUE(tabfill::testing::Eventually([&] { return pool.waiting() == 1; }));
    // Moving the connection into a local returns it to the pool when the lambda ends.
    auto drop = std::move(*held);
  });
  auto later = pool.Get(Context::Background().WithTimeout(5s));
  giver.join();
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_TRUE((*later).reused());
  EXPECT_EQ(pool.open(), 1);
}

TEST(RedisPool, ACancelWakesAWaiterOnAFullPoolAtOnce) {
  NodeOptions opt;
  opt.addr = tabfill::testing::RequireStackValue("REDIS_ADDR");
  opt.pool_size = 1;
  opt.read_timeout = 60s;  // the pool's own limit (a minute and a second) is not what ends the wait
  Pool pool(opt);
  auto held = pool.Get(Context::Background());
  ASSERT_TRUE(held.has_value());
  for (bool with_deadline : {false, true}) {
    auto ctx = Context::Background().WithCancel();
    if (with_deadline) ctx = ctx.WithTimeout(30s);
    auto waiter = std::async(std::launch::async, [&] { return pool.Get(ctx); });
    ASSERT_TRUE(tabfill::testing::Eventually([&] { return pool.waiting() == 1; }));
    ctx.Cancel();
    // Ten seconds is far below both the 30-second deadline and the pool's own limit, so only the
    // cancel can have ended the wait.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << with_deadline;
    auto got = waiter.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "context canceled");
    EXPECT_TRUE(got.error().Is(errors::Kind::kCanceled));
    // The count must be back at 0, as the next round waits for it to reach 1 again.
    EXPECT_EQ(pool.waiting(), 0);
  }
  EXPECT_EQ(pool.open(), 1);
}

TEST(RedisPool, ReplacesAConnectionTheServerClosedWhileIdle) {
  NodeOptions opt;
  opt.addr = tabfill::testing::RequireStackValue("REDIS_ADDR");
  opt.pool_size = 1;
  Pool pool(opt);
  Args ping{"PING"};
  const Args* p = &ping;
  Args setname{"CLIENT", "SETNAME", fmt::format("idle{}", getpid())};
  const Args* sn = &setname;
  ASSERT_TRUE(pool.RoundTrip(Context::Background(), std::span<const Args* const>(&sn, 1)).has_value());
  Raw admin(opt.addr);
  // Kills just the pooled connection, found by its name.
  auto kill = [&] {
    auto list = admin.Cmd({"CLIENT", "LIST"}).str;
    std::string id;
    std::stringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.find(fmt::format("name=idle{}", getpid())) != std::string::npos) {
        // A CLIENT LIST line starts with "id=7 addr=...": skipping three characters and stopping
        // at the first space leaves "7".
        id = line.substr(3, line.find(' ') - 3);
      }
    }
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(admin.Cmd({"CLIENT", "KILL", "ID", id}).integer, 1);
    // The close reaches the pool's idle socket; the pool gives no sign of it to wait on.
    std::this_thread::sleep_for(50ms);
  };
  kill();
  auto r = pool.RoundTrip(Context::Background().WithTimeout(5s), std::span<const Args* const>(&p, 1));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)[0].str, "PONG");

  // A write larger than the socket buffer to a connection the server dropped fails with EPIPE (not a
  // SIGPIPE that would end the process) and is sent again on a new connection.
  ASSERT_TRUE(pool.RoundTrip(Context::Background(), std::span<const Args* const>(&sn, 1)).has_value());
  kill();
  std::string key = Prefix("idle") + "big";
  // 16 << 20 is 16777216 bytes. The STRLEN check below compares against the same number to show
  // that the resent value arrived whole.
  Args big{"SET", key, std::string(16 << 20, 'x')};
  const Args* b = &big;
  r = pool.RoundTrip(Context::Background().WithTimeout(10s), std::span<const Args* const>(&b, 1));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)[0].str, "OK");
  EXPECT_EQ(admin.Cmd({"STRLEN", key}).integer, 16 << 20);
  admin.Cmd({"DEL", key});
}

// MOVED and ASK while a slot migrates between two masters of the stack's cluster.
TEST(RedisClusterLive, FollowsAskAndMovedDuringSlotMigration) {
  auto cfg = ClusterConfig();
  auto [client, release, err] = Make(cfg);
  ASSERT_FALSE(err.has_value()) << err->Message();
  auto* cl = dynamic_cast<RedisClusterClient*>(client.get());
  ASSERT_NE(cl, nullptr);
  auto ctx = Context::Background().WithTimeout(30s);

  // In process 42 the tag is "{redisdb_it_mig_42}". All three keys share it and so share one slot,
  // which lets a single slot migration move them together.
  std::string tag = fmt::format("{{redisdb_it_mig_{}}}", getpid());
  std::string k1 = tag + "one", k2 = tag + "two", h = tag + "hash";
  uint16_t slot = KeySlot(k1);
  ASSERT_TRUE(cl->Reload(ctx).has_value());
  std::string src = cl->NodeForSlot(slot);
  ASSERT_FALSE(src.empty());
  std::string dst;
  for (const auto& a : *cfg.Addrs) {
    // Addresses are compared as text, so the configured addresses must be spelled as the cluster's
    // own map reports them.
    if (a != src) {
      dst = a;
      break;
    }
  }
  Raw rs(src), rd(dst);
  std::string src_id = rs.Cmd({"CLUSTER", "MYID"}).str, dst_id = rd.Cmd({"CLUSTER", "MYID"}).str;
  // A second client whose map is loaded now and stays old until a MOVED tells it otherwise.
  auto [other, release2, err2] = Make(cfg);
  ASSERT_FALSE(err2.has_value());
  auto* ocl = dynamic_cast<RedisClusterClient*>(other.get());
  ASSERT_TRUE(client->Set(ctx, k1, "v1", 0ns).has_value());
  ASSERT_TRUE(client->Set(ctx, k2, "v2", 0ns).has_value());
  ASSERT_TRUE(client->HSet(ctx, h, {"f", "hv"}).has_value());

  auto dst_hp = SplitHostPort(dst).value();
  std::string sslot = std::to_string(slot);
  // The target is set to importing first. Once the source is migrating it starts sending clients
  // there with ASK, and the target must already accept them.
  ASSERT_EQ(rd.Cmd({"CLUSTER", "SETSLOT", sslot, "IMPORTING", src_id}).str, "OK");
  ASSERT_EQ(rs.Cmd({"CLUSTER", "SETSLOT", sslot, "MIGRATING", dst_id}).str, "OK");
  auto finish = [&] {
    // Whatever happened, the slot ends up served by dst on every node.
    rs.Cmd({"MIGRATE", dst_hp.first, std::to_string(dst_hp.second), "", "0", "5000", "KEYS", k1, k2, h});
    for (const auto& a : *cfg.Addrs) Raw(a).Cmd({"CLUSTER", "SETSLOT", sslot, "NODE", dst_id});
  };
  auto mig = rs.Cmd({"MIGRATE", dst_hp.first, std::to_string(dst_hp.second), "", "0", "5000", "KEYS", k1});
  // The assertion below ends the test, so the migration is completed first; otherwise the shared
  // cluster would keep a half-moved slot.
  if (mig.str != "OK") finish();
  ASSERT_EQ(mig.str, "OK") << mig.str;

  // k1 now lives on dst only: src answers ASK, the client retries there with ASKING.
  EXPECT_EQ(rs.Cmd({"GET", k1}).str.substr(0, 4), "ASK ");
  EXPECT_EQ(client->Get(ctx, k1).value_or("<error>"), "v1");
  EXPECT_EQ(client->Get(ctx, k2).value_or("<error>"), "v2");  // still on src
  EXPECT_EQ(cl->NodeForSlot(slot), src);                      // ASK does not change the map
  auto tx = client->TxPipeline();
  auto g1 = tx->Get(k1);
  auto s1 = tx->Set(k1, "v1b", 0ns);
  auto txr = tx->Exec(ctx);
  EXPECT_TRUE(txr.err.has_value()) << txr.err.error().Message();
  // The Get was queued before the Set and must still see the old value, so the transaction kept
  // its order when it was carried out at dst.
  EXPECT_EQ(g1->result().value_or("<error>"), "v1");
  EXPECT_EQ(s1->result().value_or("<error>"), "OK");
  auto p = client->Pipeline();
  auto pg1 = p->Get(k1);
  // k1 is on dst and k2 still on src although both belong to one slot, so the redirect has to be
  // followed for each command, not for the whole batch.
  auto pg2 = p->Get(k2);
  p->Exec(ctx);
  EXPECT_EQ(pg1->result().value_or("<error>"), "v1b");
  EXPECT_EQ(pg2->result().value_or("<error>"), "v2");

  // Finish the migration: src now answers MOVED, the client refreshes its map.
  finish();
  EXPECT_EQ(rs.Cmd({"GET", k2}).str.substr(0, 6), "MOVED ");
  EXPECT_EQ(client->Get(ctx, k2).value_or("<error>"), "v2");
  // No Reload was called here: the MOVED answer alone changed the map, whereas ASK left it as it
  // was.
  EXPECT_EQ(cl->NodeForSlot(slot), dst);
  EXPECT_EQ(client->HGet(ctx, h, "f").value_or("<error>"), "hv");

  // The second client still has the old map: MOVED inside MULTI aborts it, the group is retried at dst.
  EXPECT_EQ(ocl->NodeForSlot(slot), src);
  auto otx = other->TxPipeline();
  auto oh = otx->HSetNX(h, "g", "new");
  auto og = otx->HGet(h, "f");
  auto otr = otx->Exec(ctx);
  EXPECT_TRUE(otr.err.has_value()) << otr.err.error().Message();
  // true means field g did not exist when the retry ran, so the aborted first attempt stored
  // nothing.
  EXPECT_TRUE(oh->result().value_or(false));
  EXPECT_EQ(og->result().value_or("<error>"), "hv");
  EXPECT_EQ(ocl->NodeForSlot(slot), dst);
  // The transaction added field g to the existing hash h, so there are still only three keys to
  // delete.
  EXPECT_EQ(client->Del(ctx, {k1, k2, h}).value_or(-1), 3);
  release2();
  release();
}

}  // namespace
}  // namespace service::redisdb
