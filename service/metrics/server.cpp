#include "service/metrics/server.h"

#include <charconv>
#include <thread>

#include <httplib.h>

#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"

namespace service::metrics {

struct Server::Impl {
  ServerOptions options;
  httplib::Server http;
  std::thread thread;
};

errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Fail(formatx::Sprintf("metrics address %q: missing port", address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return errors::Fail(formatx::Sprintf("metrics address %q: invalid port", address));
  }
  return std::make_pair(host, port);
}

errors::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto hp = SplitHostPort(options.address);
  if (!hp) return errors::Fail(hp.error());
  auto server = std::unique_ptr<Server>(new Server());
  server->impl_ = std::make_unique<Impl>();
  Impl* impl = server->impl_.get();
  impl->options = std::move(options);
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  impl->http.set_read_timeout(5, 0);
  impl->http.set_write_timeout(5, 0);
  impl->http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Default().Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  impl->http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  impl->http.Get("/readyz", [impl](const httplib::Request&, httplib::Response& res) {
    bool kv = !impl->options.kv_ping || impl->options.kv_ping();
    std::string why = NotReadyReason(kv);
    res.status = why.empty() ? 200 : 503;
    res.set_content(why.empty() ? "ready\n" : "not ready: " + why + "\n", "text/plain; charset=utf-8");
  });
  const auto& [host, port] = *hp;
  int bound = port == 0 ? impl->http.bind_to_any_port(host) : (impl->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return errors::Fail(formatx::Sprintf("metrics endpoint: cannot listen on %q", impl->options.address));
  server->port_ = bound;
  impl->thread = std::thread([impl] { impl->http.listen_after_bind(); });
  // A stop before the loop runs would be lost: wait for it.
  for (int i = 0; i < 5000 && !impl->http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

void Server::Stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Server::~Server() { Stop(); }

}  // namespace service::metrics
