#pragma once
// `tabfill -c FILE --check`: loads the configuration as start-up does, prints it masked, then reaches
// each dependency it names once, each within a bound, and prints one line per dependency. Starts no
// job worker, no endpoint and no logging set-up, and writes nothing to any store.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace tabfill::app::check {

inline constexpr std::chrono::seconds kBound{5};

// One dependency: its name, its address as printed (no secret in it), and what reaches it (on
// success a short note, for example the gateway's topology).
struct Probe {
  std::string name;
  std::string address;
  std::function<service::errors::Result<std::string>(const service::Context& ctx)> reach;
};

struct Outcome {
  std::string name;
  std::string address;
  bool ok = false;
  std::string text;  // "ok" with the note, or the error text
  std::chrono::milliseconds took{0};
};

struct Options {
  std::chrono::milliseconds bound = kBound;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The probes of the dependencies `c` names, built with the constructors start-up uses: the document
// store, the key-value store, the gateway, the message broker and the platform API. The document
// store's server selection is bounded below `bound` unless the connection string sets it.
std::vector<Probe> Probes(const config::Config& c, std::chrono::milliseconds bound = kBound);

// Starts every probe at once, each on a thread of its own with a context of the bound, and hands each
// outcome to `done` in the probes' order. A probe still running at its bound is reported as not
// answering and left behind (the process ends after the check).
void RunAll(const std::vector<Probe>& probes, const Options& options, const std::function<void(const Outcome&)>& done);

// "<name>  <address>  <ok ...|error>  <n> ms"
std::string Line(const Outcome& o);

// The whole check on the file: the exit status, 0 when every dependency answered, 1 otherwise or when
// the file does not load (its dated line goes to standard error as at start-up).
int Run(const std::string& conf, std::FILE* out, const Options& options = {});

}  // namespace tabfill::app::check
