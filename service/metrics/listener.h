#pragma once
// A small HTTP/1.x listener for the operator's endpoint. One thread polls non-blocking sockets; the
// connections are bounded (at the bound the oldest one still sending its head is closed to make room, but
// none younger than `min_age`; else a request on `shed_path` is answered early; else the next connection
// waits in the backlog until there is room), each has a deadline
// for its request head and one for its response, heads are bounded in size, and each connection carries
// one request: the answer says "Connection: close" and the connection is closed after it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/metrics/http_head.h"

namespace service::metrics {

// Hands one request's response back to the listener: from any thread, once (later calls do nothing).
class Reply {
 public:
  struct Slot;
  explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void Send(http::Response response) const;
  // The connection is gone (deadline, client closed, or the listener stopped): no one reads an answer.
  bool Abandoned() const;

 private:
  std::shared_ptr<Slot> slot_;
};

struct ListenerOptions {
  std::string host;  // a name or numeric address; "0.0.0.0" or "::" for every interface
  int port = 0;      // 0 picks a free one
  std::size_t max_connections = 64;
  std::chrono::milliseconds request_timeout{2000};   // from accept to a complete request head
  std::chrono::milliseconds response_timeout{5000};  // from the complete head to the response's last byte
  std::size_t max_head_bytes = 8192;                 // a longer head is answered 431
  std::chrono::milliseconds min_age{100};            // a younger connection is not closed to make room
  // At the bound, with no connection old enough to close, the oldest request on this path still waiting
  // for its handler is answered with what `shed_answer` gives (none when the path is empty).
  std::string shed_path;
  std::function<http::Response()> shed_answer;
  std::string thread_name = "tf-metrics";
  // Called on the listener's thread for each complete request; answers through the Reply, then or later.
  std::function<void(const http::Request&, Reply)> handler;
};

class Listener {
 public:
  ~Listener();
  // Binds, listens and starts the thread. Error: the host cannot be resolved or no address can be bound.
  static errors::Result<std::unique_ptr<Listener>> Start(ListenerOptions options);
  int Port() const;
  // Bound to a loopback address only (127.0.0.0/8 or ::1).
  bool Loopback() const;
  // Closes every connection and joins the thread; idempotent.
  void Stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A numeric IPv4 or IPv6 address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool IsLoopbackAddress(const std::string& numeric);

}  // namespace service::metrics
