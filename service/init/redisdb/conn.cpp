/*
 * Sends batches of commands to one Redis node through hiredis and returns the replies in command
 * order. Pool::RoundTrip takes a Lease from Get, which reuses an idle connection or dials a new
 * one, and runs the batch with Conn::RoundTrip. The Lease then hands the connection back through
 * Put, which keeps it or drops it if it is broken. Flags left on Conn by its last round trip
 * decide whether the pool may resend and whether the node is blamed. The pool's mutex guards its
 * idle list and counters but is not held during network traffic.
 */
#include "service/init/redisdb/conn.h"
#include "service/util/ascii/ascii.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <hiredis/hiredis.h>

#include "service/metrics/metrics.h"

namespace service::redisdb {

using Clock = Context::SteadyClock;

// WrapTx hands out pointers to these, so they live at namespace scope and outlast the batches that
// use them.
const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};
const Args kAsking{"ASKING"};

namespace {
constexpr auto kSlice = std::chrono::milliseconds(100);  // how often a wait looks at cancellation

Reply ErrorReply(std::string text) {
  Reply r;
  r.type = Reply::Type::kError;
  r.str = std::move(text);
  return r;
}

// hiredis writes with write(2): a peer that went away would otherwise kill the process with SIGPIPE
// instead of giving EPIPE. Only the default action is replaced; a handler set by the program stays.
void IgnoreSigpipeOnce() {
  // Signal actions belong to the whole process, so one check at the first Dial is enough; threads
  // that dial at the same moment wait here until it is done.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

}  // namespace

// Deep copy, recursing into arrays, so the caller can free the hiredis reply straight afterwards.
// Types without a case become kNil.
Reply Reply::FromHiredis(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(FromHiredis(r->element[i]));
      break;
    default: out.type = Type::kNil;
  }
  return out;
}

// Splits at the last colon, so "[::1]:6379" gives host "::1" and port 6379, and ":6379" gives
// 127.0.0.1. The port must be digits to the end: "6379x" fails because parsing stops before the x.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail(fmt::format("address {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535) {
    return errors::Fail(fmt::format("address {}: invalid port", addr));
  }
  if (host.empty()) host = "127.0.0.1";
  return std::pair<std::string, int>(std::string(host), p);
}

Conn::~Conn() {
  if (c_) redisFree(c_);
}

// Sets *unreachable only when connecting, preparing the socket or the AUTH traffic fails, and
// never clears it, so the caller initialises it. A server that answers AUTH with an error was
// reached, so the flag stays as it was.
Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const NodeOptions& opt, bool* unreachable) {
  if (auto e = ctx.Err()) return errors::Fail(*e);
  IgnoreSigpipeOnce();
  auto hp = SplitHostPort(opt.addr);
  if (!hp) return errors::Fail(hp.error());
  auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(ctx.RemainingOr(opt.dial_timeout));
  if (timeout > opt.dial_timeout) timeout = std::chrono::duration_cast<std::chrono::microseconds>(opt.dial_timeout);
  // The cast to microseconds truncates, so a remainder below one microsecond becomes 0 and counts
  // as expired.
  if (timeout.count() <= 0) return errors::Fail(errors::DeadlineExceeded());
  timeval tv{static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)};
  redisContext* c = redisConnectWithTimeout(hp->first.c_str(), hp->second, tv);
  if (c == nullptr) return errors::Fail(fmt::format("dial tcp {}: cannot allocate connection", opt.addr));
  if (c->err) {
    // The error text lives inside the context, so it must be copied before redisFree.
    std::string msg = fmt::format("dial tcp {}: {}", opt.addr, c->errstr);
    redisFree(c);
    // If the context ended during the attempt, the failure says nothing about the node, so the
    // context's error is returned and the node is not marked unreachable.
    if (auto e = ctx.Err()) return errors::Fail(*e);
    if (unreachable) *unreachable = true;
    return errors::Fail(std::move(msg));
  }
  // From here on the socket is driven without blocking, so every wait is bounded by poll.
  int flags = fcntl(c->fd, F_GETFL);
  if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) keeps the text of strerror per thread
    std::string msg = fmt::format("dial tcp {}: {}", opt.addr, std::strerror(errno));
    redisFree(c);
    if (unreachable) *unreachable = true;
    return errors::Fail(std::move(msg));
  }
  // hiredis treats EAGAIN as "try later" only when this flag is clear; with it set, a socket that
  // is not ready would be reported as an error.
  c->flags &= ~REDIS_BLOCK;
  // The Conn owns the context from here, so the later error returns free it through the
  // destructor.
  std::unique_ptr<Conn> conn(new Conn(c, opt));
  if (!opt.password.empty()) {
    Args auth{"AUTH", opt.password};
    const Args* cmds[] = {&auth};
    auto r = conn->RoundTrip(ctx, cmds);
    if (!r) {
      if (unreachable && conn->io_failed_) *unreachable = true;
      return errors::Fail(r.error());
    }
    if ((*r)[0].IsError()) return errors::Fail((*r)[0].str);
  }
  return conn;
}

