#pragma once
// What every outside client's constructor returns on success: the client and the action that closes it.
// The constructors return errors::Result<Built<T>>; on an error nothing is left open.
#include <functional>
#include <memory>

namespace service {

// Runs once: closes one client (and logs a failure to close).
using Release = std::function<void()>;

// A client with the action that closes it.
template <typename T>
struct Built {
  std::shared_ptr<T> client;
  Release release;
};

}  // namespace service
