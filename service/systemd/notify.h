#pragma once
// Readiness and stop notices to the service manager (sd_notify); nothing happens when the process
// was not started by one (NOTIFY_SOCKET unset).
#include <chrono>
#include <functional>

namespace service::systemd {

// What the watchdog asks before each ping: is the process still doing its work, judged over the
// given span (half the manager's interval)? No ping is sent while it says no. Unset: always yes.
void SetLiveness(std::function<bool(std::chrono::milliseconds within)> alive);

// READY=1, and starts the watchdog pings when the manager asked for them (WATCHDOG_USEC).
void NotifyReady();
// STOPPING=1, and stops the watchdog pings.
void NotifyStopping();

}  // namespace service::systemd
