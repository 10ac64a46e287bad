#pragma once
// One connection to one Redis node over hiredis, and a bounded pool of them. Internal to redisdb.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const NodeOptions& opt);

  // Sends the commands in one write and reads one reply per command. An error here is a failure of
  // the connection itself (it is then broken); replies that are server errors come back as kError.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::span<const Args* const> cmds);

  bool broken() const { return broken_; }
  // True when the last RoundTrip failed because the peer had closed the connection (while writing, or
  // before any reply byte arrived).
  bool closed_before_reply() const { return closed_before_reply_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* c, const NodeOptions& opt) : c_(c), addr_(opt.addr), opt_(opt) {}
  enum class Wait { kRead, kWrite };
  Status WaitFd(const Context& ctx, Wait what, Context::Clock::time_point limit, bool limit_is_ctx);
  errors::Error IoError(std::string_view op, int err);

  redisContext* c_;
  std::string addr_;
  NodeOptions opt_;
  bool broken_ = false;
  bool closed_before_reply_ = false;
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

// At most pool_size connections to one node, shared by any number of threads. Get waits while all
// are busy, until the context's deadline (or the read timeout plus one second without one).
class Pool {
 public:
  explicit Pool(NodeOptions opt);
  ~Pool();

  Result<Lease> Get(const Context& ctx);
  // Sends the commands on a pooled connection. A connection that the server closed while it sat idle
  // is replaced once.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::span<const Args* const> cmds);
  // Closes idle connections now and busy ones when they come back; later Gets fail.
  Status Close();

  const NodeOptions& options() const { return opt_; }
  // Open connections (idle and busy), for tests.
  int open() const;

 private:
  friend class Lease;
  void Put(std::unique_ptr<Conn> conn);

  NodeOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// MULTI, the commands and EXEC (optionally after ASKING) as one list of arguments to send.
std::vector<const Args*> WrapTx(std::span<const Args* const> cmds, bool asking);
// Reads the replies of WrapTx's list back into one result per command.
std::vector<Reply> UnwrapTx(const std::vector<Reply>& replies, size_t n, bool asking);

extern const Args kMulti;
extern const Args kExec;
extern const Args kAsking;

}  // namespace service::redisdb
