#pragma once
// The context passed by reference through every call that waits: a deadline, a cancel flag and
// tagged values. Copies are cheap and share their ancestors; derived contexts never change a parent.
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root: no deadline, never cancelled, no values.
  static Context Background();

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child with its own cancel flag; Cancel() on it (or any copy) cancels it and its descendants.
  Context WithCancel() const;
  void Cancel() const;

  Context WithValue(std::string key, std::any value) const;
  // The nearest value stored under the key, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (zero when past); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;
  // Remaining time capped to `cap` (the cap when there is no deadline).
  Clock::duration RemainingOr(Clock::duration cap) const;
  bool Done() const { return Err().has_value(); }
  // Canceled or DeadlineExceeded once done, nullopt before.
  std::optional<errors::Error> Err() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace service