// Meant for idle connections only. With no reply outstanding, any event, whether unread bytes,
// hangup or error, means the stream cannot be reused. A failing poll also counts as closed.
bool Conn::PeerClosed() const {
  pollfd p{c_->fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return poll(&p, 1, 0) != 0;
}

// Takes the errno saved by the caller; 0 means hiredis itself detected the failure, so its own
// text is used. EOF is tested first because errno does not describe it.
errors::Error Conn::IoError(std::string_view op, int err) {
  broken_ = true;
  io_failed_ = true;
  if (c_->err == REDIS_ERR_EOF) return errors::Error(fmt::format("{} tcp {}: EOF", op, addr_));
  if (err == 0) return errors::Error(fmt::format("{} tcp {}: {}", op, addr_, c_->errstr));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) keeps the text of strerror per thread
  return errors::Error(fmt::format("{} tcp {}: {}", op, addr_, std::strerror(err)));
}

// Waits until the socket is ready or the limit passes. Every failure marks the connection broken,
// since a half-sent command or a late reply would be mixed into the next user's traffic. Only the
// node's own timeout or a poll error sets io_failed_; a cancelled or expired context does not
// count against the node.
Status Conn::WaitFd(const Context& ctx, Wait what, Clock::time_point limit, bool limit_is_ctx) {
  pollfd p{c_->fd, static_cast<short>(what == Wait::kRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    if (auto e = ctx.Err()) {
      broken_ = true;
      return errors::Fail(*e);
    }
    auto now = Clock::now();
    if (now >= limit) {
      broken_ = true;
      if (limit_is_ctx) return errors::Fail(errors::DeadlineExceeded());
      io_failed_ = true;
      return errors::Fail(fmt::format("{} tcp {}: i/o timeout", what == Wait::kRead ? "read" : "write", addr_));
    }
    auto wait = std::min<Clock::duration>(limit - now, kSlice);
    // Rounds up, because 0.4 ms truncated to 0 would make poll return at once and spin until the
    // limit. With 250 ms left and no event, the waits are about 100, 100 and 50 ms.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    int n = poll(&p, 1, ms);
    // Hangups and socket errors end the wait too; the read or write that follows reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      int err = errno;
      return errors::Fail(IoError(what == Wait::kRead ? "read" : "write", err));
    }
  }
}

// Queues all commands, writes them together, then reads one reply per command. The three flags
// describe this call only. A server error is an ordinary Reply in the result; a failed Result
// means the batch was not fully answered.
Result<std::vector<Reply>> Conn::RoundTrip(const Context& ctx, std::span<const Args* const> cmds) {
  closed_before_reply_ = false;
  maybe_sent_ = false;
  io_failed_ = false;
  if (broken_) return errors::Fail(fmt::format("redis: connection to {} is broken", addr_));
  if (auto e = ctx.Err()) return errors::Fail(*e);

  std::vector<const char*> argv;
  std::vector<size_t> argl;
  for (const Args* a : cmds) {
    argv.clear();
    argl.clear();
    for (const auto& s : *a) {
      argv.push_back(s.data());
      argl.push_back(s.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argl.data()) != REDIS_OK) {
      // Commands queued earlier in the loop are still in the output buffer and would go out with
      // the next batch, so the connection is given up.
      broken_ = true;
      return errors::Fail(fmt::format("redis: cannot queue command: {}", c_->errstr));
    }
  }

  auto deadline = ctx.Deadline();
  // Picks the earlier of the node's timeout and the context deadline, and says whether it was the
  // context's. With a 3 s timeout and a deadline 2 s away it gives the deadline and true, so
  // WaitFd reports DeadlineExceeded.
  auto limit_for = [&](std::chrono::nanoseconds own) {
    auto own_limit = Clock::now() + own;
    if (deadline && *deadline <= own_limit) return std::pair{*deadline, true};
    return std::pair{own_limit, false};
  };

  auto [wlimit, wctx] = limit_for(opt_.write_timeout);
  int done = 0;
  for (;;) {
    // Cleared so that a value left by an earlier call is not taken for the cause of this failure.
    errno = 0;
    if (redisBufferWrite(c_, &done) != REDIS_OK) {
      int err = errno;
      if (err == EPIPE || err == ECONNRESET) closed_before_reply_ = true;
      return errors::Fail(IoError("write", err));
    }
    maybe_sent_ = true;  // a failed write(2) writes nothing; any other call may have written
    if (done) break;
    if (auto s = WaitFd(ctx, Wait::kWrite, wlimit, wctx); !s) return errors::Fail(s.error());
  }

  std::vector<Reply> out;
  out.reserve(cmds.size());
  // One limit covers all the replies together, and it starts only after the whole batch is
  // written.
  auto [rlimit, rctx] = limit_for(opt_.read_timeout);
  bool any_read = false;
  while (out.size() < cmds.size()) {
    void* raw = nullptr;
    // The reader is drained before waiting, because one read can bring several replies; polling
    // first could time out with a complete reply already in memory. A null raw means more bytes
    // are needed.
    if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
      broken_ = true;
      io_failed_ = true;
      return errors::Fail(fmt::format("redis: protocol error from {}: {}", addr_, c_->errstr));
    }
    if (raw != nullptr) {
      auto* r = static_cast<redisReply*>(raw);
      out.push_back(Reply::FromHiredis(r));
      freeReplyObject(r);
      continue;
    }
    if (auto s = WaitFd(ctx, Wait::kRead, rlimit, rctx); !s) return errors::Fail(s.error());
    errno = 0;
    if (redisBufferRead(c_) != REDIS_OK) {
      int err = errno;
      // After a successful read the server may already have answered part of the batch, so a later
      // close does not count as closed before the reply.
      if (!any_read && (c_->err == REDIS_ERR_EOF || err == ECONNRESET)) closed_before_reply_ = true;
      return errors::Fail(IoError("read", err));
    }
    any_read = true;
  }
  return out;
}

