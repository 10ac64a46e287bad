#pragma once
// Access to the local test stack (servers and stand-ins on loopback) that scripts/stack/up.sh
// starts. Its env file (KEY=VALUE lines) is named by TABFILL_STACK_ENV.
#include <optional>
#include <string>
#include <vector>

namespace tabfill::testing {

// The value of KEY from the stack's env file, or from the process environment when set there
// (so a test can be pointed at another server). nullopt when neither has it.
std::optional<std::string> StackValue(const std::string& key);
// Like StackValue, but fails the current test with a clear message when the key is missing.
std::string RequireStackValue(const std::string& key);
// Source and binary directories of the build (for test data and built programs).
std::string SourceDir();
std::string BinaryDir();
// A free TCP port on 127.0.0.1 (bound, read, released).
int FreePort();
// A free port on 127.0.0.1 whose port + 10000 (a Redis cluster node's bus) is free too, and in
// neither of `taken`; 0 when none was found in 1000 tries.
int FreeClusterPort(const std::vector<int>& taken = {});

}  // namespace tabfill::testing
