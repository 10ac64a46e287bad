#pragma once
// A TCP relay on 127.0.0.1 that holds back every chunk it forwards by a fixed delay in each
// direction, as a network hop would; the client's first bytes also wait out the round trip of the
// TCP handshake. Each accepted connection gets a fresh connection to the target, so the target may
// stop and start again behind it.
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tabfill::testing {

class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int Port() const { return port_; }
  // Every connection open now stops passing bytes in both directions, without closing: a link that
  // turned half-open. Connections made later pass bytes as before.
  void BlackHoleOpenLinks();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  struct Link;
  void AcceptLoop();

  int target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Link>> links_;
};

}  // namespace tabfill::testing
