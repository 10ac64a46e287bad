/*
 * Simulates the job side of a workflow gateway in memory: jobs are created, locked for a worker,
 * then completed, failed, cancelled or handed out again. A job's record stays in one map under its
 * key, while the ready, lock and backoff sets index it by state, so a state change has to update
 * record and index together under the shared mutex. New and released jobs go first to streams
 * waiting for their type, and what is left is picked up by polling activation requests. Time moves
 * on only when a poll or a tick runs the expiry step. Methods whose names end in Locked expect the
 * caller to hold the mutex, and network writes and fault delays happen with it released.
 */
#include "engine.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace standin {
namespace {

// Stats looks these names up again in its own list of strings, so a renamed or added state has to
// be changed in both places.
const char* StateName(State s) {
  switch (s) {
    case State::kActivatable: return "activatable";
    case State::kActivated: return "activated";
    case State::kBackoff: return "backoff";
    case State::kCompleted: return "completed";
    case State::kIncident: return "incident";
    case State::kCanceled: return "canceled";
  }
  // Reached for a value outside the enum, which Restore can produce because it casts a stored
  // integer to State.
  return "unknown";
}

// Text that does not parse gives false, and so does valid JSON of another kind: {"a":1} passes,
// [1] does not.
bool IsJsonObjectOrEmpty(const std::string& text) {
  if (text.empty()) return true;
  auto doc = service::json::Unmarshal(text);
  return doc && doc->is_object();
}

// How the engine refuses a command on a job: NOT_FOUND when it is unknown, completed or cancelled,
// FAILED_PRECONDITION when it is in an incident.
std::optional<grpc::Status> Rejection(const Job* job, int64_t key, const char* intent, const char* verb) {
  if (!job || job->state == State::kCompleted || job->state == State::kCanceled) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        fmt::format("Command '{}' rejected with code 'NOT_FOUND': Expected to {} job with key '{}', "
                                    "but no such job was found",
                                    intent, verb, key));
  }
  // Tested after the ended states, so a null job never gets this far.
  if (job->state == State::kIncident) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("Command '{}' rejected with code 'INVALID_STATE': Expected to {} job with key "
                                    "'{}', but it is in state 'FAILED'",
                                    intent, verb, key));
  }
  // Activatable, activated and backoff jobs all pass. A worker whose lock has run out can
  // therefore still complete or fail its job, as long as nothing else has ended it.
  return std::nullopt;
}

}  // namespace

// At least one partition is kept because Activate takes job keys modulo this number, and zero
// would be a division by zero.
Engine::Engine(EngineOptions options) : options_(options) { options_.partitions = std::max(1, options_.partitions); }

// Uses the steady clock, so a change of the system time neither shortens nor stretches a lock or
// backoff. The values mean nothing outside this run of the machine, hence the conversions in
// FillJob, Snapshot and Restore.
int64_t Engine::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<int64_t> Engine::CreateJobs(const JobSpec& request, int count) {
  std::vector<int64_t> keys;
  // A negative count would turn into a huge size_t, so it is raised to 0 first; the loop then
  // creates nothing.
  keys.reserve(static_cast<size_t>(std::max(count, 0)));
  std::lock_guard lk(mu_);
  auto& ready = ready_[request.type];
  for (int i = 0; i < count; ++i) {
    Job job;
    // The requested key goes to the first job only, and only if it is still free; the others draw
    // from the counter. With count 3, requested key 50 and next_key_ at 7, the keys are 50, 7 and
    // 8.
    job.key = i == 0 && request.key && !jobs_.contains(*request.key) ? *request.key : next_key_++;
    job.request = request;
    job.retries = request.retries;
    keys.push_back(job.key);
    ready.insert(job.key);
    jobs_.emplace(job.key, std::move(job));
  }
  // Runs after the loop, when the new jobs are all in jobs_, because the dispatch looks them up by
  // key. Waiting streams take their share here, and the notify below lets long polls compete for
  // the rest.
  DispatchLocked(request.type);
  cv_.notify_all();
  return keys;
}

