#pragma once
// The operator's HTTP endpoint: /metrics (Prometheus text), /healthz (alive) and /readyz (ready).
#include <functional>
#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace service::metrics {

struct ServerOptions {
  std::string address;  // "host:port"; "[::1]:port" for IPv6; port 0 picks a free one
  // The key-value store's ping for /readyz (true: answered); none counts as answered.
  std::function<bool()> kv_ping;
};

class Server {
 public:
  ~Server();
  // Binds and serves on a thread of its own. Error: the address cannot be parsed or bound.
  static errors::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  int Port() const { return port_; }
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// "host:port" split; the host may be bracketed IPv6. Error for a missing or invalid port.
errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace service::metrics
