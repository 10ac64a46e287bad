#pragma once
// The job journal: what a job did before it was handed out again. The engine delivers a job at least
// once (a refused complete, a fail command, a lock that ran out, a worker that died), so each attempt
// of a job claims the job's entry before it does anything, with an "id" minted for the job's record,
// and notes the handler's result once the record is stored. A job that comes back completes from its
// result, or asks for the record under the id minted for it, instead of storing a second record.
//
// Production keeps the journal in the key-value store (RedisJournal); tests/support/fakes/journal_fake.h
// holds one in memory. JobJournal is one attempt's view of it, and owns the error policy: the journal is
// a safeguard, so a journal that cannot be reached is logged once, counted, and otherwise ignored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::redisdb {
class Client;
}

namespace service::flow::journal {

class Remover;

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

// What a job left behind. Stored as "<token> <JSON>": the token first, so that the store can compare
// the holder without reading the rest.
struct Entry {
  JobIdentity job;
  std::string token;               // the attempt that holds the entry
  std::string minted_id;           // an ObjectId made by this worker for the job's record
  std::optional<Document> result;  // the handler's result (null: none), written after the store

  std::string Encode() const;
  // nullopt for a text that is not an entry.
  static std::optional<Entry> Decode(const std::string& text);
};

// An entry to remove, and the attempt that must still hold it.
struct Held {
  std::string key;
  std::string token;
};

// The store of entries. Every operation touches one key (a cluster routes it) and is atomic.
class Journal {
 public:
  virtual ~Journal() = default;
  // Writes `text` under `key` for `ttl` when the key is free; otherwise writes nothing and gives what
  // the key holds. nullopt: it was free and now holds `text`.
  virtual errors::Result<std::optional<std::string>> Claim(const Context& ctx, const std::string& key,
                                                           const std::string& text, std::chrono::seconds ttl) = 0;
  // Writes `text` under `key` for `ttl` only while the entry there is held by `token`; false when it
  // is not (another attempt took it over, or it is gone).
  virtual errors::Result<bool> Replace(const Context& ctx, const std::string& key, const std::string& token,
                                       const std::string& text, std::chrono::seconds ttl) = 0;
  // Removes each entry that is still held by its token; the others are left as they are.
  virtual errors::Status Remove(const Context& ctx, const std::vector<Held>& entries) = 0;
};

// The key prefix of the entries in the key-value store: then the namespace, the process instance key
// and the job key, separated by ":".
inline constexpr const char* kKeyPrefix = "tabfill:job:";
// How long an entry is kept when the configuration does not say: past the job's lock, its retries and
// their back-off, and an incident resolved the same day. Entries of completed jobs go at once; this
// bounds those of jobs that failed after their store was sent (about 300 bytes each).
inline constexpr std::chrono::seconds kDefaultTTL{24 * 3600};
// Longest wait on the journal for one operation: a frozen store must not hold a job.
inline constexpr std::chrono::seconds kOperationTimeout{2};

// The entry's key of a job in a namespace.
std::string KeyOf(const std::string& ns, const JobIdentity& job);
// Whether a text may serve as a namespace: 1 to 200 printable ASCII characters without blanks.
bool ValidNamespace(const std::string& ns);

// The journal in the key-value store: one text per job with a time to live. The claim is SET NX GET
// (Redis 7.0 and later), or a one-key Lua script where the server refuses that form; replace and
// remove are one-key Lua scripts that compare the holder first.
class RedisJournal final : public Journal {
 public:
  explicit RedisJournal(std::shared_ptr<redisdb::Client> redis);
  ~RedisJournal() override;
  errors::Result<std::optional<std::string>> Claim(const Context& ctx, const std::string& key, const std::string& text,
                                                   std::chrono::seconds ttl) override;
  errors::Result<bool> Replace(const Context& ctx, const std::string& key, const std::string& token,
                               const std::string& text, std::chrono::seconds ttl) override;
  errors::Status Remove(const Context& ctx, const std::vector<Held>& entries) override;

  // Tests: claim with the Lua script from the start, as on a server older than 7.0.
  void UseScriptedClaim();

 private:
  struct State;
  std::shared_ptr<redisdb::Client> redis_;
  std::unique_ptr<State> state_;
};

// The journal with its lifetime; what a worker is given.
struct Settings {
  std::shared_ptr<Journal> journal;        // null: off
  std::chrono::seconds ttl = kDefaultTTL;  // of an entry not yet completed
  std::string ns = "default";              // what keeps the jobs of two engines apart
  std::shared_ptr<Remover> remover;        // removes entries off the job's path (null: in the job)
};

// One attempt's view of the journal. Every operation is best effort: when the journal fails, one
// warning is logged until a write works again, the failure is counted, and the job goes on as without
// a journal.
class JobJournal {
 public:
  // `settings.journal` null: every call does nothing.
  JobJournal(Settings settings, JobIdentity job);

  bool On() const { return settings_.journal != nullptr; }
  // Claims the job's entry (once; later calls do nothing). An earlier attempt's entry of this job is
  // taken over; another job's is left alone, and the journal is off for this attempt.
  void Claim(const Context& ctx, const std::string& project);
  // The record "id" for data that brings none: made by this worker for this job, by this attempt or
  // an earlier one (kept when the journal failed after the claim was tried); empty when the journal
  // is off from the start.
  const std::string& MintedId() const { return entry_.minted_id; }
  // An earlier attempt of this job left its entry, so its record may be stored (also when the journal
  // failed after that entry was read).
  bool EarlierAttempt() const { return earlier_; }
  // The result an earlier attempt noted; the job is to complete from it.
  const std::optional<Document>& Result() const { return entry_.result; }
  // The record's store request goes out now.
  void StoreSent() { store_sent_ = true; }
  // The handler's result once its record is stored. It is written only when the complete does not go
  // through (Completed outside the lock, or Failed): a job that comes back before then asks the
  // platform for the record under its minted id instead.
  void Stored(const Document& result);
  // The job's complete command was answered. `within_lock`: it was accepted while the job was still
  // this worker's, so no other worker can hold it and the entry goes; otherwise (accepted late, or
  // NOT_FOUND) it is kept for `keep` more, for a worker that took the job meanwhile.
  void Completed(bool within_lock, std::chrono::milliseconds keep);
  // The job is about to be failed: a result is written first, so that the job comes back to it; an
  // entry made by this attempt whose record was never sent goes.
  void Failed();

 private:
  void Note(const Context& ctx, std::chrono::seconds ttl);
  void Remove();
  // A journal operation failed: reported, and the journal is off for the rest of this attempt.
  void Off(const errors::Error& e);

  Settings settings_;
  std::string key_;
  Entry entry_;
  bool claimed_ = false;
  bool earlier_ = false;
  bool store_sent_ = false;
  bool noted_ = false;  // the result is in the journal
};

// Counts and logs a failed journal operation (one warning until the journal is written again).
void ReportFailure(const errors::Error& e);
// A journal write worked: the next failure is warned about again.
void ReportSuccess();

}  // namespace service::flow::journal
