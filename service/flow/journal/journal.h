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

  // A claim begun and not yet answered.
  class PendingClaim {
   public:
    virtual ~PendingClaim() = default;
    // Claim's answer; `ctx` bounds the wait when the claim has still to be sent.
    virtual errors::Result<std::optional<std::string>> Finish(const Context& ctx) = 0;
  };
  // Begins Claim. Under a context made by Carrier the claim may wait to travel with the job's next
  // command to the store, and is sent on its own at Finish when none came; the default claims at once.
  virtual std::unique_ptr<PendingClaim> BeginClaim(const Context& ctx, const std::string& key, const std::string& text,
                                                   std::chrono::seconds ttl);
  // The job's context, made able to carry a begun claim; the default gives `ctx` as it is.
  virtual Context Carrier(const Context& ctx) { return ctx; }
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
  // The claim rides on the job's first command to a single node (its read of the worksheet's
  // definition): one exchange fewer on the job's path.
  std::unique_ptr<PendingClaim> BeginClaim(const Context& ctx, const std::string& key, const std::string& text,
                                           std::chrono::seconds ttl) override;
  Context Carrier(const Context& ctx) override;

  // Tests: claim with the Lua script from the start, as on a server older than 7.0.
  void UseScriptedClaim();

 private:
  class RidingClaim;
  struct State;
  // Claim's answer from what SET NX GET gave (falling back to the script where the form is refused).
  errors::Result<std::optional<std::string>> ClaimAnswered(const Context& ctx, errors::Result<std::string> got,
                                                           const std::string& key, const std::string& text,
                                                           std::chrono::seconds ttl);
  errors::Result<std::optional<std::string>> ScriptedClaim(const Context& ctx, const std::string& key,
                                                           const std::string& text, std::chrono::seconds ttl);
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
  // The job's context, able to carry the claim to the job's first command to the store. Contexts
  // made from it carry it too; the handler is to be given one of them.
  Context Carrier(const Context& ctx) const;
  // Begins the claim of the job's entry (once; later calls do nothing); it is answered when one of
  // the calls below first needs it. An earlier attempt's entry of this job is taken over; another
  // job's is left alone, and the journal is off for this attempt.
  void Claim(const Context& ctx, const std::string& project);
  // The record "id" for data that brings none: made by this worker for this job, by this attempt or
  // an earlier one (kept when the journal failed after the claim was tried); empty when the journal
  // is off from the start.
  const std::string& MintedId();
  // An earlier attempt of this job left its entry, so its record may be stored (also when the journal
  // failed after that entry was read).
  bool EarlierAttempt();
  // The result an earlier attempt noted; the job is to complete from it, and a handler given the
  // journal asks for it before it stores anything.
  const std::optional<Document>& Result();
  // The record's store request goes out now.
  void StoreSent() {
    Settle();
    store_sent_ = true;
  }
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
  // Takes the begun claim's answer (sending the claim now if it is still waiting) and acts on it.
  void Settle();
  void Note(const Context& ctx, std::chrono::seconds ttl);
  void Remove();
  // A journal operation failed: reported, and the journal is off for the rest of this attempt.
  void Off(const errors::Error& e);

  Settings settings_;
  std::string key_;
  Entry entry_;
  std::unique_ptr<Journal::PendingClaim> pending_;
  Context claim_ctx_ = Context::Background();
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
