// How the gateway client connects: TLS with a CA file, an untrusted certificate, a path with network
// latency, and a gateway that goes away and comes back.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "certs.h"
#include "relay.h"
#include "service/init/zeebe/runtime.h"
#include "service/init/zeebe/zeebe.h"
#include "standin.h"
#include "tests/support/stack_env.h"

namespace {

using namespace service::zeebe;
using namespace tabfill::testing;
using namespace std::chrono_literals;
using service::Context;

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Sends what the process writes to standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = (std::filesystem::temp_directory_path() / ("zeebe-stderr-" + std::to_string(::getpid()))).string();
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    Restore();
    std::remove(path_.c_str());
  }
  // Stops capturing and returns what was written.
  std::string Take() {
    Restore();
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::vector<std::string> TlsArgs(const TestCertificates& certs) {
  return {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key};
}

// A worker that completes every job it gets and counts them.
struct CompletingWorker {
  std::atomic<int> completed{0};
  std::shared_ptr<service::zeebe::JobWorker> worker;
  CompletingWorker(service::zeebe::Client& client, const std::string& type) {
    worker = client.NewJobWorker(type, [this](JobClient& jobs, const Job& job) {
      if (jobs.CompleteJob(Context::Background().WithTimeout(10s), job.key, "{}")) ++completed;
    });
  }
};

TEST(ZeebeConnection, TlsWithTheCaFileNamedInTheEnvironment) {
  TestCertificates certs;
  GatewayStandin gw(TlsArgs(certs));
  EnvVar ca("ZEEBE_CA_CERTIFICATE_PATH", certs.ca_file);
  EnvVar secure("ZEEBE_INSECURE_CONNECTION", "false");
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(gw.Address(), true);  // the environment turns TLS on
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto client = made->client;
  EXPECT_NE(client->Describe().find("plaintext: false"), std::string::npos) << client->Describe();

  const std::string type = UniqueType("tls");
  gw.CreateJobs({.type = type, .count = 3});
  CompletingWorker w(*client, type);
  EXPECT_TRUE(WaitFor([&] { return w.completed.load() == 3; }, 10s));
  w.worker->Close();
  EXPECT_EQ(Stat(gw, type, "completed"), 3);
  EXPECT_EQ(w.worker->Stats().activation_failures, 0);
}

TEST(ZeebeConnection, UntrustedCertificateFailsActivationClearlyAndTakesNoJob) {
  TestCertificates certs;
  GatewayStandin gw(TlsArgs(certs));
  EnvVar ca("ZEEBE_CA_CERTIFICATE_PATH", certs.other_ca_file);
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(gw.Address(), false);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto client = made->client;
  const std::string type = UniqueType("untrusted");
  int64_t key = gw.CreateJob({.type = type});

  std::string log;
  {
    StderrCapture capture;
    CompletingWorker w(*client, type);
    bool failing = WaitFor([&] { return w.worker->Stats().activation_failures >= 2; }, 10s);
    w.worker->Close();
    log = capture.Take();
    EXPECT_TRUE(failing);
    EXPECT_EQ(w.worker->Stats().jobs_activated, 0);
    EXPECT_EQ(w.completed.load(), 0);
  }
  EXPECT_NE(log.find("zeebe: activate jobs of type \"" + type + "\" failed: rpc error: code = Unavailable"),
            std::string::npos)
      << log;
  // The line says why: the peer's certificate was refused.
  EXPECT_NE(log.find("certificate verify failed"), std::string::npos) << log;
  EXPECT_EQ(gw.Job(key)["activations"], 0);
  EXPECT_EQ(Stat(gw, type, "activateRequests"), 0);
}

// Each start of a client and worker across a path with 25 ms of delay each way activates a waiting
// job within 2 s: a connection attempt is given the time a handshake needs across such a link.
TEST(ZeebeConnection, EveryStartActivatesAcrossASlowPath) {
  TestCertificates certs;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plaintext");
    GatewayStandin gw(tls ? TlsArgs(certs) : std::vector<std::string>{});
    DelayRelay relay(gw.GrpcPort(), 25ms);
    EnvVar ca("ZEEBE_CA_CERTIFICATE_PATH", certs.ca_file);
    int slow_starts = 0;
    for (int start = 0; start < 20; ++start) {
      // A type per start: the long poll of the worker closed just before cannot take this job.
      const std::string type = UniqueType(tls ? "slow-tls" : "slow-plain");
      gw.CreateJob({.type = type});
      service::zeebe::TuneRuntime();
      auto made = service::zeebe::NewZeebe(relay.Address(), !tls);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto client = made->client;
      CompletingWorker w(*client, type);
      if (!WaitFor([&] { return w.completed.load() == 1; }, 2s)) {
        ++slow_starts;
        ADD_FAILURE() << "start " << start << " did not activate its job within 2 s";
      }
      w.worker->Close();
      ASSERT_TRUE(client->Close().has_value());
      EXPECT_EQ(Stat(gw, type, "completed"), 1);
    }
    EXPECT_EQ(slow_starts, 0);
    EXPECT_GE(relay.Connections(), 20);  // every start went through the relay
  }
}

// The gateway behind a slow TLS path stops and starts again: the worker reports the failures, keeps
// its pace, and activates again within its reconnection backoff (at most 5 s) once the gateway is back.
TEST(ZeebeConnection, ReconnectsOverTlsAfterTheGatewayRestarts) {
  TestCertificates certs;
  GatewayStandin gw(TlsArgs(certs), tabfill::testing::FreePort());
  DelayRelay relay(gw.GrpcPort(), 25ms);
  EnvVar ca("ZEEBE_CA_CERTIFICATE_PATH", certs.ca_file);
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(relay.Address(), false);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto client = made->client;
  const std::string type = UniqueType("restart");
  gw.CreateJobs({.type = type, .count = 2});
  CompletingWorker w(*client, type);
  ASSERT_TRUE(WaitFor([&] { return w.completed.load() == 2; }, 10s));

  StderrCapture capture;
  gw.Stop();
  auto stopped = std::chrono::steady_clock::now();
  // Failures are reported, at the pace of the backoff: a worker spinning on the refused connection
  // would count hundreds by the time the second is seen.
  EXPECT_TRUE(WaitFor([&] { return w.worker->Stats().activation_failures >= 2; }, 20s));
  auto failures = w.worker->Stats().activation_failures;
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LE(static_cast<double>(failures), 2 + waited * 8) << failures << " failures in " << waited << " s";

  gw.Restart();
  gw.CreateJobs({.type = type, .count = 2});
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return w.completed.load() == 4; }, 10s));
  std::string log = capture.Take();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  w.worker->Close();
  EXPECT_EQ(Stat(gw, type, "completed"), 2);
  EXPECT_NE(log.find("zeebe: activate jobs of type \"" + type + "\" failed: "), std::string::npos) << log;
}

}  // namespace
