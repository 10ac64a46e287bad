#pragma once
// Workflow gateway client: job commands, topology, and job workers that long-poll for jobs or take
// them from a job stream.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/clock.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/built.h"
#include "service/oauth/oauth.h"
#include "service/util/formatx/sprintf.h"

// The gateway protocol's messages stay in this package; only the topology answer is named here.
namespace gateway_protocol {
class TopologyResponse;
}  // namespace gateway_protocol

namespace service::zeebe {

// An activated job as handlers and the job envelope see it; the worker converts each one from the
// gateway's message as the activation stream delivers it.
struct Job {
  int64_t key = 0;
  std::string type;
  int64_t process_instance_key = 0;
  std::string bpmn_process_id;
  int32_t process_definition_version = 0;
  int64_t process_definition_key = 0;
  std::string element_id;
  int64_t element_instance_key = 0;
  std::string custom_headers;  // JSON object of texts
  std::string worker;
  int32_t retries = 0;
  int64_t deadline = 0;   // lock end, epoch milliseconds of the gateway's clock (0: unset)
  std::string variables;  // JSON object
  std::string tenant_id;
  // Set by the worker as the job arrives, on this host's clocks: the lock end (HostLockEnd) and
  // the arrival (epoch milliseconds). Unset (zero) in jobs made by hand.
  Context::SteadyClock::time_point lock_end{};
  int64_t received_ms = 0;
};

// gRPC status codes the callers look at.
inline constexpr int kCodeCanceled = 1;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// A command the gateway refused or that did not reach it.
struct CommandError {
  int code = 2;         // gRPC status code
  errors::Error error;  // "rpc error: code = NotFound desc = ...", or the context's error
  // The job no longer exists in the engine (completed elsewhere, cancelled, unknown key).
  bool NotFound() const { return code == kCodeNotFound; }
};
using CommandStatus = std::expected<void, CommandError>;

// The command interface for jobs that handlers receive.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Completes the job; `variables` is a JSON object text (empty: none).
  virtual CommandStatus CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables) = 0;
  // Fails the job leaving it `retries` attempts (<= 0 raises an incident).
  virtual CommandStatus FailJob(const Context& ctx, int64_t job_key, int32_t retries,
                                const std::string& error_message) = 0;
  // A one-line description (gateway address and transport).
  virtual std::string Describe() const = 0;
};

// Called on a handler thread for each activated job. A handler that throws has its job failed by the
// worker with one retry fewer and the message "处理任务异常,%s" (the exception's text).
using JobCallback = std::function<void(JobClient& client, const Job& job)>;

// Time a complete or fail command may take. Commands get their own context of this length, so a job
// whose own context ran out is still reported to the engine.
inline constexpr std::chrono::seconds kCommandTimeout{10};
// One attempt of a command within that time. A gateway answers a job command within milliseconds; an
// attempt unanswered this long on a connected link means the link is dead (half-open), so the link is
// replaced and the command tried once more on the new one.
inline constexpr std::chrono::seconds kCommandAttemptTimeout{5};
// An activation's client-side limit beyond the long poll asked of the gateway: a long poll that
// outlives its request timeout by this margin on a connected link means the link is dead.
inline constexpr std::chrono::seconds kLongPollMargin{4};

// Failure message of a job whose handler threw; "%s" is the exception's text.
inline constexpr std::string_view kHandlerThrewFormat = "处理任务异常,%s";

// The job's lock end on the steady clock: `lock_end` when the worker set it, else the gateway's
// `deadline` taken as it is; nullopt when neither is set.
std::optional<Context::SteadyClock::time_point> LockEnd(const Job& job);

// The lock end of a job received at `received` (`wall_received` on the system clock) under a lock of
// `requested`: this host's arrival time plus the timeout asked for. The gateway's `deadline_ms` may
// only shorten it, and only when it lies between the arrival and that end: a gateway whose clock is
// off by more than the lock would otherwise have every job look expired, or never expire.
Context::SteadyClock::time_point HostLockEnd(int64_t deadline_ms, Context::SteadyClock::time_point received,
                                             std::chrono::system_clock::time_point wall_received,
                                             std::chrono::milliseconds requested);

