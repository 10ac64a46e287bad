// What every message queue promises, run once per broker. Broker-specific behaviour (credentials,
// AMQP context names, handler ordering, a lost MQTT connection) is tested in the broker's own file.
#include <atomic>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "service/init/mq/client.h"
#include "tests/integration/mq/amqp_inspector.h"
#include "tests/integration/mq/mq_test_util.h"
#include "tests/support/wait.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;
using namespace tabfill::testing::mq;

// One broker under test: how to connect, how its topics look, and the context a subscription needs.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual Connected Connect() = 0;
  virtual std::string Sep() const = 0;
  virtual std::string OneLevel() const = 0;  // the wildcard for exactly one part
  // The context for publishing, and for a subscription named `sub` (each gets a queue of its own).
  virtual Context Ctx(const std::string& sub) = 0;
};

// An MQTT subscription is identified by its topic alone, so every name gets the same plain
// context.
class MqttBroker final : public Broker {
 public:
  Connected Connect() override { return tabfill::testing::mq::ConnectMqtt(tabfill::testing::mq::MqttFromStack()); }
  std::string Sep() const override { return "/"; }
  std::string OneLevel() const override { return "+"; }
  Context Ctx(const std::string&) override { return Context::Background(); }
};

class RabbitBroker final : public Broker {
 public:
  explicit RabbitBroker(const std::string& test)
      : cfg_(tabfill::testing::mq::RabbitFromStack()), test_(test), exchange_(Unique("cex_" + test)) {}
  // Deletes the exchange over a separate connection, as the client under test is released by then:
  // the fixture owns this object, and the test body's Connected is destroyed before the fixture.
  // If the connection fails, the exchange stays.
  ~RabbitBroker() override {
    tabfill::testing::mq::Inspector in(cfg_);
    if (in.ok()) in.DeleteExchange(exchange_);
  }
  Connected Connect() override { return tabfill::testing::mq::ConnectRabbit(cfg_); }
  std::string Sep() const override { return "."; }
  std::string OneLevel() const override { return "*"; }
  Context Ctx(const std::string& sub) override {
    // The same sub gives the same queue name throughout the process, so a test can build the
    // context twice and mean one queue. All contexts share exchange_, which is how a message
    // published under "pub" reaches the queues of "one" and "rest".
    return WithQueue(WithExchange(Context::Background(), exchange_), Unique("cq_" + test_ + "_" + sub));
  }

 private:
  config::RabbitMQ cfg_;
  std::string test_, exchange_;
};

// Counts a handler's calls and those running now; each call takes `hold` to finish.
struct Tracker {
  explicit Tracker(std::chrono::milliseconds h) : hold(h) {}
  std::chrono::milliseconds hold;
  // entered only grows, so it also serves as a snapshot to detect later starts; running returns to
  // 0 when no call is in progress.
  std::atomic<int> entered{0}, running{0};

  Handler Make() {
    return [this](const std::string&, const Parts&, const std::string&) {
      running++;
      entered++;
      std::this_thread::sleep_for(hold);  // a handler at work: what the dispatch must not overlap
      running--;
    };
  }
  bool WaitEntered(int n) {
    return tabfill::testing::Eventually([&] { return entered.load() >= n; }, 10s);
  }
};

class MqContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name ends in "/mqtt" or "/rabbit". That suffix is cut because "/"
    // separates topic parts in MQTT and would split root_ in two.
    name_ = name_.substr(0, name_.find('/'));
    if (GetParam() == "mqtt") {
      broker_ = std::make_unique<MqttBroker>();
    } else {
      broker_ = std::make_unique<RabbitBroker>(name_);
    }
    root_ = Unique(name_.substr(0, 24));
  }
  // The full topic as a handler receives it: {"a", "b"} is "a/b" on MQTT and "a.b" on RabbitMQ.
  std::string Joined(const Parts& p) { return Join(p, broker_->Sep()); }

  std::unique_ptr<Broker> broker_;
  std::string name_, root_;  // root_: the first topic part, unique to the test and process
};

