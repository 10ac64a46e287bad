#include "internal/app/injector.h"
#include "service/init/mongodb/mongodb.h"

namespace tabfill::app {

service::errors::Result<Built<service::mongodb::Client>> InitMongoDB(const config::Config& c) {
  auto r = service::mongodb::NewMongoDB(c.Mongo);
  if (r.Err) {
    if (r.Release) r.Release();  // a client that connected but failed its ping
    return service::errors::Fail(*r.Err);
  }
  return Built<service::mongodb::Client>{r.Client, r.Release};
}

}  // namespace tabfill::app
