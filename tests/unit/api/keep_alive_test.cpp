// Connections of the API client: a new one per request by default, one kept per thread with KeepAlive.
// The server is a small loopback HTTP/1.1 responder that counts the connections it accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/api/api.h"
#include "tests/support/fakes/redis_fake.h"

namespace {

using namespace service::api;

// Compares how many connections a hand-written loopback server accepted with how many requests it
// answered, which shows whether the client reused a connection. One thread accepts and starts a
// further thread for each connection, which answers until the peer closes, the server stops or, if
// so set up, one answer is sent. These loops poll for at most 20 ms at a time so that they notice
// the stop flag. Tests read the counters once their sending has finished.
class CountingServer {
 public:
  // close_each: answer with "Connection: close" and hang up after every response.
  explicit CountingServer(bool close_each = false) : close_each_(close_each) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the system picks a free one and getsockname()
    // reads it back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingServer() {
    stop_ = true;
    // The acceptor is joined first because it adds to `connections_`, which must not grow while
    // the next line walks it.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  int Requests() const { return requests_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Polling with a time limit keeps the thread from blocking in accept(), where it would not
      // see `stop_`.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // A request may arrive in pieces, or several in one read, so bytes are collected and the
      // loop below takes out each complete request.
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        size_t body = 0;
        if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < head_end) {
          // 16 is the length of "Content-Length: ". The name is matched exactly as spelled, and a
          // head without it counts as having no body.
          body = std::stoul(in.substr(cl + 16));
        }
        // The 4 covers the blank line that ends the head. With the head ending at 100 and a body
        // of 7, 111 bytes must be there before the request counts.
        if (in.size() < head_end + 4 + body) break;
        in.erase(0, head_end + 4 + body);
        // Counted before the answer is written, so a client that has its answer finds its request
        // in the count.
        ++requests_;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n";
        answer += close_each_ ? "Connection: close\r\n\r\n{}" : "\r\n{}";
        (void)::write(fd, answer.data(), answer.size());
        if (close_each_) {
          ::close(fd);
          return;
        }
      }
    }
    ::close(fd);
  }

  bool close_each_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only until it is joined
};

std::shared_ptr<Client> ClientFor(const CountingServer& server, bool keep_alive) {
  auto redis = std::make_shared<tabfill::testing::FakeRedis>();
  redis->HSetText("authToken", "p", R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":"t"})");
  Config cfg{"http", server.Addr(), 5};
  cfg.KeepAlive = keep_alive;
  return NewClient(redis, cfg);
}

void Save(Client& client, int times) {
  for (int i = 0; i < times; ++i) {
    // A new header each time, because SaveExt writes into the one it is given.
    Header h{{"x-request-project", "p"}};
    service::Document answer;
    auto st =
        client.SaveExt(service::Context::Background(), h, "orders", Body(service::Document{{"n", i}}), Out(&answer));
    ASSERT_TRUE(st) << st.error().Message();
  }
}

TEST(KeepAlive, OneConnectionPerRequestOrOneKeptPerThread) {
  // Without KeepAlive the expected connections are threads times requests, 2 × 2 = 4 in the last
  // case. With it they equal the threads, however many requests each sends.
  const struct {
    bool keep_alive;
    int threads, per_thread, connections;
  } cases[] = {{false, 1, 3, 3}, {true, 1, 3, 1}, {true, 2, 3, 2}, {false, 2, 2, 4}};
  for (const auto& c : cases) {
    CountingServer server;
    auto client = ClientFor(server, c.keep_alive);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) threads.emplace_back([&] { Save(*client, c.per_thread); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(server.Requests(), c.threads * c.per_thread) << "keep_alive " << c.keep_alive;
    EXPECT_EQ(server.Accepted(), c.connections) << "keep_alive " << c.keep_alive << ", threads " << c.threads;
  }
}

TEST(KeepAlive, AServerThatHangsUpAfterEachAnswerStillGetsEveryRequest) {
  // The client wants to keep its connection but the server closes it every time, so each of the
  // four requests needs a new one and none may be lost.
  CountingServer server(/*close_each=*/true);
  auto client = ClientFor(server, true);
  Save(*client, 4);
  EXPECT_EQ(server.Requests(), 4);
  EXPECT_EQ(server.Accepted(), 4);
}

TEST(KeepAlive, ClientsOnOneThreadDoNotShareConnections) {
  CountingServer a, b;
  auto to_a = ClientFor(a, true);
  auto to_b = ClientFor(b, true);
  // Alternating matters: if the thread kept one connection for both clients, each switch would
  // force a reconnect and the servers would count more than one.
  for (int i = 0; i < 3; ++i) {
    Save(*to_a, 1);
    Save(*to_b, 1);
  }
  EXPECT_EQ(a.Accepted(), 1);
  EXPECT_EQ(b.Accepted(), 1);
  EXPECT_EQ(a.Requests(), 3);
  EXPECT_EQ(b.Requests(), 3);
}

}  // namespace
