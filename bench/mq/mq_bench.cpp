// Messages per second published and consumed from one thread, through MQ and with a bare client of
// the same library on the same broker (the baseline). Needs the stack's mosquitto and rabbitmq:
//   bash scripts/stack/up.sh DIR mosquitto rabbitmq
//   TABFILL_STACK_ENV=DIR/stack.env ./bench_mq
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include "service/init/mq/client.h"
#include "tests/support/stack_env.h"

namespace {

using namespace std::chrono_literals;
using namespace service;

// Measures message throughput by sending batches of kBatch messages and waiting until the same
// process has received the whole batch, so one iteration covers the full trip through the broker.
// The MQ variants share RunThroughMQ, and the bare variants repeat the pattern directly on Paho
// and rabbitmq-c. Where delivery arrives by callback, a Counter carries the running total to the
// publishing thread; the bare RabbitMQ variant reads its messages back itself. Consumers are set
// up before the first publish, since a message sent earlier could be missed and the batch would
// never complete.
constexpr int kBatch = 2000;

// Links the delivery callback to the publishing thread. The count is never reset, so WaitFor takes
// a running total: 2000 after the first batch, 4000 after the second. It returns false if the
// total is not reached within 30 seconds.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(long want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
};

std::optional<config::MQTT> Mqtt() {
  auto addr = tabfill::testing::StackValue("MQTT_ADDR");
  if (!addr) return std::nullopt;
  // Splits at the last colon, so "localhost:1883" gives host "localhost" and port 1883. The text
  // after the colon must be a number, as stoll throws otherwise.
  auto colon = addr->rfind(':');
  return config::MQTT{addr->substr(0, colon), std::stoll(addr->substr(colon + 1)), "", ""};
}

std::optional<config::RabbitMQ> Rabbit() {
  auto host = tabfill::testing::StackValue("RABBITMQ_HOST");
  auto port = tabfill::testing::StackValue("RABBITMQ_PORT");
  // Host and port are both required; a missing user or password only becomes an empty string.
  if (!host || !port) return std::nullopt;
  config::RabbitMQ c;
  c.Host = *host;
  c.Port = std::stoll(*port);
  c.Username = tabfill::testing::StackValue("RABBITMQ_USER").value_or("");
  c.Password = tabfill::testing::StackValue("RABBITMQ_PASSWORD").value_or("");
  return c;
}

// The pid suffix keeps runs that share a broker apart: "bench" in process 123 becomes "bench_123".
std::string Name(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

// Publishes batches through `mq` from this thread and waits until its own consumer has them all.
void RunThroughMQ(benchmark::State& state, errors::Result<Built<mq::MQ>> r, const Context& ctx,
                  const std::vector<std::string>& topic) {
  if (!r) return state.SkipWithError(r.error().Message().c_str());
  Counter got;
  if (!r->client->Consume(ctx, topic, -1, [&](const std::string&, const std::vector<std::string>&, const std::string&) {
        got.Add();
      })) {
    return state.SkipWithError("consume failed");
  }
  const std::string payload(64, 'x');
  long want = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!r->client->Publish(ctx, topic, payload)) return state.SkipWithError("publish failed");
    }
    want += kBatch;
    if (!got.WaitFor(want)) return state.SkipWithError("messages missing");
  }
  // An iteration is a whole batch, so 3 iterations count as 6000 messages.
  state.SetItemsProcessed(state.iterations() * kBatch);
  r->release();
}

void BM_Mqtt_MQ(benchmark::State& state) {
  auto cfg = Mqtt();
  if (!cfg) return state.SkipWithError("MQTT_ADDR not set");
  RunThroughMQ(state, mq::NewMQ(config::MQ{"mqtt", ""}, *cfg, config::RabbitMQ{}), Context::Background(),
               {Name("bench"), "mq"});
}

