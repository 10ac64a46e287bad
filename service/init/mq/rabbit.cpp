#include "service/init/mq/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "service/logger/logger.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kDialTimeoutSeconds = 30;
constexpr int kRpcTimeoutSeconds = 30;
// At shutdown: time for the broker's answer to the connection close, and for running handlers.
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
constexpr int kIdlePollMillis = 1000;
constexpr std::size_t kMaxPublishChannels = 256;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string ServerError(int code, amqp_bytes_t reason) {
  return formatx::Sprintf("Exception (%d) Reason: %q", code, Text(reason));
}

std::string LibraryError(int status) { return formatx::Sprintf("amqp: %s", amqp_error_string2(status)); }

// A text value of the context, or nothing when it is missing or not a text.
std::optional<std::string> ContextText(const Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(key);
  if (!v) return std::nullopt;
  if (auto s = std::any_cast<std::string>(v)) return *s;
  if (auto s = std::any_cast<const char*>(v); s && *s) return std::string(*s);
  if (auto s = std::any_cast<std::string_view>(v)) return std::string(*s);
  return std::nullopt;
}

struct Delivery {
  std::string routing_key;
  std::string body;
};

// One started consumer: its channel belongs to the connection, its handler runs on the reader thread.
struct Consumer {
  std::string key;  // the routing key it was started with (UnSubscription names it)
  std::string tag;  // the broker's consumer tag
  amqp_channel_t channel = 0;
  int split_n = -1;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool ended = false;
  bool waiting = false;
  bool finished = false;   // Run returned
  bool abandoned = false;  // closing: hand nothing more over
  std::condition_variable finished_cv;
  std::thread reader;

  void Start(const std::shared_ptr<Consumer>& self) {
    reader = std::thread([self] {
      self->Run();
      std::lock_guard lock(self->mu);
      self->finished = true;
      self->finished_cv.notify_all();
    });
  }
  // Ends the stream dropping what has not been handed over, and waits until `deadline` for the
  // handler in progress. False when it was still running then.
  bool Abandon(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    ended = true;
    abandoned = true;
    queue.clear();
    cv.notify_one();
    return finished_cv.wait_until(lock, deadline, [&] { return finished; });
  }

  void Push(Delivery d) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      queue.push_back(std::move(d));
      wake = waiting;
    }
    if (wake) cv.notify_one();
  }
  // The stream closes: deliveries already received are still handed over, then the reader ends.
  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_one();
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  void Run() {
    service::util::SetCurrentThreadName("tf-amqp-read");
    std::deque<Delivery> batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        waiting = true;
        cv.wait(lock, [&] { return ended || !queue.empty(); });
        waiting = false;
        if (queue.empty()) return;
        batch.swap(queue);
      }
      for (auto& d : batch) {
        {
          std::lock_guard lock(mu);
          if (abandoned) return;
        }
        try {
          handler(d.routing_key, SplitN(d.routing_key, ".", split_n), d.body);
        } catch (const std::exception& e) {
          logger::Errorf("AMQP消息处理错误: {}", e.what());
        } catch (...) {
          logger::Errorf("AMQP消息处理错误: {}", "unknown exception");
        }
      }
      batch.clear();
    }
  }
};

// The connection and everything that uses it sit behind one lock: whoever holds it owns the
// socket. Callers publish, declare and cancel under it; the I/O thread waits for the socket
// without it and takes it to read what arrived (deliveries, heartbeats, the broker's closes).
class Rabbit final : public MQ {
 public:
  Rabbit(amqp_connection_state_t conn, int wake_fd) : conn_(conn), wake_fd_(wake_fd) {
    int max = amqp_get_channel_max(conn_);
    channel_max_ = max > 0 ? max : 65535;
    in_use_.assign(static_cast<std::size_t>(channel_max_) + 1, false);
    io_ = std::thread([this] { IoLoop(); });
  }
  ~Rabbit() override {
    (void)Close();
    ::close(wake_fd_);
  }

  errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic, std::string_view payload) override {
    auto exchange = ContextText(ctx, kContextExchange);
    std::string key = Join(topic, ".");
    Owner own(*this);
    if (!alive_) return errors::Fail(dead_);
    if (!exchange) return errors::Fail("context exchange not found");
    auto ch = PublishChannel(*exchange);
    if (!ch) return errors::Fail(ch.error());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(conn_, *ch, Bytes(*exchange), Bytes(key), 0, 0, &props, Bytes(payload));
    if (rc != AMQP_STATUS_OK) {
      MarkDead(LibraryError(rc));
      return errors::Fail(LibraryError(rc));
    }
    return errors::Ok();
  }

  errors::Status Consume(const Context& ctx, const std::vector<std::string>& topic, int split_n,
                         Handler handler) override {
    if (!handler) return errors::Fail("amqp consume: handler is empty");
    auto queue = ContextText(ctx, kContextQueue);
    auto exchange = ContextText(ctx, kContextExchange);
    std::string key = Join(topic, ".");
    Owner own(*this);
    return StartConsumer(queue, exchange, key, split_n, std::move(handler));
  }

  errors::Status UnSubscription(const Context&, const std::vector<std::string>& topic) override {
    std::string key = Join(topic, ".");
    std::vector<std::shared_ptr<Consumer>> stopped;
    errors::Status st;
    {
      Owner own(*this);
      st = CancelConsumers(key, stopped);
    }
    // Wait until each reader has handed over what arrived before the cancel.
    for (auto& c : stopped) Finish(c);
    return st;
  }

  // Closes the connection once; later calls give the first call's outcome.
  errors::Status Close() {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return close_result_;
    closed_ = true;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (!alive_) {
        close_result_ = errors::Fail(dead_);
      } else {
        // A stalled broker does not hold the shutdown up.
        timeval grace{0, static_cast<suseconds_t>(kCloseGrace.count() * 1000)};
        amqp_set_rpc_timeout(conn_, &grace);
        amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        close_result_ = Reply(r, 0);
        MarkDead("amqp: connection closed");
      }
    }
    Wake();
    if (io_.joinable()) io_.join();
    {
      std::lock_guard lock(mu_);
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
    std::list<std::shared_ptr<Consumer>> all;
    {
      std::lock_guard lock(reg_mu_);
      all.swap(registry_);
    }
    // Handlers get the grace to finish; one still running then is left to end on its own (its
    // thread keeps the consumer alive) and nothing more is handed to it.
    const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    for (auto& c : all) {
      if (!c->reader.joinable()) continue;
      if (c->reader.get_id() != std::this_thread::get_id() && c->Abandon(deadline)) {
        c->reader.join();
      } else {
        if (c->reader.get_id() != std::this_thread::get_id()) {
          logger::Warnf("rabbitmq: the handler of consumer {} was still running at close; not waited for", c->key);
        }
        c->reader.detach();
      }
    }
    return close_result_;
  }

 private:
  // Holds the connection for one operation. Frames that the operation's RPCs set aside are handled
  // before it lets go; bytes still unparsed in the library's buffer are left to the I/O thread.
  class Owner {
   public:
    explicit Owner(Rabbit& r) : r_(r), lock_(r.mu_) {}
    ~Owner() {
      if (!r_.alive_) return;
      r_.DrainQueued();
      r_.RunDeferredCloses();
      if (r_.alive_ && amqp_data_in_buffer(r_.conn_)) r_.Wake();
    }

   private:
    Rabbit& r_;
    std::lock_guard<std::mutex> lock_;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void IoLoop() {
    service::util::SetCurrentThreadName("tf-amqp-io");
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        if (stop_ || !alive_) return;
        // Everything that can be read now, a bounded amount per turn so callers get the lock.
        for (int i = 0; i < 512 && alive_; ++i) {
          if (!ReadFrame(0)) break;
        }
        RunDeferredCloses();
        if (!alive_) return;
        if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) continue;
        fd = amqp_get_sockfd(conn_);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, kIdlePollMillis);
      if (n < 0 && errno != EINTR) {
        std::lock_guard lock(mu_);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) keeps the text of strerror per thread
        MarkDead(formatx::Sprintf("amqp: poll: %s", std::strerror(errno)));
        return;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if (n == 0) {
        // Idle: lets the library send its heartbeat and notice a silent broker.
        std::lock_guard lock(mu_);
        if (alive_ && !stop_) ReadFrame(1);
      }
    }
  }

  // Reads one frame (from the library's queue first) and handles it. False when none was ready.
  bool ReadFrame(int timeout_millis) {
    if (!alive_) return false;
    amqp_frame_t f;
    timeval tv{0, static_cast<suseconds_t>(timeout_millis) * 1000};
    int rc = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) {
      MarkDead(LibraryError(rc));
      return false;
    }
    HandleFrame(f);
    if (alive_) amqp_maybe_release_buffers_on_channel(conn_, f.channel);
    return true;
  }

  void DrainQueued() {
    while (alive_ && amqp_frames_enqueued(conn_)) ReadFrame(0);
  }

  void HandleFrame(const amqp_frame_t& f) {
    const amqp_channel_t ch = f.channel;
    if (f.frame_type == AMQP_FRAME_METHOD) {
      const amqp_method_t& m = f.payload.method;
      switch (m.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkDead(ServerError(c->reply_code, c->reply_text));
          return;
        }
        case AMQP_CONNECTION_BLOCKED_METHOD: logger::Warnf("rabbitmq connection blocked by the broker"); return;
        case AMQP_CONNECTION_UNBLOCKED_METHOD: logger::Infof("rabbitmq connection unblocked"); return;
        case AMQP_BASIC_DELIVER_METHOD: {
          auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
          auto& p = partial_[ch];
          p.delivery = Delivery{Text(d->routing_key), std::string()};
          p.want_header = true;
          p.size = 0;
          return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          logger::Warnf("rabbitmq channel {} closed by the broker: {}", ch, ServerError(c->reply_code, c->reply_text));
          ChannelGone(ch);
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
          // The broker ended the consumer (its queue was deleted, for instance).
          auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
          if (!c->nowait) {
            amqp_basic_cancel_ok_t ok{c->consumer_tag};
            amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
          }
          if (auto it = consumers_.find(ch); it != consumers_.end()) {
            it->second->End();
            consumers_.erase(it);
            deferred_closes_.push_back(ch);
          }
          return;
        }
        default: return;
      }
    }
    auto it = partial_.find(ch);
    if (it == partial_.end()) return;
    auto& p = it->second;
    if (f.frame_type == AMQP_FRAME_HEADER && p.want_header) {
      p.want_header = false;
      p.size = f.payload.properties.body_size;
      p.delivery.body.reserve(p.size);
    } else if (f.frame_type == AMQP_FRAME_BODY && !p.want_header) {
      p.delivery.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
    } else {
      return;
    }
    if (!p.want_header && p.delivery.body.size() >= p.size) {
      Delivery d = std::move(p.delivery);
      partial_.erase(it);
      if (auto c = consumers_.find(ch); c != consumers_.end()) c->second->Push(std::move(d));
    }
  }

  // Turns an RPC reply into a status, answering and recording a broker's close of the channel or
  // connection.
  errors::Status Reply(const amqp_rpc_reply_t& r, amqp_channel_t ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL: return errors::Ok();
      case AMQP_RESPONSE_NONE: return errors::Fail("amqp: missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        std::string text = LibraryError(r.library_error);
        MarkDead(text);
        return errors::Fail(text);
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          std::string text = ServerError(c->reply_code, c->reply_text);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          ChannelGone(ch);
          return errors::Fail(text);
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          std::string text = ServerError(c->reply_code, c->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkDead(text);
          return errors::Fail(text);
        }
        return errors::Fail(formatx::Sprintf("amqp: unexpected method %s", amqp_method_name(r.reply.id)));
    }
    return errors::Fail("amqp: unknown RPC reply");
  }

  errors::Status LastReply(amqp_channel_t ch) { return Reply(amqp_get_rpc_reply(conn_), ch); }

  errors::Result<amqp_channel_t> OpenChannel() {
    if (!alive_) return errors::Fail(dead_);
    amqp_channel_t ch = 0;
    for (int i = 0; i < channel_max_; ++i) {
      next_channel_ = next_channel_ % channel_max_ + 1;
      if (!in_use_[next_channel_]) {
        ch = static_cast<amqp_channel_t>(next_channel_);
        break;
      }
    }
    if (ch == 0) return errors::Fail("amqp: no free channel on the connection");
    in_use_[ch] = true;
    amqp_channel_open(conn_, ch);
    if (auto st = LastReply(ch); !st) {
      in_use_[ch] = false;
      return errors::Fail(st.error());
    }
    return ch;
  }

  errors::Status CloseChannel(amqp_channel_t ch) {
    if (!alive_ || !in_use_[ch]) return errors::Ok();
    amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    auto st = LastReply(ch);
    DrainQueued();
    ChannelGone(ch);
    return st;
  }

  // The channel is closed (by us or the broker): forget everything that used it.
  void ChannelGone(amqp_channel_t ch) {
    in_use_[ch] = false;
    partial_.erase(ch);
    if (auto it = consumers_.find(ch); it != consumers_.end()) {
      it->second->End();
      consumers_.erase(it);
    }
    if (auto it = publish_exchange_.find(ch); it != publish_exchange_.end()) {
      publish_channels_.erase(it->second);
      publish_exchange_.erase(it);
    }
  }

  void RunDeferredCloses() {
    while (!deferred_closes_.empty()) {
      amqp_channel_t ch = deferred_closes_.front();
      deferred_closes_.pop_front();
      (void)CloseChannel(ch);
    }
  }

  void MarkDead(std::string why) {
    if (!alive_) return;
    alive_ = false;
    dead_ = std::move(why);
    if (!stop_) logger::Errorf("rabbitmq connection error: {}", dead_);
    EndAllConsumers();
  }

  void EndAllConsumers() {
    for (auto& [ch, c] : consumers_) c->End();
    consumers_.clear();
    partial_.clear();
    publish_channels_.clear();
    publish_exchange_.clear();
  }

  // The channel that publishes to `exchange`; opened on first use, when the exchange's existence
  // is checked (a publish to a missing one would otherwise be dropped without a word).
  errors::Result<amqp_channel_t> PublishChannel(const std::string& exchange) {
    if (auto it = publish_channels_.find(exchange); it != publish_channels_.end()) return it->second;
    if (publish_channels_.size() >= kMaxPublishChannels) (void)CloseChannel(publish_channels_.begin()->second);
    auto ch = OpenChannel();
    if (!ch) return ch;
    if (!exchange.empty()) {
      amqp_exchange_declare(conn_, *ch, Bytes(exchange), amqp_cstring_bytes("topic"), 1, 0, 0, 0, amqp_empty_table);
      if (auto st = LastReply(*ch); !st) {
        (void)CloseChannel(*ch);
        return errors::Fail(st.error());
      }
    }
    publish_channels_[exchange] = *ch;
    publish_exchange_[*ch] = exchange;
    return ch;
  }

  // Declares the queue: durable, deleted with its last consumer, not exclusive. Gives its name.
  errors::Result<std::string> NewQueue(amqp_channel_t ch, const std::string& name) {
    auto* ok = amqp_queue_declare(conn_, ch, Bytes(name), 0, 1, 0, 1, amqp_empty_table);
    if (auto st = LastReply(ch); !st) return errors::Fail(st.error());
    return ok ? Text(ok->queue) : name;
  }

  // Declares the exchange: type "topic", durable, kept when unused, not internal.
  errors::Status NewExchange(amqp_channel_t ch, const std::string& name) {
    amqp_exchange_declare(conn_, ch, Bytes(name), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    return LastReply(ch);
  }

  errors::Status StartConsumer(const std::optional<std::string>& queue, const std::optional<std::string>& exchange,
                               const std::string& key, int split_n, Handler handler) {
    auto ch = OpenChannel();
    if (!ch) return errors::Fail(ch.error());
    auto fail = [&](errors::Error e) -> errors::Status {
      (void)CloseChannel(*ch);
      return errors::Fail(std::move(e));
    };
    if (!queue) return fail(errors::Error("context queue not found"));
    if (!exchange) return fail(errors::Error("context exchange not found"));
    auto qname = NewQueue(*ch, *queue);
    if (!qname) return fail(qname.error());
    if (auto st = NewExchange(*ch, *exchange); !st) return fail(st.error());
    amqp_queue_bind(conn_, *ch, Bytes(*qname), Bytes(*exchange), Bytes(key), amqp_empty_table);
    if (auto st = LastReply(*ch); !st) return fail(st.error());
    amqp_basic_qos(conn_, *ch, 0, 1, 0);
    if (auto st = LastReply(*ch); !st) return fail(st.error());
    auto c = std::make_shared<Consumer>();
    c->key = key;
    c->channel = *ch;
    c->split_n = split_n;
    c->handler = std::move(handler);
    // Registered before the broker starts sending.
    consumers_[*ch] = c;
    auto* ok = amqp_basic_consume(conn_, *ch, Bytes(*qname), Bytes(key), 0, 1, 0, amqp_empty_table);
    if (auto st = LastReply(*ch); !st) {
      consumers_.erase(*ch);
      return fail(st.error());
    }
    c->tag = ok ? Text(ok->consumer_tag) : key;
    c->Start(c);
    std::lock_guard lock(reg_mu_);
    registry_.push_back(c);
    return errors::Ok();
  }

  errors::Status CancelConsumers(const std::string& key, std::vector<std::shared_ptr<Consumer>>& stopped) {
    if (!alive_) return errors::Fail(dead_);
    std::vector<std::shared_ptr<Consumer>> matched;
    for (auto& [ch, c] : consumers_) {
      if (c->key == key) matched.push_back(c);
    }
    errors::Status result;
    for (auto& c : matched) {
      amqp_channel_t ch = c->channel;
      amqp_basic_cancel(conn_, ch, Bytes(c->tag));
      auto st = LastReply(ch);
      // Deliveries that came before the broker's answer still reach the consumer.
      DrainQueued();
      if (st) st = CloseChannel(ch);
      if (!st && result) result = st;
      if (auto it = consumers_.find(ch); it != consumers_.end() && it->second == c) consumers_.erase(it);
      c->End();
      stopped.push_back(c);
    }
    // Consumers whose stream the broker already ended are gone from consumers_ but still registered.
    std::lock_guard lock(reg_mu_);
    for (auto& c : registry_) {
      if (c->key == key && std::find(stopped.begin(), stopped.end(), c) == stopped.end()) {
        if (c->Ended()) stopped.push_back(c);
      }
    }
    return result;
  }

  void Finish(const std::shared_ptr<Consumer>& c) {
    {
      std::lock_guard lock(reg_mu_);
      registry_.remove(c);
    }
    JoinReader(c);
  }

  static void JoinReader(const std::shared_ptr<Consumer>& c) {
    if (!c->reader.joinable()) return;
    if (c->reader.get_id() == std::this_thread::get_id()) {
      c->reader.detach();  // called from its own handler: it ends once that returns
    } else {
      c->reader.join();
    }
  }

  struct Partial {
    Delivery delivery;
    bool want_header = true;
    uint64_t size = 0;
  };

  // Guarded by mu_.
  std::mutex mu_;
  amqp_connection_state_t conn_;
  bool alive_ = true;
  bool stop_ = false;
  std::string dead_;
  int channel_max_ = 0;
  int next_channel_ = 0;
  std::vector<bool> in_use_;
  std::unordered_map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  std::unordered_map<amqp_channel_t, Partial> partial_;
  std::map<std::string, amqp_channel_t> publish_channels_;
  std::unordered_map<amqp_channel_t, std::string> publish_exchange_;
  std::deque<amqp_channel_t> deferred_closes_;

  const int wake_fd_;
  std::thread io_;

  std::mutex reg_mu_;
  std::list<std::shared_ptr<Consumer>> registry_;

  std::mutex close_mu_;
  bool closed_ = false;
  errors::Status close_result_;
};

