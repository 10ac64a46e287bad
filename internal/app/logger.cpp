#include "internal/app/app.h"
#include "service/init/logger/logger.h"

namespace tabfill::app {

service::errors::Result<Release> InitLogger(const config::Config& c) { return service::logger::NewLogger(c.Log); }

}  // namespace tabfill::app
