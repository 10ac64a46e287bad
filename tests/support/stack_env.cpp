/*
 * Resolves test settings from the process environment first and then from the stack's env file,
 * which is parsed at most once per process. It also finds the source and build directories,
 * falling back to the working directory, and picks a loopback port.
 */
#include "tests/support/stack_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace tabfill::testing
