/*
 * Opens its own RabbitMQ connection to ask whether queues and exchanges exist, and to declare or
 * delete them. Each request goes through Passive, which opens a new channel, makes one call and
 * reduces the reply to true or false, so a refused request costs its channel and not the
 * connection. The connection and channel counter have no lock, so one thread at a time may use an
 * object. Check ok() before making requests.
 */
#pragma once
// For the message-queue tests: the broker's state seen and tidied from outside the client under test.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <string>

#include "service/config/config.h"

namespace tabfill::testing::mq {

// A plain rabbitmq-c connection to look at the broker's state from outside.
class Inspector {
 public:
  explicit Inspector(const service::config::RabbitMQ& cfg) : conn_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    // The && matters: login is tried only once the socket is open.
    ok_ = amqp_socket_open(s, cfg.Host.c_str(), static_cast<int>(cfg.Port)) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str())
                  .reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Inspector() {
    // The closing handshake needs a logged-in connection, but the connection state is freed either
    // way.
    if (ok_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  bool QueueExists(const std::string& name) {
    return Passive([&](amqp_channel_t ch) {
      // The first flag makes the declare passive: it creates nothing, and a missing queue comes
      // back as a channel error, hence false.
      amqp_queue_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), 1, 0, 0, 0, amqp_empty_table);
    });
  }
  bool ExchangeExists(const std::string& name) {
    return Passive([&](amqp_channel_t ch) {
      amqp_exchange_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                            amqp_empty_table);
    });
  }
  void DeclareExchange(const std::string& name) {
    Passive([&](amqp_channel_t ch) {
      // Here the passive flag is 0 and the durable flag 1, so this creates the exchange. The
      // outcome is dropped.
      amqp_exchange_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                            amqp_empty_table);
    });
  }
  void DeleteQueue(const std::string& name) {
    Passive([&](amqp_channel_t ch) { amqp_queue_delete(conn_, ch, amqp_cstring_bytes(name.c_str()), 0, 0); });
  }
  void DeleteExchange(const std::string& name) {
    Passive([&](amqp_channel_t ch) { amqp_exchange_delete(conn_, ch, amqp_cstring_bytes(name.c_str()), 0); });
  }

 private:
  // Runs one call on a fresh channel: true when the broker answered normally.
  template <typename F>
  bool Passive(F call) {
    // Counting starts at 1 because AMQP reserves channel 0 for the connection itself.
    amqp_channel_t ch = ++next_;
    amqp_channel_open(conn_, ch);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    call(ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
      return true;
    }
    // The broker has closed the channel, for example because the name was not found. Answering
    // with close-ok completes the handshake, so later calls can use the connection.
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    return false;
  }

  amqp_connection_state_t conn_;
  bool ok_ = false;
  amqp_channel_t next_ = 0;
};

}  // namespace tabfill::testing::mq
