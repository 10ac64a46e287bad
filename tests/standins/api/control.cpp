#include "tests/standins/api/control.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/control_call.h"
#include "tests/support/wait.h"

namespace tabfill::testing::apistandin {

namespace fs = std::filesystem;
using service::errors::Fail;

Result<std::unique_ptr<Process>> Process::Start(std::vector<std::string> args) {
  // mkdtemp rewrites the X characters in place, so tmpl holds the real directory name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "api-standin-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  // From here p owns the directory: a failing return destroys p, and its destructor cleans up
  // through Stop.
  std::unique_ptr<Process> p(new Process());
  p->dir_ = tmpl;
  std::string port_file = tmpl + "/port";
  std::vector<std::string> argv = {TABFILL_API_STANDIN_PATH, "--port-file", port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // The pointers refer to the strings in argv, which live until execv replaces the process
    // image; execv needs the closing null.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string log = tmpl + "/log";
    // Own output file: the stand-in must not hold the caller's pipes open.
    if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(127);
    if (dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
    execv(cargv[0], cargv.data());
    // _exit skips destructors and exit handlers. A plain return here would let the child destroy
    // its copy of p and delete the parent's directory.
    _exit(127);
  }
  // Set before the wait, so that a timeout also stops the child when p is destroyed.
  p->pid_ = pid;
  int port = 0;
  bool exited = false;
  tabfill::testing::Eventually(
      [&] {
        std::ifstream in(port_file);
        if (in >> port && port > 0) return true;
        // WNOHANG makes this a poll, so a child that dies at once ends the wait early.
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        return exited;
      },
      std::chrono::seconds(10));
  if (port > 0) {
    p->addr_ = "127.0.0.1:" + std::to_string(port);
    return p;
  }
  if (exited) {
    // waitpid has already reaped the child; its number may be reused, so Stop must not signal it.
    p->pid_ = -1;
    return Fail("api stand-in exited at start");
  }
  return Fail("api stand-in did not start within 10 s");
}

void Process::Stop() {
  // The child goes before its directory, since its log and port file are there. Resetting both
  // fields makes a second Stop do nothing.
  if (pid_ > 0) {
    tabfill::testing::StopChild(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

Process::~Process() { Stop(); }

Result<Document> Control::Call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli("http://" + addr_);
  httplib::Result r = tabfill::testing::ControlRequest(cli, method, path, body, 10);
  if (!r) return Fail("api stand-in control " + path + ": " + httplib::to_string(r.error()));
  if (r->status != 200) return Fail("api stand-in control " + path + ": status " + std::to_string(r->status));
  return service::json::Unmarshal(r->body);
}

namespace {
// Anything but an array gives an empty list, not an error.
std::vector<Document> List(const Document& d) {
  std::vector<Document> out;
  if (d.is_array()) out.assign(d.begin(), d.end());
  return out;
}
std::string Marshal(const Document& d) {
  auto s = service::json::Marshal(d);
  return s ? *s : "{}";
}
}  // namespace

Status Control::AddToken(const std::string& authorization, const std::vector<std::string>& projects) {
  Document body{{"authorization", authorization}, {"projects", projects}};
  auto r = Call("POST", "/__control/tokens", Marshal(body));
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<Document>> Control::Requests(const std::optional<std::string>& project,
                                                const std::string& path_prefix) {
  httplib::Params params;
  // An empty project is still sent and selects requests recorded with an empty project; nullopt
  // leaves the filter out.
  if (project) params.emplace("project", *project);
  if (!path_prefix.empty()) params.emplace("path", path_prefix);
  std::string path = httplib::append_query_params("/__control/requests", params);
  auto r = Call("GET", path, "");
  if (!r) return Fail(r.error());
  return List(*r);
}

Status Control::ClearRequests() {
  auto r = Call("DELETE", "/__control/requests", "");
  if (!r) return Fail(r.error());
  return {};
}

Status Control::Script(const Document& script) {
  auto r = Call("POST", "/__control/scripts", Marshal(script));
  if (!r) return Fail(r.error());
  return {};
}

Status Control::ClearScripts() {
  auto r = Call("DELETE", "/__control/scripts", "");
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<Document>> Control::Records(const std::string& project, const std::string& collection) {
  auto path = httplib::append_query_params("/__control/records", {{"project", project}, {"collection", collection}});
  auto r = Call("GET", path, "");
  if (!r) return Fail(r.error());
  return List(*r);
}

Result<Document> Control::PutRecord(const std::string& project, const std::string& collection, const Document& record) {
  Document body{{"project", project}, {"collection", collection}, {"record", record}};
  return Call("PUT", "/__control/records", Marshal(body));
}

}  // namespace tabfill::testing::apistandin
