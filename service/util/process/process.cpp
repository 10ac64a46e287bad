/*
 * Reads the kernel's page counts afresh on each call and scales the resident one to bytes.
 */
#include "service/util/process/process.h"

#include <unistd.h>

#include <cstdio>

namespace service::util {

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  // The file counts pages, not bytes: 500 resident pages of 4096 bytes give 2048000.
  return read == 2 && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

}  // namespace service::util
