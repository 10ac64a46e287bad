// The service manager's notices, read from a notification socket of the test's own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/systemd/notify.h"
#include "tests/support/manager_socket.h"

namespace {

using tabfill::testing::ManagerSocket;

TEST(SystemdNotify, ReadyThenWatchdogPingsThenStopping) {
  ManagerSocket manager;
  ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);  // pings every 100 ms
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);

  service::systemd::NotifyReady();
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  service::systemd::NotifyStopping();
  std::string m;
  while ((m = manager.Next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(m, "STOPPING=1");
  EXPECT_EQ(manager.Next(), "");  // no pings after the stop began

  for (const char* n : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(n);
}

}  // namespace
