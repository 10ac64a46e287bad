#pragma once
// The command line: -c/--conf FILE (required), --check, -h/--help, -v/--version and the word "help".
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
  // Runs instead of action with --check: checks the file and what it names.
  std::function<service::errors::Status(const std::string& conf)> check;
};

std::string HelpText(const App& app);

// Parses the arguments (without the program name). Help and version are printed to `out` and end
// with no error; a missing or malformed option prints the help text and returns the error. `checking`,
// when given, is set once --check has been read (the entry then ends a usage error with status 1).
service::errors::Status Run(const App& app, const std::vector<std::string>& args, std::FILE* out,
                            bool* checking = nullptr);

}  // namespace tabfill::cli