// Returns false for a job that is unknown or already ended. A job in an incident can still be
// cancelled, and a worker holding a cancelled job gets NOT_FOUND on its next command.
bool Engine::Cancel(int64_t key) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state == State::kCompleted || it->second.state == State::kCanceled) return false;
  Job& job = it->second;
  ready_[job.request.type].erase(key);
  // The set entries are pairs of deadline and key, so they are found only with the lock_until they
  // were inserted with. That field holds either the lock's end or the backoff's end, and erasing
  // an entry that is not there does nothing.
  locks_.erase({job.lock_until, key});
  backoffs_.erase({job.lock_until, key});
  job.state = State::kCanceled;
  return true;
}

// A value of 0 or less removes the override. Locks already taken keep their deadline; only later
// activations see the change.
void Engine::SetLockOverride(const std::string& type, int64_t ms) {
  std::lock_guard lk(mu_);
  if (ms <= 0) {
    lock_override_.erase(type);
  } else {
    lock_override_[type] = ms;
  }
}

void Engine::AddFault(Fault f) {
  std::lock_guard lk(mu_);
  faults_.push_back(std::move(f));
}

// Takes no lock itself, so the caller must hold mu_. Faults are tried in the order they were added
// and one use is spent per call: two faults for a method with remaining 2 and 1 answer three
// calls, the first fault twice and then the second.
std::optional<grpc::Status> Engine::TakeFault(const std::string& method) {
  for (auto& f : faults_) {
    if (f.method == method && f.remaining > 0) {
      --f.remaining;
      return grpc::Status(static_cast<grpc::StatusCode>(f.code), f.message);
    }
  }
  return std::nullopt;
}

// Locks mu_ itself, so it must be called before the command takes the mutex. The attempt is
// counted on the job even when a fault answers in place of the command. A fault with code 0 makes
// the client see OK although the job has not changed.
std::optional<grpc::Status> Engine::CommandFault(const std::string& method, int64_t key) {
  int64_t delay = 0;
  std::optional<grpc::Status> out;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(key);
    if (it != jobs_.end()) ++(method == "CompleteJob" ? it->second.complete_attempts : it->second.fail_attempts);
    for (auto& f : faults_) {
      if (f.method == method && f.remaining > 0) {
        --f.remaining;
        delay = f.delay_ms;
        out = grpc::Status(static_cast<grpc::StatusCode>(f.code), f.message);
        break;
      }
    }
  }
  // Sleeps after the inner block has released mu_, so a slow answer holds up this one call and not
  // the whole engine.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the fault's slow answer
  return out;
}

// The caller must first have removed the job's lock or backoff entry. The job may already be
// activated again on return, since the dispatch can hand it straight to a waiting stream.
void Engine::MakeActivatableLocked(Job& job) {
  job.state = State::kActivatable;
  ready_[job.request.type].insert(job.key);
  DispatchLocked(job.request.type);
}

// The first match wins: the type's own override, then the shared entry of the same map, then the
// engine option, and last what the worker asked for. A worker asking for 30000 ms on a type
// overridden to 200 gets 200.
int64_t Engine::LockMsLocked(const std::string& type, int64_t requested) const {
  if (auto o = lock_override_.find(type); o != lock_override_.end()) return o->second;
  if (auto g = lock_override_.find(""); g != lock_override_.end()) return g->second;
  if (options_.lock_timeout_override > 0) return options_.lock_timeout_override;
  return requested;
}

// Pairs the lowest ready key with the stream that has waited longest, until one side runs out.
// With keys 4 and 9 ready and streams A and B waiting in that order, A gets 4 and B gets 9. It has
// to run whenever a job becomes ready or a stream starts waiting, or the two could sit side by
// side unmatched.
void Engine::DispatchLocked(const std::string& type) {
  auto w = waiting_.find(type);
  if (w == waiting_.end() || w->second.empty()) return;
  auto& ready = ready_[type];
  const int64_t now = NowMs();
  while (!ready.empty() && !w->second.empty()) {
    StreamSlot* slot = w->second.front();
    // The slot leaves the list before it gets its job, so a stream holds at most one unsent job
    // and a second dispatch cannot overwrite it.
    w->second.pop_front();
    int64_t key = *ready.begin();
    ready.erase(ready.begin());
    Job& job = jobs_.at(key);
    job.state = State::kActivated;
    job.lock_until = now + LockMsLocked(type, slot->timeout);
    // A fresh token for each activation lets GiveBackLocked tell this lock from a later one on the
    // same job.
    job.lock_token = next_token_++;
    job.worker = slot->worker;
    ++job.activations;
    locks_.insert({job.lock_until, key});
    slot->job = key;
    slot->token = job.lock_token;
    slot->cv.notify_one();
  }
}

