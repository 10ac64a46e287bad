// A node that accepts connections and never answers: construction must give up after the timeouts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/redisdb/client.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;

class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) accepted_.push_back(c);  // held open, never read or written
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) close(c);
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t accepted() const { return accepted_.size(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(SilentNode, NewRedisDBFailsAfterTheReadTimeout) {
  SilentServer server;
  auto run = [&](std::string type) {
    return std::async(std::launch::async, [&server, type] {
      config::Redis cfg;
      cfg.Type = type;
      cfg.Addrs = std::vector<std::string>{server.addr()};
      auto start = std::chrono::steady_clock::now();
      auto res = NewRedisDB(cfg);
      return std::pair{std::move(res), std::chrono::steady_clock::now() - start};
    });
  };
  // Both deployments at once so the test waits for the timeout only once.
  auto single = run("");
  auto cluster = run("cluster");
  for (auto* f : {&single, &cluster}) {
    ASSERT_EQ(f->wait_for(60s), std::future_status::ready) << "NewRedisDB hangs on a silent node";
    auto [res, took] = f->get();
    ASSERT_TRUE(res.Err.has_value());
    EXPECT_EQ(res.Client, nullptr);
    ASSERT_TRUE(static_cast<bool>(res.Release));
    EXPECT_EQ(res.Err->Message(), "Redis客户端Ping错误: read tcp " + server.addr() + ": i/o timeout");
    EXPECT_GE(took, 9500ms);  // the 10-second read timeout, not an earlier give-up
    res.Release();
  }
  EXPECT_GE(server.accepted(), 2u);
}

TEST(SilentNode, CommandsGiveUpAtTheContextDeadline) {
  SilentServer server;
  NodeOptions node;
  node.addr = server.addr();
  Pool pool(node);
  Args get{"GET", "k"};
  const Args* p = &get;
  auto start = std::chrono::steady_clock::now();
  auto r = pool.RoundTrip(Context::Background().WithTimeout(300ms), std::span<const Args* const>(&p, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Kind::kDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool.open(), 0);  // the connection with an unread reply is not reused
}

}  // namespace
}  // namespace service::redisdb
