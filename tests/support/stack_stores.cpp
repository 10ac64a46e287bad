/*
 * Connects tests to the stack's Redis and Mongo and gives each test names of its own, so that
 * tests sharing the servers do not meet in the same data. The connect functions report a failure
 * as text inside the returned client, and the fixtures assert on it in SetUp.
 */
#include "tests/support/stack_stores.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <vector>

#include "tests/support/stack_env.h"

namespace tabfill::testing {

namespace {

std::string Missing(const char* key) {
  return std::string("test stack value ") + key + " is missing (is the stack up?)";
}

}  // namespace

RedisClient ConnectStackRedis() {
  auto addr = StackValue("REDIS_ADDR");
  if (!addr) return {nullptr, nullptr, Missing("REDIS_ADDR")};
  service::config::Redis rc;
  rc.Addrs = std::vector<std::string>{*addr};
  auto r = service::redisdb::NewRedisDB(rc);
  if (!r) return {nullptr, nullptr, r.error().Message()};
  return {r->client, r->release, ""};
}

MongoClient ConnectStackMongo() {
  auto uri = StackValue("MONGO_URI");
  if (!uri) return {nullptr, nullptr, Missing("MONGO_URI")};
  service::config::Mongo mc;
  mc.Addr = *uri;
  auto m = service::mongodb::NewMongoDB(mc);
  if (!m) return {nullptr, nullptr, m.error().Message()};
  return {m->client, m->release, ""};
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  // The pid separates processes running at the same time and the counter separates calls within
  // one: prefix "p" in process 812 gives "p_812_0", then "p_812_1".
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

bool StoreApiToken(const service::Context& ctx, service::redisdb::Client& redis, const std::string& project,
                   const std::string& access_token) {
  service::Document token = {{"tokenType", "Bearer"}, {"accessToken", access_token}, {"expiresAt", 4102444800}};
  // Tests whether the command succeeded, not the number it returned, so overwriting a project's
  // existing token also yields true.
  return static_cast<bool>(
      redis.HSet(ctx, "authToken", {service::redisdb::Value(project), service::redisdb::Value(token.dump())}));
}

void StackProjectTest::SetUp() {
  project_ = UniqueName(prefix_);
  dir_ = BinaryDir() + "/e2e-" + project_;
  std::filesystem::create_directories(dir_);
  redis_ = ConnectStackRedis();
  ASSERT_TRUE(redis_) << redis_.Error();
  db_ = ConnectStackMongo();
  ASSERT_TRUE(db_) << db_.Error();
}

// GoogleTest runs this even after a fatal failure in SetUp, so db_ may not have been connected by
// then.
void StackProjectTest::TearDown() {
  redis_.Release();
  db_.Release();
  std::filesystem::remove_all(dir_);
}

void StackDatabaseTest::SetUp() {
  mongo_ = ConnectStackMongo();
  ASSERT_TRUE(mongo_) << mongo_.Error();
  std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  // Taking unsigned char keeps tolower defined for negative char values. A suite "JournalStore"
  // leads to a name starting "it_journalstore_".
  std::transform(suite.begin(), suite.end(), suite.begin(), [](unsigned char c) { return std::tolower(c); });
  db_ = UniqueName("it_" + suite);
  // Runs last because it may rely on mongo_ and db_; a failed assertion above returns before
  // reaching it.
  SetUpDatabase();
}

// Empties the listed collections, since an empty filter matches every document, and does nothing
// if the connection failed. The release comes last because the deletes need the client.
void StackDatabaseTest::Clean(std::initializer_list<const char*> collections) {
  if (!mongo_) return;
  for (const char* c : collections) {
    (void)service::mongodb::DeleteMany(ctx_, mongo_->Database(db_).Collection(c), service::Document::object());
  }
  mongo_.Release();
}

}  // namespace tabfill::testing
