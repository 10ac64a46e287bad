#include "service/context/context.h"

namespace service {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> canceled;
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->canceled = std::make_shared<std::atomic<bool>>(false);
  return Context(std::move(n));
}

void Context::Cancel() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->canceled) {
      n->canceled->store(true);
      return;
    }
  }
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(std::move(n));
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::Clock::duration Context::RemainingOr(Clock::duration cap) const {
  auto left = Remaining();
  if (!left) return cap;
  return *left < cap ? *left : cap;
}

std::optional<errors::Error> Context::Err() const {
  bool has_deadline = false;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->canceled && n->canceled->load()) return errors::Canceled();
    if (n->deadline) has_deadline = true;
  }
  if (has_deadline && *Deadline() <= Clock::now()) return errors::DeadlineExceeded();
  return std::nullopt;
}

}  // namespace service