TEST_P(MqContract, PublishAndConsumeSplitTheTopicWithTheConsumersLimit) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  const std::string rest = Joined({"a", "b", "c"});
  struct Case {
    int n;
    Parts want;
  };
  // n caps the number of parts. With 2 the second part holds everything left over, unsplit; -1
  // splits fully; 0 yields no parts at all.
  const Case cases[] = {{2, {root_, rest}}, {-1, {root_, "a", "b", "c"}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Inbox inbox;
    Parts topic{root_, "a", "b", "c"};
    // Adding 1 turns the limits 2, -1 and 0 into the suffixes 3, 0 and 1, which differ and contain
    // no minus sign.
    auto ctx = broker_->Ctx("split" + std::to_string(c.n + 1));
    ASSERT_TRUE(mq->Consume(ctx, topic, c.n, inbox.Handler()));
    // The explicit length of 8 keeps the zero byte and what follows it; built from the bare
    // literal, the payload would end after "pay".
    ASSERT_TRUE(mq->Publish(ctx, topic, std::string("pay\0load", 8)));
    ASSERT_TRUE(inbox.WaitFor(1));
    auto got = inbox.Messages()[0];
    EXPECT_EQ(got.topic, Joined(topic));
    EXPECT_EQ(got.parts, c.want);
    EXPECT_EQ(got.payload, std::string("pay\0load", 8));
    // The next round consumes the same topic, and this round's inbox is about to be destroyed, so
    // the subscription has to end here.
    ASSERT_TRUE(mq->UnSubscription(ctx, topic));
  }
}

TEST_P(MqContract, WildcardsMatchOnePartOrTheRest) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  Inbox one, rest;
  ASSERT_TRUE(mq->Consume(broker_->Ctx("one"), {root_, broker_->OneLevel(), "state"}, -1, one.Handler()));
  ASSERT_TRUE(mq->Consume(broker_->Ctx("rest"), {root_, "#"}, -1, rest.Handler()));
  auto pub = broker_->Ctx("pub");
  ASSERT_TRUE(mq->Publish(pub, {root_, "7", "state"}, "on"));
  ASSERT_TRUE(mq->Publish(pub, {root_, "7", "other"}, "x"));
  ASSERT_TRUE(mq->Publish(pub, {root_, "7", "state", "deep"}, "y"));
  // Waiting for all three on the wide subscription first shows that the broker has handled every
  // publish before the narrow one is checked for extras.
  ASSERT_TRUE(rest.WaitFor(3));
  ASSERT_TRUE(one.WaitFor(1));
  std::this_thread::sleep_for(200ms);  // room for a wrong extra delivery to show
  auto p = one.Messages();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].topic, Joined({root_, "7", "state"}));
  EXPECT_EQ(p[0].parts, (Parts{root_, "7", "state"}));
  EXPECT_EQ(p[0].payload, "on");
  // Handlers may run at the same time, so arrival order is not compared. A multiset still catches
  // duplicates.
  std::multiset<std::string> topics;
  for (auto& m : rest.Messages()) topics.insert(m.topic);
  EXPECT_EQ(topics, (std::multiset<std::string>{Joined({root_, "7", "state"}), Joined({root_, "7", "other"}),
                                                Joined({root_, "7", "state", "deep"})}));
}

TEST_P(MqContract, UnSubscriptionStopsDeliveryAndConsumeWorksAgain) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  auto ctx = broker_->Ctx("events");
  Inbox inbox, sentinel;
  ASSERT_TRUE(mq->Consume(ctx, {root_, "events"}, -1, inbox.Handler()));
  ASSERT_TRUE(mq->Consume(broker_->Ctx("sentinel"), {root_, "sentinel"}, -1, sentinel.Handler()));
  ASSERT_TRUE(mq->Publish(ctx, {root_, "events"}, "before"));
  ASSERT_TRUE(inbox.WaitFor(1));

  ASSERT_TRUE(mq->UnSubscription(ctx, {root_, "events"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mq->Publish(ctx, {root_, "events"}, "after"));
  // The broker keeps one client's messages in order: once the sentinel is here, the others came
  // before it or not at all.
  ASSERT_TRUE(mq->Publish(ctx, {root_, "sentinel"}, "end"));
  ASSERT_TRUE(sentinel.WaitFor(1));
  std::this_thread::sleep_for(200ms);  // room for a wrong delivery to show
  auto got = inbox.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "before");

  // Unsubscribing again, or a topic never consumed, is harmless; consuming again works.
  EXPECT_TRUE(mq->UnSubscription(ctx, {root_, "events"}));
  EXPECT_TRUE(mq->UnSubscription(ctx, {root_, "never", "consumed"}));
  ASSERT_TRUE(mq->Consume(ctx, {root_, "events"}, -1, inbox.Handler()));
  ASSERT_TRUE(mq->Publish(ctx, {root_, "events"}, "again"));
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.Messages()[1].payload, "again");
}

