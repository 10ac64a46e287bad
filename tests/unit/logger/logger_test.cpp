// Line forms, fields and levels of the process-wide logger.
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "service/init/logger/logger.h"

namespace logger = service::logger;
using ::testing::MatchesRegex;

namespace {

// Keeps each written line for the test to inspect. mu guards lines, because several threads may
// log at once.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // Hands over the lines and empties the buffer under one lock, so each Take() returns just what
    // was written since the previous one.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Logger settings belong to the whole process, so SetUp sets a known state before each test and
// TearDown resets output, level and format for whatever runs next.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    logger::SetOutput(sink_);
    logger::SetLevel(4);
    logger::SetFormatter("text");
    logger::SetVersion("v3.0.24");
  }
  void TearDown() override {
    logger::SetOutput(logger::StderrSink());
    logger::SetLevel(4);
    logger::SetFormatter("text");
  }
  std::shared_ptr<CaptureSink> sink_;
};

// time="YYYY-MM-DDThh:mm:ss+hh:mm" (or Z)
const std::string kTime =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")re";

TEST_F(LoggerTest, TextLineOfAContextBoundEntry) {
  auto ctx = logger::NewTagContext(service::Context::Background(), "__main__");
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.24", 42);
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              MatchesRegex(kTime + " level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.24，进程号：42\" "
                                   "tag=__main__ version=v3.0.24\n"));
}

// A value stays bare while it holds letters, digits and marks such as - _ . / @ ^ +. A space, =,
// quote, control character or non-ASCII text puts it in quotes; inside them quotes, backslashes
// and control characters are escaped, while 中文 stays readable.
TEST_F(LoggerTest, TextQuotingRule) {
  struct Case {
    std::string msg, written;
  } cases[] = {
      {"plain-text_1.2/a@b^c+d", "plain-text_1.2/a@b^c+d"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"中文", "\"中文\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nnext\ttab\x01", R"("line\nnext\ttab\x01")"},
  };
  for (const auto& c : cases) {
    logger::Errorf("{}", c.msg);
    auto lines = sink_->Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex(kTime + " level=error msg=.*\n")) << c.msg;
    // The 5 skips " msg=". These entries carry no fields after msg, so the rest of the line is the
    // written value and its newline.
    EXPECT_EQ(lines[0].substr(lines[0].find(" msg=") + 5), c.written + "\n");
  }
  // An empty message leaves msg out; a plain entry has no fields.
  logger::Errorf("");
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(kTime + " level=error\n"));
}

// The fields are added as user_id, trace_id, tag, stack but come out sorted by name. Each call
// returns the extended context, which is why ctx is reassigned.
TEST_F(LoggerTest, ContextFieldsInNameOrder) {
  auto ctx = service::Context::Background();
  ctx = logger::NewUserIDContext(ctx, "u 1");
  ctx = logger::NewTraceIDContext(ctx, "t1");
  ctx = logger::NewTagContext(ctx, "job");
  ctx = logger::NewStackContext(ctx, service::errors::Error("boom"));
  logger::WithContext(ctx).Warnf("x");
  // No tag and an empty version: version is still written.
  logger::SetVersion("");
  logger::WithContext(service::Context::Background()).Infof("y");
  // Lines are formatted when logged, so restoring the version before Take() does not change the
  // captured text.
  logger::SetVersion("v3.0.24");
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(kTime + " level=warning msg=x stack=boom tag=job trace_id=t1 "
                                             "user_id=\"u 1\" version=v3.0.24\n"));
  EXPECT_THAT(lines[1], MatchesRegex(kTime + " level=info msg=y version=\n"));
}

TEST_F(LoggerTest, JsonLine) {
  logger::SetFormatter("json");
  auto ctx = logger::NewTagContext(service::Context::Background(), "__main__");
  logger::WithContext(ctx).Errorf("a<b> & \"c\" 中");
  logger::Debugf("hidden at info");
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 1u);
  // Members by name, the codec's escaping; the time is checked by pattern.
  std::string line = lines[0];
  // The time varies from run to run, so its value is checked against a pattern and then replaced
  // by T, which lets the whole line be compared exactly. The 8 is the length of "time":" before
  // the value.
  auto t = line.find("\"time\":\"");
  ASSERT_NE(t, std::string::npos);
  auto t_end = line.find('"', t + 8);
  EXPECT_THAT(line.substr(t + 8, t_end - t - 8),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
  line.replace(t + 8, t_end - t - 8, "T");
  EXPECT_EQ(
      line,
      R"({"level":"error","msg":"a\u003cb\u003e \u0026 \"c\" 中","tag":"__main__","time":"T","version":"v3.0.24"})"
      "\n");
  // Only "json" selects the JSON form.
  logger::SetFormatter("JSON");
  logger::Errorf("t");
  lines = sink_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(kTime + " level=error msg=t\n"));
}

