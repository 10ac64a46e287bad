#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "service/init/mongodb/run.h"
#include "service/logger/logger.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::mongodb {

namespace {

void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: logger::Errorf("mongoc {}: {}", domain, message); break;
    case MONGOC_LOG_LEVEL_WARNING: logger::Warnf("mongoc {}: {}", domain, message); break;
    default: logger::Debugf("mongoc {}: {}", domain, message); break;
  }
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogHandler, nullptr);
  });
}

constexpr int32_t kDefaultPoolSize = 100;
constexpr int32_t kDefaultHeartbeatMS = 10000;

}  // namespace

namespace detail {

Executor::Executor(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_exit_(idle_exit) {}

Executor::~Executor() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void Executor::Submit(std::move_only_function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits for a worker to come free
  ++threads_;
  lock.unlock();
  std::thread([this] { Loop(); }).detach();
}

size_t Executor::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

void Executor::Loop() {
  service::util::SetCurrentThreadName("tf-mongo-dl");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (jobs_.empty()) {
      if (stop_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_exit_, [&] { return !jobs_.empty() || stop_; });
      --idle_;
      if (!woken) break;  // idle for too long
    }
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  gone_.notify_all();
}

void Submit(std::move_only_function<void()> job) {
  // Never destroyed: workers may still be finishing abandoned commands while the process exits.
  static Executor* executor = new Executor(kMaxDeadlineThreads, kDeadlineThreadIdle);
  executor->Submit(std::move(job));
}

errors::Error FromBsonError(const bson_error_t& e) {
  // The server ran out of the time it was given (the maxTimeMS a read carries from its deadline).
  constexpr uint32_t kMaxTimeMSExpired = 50;
  if (e.code == kMaxTimeMSExpired && (e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_QUERY)) {
    return errors::Error(e.message, errors::Kind::kDeadlineExceeded);
  }
  return errors::Error(e.message);
}

errors::Error Disconnected() { return errors::Error("client is disconnected"); }

Result<mongoc_client_t*> Pop(const Context& ctx, Client::State& st) {
  // Nothing can end the wait: the driver's own (bounded by waitQueueTimeoutMS when the URI sets it).
  if (!ctx.Deadline() && !ctx.Cancelable()) return mongoc_client_pool_pop(st.pool);
  std::unique_lock<std::mutex> lock(st.mu);
  for (;;) {
    uint64_t seen = st.returned;
    lock.unlock();
    mongoc_client_t* c = mongoc_client_pool_try_pop(st.pool);
    lock.lock();
    if (c) return c;
    if (auto e = ctx.Err()) return errors::Fail(*e);
    auto limit = ctx.Deadline().value_or(Context::SteadyClock::now() + std::chrono::hours(1));
    ++st.waiting;
    WaitUntil(ctx, st.cv, lock, limit, [&] { return st.returned != seen; });
    --st.waiting;
  }
}

std::optional<int64_t> MaxTimeMS(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms < 1 ? 1 : ms;
}

}  // namespace detail

Client::~Client() = default;

std::shared_ptr<Client::State> Client::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

Status Client::Disconnect() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st.swap(state_);
  }
  if (!st) return errors::Fail(detail::Disconnected());
  // The pool closes when the last command in flight lets go of it.
  return errors::Ok();
}

Status Client::Ping(const Context& ctx) {
  auto r = detail::Run<bool>(ctx, *this, [](mongoc_client_t* c) -> Result<bool> {
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "ping", 1);
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c, "admin", &cmd, mongoc_client_get_read_prefs(c), nullptr, &err);
    bson_destroy(&cmd);
    if (!ok) return errors::Fail(detail::FromBsonError(err));
    return true;
  });
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

Result<Built<Client>> NewMongoDB(const config::Mongo& cfg) {
  InitDriver();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.Addr.c_str(), &err);
  if (!uri) {
    return errors::Fail(errors::Error(formatx::Sprintf("创建Mongo客户端错误: %+v", std::string(err.message))));
  }
  const int32_t heartbeat = cfg.HeartbeatInterval ? int32_t(cfg.HeartbeatInterval) * 1000 : kDefaultHeartbeatMS;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, int32_t(cfg.MaxConnIdleTime) * 1000);
  int32_t pool_size = kDefaultPoolSize;
  if (cfg.PoolSize) pool_size = cfg.PoolSize > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(cfg.PoolSize);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, pool_size);

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!pool) {
    return errors::Fail(errors::Error(formatx::Sprintf("创建Mongo客户端错误: %+v", std::string(err.message))));
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(pool_size));
  auto state = std::make_shared<Client::State>();
  state->pool = pool;
  auto client = std::make_shared<Client>(std::move(state));

  Release release = [client] {
    if (auto st = client->Disconnect(); !st) logger::Errorf("mongo close error: {}", st.error().Message());
  };
  if (auto st = client->Ping(Context::Background()); !st) {
    release();  // connected but unusable: nothing stays open
    return errors::Fail(errors::Wrap(st.error(), "Mongo客户端Ping错误: "));
  }
  return Built<Client>{std::move(client), std::move(release)};
}

namespace {
// The driver, once loaded, keeps its counters in a shared-memory file named after the process and
// removes it only at a normal exit; a process that ends otherwise leaves it in /dev/shm, and a later
// process given the same id then warns on standard error. The name is removed at once (the counters
// go on working in this process).
void ForgetDriverCountersFile() {
  std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());  // absent (counters off, or already removed) is fine
}

// The driver sets up its counters when it is loaded, before this program's own start-up code runs,
// so every program linked with this library forgets the file at start-up.
[[maybe_unused]] const bool kCountersFileForgotten = (ForgetDriverCountersFile(), true);
}  // namespace

}  // namespace service::mongodb
