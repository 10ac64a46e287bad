// Nodes that misbehave on purpose: one that accepts connections and never answers (construction must
// give up after the timeouts), and one that drops connections at chosen points (what is sent again).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/config/config.h"
#include "service/init/redisdb/client.h"
#include "tests/support/wait.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;

// A socket listening on a free port of 127.0.0.1; the port goes to *port.
int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class SilentServer {
 public:
  SilentServer() {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          int c = accept(fd_, nullptr, nullptr);
          std::lock_guard lock(mu_);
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
  size_t accepted() const {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  // Accepted connections the client has not closed yet.
  size_t open() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (int c : accepted_) {
      // What the client sent is read past first: end of stream (0) means the client closed it.
      char b[256];
      ssize_t got;
      while ((got = recv(c, b, sizeof b, MSG_DONTWAIT)) > 0) {
      }
      if (got != 0) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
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
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "Redis客户端Ping错误: read tcp " + server.addr() + ": i/o timeout");
    EXPECT_GE(took, 9500ms);  // the 10-second read timeout, not an earlier give-up
  }
  EXPECT_GE(server.accepted(), 2u);
  // The failed constructors closed what they opened: every connection is closed from the client's side.
  EXPECT_TRUE(tabfill::testing::Eventually([&] { return server.open() == 0; }, 5s))
      << server.open() << " of " << server.accepted() << " connections open";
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

// Answers "+OK" to every command, except where the script says to close the connection: right after
// reading a command (without answering it), or right after answering it. Records what it received.
class ScriptedServer {
 public:
  enum class Act { kReply, kCloseWithoutReply, kReplyThenClose };
  using Script = std::function<Act(int conn, int nth, const std::string& name)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // "connection index:command name" for every command received, in order.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  struct Client {
    int fd;
    int index;
    int nth = 0;
    std::string buf;
  };

  // Takes one complete command (a RESP array of bulk strings) off the buffer; empty when incomplete.
  static std::vector<std::string> TakeCommand(std::string& buf) {
    size_t at = 0;
    auto line = [&](std::string& out) {
      auto end = buf.find("\r\n", at);
      if (end == std::string::npos) return false;
      out = buf.substr(at, end - at);
      at = end + 2;
      return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return {};
    int n = std::stoi(head.substr(1));
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
      std::string len;
      if (!line(len)) return {};
      size_t l = std::stoul(len.substr(1));
      if (buf.size() < at + l + 2) return {};
      args.push_back(buf.substr(at, l));
      at += l + 2;
    }
    buf.erase(0, at);
    return args;
  }

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(Client{c, next_index_++, 0, {}});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Client& c = conns_[i - 1];
        char tmp[4096];
        ssize_t n = read(c.fd, tmp, sizeof tmp);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buf.append(tmp, n);
        for (auto args = TakeCommand(c.buf); !args.empty() && c.fd >= 0; args = TakeCommand(c.buf)) {
          {
            std::lock_guard lk(mu_);
            seen_.push_back(std::to_string(c.index) + ":" + args[0]);
          }
          Act act = script_(c.index, c.nth++, args[0]);
          if (act != Act::kCloseWithoutReply) (void)!write(c.fd, "+OK\r\n", 5);
          if (act != Act::kReply) {
            close(c.fd);
            c.fd = -1;
          }
        }
      }
      std::erase_if(conns_, [](const Client& c) { return c.fd < 0; });
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  int next_index_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Client> conns_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// A pooled connection dies after the command went out: a read is sent again on a new connection, a
// write is not (it may have run; sending it again could apply it twice). A connection the server
// closed while idle is never written to, so a write then goes out once, on a new connection.
TEST(DroppingNode, OnlyWhatCannotHaveRunOrOnlyReadsIsSentAgain) {
  using Act = ScriptedServer::Act;
  struct Case {
    std::string name;
    Args cmd;
    Act after_ping;  // what connection 0 does once PING was answered, on the next command
    bool succeeds;
    std::vector<std::string> seen;
  };
  std::vector<Case> cases = {
      {"write dropped after sending", {"SET", "k", "v"}, Act::kCloseWithoutReply, false, {"0:PING", "0:SET"}},
      {"read dropped after sending", {"HGET", "k", "f"}, Act::kCloseWithoutReply, true, {"0:PING", "0:HGET", "1:HGET"}},
      {"conditional write dropped after sending",
       {"HSETNX", "k", "f", "v"},
       Act::kCloseWithoutReply,
       false,
       {"0:PING", "0:HSETNX"}},
      {"idle connection closed by the server", {"SET", "k", "v"}, Act::kReply, true, {"0:PING", "1:SET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool idle_close = c.after_ping == Act::kReply;
    ScriptedServer server([&](int conn, int nth, const std::string&) {
      if (conn != 0) return Act::kReply;
      if (nth == 0) return idle_close ? Act::kReplyThenClose : Act::kReply;
      return c.after_ping;
    });
    NodeOptions node;
    node.addr = server.addr();
    node.pool_size = 1;
    Pool pool(node);
    Args ping{"PING"};
    const Args* p = &ping;
    ASSERT_TRUE(pool.RoundTrip(Context::Background().WithTimeout(5s), std::span<const Args* const>(&p, 1)));
    // The server's close reaches the pool's idle socket; the pool gives no sign of it to wait on.
    if (idle_close) std::this_thread::sleep_for(100ms);
    const Args* cmd = &c.cmd;
    RoundTripInfo info;
    auto r = pool.RoundTrip(Context::Background().WithTimeout(5s), std::span<const Args* const>(&cmd, 1), &info);
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? std::string() : r.error().Message());
    if (!r) {
      EXPECT_TRUE(info.node_failed);
      EXPECT_TRUE(info.maybe_sent);
    }
    EXPECT_EQ(server.seen(), c.seen);
  }
}

// A command offered to a rider travels in the exchange of the next command under its context and
// shares that exchange's fate: dropped after sending, both fail and the pair (it holds a write) is not
// sent again; answered, each gets its own answer.
TEST(DroppingNode, ARidingCommandSharesItsCarriersExchange) {
  using Act = ScriptedServer::Act;
  struct Case {
    std::string name;
    bool drop;
    std::vector<std::string> seen;
  };
  std::vector<Case> cases = {
      {"exchange dropped after sending", true, {"0:PING", "0:SET"}},
      {"exchange answered", false, {"0:PING", "0:SET", "0:GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, int, const std::string& name) {
      return c.drop && name == "SET" ? Act::kCloseWithoutReply : Act::kReply;
    });
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{server.addr()};
    cfg.PoolSize = 1;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built) << built.error().Message();
    auto rider = std::make_shared<Rider>();
    ASSERT_TRUE(rider->OfferSetNXGet("claim", Value("entry"), 60s));
    EXPECT_FALSE(rider->OfferSetNXGet("claim", Value("other"), 60s));  // one at a time
    auto ctx = Rider::Carry(Context::Background().WithTimeout(5s), rider);
    auto got = built->client->Get(ctx, "schema");
    auto claim = rider->Withdraw();
    ASSERT_TRUE(claim.has_value()) << "the command did not ride";
    EXPECT_EQ(got.has_value(), !c.drop);
    EXPECT_EQ(claim->has_value(), !c.drop);
    if (!c.drop) {
      EXPECT_EQ(*got, "OK");
      EXPECT_EQ(**claim, "OK");
    }
    EXPECT_EQ(server.seen(), c.seen);
    // Withdrawn: the rider is empty again and a later command carries nothing.
    EXPECT_FALSE(rider->Withdraw().has_value());
    built->release();
  }
}

}  // namespace
}  // namespace service::redisdb
