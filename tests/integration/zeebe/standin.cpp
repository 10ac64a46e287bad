#include "standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/zeebe/runtime.h"
#include "tests/support/control_call.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

namespace tabfill::testing {

GatewayStandin::GatewayStandin(std::vector<std::string> args, int grpc_port)
    : args_(std::move(args)), grpc_port_(grpc_port) {
  ports_file_ =
      (std::filesystem::temp_directory_path() / ("gateway-standin-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".ports"))
          .string();
  Start();
}

GatewayStandin::~GatewayStandin() {
  Stop();
  std::remove(ports_file_.c_str());
}

void GatewayStandin::Start() {
  // A ports file left by an earlier run would end the wait below at once with the old ports, so it
  // goes before the fork.
  std::remove(ports_file_.c_str());
  std::string bin = BinaryDir() + "/tests/standins/gateway/gateway_standin";
  std::vector<std::string> argv = {bin, "--ports-file", ports_file_};
  // With 0 the program gets no port argument. After a successful start the member holds the
  // reported port, so Restart comes back where existing clients look for it.
  if (grpc_port_ != 0) {
    argv.push_back("--grpc-port");
    argv.push_back(std::to_string(grpc_port_));
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // execv takes a null-terminated array of mutable char pointers. They point into the child's
    // own copy of argv, which must stay alive and unchanged until the call.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(bin.c_str(), raw.data());
    ::_exit(127);
  }
  pid_ = pid;
  bool up = WaitFor(
      [&] {
        // Opened afresh on each try, because the child may not have written the file yet. The
        // members change only when both ports have been read.
        std::ifstream in(ports_file_);
        std::string line;
        int g = 0, h = 0;
        while (std::getline(in, line)) {
          // rfind with position 0 tests for a prefix, and 10 is the length of either prefix:
          // "GRPC_PORT=26500" gives 26500.
          if (line.rfind("GRPC_PORT=", 0) == 0) g = std::stoi(line.substr(10));
          if (line.rfind("HTTP_PORT=", 0) == 0) h = std::stoi(line.substr(10));
        }
        if (g && h) {
          grpc_port_ = g;
          http_port_ = h;
          return true;
        }
        return false;
      },
      std::chrono::seconds(10));
  if (!up) {
    // The constructor calls Start, and a constructor that throws gets no destructor call, so the
    // child has to be ended here.
    Stop();
    throw std::runtime_error("gateway stand-in did not start: " + bin);
  }
}

void GatewayStandin::Stop() {
  // -1 means no child, so the destructor may follow a test's own Stop without effect.
  if (pid_ <= 0) return;
  StopChild(pid_);
  pid_ = -1;
}

void GatewayStandin::Restart() {
  Stop();
  // The port was ours a moment ago; retry briefly while the kernel releases it.
  for (int attempt = 0;; ++attempt) {
    try {
      Start();
      return;
    } catch (const std::exception&) {
      // Attempts 0 to 20 make 21 starts with 20 pauses of 200 ms, 4 s of pauses in all; the last
      // failure goes to the caller.
      if (attempt >= 20) throw;
      // Whether the kernel has let the port go shows only in the next bind.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

service::Document GatewayStandin::Call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client http("127.0.0.1", http_port_);
  httplib::Result res = ControlRequest(http, method, path, body, 30);
  if (!res) {
    // ADD_FAILURE does not stop the test, so callers get null and go on. That is why they ask
    // is_object before they look for a field.
    ADD_FAILURE() << "control call " << method << " " << path << " failed";
    return nullptr;
  }
  auto doc = service::json::Unmarshal(res->body);
  if (!doc) {
    ADD_FAILURE() << "control answer is not JSON: " << res->body;
    return nullptr;
  }
  return *doc;
}

std::vector<int64_t> GatewayStandin::CreateJobs(const JobSpec& request) {
  service::Document body{{"type", request.type},
                         {"customHeaders", request.custom_headers},
                         {"variables", request.variables},
                         {"elementId", request.element_id},
                         {"bpmnProcessId", request.bpmn_process_id},
                         {"retries", request.retries},
                         {"count", request.count}};
  if (request.key) body["key"] = *request.key;
  service::Document out = Call("POST", "/jobs", *service::json::Marshal(body));
  std::vector<int64_t> keys;
  if (out.is_object() && out.contains("keys")) {
    for (auto& k : out["keys"]) keys.push_back(k.get<int64_t>());
  }
  // Also reached when the call itself failed and gave null. CreateJob relies on at least one key
  // being here.
  if (keys.empty()) throw std::runtime_error("stand-in created no job");
  return keys;
}

service::Document GatewayStandin::Job(int64_t key) { return Call("GET", "/jobs/" + std::to_string(key)); }
service::Document GatewayStandin::Stats(const std::string& type) { return Call("GET", "/stats?type=" + type); }
service::Document GatewayStandin::Completions(const std::string& type) {
  return Call("GET", "/completions?type=" + type);
}
service::Document GatewayStandin::Failures(const std::string& type) { return Call("GET", "/failures?type=" + type); }
service::Document GatewayStandin::Incidents(const std::string& type) { return Call("GET", "/incidents?type=" + type); }
service::Document GatewayStandin::Activations(const std::string& type) {
  return Call("GET", "/activations?type=" + type);
}
bool GatewayStandin::Cancel(int64_t key) {
  auto d = Call("DELETE", "/jobs/" + std::to_string(key));
  return d.is_object() && d.value("canceled", false);
}
void GatewayStandin::SetLockTimeout(const std::string& type, int64_t ms) {
  Call("PUT", "/settings", *service::json::Marshal(service::Document{{"type", type}, {"lockTimeoutMs", ms}}));
}
void GatewayStandin::AddFault(const std::string& method, int code, const std::string& message, int count,
                              int64_t delay_ms) {
  Call("POST", "/faults",
       *service::json::Marshal(service::Document{
           {"method", method}, {"code", code}, {"message", message}, {"count", count}, {"delayMs", delay_ms}}));
}

void GatewayStandin::SetTokens(const std::vector<std::string>& tokens) {
  Call("PUT", "/auth", *service::json::Marshal(service::Document{{"tokens", tokens}}));
}

service::Document GatewayStandin::Auth() { return Call("GET", "/auth"); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) { return Eventually(done, limit); }

std::shared_ptr<service::zeebe::Client> Connect(const GatewayStandin& gw) {
  service::zeebe::TuneRuntime();
  auto made = service::zeebe::NewZeebe(gw.Address(), true);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
  return made ? made->client : nullptr;
}

service::Context Bounded() { return service::Context::Background().WithTimeout(std::chrono::seconds(10)); }

int64_t Stat(GatewayStandin& gw, const std::string& type, const char* name) {
  auto s = gw.Stats(type);
  // A failed call and an unknown name both give -1, which cannot be mistaken for a real count of
  // 0.
  return s.is_object() ? s.value(name, int64_t{-1}) : -1;
}

std::string UniqueType(const std::string& prefix) {
  static std::atomic<int> n{0};
  // The process id separates programs, the counter separates calls: a third call with "burst" in
  // process 4711 gives "burst-4711-3".
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

}  // namespace tabfill::testing
