/*
 * Checks that NewHex gives 24 lowercase hex digits made of Unix seconds (8), process bytes (10)
 * and a counter (6), and that ToHex and IsHex agree with that form. The layout test cuts the
 * fields out of two ids made in a row, between two clock readings, and the thread test gathers ids
 * from several threads to look for duplicates.
 */
#include "service/util/objectid/objectid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace service::objectid {
namespace {

uint32_t Field(const std::string& hex, size_t from, size_t len) {
  return static_cast<uint32_t>(std::stoul(hex.substr(from, len), nullptr, 16));
}

TEST(ObjectId, LayoutTimeRandomAndCounter) {
  auto before = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string a = NewHex();
  std::string b = NewHex();
  auto after = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_TRUE(IsHex(id));
    uint32_t secs = Field(id, 0, 8);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
  }
  // the 5 process bytes stay the same; the counter goes up by one (modulo 2^24)
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
  // The mask covers the wrap: ffffff + 1 is 0x1000000, which becomes 0. Nothing else may call
  // NewHex between a and b.
  EXPECT_EQ((Field(a, 18, 6) + 1) & 0xFFFFFF, Field(b, 18, 6));
}

TEST(ObjectId, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // Each thread appends only to its own got[t], and the outer vector is never resized, so no
      // lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewHex());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ObjectId, HexHelpers) {
  Bytes id{0x5f, 0x00, 0x0a, 0xff, 1, 2, 3, 4, 5, 0xab, 0xcd, 0xef};
  EXPECT_EQ(ToHex(id), "5f000aff0102030405abcdef");
  EXPECT_TRUE(IsHex("5F000AFF0102030405ABCDEF"));
  EXPECT_FALSE(IsHex("5f000aff0102030405abcde"));
  EXPECT_FALSE(IsHex("5f000aff0102030405abcdeg"));
}

}  // namespace
}  // namespace service::objectid
