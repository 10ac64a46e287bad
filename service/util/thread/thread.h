#pragma once
// Names the calling thread, so that it shows in `top -H`, /proc/<pid>/task/*/comm and gdb.
//
//   std::thread([this] { util::SetCurrentThreadName("tf-amqp-io"); Loop(); });
#include <string_view>

namespace service::util {

// Longer names are cut to the system's 15 bytes. Failures are ignored: a name is only a label.
void SetCurrentThreadName(std::string_view name);

}  // namespace service::util
