/*
 * Turns the Zeebe settings into client options, with a negative retry back-off raised to 0, and
 * passes them to NewZeebe; its failure is returned as the error, its pair of results repacked as a
 * Built.
 */
#include "service/init/zeebe/zeebe.h"
#include "internal/app/injector.h"

namespace tabfill::app {

service::errors::Result<Built<service::zeebe::Client>> InitZBCClient(const config::Config& c) {
  service::zeebe::ClientOptions options;
  options.retry_backoff = std::chrono::milliseconds(std::max<int64_t>(c.Zeebe.RetryBackOff, 0));
  options.credentials = {c.Zeebe.ClientId, c.Zeebe.ClientSecret, c.Zeebe.AuthorizationServerUrl, c.Zeebe.TokenAudience,
                         c.Zeebe.TokenScope};
  auto r = service::zeebe::NewZeebe(c.Zeebe.GatewayAddress, c.Zeebe.UsePlaintextConnection, std::move(options));
  if (!r) return service::errors::Fail(r.error());
  return Built<service::zeebe::Client>{r->first, r->second};
}

}  // namespace tabfill::app
