#include <cstdio>
#include <string_view>

#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = "v3.0.24";
}

int main(int argc, char** argv) {
  service::logger::SetVersion(VERSION);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--version") {
      std::printf("tabfill version %s\n", VERSION);
      return 0;
    }
  }
  std::printf("tabfill version %s\n", VERSION);
  return 0;
}
