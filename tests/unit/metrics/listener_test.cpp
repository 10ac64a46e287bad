// The endpoint's listener over raw sockets on 127.0.0.1: one request per connection, the head's size
// bound, the request and response deadlines, the connection bound (who makes room, who waits) and answers
// given later.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/metrics/listener.h"
#include "tests/support/wait.h"

namespace {

using namespace service::metrics;
using namespace std::chrono_literals;
using tabfill::testing::Eventually;

// A client connection to 127.0.0.1 (fd -1 when it could not connect).
struct Client {
  // The kernel completes the handshake before the listener accepts, so a successful connect shows
  // only that the port is listening. Tests that depend on connection age rely on constructing
  // their clients one after another.
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // The destructor closes any descriptor that is not negative, so -1 here keeps it from
      // closing the same number twice.
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would share the descriptor, and the second destructor would close it again, perhaps
  // after the number had gone to another connection.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // MSG_NOSIGNAL matters because tests go on sending after the server has closed; without it
  // SIGPIPE would end the whole test program. The result is ignored, so a failed send shows up
  // only in what is read back.
  void Send(std::string_view s) const { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the server closes the connection or `limit` passes; `closed` tells which.
  struct Got {
    std::string data;
    bool closed = false;
  };
  Got ReadToEnd(std::chrono::milliseconds limit = 2s) const {
    Got got;
    // The end time is fixed once and each poll gets only what is left of it, so a server that
    // trickles bytes cannot stretch the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // A poll that times out or is interrupted goes round again and ends here, with `closed`
      // still false. The cast rounds down, so less than one millisecond left counts as none.
      if (left.count() <= 0) return got;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result is an error such as a reset; both count as
      // closed, and the data read before them is kept.
      if (n <= 0) {
        got.closed = true;
        return got;
      }
      got.data.append(buf, static_cast<size_t>(n));
    }
  }
  // Nothing to read and not closed by the server.
  bool Open() const {
    // The zero timeout makes this a snapshot that cannot see a later close. Poll also reports end
    // of stream and errors, so a result of 0 rules out both data and a close.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  int fd = -1;
};

http::Response Echo(const http::Request& r) {
  return http::Response{.status = 200, .content_type = "text/plain", .body = r.method + " " + r.path};
}

class ListenerTest : public ::testing::Test {
 protected:
  // Starts a listener on 127.0.0.1 with the options `edit` sets (an echo handler unless it sets one).
  void Start(const std::function<void(ListenerOptions&)>& edit) {
    // `edit` runs before host and port are set, so no test can move the listener off loopback or
    // onto a fixed port. Port 0 lets the kernel pick a free one, which Port() then reports.
    ListenerOptions o;
    edit(o);
    o.host = "127.0.0.1";
    o.port = 0;
    if (!o.handler) o.handler = [](const http::Request& r, const Reply& reply) { reply.Send(Echo(r)); };
    auto started = Listener::Start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    listener_ = std::move(*started);
  }
  int Port() const { return listener_->Port(); }

  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, AnswersOneRequestPerConnectionAndCloses) {
  Start([](ListenerOptions& o) { o.max_head_bytes = 64; });
  // The request line takes 17 bytes with its CRLF, "X: " takes 3 and the closing CRLF pair 4,
  // which makes 24. The 40 letters bring the head to exactly 64 bytes, the largest size that must
  // still be accepted.
  std::string at_bound = "GET /b HTTP/1.1\r\nX: " + std::string(64 - 24, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_bound.size(), 64u);
  // One letter more makes 65 bytes, the smallest head that must get the 431.
  std::string over_bound = "GET /b HTTP/1.1\r\nX: " + std::string(64 - 23, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, request;
    bool byte_by_byte;
    std::string status_line, body;
  } cases[] = {
      {"plain", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200 OK", "GET /healthz"},
      {"query and escapes", "GET /a%62c?x=%41 HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", "GET /abc"},
      {"bare line feeds", "GET /lf HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 200 OK", "GET /lf"},
      {"a byte at a time", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 200 OK", "GET /slow"},
      {"head: no body", "HEAD /h HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", ""},
      {"keep-alive asked", "GET /k HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false, "HTTP/1.1 200 OK", "GET /k"},
      {"pipelined: the first only", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK",
       "GET /1"},
      {"head at the bound", at_bound, false, "HTTP/1.1 200 OK", "GET /b"},
      {"head over the bound", over_bound, false, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request", ""},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", false, "HTTP/1.1 400 Bad Request", ""},
      {"no version", "GET /\r\n\r\n", false, "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    ASSERT_GE(client.fd, 0);
    if (c.byte_by_byte) {
      // The head then reaches the listener in pieces, so even the blank line that ends it may be
      // split between reads.
      for (char ch : c.request) {
        client.Send(std::string_view(&ch, 1));
        std::this_thread::sleep_for(1ms);  // a slow client: the bytes arrive apart
      }
    } else {
      client.Send(c.request);
    }
    auto got = client.ReadToEnd();
    EXPECT_TRUE(got.closed);
    auto head_end = got.data.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.data;
    // The extra 2 keeps the CRLF of the last header line. The searches below look for a name
    // between two CRLFs and would otherwise miss a header that happens to come last.
    std::string head = got.data.substr(0, head_end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(got.data.substr(head_end + 4), c.body);
    // HEAD announces the length of the body it leaves out ("HEAD /h").
    std::string length = c.name == "head: no body" ? "7" : std::to_string(c.body.size());
    EXPECT_NE(head.find("\r\nContent-Length: " + length + "\r\n"), std::string::npos) << head;
    // The search starts at 1 to step over the answer's own status line at 0. In the pipelined case
    // a reply to "GET /2" would be found here.
    EXPECT_EQ(got.data.find("HTTP/1.1", 1), std::string::npos) << "a second answer";
  }
}

TEST_F(ListenerTest, AHugeHeadIsRefusedAndClosed) {
  Start([](ListenerOptions& o) { o.max_head_bytes = 1024; });
  Client client(Port());
  // Each line is 10 + 100 + 2 = 112 bytes. After the 16-byte request line, nine of them make 16 +
  // 1008 = 1024, exactly the bound, so the tenth goes over it.
  std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  client.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 1000; ++i) client.Send(line);  // 110 kB, never finished
  auto got = client.ReadToEnd();
  // Closing a socket that still has unread input can make the kernel send a reset, which may
  // discard the 431 on its way. Hence only the close is certain.
  EXPECT_TRUE(got.closed);
  // Either the 431 reached the client or the close overtook it; no other answer.
  if (!got.data.empty()) {
    EXPECT_EQ(got.data.rfind("HTTP/1.1 431 ", 0), 0u) << got.data;
  }
}

TEST_F(ListenerTest, TheRequestDeadlineClosesSlowAndIdleClients) {
  Start([](ListenerOptions& o) { o.request_timeout = 500ms; });
  Client idle(Port()), slow(Port());
  slow.Send("GET /slow HTTP/1.1\r\n");
  // The slow client sends a header line every 100 ms and would go on for 3 s.
  bool closed = false;
  // The 100 ms read limit also paces the loop. A deadline that began anew with each header line
  // would let all 30 rounds pass with `closed` still false, so the deadline has to run over the
  // whole request.
  for (int i = 0; i < 30 && !closed; ++i) {
    slow.Send("X-Line: " + std::to_string(i) + "\r\n");
    auto got = slow.ReadToEnd(100ms);
    EXPECT_EQ(got.data, "") << "no answer to an unfinished request";
    closed = got.closed;
    // Round 1 comes well before the 500 ms are over, so the other client is served while both
    // unfinished ones are still connected.
    if (i == 1) {  // meanwhile a complete request is answered
      Client other(Port());
      other.Send("GET /other HTTP/1.1\r\n\r\n");
      EXPECT_EQ(other.ReadToEnd().data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
  }
  EXPECT_TRUE(closed) << "the slow client was never closed";
  // This client sent nothing at all, so the deadline has to cover a connection without a first
  // byte too.
  auto got = idle.ReadToEnd(2s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data, "");
}

TEST_F(ListenerTest, AtTheBoundTheOldestStillReadingMakesRoom) {
  // With a 20 s request deadline, a close within the read limits below can only have been made for
  // room. A minimum age of 0 lets even a connection opened a moment ago be chosen.
  Start([](ListenerOptions& o) {
    o.max_connections = 4;
    o.request_timeout = 20s;
    o.min_age = 0ms;
  });
  Client partial(Port());
  partial.Send("GET /p HTTP/1.1\r\n");
  Client idle1(Port()), idle2(Port()), idle3(Port());  // now at the bound
  Client fifth(Port());                                // closes partial: the oldest, whatever it sent
  EXPECT_TRUE(partial.ReadToEnd().closed);
  fifth.Send("GET /fifth HTTP/1.1\r\n\r\n");  // answered: there was room for it
  EXPECT_EQ(fifth.ReadToEnd().data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Only one connection may go for one newcomer. The fifth is closed after its answer, which
  // leaves these three and one free place.
  EXPECT_TRUE(idle1.Open());
  EXPECT_TRUE(idle2.Open());
  EXPECT_TRUE(idle3.Open());
  // The filler takes that fourth place, so the sixth client needs room again. With `partial` gone,
  // idle1 is now the oldest.
  Client filler(Port());  // at the bound again
  Client sixth(Port());
  EXPECT_TRUE(idle1.ReadToEnd().closed);
  sixth.Send("GET /sixth HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sixth.ReadToEnd().data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(idle2.Open());
  EXPECT_TRUE(idle3.Open());
  EXPECT_TRUE(filler.Open());
}

TEST_F(ListenerTest, AYoungConnectionIsNotClosedForRoomTheNewcomerWaitsForIt) {
  Start([](ListenerOptions& o) {
    o.max_connections = 2;
    o.request_timeout = 20s;
    o.min_age = 20s;  // both stay young for the whole test
  });
  Client young(Port()), slow(Port());
  slow.Send("GET /slow HTTP/1.1\r\n");
  Client newcomer(Port());  // the kernel takes it; the listener holds it until there is room
  newcomer.Send("GET /new HTTP/1.1\r\n\r\n");
  // Neither the silent client nor the one with half a request may be given up, since both are far
  // below the minimum age.
  EXPECT_TRUE(young.Open());
  EXPECT_TRUE(slow.Open());
  // The newcomer's complete request has been sent, yet nothing may have come back: it is connected
  // but not served while both places are taken.
  EXPECT_TRUE(newcomer.Open());
  // The empty line completes the head sent earlier, so this connection can be answered.
  slow.Send("\r\n");  // answered and closed: room for the newcomer
  EXPECT_EQ(slow.ReadToEnd().data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  auto got = newcomer.ReadToEnd(5s);
  EXPECT_EQ(got.data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.data;
  EXPECT_NE(got.data.find("GET /new"), std::string::npos);
  EXPECT_TRUE(young.Open());
}

TEST_F(ListenerTest, AtTheBoundTheOldestWaitingShedRequestIsAnsweredEarly) {
  std::mutex mu;
  std::vector<Reply> held;  // the shed path's answers never come on their own
  // All the time limits are 20 s, far beyond the test's waits, so neither a deadline nor age can
  // free a place. What remains is answering a request on the shed path early.
  Start([&](ListenerOptions& o) {
    o.max_connections = 3;
    o.request_timeout = 20s;
    o.response_timeout = 20s;
    o.min_age = 20s;
    o.shed_path = "/ready";
    o.shed_answer = [] { return http::Response{.status = 503, .content_type = "text/plain", .body = "busy"}; };
    o.handler = [&](const http::Request& r, const Reply& reply) {
      if (r.path == "/ready") {
        std::lock_guard lk(mu);
        // Keeping a copy of the reply leaves the request unanswered after the handler has
        // returned.
        held.push_back(reply);
      } else {
        reply.Send(Echo(r));
      }
    };
  });
  Client first(Port()), second(Port());
  first.Send("GET /ready HTTP/1.1\r\n\r\n");
  second.Send("GET /ready HTTP/1.1\r\n\r\n");
  // Both requests must have reached the handler before the bound is hit. Until then their
  // connections would count as still reading, and the test would exercise a different case.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return held.size() == 2;
  }));
  Client young(Port());  // at the bound, reading, young
  Client health(Port());
  health.Send("GET /healthz HTTP/1.1\r\n\r\n");
  // The handler never answers /ready, so "busy" can only come from `shed_answer`. It goes to the
  // first client because that one has waited longest.
  auto shed = first.ReadToEnd();
  EXPECT_EQ(shed.data.rfind("HTTP/1.1 503 ", 0), 0u) << shed.data;
  EXPECT_NE(shed.data.find("busy"), std::string::npos);
  EXPECT_EQ(health.ReadToEnd().data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // One newcomer costs one early answer; the second request for the same path stays pending.
  EXPECT_TRUE(second.Open());
  EXPECT_TRUE(young.Open());
}

TEST_F(ListenerTest, AnswersGivenLaterAndTheResponseDeadline) {
  std::mutex mu;
  std::vector<Reply> parked;
  Start([&](ListenerOptions& o) {
    o.response_timeout = 500ms;
    o.handler = [&](const http::Request&, const Reply& reply) {
      std::lock_guard lk(mu);
      parked.push_back(reply);
    };
  });
  auto parked_count = [&] {
    std::lock_guard lk(mu);
    return parked.size();
  };
  // This returns a copy taken under the lock. A reference could dangle as soon as the handler's
  // next push_back moves the vector's storage, and the lock is not held while Send or Abandoned
  // runs.
  auto at = [&](size_t i) {
    std::lock_guard lk(mu);
    return parked.at(i);
  };

  // Answered from another thread.
  Client late(Port());
  late.Send("GET /late HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return parked_count() == 1; }, 2s));
  // Joining at once means Send has returned before the client starts to read.
  std::thread([&] { at(0).Send({.status = 503, .content_type = "text/plain", .body = "later\n"}); }).join();
  auto got = late.ReadToEnd();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got.data;
  EXPECT_EQ(got.data.substr(got.data.size() - 6), "later\n");

  // Never answered: closed at the response deadline, and the reply says no one waits for it.
  Client never(Port());
  never.Send("GET /never HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return parked_count() == 2; }, 2s));
  // This has to run within the 500 ms after the request arrived, while the client is still being
  // waited for.
  EXPECT_FALSE(at(1).Abandoned());
  got = never.ReadToEnd(3s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data, "");
  // The client may notice the close shortly before the reply is marked, so this check is allowed
  // to wait.
  EXPECT_TRUE(Eventually([&] { return at(1).Abandoned(); }, 1s));
  at(1).Send({.status = 200, .content_type = {}, .body = "too late"});  // dropped

  // Stop closes what is open; a reply sent afterwards is dropped.
  Client waiting(Port());
  waiting.Send("GET /waiting HTTP/1.1\r\n\r\n");
  Client idle(Port());
  ASSERT_TRUE(Eventually([&] { return parked_count() == 3; }, 2s));
  // At this point one connection has its request parked in the handler and one has sent nothing;
  // Stop has to close both kinds.
  listener_->Stop();
  EXPECT_TRUE(waiting.ReadToEnd().closed);
  EXPECT_TRUE(idle.ReadToEnd().closed);
  EXPECT_TRUE(at(2).Abandoned());
  at(2).Send({.status = 200, .content_type = {}, .body = "after stop"});
  // The listener still reports its port after Stop, and a refused connect leaves the descriptor at
  // -1.
  EXPECT_EQ(Client(Port()).fd, -1) << "the port is closed";
}

TEST(ListenerAddress, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},        {"127.200.3.4", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
               {"0.0.0.0", false},         {"::", false},         {"10.0.0.1", false},  {"128.0.0.1", false},
               {"::ffff:10.0.0.1", false}, {"fe80::1", false},    {"localhost", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;

  // Only the host is set, so the start has to succeed with the default port and handler and still
  // report a real port number.
  ListenerOptions o;
  o.host = "127.0.0.1";
  auto l = Listener::Start(o);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE((*l)->Loopback());
  EXPECT_GT((*l)->Port(), 0);
}

}  // namespace
