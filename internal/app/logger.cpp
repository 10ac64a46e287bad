/*
 * Passes the Log section to NewLogger and returns its result.
 */
#include "service/init/logger/logger.h"
#include "internal/app/app.h"

namespace tabfill::app {

service::errors::Result<Release> InitLogger(const config::Config& c) { return service::logger::NewLogger(c.Log); }

}  // namespace tabfill::app
