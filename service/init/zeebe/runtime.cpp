/*
 * Sets Abseil's process-wide mutex deadlock mode.
 */
#include "service/init/zeebe/runtime.h"

#include <absl/synchronization/mutex.h>

#include <mutex>

namespace service::zeebe {

void TuneRuntime() {
  static std::once_flag once;
  // Concurrent callers return only after the mode is set.
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace service::zeebe
