/*
 * Keeps one entry per job in a key-value store, so that a later attempt at the same job finds the
 * minted id and the result of the earlier one. An attempt claims the key with a random token; if
 * an entry is already there, it takes that entry over by writing its own token in front. Later
 * writes and removals take effect only while that token still leads the entry. The claim is begun
 * early and its answer collected when first needed. Store errors switch the journal off for the
 * attempt and do not fail the job.
 */
#include "service/flow/journal/journal.h"

#include <atomic>
#include <random>
#include <string>

#include "service/flow/journal/remover.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/objectid/objectid.h"

namespace service::flow::journal {
namespace {

// Shared by the whole process: it marks that the last reported outcome was a failure, so that a
// change of state is logged and not each error.
std::atomic<bool> g_failing{false};

// 128 random bits in hexadecimal: an attempt's token.
std::string NewToken() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t half = 0; half < 2; ++half) {
    uint64_t bits = gen();
    // Each 64-bit half gives 16 digits, lowest four bits first: a half of 0x1f is written as f1
    // followed by fourteen zeros.
    for (size_t i = 0; i < 16; ++i) out[half * 16 + i] = kHex[(bits >> (4 * i)) & 0xf];
  }
  return out;
}

// The holder's prefix of a stored entry.
std::string HolderPrefix(const std::string& token) { return token + " "; }

// Scripts over one key: KEYS[1] the entry, ARGV[1] the holder's prefix ("<token> ").
constexpr const char* kClaimScript =
    "local v = redis.call('GET', KEYS[1]) if v then return v end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return false";
// Check and write happen in one script, which Redis runs atomically, so no other attempt can take
// the entry over between the two. The answer is 1 when written and 0 when the token no longer
// leads the entry.
constexpr const char* kReplaceScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1 end return 0";
// The same token check guards the delete: an entry that another attempt has taken over stays, and
// the answer is 0, not an error.
constexpr const char* kRemoveScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// A server that does not know SET ... NX GET (before 7.0) answers with a syntax error.
bool RefusedForm(const errors::Error& e) {
  // Decided by the message text. An error that matches none of these is treated as a real failure
  // and does not switch to the script.
  const std::string& m = e.Message();
  return m.find("syntax error") != std::string::npos || m.starts_with("ERR unknown") ||
         m.find("not supported") != std::string::npos;
}

}  // namespace

// With namespace dev, process instance 7 and job 42 the key is the prefix followed by dev:7:42.
// The element and the project are not part of it; they are compared after the entry is read.
std::string KeyOf(const std::string& ns, const JobIdentity& job) {
  std::string key = kKeyPrefix;
  key += ns;
  key += ':';
  key += std::to_string(job.process_instance_key);
  key += ':';
  key += std::to_string(job.key);
  return key;
}

