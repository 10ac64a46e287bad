#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "service/init/zeebe/client_impl.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/stderrline/stderr_line.h"
#include "service/util/thread/thread.h"

namespace service::zeebe {

Backoff::Backoff(BackoffOptions options, uint64_t seed)
    : options_(options),
      state_(seed ? seed : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1) {}

std::chrono::milliseconds Backoff::Next() {
  double base = static_cast<double>(options_.initial.count()) * std::pow(options_.multiplier, failures_);
  base = std::min(base, static_cast<double>(options_.max.count()));
  if (base < static_cast<double>(options_.max.count())) ++failures_;
  // xorshift64 for the jitter
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  double unit = static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53);  // [0, 1)
  double d = base * (1.0 + options_.jitter * (2.0 * unit - 1.0));
  d = std::clamp(d, 1.0, static_cast<double>(options_.max.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(d));
}

struct WorkerCore {
  std::shared_ptr<ClientImpl> client;
  std::string type;
  JobCallback handler;
  WorkerOptions options;
  int threshold = 0;  // activate again when in hand <= this
  std::shared_ptr<service::clock::Clock> clock;

  mutable std::mutex mu;
  std::condition_variable poll_cv;  // a job finished, or closing
  std::condition_variable jobs_cv;  // a job queued, or closing
  std::condition_variable room_cv;  // a job left the hand or a poll ended, or closing (stream reader)
  std::deque<Job> queue;
  int handling = 0;
  uint64_t finished = 0;
  bool closing = false;
  bool joined = false;
  grpc::ClientContext* active_call = nullptr;
  const Link* active_link = nullptr;  // the link active_call runs on
  // Room in the hand held by the activation call in flight: the stream reads only beyond it.
  int reserved = 0;
  grpc::ClientContext* stream_call = nullptr;
  // The stream reader is inside Read: a job may arrive any moment, so it holds one place in the hand
  // that an activation must not ask for.
  bool stream_reading = false;
  // Closing: the stream's buffered jobs are read (and counted) until the reader's Read waits.
  std::condition_variable stream_done_cv;  // stream_call cleared
  // A polled job's deadline tells the gateway's clock: the gap to ours (see WorkerStats).
  bool have_skew = false;
  int64_t skew_ms = 0;
  // Jobs come from the stream; polls are the backup. Off without options.stream, or when the gateway
  // has no job streams.
  bool streaming = false;
  uint64_t stream_changes = 0;
  WorkerStats stats;
  // Liveness of the poll loop, on the steady clock in milliseconds: its last pass, and the end of the
  // activation call it is waiting in (0: none).
  std::atomic<int64_t> pass_ms{0};
  std::atomic<int64_t> call_until_ms{0};
  // Test hook: while this file exists the poll loop stands still (see TestHoldFile).
  std::string hold_file;

  std::thread poller;
  std::thread streamer;  // only with options.stream
  std::vector<std::thread> handlers;
  std::mutex join_mu;

  int InHandLocked() const { return static_cast<int>(queue.size()) + handling; }
  // Room an activation may ask for: the hand's limit less what is in it and the stream's pending read.
  int RoomLocked() const { return options.max_jobs_active - InHandLocked() - (stream_reading ? 1 : 0); }
  // Wakes the poller after a job left the hand, but only when it may activate again: waking it
  // for every finished job costs a thread switch each.
  void JobLeftLocked() {
    ++finished;
    if (InHandLocked() <= threshold) poll_cv.notify_one();
    if (options.stream) room_cv.notify_one();
  }
  // Converts the job once, its texts moved out of the message, with its lock end on this host.
  // A pushed job read after its gateway deadline, when the polled jobs show the clocks agree (else a
  // passed deadline may be the gateway's clock ahead of ours, and the job keeps the lock asked for).
  bool PushedPastItsLockLocked(const gateway_protocol::ActivatedJob& job, int64_t received_ms) const {
    return job.deadline() > 0 && have_skew && std::abs(skew_ms) <= kSmallSkew.count() && job.deadline() <= received_ms;
  }
  static constexpr std::chrono::milliseconds kSmallSkew{2000};
  void QueueLocked(gateway_protocol::ActivatedJob&& job, Context::SteadyClock::time_point received,
                   std::chrono::system_clock::time_point wall_received, int64_t received_ms) {
    Job& queued = queue.emplace_back(JobFromProto(std::move(job)));
    queued.lock_end = HostLockEnd(queued.deadline, received, wall_received, options.timeout);
    queued.received_ms = received_ms;
  }
  // A job with a key the engine never gives (0 or below) is not handled: its commands could only be refused.
  void LogRefused(int64_t key) const {
    logger::Warnf("zeebe: a job of type \"{}\" came with key {}, which no engine job has; not handled", type, key);
  }
  void PollLoop();
  void HandlerLoop();
  // One activation; jobs are queued as the call delivers them (`got` counts them). False on a failed call.
  bool Activate(int max_jobs, std::chrono::milliseconds request_timeout, std::string& error, int& got);

