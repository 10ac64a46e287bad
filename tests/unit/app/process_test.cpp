// The built programs run as separate processes: the command line of tabfill, and start-up, signals and
// shutdown through a runner with stand-in client steps.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/tabfill/version.h"
#include "tests/support/process.h"
#include "tests/support/stack_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tabfill::testing::Process;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

const std::string kHelp =
    "NAME:\n"
    "   tabfill - 新增工作表记录服务\n"
    "\n"
    "USAGE:\n"
    "   tabfill [options] [help]\n"
    "\n"
    "VERSION:\n"
    "   " +
    std::string(tabfill::kVersion) +
    "\n"
    "\n"
    "OPTIONS:\n"
    "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
    "   --check                 check the file and reach what it names, then exit (0: all reachable)\n"
    "   --help, -h              show help\n"
    "   --version, -v           print the version\n";

const std::string kTime =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")re";

// One log line of the root context at the level with the message (quoted as the text form does).
std::string RootLine(const std::string& level, const std::string& quoted_msg) {
  return kTime + " level=" + level + " msg=" + quoted_msg + " tag=__main__ version=v3\\.0\\.24\n";
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tabfill::testing::FreshTestDir("tabfill-app"); }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Tabfill() { return tabfill::testing::BinaryDir() + "/cmd/tabfill/tabfill"; }
  static std::string Runner() { return tabfill::testing::BinaryDir() + "/tests/unit/app/app_runner"; }
  std::string WriteConfig(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ProcessTest, HelpAndVersion) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}, {"-help=true"}, {"-c", "x.json", "help"}}) {
    args.insert(args.begin(), Tabfill());
    Process p(args);
    EXPECT_EQ(p.Wait(), 0) << args[1];
    EXPECT_EQ(p.out(), kHelp) << args[1];
    EXPECT_EQ(p.err(), "") << args[1];
    // Nothing is left in shared memory for a later process with the same id to trip over.
    EXPECT_FALSE(fs::exists("/dev/shm/mongoc-" + std::to_string(p.pid()))) << args[1];
  }
  for (const char* flag : {"-v", "--version", "-version"}) {
    Process p({Tabfill(), flag});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), std::string("tabfill version ") + tabfill::kVersion + "\n") << flag;
    EXPECT_EQ(p.err(), "");
  }
}

TEST_F(ProcessTest, MissingConfAndBadOptions) {
  {
    Process p({Tabfill()});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), kHelp);
    EXPECT_THAT(p.err(), MatchesRegex(RootLine("error", R"("Required flag \\"conf\\" not set")")));
  }
  {
    // A check that cannot run has not passed.
    Process p({Tabfill(), "--check"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), kHelp);
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--conf"}, "flag needs an argument: -conf"},
      {{"---c", "a"}, "bad flag syntax: ---c"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (auto c : cases) {
    c.args.insert(c.args.begin(), Tabfill());
    Process p(c.args);
    EXPECT_EQ(p.Wait(), 0) << c.error;
    EXPECT_EQ(p.out(), "Incorrect Usage. " + c.error + "\n\n" + kHelp);
    EXPECT_THAT(p.err(), HasSubstr("level=error msg=\"" +
                                   std::string(c.error.find('"') == std::string::npos
                                                   ? c.error
                                                   : "invalid boolean value \\\"maybe\\\" for -v: parse error") +
                                   "\" tag=__main__"));
  }
}

TEST_F(ProcessTest, ConfigFailuresEndWithStatusOne) {
  std::string missing = (dir_ / "absent" / "tabfill.json").string();
  std::string bad = WriteConfig("bad.json", "{\"Log\": ");
  std::string undecodable = WriteConfig("undecodable.yaml", "MQTT:\n  Port: abc\n");
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // regex of standard error
  } cases[] = {
      {{"-c", missing},
       date + "Fatal error config file: Config File \"tabfill\" Not Found in \"\\[" + (dir_ / "absent").string() +
           "\\]\"\n"},
      {{"--conf", missing}, date + "Fatal error config file: Config File \"tabfill\" Not Found in .*\n"},
      {{"-conf=" + missing}, date + "Fatal error config file: Config File \"tabfill\" Not Found in .*\n"},
      {{"-c", bad}, date + "Fatal error config file: While parsing config: .*\n"},
      {{"-c", undecodable},
       date + "unable to decode into struct: 1 error\\(s\\) decoding: cannot parse 'MQTT.Port' as int.*\n"},
      // The check loads the file as start-up does, and fails the same way before reaching anything.
      {{"-c", missing, "--check"}, date + "Fatal error config file: Config File \"tabfill\" Not Found in .*\n"},
      {{"--check", "-c", undecodable}, date + "unable to decode into struct: 1 error\\(s\\) decoding: .*\n"},
  };
  for (auto c : cases) {
    c.args.insert(c.args.begin(), Tabfill());
    Process p(c.args);
    EXPECT_EQ(p.Wait(), 1) << c.args[2];
    EXPECT_THAT(p.err(), MatchesRegex(c.want));
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(ProcessTest, LoggingSetupFailureIsLoggedAndEndsWithZero) {
  std::string conf = WriteConfig("t.json", R"({"RunMode": "", "Log": {"Level": 4, "Output": "file",
      "OutputFile": ")" + (dir_ / "svc.log").string() +
                                               R"(", "MaxAge": 5, "RotationCount": 2}})");
  Process p({Tabfill(), "-c", conf});
  EXPECT_EQ(p.Wait(), 0);
  // The start line (empty run mode), then the error; nothing else was built.
  std::string start =
      RootLine("info", "\"服务启动，运行模式：，版本号：v3\\.0\\.24，进程号：" + std::to_string(p.pid()) + "\"");
  EXPECT_THAT(p.err(),
              MatchesRegex(start + RootLine("error", "\"options MaxAge and RotationCount cannot be both set\"")));
  EXPECT_FALSE(fs::exists(dir_ / "svc.log"));
}

