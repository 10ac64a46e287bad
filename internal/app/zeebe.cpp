#include "internal/app/injector.h"
#include "service/init/zeebe/zeebe.h"

namespace tabfill::app {

service::errors::Result<Built<service::zeebe::Client>> InitZBCClient(const config::Config& c) {
  auto r = service::zeebe::NewZeebe(c.Zeebe.GatewayAddress, c.Zeebe.UsePlaintextConnection);
  if (!r) return service::errors::Fail(r.error());
  return Built<service::zeebe::Client>{r->first, r->second};
}

}  // namespace tabfill::app
