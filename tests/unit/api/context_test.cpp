// The caller's context reaches every request and token lookup: nothing is sent once it is done, a
// request ends with it, and token reads of one project do not hold up the others.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/api/api.h"
#include "tests/support/fakes/redis_fake.h"
#include "tests/support/wait.h"

namespace {

using service::Context;
using service::Document;
using service::errors::Kind;
using namespace service::api;
using namespace std::chrono_literals;
using tabfill::testing::Eventually;
using tabfill::testing::FakeRedis;

// Drives the API client against loopback HTTP servers and a fake Redis to pin down how a Context
// and the configured timeout bound its work. TokenJSON supplies the text that the fixtures store
// in the "authToken" hash; the client reads it through the fake, and SaveExt then posts to
// SlowServer, whose delay or endless body decides which limit ends the request. The token tests
// look up tokens only: they hold a read inside the fake, start lookups on other threads, count
// reads and waits, and then let the read go.
std::string TokenJSON(const std::string& access) {
  return R"({"tokenType":"Bearer","accessToken":")" + access + R"(","expiresAt":4000000000})";
}

// A loopback server whose POST /ext/ext/orders answers after `delay` (cut short when the test ends).
class SlowServer {
 public:
  // The order matters: the route exists and the port is known before the thread starts, because
  // listen_after_bind blocks and Host() needs port_. Waiting for is_running keeps a first request,
  // or an early stop(), from meeting a server that is not listening yet.
  SlowServer() {
    server_.Post("/ext/ext/orders", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so Requests() shows a request while it is still in flight; the
      // cancelling test triggers on that.
      ++requests_;
      // The slow answer the client is meant to see, cut short when the test ends.
      tabfill::testing::Eventually([this] { return stopping_.load(); }, std::chrono::milliseconds(delay_ms.load()));
      res.set_content(R"({"ok":true})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    tabfill::testing::Eventually([this] { return server_.is_running(); }, 5s);
  }
  // POST /ext/ext/endless answers 200 with a body that never ends: chunks of `chunk` bytes, `pause`
  // apart, until the client goes or the test ends.
  void Endless(size_t chunk, std::chrono::milliseconds pause) {
    // Call it before the request is sent, since the route is added to a server that is already
    // running. chunk and pause are captured by value because the provider runs after Endless has
    // returned.
    server_.Post("/ext/ext/endless", [this, chunk, pause](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this, chunk, pause](size_t, httplib::DataSink& sink) {
        // Returning false aborts the body. Nothing calls sink.done(), so this check and a failed
        // write are the two ways out, and without it the destructor's join could wait on a client
        // that keeps reading.
        if (stopping_) return false;
        std::this_thread::sleep_for(pause);  // the trickle the client is meant to see
        const std::string piece(chunk, ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
  }
  // stopping_ goes first so that a handler still waiting out its delay leaves early; a request
  // given up after 300 ms would otherwise hold the join for the rest of its 4000 ms. The join
  // comes before the members are destroyed, as the handlers use them.
  ~SlowServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

  // Atomic because the test thread sets it while server threads read it. It is read once per
  // request, so set it before sending; 0 answers at once.
  std::atomic<int> delay_ms{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
};

struct Fixture {
  SlowServer server;
  std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();
  // Stores a token for project "p", the one the tests name in x-request-project, so a request
  // cannot fail for lack of a token. The client shares the fake with the fixture, which lets a
  // test count its reads.
  std::shared_ptr<Client> Make(int64_t timeout_seconds) {
    redis->HSetText("authToken", "p", TokenJSON("t"));
    return NewClient(redis, Config{"http", server.Host(), timeout_seconds});
  }
};

// A negative timeout puts the deadline in the past, so the context is done from the start and no
// test has to sleep.
Context Expired() { return Context::Background().WithTimeout(-1ms); }
Context Cancelled() {
  Context c = Context::Background().WithCancel();
  c.Cancel();
  return c;
}

// One client serves all the cases, so their order counts: the two uncached cases run before the
// third fills the token cache. Together they show that a done context is refused both ahead of the
// token read and, with the token at hand, ahead of the POST.
TEST(RequestContext, NothingIsSentOnceTheContextIsDone) {
  struct Case {
    const char* name;
    Context ctx;
    bool token_cached;
    std::string text;
    Kind kind;
  };
  Fixture f;
  auto client = f.Make(60);
  const std::string url = "http://" + f.server.Host() + "/ext/ext/orders";
  const Case cases[] = {
      {"expired, token read", Expired(), false, "Post \"" + url + "\": context deadline exceeded",
       Kind::kDeadlineExceeded},
      {"cancelled, token read", Cancelled(), false, "Post \"" + url + "\": context canceled", Kind::kCanceled},
      {"expired, token cached", Expired(), true, "Post \"" + url + "\": context deadline exceeded",
       Kind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    if (c.token_cached) {
      ASSERT_TRUE(client->FindToken(Context::Background(), "p"));
    }
    // Taken after the warming lookup, so that only reads made by SaveExt itself would change the
    // count.
    int reads = f.redis->HGetCalls();
    Header h{{"x-request-project", "p"}};
    auto st = client->SaveExt(c.ctx, h, "orders", Document{{"id", "1"}}, nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.text) << c.name;
    EXPECT_TRUE(st.error().Is(c.kind)) << c.name;
    EXPECT_EQ(f.redis->HGetCalls(), reads) << c.name << ": no token read under a done context";
  }
  EXPECT_EQ(f.server.Requests(), 0);
}

// The trickle sends 16 bytes every 50 ms, about 320 bytes in its 1 s, so data keeps arriving and
// only a limit on the whole request can end it. The flood sends chunks of 1 << 20 = 1048576 bytes;
// 64 of them make exactly 67108864, and the next one passes the bound.
TEST(RequestContext, ABodyThatNeverEndsEndsTheRequest) {
  struct Case {
    const char* name;
    size_t chunk;
    std::chrono::milliseconds pause;
    const char* said;
    int timeout_s;  // the flood's is long enough for 64 MiB to arrive on a slow (sanitizer) build
  } cases[] = {
      {"a trickle, cut by Timeout", 16, 50ms, "timed out", 1},
      {"a flood, cut at the answer bound", 1 << 20, 0ms, "the answer is longer than 67108864 bytes", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so that the route serves this case's chunk and pause and not those
    // of the case before.
    Fixture f;
    f.server.Endless(c.chunk, c.pause);
    auto client = f.Make(c.timeout_s);
    Header h{{"x-request-project", "p"}};
    auto st = client->SaveExt(Context::Background(), h, "endless", Document{{"id", "1"}}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.said), std::string::npos) << st.error().Message();
  }
}

// With 60 s configured and 300 ms left the context ends the request; with 1 s configured and 30 s
// left the timeout does. The 4000 ms delay is longer than either effective limit, so the answer
// cannot win the race.
TEST(RequestContext, LimitIsTheSmallerOfTimeoutAndTimeLeft) {
  struct Case {
    const char* name;
    int64_t timeout_seconds;
    // nullopt stands for a context without a deadline, not for one with no time left.
    std::optional<std::chrono::milliseconds> time_left;
    int delay_ms;
    bool ok;
    bool context_text;  // ended by the context ("context deadline exceeded") rather than Timeout
  };
  const Case cases[] = {
      {"time left shorter than Timeout", 60, 300ms, 4000, false, true},
      {"Timeout shorter than time left", 1, 30s, 4000, false, false},
      {"no deadline, fast answer", 60, std::nullopt, 0, true, false},
      {"deadline far, fast answer", 60, 30s, 0, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto client = f.Make(c.timeout_seconds);
    f.server.delay_ms = c.delay_ms;
    Context ctx = c.time_left ? Context::Background().WithTimeout(*c.time_left) : Context::Background();
    Header h{{"x-request-project", "p"}};
    auto start = std::chrono::steady_clock::now();
    auto st = client->SaveExt(ctx, h, "orders", Document{{"id", "1"}}, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    // Exactly one request arrived, so the failing cases were cut short after sending rather than
    // refused up front, and none was sent twice.
    EXPECT_EQ(f.server.Requests(), 1) << c.name;
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      // The checks below are for failures; with a delay of 0 the bound on the elapsed time could
      // not hold.
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Both limits give the same kind, so only the end of the message tells which one was hit.
    EXPECT_TRUE(st.error().Is(Kind::kDeadlineExceeded)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message().ends_with(": context deadline exceeded"), c.context_text)
        << c.name << ": " << st.error().Message();
    // Given up before the answer came, not after it.
    EXPECT_LT(took, std::chrono::milliseconds(c.delay_ms)) << c.name;
  }
}

// The answer takes 5 s and the timeout is 60 s, so an end before 5 s can come only from the
// cancel.
TEST(RequestContext, CancellingStopsARequestInFlight) {
  Fixture f;
  auto client = f.Make(60);
  f.server.delay_ms = 5000;
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx, &f] {
    // Cancelled once the request is in flight.
    tabfill::testing::Eventually([&] { return f.server.Requests() > 0; }, 5s);
    // Cancels through the thread's own copy of the context, and the call using the original sees
    // it. It also runs if no request was seen within 5 s, so the call is not left to its timeout.
    ctx.Cancel();
  });
  Header h{{"x-request-project", "p"}};
  auto start = std::chrono::steady_clock::now();
  auto st = client->SaveExt(ctx, h, "orders", Document{{"id", "1"}}, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // joinable thread terminates the program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Kind::kCanceled)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": context canceled")) << st.error().Message();
  EXPECT_LT(took, 5000ms);
}

TEST(RequestContext, ProjectQueryWithoutLimitIsBoundedByTimeout) {
  // A zero limit means the configured Timeout, not "no bound".
  Fixture f;
  f.redis->HSetText("authToken", "baseToken", TokenJSON("base"));
  httplib::Server spm;
  std::atomic<bool> stop{false};
  spm.Get("/spm/project", [&](const httplib::Request&, httplib::Response& res) {
    tabfill::testing::Eventually([&] { return stop.load(); }, 3s);  // longer than the client's limit of 1 s
    res.set_content("[]", "application/json");
  });
  int port = spm.bind_to_any_port("127.0.0.1");
  std::thread t([&] { spm.listen_after_bind(); });
  tabfill::testing::Eventually([&] { return spm.is_running(); }, 5s);
  auto client = NewClient(f.redis, Config{"http", "127.0.0.1:" + std::to_string(port), 1});
  Header h;
  auto r = client->FindProjectQuery(Context::Background(), h, 0ms, Document::object(), nullptr);
  // Releases the handler before the server is stopped and joined, so the test need not sit out the
  // 3 s. The join also precedes the ASSERT and the end of the locals that the handler holds by
  // reference.
  stop = true;
  spm.stop();
  t.join();
  // The server never got to answer with this status; the client reports 500 itself when the call
  // fails.
  EXPECT_EQ(r.StatusCode, 500);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(Kind::kDeadlineExceeded)) << r.Err.error().Message();
}

// ---- token reads ----

struct TokenFixture {
  std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();
  std::atomic<int> token_waits{0};
  // Declared after redis and token_waits because members are initialised in order: NewClient needs
  // the fake, and the callback counts into token_waits.
  std::shared_ptr<Client> client = NewClient(redis, Config{"http", "127.0.0.1:1", 60}, WaitsCounted());
  Options WaitsCounted() {
    Options o;
    // Holds the fixture's address, so the fixture has to stay in place while the client can call
    // it.
    o.OnTokenWait = [this] { ++token_waits; };
    return o;
  }
  TokenFixture() {
    for (const char* p : {"p1", "slow"}) redis->HSetText("authToken", p, TokenJSON(std::string("t-") + p));
  }
  // Waits until n reads of the field have reached the fake in total, counting earlier ones.
  // ASSERT_GE leaves only this helper, not the test that called it.
  void WaitEntered(const std::string& field, int n) {
    tabfill::testing::Eventually([&] { return redis->Entered(field) >= n; }, 2s);
    ASSERT_GE(redis->Entered(field), n);
  }
};

// "p1" is cached before "slow" is held, so its second lookup needs no read and should finish while
// the other is stuck.
TEST(TokenReads, CachedTokenIsServedWhileAnotherProjectIsRead) {
  TokenFixture f;
  ASSERT_TRUE(f.client->FindToken(Context::Background(), "p1"));
  f.redis->Hold("slow");
  auto slow = std::async(std::launch::async, [&] { return f.client->FindToken(Context::Background(), "slow"); });
  f.WaitEntered("slow", 1);
  // Bounded so that a lookup held behind the other project's read fails here instead of hanging.
  auto cached =
      std::async(std::launch::async, [&] { return f.client->FindToken(Context::Background().WithTimeout(3s), "p1"); });
  ASSERT_EQ(cached.wait_for(3s), std::future_status::ready);
  auto t = cached.get();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "t-p1");
  f.redis->Let("slow");
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AccessToken, "t-slow");
}

// Any of the four callers may become the reader. The read is let go only after three waits are
// counted; a caller arriving later could find the token cached and would prove nothing about
// waiting.
TEST(TokenReads, OneReadInFlightPerProject) {
  TokenFixture f;
  f.redis->Hold("slow");
  std::vector<std::future<service::errors::Result<AuthToken>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return f.client->FindToken(Context::Background(), "slow"); }));
  }
  f.WaitEntered("slow", 1);
  ASSERT_TRUE(Eventually([&] { return f.token_waits.load() == 3; }));  // the others wait for that read
  EXPECT_EQ(f.redis->Entered("slow"), 1);
  f.redis->Let("slow");
  for (auto& c : callers) {
    auto t = c.get();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->AccessToken, "t-slow");
  }
  // Checked after all four have returned, so a waiter that read again instead of taking the shared
  // result would show up here.
  EXPECT_EQ(f.redis->HGetCalls(), 1);
}

// The first caller reads with 150 ms left while the patient and hasty ones wait. Hasty gives up at
// 50 ms, the first at 150 ms, and the patient one then starts a second read, which is let through.
TEST(TokenReads, EachCallerWaitsWithinItsOwnContext) {
  TokenFixture f;
  f.redis->Hold("slow");
  // The first reader's context ends while it reads: a caller with time left reads again itself.
  auto first = std::async(std::launch::async,
                          [&] { return f.client->FindToken(Context::Background().WithTimeout(150ms), "slow"); });
  // Makes sure the short-lived caller is the reader before the others arrive.
  f.WaitEntered("slow", 1);
  auto patient = std::async(std::launch::async, [&] { return f.client->FindToken(Context::Background(), "slow"); });
  // A waiter whose own context ends gets that context's error.
  auto hasty = f.client->FindToken(Context::Background().WithTimeout(50ms), "slow");
  ASSERT_FALSE(hasty);
  EXPECT_TRUE(hasty.error().Is(Kind::kDeadlineExceeded));
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "context deadline exceeded");
  // The second entry is the patient caller's own read; letting go before it would not show that it
  // had taken over.
  f.WaitEntered("slow", 2);
  f.redis->Let("slow");
  auto r2 = patient.get();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->AccessToken, "t-slow");
  EXPECT_EQ(f.redis->HGetCalls(), 2);
}

}  // namespace