// The Lease holds a pointer to its pool, so the pool must outlive it.
Lease::~Lease() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
}

Pool::Pool(NodeOptions opt) : opt_(std::move(opt)) {
  // With a size of 0 no connection could ever be opened, and Get would only wait until its limit.
  if (opt_.pool_size <= 0) opt_.pool_size = 10;
}

Pool::~Pool() { (void)Close(); }

int Pool::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

int Pool::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

// Tries an idle connection, then a free slot, then waits. open_ counts idle, leased and
// still-dialing connections, and it must go down once for every connection given up, or the pool
// shrinks for good.
Result<Lease> Pool::Get(const Context& ctx, bool* dial_failed) {
  std::unique_lock lk(mu_);
  auto deadline = ctx.Deadline();
  // A read timeout of 3 s gives at most 4 s of waiting here, less if the context ends sooner.
  auto own_limit = Clock::now() + opt_.read_timeout + std::chrono::seconds(1);
  bool ctx_limit = deadline && *deadline <= own_limit;
  auto limit = ctx_limit ? *deadline : own_limit;
  for (;;) {
    if (closed_) return errors::Fail("redis: client is closed");
    if (auto e = ctx.Err()) return errors::Fail(*e);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->PeerClosed()) {  // closed by the server while idle (timeout, restart, kill)
        --open_;
        continue;
      }
      return Lease(this, std::move(c), true);
    }
    if (open_ < opt_.pool_size) {
      // The slot is taken before unlocking, so with 9 of 10 open two callers cannot both dial. The
      // dial runs unlocked so that a slow node does not block others returning or taking
      // connections.
      ++open_;
      lk.unlock();
      auto c = Conn::Dial(ctx, opt_, dial_failed);
      if (!c) {
        lk.lock();
        --open_;
        // The freed slot lets a waiting caller try its own dial.
        cv_.notify_all();
        return errors::Fail(c.error());
      }
      return Lease(this, std::move(*c), false);
    }
    if (Clock::now() >= limit) {
      if (ctx_limit) return errors::Fail(errors::DeadlineExceeded());
      return errors::Fail("redis: connection pool timeout");
    }
    ++waiting_;
    // Waking is no promise of a connection, as another caller may take it first; the loop checks
    // everything again.
    WaitUntil(ctx, cv_, lk, limit, [&] { return closed_ || !idle_.empty() || open_ < opt_.pool_size; });
    --waiting_;
  }
}

// A connection returned after Close is dropped here, which is how leased ones get closed. The slot
// is freed first and the socket closed after unlocking.
void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lk(mu_);
  if (conn->broken() || closed_) {
    --open_;
    lk.unlock();
    cv_.notify_all();
    conn.reset();
    return;
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_all();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail("redis: client is closed");
    closed_ = true;
    // Moved out so that the sockets close when the function returns, outside the lock. With 5 open
    // and 3 idle, open_ falls to 2, and Put counts down the rest.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  return {};
}

namespace {

bool AllReadOnly(std::span<const Args* const> cmds) {
  return std::all_of(cmds.begin(), cmds.end(), [](const Args* a) { return ReadOnly(*a); });
}

}  // namespace

