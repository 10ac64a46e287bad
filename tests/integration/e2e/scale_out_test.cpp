// Several tabfill processes side by side against one gateway: every job completed exactly once, the
// work spread over the processes, and a process stopped midway loses no job.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/init/redisdb/redisdb.h"
#include "tests/standins/api/control.h"
#include "tests/support/stack_env.h"
#include "tests/support/wait.h"

namespace {

using service::Document;
using tabfill::testing::BinaryDir;
using tabfill::testing::Eventually;
using tabfill::testing::RequireStackValue;

// A child process whose standard output and error go to a file.
class Child {
 public:
  // The parent returns at once without waiting for the program to come up, so callers poll for
  // signs of life. execv does no PATH search, so the first argument must be a path to the binary;
  // if it cannot be run, the child ends with 127.
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // execv wants a null-terminated array of mutable pointers. The strings belong to argv, which
      // outlives the call.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // An ASSERT that leaves the test early must not leave the process running, so a child not yet
  // waited for is killed and reaped here.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int s) { ::kill(pid_, s); }
  // Gives the exit code, or nullopt both when the child has not ended within the limit and when a
  // signal ended it. exited_ is set in the second case too, so that the destructor does not signal
  // a pid that may have been reused.
  std::optional<int> Wait(std::chrono::seconds limit) {
    auto st = tabfill::testing::ChildExit(pid_, limit);
    if (!st) return std::nullopt;
    exited_ = true;
    return WIFEXITED(*st) ? std::optional<int>(WEXITSTATUS(*st)) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A file that does not exist yet reads as an empty string, which lets callers poll for it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, since the position would then never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

TEST(ScaleOut, ThreeWorkersShareJobsAndAStoppedOneLosesNone) {
  // The process id in the directory and project names keeps runs on the same machine and stack
  // apart.
  const std::string dir = BinaryDir() + "/scale-out-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string project = "scale_" + std::to_string(getpid());
  constexpr int kJobs = 3000;

  // a gateway and an API of this test's own (the lock time-out is changed below)
  std::string ports_file = dir + "/gateway.ports";
  Child gateway({BinaryDir() + "/tests/standins/gateway/gateway_standin", "--ports-file", ports_file},
                dir + "/gateway.log");
  std::string grpc_port, http_port;
  Eventually(
      [&] {
        std::istringstream in(ReadFile(ports_file));
        for (std::string line; std::getline(in, line);) {
          // Both prefixes are 10 characters long, so substr(10) is the port: "GRPC_PORT=5001"
          // gives "5001".
          if (line.rfind("GRPC_PORT=", 0) == 0) grpc_port = line.substr(10);
          if (line.rfind("HTTP_PORT=", 0) == 0) http_port = line.substr(10);
        }
        return !http_port.empty();
      },
      std::chrono::seconds(5));
  ASSERT_FALSE(http_port.empty()) << ReadFile(dir + "/gateway.log");
  httplib::Client control("127.0.0.1:" + http_port);
  control.set_read_timeout(30, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = control.Get("/health");
        return r && r->status == 200;
      },
      std::chrono::seconds(5)));
  // jobs left behind by the stopped worker come back after 3 seconds
  ASSERT_TRUE(control.Put("/settings", R"({"type": "tabfillTableRecord", "lockTimeoutMs": 3000})", "application/json"));

  auto api_process = tabfill::testing::apistandin::Process::Start({"--record-limit", "100"});
  ASSERT_TRUE(api_process.has_value()) << api_process.error().Message();
  tabfill::testing::apistandin::Control api((*api_process)->Addr());
  ASSERT_TRUE(api.AddToken("Bearer scale-token"));

  service::config::Redis rc;
  rc.Addrs = std::vector<std::string>{RequireStackValue("REDIS_ADDR")};
  auto redis = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(redis.has_value()) << redis.error().Message();
  // One limit of 10 seconds covers both writes below.
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(10));
  // The token is the one registered with the API above, filed under the project that the jobs name
  // in "#project".
  ASSERT_TRUE(redis->client->HSet(
      ctx, "authToken",
      {service::redisdb::Value(project),
       service::redisdb::Value(R"({"tokenType":"Bearer","accessToken":"scale-token","expiresAt":4102444800})")}));
  // a worksheet without columns, already in the definition cache
  ASSERT_TRUE(redis->client->HSet(ctx, project + "/table",
                                  {service::redisdb::Value("w1"), service::redisdb::Value(R"({"name":"jobs"})")}));
  redis->release();