  enum class StreamEnd { kClosing, kEnded, kUnimplemented };
  void StreamLoop();
  // One job stream, read while the hand has room; `delivered` tells whether it brought any job.
  StreamEnd Stream(bool& delivered, std::string& error);
};

namespace {

// At close, the stream's buffer is taken as drained after this long without a job read from it.
constexpr std::chrono::milliseconds kStreamDrainQuiet{100};
constexpr std::chrono::milliseconds kStreamDrainMax{2000};  // a gateway that pushes on and on
// Longest wait for a connecting channel before an activation call.
constexpr std::chrono::seconds kConnectWait{2};
// Longest wait for a gateway token before an activation call (failed token requests are tried again
// within it); a longer outage shows as activation failures with the usual pause.
constexpr std::chrono::milliseconds kAuthorizeWait{5000};

// TABFILL_TEST_HOLD_POLL_LOOP names a file whose presence holds the poll loop still. Only in builds with
// the test hooks, and only while TABFILL_TEST_HOOKS=1 is set too: a production environment that sets the
// first by mistake does not stop the worker.
std::string TestHoldFile() {
#ifdef TABFILL_TEST_HOOKS
  const char* hold = std::getenv("TABFILL_TEST_HOLD_POLL_LOOP");
  const char* on = std::getenv("TABFILL_TEST_HOOKS");
  if (hold == nullptr || *hold == '\0') return {};
  if (on == nullptr || std::string_view(on) != "1") {
    logger::Warnf("zeebe: TABFILL_TEST_HOLD_POLL_LOOP is ignored: test hooks need TABFILL_TEST_HOOKS=1");
    return {};
  }
  logger::Warnf("zeebe: test hook on: the poll loop stands still while {} exists", hold);
  return hold;
#else
  return {};
#endif
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool WorkerCore::Activate(int max_jobs, std::chrono::milliseconds request_timeout, std::string& error, int& got) {
  got = 0;
  gateway_protocol::ActivateJobsRequest req;
  req.set_type(type);
  req.set_worker(options.name);
  req.set_timeout(options.timeout.count());
  req.set_maxjobstoactivate(max_jobs);
  req.set_requesttimeout(request_timeout.count());
  for (const auto& v : options.fetch_variables) req.add_fetchvariable(v);
  for (const auto& t : options.tenant_ids) req.add_tenantids(t);

  grpc::ClientContext rpc;
  std::string token;
  // Until then the loop waits in bounded steps: the token, the connection, the call.
  call_until_ms.store(SteadyMs() + (kAuthorizeWait + kConnectWait + options.rpc_timeout).count() + 1000);
  grpc::Status authorized = client->Authorize(Context::Background().WithTimeout(kAuthorizeWait), rpc, token);
  {
    std::lock_guard lk(mu);
    if (closing) {
      call_until_ms.store(0);
      return true;
    }
    active_call = &rpc;
    ++stats.activate_requests;
  }
  if (!authorized.ok()) {
    std::lock_guard lk(mu);
    call_until_ms.store(0);
    active_call = nullptr;
    ++stats.activation_failures;
    error = StatusText(authorized);
    return false;
  }
  // A channel still connecting is given a moment first, so that the call goes out on a connection and
  // counts as taken by the gateway at once, not only when its long poll returns.
  const std::shared_ptr<Link> link = client->CommandLink();
  if (link->channel->GetState(false) != GRPC_CHANNEL_READY) {
    link->channel->WaitForConnected(std::chrono::system_clock::now() + kConnectWait);
  }
  {
    std::lock_guard lk(mu);
    active_link = link.get();
  }
  rpc.set_deadline(std::chrono::system_clock::now() + options.rpc_timeout);
  auto reader = link->stub->ActivateJobs(&rpc, req);
  gateway_protocol::ActivateJobsResponse resp;
  while (reader->Read(&resp)) {
    if (got == 0) metrics::ActivationSucceeded();  // the gateway answered, before the call ends
    const auto received = Context::SteadyClock::now();
    const auto wall_received = std::chrono::system_clock::now();
    const int64_t received_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_received.time_since_epoch()).count();
    std::unique_lock lk(mu);
    std::vector<int64_t> refused;
    for (auto& job : *resp.mutable_jobs()) {
      if (job.key() <= 0) {
        refused.push_back(job.key());
        continue;
      }
      if (job.deadline() > 0) {
        have_skew = true;
        skew_ms = job.deadline() - options.timeout.count() - received_ms;
        stats.polled_clock_skew_ms = skew_ms;
      }
      QueueLocked(std::move(job), received, wall_received, received_ms);
    }
    stats.jobs_refused += static_cast<int64_t>(refused.size());
    reserved = std::max(0, reserved - resp.jobs_size());
    got += resp.jobs_size();
    stats.jobs_activated += resp.jobs_size();
    metrics::JobsActivated(resp.jobs_size(), "poll");
    // As many handler threads as there are new jobs, no more.
    if (resp.jobs_size() >= static_cast<int>(handlers.size())) {
      jobs_cv.notify_all();
    } else {
      for (int i = 0; i < resp.jobs_size(); ++i) jobs_cv.notify_one();
    }
    lk.unlock();
    for (int64_t key : refused) LogRefused(key);
  }
  grpc::Status status = reader->Finish();
  call_until_ms.store(0);
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) client->Unauthenticated(token);
  {
    std::lock_guard lk(mu);
    active_call = nullptr;
    active_link = nullptr;
    if (status.ok() || closing) return true;
  }
  // The long poll outlived its request timeout by the margin on a connected link.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      link->channel->GetState(false) == GRPC_CHANNEL_READY) {
    client->ReplaceDeadLink(*link, "a job activation");
  }
  std::lock_guard lk(mu);
  ++stats.activation_failures;
  error = StatusText(status);
  return false;
}