// Accepts 1 to 200 printable ASCII characters without spaces. Bytes above 127 are refused whether
// char is signed (negative, so below the space) or unsigned (above the tilde).
bool ValidNamespace(const std::string& ns) {
  if (ns.empty() || ns.size() > 200) return false;
  for (char c : ns) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string Entry::Encode() const {
  Document d = {{"job", job.key},
                {"pi", job.process_instance_key},
                {"ei", job.element_instance_key},
                {"el", job.element_id},
                {"p", job.project},
                {"mint", minted_id}};
  if (result) d["r"] = *result;
  auto text = json::Marshal(d);
  // The handler's result came through the codec already; should it ever not encode, the entry is
  // written without it and the job's next attempt asks the platform instead.
  if (!text) {
    d.erase("r");
    text = json::Marshal(d);
  }
  // The token comes first, so the scripts can compare it without parsing the JSON. The bare {} of
  // the last resort lacks the required fields, so Decode refuses it.
  return HolderPrefix(token) + (text ? *text : std::string("{}"));
}

std::optional<Entry> Entry::Decode(const std::string& text) {
  // The first space ends the token; spaces further on belong to the JSON. A space at position 0
  // would mean an empty token and is refused.
  auto space = text.find(' ');
  if (space == std::string::npos || space == 0) return std::nullopt;
  auto parsed = json::Unmarshal(std::string_view(text).substr(space + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Document& d = *parsed;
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
  auto el = text_at("el"), p = text_at("p"), mint = text_at("mint");
  if (!key || !pi || !ei || !el || !p || !mint) return std::nullopt;
  Entry e;
  e.job = {*key, *pi, *ei, *el, *p};
  e.token = text.substr(0, space);
  e.minted_id = *mint;
  // A missing r is valid and means that no result has been noted yet, unlike the six fields above,
  // which must all be present with the right type.
  if (auto it = d.find("r"); it != d.end()) e.result = *it;
  return e;
}

// ---- the key-value store ----

struct RedisJournal::State {
  // Once set it stays set, so the refused command is not tried again for each job.
  std::atomic<bool> scripted_claim{false};
};

RedisJournal::RedisJournal(std::shared_ptr<redisdb::Client> redis)
    : redis_(std::move(redis)), state_(std::make_unique<State>()) {}
RedisJournal::~RedisJournal() = default;

void RedisJournal::UseScriptedClaim() { state_->scripted_claim = true; }

errors::Result<std::optional<std::string>> RedisJournal::Claim(const Context& ctx, const std::string& key,
                                                               const std::string& text, std::chrono::seconds ttl) {
  // Relaxed order is enough: a thread that still reads the old value sends the plain command, is
  // refused and ends up at the script anyway.
  if (state_->scripted_claim.load(std::memory_order_relaxed)) return ScriptedClaim(ctx, key, text, ttl);
  return ClaimAnswered(ctx, redis_->SetNXGet(ctx, key, text, ttl), key, text, ttl);
}

errors::Result<std::optional<std::string>> RedisJournal::ClaimAnswered(const Context& ctx,
                                                                       errors::Result<std::string> got,
                                                                       const std::string& key, const std::string& text,
                                                                       std::chrono::seconds ttl) {
  using Found = std::optional<std::string>;
  if (got) return Found(std::move(*got));
  // Nil is the good case here: the key was free and now holds our text. A value, handled above, is
  // the entry already there, which NX left untouched.
  if (got.error().Is(errors::Kind::kRedisNil)) return Found();
  if (!RefusedForm(got.error())) return std::unexpected(got.error());
  // The exchange lets one thread log the switch. The refused command wrote nothing, so the script
  // can repeat the claim from the start.
  if (!state_->scripted_claim.exchange(true)) {
    logger::Infof("键值存储不支持 SET NX GET({}),任务日志改用脚本", got.error().Message());
  }
  return ScriptedClaim(ctx, key, text, ttl);
}

errors::Result<std::optional<std::string>> RedisJournal::ScriptedClaim(const Context& ctx, const std::string& key,
                                                                       const std::string& text,
                                                                       std::chrono::seconds ttl) {
  using Found = std::optional<std::string>;
  // The script's false reaches the client as a nil reply, so both forms of the claim answer alike:
  // nil for claimed, a value for found.
  auto got = redis_->Eval(ctx, kClaimScript, {key}, {text, std::to_string(ttl.count())});
  if (got) return Found(std::move(*got));
  if (got.error().Is(errors::Kind::kRedisNil)) return Found();
  return std::unexpected(got.error());
}

namespace {

// A claim answered when it was begun.
class SettledClaim final : public Journal::PendingClaim {
 public:
  explicit SettledClaim(errors::Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  // The answer is moved out, so Finish is to be called once.
  errors::Result<std::optional<std::string>> Finish(const Context&) override { return std::move(answer_); }

 private:
  errors::Result<std::optional<std::string>> answer_;
};

}  // namespace

// The default does the whole claim here and waits for the store; a journal that can defer it
// overrides this.
std::unique_ptr<Journal::PendingClaim> Journal::BeginClaim(const Context& ctx, const std::string& key,
                                                           const std::string& text, std::chrono::seconds ttl) {
  return std::make_unique<SettledClaim>(Claim(ctx, key, text, ttl));
}

// A claim waiting on the job's rider: answered by the command that carried it, or sent at Finish.
class RedisJournal::RidingClaim final : public Journal::PendingClaim {
 public:
  RidingClaim(RedisJournal* journal, redisdb::Rider* rider, std::string key, std::string text, std::chrono::seconds ttl)
      : journal_(journal), rider_(rider), key_(std::move(key)), text_(std::move(text)), ttl_(ttl) {}
  errors::Result<std::optional<std::string>> Finish(const Context& ctx) override {
    // Withdraw takes the offer back. Without an answer no command carried the claim, so it is sent
    // on its own now; a carried answer takes the usual path, including the switch to the script
    // when the server refused the form.
    auto carried = rider_->Withdraw();
    if (!carried) return journal_->Claim(ctx, key_, text_, ttl_);
    return journal_->ClaimAnswered(ctx, std::move(*carried), key_, text_, ttl_);
  }

 private:
  RedisJournal* journal_;
  redisdb::Rider* rider_;  // owned by the job's context, which outlives the attempt's journal
  std::string key_;
  std::string text_;
  std::chrono::seconds ttl_;
};

std::unique_ptr<Journal::PendingClaim> RedisJournal::BeginClaim(const Context& ctx, const std::string& key,
                                                                const std::string& text, std::chrono::seconds ttl) {
  redisdb::Rider* rider = redisdb::Rider::Of(ctx);
  // The rider is offered the SET NX GET form, so a journal already switched to the script does not
  // ride. With no rider, or an offer declined, the claim is made at once.
  if (rider && !state_->scripted_claim.load(std::memory_order_relaxed) && rider->OfferSetNXGet(key, text, ttl)) {
    return std::make_unique<RidingClaim>(this, rider, key, text, ttl);
  }
  return Journal::BeginClaim(ctx, key, text, ttl);
}

Context RedisJournal::Carrier(const Context& ctx) {
  return redisdb::Rider::Carry(ctx, std::make_shared<redisdb::Rider>());
}

errors::Result<bool> RedisJournal::Replace(const Context& ctx, const std::string& key, const std::string& token,
                                           const std::string& text, std::chrono::seconds ttl) {
  // A successful replace also restarts the entry's lifetime at ttl. False means the entry is gone
  // or held under another token, which callers treat differently from an error.
  auto got = redis_->Eval(ctx, kReplaceScript, {key}, {HolderPrefix(token), text, std::to_string(ttl.count())});
  if (!got) return std::unexpected(got.error());
  return *got == "1";
}

errors::Status RedisJournal::Remove(const Context& ctx, const std::vector<Held>& entries) {
  if (entries.empty()) return {};
  if (entries.size() == 1) {
    auto got = redis_->Eval(ctx, kRemoveScript, {entries[0].key}, {HolderPrefix(entries[0].token)});
    if (!got) return std::unexpected(got.error());
    return {};
  }
  // Several removals share one round trip. Each script checks its own token, so one lost entry
  // does not hinder the others.
  auto pipe = redis_->Pipeline();
  for (const auto& e : entries) pipe->Eval(kRemoveScript, {e.key}, {HolderPrefix(e.token)});
  auto done = pipe->Exec(ctx);
  if (!done.err) return std::unexpected(done.err.error());
  return {};
}

// ---- the error policy ----

void ReportFailure(const errors::Error& e) {
  metrics::JournalError();
  if (!g_failing.exchange(true)) {
    logger::Warnf("任务日志不可用,重复投递的任务可能再次存储记录: {}", e.Message());
  }
}

void ReportSuccess() {
  // The plain load spares the shared flag a write on each success; the exchange then picks the one
  // thread that logs the recovery.
  if (g_failing.load(std::memory_order_relaxed) && g_failing.exchange(false)) {
    logger::Infof("任务日志已恢复");
  }
}

// ---- one attempt ----

JobJournal::JobJournal(Settings settings, JobIdentity job) : settings_(std::move(settings)) {
  // A lifetime of zero or less turns the journal off, the same state as a null journal in the
  // settings.
  if (settings_.ttl <= std::chrono::seconds::zero()) settings_.journal = nullptr;
  entry_.job = std::move(job);
}

Context JobJournal::Carrier(const Context& ctx) const { return On() ? settings_.journal->Carrier(ctx) : ctx; }

void JobJournal::Claim(const Context& ctx, const std::string& project) {
  if (claimed_) return;
  // Set even with the journal off, so a second call changes nothing, not even the project.
  claimed_ = true;
  entry_.job.project = project;
  if (!On()) return;
  key_ = KeyOf(settings_.ns, entry_.job);
  entry_.token = NewToken();
  entry_.minted_id = objectid::NewHex();
  claim_ctx_ = ctx;
  // This only begins the claim. The context is kept because Settle, which waits for the answer, is
  // called without one.
  pending_ = settings_.journal->BeginClaim(ctx, key_, entry_.Encode(), settings_.ttl);
}

const std::string& JobJournal::MintedId() {
  Settle();
  return entry_.minted_id;
}

bool JobJournal::EarlierAttempt() {
  Settle();
  return earlier_;
}

const std::optional<Document>& JobJournal::Result() {
  Settle();
  return entry_.result;
}

// Runs before each use of the claim's outcome. The pending claim is moved out first, so later
// calls return at once.
void JobJournal::Settle() {
  if (!pending_) return;
  auto pending = std::move(pending_);
  if (!On()) return;
  metrics::StageTimer settling(metrics::Stage::kJournal);
  const Context& ctx = claim_ctx_;
  // One time limit covers all the rounds below, not each of them.
  Context op = ctx.WithTimeout(kOperationTimeout);
  // An entry found is taken over from the attempt that held it; should that attempt change it
  // meanwhile (a worker whose lock ran out, still at work), it is read again.
  std::optional<std::string> held;
  for (int round = 0; round < 3; ++round) {
    std::string text = entry_.Encode();
    if (!held) {
      // The claim begun earlier can be finished once; a later round sends a new one with the text
      // encoded at the top of that round.
      auto claimed = pending ? pending->Finish(op) : settings_.journal->Claim(op, key_, text, settings_.ttl);
      pending.reset();
      if (!claimed) {
        // A job whose own time ran out is not the journal's fault.
        if (ctx.Err()) return static_cast<void>(settings_.journal = nullptr);
        return Off(claimed.error());
      }
      // The key was free: the entry in the store is ours, with the id minted in Claim.
      if (!claimed->has_value()) return ReportSuccess();
      held = std::move(*claimed);
    }
    auto earlier = Entry::Decode(*held);
    // Text that does not decode is treated like a foreign entry, and it is left as it is.
    if (!earlier || earlier->job != entry_.job) {
      // Another job under the same key (another engine sharing the store): not ours to use or replace.
      logger::Warnf("任务日志 {} 属于其他任务,本任务不使用日志", key_);
      settings_.journal = nullptr;
      return;
    }
    earlier_ = true;
    // The id and the result are copied before Encode, so the replacement carries them on under our
    // token. From then on the earlier attempt's own replace or remove no longer matches.
    entry_.minted_id = earlier->minted_id;
    entry_.result = earlier->result;
    auto taken = settings_.journal->Replace(op, key_, earlier->token, entry_.Encode(), settings_.ttl);
    if (!taken) {
      if (ctx.Err()) return static_cast<void>(settings_.journal = nullptr);
      // The journal goes off, but the id and the result just read stay in memory, and the getters
      // still return them.
      return Off(taken.error());
    }
    if (*taken) {
      // A result taken over is already in the store, so Failed need not write it again.
      noted_ = entry_.result.has_value();
      return ReportSuccess();
    }
    // Changed or gone since it was read: claim again.
    entry_.minted_id = objectid::NewHex();
    // What was read is out of date, so it must not go into the next claim. Example: round one
    // finds token A, A rewrites or removes the entry, our replace answers false, and round two
    // claims with a fresh id.
    entry_.result.reset();
    earlier_ = false;
    held.reset();
  }
  logger::Warnf("任务日志 {} 被其他处理同时修改,本任务不使用日志", key_);
  settings_.journal = nullptr;
}

void JobJournal::Stored(const Document& result) {
  Settle();
  if (!On() || !claimed_) return;
  // Kept in memory only; the store gets it with the next Note.
  entry_.result = result;
}

void JobJournal::Completed(bool within_lock, std::chrono::milliseconds keep) {
  Settle();
  if (!On() || !claimed_) return;
  if (within_lock) return Remove();
  // Rounded up to whole seconds plus ten to spare: 15 minutes become 910 seconds, 1500 ms become
  // 12. The configured lifetime caps it.
  auto kept = std::chrono::ceil<std::chrono::seconds>(keep) + std::chrono::seconds(10);
  Note(Context::Background().WithTimeout(kOperationTimeout), std::min(kept, settings_.ttl));
}

void JobJournal::Failed() {
  Settle();
  if (!On() || !claimed_) return;
  // Its own time: the job's context may have just run out while the record was stored.
  if (entry_.result && !noted_) return Note(Context::Background().WithTimeout(kOperationTimeout), settings_.ttl);
  // The entry stays when an earlier attempt existed or a store was sent: the next attempt then
  // needs the same minted id. Otherwise it can go.
  if (earlier_ || store_sent_) return;
  Remove();
}

void JobJournal::Remove() {
  Held held{key_, entry_.token};
  // With a remover the delete is handed over and the job does not wait; its outcome is not seen
  // here. Without one the delete is sent now, on a context independent of the job's.
  if (settings_.remover) return settings_.remover->Remove(std::move(held));
  auto removed = settings_.journal->Remove(Context::Background().WithTimeout(kOperationTimeout), {held});
  if (!removed) return Off(removed.error());
  ReportSuccess();
}

void JobJournal::Note(const Context& ctx, std::chrono::seconds ttl) {
  auto noted = settings_.journal->Replace(ctx, key_, entry_.token, entry_.Encode(), ttl);
  if (!noted) return Off(noted.error());
  // False is not a store failure: the entry belongs to someone else or is gone, so the journal is
  // dropped without counting an error.
  if (*noted) {
    noted_ = true;
    return ReportSuccess();
  }
  {
    // Another attempt took the entry over (this one's lock ran out), or it was lost.
    logger::Infof("任务日志 {} 已不由本次处理持有(被该任务的另一次处理接管,或已丢失)", key_);
    settings_.journal = nullptr;
  }
}

// This clears the attempt's own copy of the settings; other jobs go on using the journal.
void JobJournal::Off(const errors::Error& e) {
  ReportFailure(e);
  // The rest of this attempt goes without: one wait on a store that is down is enough.
  settings_.journal = nullptr;
}

}  // namespace service::flow::journal