// Start-up, hang-up ignored, interrupt: release chain newest first, "服务退出", status 0.
TEST_F(ProcessTest, HangupIsIgnoredAndInterruptStops) {
  std::string conf = WriteConfig("r.yaml",
                                 "RunMode: debug\nPrintConfig: true\nRedis:\n  Password: hunter2\n"
                                 "Log:\n  Level: 4\n  Output: stderr\n");
  Process p({Runner(), conf});
  ASSERT_TRUE(p.WaitForStderr("worker opened\n")) << p.err();
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("接收到信号[hangup]")) << p.err();
  EXPECT_TRUE(p.Running());
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(
      p.err(),
      MatchesRegex(RootLine("info", "\"服务启动，运行模式：debug，版本号：v3\\.0\\.24，进程号：" +
                                        std::to_string(p.pid()) + "\"") +
                   "step mongo\nstep redis\nstep zeebe\nstep mq\nstep api\nworker opened\n" +
                   RootLine("info", "\"接收到信号\\[hangup\\]\"") + RootLine("info", "\"接收到信号\\[interrupt\\]\"") +
                   "release mq\nrelease zeebe\nrelease redis\nrelease mongo\n" + RootLine("info", "\"服务退出\"")));
  // The configuration was printed with the password masked.
  EXPECT_THAT(p.out(), HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(ProcessTest, TerminateAndQuitStopToo) {
  std::string conf = WriteConfig("q.json", R"({"Log": {"Level": 4}})");
  for (int sig : {SIGTERM, SIGQUIT}) {
    Process p({Runner(), conf});
    ASSERT_TRUE(p.WaitForStderr("worker opened\n"));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.err(), HasSubstr(sig == SIGTERM ? "接收到信号[terminated]" : "接收到信号[quit]"));
    EXPECT_THAT(p.err(), HasSubstr("release mongo\n"));
    EXPECT_THAT(p.err(),
                ::testing::EndsWith(std::string("msg=\"服务退出\" tag=__main__ version=") + tabfill::kVersion + "\n"));
  }
}

// A signal that arrives while clients are being built waits in the queue and is acted on right after
// the worker was opened.
TEST_F(ProcessTest, InterruptDuringStartupIsActedOnAfterStartup) {
  std::string conf = WriteConfig("s.json", R"({"Log": {"Level": 4}})");
  Process p({Runner(), conf, "slow"});
  ASSERT_TRUE(p.WaitForStderr("building\n"));
  p.Signal(SIGINT);
  std::ofstream(conf + ".go") << "";
  EXPECT_EQ(p.Wait(), 0);
  const std::string& err = p.err();
  auto opened = err.find("worker opened");
  auto got = err.find("接收到信号[interrupt]");
  ASSERT_NE(opened, std::string::npos) << err;
  ASSERT_NE(got, std::string::npos) << err;
  EXPECT_LT(opened, got);
  EXPECT_THAT(err.substr(got), HasSubstr("release mq\nrelease zeebe\nrelease redis\nrelease mongo\n"));
}

// While the queue's one entry is taken, further signals are dropped.
TEST_F(ProcessTest, SignalsBeyondTheQueuedOneAreDropped) {
  std::string conf = WriteConfig("d.json", R"({"Log": {"Level": 4}})");
  Process p({Runner(), conf, "slow"});
  ASSERT_TRUE(p.WaitForStderr("building\n"));
  p.Signal(SIGHUP);  // takes the entry
  // Two signals pending at once may be taken by different threads in either order: let the first land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGINT);  // dropped
  std::ofstream(conf + ".go") << "";
  ASSERT_TRUE(p.WaitForStderr("接收到信号[hangup]"));
  // The dropped interrupt never arrives: the service goes on until it is terminated.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), ::testing::Not(HasSubstr("接收到信号[interrupt]")));
  EXPECT_THAT(p.err(), HasSubstr("接收到信号[terminated]"));
}

TEST_F(ProcessTest, StartupErrorOfAStepIsLoggedWithStatusZero) {
  // The real binary cannot build its clients from a file naming no servers: the first step fails,
  // its error is logged, nothing is left running.
  std::string conf = WriteConfig("m.json", R"({"Log": {"Level": 4}, "Mongo": {"Addr": "not-a-uri"}})");
  Process p({Tabfill(), "-c", conf});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.err(), HasSubstr("level=error msg="));
  EXPECT_THAT(p.err(), HasSubstr(std::string("tag=__main__ version=") + tabfill::kVersion + "\n"));
}

}  // namespace
