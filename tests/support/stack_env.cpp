#include "tests/support/stack_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace tabfill::testing {

namespace {
std::map<std::string, std::string> LoadEnvFile() {
  std::map<std::string, std::string> out;
  const char* path = std::getenv("TABFILL_STACK_ENV");
  if (!path) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "A=x?b=c" gives key "A" and value "x?b=c". Nothing is trimmed,
    // and a repeated key keeps its last value.
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}
}  // namespace

std::optional<std::string> StackValue(const std::string& key) {
  // A variable that is set but empty counts as unset and falls through to the file.
  if (const char* v = std::getenv(key.c_str()); v && *v) return std::string(v);
  static std::mutex mu;
  static std::map<std::string, std::string> values;
  static bool loaded = false;
  std::lock_guard lk(mu);
  if (!loaded) {
    values = LoadEnvFile();
    // Set even if the file was absent, so later calls do not try again.
    loaded = true;
  }
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::string RequireStackValue(const std::string& key) {
  auto v = StackValue(key);
  if (!v) {
    // This failure is not fatal: the test goes on with the empty string returned below.
    ADD_FAILURE() << "test stack value " << key << " is missing (is the stack up? TABFILL_STACK_ENV="
                  << (std::getenv("TABFILL_STACK_ENV") ? std::getenv("TABFILL_STACK_ENV") : "unset") << ")";
    return {};
  }
  return *v;
}

std::string SourceDir() {
  const char* v = std::getenv("TABFILL_SOURCE_DIR");
  return v ? v : ".";
}

std::string BinaryDir() {
  const char* v = std::getenv("TABFILL_BINARY_DIR");
  return v ? v : ".";
}

namespace {

// Binds `port` on 127.0.0.1 (0: any free one) and gives the port bound, or 0 when it is taken.
int BindPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int FreePort() { return BindPort(0); }

int FreeClusterPort(const std::vector<int>& taken) {
  auto in_taken = [&](int p) { return std::find(taken.begin(), taken.end(), p) != taken.end(); };
  for (int tries = 0; tries < 1000; ++tries) {
    int port = BindPort(0);
    if (port == 0 || port + 10000 >= 65535 || in_taken(port) || in_taken(port + 10000)) continue;
    if (BindPort(port + 10000) == port + 10000) return port;
  }
  return 0;  // no socket can be bound: the caller's start fails and says so
}

}  // namespace tabfill::testing
