#pragma once
// Sets up the process-wide logger from the Log section of the configuration.
#include <chrono>
#include <functional>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/built.h"
#include "service/init/logger/rotate.h"

namespace service::logger {

// Level, form and destination from the section. Output "file" with an OutputFile writes rotating files
// named OutputFile + ".%Y%m%d%H%M" with a link at OutputFile; "stderr" and "stdout" choose those streams;
// anything else keeps the destination. The release action does nothing.
errors::Result<Release> NewLogger(const config::Log& c);

// The rotating file writer NewLogger makes for Output "file" (NewLogger's is asynchronous: lines are
// written by a writer thread in batches; the clock and the failure report are injectable for tests).
errors::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(
    const config::Log& c, std::function<std::chrono::system_clock::time_point()> clock = {},
    std::function<void(std::string_view)> report = {}, bool async = false);

}  // namespace service::logger