TEST_P(MqContract, NoHandlerRunsOnceUnSubscriptionReturns) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  auto ctx = broker_->Ctx("slow");
  Tracker slow(300ms);
  Inbox sentinel;
  ASSERT_TRUE(mq->Consume(ctx, {root_, "slow"}, -1, slow.Make()));
  ASSERT_TRUE(mq->Consume(broker_->Ctx("sentinel"), {root_, "sentinel"}, -1, sentinel.Handler()));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mq->Publish(ctx, {root_, "slow"}, std::to_string(i)));
  ASSERT_TRUE(slow.WaitEntered(1));  // a call is in progress

  ASSERT_TRUE(mq->UnSubscription(ctx, {root_, "slow"}));
  EXPECT_EQ(slow.running.load(), 0) << "a handler still runs after UnSubscription returned";
  const int calls = slow.entered.load();
  ASSERT_TRUE(mq->Publish(ctx, {root_, "slow"}, "late"));
  ASSERT_TRUE(mq->Publish(ctx, {root_, "sentinel"}, "end"));
  ASSERT_TRUE(sentinel.WaitFor(1));
  std::this_thread::sleep_for(400ms);  // room for a handler started too late to show
  EXPECT_EQ(slow.entered.load(), calls) << "a handler started after UnSubscription returned";
  EXPECT_EQ(slow.running.load(), 0);
}

TEST_P(MqContract, UnSubscriptionFromItsOwnHandlerDoesNotHang) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  auto ctx = broker_->Ctx("self");
  std::promise<bool> done;
  // A promise can be set only once, so a repeated delivery must not reach set_value. exchange
  // returns the old value, which is false for the first call alone.
  std::atomic<bool> once{false};
  ASSERT_TRUE(mq->Consume(ctx, {root_, "self"}, -1, [&](const std::string&, const Parts&, const std::string&) {
    if (!once.exchange(true)) done.set_value(bool(mq->UnSubscription(ctx, {root_, "self"})));
  }));
  ASSERT_TRUE(mq->Publish(ctx, {root_, "self"}, "x"));
  auto f = done.get_future();
  // The wait is bounded so that a deadlock between UnSubscription and its own handler is reported
  // as a failure here.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_P(MqContract, ReleaseWaitsForHandlersInProgressAndLaterCallsFail) {
  auto mq = broker_->Connect();
  ASSERT_TRUE(mq.r) << mq.r.error().Message();
  auto ctx = broker_->Ctx("rel");
  Tracker slow(200ms);
  ASSERT_TRUE(mq->Consume(ctx, {root_, "rel"}, -1, slow.Make()));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mq->Publish(ctx, {root_, "rel"}, std::to_string(i)));
  ASSERT_TRUE(slow.WaitEntered(1));

  mq.r->release();
  EXPECT_EQ(slow.running.load(), 0) << "a handler still runs after Release returned";
  const int calls = slow.entered.load();
  EXPECT_FALSE(mq->Publish(ctx, {root_, "rel"}, "y"));
  Inbox inbox;
  EXPECT_FALSE(mq->Consume(broker_->Ctx("rel2"), {root_, "rel2"}, -1, inbox.Handler()));
  mq.r->release();                     // a second run does nothing
  std::this_thread::sleep_for(200ms);  // room for a handler started too late to show
  EXPECT_EQ(slow.entered.load(), calls) << "a handler started after Release returned";
}

// The generator returns the parameter itself, giving test names that end in the broker's name.
// SetUp treats any value other than "mqtt" as RabbitMQ, so a new broker needs a branch there.
INSTANTIATE_TEST_SUITE_P(Brokers, MqContract, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace service::mq