TEST_F(LoggerTest, LevelsByNumber) {
  // The position of a name is its level number. A name not in the list gives 7, above every
  // configured level, so the check below fails for it.
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int configured = 0; configured <= 6; ++configured) {
    logger::SetLevel(configured);
    auto e = logger::WithContext();
    // Fatalf (level 1) is left out because it ends the process even when filtered, so want skips 1
    // too. With level 4, the numbers 0, 2, 3 and 4 count, giving four lines.
    e.Panicf("p");
    e.Errorf("e");
    e.Warnf("w");
    e.Infof("i");
    e.Debugf("d");
    e.Tracef("t");
    auto lines = sink_->Take();
    size_t want = 0;
    for (int l : {0, 2, 3, 4, 5, 6})
      if (l <= configured) ++want;
    ASSERT_EQ(lines.size(), want) << configured;
    for (const auto& line : lines) {
      auto p = line.find("level=") + 6;
      std::string name = line.substr(p, line.find(' ', p) - p);
      int num = static_cast<int>(std::find(std::begin(names), std::end(names), name) - std::begin(names));
      EXPECT_LE(num, configured) << line;
    }
  }
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logger::WithContext().Infof("thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  for (auto& t : ts) t.join();
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 2000u);
  // The pattern must match a whole line, so mixed or cut lines fail; the order between threads is
  // not checked.
  for (const auto& l : lines)
    EXPECT_THAT(l, MatchesRegex(kTime + " level=info msg=\"thread [0-3] line [0-9]+ x+\" version=v3.0.24\n"));
}

using LoggerDeathTest = LoggerTest;

// EXPECT_EXIT runs its block in a child process, so settings changed there do not reach this one,
// and it matches the child's stderr, hence the stderr sink. At level 0 the fatal line is filtered
// and stderr must stay empty; the second block keeps level 4 from SetUp and must write the line.
TEST_F(LoggerDeathTest, FatalEndsWithStatusOneEvenWhenFiltered) {
  EXPECT_EXIT(
      {
        logger::SetOutput(logger::StderrSink());
        logger::SetLevel(0);
        logger::Fatalf("gone {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        logger::SetOutput(logger::StderrSink());
        logger::WithContext().Fatalf("gone {}", 2);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"gone 2\" version=v3.0.24");
}

TEST_F(LoggerTest, NewLoggerSettings) {
  service::config::Log c;
  c.Level = 5;
  c.Format = "json";
  c.Output = "stdout";
  ASSERT_TRUE(logger::NewLogger(c));
  EXPECT_EQ(logger::GetLevel(), 5);
  EXPECT_TRUE(logger::IsJSON());
  EXPECT_EQ(logger::GetOutput(), logger::StdoutSink());

  // "file" without a file name, or an unknown output: the destination stays.
  logger::SetOutput(sink_);
  for (const char* out : {"file", "syslog", ""}) {
    c.Output = out;
    // The format is applied even when the destination stays; it was json before the first round.
    c.Format = "text";
    auto r = logger::NewLogger(c);
    ASSERT_TRUE(r) << out;
    (*r)();  // the release action does nothing
    EXPECT_EQ(logger::GetOutput(), sink_) << out;
    EXPECT_FALSE(logger::IsJSON());
  }
  c.Output = "stderr";
  ASSERT_TRUE(logger::NewLogger(c));
  EXPECT_EQ(logger::GetOutput(), logger::StderrSink());
}

TEST_F(LoggerTest, NewLoggerErrors) {
  service::config::Log c;
  c.Level = 2;
  c.Output = "file";
  c.OutputFile = "/nonexistent-dir-for-test/svc.log";
  c.MaxAge = 10;
  c.RotationCount = 3;
  auto r = logger::NewLogger(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(logger::GetLevel(), 2);       // level is set before the writer is made
  EXPECT_EQ(logger::GetOutput(), sink_);  // destination unchanged

  // Clearing MaxAge removes the conflict, so the call gets as far as the pattern check, which
  // refuses %Q.
  c.MaxAge = 0;
  c.OutputFile = "logs/svc-%Q.log";
  r = logger::NewLogger(c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("invalid strftime pattern"));
  // %% and date fields are fine.
  c.OutputFile = "/tmp/x-%%-%Y";
  auto w = logger::NewRotateWriter(c);
  ASSERT_TRUE(w);
  // %% becomes a plain % and %Y becomes *. The five stars after the dot stand for the year, month,
  // day, hour and minute of a suffix such as .202603101000.
  EXPECT_EQ((*w)->GlobPattern(), "/tmp/x-%-*.*****");
}

}  // namespace