void BM_Mqtt_BarePaho(benchmark::State& state) {
  auto cfg = Mqtt();
  if (!cfg) return state.SkipWithError("MQTT_ADDR not set");
  // The cast selects the constructor overload that takes a persistence object; null there means
  // nothing is persisted.
  mqtt::async_client client(cfg->DNS(), std::string(), static_cast<mqtt::iclient_persistence*>(nullptr));
  Counter got;
  // Installed before connecting, so the handler is in place when the first message arrives.
  client.set_message_callback([&](mqtt::const_message_ptr) { got.Add(); });
  auto opts = mqtt::connect_options_builder()
                  .clean_session(true)
                  .keep_alive_interval(60s)
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .finalize();
  const std::string topic = Name("bench") + "/bare";
  const std::string payload(64, 'x');
  try {
    client.connect(opts)->wait();
    client.subscribe(topic, 0)->wait();
    long want = 0;
    for (auto _ : state) {
      // At QoS 0 the broker sends no acknowledgement, so this wait ends once the message is sent.
      // Arrival is confirmed only by WaitFor below.
      for (int i = 0; i < kBatch; ++i) client.publish(topic, payload.data(), payload.size(), 0, false)->wait();
      want += kBatch;
      if (!got.WaitFor(want)) return state.SkipWithError("messages missing");
    }
    client.disconnect()->wait();
  } catch (const mqtt::exception& e) {
    return state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Rabbit_MQ(benchmark::State& state) {
  auto cfg = Rabbit();
  if (!cfg) return state.SkipWithError("RABBITMQ_HOST not set");
  // Exchange and queue names travel in the context, which RunThroughMQ hands to both Consume and
  // Publish.
  auto ctx = mq::WithQueue(mq::WithExchange(Context::Background(), Name("bench_ex")), Name("bench_q_mq"));
  RunThroughMQ(state, mq::NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, *cfg), ctx, {"bench", "mq"});
}

// Reports on the connection's most recent synchronous call, so it has to directly follow the call
// it is meant to judge.
bool Ok(amqp_connection_state_t c) { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }

// One thread, one connection: publish a batch on channel 1, then read it back on channel 2.
void BM_Rabbit_BareRabbitmqC(benchmark::State& state) {
  auto cfg = Rabbit();
  if (!cfg) return state.SkipWithError("RABBITMQ_HOST not set");
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  // Login is attempted only if the socket opened. Destroying the connection on failure also frees
  // the socket attached to it.
  if (amqp_socket_open(sock, cfg->Host.c_str(), static_cast<int>(cfg->Port)) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, cfg->Username.c_str(), cfg->Password.c_str())
              .reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return state.SkipWithError("connect failed");
  }
  const std::string exchange = Name("bench_ex"), queue = Name("bench_q_bare"), key = "bench.bare";
  amqp_channel_open(conn, 1);
  amqp_channel_open(conn, 2);
  // The flags make the queue durable, not exclusive and auto-deleted, so it disappears once its
  // last consumer is gone.
  amqp_queue_declare(conn, 2, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 1, amqp_empty_table);
  amqp_exchange_declare(conn, 2, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  // The binding key has no wildcard, so only messages with exactly "bench.bare" reach this queue.
  amqp_queue_bind(conn, 2, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  // The second flag is no-ack: the broker treats messages as settled on delivery, which is why the
  // read loop sends no acknowledgements.
  amqp_basic_consume(conn, 2, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (!Ok(conn)) {
    amqp_destroy_connection(conn);
    return state.SkipWithError("setup failed");
  }
  const std::string payload(64, 'x');
  // A view into payload, not a copy, so payload must outlive the loop. The cast only satisfies the
  // non-const field type.
  amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
  amqp_basic_properties_t props{};
  // Only properties whose flag bit is set are sent; a field added below needs its bit here too.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // Success means the frames were written to the socket, not that the broker routed them. A
      // lost message shows up as a timeout in the read loop.
      if (amqp_basic_publish(conn, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0,
                             &props, body) != AMQP_STATUS_OK) {
        return state.SkipWithError("publish failed");
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      amqp_envelope_t env;
      // Lets the library reuse buffers of messages already handled; without it the connection's
      // memory would grow with every message.
      amqp_maybe_release_buffers(conn);
      // The 30 seconds apply to each message here, whereas Counter allows them for the rest of a
      // batch.
      timeval tv{30, 0};
      if (amqp_consume_message(conn, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        return state.SkipWithError("messages missing");
      }
      benchmark::DoNotOptimize(env.message.body.len);
      amqp_destroy_envelope(&env);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Closing channel 2 ends the consumer and with it the auto-deleted queue. The exchange is not
  // auto-deleted, so it is removed explicitly over channel 1, which must still be open.
  amqp_channel_close(conn, 2, AMQP_REPLY_SUCCESS);
  amqp_exchange_delete(conn, 1, amqp_cstring_bytes(exchange.c_str()), 0);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

// Real time is used because much of the work happens in the broker and on library threads, which
// this thread's CPU time would miss. Each of the 9 repetitions calls the function anew, including
// connection and setup, and only aggregates are printed.
#define TABFILL_MQ_BENCH(fn) \
  BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)
TABFILL_MQ_BENCH(BM_Mqtt_MQ);
TABFILL_MQ_BENCH(BM_Mqtt_BarePaho);
TABFILL_MQ_BENCH(BM_Rabbit_MQ);
TABFILL_MQ_BENCH(BM_Rabbit_BareRabbitmqC);

}  // namespace

BENCHMARK_MAIN();