errors::Result<amqp_connection_state_t> Dial(const config::RabbitMQ& cfg) {
  if (cfg.Port <= 0 || cfg.Port > 65535) return errors::Fail(formatx::Sprintf("amqp: invalid port %d", cfg.Port));
  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) return errors::Fail("amqp: out of memory");
  auto fail = [&](std::string text) {
    amqp_destroy_connection(conn);
    return errors::Fail(std::move(text));
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (!socket) return fail("amqp: cannot create a socket");
  timeval dial{kDialTimeoutSeconds, 0};
  int rc = amqp_socket_open_noblock(socket, cfg.Host.c_str(), static_cast<int>(cfg.Port), &dial);
  if (rc != AMQP_STATUS_OK) {
    return fail(formatx::Sprintf("dial tcp %s:%d: %s", cfg.Host, cfg.Port, amqp_error_string2(rc)));
  }
  timeval rpc{kRpcTimeoutSeconds, 0};
  amqp_set_handshake_timeout(conn, &rpc);
  amqp_set_rpc_timeout(conn, &rpc);
  // The parts go to the broker as they are, so any password (with "@" or "/") works.
  std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  amqp_rpc_reply_t r = amqp_login(conn, vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, kFrameMax, kHeartbeatSeconds,
                                  AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return conn;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        std::string text = ServerError(c->reply_code, c->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return fail(text);
      }
      return fail(formatx::Sprintf("amqp: unexpected method %s", amqp_method_name(r.reply.id)));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      if (r.library_error == AMQP_STATUS_CONNECTION_CLOSED || r.library_error == AMQP_STATUS_SOCKET_CLOSED) {
        return fail("amqp: the broker closed the connection during login (wrong user, password or vhost?)");
      }
      return fail(LibraryError(r.library_error));
    default: return fail("amqp: login failed");
  }
}

}  // namespace

errors::Result<Built<MQ>> NewRabbit(const config::RabbitMQ& cfg) {
  auto conn = Dial(cfg);
  if (!conn) return errors::Fail(errors::WithStack(errors::Wrap(conn.error(), "创建AMQP客户端错误: ")));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    amqp_destroy_connection(*conn);
    return errors::Fail(errors::New(formatx::Sprintf("创建AMQP客户端错误: %+v", std::string("eventfd failed"))));
  }
  auto rabbit = std::make_shared<Rabbit>(*conn, wake);
  Release release = [rabbit] {
    if (auto st = rabbit->Close(); !st) logger::Errorf("rabbitmq close error: {}", st.error().Message());
  };
  return Built<MQ>{rabbit, std::move(release)};
}

}  // namespace service::mq
