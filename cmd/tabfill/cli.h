#pragma once
// The command line: -c/--conf FILE (required), -h/--help, -v/--version and the word "help".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace tabfill::cli {

struct App {
  std::string name;
  std::string usage;
  std::string version;
  // Runs with the value of conf.
  std::function<service::errors::Status(const std::string& conf)> action;
};

std::string HelpText(const App& app);

// Parses the arguments (without the program name). Help and version are printed to `out` and end
// with no error; a missing or malformed option prints the help text and returns the error.
service::errors::Status Run(const App& app, const std::vector<std::string>& args, std::FILE* out);

}  // namespace tabfill::cli
