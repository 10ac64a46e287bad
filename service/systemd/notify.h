#pragma once
// Readiness and stop notices to the service manager (sd_notify); nothing happens when the process
// was not started by one (NOTIFY_SOCKET unset).
namespace service::systemd {

// READY=1, and starts the watchdog pings when the manager asked for them (WATCHDOG_USEC).
void NotifyReady();
// STOPPING=1, and stops the watchdog pings.
void NotifyStopping();

}  // namespace service::systemd
