#pragma once
// The job worker of a flow service: the job types it takes, each with its handler factory, its journal
// and its script needs. It opens one gateway worker per type and closes them again.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/job/flow.h"
#include "service/flow/journal/journal.h"
#include "service/init/zeebe/zeebe.h"

namespace service::api {
class Client;
}

namespace service::flow {

// The script engine's limits, set before the first handler thread can run a script; the environment's
// overrides (kScriptTimeLimitEnv, kScriptHeapLimitEnv) apply on top. Zero keeps the default.
struct ScriptSettings {
  std::chrono::milliseconds time_limit{0};
  std::size_t heap_limit_bytes = 0;
  bool interpret_only = false;
};

// One job type the worker takes.
struct JobType {
  std::string type;
  JournaledHandlerFactory make_handler;
  journal::Settings journal;  // journal null: off; its remover is closed with the worker
  bool scripts = true;        // its settings may hold scripts: the engine starts before its first job
  // What a handler thread runs for each job (null: RunJob with make_handler and the journal).
  zeebe::JobCallback entry;
};

class Worker {
 public:
  Worker(std::shared_ptr<zeebe::Client> client, std::shared_ptr<api::Client> api_client,
         zeebe::WorkerOptions options = {}, ScriptSettings scripts = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Adds a job type before Open; a type given twice, an empty one or one without a handler is refused.
  errors::Status Register(JobType type);
  // Starts the script engine when a type needs it, then opens one gateway worker per type and returns.
  errors::Status Open();
  // Stops activating, lets the jobs in hand finish, then sends what the journals still hold. Once.
  void Close();

  // The gateway worker of a type (null before Open or for a type not registered).
  std::shared_ptr<zeebe::JobWorker> Of(const std::string& type) const;
  std::vector<std::string> Types() const;
  // Over all types: jobs queued or being handled, jobs queued, and whether every poll loop goes round.
  int InHand() const;
  int Queued() const;
  bool PollLoopAlive(std::chrono::milliseconds within) const;

 private:
  struct Entry {
    JobType type;
    std::shared_ptr<zeebe::JobWorker> worker;
  };
  std::shared_ptr<zeebe::Client> client_;
  std::shared_ptr<api::Client> api_client_;
  zeebe::WorkerOptions options_;
  ScriptSettings scripts_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> types_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace service::flow
