/*
 * Holds a list of job types and runs one gateway worker for each of them. Types are registered
 * first; opening freezes the list, starts the script engine if a type asks for it and then opens
 * the workers; closing stops the workers before the journals' removers. One mutex guards the list,
 * the two state flags and the worker pointers, and it is released around the gateway calls that
 * open or close a worker. The query methods read the same entries under that mutex.
 */
#include "service/flow/job/worker.h"

#include <utility>

#include "service/flow/journal/remover.h"
#include "service/flow/script.h"
#include "service/logger/logger.h"

namespace service::flow {

namespace {

// The environment's limits are applied after the configured ones so that they win, and both before
// InitScripts. An error from either step is logged and the worker still opens.
void StartScripts(const ScriptSettings& s) {
  if (s.time_limit.count() > 0) SetScriptTimeLimit(s.time_limit);
  if (s.heap_limit_bytes > 0) SetScriptHeapLimit(s.heap_limit_bytes);
  SetScriptInterpretOnly(s.interpret_only);
  if (auto st = ApplyScriptLimitsFromEnv(); !st) logger::Errorf("{}", st.error().Message());
  if (auto st = InitScripts(); !st) logger::Errorf("{}", st.error().Message());
}

}  // namespace

Worker::Worker(std::shared_ptr<zeebe::Client> client, std::shared_ptr<api::Client> api_client,
               zeebe::WorkerOptions options, ScriptSettings scripts)
    : client_(std::move(client)), api_client_(std::move(api_client)), options_(std::move(options)), scripts_(scripts) {}

Worker::~Worker() { Close(); }

errors::Status Worker::Register(JobType type) {
  if (type.type.empty()) return errors::Fail("job type: the name is empty");
  if (!type.make_handler && !type.entry) return errors::Fail("job type " + type.type + ": no handler");
  std::lock_guard lk(mu_);
  // Open works from a copy of the list, so a type added later would get no worker.
  if (opened_ || closed_) return errors::Fail("job type " + type.type + ": the worker is already open");
  for (const auto& e : types_) {
    if (e->type.type == type.type) return errors::Fail("job type " + type.type + ": registered twice");
  }
  // Entries are shared pointers: the copies taken by Open and Close see the same worker field as
  // the list.
  auto e = std::make_shared<Entry>();
  e->type = std::move(type);
  types_.push_back(std::move(e));
  return {};
}

errors::Status Worker::Open() {
  std::vector<std::shared_ptr<Entry>> types;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail("job worker: closed");
    if (opened_) return {};
    if (!client_) return errors::Fail("job worker: no gateway client");
    // Set before any worker exists, so a second Open returns success at once instead of opening
    // each type again.
    opened_ = true;
    types = types_;
  }
  bool scripts = false;
  for (const auto& e : types) scripts = scripts || e->type.scripts;
  if (scripts) StartScripts(scripts_);
  for (const auto& e : types) {
    zeebe::JobCallback entry = e->type.entry;
    if (!entry) {
      // The entry holds the type by value: the job's factory outlives a Close racing with its end.
      entry = [api = api_client_, t = e->type](zeebe::JobClient& jobs, const zeebe::Job& job) {
        RunJob(jobs, job, api, t.journal, t.make_handler);
      };
    }
    // The gateway call runs without the mutex; just the pointer is stored under it, because Of and
    // the counters may be reading.
    auto worker = client_->NewJobWorker(e->type.type, std::move(entry), options_);
    std::lock_guard lk(mu_);
    e->worker = std::move(worker);
  }
  return {};
}

void Worker::Close() {
  std::vector<std::shared_ptr<Entry>> types;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    types = types_;
  }
  std::vector<std::shared_ptr<zeebe::JobWorker>> workers;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : types) workers.push_back(e->worker);
  }
  // Closed outside the mutex, so the counters still answer while the jobs in hand finish. The
  // pointer is null for a type that was registered but not opened.
  for (const auto& w : workers) {
    if (w) w->Close();
  }
  // The journals' queued removals go once no job of theirs runs any more.
  for (const auto& e : types) {
    if (e->type.journal.remover) e->type.journal.remover->Close();
  }
}

std::shared_ptr<zeebe::JobWorker> Worker::Of(const std::string& type) const {
  std::lock_guard lk(mu_);
  for (const auto& e : types_) {
    if (e->type.type == type) return e->worker;
  }
  return nullptr;
}

std::vector<std::string> Worker::Types() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(types_.size());
  for (const auto& e : types_) out.push_back(e->type.type);
  return out;
}

int Worker::InHand() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& e : types_) n += e->worker ? e->worker->InHand() : 0;
  return n;
}

int Worker::Queued() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& e : types_) n += e->worker ? e->worker->Queued() : 0;
  return n;
}

bool Worker::PollLoopAlive(std::chrono::milliseconds within) const {
  std::lock_guard lk(mu_);
  bool any = false;
  for (const auto& e : types_) {
    // A type without a worker is skipped, yet with no worker at all the answer is false: two live
    // loops give true, one stalled loop among them gives false.
    if (!e->worker) continue;
    if (!e->worker->PollLoopAlive(within)) return false;
    any = true;
  }
  return any;
}

}  // namespace service::flow
