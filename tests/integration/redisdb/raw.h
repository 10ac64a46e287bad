/*
 * Gives the tests a view of a server that does not pass through the client under test. The
 * constructor connects and authenticates if a password is given; after that Cmd sends one command
 * and waits for its reply, while Next only reads, for a connection on which the server keeps
 * pushing. Both convert the hiredis reply and then free it.
 */
#pragma once
// A plain blocking hiredis connection for checking what the client did (TTL, MONITOR, CLUSTER ...).
#include <sys/time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "service/init/redisdb/conn.h"

namespace redisdb_test {

class Raw {
 public:
  explicit Raw(const std::string& addr, const std::string& password = "") {
    auto hp = service::redisdb::SplitHostPort(addr);
    if (!hp) throw std::runtime_error(hp.error().Message());
    timeval tv{5, 0};
    c_ = redisConnectWithTimeout(hp->first.c_str(), hp->second, tv);
    // A constructor that throws runs no destructor: the context is freed here.
    if (!c_ || c_->err) {
      Drop();
      throw std::runtime_error("raw connect failed: " + addr);
    }
    redisSetTimeout(c_, tv);
    if (!password.empty()) {
      try {
        Cmd({"AUTH", password});
      } catch (...) {
        Drop();
        throw;
      }
    }
  }
  ~Raw() {
    if (c_) redisFree(c_);
  }
  // The object owns c_, so a copy would free the same context twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  service::redisdb::Reply Cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> argl;
    for (const auto& a : args) {
      // The pointers refer to the strings in args, and the explicit lengths let values contain
      // zero bytes.
      argv.push_back(a.data());
      argl.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argl.data()));
    // Null means the connection failed; an error from the server is an ordinary reply whose text
    // is in str.
    if (!r) throw std::runtime_error(std::string("raw command failed: ") + c_->errstr);
    auto out = service::redisdb::Reply::FromHiredis(r);
    freeReplyObject(r);
    return out;
  }
  // The next reply pushed by the server (MONITOR lines).
  service::redisdb::Reply Next() {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || !raw) throw std::runtime_error("raw read failed");
    auto out = service::redisdb::Reply::FromHiredis(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    return out;
  }

 private:
  void Drop() {
    if (c_) redisFree(c_);
    c_ = nullptr;
  }

  redisContext* c_ = nullptr;
};

}  // namespace redisdb_test