// EVAL carries its key count at index 2 and the first key at index 3, so {"EVAL", script, "1",
// "k"} gives "k" and a count of "0" gives none. The view points into a, which must outlive it.
std::optional<std::string_view> CommandKey(const Args& a) {
  if (a.size() < 2) return std::nullopt;
  const std::string name = ascii::Upper(a.front());
  if (name == "EVAL" || name == "EVALSHA") {
    if (a.size() < 4 || a[2] == "0") return std::nullopt;
    return a[3];
  }
  return a[1];
}

// Decides whether a batch may be sent twice, so an unlisted command counts as a write. MULTI and
// EXEC are listed so that a transaction is judged by the commands between them.
bool ReadOnly(const Args& a) {
  if (a.empty()) return false;
  const std::string name = ascii::Upper(a.front());
  static constexpr std::string_view kReads[] = {"GET",    "HGET",  "HMGET", "HGETALL", "EXISTS", "PING",
                                                "ASKING", "MULTI", "EXEC",  "DISCARD", "AUTH"};
  if (std::find(std::begin(kReads), std::end(kReads), name) != std::end(kReads)) return true;
  if (name == "CLUSTER" && a.size() >= 2) {
    const std::string sub = ascii::Upper(a[1]);
    return sub == "SLOTS" || sub == "SHARDS" || sub == "NODES" || sub == "INFO" || sub == "MYID";
  }
  return false;
}

// Makes at most two attempts. On failure, info tells the caller whether the node failed, whether
// commands may have been sent and whether the pool was closed.
Result<std::vector<Reply>> Pool::RoundTrip(const Context& ctx, std::span<const Args* const> cmds, RoundTripInfo* info) {
  RoundTripInfo local;
  if (!info) info = &local;
  *info = RoundTripInfo{};
  for (int attempt = 0;; ++attempt) {
    bool dial_failed = false;
    auto lease = Get(ctx, &dial_failed);
    if (!lease) {
      info->node_failed = dial_failed;
      {
        std::lock_guard lk(mu_);
        info->pool_closed = closed_;
      }
      if (dial_failed) failing_.store(true, std::memory_order_relaxed);
      metrics::KeyValueError();
      return errors::Fail(lease.error());
    }
    auto r = (*lease)->RoundTrip(ctx, cmds);
    if (r) {
      if (failing_.load(std::memory_order_relaxed)) failing_.store(false, std::memory_order_relaxed);
      return r;
    }
    const Conn& c = **lease;
    // A reused connection the server had already closed: send again on a new one, unless a command
    // that changes something may have run (its outcome is then the caller's to judge).
    if (attempt == 0 && lease->reused() && c.closed_before_reply() && (!c.maybe_sent() || AllReadOnly(cmds))) {
      // Leaving the iteration destroys the lease, which drops the broken connection and frees its
      // slot before Get runs again; a pool of size 1 would otherwise wait for itself.
      continue;
    }
    info->node_failed = c.io_failed();
    info->maybe_sent = c.maybe_sent();
    if (info->node_failed) failing_.store(true, std::memory_order_relaxed);
    metrics::KeyValueError();
    return r;
  }
}

// Holds pointers, not copies, so the commands must stay alive until the round trip ends. UnwrapTx
// needs the same asking value to find the replies.
std::vector<const Args*> WrapTx(std::span<const Args* const> cmds, bool asking) {
  std::vector<const Args*> out;
  out.reserve(cmds.size() + 3);
  if (asking) out.push_back(&kAsking);
  out.push_back(&kMulti);
  out.insert(out.end(), cmds.begin(), cmds.end());
  out.push_back(&kExec);
  return out;
}

// Returns exactly n results from the replies to a WrapTx batch. For n = 2 with asking, index 0 is
// ASKING, 1 is MULTI, 2 and 3 are the queueing answers and 4 is EXEC.
std::vector<Reply> UnwrapTx(const std::vector<Reply>& replies, size_t n, bool asking) {
  size_t base = asking ? 1 : 0;
  const Reply& multi = replies[base];
  const Reply& exec = replies.back();
  std::vector<Reply> out;
  out.reserve(n);
  if (multi.IsError()) {
    for (size_t i = 0; i < n; ++i) out.push_back(multi);
    return out;
  }
  if (exec.type == Reply::Type::kArray && exec.elements.size() == n) return exec.elements;
  for (size_t i = 0; i < n; ++i) {
    // The transaction did not run normally. If the second of two commands was refused while
    // queueing, it gets its own error and the first gets EXEC's; a nil EXEC gives the general
    // text.
    const Reply& queued = replies[base + 1 + i];
    if (queued.IsError()) {
      out.push_back(queued);
    } else if (exec.IsError()) {
      out.push_back(exec);
    } else {
      out.push_back(ErrorReply("redis: transaction failed"));
    }
  }
  return out;
}

}  // namespace service::redisdb
