#pragma once
// The API section of the configuration.
#include <cstdint>
#include <string>

namespace service::api {

struct Config {
  std::string Schema;      // "http" when empty (applied by the client's constructor)
  std::string Host;        // host and port of the platform API; empty: each family's default service address
  int64_t Timeout = 0;     // whole-request limit in seconds; 60 when 0 (applied by the constructor)
  bool KeepAlive = false;  // true: each thread keeps one connection open between requests
};

}  // namespace service::api