void WorkerCore::PollLoop() {
  service::util::SetCurrentThreadName("tf-zb-poll");
  Backoff backoff(options.backoff);
  // While jobs are streamed, polls come every stream_poll_interval (at once again after one that
  // brought jobs) and do not wait at the gateway, which would hold the hand's room meanwhile.
  auto next_backup = clock->Now();
  bool backup_brought_jobs = false;
  // No activation has ended OK since start or the last failure: the next one does not wait at the
  // gateway, so that readiness follows the gateway's answer, not a long poll.
  bool unsettled = true;
  std::unique_lock lk(mu);
  while (!closing) {
    while (!hold_file.empty() && !closing && ::access(hold_file.c_str(), F_OK) == 0) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lk.lock();
    }
    pass_ms.store(SteadyMs());
    const bool backup = streaming;
    if (backup && !backup_brought_jobs && clock->Now() < next_backup) {
      const uint64_t changes = stream_changes;
      clock->BlockUntil(lk, poll_cv, std::min(next_backup, clock->Now() + std::chrono::seconds(1)),
                        [&] { return closing || stream_changes != changes; });
      continue;
    }
    int in_hand = InHandLocked();
    if (in_hand <= threshold && RoomLocked() > 0) {
      reserved = RoomLocked();
      lk.unlock();
      std::string error;
      int got = 0;
      const bool at_once = backup || unsettled;
      bool ok = Activate(reserved, at_once ? std::chrono::milliseconds(-1) : options.request_timeout, error, got);
      lk.lock();
      reserved = 0;
      if (options.stream) room_cv.notify_one();
      if (backup) {
        next_backup = clock->Now() + options.stream_poll_interval;
        backup_brought_jobs = ok && got > 0;
      }
      if (closing) break;
      unsettled = !ok;
      if (!ok) {
        auto delay = backoff.Next();
        metrics::ActivationFailed(delay);
        lk.unlock();
        stderrline::Write(fmt::format("zeebe: activate jobs of type \"{}\" failed: {}; retrying in {} ms", type, error,
                                      delay.count()));
        // The pause is spent watching the channel, which keeps its reconnection going and ends
        // the pause as soon as the gateway is reachable again.
        client->PauseWatching(*client->CommandLink()->channel, *clock, clock->Now() + delay, [this] {
          pass_ms.store(SteadyMs());  // pausing on purpose is a pass
          std::lock_guard g(mu);
          return closing;
        });
        lk.lock();
        continue;
      }
      backoff.Reset();
      metrics::ActivationSucceeded();
    }
    uint64_t seen = finished;
    clock->BlockUntil(lk, poll_cv, clock->Now() + options.poll_interval, [&] { return closing || finished != seen; });
  }
}

