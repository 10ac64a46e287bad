#pragma once
// Starts the gateway stand-in as a child process and drives its control interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace tabfill::testing {

class GatewayStandin {
 public:
  // Extra arguments go to the program (for example {"--max-jobs-per-message", "2"}).
  explicit GatewayStandin(std::vector<std::string> args = {}, int grpc_port = 0);
  ~GatewayStandin();
  GatewayStandin(const GatewayStandin&) = delete;
  GatewayStandin& operator=(const GatewayStandin&) = delete;

  bool Running() const { return pid_ > 0; }
  void Stop();
  // Starts again on the same gRPC port (state is new).
  void Restart();

  std::string Address() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  int GrpcPort() const { return grpc_port_; }

  struct JobSpec {
    std::string type;
    std::string custom_headers = "{}";
    std::string variables = "{}";
    std::string element_id = "task";
    std::string bpmn_process_id = "process";
    int retries = 3;
    int count = 1;
    std::optional<int64_t> key = std::nullopt;  // the first job's key instead of the next one
  };
  std::vector<int64_t> CreateJobs(const JobSpec& request);
  int64_t CreateJob(const JobSpec& request) { return CreateJobs(request).at(0); }

  service::Document Job(int64_t key);
  service::Document Stats(const std::string& type);
  service::Document Completions(const std::string& type);
  service::Document Failures(const std::string& type);
  service::Document Incidents(const std::string& type);
  service::Document Activations(const std::string& type);
  bool Cancel(int64_t key);
  void SetLockTimeout(const std::string& type, int64_t ms);
  // A complete or fail fault with `delay_ms` is answered after that long.
  void AddFault(const std::string& method, int code, const std::string& message, int count, int64_t delay_ms = 0);
  // Bearer tokens every call must carry (empty: no check); the counts of refused and accepted calls.
  void SetTokens(const std::vector<std::string>& tokens);
  service::Document Auth();

 private:
  void Start();
  service::Document Call(const std::string& method, const std::string& path, const std::string& body = "");

  std::vector<std::string> args_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  int pid_ = -1;
  std::string ports_file_;
};

// Eventually (tests/support/wait.h) with the gateway tests' default limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A plaintext gateway client of the stand-in, the runtime tuned first; null (the test failed) when it cannot be made.
std::shared_ptr<service::zeebe::Client> Connect(const GatewayStandin& gw);
// A context of 10 s for one command.
service::Context Bounded();
// One figure of the stand-in's statistics of a job type (-1: none).
int64_t Stat(GatewayStandin& gw, const std::string& type, const char* name);

// Collects the process-wide logger's lines.
struct LogCapture : service::logger::Sink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
};

// A name unique to this process and call, for job types.
std::string UniqueType(const std::string& prefix);

}  // namespace tabfill::testing
