/*
 * Keeps in Redis what a job has already done, so that a redelivered job can finish from its stored
 * result. JobJournal holds one job's Entry: Load comes first and takes over an earlier attempt's
 * planned id and result, Plan and Stored add to the entry and write it, and Completed removes it
 * or gives it a bounded life. A failed store operation does not fail the job; it drops the store
 * pointer, and the job goes on without a journal.
 */
#include "service/flow/journal/journal.h"

#include <atomic>
#include <string>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace service::flow::journal {
namespace {

std::string KeyOf(int64_t job_key) { return kKeyPrefix + std::to_string(job_key); }

// Shared by all jobs of the process: whether the last reported journal operation failed, so that
// only a change is logged.
std::atomic<bool> g_failing{false};

}  // namespace

// An absent "r" means no result yet, while "r": null records a job that finished without one;
// Decode keeps the two apart.
std::string Entry::Encode() const {
  Document d = {{"job", job.key},
                {"pi", job.process_instance_key},
                {"ei", job.element_instance_key},
                {"el", job.element_id},
                {"p", job.project}};
  if (planned_id) d["id"] = *planned_id;
  if (result) d["r"] = *result;
  return d.dump();
}

std::optional<Entry> Entry::Decode(const std::string& text) {
  Document d = Document::parse(text, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return std::nullopt;
  auto int_at = [&](const char* k) -> std::optional<int64_t> {
    auto it = d.find(k);
    if (it == d.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto text_at = [&](const char* k) -> std::optional<std::string> {
    auto it = d.find(k);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto key = int_at("job"), pi = int_at("pi"), ei = int_at("ei");
  auto el = text_at("el"), p = text_at("p");
  if (!key || !pi || !ei || !el || !p) return std::nullopt;
  Entry e;
  // The order must match JobIdentity's fields: the first three are all integers, so a swap would
  // compile.
  e.job = {*key, *pi, *ei, *el, *p};
  if (auto it = d.find("id"); it != d.end()) e.planned_id = *it;
  if (auto it = d.find("r"); it != d.end()) e.result = *it;
  return e;
}

// A missing key is a normal answer, an empty optional; a text that does not decode is an error,
// which makes JobJournal stop rather than overwrite it.
errors::Result<std::optional<Entry>> RedisJournal::Find(const Context& ctx, int64_t job_key) {
  auto text = redis_->Get(ctx, KeyOf(job_key));
  if (!text) {
    if (text.error().Is(errors::Kind::kRedisNil)) return std::optional<Entry>();
    return std::unexpected(text.error());
  }
  auto entry = Entry::Decode(*text);
  if (!entry) return std::unexpected(errors::Error("journal entry " + KeyOf(job_key) + " is not an entry"));
  return entry;
}

errors::Status RedisJournal::Put(const Context& ctx, const Entry& entry, std::chrono::seconds ttl) {
  auto set = redis_->Set(ctx, KeyOf(entry.job.key), entry.Encode(), ttl);
  if (!set) return std::unexpected(set.error());
  return {};
}

errors::Status RedisJournal::Remove(const Context& ctx, int64_t job_key) {
  auto del = redis_->Del(ctx, {KeyOf(job_key)});
  if (!del) return std::unexpected(del.error());
  return {};
}

void ReportFailure(const errors::Error& e) {
  metrics::JournalError();
  // exchange returns the old value, so of several threads failing at once just one logs; the
  // metric still counts each failure.
  if (!g_failing.exchange(true)) {
    logger::Warnf("任务日志不可用,重复投递的任务可能再次存储记录: {}", e.Message());
  }
}

void ReportSuccess() {
  if (g_failing.load(std::memory_order_relaxed) && g_failing.exchange(false)) {
    logger::Infof("任务日志已恢复");
  }
}

JobJournal::JobJournal(Settings settings, JobIdentity job) : settings_(std::move(settings)) {
  if (settings_.ttl <= std::chrono::seconds::zero()) settings_.journal = nullptr;
  entry_.job = std::move(job);
}

void JobJournal::Load(const Context& ctx, const std::string& project) {
  if (loaded_) return;
  // Set before the lookup, so a second call does not query the store, even after a failure.
  loaded_ = true;
  // Part of the identity written with the entry, so it must be set before Plan or Stored writes.
  entry_.job.project = project;
  if (!On()) return;
  auto found = settings_.journal->Find(ctx.WithTimeout(kOperationTimeout), entry_.job.key);
  if (!found) return Off(found.error());
  ReportSuccess();
  if (!found->has_value()) return;
  if ((*found)->job != entry_.job) {
    // Another job under the same key (another engine sharing the store): not ours to use or replace.
    logger::Warnf("任务日志 {} 属于其他任务,本任务不使用日志", entry_.job.key);
    settings_.journal = nullptr;
    return;
  }
  entry_.planned_id = std::move((*found)->planned_id);
  entry_.result = std::move((*found)->result);
}

void JobJournal::Plan(const Context& ctx, const Document& id) {
  // A retry that plans the id Load brought back causes no write.
  if (!On() || entry_.planned_id == id) return;
  entry_.planned_id = id;
  Write(ctx, settings_.ttl);
}

void JobJournal::Stored(const Document& result) {
  if (!On()) return;
  entry_.result = result;
  // Its own time: the job's context may have just run out while the record was stored.
  Write(Context::Background(), settings_.ttl);
}

void JobJournal::Completed(bool within_lock, std::chrono::milliseconds lock) {
  if (!On() || (!entry_.planned_id && !entry_.result)) return;
  Context ctx = Context::Background().WithTimeout(kOperationTimeout);
  if (within_lock) {
    auto removed = settings_.journal->Remove(ctx, entry_.job.key);
    if (!removed) return Off(removed.error());
    ReportSuccess();
    return;
  }
  // Rounded up with ten seconds added, but capped at the usual ttl: 1500 ms gives 2 + 10 = 12 s,
  // or 5 s if ttl is 5 s.
  auto keep = std::chrono::ceil<std::chrono::seconds>(lock) + std::chrono::seconds(10);
  Write(ctx, std::min(keep, settings_.ttl));
}

void JobJournal::Off(const errors::Error& e) {
  ReportFailure(e);
  // The rest of this job goes without: one wait on a store that is down is enough.
  settings_.journal = nullptr;
}

// Callers check On() first, since the store pointer is used here unchecked. The whole entry is
// sent each time, with ttl as its new lifetime.
void JobJournal::Write(const Context& ctx, std::chrono::seconds ttl) {
  auto put = settings_.journal->Put(ctx.WithTimeout(kOperationTimeout), entry_, ttl);
  if (!put) return Off(put.error());
  ReportSuccess();
}

}  // namespace service::flow::journal