WorkerCore::StreamEnd WorkerCore::Stream(bool& delivered, std::string& error) {
  gateway_protocol::StreamActivatedJobsRequest req;
  req.set_type(type);
  req.set_worker(options.name);
  req.set_timeout(options.timeout.count());
  for (const auto& v : options.fetch_variables) req.add_fetchvariable(v);
  for (const auto& t : options.tenant_ids) req.add_tenantids(t);

  grpc::ClientContext rpc;
  std::string token;
  grpc::Status authorized = client->Authorize(Context::Background().WithTimeout(kAuthorizeWait), rpc, token);
  {
    std::lock_guard lk(mu);
    if (closing) return StreamEnd::kClosing;
    if (!authorized.ok()) {
      ++stats.stream_failures;
      error = StatusText(authorized);
      return StreamEnd::kEnded;
    }
    stream_call = &rpc;
  }
  if (client->stream_channel->GetState(true) != GRPC_CHANNEL_READY) {
    client->stream_channel->WaitForConnected(std::chrono::system_clock::now() + kConnectWait);
  }
  auto reader = client->stream_stub->StreamActivatedJobs(&rpc, req);
  {
    std::lock_guard lk(mu);
    ++stats.streams_opened;
  }
  gateway_protocol::ActivatedJob job;
  size_t drained_bytes = 0;
  for (;;) {
    {
      // A full hand stops the reading; HTTP/2 flow control then holds the gateway's pushes back.
      std::unique_lock lk(mu);
      room_cv.wait(lk, [&] { return closing || InHandLocked() + reserved < options.max_jobs_active; });
      stream_reading = !closing;
    }
    const bool read = reader->Read(&job);
    const auto received = Context::SteadyClock::now();
    const auto wall_received = std::chrono::system_clock::now();
    const int64_t received_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_received.time_since_epoch()).count();
    std::unique_lock lk(mu);
    stream_reading = false;
    if (!read) break;
    if (closing) {
      // Pushed and locked for us, but no handler will take it: counted, left to its lock. Only one
      // window's worth is read out: each read lets the gateway push another.
      ++stats.jobs_left_unread;
      drained_bytes += job.ByteSizeLong();
      if (drained_bytes >= static_cast<size_t>(kStreamWindowBytes)) break;
      continue;
    }
    if (PushedPastItsLockLocked(job, received_ms)) {
      // Held in the transport until its gateway deadline passed: the engine may have given it to
      // another worker already. Left to the engine, as a queued job past its lock is.
      ++stats.jobs_expired;
      ++stats.jobs_pushed_expired;
      poll_cv.notify_one();
      lk.unlock();
      logger::Warnf("zeebe: pushed job {} of type \"{}\" was read {} ms past its deadline; left to the engine",
                    job.key(), type, received_ms - job.deadline());
      continue;
    }
    if (job.key() <= 0) {
      ++stats.jobs_refused;
      lk.unlock();
      LogRefused(job.key());
      continue;
    }
    if (!streaming) {
      // A gateway that had no job streams has them now: polls go back to being the backup.
      streaming = true;
      ++stream_changes;
      poll_cv.notify_all();
    }
    QueueLocked(std::move(job), received, wall_received, received_ms);
    ++stats.jobs_activated;
    ++stats.jobs_pushed;
    metrics::JobsActivated(1, "stream");
    jobs_cv.notify_one();
    delivered = true;
  }
  grpc::Status status = reader->Finish();
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) client->Unauthenticated(token);
  std::lock_guard lk(mu);
  stream_call = nullptr;
  stream_done_cv.notify_all();
  if (closing) return StreamEnd::kClosing;
  if (status.ok()) {
    error = "the gateway ended the stream";
    return StreamEnd::kEnded;
  }
  ++stats.stream_failures;
  error = StatusText(status);
  return status.error_code() == grpc::StatusCode::UNIMPLEMENTED ? StreamEnd::kUnimplemented : StreamEnd::kEnded;
}