// Reads the live job, so both callers hold mu_ while they fill the message and write it to the
// network only afterwards.
void Engine::FillJob(const Job& job, gateway_protocol::ActivatedJob* out) const {
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  out->set_key(job.key);
  out->set_type(job.request.type);
  out->set_processinstancekey(job.key + 1000000);
  out->set_bpmnprocessid(job.request.bpmn_process_id);
  out->set_processdefinitionversion(1);
  out->set_processdefinitionkey(2251799813600000);
  out->set_elementid(job.request.element_id);
  out->set_elementinstancekey(job.key + 2000000);
  out->set_customheaders(job.request.custom_headers);
  out->set_worker(job.worker);
  out->set_retries(job.retries);
  // The lock runs on the steady clock but the client needs wall time, so the time left is added to
  // the wall clock. With lock_until 5000, a steady time of 2000 and a wall time of 1000000, the
  // deadline is 1003000 plus the skew. The skew alters only what the client is told, not when the
  // lock expires.
  out->set_deadline(wall + (job.lock_until - NowMs()) + options_.deadline_skew_ms);
  out->set_variables(job.request.variables);
  out->set_tenantid("<default>");
}

// Serves one stream for as long as it lives: queue the slot, wait for DispatchLocked to put a job
// in it, write that job, queue again. A slow client thus gets no further job until its current
// write returns, and other streams of the type go ahead of it.
grpc::Status Engine::Stream(grpc::ServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest& req,
                            grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) {
  if (!options_.job_streams) return {grpc::StatusCode::UNIMPLEMENTED, "job streams are turned off"};
  if (req.type().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a non-empty job type"};
  if (req.worker().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a non-empty worker"};
  if (req.timeout() < 1) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a timeout above 0"};
  std::unique_lock lk(mu_);
  if (auto fault = TakeFault("StreamActivatedJobs")) return *fault;
  StreamSlot slot;
  slot.type = req.type();
  slot.worker = req.worker();
  slot.timeout = req.timeout();
  ++streams_[slot.type].opened;
  ++streams_[slot.type].open;
  // The waiting list points at a slot on this call's stack, so each exit after the slot is queued
  // must go through here, or a later dispatch would write to a dead slot. It also keeps the count
  // of open streams right.
  auto leave = [&](grpc::Status st) {
    std::erase(waiting_[slot.type], &slot);
    --streams_[slot.type].open;
    return st;
  };
  bool waiting = false;
  int sent = 0;
  for (;;) {
    if (shutdown_) return leave({grpc::StatusCode::UNAVAILABLE, "gateway is shutting down"});
    if (ctx->IsCancelled()) return leave({grpc::StatusCode::CANCELLED, "cancelled by the client"});
    // Job key 0 means that the slot is empty.
    if (slot.job == 0) {
      if (!waiting) {
        waiting_[slot.type].push_back(&slot);
        waiting = true;
        // Jobs may already be ready with no new event to come, so the stream tries at once and may
        // get its job before it ever waits.
        DispatchLocked(slot.type);
      }
      if (slot.job == 0) {
        // Nothing signals the slot when the client cancels or the gateway shuts down, so it wakes
        // at least every 50 ms to check both.
        slot.cv.wait_for(lk, std::chrono::milliseconds(50));
        continue;
      }
    }
    waiting = false;  // the dispatch took it off the waiting list
    // Key and token are copied and the slot emptied while the mutex is held; during the write the
    // job may expire and go to another worker.
    const int64_t key = slot.job, token = slot.token;
    slot.job = 0;
    gateway_protocol::ActivatedJob message;
    FillJob(jobs_.at(key), &message);
    lk.unlock();
    // Blocks while the client's flow-control window is full.
    const bool written = writer->Write(message);
    lk.lock();
    if (!written) {
      ++streams_[slot.type].failed_writes;
      // The token makes this a no-op if the lock expired during the write and the job was
      // activated anew. This slot is off the waiting list, so the job cannot come back to the dead
      // stream.
      GiveBackLocked({key}, token);
      return leave({grpc::StatusCode::CANCELLED, "client went away"});
    }
    ++streams_[slot.type].pushed;
    // Only successful writes count: with a limit of 2 the stream stops after its second job. Being
    // off the waiting list while it hangs, it draws no jobs away from other streams.
    if (options_.stream_hang_after > 0 && ++sent >= options_.stream_hang_after) {
      // A stream that hangs: open, pushing nothing more, until the client or the gateway ends it.
      while (!shutdown_ && !ctx->IsCancelled()) slot.cv.wait_for(lk, std::chrono::milliseconds(50));
      return leave({grpc::StatusCode::CANCELLED, "cancelled by the client"});
    }
  }
}

// Both sets are ordered by time, so each loop stops at the first entry still in the future.
// Streams do not call this themselves; with no poll running, it takes Tick to free expired jobs
// for them.
void Engine::ExpireLocked(int64_t now) {
  bool woke = false;
  while (!locks_.empty() && locks_.begin()->first <= now) {
    int64_t key = locks_.begin()->second;
    locks_.erase(locks_.begin());
    Job& job = jobs_.at(key);
    // The entry is already erased, so one that no longer matches the job's state is simply
    // dropped.
    if (job.state != State::kActivated) continue;
    ++job.lock_expirations;
    MakeActivatableLocked(job);
    woke = true;
  }
  while (!backoffs_.empty() && backoffs_.begin()->first <= now) {
    int64_t key = backoffs_.begin()->second;
    backoffs_.erase(backoffs_.begin());
    Job& job = jobs_.at(key);
    if (job.state != State::kBackoff) continue;
    MakeActivatableLocked(job);
    woke = true;
  }
  if (woke) cv_.notify_all();
}

// Undoes activations that never reached the client. Jobs that have since ended or been locked
// under another token are skipped, and the activation count goes back down so that Stats does not
// report a job as delivered twice.
void Engine::GiveBackLocked(const std::vector<int64_t>& keys, int64_t token) {
  for (int64_t key : keys) {
    Job& job = jobs_.at(key);
    if (job.state != State::kActivated || job.lock_token != token) continue;
    locks_.erase({job.lock_until, key});
    --job.activations;
    MakeActivatableLocked(job);
  }
  cv_.notify_all();
}

// Polls for ready jobs, locks a batch, builds the messages under the mutex and writes them after
// releasing it. Jobs in messages already written stay locked for the worker even if a later write
// fails.
grpc::Status Engine::Activate(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest& req,
                              grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) {
  if (req.type().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a non-empty job type"};
  if (req.worker().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a non-empty worker"};
  if (req.timeout() < 1) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide a timeout above 0"};
  if (req.maxjobstoactivate() < 1) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to provide maxJobsToActivate above 0"};
  }
  const int64_t start = NowMs();
  // A negative request timeout means one try and no waiting, 0 means the engine's default wait,
  // and a positive value is the wait in milliseconds.
  const bool long_poll = req.requesttimeout() >= 0;
  const int64_t until = start + (req.requesttimeout() == 0 ? options_.default_long_poll : req.requesttimeout());

  std::unique_lock lk(mu_);
  if (auto fault = TakeFault("ActivateJobs")) return *fault;
  // The record is found again by index, because other requests append to the list while this one
  // waits or writes, which could invalidate a reference.
  size_t record = activations_.size();
  activations_.push_back({req.type(), req.worker(), req.timeout(), req.requesttimeout(), req.maxjobstoactivate()});

  std::vector<int64_t> taken;
  int64_t token = 0;
  for (;;) {
    if (shutdown_) return {grpc::StatusCode::UNAVAILABLE, "gateway is shutting down"};
    if (ctx->IsCancelled()) return {grpc::StatusCode::CANCELLED, "cancelled by the client"};
    int64_t now = NowMs();
    ExpireLocked(now);
    auto& ready = ready_[req.type()];
    if (!ready.empty()) {
      const int64_t lock_ms = LockMsLocked(req.type(), req.timeout());
      // One token covers the whole batch, so undelivered jobs can be given back together with a
      // single value.
      token = next_token_++;
      while (!ready.empty() && static_cast<int>(taken.size()) < req.maxjobstoactivate()) {
        int64_t key = *ready.begin();
        ready.erase(ready.begin());
        Job& job = jobs_.at(key);
        job.state = State::kActivated;
        job.lock_until = now + lock_ms;
        job.lock_token = token;
        job.worker = req.worker();
        ++job.activations;
        locks_.insert({job.lock_until, key});
        taken.push_back(key);
      }
      break;
    }
    // Checked after the attempt to take jobs, so even a request that does not wait gets one try.
    if (!long_poll || now >= until) break;
    // Waits in steps of at most 50 ms, because client cancellation and expiring locks send no
    // signal here. With 120 ms left and no wake-up, the steps are about 50, 50 and 20.
    cv_.wait_until(lk,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<int64_t>(until - now, 50)));
  }
  if (taken.empty()) return grpc::Status::OK;  // ends with no message

  // One message per partition that yields jobs, each cut to the per-message limit.
  std::vector<gateway_protocol::ActivateJobsResponse> messages;
  std::vector<std::vector<int64_t>> message_keys;
  auto partition = [&](int64_t key) {
    // The second modulo keeps the result in range for negative keys: with 3 partitions, key -1
    // gives -1, then 2, and stays 2.
    return ((key % options_.partitions) + options_.partitions) % options_.partitions;
  };
  for (int p = 0; p < options_.partitions; ++p) {
    for (int64_t key : taken) {
      if (partition(key) != p) continue;
      // A new message starts on a change of partition or when the last one is full; a limit of 0
      // or less means no limit. With 3 partitions, a limit of 2 and keys 1 to 7, the messages are
      // [3,6], [1,4], [7] and [2,5].
      if (messages.empty() || message_keys.back().empty() || partition(message_keys.back().front()) != p ||
          (options_.max_jobs_per_message > 0 &&
           static_cast<int>(message_keys.back().size()) >= options_.max_jobs_per_message)) {
        messages.emplace_back();
        message_keys.emplace_back();
      }
      FillJob(jobs_.at(key), messages.back().add_jobs());
      message_keys.back().push_back(key);
    }
  }
  activations_[record].jobs = static_cast<int>(taken.size());
  activations_[record].messages = static_cast<int>(messages.size());
  lk.unlock();

  for (size_t i = 0; i < messages.size(); ++i) {
    if (!writer->Write(messages[i])) {
      // The client went away: the undelivered jobs can be activated again at once.
      std::vector<int64_t> rest;
      // Starts at the failed message itself, since its jobs count as undelivered too.
      for (size_t j = i; j < messages.size(); ++j)
        rest.insert(rest.end(), message_keys[j].begin(), message_keys[j].end());
      lk.lock();
      activations_[record].failed = true;
      GiveBackLocked(rest, token);
      return {grpc::StatusCode::CANCELLED, "client went away"};
    }
  }
  return grpc::Status::OK;
}

// An injected fault returns before the job is touched. Otherwise the job's state is checked before
// the variables, so bad variables for an unknown job give NOT_FOUND. On INVALID_ARGUMENT the job
// keeps its lock and can be completed again.
grpc::Status Engine::Complete(const gateway_protocol::CompleteJobRequest& req) {
  if (auto fault = CommandFault("CompleteJob", req.jobkey())) return *fault;
  std::lock_guard lk(mu_);
  auto it = jobs_.find(req.jobkey());
  if (auto no = Rejection(it == jobs_.end() ? nullptr : &it->second, req.jobkey(), "COMPLETE", "complete")) return *no;
  Job& job = it->second;
  if (!IsJsonObjectOrEmpty(req.variables())) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "Expected to complete job with variables as a JSON object"};
  }
  // The job can be in any of the three sets, because completing does not require it to be
  // activated.
  ready_[job.request.type].erase(job.key);
  locks_.erase({job.lock_until, job.key});
  backoffs_.erase({job.lock_until, job.key});
  job.state = State::kCompleted;
  job.completed_variables = req.variables();
  completed_.push_back(job.key);
  return grpc::Status::OK;
}

