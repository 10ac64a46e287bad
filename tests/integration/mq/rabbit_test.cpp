/*
 * Checks the RabbitMQ client against the stack's broker: ordered deliveries, exchange and queue
 * names taken from the context, how long queues live, publishing from many threads, and failures
 * to publish or connect. The fixture names an exchange and a queue after the test and the process
 * and puts both into one context, which most tests pass to Consume and Publish. Where the broker's
 * own state matters, a separate Inspector looks at it or changes it, and another deletes the
 * exchange after the test.
 */
#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "service/init/mq/client.h"
#include "tests/integration/mq/amqp_inspector.h"
#include "tests/integration/mq/mq_test_util.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;
using namespace tabfill::testing::mq;

class RabbitIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = RabbitFromStack();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    exchange_ = Unique(std::string("ex_") + info->name());
    queue_ = Unique(std::string("q_") + info->name());
    ctx_ = WithQueue(WithExchange(Context::Background(), exchange_), queue_);
  }
  // Runs after the test body has returned, so the client, a local there, has already been released
  // when the exchange goes.
  void TearDown() override {
    Inspector in(cfg_);
    if (in.ok()) in.DeleteExchange(exchange_);
  }
  config::RabbitMQ cfg_;
  std::string exchange_, queue_;
  Context ctx_ = Context::Background();
};

TEST_F(RabbitIntegration, HandlerSeesDeliveriesOneAtATimeInOrder) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  std::atomic<int> running{0}, overlap{0};
  Inbox inbox;
  auto record = inbox.Handler();
  ASSERT_TRUE(mq->Consume(ctx_, {"seq"}, -1, [&](const std::string& t, const Parts& p, const std::string& b) {
    // fetch_add returns the count before this call: 0 means no other call was running, anything
    // else is an overlap.
    if (running.fetch_add(1) != 0) overlap++;
    std::this_thread::sleep_for(100us);  // a handler at work, so that an overlap would show
    running.fetch_sub(1);
    record(t, p, b);
  }));
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(mq->Publish(ctx_, {"seq"}, std::to_string(i)));
  ASSERT_TRUE(inbox.WaitFor(kN));
  auto got = inbox.Messages();
  // The inbox keeps the order of arrival, so entry i has to be the i-th publish. WaitFor has
  // already made sure that kN entries exist.
  for (int i = 0; i < kN; ++i) ASSERT_EQ(got[i].payload, std::to_string(i));
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(RabbitIntegration, MissingContextValuesFailAndDeclareNothing) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inspector in(cfg_);
  ASSERT_TRUE(in.ok());
  auto bg = Context::Background();
  Inbox inbox;
  struct Case {
    const char* name;
    Context ctx;
    bool consume;
    std::string want;
  };
  // Consume looks for the queue before the exchange: with neither present, the error names the
  // queue. A value that is not text, such as 42 or 7, counts as missing.
  const Case cases[] = {
      {"publish without exchange", WithQueue(bg, queue_), false, "context exchange not found"},
      {"publish with a non-text exchange", bg.WithValue("exchange", 42), false, "context exchange not found"},
      {"consume without anything", bg, true, "context queue not found"},
      {"consume without queue", WithExchange(bg, exchange_), true, "context queue not found"},
      {"consume without exchange", WithQueue(bg, queue_), true, "context exchange not found"},
      {"consume with a non-text queue", WithExchange(bg, exchange_).WithValue("queue", 7), true,
       "context queue not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.consume ? mq->Consume(c.ctx, {"k"}, -1, inbox.Handler()) : mq->Publish(c.ctx, {"k"}, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The "consume without queue" case carries the real exchange name and "consume without exchange"
  // the real queue name, so a Consume that declared one before missing the other would show here.
  EXPECT_FALSE(in.QueueExists(queue_));
  EXPECT_FALSE(in.ExchangeExists(exchange_));
  // The connection is still fine afterwards.
  ASSERT_TRUE(mq->Consume(ctx_, {"k"}, -1, inbox.Handler()));
  ASSERT_TRUE(mq->Publish(ctx_, {"k"}, "x"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Size(), 1u);
}

TEST_F(RabbitIntegration, UnSubscriptionAndReleaseLeaveNoQueue) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inspector in(cfg_);
  ASSERT_TRUE(in.ok());
  Inbox inbox;
  const std::string kept = queue_ + "_kept";
  ASSERT_TRUE(mq->Consume(ctx_, {"events"}, -1, inbox.Handler()));
  // The new queue name replaces the one in ctx_ while the exchange stays, so both queues hang on
  // the same exchange.
  ASSERT_TRUE(mq->Consume(WithQueue(ctx_, kept), {"kept"}, -1, inbox.Handler()));
  ASSERT_TRUE(in.QueueExists(queue_));
  // The broker drops a cancelled consumer's auto-delete queue, and the others with the connection.
  ASSERT_TRUE(mq->UnSubscription(ctx_, {"events"}));
  // There is no wait here or after the release below: the queue has to be gone by the time the
  // call returns.
  EXPECT_FALSE(in.QueueExists(queue_));
  EXPECT_TRUE(in.QueueExists(kept));
  mq.r->release();
  EXPECT_FALSE(in.QueueExists(kept));
}

TEST_F(RabbitIntegration, ConcurrentPublishesAreEachDeliveredOnce) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inbox inbox;
  // "#" takes the keys of all threads, load.0 to load.7, into one queue, so a single consumer sees
  // every message.
  ASSERT_TRUE(mq->Consume(ctx_, {"load", "#"}, -1, inbox.Handler()));
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Failures are counted, not asserted: a fatal assertion here would leave only the lambda
        // and let the test go on.
        if (!mq->Publish(ctx_, {"load", std::to_string(t)}, std::to_string(t) + ":" + std::to_string(i))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(inbox.WaitFor(kThreads * kEach, 30s)) << inbox.Size();
  std::this_thread::sleep_for(200ms);  // room for a duplicate to show
  auto got = inbox.Messages();
  // WaitFor is content with more than it asked for, so the exact count, 8 * 250 = 2000, is checked
  // separately.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  // Starts at -1 so that each thread's first index must be 0. For the payload "3:17", t is 3, i is
  // 17 and last[3] must be 16, which catches gaps as well as swapped messages.
  std::vector<int> last(kThreads, -1);
  for (const auto& m : got) {
    EXPECT_TRUE(seen.insert(m.payload).second) << "twice: " << m.payload;
    auto colon = m.payload.find(':');
    int t = std::stoi(m.payload.substr(0, colon)), i = std::stoi(m.payload.substr(colon + 1));
    EXPECT_EQ(m.topic, "load." + std::to_string(t));
    // One thread's messages keep their order.
    EXPECT_EQ(i, last[t] + 1) << m.payload;
    last[t] = i;
  }
}

TEST_F(RabbitIntegration, PublishToAMissingExchangeFailsWithoutHarmingOthers) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inbox inbox;
  ASSERT_TRUE(mq->Consume(ctx_, {"ok"}, -1, inbox.Handler()));
  auto missing = WithExchange(Context::Background(), Unique("no_such_exchange"));
  // In AMQP, publishing to a missing exchange closes the channel with code 404. The second round
  // shows that the client can still publish and again gets the broker's own error, not one about a
  // closed channel.
  for (int i = 0; i < 2; ++i) {
    auto st = mq->Publish(missing, {"ok"}, "lost");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("404"), std::string::npos) << st.error().Message();
  }
  // The consumer started before the failures must still be served.
  ASSERT_TRUE(mq->Publish(ctx_, {"ok"}, "delivered"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages()[0].payload, "delivered");
}

