#pragma once
// Figures of the running process that the kernel keeps.
#include <cstddef>

namespace service::util {

// The process's resident memory in bytes (0 when /proc cannot be read). Cheap enough to read often.
std::size_t ResidentBytes();

}  // namespace service::util
