/*
 * Checks the parts of the Redis client that need no server: encoding arguments, building commands,
 * reading replies and making cluster decisions. Values become text as a command's Args are built,
 * so an unsupported kind fails the building itself. Replies made by small helpers go through the
 * reply readers and UnwrapTx, which keep nil, errors and data apart. The cluster tests cover key
 * slots, which errors and commands allow a second send, and when the pool of an absent node is
 * closed.
 */
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_cluster.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;

TEST(RedisValue, EncodesEachKindOfArgument) {
  Time t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 13h + 4min + 5s + 120ns;
  struct Case {
    Value v;
    std::string want;
  };
  // The string with a null byte is built with an explicit length of 3, since a plain literal would
  // end at the null. In the time case, 120 ns is 0.000000120 s and the trailing zero is dropped,
  // while a time of whole seconds has no fraction at all.
  std::vector<Case> cases = {
      {Value("text"), "text"},
      {Value(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {Value(std::string_view("")), ""},
      {Value(-42), "-42"},
      {Value(int64_t{std::numeric_limits<int64_t>::min()}), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(3.0f), "3"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(t), "2024-03-09T13:04:05.00000012Z"},
      {Value(std::chrono::sys_seconds(std::chrono::sys_days{std::chrono::year{1970} / 1 / 2})), "1970-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = c.v.Encode();
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// Floating-point arguments are written in plain decimal, the shortest that reads back the same
// value, whatever their magnitude.
TEST(RedisValue, FloatsInPlainDecimal) {
  struct Case {
    double d;
    std::string want;
  };
  // The digits are the shortest that name the double, and zeros fill the rest. The largest double
  // has 17 digits and 292 zeros, 309 places before the point; 5e-324 needs 323 zeros after the
  // point before its 5.
  const Case cases[] = {
      {1e6, "1000000"},
      {1e-7, "0.0000001"},
      {-2.5e-7, "-0.00000025"},
      {1e21, "1000000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.25e-10, "0.000000000125"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {12.5, "12.5"},
      {1234.5678, "1234.5678"},
  };
  for (const auto& c : cases) {
    auto got = Value(c.d).Encode();
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->find_first_of("eE"), std::string::npos) << *got;
    // Starts at 1, a value no case uses, because from_chars leaves it alone on failure; starting
    // at 0 would let a failed read pass for the zero cases.
    double back = 1;
    auto [end, ec] = std::from_chars(got->data(), got->data() + got->size(), back);
    EXPECT_TRUE(ec == std::errc() && end == got->data() + got->size()) << *got;
    // Since -0.0 == 0.0, this comparison can't see a lost sign; the text comparison above does
    // that.
    EXPECT_EQ(back, c.d) << *got;
  }
  // the same text reaches the command
  auto set = cmd::Set("k", Value(1e-7), std::chrono::nanoseconds(0));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (Args{"SET", "k", "0.0000001"}));
}

TEST(RedisValue, RejectsKindsThatCannotBeSent) {
  EXPECT_FALSE(Value(Document::object()).Encode().has_value());
  EXPECT_FALSE(Value(Document::parse("[1,2]")).Encode().has_value());
  EXPECT_FALSE(Value(StringMap{{"a", "b"}}).Encode().has_value());

  // The whole command fails before anything could be sent.
  auto set = cmd::Set("k", Value(Document{{"a", 1}}), 0ns);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "redis: can't marshal a document (unsupported argument type)");
  EXPECT_FALSE(cmd::HSet("HSET", "k", {"f", Value(Document::array())}).has_value());
  EXPECT_FALSE(cmd::HSet("HSET", "k", {"f", Value(StringMap{{"a", "b"}})}).has_value());
  // The map itself is an accepted argument, so the values inside it have to be checked one by one
  // as well.
  EXPECT_FALSE(cmd::HSet("HMSET", "k", {Value(ValueMap{{"f", Value(Document::object())}})}).has_value());
  // A default-made Document is refused like an object or array, not sent as empty text.
  EXPECT_FALSE(cmd::HSetNX("k", "f", Value(Document())).has_value());
  EXPECT_FALSE(cmd::SetNX("k", Value(Document()), 1s).has_value());
}

TEST(RedisCommands, SetAndSetNXExpirationShapes) {
  struct Case {
    std::chrono::nanoseconds exp;
    Args set, setnx;
  };
  // Whole seconds use EX; anything finer uses PX, so 1500ms gives PX 1500. A part of a millisecond
  // is raised to 1, as 300us shows, because Redis refuses an expiry of 0. Exactly -1ns means
  // KEEPTTL, and the other negative values count as no expiry. SETNX takes no options, so SetNX
  // uses it only when there are none to send and otherwise sends SET with NX at the end.
  std::vector<Case> cases = {
      {0ns, {"SET", "k", "v"}, {"SETNX", "k", "v"}},
      {2s, {"SET", "k", "v", "EX", "2"}, {"SET", "k", "v", "EX", "2", "NX"}},
      {1500ms, {"SET", "k", "v", "PX", "1500"}, {"SET", "k", "v", "PX", "1500", "NX"}},
      {500ms, {"SET", "k", "v", "PX", "500"}, {"SET", "k", "v", "PX", "500", "NX"}},
      {300us, {"SET", "k", "v", "PX", "1"}, {"SET", "k", "v", "PX", "1", "NX"}},
      {-1ns, {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL", "NX"}},
      {-2ns, {"SET", "k", "v"}, {"SETNX", "k", "v"}},
      {-5s, {"SET", "k", "v"}, {"SETNX", "k", "v"}},
  };
  for (const auto& c : cases) {
    auto s = cmd::Set("k", "v", c.exp);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.set) << c.exp.count();
    auto n = cmd::SetNX("k", "v", c.exp);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.setnx) << c.exp.count();
  }
}

TEST(RedisCommands, HashSetTakesPairsOrOneMap) {
  auto pairs = cmd::HSet("HSET", "h", {"a", 1, "b", true, "c", 2.5});
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(*pairs, (Args{"HSET", "h", "a", "1", "b", "1", "c", "2.5"}));

  auto smap = cmd::HSet("HMSET", "h", {StringMap{{"y", "2"}, {"x", "1"}}});
  ASSERT_TRUE(smap.has_value());
  // Fields come out in key order, though y is listed first, so the expected Args can be fixed.
  EXPECT_EQ(*smap, (Args{"HMSET", "h", "x", "1", "y", "2"}));

  auto vmap = cmd::HSet("HSET", "h", {ValueMap{{"n", 7}, {"f", false}, {"s", "t"}}});
  ASSERT_TRUE(vmap.has_value());
  EXPECT_EQ(*vmap, (Args{"HSET", "h", "f", "0", "n", "7", "s", "t"}));

  EXPECT_EQ(cmd::KeysCommand("DEL", std::vector<std::string>{"a", "b"}), (Args{"DEL", "a", "b"}));
  EXPECT_EQ(cmd::HMGet("h", {"a", "b"}), (Args{"HMGET", "h", "a", "b"}));
  EXPECT_EQ(*cmd::HSetNX("h", "f", 3u), (Args{"HSETNX", "h", "f", "3"}));
}

Reply Str(std::string s) {
  Reply r;
  r.type = Reply::Type::kString;
  r.str = std::move(s);
  return r;
}
// Relies on a default-made Reply being nil.
Reply Nil() { return Reply{}; }
Reply Arr(std::vector<Reply> e) {
  Reply r;
  r.type = Reply::Type::kArray;
  r.elements = std::move(e);
  return r;
}
Reply Err(std::string s) {
  Reply r;
  r.type = Reply::Type::kError;
  r.str = std::move(s);
  return r;
}

TEST(RedisReplies, AbsenceIsTheNilErrorAndNothingElse) {
  auto s = reply::String(Nil());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(errors::Kind::kRedisNil));
  EXPECT_EQ(s.error().Message(), "redis: nil");

  auto wrong = reply::String(Err("WRONGTYPE Operation against a key holding the wrong kind of value"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().Is(errors::Kind::kRedisNil));

  auto empty = reply::Map(Arr({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A nil element becomes nullopt and keeps its place, so results still line up with the requested
  // fields; an empty string stays a value.
  auto m = reply::Strings(Arr({Str("a"), Nil(), Str("")}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (OptionalStrings{"a", std::nullopt, ""}));

  // SET with NX answers nil when the key already exists, so here nil is the plain answer false and
  // not an error.
  auto notset = reply::SetNXBool(Nil());
  ASSERT_TRUE(notset.has_value());
  EXPECT_FALSE(*notset);
}

TEST(RedisTransactions, UnwrapsExecOrAbort) {
  Reply ok;
  ok.type = Reply::Type::kStatus;
  ok.str = "OK";
  Reply queued = ok;
  queued.str = "QUEUED";
  Reply one;
  one.type = Reply::Type::kInteger;
  one.integer = 1;

  // The replies are one OK for MULTI, one QUEUED for each of the 2 commands, then the EXEC array.
  // Its elements become the results, and a command that failed while running keeps its error in
  // its own place.
  auto done = UnwrapTx({ok, queued, queued, Arr({one, Err("WRONGTYPE x")})}, 2, false);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].integer, 1);
  EXPECT_EQ(done[1].str, "WRONGTYPE x");

  auto aborted =
      UnwrapTx({ok, ok, queued, Err("MOVED 1 127.0.0.1:7000"), Err("EXECABORT Transaction discarded")}, 2, true);
  ASSERT_EQ(aborted.size(), 2u);
  EXPECT_EQ(aborted[0].str, "EXECABORT Transaction discarded");
  EXPECT_EQ(aborted[1].str, "MOVED 1 127.0.0.1:7000");
}

TEST(RedisCluster, KeySlotsFollowHashTags) {
  struct Case {
    std::string key;
    uint16_t slot;
  };
  // Reference values: CRC16/XMODEM of "123456789" is 0x31C3; "foo" is in slot 12182.
  std::vector<Case> cases = {
      {"123456789", 0x31C3 & 16383}, {"foo", 12182}, {"{foo}.bar", 12182}, {"x{foo}y{bar}", 12182}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  // An empty tag or an unclosed brace hashes the whole key.
  EXPECT_EQ(KeySlot("a{}b"), Crc16("a{}b") & 16383);
  EXPECT_EQ(KeySlot("a{b"), Crc16("a{b") & 16383);
  // The tag runs from the first opening brace to the first closing brace after it, so the second
  // opening brace is part of the hashed text.
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), Crc16("{bar") & 16383);

  // Groups are ordered by the first key seen for each slot, and keys keep their input order within
  // a group, so the results can be checked by index.
  auto groups = GroupKeysBySlot(std::vector<std::string>{"{a}1", "{b}1", "{a}2", "{b}2", "{c}"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"{a}1", "{a}2"}));
  EXPECT_EQ(groups[1], (std::vector<std::string>{"{b}1", "{b}2"}));
  EXPECT_EQ(groups[2], (std::vector<std::string>{"{c}"}));
}

// Which failures may be sent again: replies refused for the cluster's state (never run), and commands
// that only read (running them twice changes nothing).
TEST(RedisCluster, WhatIsSafeToSendAgain) {
  for (std::string_view e :
       {"CLUSTERDOWN The cluster is down", "CLUSTERDOWN Hash slot not served",
        "MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
        "LOADING Redis is loading the dataset in memory", "READONLY You can't write against a read only replica."}) {
    EXPECT_TRUE(IsClusterStateError(e)) << e;
  }
  // CLUSTERDOWNX shows that the whole first word must match, not just its beginning. MOVED and ASK
  // are not counted as state errors.
  for (std::string_view e : {"ERR unknown command", "MOVED 1 127.0.0.1:7000", "ASK 1 127.0.0.1:7000", "CLUSTERDOWNX",
                             "WRONGTYPE Operation against a key holding the wrong kind of value",
                             "EXECABORT Transaction discarded because of previous errors.", ""}) {
    EXPECT_FALSE(IsClusterStateError(e)) << e;
  }
  // The lowercase hget shows that the case of the name doesn't matter. MULTI and EXEC count as
  // reading only, so the writes in a transaction have to be judged by their own commands.
  for (const Args& a : std::vector<Args>{{"GET", "k"},
                                         {"hget", "k", "f"},
                                         {"HMGET", "k", "a", "b"},
                                         {"HGETALL", "k"},
                                         {"EXISTS", "a", "b"},
                                         {"CLUSTER", "SLOTS"},
                                         {"MULTI"},
                                         {"EXEC"}}) {
    EXPECT_TRUE(ReadOnly(a)) << a[0];
  }
  // CLUSTER is judged by its subcommand: SLOTS reads, while FAILOVER or no subcommand is refused.
  // Empty Args are refused too.
  for (const Args& a : std::vector<Args>{{"SET", "k", "v"},
                                         {"SETNX", "k", "v"},
                                         {"HSET", "k", "f", "v"},
                                         {"HSETNX", "k", "f", "v"},
                                         {"HMSET", "k", "f", "v"},
                                         {"DEL", "k"},
                                         {"HDEL", "k", "f"},
                                         {"CLUSTER", "FAILOVER"},
                                         {"CLUSTER"},
                                         {}}) {
    EXPECT_FALSE(ReadOnly(a)) << (a.empty() ? "(empty)" : a[0]);
  }
}

// Node X over a run of slot-map refreshes, one letter each: M named as a master, R as a replica (both
// give it a pool), - absent (its pool, if any, kept), + absent but given a pool again (after MOVED or
// ASK). `closed` marks with x the refreshes after which X's pool is to be closed. Node "a" is always a
// master and never closed.
TEST(RedisCluster, PoolsOfNodesAbsentThreeRefreshesInARowAreClosed) {
  struct Case {
    std::string name;
    bool seed;
    std::string run;
    std::string closed;
  };
  // A + counts as absent, since only being named in the map resets the count: "+++" closes at the
  // third refresh. In "M--M---" the count goes 1, 2, back to 0, then 1, 2, 3, so the close falls
  // on the seventh. After a close the count also starts over, so "M---++-" closes at the fourth
  // and again at the seventh.
  const Case cases[] = {
      {"named throughout", false, "MMMMM", "....."},
      {"absent for one refresh", false, "M-MMM", "....."},
      {"absent for two", false, "M--MM", "....."},
      {"absent for three", false, "M---", "...x"},
      {"gone for good: closed once", false, "M------", "...x..."},
      {"back after two: the count starts over", false, "M--M---", "......x"},
      {"back as a replica after two", false, "M--R---", "......x"},
      {"replica throughout", false, "RRRRRR", "......"},
      {"master turned replica by a failover", false, "MMRRRRR", "......."},
      {"seed absent", true, "M------", "......."},
      {"seed never in the map", true, "+++++", "....."},
      {"seen only through redirects", false, "+++", "..x"},
      {"pool made again after its close", false, "M---++-", "...x..x"},
  };
  const std::string x = "127.0.0.1:7001";
  for (const auto& c : cases) {
    ASSERT_EQ(c.run.size(), c.closed.size()) << c.name;
    // Addresses given here are the seeds, which are never closed however long they are absent; x
    // is among them only in the seed cases.
    AbsentNodes absent(c.seed ? std::vector<std::string>{"127.0.0.1:7009", x}
                              : std::vector<std::string>{"127.0.0.1:7009"});
    // Stands in for the client's own record of whether X has a pool.
    bool pooled = false;
    for (size_t i = 0; i < c.run.size(); ++i) {
      char step = c.run[i];
      std::vector<std::string> masters = {"a"}, replicas;
      if (step == 'M') masters.push_back(x);
      if (step == 'R') replicas.push_back(x);
      // Must come before with_pool is built, so that a pool made in this step is already listed
      // when Next runs.
      if (step != '-') pooled = true;
      std::vector<std::string> with_pool = {"a"};
      if (pooled) with_pool.push_back(x);
      auto closed = absent.Next(with_pool, masters, replicas);
      std::vector<std::string> want;
      if (c.closed[i] == 'x') want.push_back(x);
      // Compares the whole list, so closing "a" by mistake would fail here too.
      EXPECT_EQ(closed, want) << c.name << ", refresh " << i + 1;
      // The client would drop the pool now; X stays out of with_pool until a later step gives it a
      // pool again.
      if (!closed.empty()) pooled = false;
    }
  }
}

// A command that reaches a pool closed under it (its node left the map) fails before sending
// anything, and says so: the cluster client then sends it to the slot's owner.
TEST(RedisCluster, AClosedPoolFailsBeforeSending) {
  NodeOptions node;
  node.addr = "127.0.0.1:1";
  Pool pool(node);
  ASSERT_TRUE(pool.Close().has_value());
  Args get{"GET", "k"};
  // RoundTrip takes a span of pointers, so this single pointer serves as an array of one; it and
  // get must outlive the call.
  const Args* cmd = &get;
  RoundTripInfo info;
  auto r = pool.RoundTrip(Context::Background(), std::span<const Args* const>(&cmd, 1), &info);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(info.pool_closed);
  // With nothing sent, even a write could go to another node without running twice.
  EXPECT_FALSE(info.maybe_sent);
  EXPECT_FALSE(info.node_failed);
}

TEST(NewRedisDB, EmptyAddressesAreAConfigurationError) {
  config::Redis cfg;
  for (auto addrs : {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>({})}) {
    cfg.Addrs = addrs;
    auto made = NewRedisDB(cfg);
    ASSERT_FALSE(made.has_value());
    // The text is compared in full, so a change to the message has to be made here as well.
    EXPECT_EQ(made.error().Message(), "Redis客户端配置错误: Addrs为空");
  }
}

}  // namespace
}  // namespace service::redisdb
