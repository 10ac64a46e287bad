#pragma once
// A journal in memory for tests: keeps entry texts by key with the same atomic claim, replace and
// remove as the key-value store, and can be told how each operation goes wrong (refused, carried out
// but answered too late, answered but lost, or everything failing).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/flow/journal/journal.h"

namespace service::flow::journal {

class FakeJournal final : public Journal {
 public:
  enum class Fault {
    kNone,
    kRefuse,  // not carried out; answered with an error
    kLate,    // carried out; the answer comes after the caller gave up
    kLose,    // answered as done; the write is lost (a failover, a restart without persistence)
  };
  // Decides each operation's fault by its name: "claim", "replace" or "remove".
  using FaultFn = std::function<Fault(const std::string& op)>;

  // Every later operation fails with `e` (nullopt: they work again).
  void FailWith(std::optional<errors::Error> e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  void SetFaults(FaultFn f) {
    std::lock_guard lk(mu_);
    faults_ = std::move(f);
  }
  std::optional<Entry> At(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : Entry::Decode(it->second.text);
  }
  std::optional<std::string> TextAt(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second.text);
  }
  std::optional<std::chrono::seconds> TtlOf(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : std::optional<std::chrono::seconds>(it->second.ttl);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  void SetText(const std::string& key, const std::string& text, std::chrono::seconds ttl = kDefaultTTL) {
    std::lock_guard lk(mu_);
    entries_[key] = {text, ttl};
  }
  // Operations carried out, by name.
  int Count(const std::string& op) const {
    std::lock_guard lk(mu_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  errors::Result<std::optional<std::string>> Claim(const Context&, const std::string& key, const std::string& text,
                                                   std::chrono::seconds ttl) override {
    std::lock_guard lk(mu_);
    auto fault = Begin("claim");
    if (fail_) return std::unexpected(*fail_);
    if (fault == Fault::kRefuse) return std::unexpected(errors::Error("ERR refused by the test"));
    auto it = entries_.find(key);
    std::optional<std::string> held;
    if (it != entries_.end()) {
      held = it->second.text;
    } else if (fault != Fault::kLose) {
      entries_[key] = {text, ttl};
    }
    if (fault == Fault::kLate) return std::unexpected(Late());
    return held;
  }
  errors::Result<bool> Replace(const Context&, const std::string& key, const std::string& token,
                               const std::string& text, std::chrono::seconds ttl) override {
    std::lock_guard lk(mu_);
    auto fault = Begin("replace");
    if (fail_) return std::unexpected(*fail_);
    if (fault == Fault::kRefuse) return std::unexpected(errors::Error("ERR refused by the test"));
    auto it = entries_.find(key);
    bool held = it != entries_.end() && it->second.text.starts_with(token + " ");
    if (held && fault != Fault::kLose) it->second = {text, ttl};
    if (fault == Fault::kLate) return std::unexpected(Late());
    return held;
  }
  errors::Status Remove(const Context&, const std::vector<Held>& held) override {
    std::lock_guard lk(mu_);
    auto fault = Begin("remove");
    if (fail_) return std::unexpected(*fail_);
    if (fault == Fault::kRefuse) return std::unexpected(errors::Error("ERR refused by the test"));
    if (fault != Fault::kLose) {
      for (const auto& h : held) {
        auto it = entries_.find(h.key);
        if (it != entries_.end() && it->second.text.starts_with(h.token + " ")) entries_.erase(it);
      }
    }
    if (fault == Fault::kLate) return std::unexpected(Late());
    return {};
  }

 private:
  struct Kept {
    std::string text;
    std::chrono::seconds ttl{};
  };
  Fault Begin(const std::string& op) {
    ++counts_[op];
    return faults_ ? faults_(op) : Fault::kNone;
  }
  static errors::Error Late() { return errors::Error("context deadline exceeded", errors::Kind::kDeadlineExceeded); }

  mutable std::mutex mu_;
  std::optional<errors::Error> fail_;
  FaultFn faults_;
  std::map<std::string, Kept> entries_;
  std::map<std::string, int> counts_;
};

}  // namespace service::flow::journal
