#pragma once
// A client-credentials token endpoint on loopback for tests. Each token it issues becomes the only one
// the gateway stand-in accepts.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/integration/zeebe/standin.h"
#include "tests/support/wait.h"

namespace tabfill::testing {

class TokenEndpoint {
 public:
  TokenEndpoint(GatewayStandin& gateway, int expires_in, int port = 0) : gateway_(gateway), expires_in_(expires_in) {
    http_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token;
      {
        std::lock_guard lk(mu_);
        last_body_ = req.body;
        // Counted before the branches below, so Requests includes the refused ones while Issued
        // counts tokens alone.
        ++requests_;
        if (failing_ != 0) {
          res.status = failing_;
          return;
        }
        if (answer_.status != 0) {
          res.status = answer_.status;
          if (answer_.to_itself) res.set_header("Location", Url());
          res.set_content(answer_.body, answer_.content_type);
          return;
        }
        token = "tok-" + std::to_string(++issued_);
        last_issue_ = std::chrono::steady_clock::now();
      }
      gateway_.SetTokens({token});
      res.set_content("{\"access_token\":\"" + token +
                          "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires_in_) + "}",
                      "application/json");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // A requested port that cannot be bound becomes -1 and fails the check below.
    port_ = port ? (http_.bind_to_port("127.0.0.1", port) ? port : -1) : http_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // Stop acts on a running server; without this wait, an early Stop could be missed and the join
    // would hang.
    tabfill::testing::Eventually([this] { return http_.is_running(); }, std::chrono::seconds(5));
  }
  ~TokenEndpoint() { Stop(); }
  void Stop() {
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  int Port() const { return port_; }
  int Issued() {
    std::lock_guard lk(mu_);
    return issued_;
  }
  // Every later request is answered with `status` and no token (0: tokens again).
  void FailWith(int status) {
    std::lock_guard lk(mu_);
    failing_ = status;
  }
  // Every later request gets this answer instead of a token (status 0: tokens again); `to_itself`
  // adds a Location header naming this endpoint.
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    bool to_itself = false;
  };
  void AnswerWith(Answer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }
  std::chrono::steady_clock::time_point LastIssue() {
    std::lock_guard lk(mu_);
    return last_issue_;
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string LastBody() {
    std::lock_guard lk(mu_);
    return last_body_;
  }

 private:
  GatewayStandin& gateway_;
  int expires_in_;
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int issued_ = 0;
  int requests_ = 0;
  int failing_ = 0;
  Answer answer_;
  std::chrono::steady_clock::time_point last_issue_{};
  std::string last_body_;
};

}  // namespace tabfill::testing
