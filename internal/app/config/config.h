#pragma once
// The service's configuration record, loaded once at start from one file (JSON, YAML or TOML).
#include <expected>
#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"

namespace tabfill::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  service::config::Log Log;
  service::config::Mongo Mongo;
  service::config::Influx Influx;
  service::config::Redis Redis;
  service::config::HTTP HTTP;
  service::config::Root Root;
  service::config::CORS CORS;
  service::config::GZIP GZIP;
  service::config::RateLimiter RateLimiter;
  service::config::MQ MQ;
  service::config::MQTT MQTT;
  service::config::RabbitMQ RabbitMQ;
  service::config::JWTAuth JWTAuth;
  service::api::Config API;
  service::config::Zeebe Zeebe;
  service::config::Metrics Metrics;
  service::config::Script Script;
  service::config::Journal Journal;

  // True exactly when RunMode is "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide record: empty at start, filled by MustLoad, read only afterwards.
extern Config C;

// Reads the files into C, once per process (later calls do nothing). On failure writes one line
// "YYYY/MM/DD hh:mm:ss Fatal error config file: ..." (or "unable to decode into struct: ...") to
// standard error and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// Prints C as indented JSON (secrets masked) to standard output when PrintConfig is set.
void PrintWithJSON();

// What MustLoad does, without ending the process: fills `out` or returns the failure.
struct LoadError {
  std::string prefix;  // "Fatal error config file: " or "unable to decode into struct: "
  std::string cause;
  std::string Text() const { return prefix + cause; }
};
// Values out of their range are put back to their default, each with a message in `put_back` (see
// detail::CheckRanges); they do not fail the load.
std::expected<void, LoadError> Load(const std::vector<std::string>& paths, Config& out,
                                    std::vector<std::string>* put_back = nullptr);

// The messages of MustLoad's values put back to their default; the entry logs them at error level
// once logging is set up.
const std::vector<std::string>& PutBack();

// The text PrintWithJSON writes (without the line end).
std::string MarshalMasked(const Config& c);

}  // namespace tabfill::config
