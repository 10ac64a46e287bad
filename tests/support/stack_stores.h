#pragma once
// Clients of the test stack's stores (Redis at REDIS_ADDR, the document store at MONGO_URI) for tests
// and benchmarks, and a fixture for tests that run against a project of their own.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"

namespace tabfill::testing {

// The job type the service works on in its default configuration.
inline constexpr const char* kJobType = "tabfillTableRecord";

// A store client and its release, run once on Release() or when the holder goes. Empty when the
// connection failed; Error() says why.
template <class Client>
class StoreClient {
 public:
  StoreClient() = default;
  StoreClient(std::shared_ptr<Client> client, std::function<void()> release, std::string error)
      : client_(std::move(client)), release_(std::move(release)), error_(std::move(error)) {}
  StoreClient(StoreClient&& o) noexcept
      : client_(std::move(o.client_)), release_(std::exchange(o.release_, nullptr)), error_(std::move(o.error_)) {}
  StoreClient& operator=(StoreClient&& o) noexcept {
    if (this != &o) {
      Release();
      client_ = std::move(o.client_);
      release_ = std::exchange(o.release_, nullptr);
      error_ = std::move(o.error_);
    }
    return *this;
  }
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;
  ~StoreClient() { Release(); }

  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  explicit operator bool() const { return client_ != nullptr; }
  Client* operator->() const { return client_.get(); }
  const std::shared_ptr<Client>& Get() const { return client_; }
  const std::string& Error() const { return error_; }

 private:
  std::shared_ptr<Client> client_;
  std::function<void()> release_;
  std::string error_;
};

using RedisClient = StoreClient<service::redisdb::Client>;
using MongoClient = StoreClient<service::mongodb::Client>;

// Connected to the stack's Redis or document store; empty, with the reason, when the stack has no
// address for it or the connection fails.
RedisClient ConnectStackRedis();
MongoClient ConnectStackMongo();

// `prefix` joined with this process's id and a counter: a name no other test run uses.
std::string UniqueName(const std::string& prefix);

// Stores `access_token` as the project's API token in Redis ("authToken"), valid until 2100.
bool StoreApiToken(const service::Context& ctx, service::redisdb::Client& redis, const std::string& project,
                   const std::string& access_token);

// A test with a project of its own: a unique project name, a scratch directory in the build tree
// (removed afterwards) and clients of the stack's Redis and document store.
class StackProjectTest : public ::testing::Test {
 protected:
  explicit StackProjectTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  service::Context ctx_ = service::Context::Background().WithTimeout(std::chrono::seconds(60));
  std::string project_, dir_;
  RedisClient redis_;
  MongoClient db_;

 private:
  std::string prefix_;
};

// A test on a database of its own in the stack's document store, named after the test suite:
// it_<suite in lower case>_<pid>_<n>.
class StackDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs at the end of SetUp once the client is connected: the test's own set-up.
  virtual void SetUpDatabase() {}
  // Empties the named collections of the test's database, then releases the client.
  void Clean(std::initializer_list<const char*> collections);

  service::Context ctx_ = service::Context::Background();
  MongoClient mongo_;
  std::string db_;
};

}  // namespace tabfill::testing