// Delay between failed activations: initial * multiplier^n, capped, with +-jitter, reset on success.
struct BackoffOptions {
  std::chrono::milliseconds initial{50};
  double multiplier = 1.6;
  std::chrono::milliseconds max{5000};
  double jitter = 0.2;
};

class Backoff {
 public:
  explicit Backoff(BackoffOptions options, uint64_t seed = 0);
  std::chrono::milliseconds Next();
  void Reset() { failures_ = 0; }

 private:
  BackoffOptions options_;
  int failures_ = 0;
  uint64_t state_;
};

struct WorkerOptions {
  std::string name = "default";
  std::chrono::milliseconds timeout{300000};         // activation lock
  int max_jobs_active = 32;                          // jobs in hand (queued + handling)
  int concurrency = 4;                               // handler threads
  std::chrono::milliseconds request_timeout{10000};  // long-poll time asked of the gateway
  std::chrono::milliseconds rpc_timeout{14000};      // client-side limit of one activation (+ kLongPollMargin)
  std::chrono::milliseconds poll_interval{100};
  double poll_threshold = 0.3;  // activate again when in hand <= round(max * threshold)
  BackoffOptions backoff;
  // Variables to fetch (empty: all) and tenants (empty: the default), for polls and the job stream.
  std::vector<std::string> fetch_variables;
  std::vector<std::string> tenant_ids;
  // Jobs pushed over one job stream, polling kept as the backup every stream_poll_interval. A gateway
  // that answers UNIMPLEMENTED leaves polling alone until the stream brings a job again.
  bool stream = false;
  std::chrono::milliseconds stream_poll_interval{2000};
  // After an UNIMPLEMENTED answer (an old gateway, perhaps one of several behind a balancer) the stream
  // is asked for again after this pause; streaming resumes with its first pushed job.
  std::chrono::milliseconds stream_retry_unimplemented{180000};
  // Times the polls and the pauses after failed activations; null: the steady clock.
  std::shared_ptr<service::clock::Clock> clock;
};

struct WorkerStats {
  int64_t activate_requests = 0;
  int64_t activation_failures = 0;
  int64_t jobs_activated = 0;  // polled and pushed
  int64_t jobs_pushed = 0;     // of those, received from the job stream
  int64_t streams_opened = 0;
  int64_t stream_failures = 0;  // streams that ended with an error (UNIMPLEMENTED included)
  int64_t jobs_handled = 0;
  int64_t jobs_left_queued = 0;     // dropped by Close, left to their activation timeout
  int64_t jobs_expired = 0;         // lock ran out while queued: not handled, left to the engine
  int64_t jobs_pushed_expired = 0;  // of those, pushed jobs read past their gateway deadline
  int64_t jobs_left_unread = 0;     // pushed, but still in the stream's buffer at Close
  int64_t jobs_refused = 0;         // came with a key of 0 or below: not handled
  // Latest gap between the gateway's clock and this host's seen on polled jobs, in milliseconds
  // (deadline - lock - arrival; 0 before the first).
  int64_t polled_clock_skew_ms = 0;
  int64_t handler_throws = 0;  // handlers that threw (their jobs were failed)
};

struct WorkerCore;

// A running job worker. Close stops activating, lets every handler thread finish the job in hand
// and leaves queued jobs that no thread has started to their activation timeout. Close must not be
// called from the worker's own handler.
class JobWorker {
 public:
  explicit JobWorker(std::shared_ptr<WorkerCore> core) : core_(std::move(core)) {}
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  void Close();
  WorkerStats Stats() const;
  // Jobs queued or being handled.
  int InHand() const;
  // Jobs queued, not yet taken by a handler thread.
  int Queued() const;
  // The poll loop made a pass within `within`, or waits in an activation call that is still within
  // its time: what a watchdog should see before it reports the process alive.
  bool PollLoopAlive(std::chrono::milliseconds within) const;

