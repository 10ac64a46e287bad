#pragma once
// Start-up, the signal wait and shutdown of the service.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/injector.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace tabfill::app {

struct options {
  std::string ConfigFile;
  std::string Version;
  // What Init builds with (none: DefaultSteps()).
  std::optional<InjectorSteps> Steps;
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);
// Tests build with their own steps.
Option SetSteps(InjectorSteps steps);

// Loads the configuration (ends the process when it cannot be read), prints it when asked, writes the
// start line, sets up logging, builds the clients and opens the job worker. Returns the release action
// of everything built (clients first, then the logger).
service::errors::Result<Release> Init(const service::Context& ctx, const std::vector<Option>& opts);

// Subscribes to hang-up, interrupt, terminate and quit, runs Init and waits for a signal. Hang-up is
// logged and ignored; the others run the release chain, log "服务退出", pause one second and end the
// process with status 0. Returns only Init's error.
service::errors::Status Run(const service::Context& ctx, const std::vector<Option>& opts);

// The logging step of Init: NewLogger with the Log section.
service::errors::Result<Release> InitLogger(const config::Config& c);

}  // namespace tabfill::app