// The retries sent by the worker replace the job's count and decide what follows: 0 or less opens
// an incident, 2 with a backoff of 500 waits 500 ms, and 2 without a backoff is ready at once.
grpc::Status Engine::Fail(const gateway_protocol::FailJobRequest& req) {
  if (auto fault = CommandFault("FailJob", req.jobkey())) return *fault;
  std::lock_guard lk(mu_);
  auto it = jobs_.find(req.jobkey());
  if (auto no = Rejection(it == jobs_.end() ? nullptr : &it->second, req.jobkey(), "FAIL", "fail")) return *no;
  Job& job = it->second;
  ready_[job.request.type].erase(job.key);
  // Must come before lock_until is overwritten below, or the old entries could no longer be found.
  locks_.erase({job.lock_until, job.key});
  backoffs_.erase({job.lock_until, job.key});
  job.retries = req.retries();
  job.error_message = req.errormessage();
  failures_.push_back({job.key, req.retries(), req.errormessage()});
  if (req.retries() <= 0) {
    job.state = State::kIncident;
    incidents_.push_back(job.key);
  } else if (req.retrybackoff() > 0) {
    job.state = State::kBackoff;
    job.lock_until = NowMs() + req.retrybackoff();
    backoffs_.insert({job.lock_until, job.key});
  } else {
    MakeActivatableLocked(job);
    cv_.notify_all();
  }
  return grpc::Status::OK;
}

