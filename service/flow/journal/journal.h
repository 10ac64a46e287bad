#pragma once
// The job journal: what a job did before it was handed out again. The engine delivers a job at least
// once (a refused complete, a fail command, a lock that ran out, a worker that died), so the worker
// notes, under the job's key, the identity it gave the record before storing it and the handler's
// result after. A job that comes back completes from its result, or reuses its planned identity,
// instead of storing a second record.
//
// Production keeps the journal in the key-value store (RedisJournal); tests/support/fakes/journal_fake.h holds one in
// memory for tests. JobJournal is one job's view of it, and owns the error policy: the journal is a
// safeguard, so a journal that cannot be reached is logged once, counted, and otherwise ignored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::redisdb {
class Client;
}

namespace service::flow::journal {

// Whose entry it is. An entry is used only by the job it was written for: same key, process
// instance, element instance, element and project.
struct JobIdentity {
  int64_t key = 0;
  int64_t process_instance_key = 0;
  int64_t element_instance_key = 0;
  std::string element_id;
  std::string project;

  bool operator==(const JobIdentity&) const = default;
};

// What a job left behind.
struct Entry {
  JobIdentity job;
  std::optional<Document> planned_id;  // the record's "id", written before its store
  std::optional<Document> result;      // the handler's result (null: none), written after the store

  // The entry's stored text, and back. A text that is not an entry gives nullopt.
  std::string Encode() const;
  static std::optional<Entry> Decode(const std::string& text);
};

class Journal {
 public:
  virtual ~Journal() = default;
  // The entry under the job's key, whoever wrote it; nullopt when there is none.
  virtual errors::Result<std::optional<Entry>> Find(const Context& ctx, int64_t job_key) = 0;
  // Writes the entry under its job's key for `ttl`.
  virtual errors::Status Put(const Context& ctx, const Entry& entry, std::chrono::seconds ttl) = 0;
  // Removes the entry under the job's key.
  virtual errors::Status Remove(const Context& ctx, int64_t job_key) = 0;
};

// The key prefix of the entries in the key-value store; the job's key follows it in decimal.
inline constexpr const char* kKeyPrefix = "tabfill:job:";
// How long an entry is kept when the configuration does not say: past the job's lock, its retries and
// their back-off, and an incident resolved the same day. Entries of completed jobs go at once; this
// bounds those of jobs that failed after planning (about 250 bytes each).
inline constexpr std::chrono::seconds kDefaultTTL{24 * 3600};
// Longest wait on the journal for one operation: a frozen store must not hold a job.
inline constexpr std::chrono::seconds kOperationTimeout{2};

// The journal in the key-value store: one text per job under kKeyPrefix + key, with a time to live.
class RedisJournal final : public Journal {
 public:
  explicit RedisJournal(std::shared_ptr<redisdb::Client> redis) : redis_(std::move(redis)) {}
  errors::Result<std::optional<Entry>> Find(const Context& ctx, int64_t job_key) override;
  errors::Status Put(const Context& ctx, const Entry& entry, std::chrono::seconds ttl) override;
  errors::Status Remove(const Context& ctx, int64_t job_key) override;

 private:
  std::shared_ptr<redisdb::Client> redis_;
};

// The journal with its lifetime; what a worker is given.
struct Settings {
  std::shared_ptr<Journal> journal;        // null: off
  std::chrono::seconds ttl = kDefaultTTL;  // of an entry not yet completed
};

// One job's view of the journal. Every operation is best effort: when the journal fails, one warning
// is logged until it works again, the failure is counted, and the job goes on as without a journal.
class JobJournal {
 public:
  // `settings.journal` null: every call does nothing.
  JobJournal(Settings settings, JobIdentity job);

  bool On() const { return settings_.journal != nullptr; }
  // Reads the job's entry (once; later calls do nothing). An entry of another job is ignored.
  void Load(const Context& ctx, const std::string& project);
  // The record identity planned by an earlier attempt of this job.
  const std::optional<Document>& PlannedId() const { return entry_.planned_id; }
  // The result an earlier attempt stored; the job is to complete from it.
  const std::optional<Document>& Result() const { return entry_.result; }
  // Notes the record's identity before it is stored (nothing when it is already the planned one).
  void Plan(const Context& ctx, const Document& id);
  // Notes the handler's result once its record is stored.
  void Stored(const Document& result);
  // The job's complete command was answered. `within_lock`: it was accepted while the job was still
  // this worker's, so no other worker can hold it and the entry goes; otherwise (accepted late, or
  // NOT_FOUND) it is kept for `lock` more, for a worker that took the job meanwhile.
  void Completed(bool within_lock, std::chrono::milliseconds lock);

 private:
  void Write(const Context& ctx, std::chrono::seconds ttl);
  // A journal operation failed: reported, and the journal is off for the rest of this job.
  void Off(const errors::Error& e);

  Settings settings_;
  Entry entry_;
  bool loaded_ = false;
};

// Counts and logs a failed journal operation (one warning until the journal works again).
void ReportFailure(const errors::Error& e);
// The journal answered: the next failure is warned about again.
void ReportSuccess();

}  // namespace service::flow::journal
