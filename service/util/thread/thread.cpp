#include "service/util/thread/thread.h"

#include <pthread.h>

#include <string>

namespace service::util {

namespace {
constexpr std::size_t kMaxName = 15;  // the kernel's limit without the terminating zero
}  // namespace

void SetCurrentThreadName(std::string_view name) {
  std::string cut(name.substr(0, kMaxName));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace service::util
