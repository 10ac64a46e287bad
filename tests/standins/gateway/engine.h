#pragma once
// In-memory job engine behind the gateway stand-in: jobs queued by type, activation with locks that
// expire, long polling, completion, failure with retries and incidents.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/util/json/json.h"

namespace standin {

struct EngineOptions {
  int partitions = 3;                 // one response message per partition that yields jobs
  int max_jobs_per_message = 0;       // 0: no further split
  int64_t lock_timeout_override = 0;  // ms; 0: the request's timeout
  int64_t default_long_poll = 10000;  // ms, for requestTimeout 0
  int64_t deadline_skew_ms = 0;       // added to every deadline sent: a gateway whose clock is off
  bool job_streams = true;            // false: StreamActivatedJobs answers UNIMPLEMENTED
  int stream_hang_after = 0;          // > 0: a stream that pushed this many jobs stays open and pushes no more
};

struct JobSpec {
  std::string type;
  std::string bpmn_process_id = "process";
  std::string element_id = "task";
  std::string custom_headers = "{}";
  std::string variables = "{}";
  int32_t retries = 3;
  // The key of the (first) job instead of the next one: a gateway that sends keys no engine gives.
  std::optional<int64_t> key = std::nullopt;
};

enum class State { kActivatable, kActivated, kBackoff, kCompleted, kIncident, kCanceled };

struct Job {
  int64_t key = 0;
  JobSpec request;
  int32_t retries = 0;
  State state = State::kActivatable;
  int64_t lock_until = 0;  // steady ms
  int64_t lock_token = 0;
  std::string worker;
  int activations = 0;
  int complete_attempts = 0;
  int fail_attempts = 0;
  int lock_expirations = 0;
  std::string error_message;
  std::string completed_variables;
};

struct Fault {
  std::string method;
  int code = 14;
  std::string message;
  int remaining = 1;
  int64_t delay_ms = 0;  // the refusal comes after this long (a command held on the way)
};

class Engine {
 public:
  explicit Engine(EngineOptions options);

  std::vector<int64_t> CreateJobs(const JobSpec& request, int count);
  bool Cancel(int64_t key);
  void SetLockOverride(const std::string& type, int64_t ms);  // empty type: every type
  void AddFault(Fault f);

  grpc::Status Activate(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest& req,
                        grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer);
  // Pushes jobs of the type, one at a time, while the stream is open; open streams of a type take
  // turns. A job whose write fails is made activatable again at once.
  grpc::Status Stream(grpc::ServerContext* ctx, const gateway_protocol::StreamActivatedJobsRequest& req,
                      grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer);
  grpc::Status Complete(const gateway_protocol::CompleteJobRequest& req);
  grpc::Status Fail(const gateway_protocol::FailJobRequest& req);
  gateway_protocol::TopologyResponse Topology() const;

  // Expires locks and ends retry back-offs that are due; wakes parked activations.
  void Tick();
  void Shutdown();

  // The engine's state as a document (jobs, their locks and back-offs as time left, the completions,
  // failures and incidents, the lock settings), and the engine rebuilt from one: a stand-in stopped
  // and started again with --state-file keeps its jobs, as an engine keeps its state. Activation
  // records and pending faults are not kept.
  service::Document Snapshot() const;
  bool Restore(const service::Document& state);

  // Control views (JSON documents). An empty type selects every type.
  service::Document JobView(int64_t key) const;
  service::Document Stats(const std::string& type) const;
  service::Document Completions(const std::string& type) const;
  service::Document Failures(const std::string& type) const;
  service::Document Incidents(const std::string& type) const;
  service::Document Activations(const std::string& type) const;

 private:
  struct ActivationRecord {
    std::string type, worker;
    int64_t timeout = 0, request_timeout = 0;
    int32_t max_jobs = 0;
    int jobs = 0, messages = 0;
    bool failed = false;
  };
  // An open stream waiting for its next job (or holding the one handed to it).
  struct StreamSlot {
    std::string type, worker;
    int64_t timeout = 0;
    int64_t job = 0;  // handed to it, not yet written
    int64_t token = 0;
    std::condition_variable cv;
  };
  struct StreamCounts {
    int64_t opened = 0, open = 0, pushed = 0, failed_writes = 0;
  };
  struct FailRecord {
    int64_t key;
    int32_t retries;
    std::string message;
  };

  static int64_t NowMs();
  std::optional<grpc::Status> TakeFault(const std::string& method);
  // Counts a complete or fail attempt and takes a fault for it; a delayed fault is waited out here,
  // outside the lock.
  std::optional<grpc::Status> CommandFault(const std::string& method, int64_t key);
  void ExpireLocked(int64_t now);
  void MakeActivatableLocked(Job& job);
  void GiveBackLocked(const std::vector<int64_t>& keys, int64_t token);
  int64_t LockMsLocked(const std::string& type, int64_t requested) const;
  // Hands ready jobs of the type to its waiting streams, in the order they started waiting.
  void DispatchLocked(const std::string& type);
  void FillJob(const Job& job, gateway_protocol::ActivatedJob* out) const;
  const Job* Find(int64_t key) const;

  EngineOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  int64_t next_key_ = 2251799813685249;
  int64_t next_token_ = 1;
  std::unordered_map<int64_t, Job> jobs_;
  std::unordered_map<std::string, std::set<int64_t>> ready_;
  std::set<std::pair<int64_t, int64_t>> locks_;     // (until, key)
  std::set<std::pair<int64_t, int64_t>> backoffs_;  // (until, key)
  std::map<std::string, int64_t> lock_override_;
  std::vector<int64_t> completed_;
  std::vector<FailRecord> failures_;
  std::vector<int64_t> incidents_;
  std::vector<ActivationRecord> activations_;
  std::vector<Fault> faults_;
  std::unordered_map<std::string, std::deque<StreamSlot*>> waiting_;
  std::map<std::string, StreamCounts> streams_;
};

}  // namespace standin