// Reads only the options, so it takes no lock. Partition ids are reported from 1, whereas Activate
// groups jobs by remainders from 0.
gateway_protocol::TopologyResponse Engine::Topology() const {
  gateway_protocol::TopologyResponse t;
  auto* b = t.add_brokers();
  b->set_nodeid(0);
  b->set_host("127.0.0.1");
  b->set_port(0);
  b->set_version("standin");
  for (int p = 1; p <= options_.partitions; ++p) {
    auto* part = b->add_partitions();
    part->set_partitionid(p);
    part->set_role(gateway_protocol::Partition::LEADER);
    part->set_health(gateway_protocol::Partition::HEALTHY);
  }
  t.set_clustersize(1);
  t.set_partitionscount(options_.partitions);
  t.set_replicationfactor(1);
  t.set_gatewayversion("standin");
  return t;
}

void Engine::Tick() {
  std::lock_guard lk(mu_);
  ExpireLocked(NowMs());
}

// Long polls wake at once through cv_, while streams notice the flag at their next 50 ms check. It
// does not wait for those calls to return.
void Engine::Shutdown() {
  std::lock_guard lk(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

// Saves jobs, counters, result lists and lock overrides, but not pending faults, activation
// records or stream counts.
service::Document Engine::Snapshot() const {
  std::lock_guard lk(mu_);
  const int64_t now = NowMs();
  service::Document jobs = service::Document::array();
  for (const auto& [key, job] : jobs_) {
    jobs.push_back({{"key", job.key},
                    {"type", job.request.type},
                    {"bpmnProcessId", job.request.bpmn_process_id},
                    {"elementId", job.request.element_id},
                    {"customHeaders", job.request.custom_headers},
                    {"variables", job.request.variables},
                    {"requestRetries", job.request.retries},
                    {"retries", job.retries},
                    {"state", static_cast<int>(job.state)},
                    {"lockLeftMs", std::max<int64_t>(0, job.lock_until - now)},
                    {"lockToken", job.lock_token},
                    {"worker", job.worker},
                    {"activations", job.activations},
                    {"completeAttempts", job.complete_attempts},
                    {"failAttempts", job.fail_attempts},
                    {"lockExpirations", job.lock_expirations},
                    {"errorMessage", job.error_message},
                    {"completedVariables", job.completed_variables}});
  }
  service::Document failures = service::Document::array();
  for (const auto& f : failures_) failures.push_back({{"key", f.key}, {"retries", f.retries}, {"message", f.message}});
  return service::Document{{"nextKey", next_key_},          {"nextToken", next_token_}, {"jobs", jobs},
                           {"completed", completed_},       {"failures", failures},     {"incidents", incidents_},
                           {"lockOverride", lock_override_}};
}

// Returns false before changing anything when there is no jobs array. Missing fields fall back to
// defaults.
bool Engine::Restore(const service::Document& state) {
  if (!state.is_object() || !state.contains("jobs") || !state["jobs"].is_array()) return false;
  std::lock_guard lk(mu_);
  const int64_t now = NowMs();
  next_key_ = state.value("nextKey", next_key_);
  next_token_ = state.value("nextToken", next_token_);
  for (const auto& d : state["jobs"]) {
    Job job;
    job.key = d.value("key", int64_t{0});
    job.request.type = d.value("type", std::string());
    job.request.bpmn_process_id = d.value("bpmnProcessId", job.request.bpmn_process_id);
    job.request.element_id = d.value("elementId", job.request.element_id);
    job.request.custom_headers = d.value("customHeaders", job.request.custom_headers);
    job.request.variables = d.value("variables", job.request.variables);
    job.request.retries = d.value("requestRetries", job.request.retries);
    job.retries = d.value("retries", job.request.retries);
    job.state = static_cast<State>(d.value("state", 0));
    job.lock_until = now + d.value("lockLeftMs", int64_t{0});
    job.lock_token = d.value("lockToken", int64_t{0});
    job.worker = d.value("worker", std::string());
    job.activations = d.value("activations", 0);
    job.complete_attempts = d.value("completeAttempts", 0);
    job.fail_attempts = d.value("failAttempts", 0);
    job.lock_expirations = d.value("lockExpirations", 0);
    job.error_message = d.value("errorMessage", std::string());
    job.completed_variables = d.value("completedVariables", std::string());
    // The snapshot holds no index sets, so they are rebuilt here from each job's state. Without
    // its entry a job would never be activated, expire or leave its backoff.
    if (job.state == State::kActivatable) ready_[job.request.type].insert(job.key);
    if (job.state == State::kActivated) locks_.insert({job.lock_until, job.key});
    if (job.state == State::kBackoff) backoffs_.insert({job.lock_until, job.key});
    jobs_[job.key] = std::move(job);
  }
  completed_ = state.value("completed", std::vector<int64_t>{});
  incidents_ = state.value("incidents", std::vector<int64_t>{});
  if (state.contains("failures") && state["failures"].is_array()) {
    for (const auto& f : state["failures"]) {
      failures_.push_back({f.value("key", int64_t{0}), f.value("retries", 0), f.value("message", std::string())});
    }
  }
  lock_override_ = state.value("lockOverride", std::map<std::string, int64_t>{});
  return true;
}

// Takes no lock: the caller holds mu_, as JobView does, for as long as it uses the pointer.
const Job* Engine::Find(int64_t key) const {
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : &it->second;
}

service::Document Engine::JobView(int64_t key) const {
  std::lock_guard lk(mu_);
  const Job* job = Find(key);
  // An unknown key gives a null document, not an error.
  if (!job) return nullptr;
  return service::Document{{"key", job->key},
                           {"type", job->request.type},
                           {"state", StateName(job->state)},
                           {"retries", job->retries},
                           {"worker", job->worker},
                           {"activations", job->activations},
                           {"completeAttempts", job->complete_attempts},
                           {"failAttempts", job->fail_attempts},
                           {"lockExpirations", job->lock_expirations},
                           {"errorMessage", job->error_message},
                           {"variables", job->completed_variables}};
}

// An empty type sums over all types. Activation requests count once they pass validation and
// faults, even if they end without a job.
service::Document Engine::Stats(const std::string& type) const {
  std::lock_guard lk(mu_);
  std::map<std::string, int64_t> states;
  int64_t activations = 0, complete_attempts = 0, fail_attempts = 0, expirations = 0, multi = 0;
  for (const auto& [key, job] : jobs_) {
    if (!type.empty() && job.request.type != type) continue;
    ++states[StateName(job.state)];
    activations += job.activations;
    complete_attempts += job.complete_attempts;
    fail_attempts += job.fail_attempts;
    expirations += job.lock_expirations;
    if (job.activations > 1) ++multi;
  }
  int64_t requests = 0;
  for (const auto& a : activations_) {
    if (type.empty() || a.type == type) ++requests;
  }
  StreamCounts streams;
  for (const auto& [t, c] : streams_) {
    if (!type.empty() && t != type) continue;
    streams.opened += c.opened;
    streams.open += c.open;
    streams.pushed += c.pushed;
    streams.failed_writes += c.failed_writes;
  }
  service::Document d{{"activations", activations},      {"completeAttempts", complete_attempts},
                      {"failAttempts", fail_attempts},   {"lockExpirations", expirations},
                      {"activatedMoreThanOnce", multi},  {"activateRequests", requests},
                      {"streamsOpened", streams.opened}, {"streamsOpen", streams.open},
                      {"streamPushes", streams.pushed},  {"streamFailedWrites", streams.failed_writes}};
  // Each state is listed even when no job is in it, so readers find a 0 and not a missing field.
  for (const char* s : {"activatable", "activated", "backoff", "completed", "incident", "canceled"}) {
    d[s] = states.count(s) ? states[s] : 0;
  }
  return d;
}

namespace {

// An entry for each job of `keys` of the given type (of any type when empty).
template <class Jobs, class Entry>
service::Document EntriesOfType(const Jobs& jobs, const std::vector<int64_t>& keys, const std::string& type,
                                Entry entry) {
  service::Document out = service::Document::array();
  for (int64_t key : keys) {
    // Ended jobs stay in the map, so their details can still be read here; at() throws for a key
    // that is not in it.
    const auto& job = jobs.at(key);
    if (!type.empty() && job.request.type != type) continue;
    out.push_back(entry(key, job));
  }
  return out;
}

}  // namespace

service::Document Engine::Completions(const std::string& type) const {
  std::lock_guard lk(mu_);
  return EntriesOfType(jobs_, completed_, type, [](int64_t key, const auto& job) {
    return service::Document{{"key", key}, {"variables", job.completed_variables}};
  });
}

// Reads its own list and not the jobs, because a job can fail several times and each entry keeps
// the retries and message of that attempt.
service::Document Engine::Failures(const std::string& type) const {
  std::lock_guard lk(mu_);
  service::Document out = service::Document::array();
  for (const auto& f : failures_) {
    if (!type.empty() && jobs_.at(f.key).request.type != type) continue;
    out.push_back({{"key", f.key}, {"retries", f.retries}, {"errorMessage", f.message}});
  }
  return out;
}

// The message is the job's last one. It is the one that opened the incident, as Rejection refuses
// further failures from then on.
service::Document Engine::Incidents(const std::string& type) const {
  std::lock_guard lk(mu_);
  return EntriesOfType(jobs_, incidents_, type, [](int64_t key, const auto& job) {
    return service::Document{{"key", key}, {"errorMessage", job.error_message}};
  });
}

// Job and message counts are filled in once a request has taken jobs, and the failed flag is set
// when a write to the client did not go through.
service::Document Engine::Activations(const std::string& type) const {
  std::lock_guard lk(mu_);
  service::Document out = service::Document::array();
  for (const auto& a : activations_) {
    if (!type.empty() && a.type != type) continue;
    out.push_back({{"worker", a.worker},
                   {"timeout", a.timeout},
                   {"requestTimeout", a.request_timeout},
                   {"maxJobsToActivate", a.max_jobs},
                   {"jobs", a.jobs},
                   {"messages", a.messages},
                   {"failed", a.failed}});
  }
  return out;
}

}  // namespace standin