void WorkerCore::StreamLoop() {
  service::util::SetCurrentThreadName("tf-zb-stream");
  Backoff backoff(options.backoff);
  for (;;) {
    bool delivered = false;
    std::string error;
    const StreamEnd end = Stream(delivered, error);
    if (end == StreamEnd::kClosing) {
      int64_t unread;
      {
        std::lock_guard lk(mu);
        unread = stats.jobs_left_unread;
      }
      if (unread > 0) {
        logger::Warnf("zeebe: {} pushed jobs of type \"{}\" were left unread at stop; they come back after their lock",
                      unread, type);
      }
      return;
    }
    auto stop = [this] {
      std::lock_guard g(mu);
      return closing;
    };
    if (end == StreamEnd::kUnimplemented) {
      bool was_streaming;
      {
        std::lock_guard lk(mu);
        was_streaming = streaming;
        streaming = false;
        ++stream_changes;
        poll_cv.notify_all();
      }
      if (was_streaming) {
        logger::Warnf(
            "zeebe: the gateway has no job streams ({}); jobs of type \"{}\" are polled, the stream is "
            "asked for again every {} s",
            error, type, options.stream_retry_unimplemented.count() / 1000);
      }
      // Asked again later: a rolling upgrade may have put an old gateway behind the balancer for a while.
      std::unique_lock lk(mu);
      clock->BlockUntil(lk, room_cv, clock->Now() + options.stream_retry_unimplemented, [&] { return closing; });
      if (closing) return;
      continue;
    }
    if (delivered) backoff.Reset();
    const auto delay = backoff.Next();
    stderrline::Write(
        fmt::format("zeebe: job stream of type \"{}\" ended: {}; reopening in {} ms", type, error, delay.count()));
    client->PauseWatching(*client->stream_channel, *clock, clock->Now() + delay, stop);
  }
}

std::optional<Context::SteadyClock::time_point> LockEnd(const Job& job) {
  if (job.lock_end != Context::SteadyClock::time_point{}) return job.lock_end;
  if (job.deadline <= 0) return std::nullopt;
  using std::chrono::milliseconds;
  auto wall_now = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Context::SteadyClock::now() + (milliseconds(job.deadline) - wall_now);
}

Context::SteadyClock::time_point HostLockEnd(int64_t deadline_ms, Context::SteadyClock::time_point received,
                                             std::chrono::system_clock::time_point wall_received,
                                             std::chrono::milliseconds requested) {
  const auto host_end = received + requested;
  if (deadline_ms <= 0) return host_end;
  const auto gateway_left = std::chrono::milliseconds(deadline_ms) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(wall_received.time_since_epoch());
  if (gateway_left <= std::chrono::milliseconds::zero() || gateway_left > requested) return host_end;
  return received + gateway_left;
}

namespace {

// Fails a job whose handler threw, under a command context of its own.
void FailThrown(JobClient& client, const Job& job, const std::string& what) noexcept try {
  std::string message = formatx::Sprintf(kHandlerThrewFormat, what);
  logger::Errorf("zeebe: handler of job {} threw: {}", job.key, what);
  Context ctx = Context::Background().WithTimeout(kCommandTimeout);
  auto st = FailJobMessage(ctx, client, job, message);
  if (st) {
    metrics::JobFailed(errors::Step::kActivation, job.retries - 1);
    return;
  }
  if (st.error().NotFound()) metrics::CommandNotFound("fail");
  logger::Errorf("zeebe: failing job {} after its handler threw: {}", job.key, st.error().error.Message());
} catch (...) {
  // Nothing more can be done here; the job comes back after its lock.
}

}  // namespace