 private:
  std::shared_ptr<WorkerCore> core_;
};

struct ClientImpl;

// The one connection to the gateway; safe for use from several threads.
class Client {
 public:
  explicit Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  JobClient& Jobs();
  CommandStatus CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables);
  CommandStatus FailJob(const Context& ctx, int64_t job_key, int32_t retries, const std::string& error_message);
  // The answer's type is in gateway.pb.h.
  errors::Result<gateway_protocol::TopologyResponse> Topology(const Context& ctx);
  // The topology in one line for operators: "brokers 1, partitions 3, gateway 8.5.0".
  errors::Result<std::string> TopologySummary(const Context& ctx);
  std::string Describe() const;

  // Opens a worker for one job type; it runs on its own threads until it or this client is closed.
  std::shared_ptr<JobWorker> NewJobWorker(std::string type, JobCallback handler, WorkerOptions options = {});

  // Closes every worker opened here (each finishing its jobs in hand), then the connection.
  errors::Status Close();

 private:
  std::shared_ptr<ClientImpl> impl_;
};

// The job in the protocol's one-line text form (fields with their zero value left out, texts quoted
// with C escapes), made without reflection.
std::string JobText(const Job& job);

// The two lines written for every job taken, "handleJob: <client> " and "job: <JobText> ", each
// stamped as service::stderrline stamps its lines, in one write.
void WriteJobLines(std::string_view client, const Job& job);

struct Settings {
  std::string address;
  bool plaintext = false;
  std::string ca_certificate_path;  // TLS only; empty: the system's trusted roots
};

// What the gateway client adds to the plain address and transport; the defaults change nothing.
struct ClientOptions {
  // Sent with every fail command: how long the engine waits before the job can be activated again.
  std::chrono::milliseconds retry_backoff{0};
  // OAuth client credentials (environment overrides applied by NewZeebe); empty: no token.
  oauth::Credentials credentials;
  // Interval of HTTP/2 keep-alive pings (0: kDefaultKeepAlive); ZEEBE_KEEP_ALIVE (milliseconds)
  // overrides it. A ping unanswered within kKeepAliveTimeout (or the interval, when shorter) closes
  // the connection.
  std::chrono::milliseconds keep_alive{0};
};

inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{10000};
// HTTP/2 receive window of the job stream's connection.
inline constexpr int kStreamWindowBytes = 8 * 1024;
// The shortest ping interval that gateways commonly permit; a shorter keep-alive is warned about at start.
inline constexpr std::chrono::milliseconds kGatewayMinPingInterval{30000};

// The keep-alive interval: `configured` (0: the default) with ZEEBE_KEEP_ALIVE applied.
errors::Result<std::chrono::milliseconds> KeepAliveFromEnv(std::chrono::milliseconds configured);

// The configured settings with ZEEBE_ADDRESS, ZEEBE_INSECURE_CONNECTION and
// ZEEBE_CA_CERTIFICATE_PATH applied from the environment.
errors::Result<Settings> ResolveSettings(std::string gateway_address, bool use_plaintext);

// Creates the gateway client; the connection is made in the background. The release action closes
// it and logs "zb close error: %s" when that fails. Error: "创建流程引擎客户端错误: %+v".
// With credentials, every call carries "authorization: Bearer <token>"; an UNAUTHENTICATED answer
// drops the token so that the next call fetches a new one.
// Call TuneRuntime() (runtime.h) once at process start-up, before the first client is made.
errors::Result<Built<Client>> NewZeebe(std::string gateway_address, bool use_plaintext, ClientOptions options = {});

// Sends the fail command with the job's retries minus one and the format filled with the arguments.
// Error: "fail job %d: %s".
CommandStatus FailJobMessage(const Context& ctx, JobClient& client, const Job& job, const std::string& message);
template <typename... Args>
CommandStatus FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view format,
                      const Args&... args) {
  return FailJobMessage(ctx, client, job, formatx::Sprintf(format, args...));
}

}  // namespace service::zeebe
