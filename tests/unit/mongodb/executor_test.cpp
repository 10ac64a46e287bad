// Deadline commands run on a bounded set of worker threads that end when idle; a server that
// accepts connections and never answers cannot make the process grow threads without end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/run.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using service::mongodb::detail::Executor;

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

using tabfill::testing::Eventually;

TEST(DeadlineExecutor, CapsWorkersRunsEveryJobAndLetsIdleOnesGo) {
  Executor ex(4, 200ms);
  std::atomic<bool> open{false};
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 40; i++) {
    ex.Submit([&] {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      Eventually([&] { return open.load(); }, 10s);
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 4; }));
  // A fifth worker, were the cap broken, would start within this pause; there is no state to wait for.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ex.Threads(), 4u);
  EXPECT_EQ(running.load(), 4);
  open = true;
  ASSERT_TRUE(Eventually([&] { return finished.load() == 40; }));
  EXPECT_EQ(peak.load(), 4);
  // Idle workers end; a later job starts one again.
  ASSERT_TRUE(Eventually([&] { return ex.Threads() == 0; }));
  ex.Submit([&] { ++finished; });
  ASSERT_TRUE(Eventually([&] { return finished.load() == 41; }));
}

// A listener that never accepts: the kernel completes the connections, nobody answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DeadlineExecutor, StalledServerDoesNotGrowThreads) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  mongoc_init();
  std::string uri = fmt::format(
      "mongodb://127.0.0.1:{}/?connectTimeoutMS=1500&serverSelectionTimeoutMS=1500&maxPoolSize=500", server.port());
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  ASSERT_NE(u, nullptr) << err.message;
  auto state = std::make_shared<service::mongodb::Client::State>();
  state->pool = mongoc_client_pool_new(u);
  mongoc_uri_destroy(u);
  ASSERT_NE(state->pool, nullptr);
  auto client = std::make_shared<service::mongodb::Client>(state);
  auto coll = client->Database("db").Collection("c");

  size_t before = ProcessThreads();
  constexpr int kCallers = 8, kCalls = 25;
  std::atomic<size_t> most{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      size_t n = ProcessThreads();
      for (size_t m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(2ms);  // the sampling period
    }
  });
  std::atomic<int> deadline_errors{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; i++) {
        auto ctx = service::Context::Background().WithTimeout(20ms);
        service::Document out;
        auto st = service::mongodb::FindByID(ctx, coll, out, "x");
        if (!st && st.error().Is(service::errors::Kind::kDeadlineExceeded)) deadline_errors++;
      }
    });
  }
  for (auto& c : callers) c.join();
  sampling = false;
  sampler.join();
  EXPECT_EQ(deadline_errors.load(), kCallers * kCalls);
  // The callers, the sampler, the driver's monitor threads and at most the capped workers.
  EXPECT_LE(most.load(), before + kCallers + 1 + 4 + service::mongodb::detail::kMaxDeadlineThreads)
      << "threads before: " << before;
  client->Disconnect();
  // Commands left to the workers let go of the pool once the driver gives up on the server.
  EXPECT_TRUE(Eventually([&] { return state.use_count() == 1; }, 10000ms));
}

}  // namespace