void WorkerCore::HandlerLoop() {
  service::util::SetCurrentThreadName("tf-zb-job");
  std::unique_lock lk(mu);
  for (;;) {
    jobs_cv.wait(lk, [&] { return closing || !queue.empty(); });
    if (closing) return;
    Job job = std::move(queue.front());
    queue.pop_front();
    if (auto end = LockEnd(job); end && *end <= Context::SteadyClock::now()) {
      // The engine may already have handed it to someone else: handling it now could store its
      // record twice. It comes back once the engine sees the lock ran out.
      ++stats.jobs_expired;
      JobLeftLocked();
      auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Context::SteadyClock::now() - *end).count();
      lk.unlock();
      logger::Warnf("zeebe: job {} of type \"{}\" waited in the queue past its lock ({} ms ago); left to the engine",
                    job.key, type, late);
      lk.lock();
      continue;
    }
    ++handling;
    lk.unlock();
    bool threw = true;
    metrics::JobTaken(job.received_ms);
    try {
      handler(*client, job);
      threw = false;
    } catch (const std::exception& e) {
      FailThrown(*client, job, e.what());
    } catch (...) {
      FailThrown(*client, job, "unknown exception");
    }
    lk.lock();
    if (threw) ++stats.handler_throws;
    --handling;
    ++stats.jobs_handled;
    JobLeftLocked();
  }
}

std::shared_ptr<WorkerCore> StartWorker(std::shared_ptr<ClientImpl> client, std::string type, JobCallback handler,
                                        WorkerOptions options) {
  auto core = std::make_shared<WorkerCore>();
  core->client = std::move(client);
  core->type = std::move(type);
  core->handler = std::move(handler);
  options.max_jobs_active = std::max(1, options.max_jobs_active);
  options.concurrency = std::max(1, options.concurrency);
  core->clock = options.clock ? options.clock : clock::Real();
  core->hold_file = TestHoldFile();
  core->pass_ms.store(SteadyMs());
  core->options = std::move(options);
  core->streaming = core->options.stream;
  core->threshold =
      static_cast<int>(std::lround(static_cast<double>(core->options.max_jobs_active) * core->options.poll_threshold));
  WorkerCore* c = core.get();
  for (int i = 0; i < c->options.concurrency; ++i) c->handlers.emplace_back([c] { c->HandlerLoop(); });
  c->poller = std::thread([c] { c->PollLoop(); });
  if (c->options.stream) c->streamer = std::thread([c] { c->StreamLoop(); });
  return core;
}

void CancelActivationOn(WorkerCore& core, const Link& dead) {
  std::lock_guard lk(core.mu);
  if (core.active_call && core.active_link == &dead) core.active_call->TryCancel();
}

void CloseWorker(WorkerCore& core) {
  std::lock_guard join_lk(core.join_mu);
  {
    std::lock_guard lk(core.mu);
    if (core.joined) return;
    core.closing = true;
    if (core.active_call) core.active_call->TryCancel();
    core.stats.jobs_left_queued += static_cast<int64_t>(core.queue.size());
    core.queue.clear();
    core.poll_cv.notify_all();
    core.jobs_cv.notify_all();
    core.room_cv.notify_all();
  }
  {
    // The stream reader reads what its buffer holds, counting it, until its Read waits for the gateway;
    // then the stream is cancelled.
    std::unique_lock lk(core.mu);
    if (core.stream_call) {
      int64_t seen = -1;
      const auto give_up = std::chrono::steady_clock::now() + kStreamDrainMax;
      while (core.stream_call && seen != core.stats.jobs_left_unread && std::chrono::steady_clock::now() < give_up) {
        seen = core.stats.jobs_left_unread;
        core.stream_done_cv.wait_for(lk, kStreamDrainQuiet, [&] { return !core.stream_call; });
      }
      if (core.stream_call) core.stream_call->TryCancel();
    }
  }
  core.poller.join();
  if (core.streamer.joinable()) core.streamer.join();
  for (auto& t : core.handlers) t.join();
  std::lock_guard lk(core.mu);
  core.joined = true;
}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Close() { CloseWorker(*core_); }

WorkerStats JobWorker::Stats() const {
  std::lock_guard lk(core_->mu);
  return core_->stats;
}

int JobWorker::InHand() const {
  std::lock_guard lk(core_->mu);
  return core_->InHandLocked();
}

bool JobWorker::PollLoopAlive(std::chrono::milliseconds within) const {
  const int64_t now = SteadyMs();
  if (now - core_->pass_ms.load() <= within.count()) return true;
  const int64_t until = core_->call_until_ms.load();
  return until != 0 && now <= until;
}

int JobWorker::Queued() const {
  std::lock_guard lk(core_->mu);
  return static_cast<int>(core_->queue.size());
}

}  // namespace service::zeebe
