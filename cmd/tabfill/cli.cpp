/*
 * Turns the argument list into one outcome: help, version, a usage error, or a call of the app's
 * check or action with the configuration path. Run scans the options from left to right and only
 * records what it finds, so nothing is printed or started before the scan ends. The outcomes are
 * then tried in a fixed order: error, help, version, missing conf, and last check or action.
 */
#include "cmd/tabfill/cli.h"

#include <cstdio>

#include "service/util/formatx/sprintf.h"

namespace tabfill::cli {

namespace {

enum class Flag { kNone, kConf, kCheck, kHelp, kVersion };

Flag Lookup(const std::string& name) {
  if (name == "conf" || name == "c") return Flag::kConf;
  if (name == "check") return Flag::kCheck;
  if (name == "help" || name == "h") return Flag::kHelp;
  if (name == "version" || name == "v") return Flag::kVersion;
  return Flag::kNone;
}

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

void Print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::string HelpText(const App& app) {
  return "NAME:\n"
         "   " +
         app.name + " - " + app.usage +
         "\n"
         "\n"
         "USAGE:\n"
         "   " +
         app.name +
         " [options] [help]\n"
         "\n"
         "VERSION:\n"
         "   " +
         app.version +
         "\n"
         "\n"
         "OPTIONS:\n"
         "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
         "   --check                 check the file and reach what it names, then exit (0: all reachable)\n"
         "   --help, -h              show help\n"
         "   --version, -v           print the version\n";
}

service::errors::Status Run(const App& app, const std::vector<std::string>& args, std::FILE* out, bool* checking) {
  std::optional<std::string> conf;
  bool check = false, help = false, version = false;
  std::optional<std::string> error;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be an option, so it ends the options like a plain word.
    if (s.size() < 2 || s[0] != '-') break;  // the first word ends the options
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    // One dash or two makes no difference from here on: -conf and --conf both become "conf".
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + s;
      break;
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=' only: "--conf=a=b" gives the name "conf" and the value "a=b".
    // "--conf=" gives an empty value, which still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag f = Lookup(name);
    if (f == Flag::kNone) {
      error = "flag provided but not defined: -" + name;
      break;
    }
    if (f == Flag::kConf) {
      if (!value) {
        if (i >= args.size()) {
          error = "flag needs an argument: -" + name;
          break;
        }
        // The next argument is taken whatever it looks like: in "-c --check" the path is "--check"
        // and no check is requested.
        value = args[i++];
      }
      conf = *value;
      continue;
    }
    // A bare switch means true, and the last occurrence wins: "--check --check=false" leaves check
    // off.
    bool on = true;
    if (value) {
      auto b = ParseBool(*value);
      if (!b) {
        error = service::formatx::Sprintf("invalid boolean value %q for -%s: parse error", *value, name);
        break;
      }
      on = *b;
    }
    (f == Flag::kCheck ? check : f == Flag::kHelp ? help : version) = on;
  }
  // Set before the error return, so the caller learns of --check even when a later option is
  // malformed.
  if (checking) *checking = check;

  if (error) {
    Print(out, "Incorrect Usage. " + *error + "\n\n" + HelpText(app));
    return service::errors::Fail(*error);
  }
  bool help_word = i < args.size() && args[i] == "help";
  if (help || help_word) {
    Print(out, HelpText(app));
    return service::errors::Ok();
  }
  if (version) {
    Print(out, service::formatx::Sprintf("%v version %v\n", app.name, app.version));
    return service::errors::Ok();
  }
  if (!conf) {
    Print(out, HelpText(app));
    return service::errors::Fail(service::formatx::Sprintf("Required flag %q not set", std::string("conf")));
  }
  if (check && app.check) return app.check(*conf);
  return app.action(*conf);
}

}  // namespace tabfill::cli
