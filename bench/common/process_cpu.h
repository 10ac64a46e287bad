// CPU time of this process and of the processes on this machine that a benchmark talks to (stand-ins,
// Redis), found by the loopback port they listen on: what they spend per job beside the one measured.
#pragma once

namespace tabfill::bench {

// This process's own usage so far: user and system CPU time in milliseconds, and context switches
// (voluntary: waits that gave up the CPU; involuntary).
struct OwnUsage {
  double user_ms = 0, sys_ms = 0, switches = 0;
};
OwnUsage ReadOwnUsage();

// User + system CPU time of this process so far, in milliseconds.
double OwnCpuMs();

// The process listening on this TCP port (IPv4 or IPv6), or -1 when none is found.
int PidListeningOn(int port);

// User + system CPU time of a process so far in milliseconds (clock-tick resolution), or -1 when it
// cannot be read.
double ProcessCpuMs(int pid);

// The CPU time of the process listening on a port, found once.
class PeerCpu {
 public:
  explicit PeerCpu(int port) : pid_(PidListeningOn(port)) {}
  bool Found() const { return pid_ > 0; }
  // Its CPU time so far in milliseconds; once it has gone, its last reading.
  double Ms();

 private:
  int pid_;
  double last_ = 0;
};

}  // namespace tabfill::bench