  std::string mqtt = RequireStackValue("MQTT_ADDR");
  Document config = {
      {"Log", {{"Level", 2}, {"Output", "stderr"}}},
      {"Mongo", {{"Addr", RequireStackValue("MONGO_URI")}}},
      {"Redis", {{"Addrs", {RequireStackValue("REDIS_ADDR")}}}},
      {"MQTT", {{"Host", "127.0.0.1"}, {"Port", std::stoi(mqtt.substr(mqtt.find(':') + 1))}}},
      {"API", {{"Host", (*api_process)->Addr()}, {"Timeout", 10}}},
      {"Zeebe", {{"GatewayAddress", "127.0.0.1:" + grpc_port}, {"UsePlaintextConnection", true}}},
  };
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // worker reads it.
  std::ofstream(dir + "/tabfill.json") << config.dump(1);

  // Held by pointer because a copied Child would kill the process when one of the copies is
  // destroyed.
  std::vector<std::unique_ptr<Child>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_unique<Child>(
        std::vector<std::string>{BinaryDir() + "/cmd/tabfill/tabfill", "-c", dir + "/tabfill.json"},
        dir + "/worker" + std::to_string(i) + ".log"));
  }

  // A failed request gives an empty object, so the counters read as 0 and the polls below simply
  // try again.
  auto stats = [&] {
    auto r = control.Get("/stats?type=tabfillTableRecord");
    return r && r->status == 200 ? Document::parse(r->body) : Document::object();
  };
  // every worker has its long poll held by the gateway before the jobs arrive (a worker asks again
  // only when its poll ends, after the gateway's request time-out)
  ASSERT_TRUE(Eventually([&] { return stats().value("activateRequests", 0) >= 3; }, std::chrono::seconds(20)))
      << stats().dump();

  Document settings = {{"table", {{"id", "w1"}, {"name", "jobs"}}}, {"data", {{"n", "${n}"}}}};
  // The settings travel as JSON text inside the customHeaders JSON text, hence the two dumps.
  Document job = {{"type", "tabfillTableRecord"},
                  {"elementId", "rec"},
                  {"retries", 3},
                  {"customHeaders", Document{{"config", settings.dump()}}.dump()},
                  {"variables", Document{{"#project", project}, {"n", 1}}.dump()},
                  {"count", kJobs}};
  auto created = control.Post("/jobs", job.dump(), "application/json");
  ASSERT_TRUE(created && created->status == 200);

  // stop one worker once a third of the jobs are done
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Both waits for completions draw on the same 120 seconds: if the first third and the stop take
  // 22 seconds, the last wait has 98 left.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // 3000 / 3 = 1000 completions, so the stop falls while there is still work to hand over.
  ASSERT_TRUE(Eventually([&] { return stats().value("completed", 0) >= kJobs / 3; }, left())) << stats().dump();
  workers[0]->Signal(SIGTERM);
  auto stopped = workers[0]->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, 0);

  // The result is not checked here; the expectations below report a shortfall together with the
  // counters, all taken from one snapshot.
  Eventually([&] { return stats().value("completed", 0) >= kJobs; }, left());
  Document s = stats();
  EXPECT_EQ(s.value("completed", 0), kJobs) << s.dump();
  EXPECT_EQ(s.value("completeAttempts", 0), kJobs) << "a job was completed more than once: " << s.dump();
  EXPECT_EQ(s.value("incident", 0), 0) << s.dump();

  // Both are signalled before either is waited for, so that they shut down side by side.
  for (int i = 1; i < 3; ++i) workers[i]->Signal(SIGTERM);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(workers[i]->Wait(std::chrono::seconds(30)), std::optional<int>(0));

  // The logs are counted only now that the three workers have exited and can write no more. Counts
  // of 900, 1000 and 1100 would pass; a job logged by two workers would make the sum 3001.
  size_t handled = 0;
  for (int i = 0; i < 3; ++i) {
    size_t n = Count(ReadFile(dir + "/worker" + std::to_string(i) + ".log"), "job: key: ");
    EXPECT_GT(n, 0u) << "worker " << i << " handled no job";
    handled += n;
  }
  // every handled job was completed (none handled twice): the stopped worker left only unstarted jobs
  EXPECT_EQ(handled, static_cast<size_t>(kJobs));
  // After a failure the directory stays, with the logs of the gateway and the workers.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
