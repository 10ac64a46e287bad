#pragma once
// One connection to one Redis node over hiredis, and a bounded pool of them. Internal to redisdb.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

struct redisContext;
struct redisReply;

namespace service::redisdb {

using errors::Result;
using errors::Status;
using Args = std::vector<std::string>;

// A reply copied out of hiredis.
struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
  static Reply FromHiredis(const redisReply* r);
};

struct NodeOptions {
  std::string addr;  // "host:port"
  std::string password;
  int pool_size = 10;
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
};

// Settings of a whole client (single node: addrs[0]; cluster: all addrs as seeds).
struct ClientOptions {
  std::vector<std::string> addrs;
  std::string password;
  int pool_size = 10;  // per node
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Cluster only: the slot map is read again in the background at this interval, never more often
  // than the gap (however many commands fail), and a refresh waits at most node_timeout for one node
  // before it asks the next.
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds refresh_min_gap = std::chrono::milliseconds(200);
  std::chrono::nanoseconds refresh_node_timeout = std::chrono::seconds(1);

  NodeOptions Node(std::string addr) const {
    return NodeOptions{std::move(addr), password, pool_size, dial_timeout, read_timeout, write_timeout};
  }
};

// Splits "host:port" (also "[v6]:port").
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects within the dial timeout (capped by the context) and authenticates when a password is set.
  // *unreachable is set when the node could not be reached (not for the context or a refused password).
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const NodeOptions& opt, bool* unreachable = nullptr);

  // Sends the commands in one write and reads one reply per command. An error here is a failure of
  // the connection itself (it is then broken); replies that are server errors come back as kError.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::span<const Args* const> cmds);

  bool broken() const { return broken_; }
  // True when the last RoundTrip failed because the peer had closed the connection (while writing, or
  // before any reply byte arrived).
  bool closed_before_reply() const { return closed_before_reply_; }
  // False when the last RoundTrip failed before any byte of it went out (the node cannot have run it).
  bool maybe_sent() const { return maybe_sent_; }
  // True when the last RoundTrip failed at the node (I/O error, EOF, own timeout, protocol error), not
  // for the context.
  bool io_failed() const { return io_failed_; }
  // True when an idle connection has something to read: the peer closed it (or sent what nobody asked
  // for). Such a connection must not carry a command.
  bool PeerClosed() const;
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* c, const NodeOptions& opt) : c_(c), addr_(opt.addr), opt_(opt) {}
  enum class Wait { kRead, kWrite };
  Status WaitFd(const Context& ctx, Wait what, Context::SteadyClock::time_point limit, bool limit_is_ctx);
  errors::Error IoError(std::string_view op, int err);

  redisContext* c_;
  std::string addr_;
  NodeOptions opt_;
  bool broken_ = false;
  bool closed_before_reply_ = false;
  bool maybe_sent_ = false;
  bool io_failed_ = false;
};

class Pool;

// A connection taken from a pool; returned on destruction (dropped when broken).
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn, bool reused) : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  // Whether the connection had been used before (it may have gone stale while idle).
  bool reused() const { return reused_; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  bool reused_;
};

// How an exchange failed, for callers that decide whether to try again elsewhere.
struct RoundTripInfo {
  // The node could not be reached or the connection broke (not the context, the pool or a password).
  bool node_failed = false;
  // Some bytes of the commands may have reached the node: it may have run them.
  bool maybe_sent = false;
  // The pool was closed before anything was sent (its node left the cluster, or the client closed).
  bool pool_closed = false;
};

// True for the commands this client sends that change nothing (GET, HGET, HMGET, HGETALL, EXISTS,
// PING, ...): running one twice has no effect the caller could see.
bool ReadOnly(const Args& a);
// The key a command is routed by: the first key of EVAL/EVALSHA, else the first argument after the
// name; nullopt when it has none.
std::optional<std::string_view> CommandKey(const Args& a);

// At most pool_size connections to one node, shared by any number of threads. Get waits while all
// are busy, until the context's deadline (or the read timeout plus one second without one). An idle
// connection the node has closed is dropped instead of being used.
class Pool {
 public:
  explicit Pool(NodeOptions opt);
  ~Pool();

  // *dial_failed is set when a new connection was needed and the node could not be reached.
  Result<Lease> Get(const Context& ctx, bool* dial_failed = nullptr);
  // Sends the commands on a pooled connection. When a reused connection turns out closed by the
  // server before any reply, the commands are sent once more on a new connection, but only if none
  // of them can have run (nothing was written) or all of them are read-only. *info tells a failure's
  // kind.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::span<const Args* const> cmds,
                                       RoundTripInfo* info = nullptr);
  // Closes idle connections now and busy ones when they come back; later Gets fail.
  Status Close();

  const NodeOptions& options() const { return opt_; }
  // Open connections (idle and busy), and callers waiting in Get for one, for tests.
  int open() const;
  int waiting() const;
  // Whether the last exchange failed because the node could not be reached (until one succeeds).
  bool failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  void Put(std::unique_ptr<Conn> conn);

  NodeOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
  std::atomic<bool> failing_{false};
};

// MULTI, the commands and EXEC (optionally after ASKING) as one list of arguments to send.
std::vector<const Args*> WrapTx(std::span<const Args* const> cmds, bool asking);
// Reads the replies of WrapTx's list back into one result per command.
std::vector<Reply> UnwrapTx(const std::vector<Reply>& replies, size_t n, bool asking);

extern const Args kMulti;
extern const Args kExec;
extern const Args kAsking;

}  // namespace service::redisdb
