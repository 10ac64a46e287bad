#pragma once
// A queue of operating-system signals with room for one entry. Delivery never blocks: a signal that
// arrives while the entry is taken is dropped.
#include <initializer_list>
#include <optional>
#include <string>

namespace tabfill::app {

class SignalQueue {
 public:
  // Subscribes the queue to the signals; from then on they no longer end the process by themselves.
  // One queue per process.
  explicit SignalQueue(std::initializer_list<int> signals);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for the next signal and takes it out of the queue.
  int Wait();
  // The queued signal, if any, without waiting.
  std::optional<int> TryTake();
};

// The signal's name: "hangup", "interrupt", "terminated", "quit", or "signal N".
std::string SignalName(int signo);

}  // namespace tabfill::app