TEST_F(RabbitIntegration, ABrokerDeletedQueueEndsOnlyItsConsumer) {
  auto mq = ConnectRabbit(cfg_);
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inbox inbox, other;
  ASSERT_TRUE(mq->Consume(ctx_, {"gone"}, -1, inbox.Handler()));
  ASSERT_TRUE(mq->Consume(WithQueue(ctx_, queue_ + "_other"), {"other"}, -1, other.Handler()));
  {
    Inspector in(cfg_);
    ASSERT_TRUE(in.ok());
    in.DeleteQueue(queue_);  // the broker cancels the consumer
  }
  // This succeeds although the queue for the key is gone: a message that reaches no queue is not
  // an error, unlike a missing exchange.
  ASSERT_TRUE(mq->Publish(ctx_, {"gone"}, "into nothing"));
  ASSERT_TRUE(mq->Publish(ctx_, {"other"}, "still here"));
  ASSERT_TRUE(other.WaitFor(1));
  // The message for the other queue was published later, so its arrival gave the earlier one time
  // to show up.
  EXPECT_EQ(inbox.Size(), 0u);
  // The ended consumer can be unsubscribed and started again on the same connection.
  EXPECT_TRUE(mq->UnSubscription(ctx_, {"gone"}));
  ASSERT_TRUE(mq->Consume(ctx_, {"gone"}, -1, inbox.Handler()));
  ASSERT_TRUE(mq->Publish(ctx_, {"gone"}, "back"));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages()[0].payload, "back");
}

TEST_F(RabbitIntegration, WrongCredentialsFailTheConstructor) {
  struct Case {
    const char* name;
    std::string user, password, vhost;
  };
  // Each row spoils one part and leaves the user or password it does not name as the stack has it.
  const Case cases[] = {{"wrong password", cfg_.Username, cfg_.Password + "x", ""},
                        {"unknown user", "nobody", cfg_.Password, ""},
                        {"unknown vhost", cfg_.Username, cfg_.Password, "no-such-vhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = cfg_;
    bad.Username = c.user;
    bad.Password = c.password;
    bad.VHost = c.vhost;
    auto r = NewMQ(RabbitType(), config::MQTT{}, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("创建AMQP客户端错误: ")) << r.error().Message();
    // The wrong password is the real one plus "x", so echoing it would also be caught.
    EXPECT_EQ(r.error().Message().find(cfg_.Password), std::string::npos) << "password in the error";
  }
  // The credentials are right this time; the test relies on nothing listening on the port, and
  // expects the same prefix as for a refused login.
  auto closed = cfg_;
  closed.Port = tabfill::testing::FreePort();
  auto r = NewMQ(RabbitType(), config::MQTT{}, closed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("创建AMQP客户端错误: ")) << r.error().Message();
}

TEST_F(RabbitIntegration, DnsKeepsTheTextWhileTheConnectionUsesTheParts) {
  // The stack's password holds "@" and "/": connecting at all shows the parts are used as they are.
  ASSERT_NE(cfg_.Password.find_first_of("@/"), std::string::npos);
  // DNS() escapes nothing: the "@" and "/" of the password appear as they are, where a URL parser
  // could take them for separators.
  config::RabbitMQ c{"h", 5672, "u", "p@ss/w", "v", "", ""};
  EXPECT_EQ(c.DNS(), "amqp://u:p@ss/w@h:5672/v");
  auto vhost_slash = cfg_;
  // Here "/" is the whole name of the vhost, RabbitMQ's default one, and not a separator.
  vhost_slash.VHost = "/";
  auto mq = ConnectRabbit(vhost_slash);
  EXPECT_TRUE(mq.r) << mq.r.error().Message();
}

}  // namespace
}  // namespace service::mq
