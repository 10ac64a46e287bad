/*
 * Serves the metrics, liveness and readiness paths over one listener. Start parses the address,
 * starts the readiness thread and then the listener, whose handler passes each request to Route.
 * Route answers at once except for readiness, which it hands to the Readiness object to be
 * answered later. Stop takes the two down in the opposite order.
 */
#include "service/metrics/server.h"

#include <charconv>

#include "service/logger/logger.h"
#include "service/metrics/listener.h"
#include "service/metrics/metrics.h"
#include "service/metrics/readiness.h"
#include "service/util/formatx/sprintf.h"

namespace service::metrics {

// Members are destroyed in reverse order, so the listener goes before the Readiness that its
// callbacks point to.
struct Server::Impl {
  std::unique_ptr<Readiness> readiness;
  std::unique_ptr<Listener> listener;
};

errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // Splitting at the last colon leaves those of a bracketed IPv6 host alone: "[::1]:9600" gives
  // "[::1]" and "9600".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Fail(formatx::Sprintf("metrics address %q: missing port", address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":9600" therefore listens on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
  // check; "-1" and "70000" parse and fail the range check.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return errors::Fail(formatx::Sprintf("metrics address %q: invalid port", address));
  }
  return std::make_pair(host, port);
}

namespace {

http::Response Text(int status, std::string content_type, std::string body) {
  return http::Response{.status = status, .content_type = std::move(content_type), .body = std::move(body)};
}

void Route(Readiness& readiness, const http::Request& request, const Reply& reply) {
  bool get = request.method == "GET" || request.method == "HEAD";
  if (get && request.path == "/metrics") {
    reply.Send(Text(200, "text/plain; version=0.0.4; charset=utf-8", Default().Expose()));
  } else if (get && request.path == "/healthz") {
    reply.Send(Text(200, "text/plain; charset=utf-8", "ok\n"));
  } else if (get && request.path == "/readyz") {
    // Ask keeps its own copy of the reply, which is sent from the readiness thread after this call
    // has returned.
    readiness.Ask(reply);
  } else {
    reply.Send(Text(404, "", ""));
  }
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto hp = SplitHostPort(options.address);
  if (!hp) return errors::Fail(hp.error());
  auto impl = std::make_unique<Impl>();
  auto readiness = Readiness::Start(std::move(options.kv_ping));
  if (!readiness) return errors::Fail(readiness.error());
  impl->readiness = std::move(*readiness);

  ListenerOptions lo;
  lo.host = hp->first;
  lo.port = hp->second;
  // Probes first: at the bound a waiting readiness probe is answered at once, from the latest key-value
  // ping, rather than a liveness probe closed.
  lo.shed_path = "/readyz";
  // The captured pointer stays valid when impl moves into the server below, as only the owning
  // pointers move.
  lo.shed_answer = [r = impl->readiness.get()] { return r->Now(); };
  lo.handler = [r = impl->readiness.get()](const http::Request& request, const Reply& reply) {
    Route(*r, request, reply);
  };
  auto listener = Listener::Start(std::move(lo));
  if (!listener) {
    return errors::Fail(
        formatx::Sprintf("metrics endpoint: cannot listen on %q: %s", options.address, listener.error().Message()));
  }
  impl->listener = std::move(*listener);
  if (!impl->listener->Loopback()) {
    logger::Warnf(
        "metrics endpoint on {} is reachable beyond this host (not a loopback address): keep it behind a "
        "firewall",
        options.address);
  }
  auto server = std::unique_ptr<Server>(new Server());
  // Taken from the listener, since a configured port 0 does not tell which port was bound.
  server->port_ = impl->listener->Port();
  server->impl_ = std::move(impl);
  return server;
}

void Server::Stop() {
  // Stop leaves impl_ set, so the destructor stops both parts again after an explicit Stop; both
  // must bear a second call.
  if (!impl_) return;
  impl_->listener->Stop();  // first: no more requests reach the readiness thread
  impl_->readiness->Stop();
}

Server::~Server() { Stop(); }

}  // namespace service::metrics
