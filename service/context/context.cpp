/*
 * Implements contexts as nodes linked to their parents, so a derived context adds one node and
 * queries walk up the chain. A cancel flag lives in a shared state beside its registered
 * callbacks. OnCancel registers one callback with the cancel states along the chain, Cancel runs
 * what its state holds, and the hook removes the registrations, waiting for a callback that is
 * running on another thread.
 */
#include "service/context/context.h"

#include <map>
#include <thread>

namespace service {

namespace {

// One callback may sit in several states; the exchange lets the first Fire run fn and turns later
// ones into no-ops.
struct Callback {
  std::function<void()> fn;
  std::atomic<bool> fired{false};
  void Fire() {
    if (!fired.exchange(true)) fn();
  }
};

}  // namespace

struct CancelHook::State {
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::condition_variable done_cv;  // a callback finished
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;  // the callback being run by Cancel, 0 for none
  std::thread::id runner;

  void Cancel() {
    std::unique_lock lk(mu);
    // Set under mu, so OnCancel either sees the flag or has its callback in the map before the
    // loop starts. A second Cancel returns at once, even while the first is still running
    // callbacks.
    if (canceled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto cb = std::move(it->second);
      // Recorded before the erase and under the same lock, so Remove, finding the id gone, can
      // tell a running callback from a finished one.
      running = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      // Released so that the callback can drop its own hook, which takes mu again in Remove.
      lk.unlock();
      cb->Fire();
      lk.lock();
      running = 0;
      done_cv.notify_all();
    }
  }

  void Remove(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    // Running on another thread: wait for it to end. On this thread (a callback dropping its own
    // hook) it cannot be waited for.
    if (runner != std::this_thread::get_id()) done_cv.wait(lk, [&] { return running != id; });
  }
};

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    regs_ = std::move(o.regs_);
    o.regs_.clear();
  }
  return *this;
}

void CancelHook::Reset() {
  auto regs = std::move(regs_);
  regs_.clear();
  for (auto& [state, id] : regs) state->Remove(id);
}

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<CancelHook::State> canceled;
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() { return Context(nullptr); }

Context Context::WithDeadline(SteadyClock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(SteadyClock::duration timeout) const { return WithDeadline(SteadyClock::now() + timeout); }

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->canceled = std::make_shared<CancelHook::State>();
  return Context(std::move(n));
}

void Context::Cancel() const {
  // Stops at the nearest flag: called on a value or deadline child, it cancels the enclosing
  // WithCancel context, and without one it does nothing.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->canceled) {
      n->canceled->Cancel();
      return;
    }
  }
}

bool Context::Cancelable() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->canceled) return true;
  }
  return false;
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  CancelHook hook;
  auto cb = std::make_shared<Callback>();
  cb->fn = std::move(fn);
  bool already = false;
  for (const Node* n = node_.get(); n && !already; n = n->parent.get()) {
    if (!n->canceled) continue;
    std::lock_guard lk(n->canceled->mu);
    if (n->canceled->canceled.load()) {
      already = true;
      break;
    }
    uint64_t id = n->canceled->next_id++;
    n->canceled->callbacks.emplace(id, cb);
    hook.regs_.emplace_back(n->canceled, id);
  }
  if (already) {
    // Takes back the registrations made with nearer nodes before the walk met a cancelled one. If
    // one of those fires meanwhile, the fired flag still keeps fn to a single run.
    hook.Reset();
    cb->Fire();
  }
  return hook;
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

std::optional<Context::SteadyClock::time_point> Context::Deadline() const {
  std::optional<SteadyClock::time_point> best;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // A child cannot extend its parent's time: 5 s left on the parent and 10 s on the child gives
    // 5 s.
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::optional<Context::SteadyClock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - SteadyClock::now();
  return left < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : left;
}

Context::SteadyClock::duration Context::RemainingOr(SteadyClock::duration cap) const {
  auto left = Remaining();
  if (!left) return cap;
  return *left < cap ? *left : cap;
}

std::optional<errors::Error> Context::Err() const {
  bool has_deadline = false;
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->canceled && n->canceled->canceled.load()) return errors::Canceled();
    if (n->deadline) has_deadline = true;
  }
  // Reached only when no flag was seen set, so a cancel is reported ahead of an expired deadline.
  if (has_deadline && *Deadline() <= SteadyClock::now()) return errors::DeadlineExceeded();
  return std::nullopt;
}

bool SleepFor(const Context& ctx, Context::SteadyClock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  // The predicate never holds, so only the time limit or the end of the context finishes the wait.
  WaitUntil(ctx, cv, lk, Context::SteadyClock::now() + d, [] { return false; });
  return !ctx.Done();
}

}  // namespace service
