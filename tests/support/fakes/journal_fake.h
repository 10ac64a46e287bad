/*
 * Keeps journal entries and their lifetimes in one map behind a mutex, so that a test can seed and
 * inspect the state that the code under test reaches through the Journal interface. Find, Put and
 * Remove check the set error first and leave the map alone when it is present. At, TtlOf and Set
 * ignore that error, so a test can still arrange or look at entries while the journal is failing.
 */
#pragma once
// A journal in memory for tests: keeps entries by job key, or fails every operation with a set error.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/flow/journal/journal.h"

namespace service::flow::journal {

class FakeJournal final : public Journal {
 public:
  // Every later operation fails with `e` (nullopt: they work again).
  void FailWith(std::optional<errors::Error> e) {
    std::lock_guard lk(mu_);
    fail_ = std::move(e);
  }
  std::optional<Entry> At(int64_t job_key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(job_key);
    return it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second.entry);
  }
  std::optional<std::chrono::seconds> TtlOf(int64_t job_key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(job_key);
    return it == entries_.end() ? std::nullopt : std::optional<std::chrono::seconds>(it->second.ttl);
  }
  void Set(const Entry& e, std::chrono::seconds ttl = kDefaultTTL) {
    std::lock_guard lk(mu_);
    entries_[e.job.key] = {e, ttl};
  }

  errors::Result<std::optional<Entry>> Find(const Context&, int64_t job_key) override {
    std::lock_guard lk(mu_);
    if (fail_) return std::unexpected(*fail_);
    auto it = entries_.find(job_key);
    // An absent key is a success holding nullopt, which callers can tell apart from the error
    // returned above.
    return it == entries_.end() ? std::optional<Entry>() : std::optional<Entry>(it->second.entry);
  }
  errors::Status Put(const Context&, const Entry& entry, std::chrono::seconds ttl) override {
    std::lock_guard lk(mu_);
    if (fail_) return std::unexpected(*fail_);
    // Replaces entry and ttl together. The ttl is only recorded for TtlOf; nothing here expires an
    // entry.
    entries_[entry.job.key] = {entry, ttl};
    return {};
  }
  errors::Status Remove(const Context&, int64_t job_key) override {
    std::lock_guard lk(mu_);
    if (fail_) return std::unexpected(*fail_);
    // Erasing an absent key does nothing and still succeeds.
    entries_.erase(job_key);
    return {};
  }

 private:
  struct Kept {
    Entry entry;
    std::chrono::seconds ttl{};
  };
  mutable std::mutex mu_;
  std::optional<errors::Error> fail_;
  std::map<int64_t, Kept> entries_;
};

}  // namespace service::flow::journal
