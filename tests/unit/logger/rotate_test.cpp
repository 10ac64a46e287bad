// Rotation rules of the log file writer, driven by an injected clock.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "service/init/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace logger = service::logger;
using Clock = std::chrono::system_clock;
using namespace std::chrono;

namespace {

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "IST-5:30", 1);  // a fixed local zone half an hour off whole UTC hours
    ::tzset();
    dir_ = tabfill::testing::FreshTestDir("tabfill-rotate");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("TZ");
    ::tzset();
  }

  // The instant at the given local wall time (the zone is UTC+5:30).
  static Clock::time_point Local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    sys_days day = year{y} / month{mo} / std::chrono::day{d};
    return Clock::time_point(day) + hours(h) + minutes(mi) + seconds(s) - hours(5) - minutes(30);
  }

  std::shared_ptr<logger::RotateWriter> Make(service::config::Log c, bool async = false) {
    auto w = logger::NewRotateWriter(
        c, [this] { return now_; }, [this](std::string_view t) { reports_.emplace_back(t); }, async);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : nullptr;
  }
  std::set<std::string> Files(const fs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void SetMTime(const fs::path& p, Clock::time_point t) {
    std::ofstream(p) << "old\n";
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  fs::path dir_;
  Clock::time_point now_;
  std::vector<std::string> reports_;
};

TEST_F(RotateTest, HourlyFilesLinkAndCleanupByAge) {
  service::config::Log c;
  c.OutputFile = (dir_ / "logs/svc.log").string();  // the folder does not exist yet
  c.RotationTime = 60;
  now_ = Local(2026, 3, 10, 10, 45, 30);
  auto w = Make(c);
  w->Write("a\n");
  fs::path logs = dir_ / "logs";
  EXPECT_EQ(Files(logs), (std::set<std::string>{"svc.log", "svc.log.202603101000"}));
  EXPECT_EQ(fs::read_symlink(logs / "svc.log"), "svc.log.202603101000");
  EXPECT_EQ(Read(logs / "svc.log"), "a\n");
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(::umask(022)));

  // Old files: one past the default age of 7 days, one within it, one not matching the pattern.
  SetMTime(logs / "svc.log.202603010000", now_ - hours(24 * 8));
  SetMTime(logs / "svc.log.202603050000", now_ - hours(24 * 6));
  SetMTime(logs / "other.txt", now_ - hours(24 * 30));

  now_ = Local(2026, 3, 10, 10, 59, 59);
  w->Write("b\n");  // same hour
  now_ = Local(2026, 3, 10, 11, 0, 0);
  w->Write("c\n");
  w->WaitCleanup();
  EXPECT_EQ(Files(logs), (std::set<std::string>{"svc.log", "svc.log.202603101000", "svc.log.202603101100",
                                                "svc.log.202603050000", "other.txt"}));
  EXPECT_EQ(Read(logs / "svc.log.202603101000"), "a\nb\n");
  EXPECT_EQ(Read(logs / "svc.log"), "c\n");
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST_F(RotateTest, PeriodsAreCutOnTheLocalWallClockFromYearOne) {
  struct Case {
    int64_t minutes;
    Clock::time_point at;
    std::string suffix;
  } cases[] = {
      {0, Local(2026, 3, 10, 10, 45, 59), "202603101045"},   // not cut: a new name every minute
      {60, Local(2026, 3, 10, 10, 45), "202603101000"},      // on the local hour, not the UTC one
      {1440, Local(2026, 3, 10, 3, 0), "202603100000"},      // local midnight (UTC is still the 9th)
      {90, Local(2026, 3, 10, 1, 40), "202603100130"},       // 90-minute periods from midnight
      {10080, Local(2026, 3, 12, 18, 0), "202603090000"},    // weeks start on Monday like year 1
      {-5, Local(2026, 3, 10, 10, 45, 10), "202603101045"},  // negative counts as 0
  };
  for (const auto& k : cases) {
    service::config::Log c;
    c.OutputFile = (dir_ / "p.log").string();
    c.RotationTime = k.minutes;
    auto w = Make(c);
    EXPECT_EQ(w->FileNameAt(k.at), c.OutputFile + "." + k.suffix) << k.minutes;
  }
  // With no cut, the minute changes the file.
  service::config::Log c;
  c.OutputFile = (dir_ / "m.log").string();
  now_ = Local(2026, 3, 10, 10, 45, 1);
  auto w = Make(c);
  w->Write("1\n");
  now_ = Local(2026, 3, 10, 10, 46, 0);
  w->Write("2\n");
  EXPECT_EQ(Read(dir_ / "m.log.202603101045"), "1\n");
  EXPECT_EQ(Read(dir_ / "m.log.202603101046"), "2\n");
}

TEST_F(RotateTest, SizeRuleMakesGenerationsWithinAPeriod) {
  service::config::Log c;
  c.OutputFile = (dir_ / "s.log").string();
  c.RotationTime = 1440;
  c.RotationSize = 10;
  now_ = Local(2026, 3, 10, 9, 0);
  std::string base = c.OutputFile + ".202603100000";
  std::ofstream(base) << "12345678";  // an existing file is appended to
  auto w = Make(c);
  w->Write("ab\n");                  // 8 bytes before: below the size, 11 after
  w->Write("cd\n");                  // size reached: .1
  w->Write("0123456789\n");          // .1 reaches the size
  std::ofstream(base + ".2") << "";  // .2 exists already: skipped
  w->Write("ef\n");                  // .3
  EXPECT_EQ(Read(base), "12345678ab\n");
  EXPECT_EQ(Read(base + ".1"), "cd\n0123456789\n");
  EXPECT_EQ(Read(base + ".2"), "");
  EXPECT_EQ(Read(base + ".3"), "ef\n");
  EXPECT_EQ(fs::read_symlink(c.OutputFile), "s.log.202603100000.3");
  // A new period starts again at the plain name.
  now_ = Local(2026, 3, 11, 0, 0);
  w->Write("gh\n");
  EXPECT_EQ(Read(c.OutputFile + ".202603110000"), "gh\n");
  EXPECT_EQ(w->CurrentFileName(), c.OutputFile + ".202603110000");
}

TEST_F(RotateTest, CountKeepsTheNewestByName) {
  service::config::Log c;
  c.OutputFile = (dir_ / "c.log").string();
  c.RotationTime = 1;
  c.RotationCount = 3;
  // A very old file is kept while the count allows it: age plays no part with a count.
  SetMTime(dir_ / "c.log.202001010000", Local(2020, 1, 1, 0, 0));
  auto w = Make(c);
  for (int m = 0; m < 2; ++m) {
    now_ = Local(2026, 3, 10, 10, m);
    w->Write("x\n");
    w->WaitCleanup();
  }
  EXPECT_EQ(Files(dir_).size(), 4u);  // three files and the link
  for (int m = 2; m < 5; ++m) {
    now_ = Local(2026, 3, 10, 10, m);
    w->Write("x\n");
    w->WaitCleanup();
  }
  EXPECT_EQ(Files(dir_),
            (std::set<std::string>{"c.log", "c.log.202603101002", "c.log.202603101003", "c.log.202603101004"}));
}

// Generations past the ninth sort as numbers, and the file in use is never deleted: after every
// switch it exists and the link leads to it.
TEST_F(RotateTest, CountCleanupKeepsTheFileInUseOverManyGenerations) {
  service::config::Log c;
  c.OutputFile = (dir_ / "g.log").string();
  c.RotationTime = 1440;
  c.RotationSize = 4;
  c.RotationCount = 3;
  now_ = Local(2026, 3, 10, 9, 0);
  auto w = Make(c);
  std::string base = c.OutputFile + ".202603100000";
  for (int gen = 0; gen < 12; ++gen) {
    std::string line = fmt::format("{:03}\n", gen);  // 4 bytes: each line fills a file
    w->Write(line);
    w->WaitCleanup();
    std::string want = gen == 0 ? base : base + "." + std::to_string(gen);
    ASSERT_EQ(w->CurrentFileName(), want);
    ASSERT_TRUE(fs::exists(want)) << gen;
    ASSERT_EQ(fs::canonical(c.OutputFile), fs::canonical(want)) << gen;
    EXPECT_EQ(Read(c.OutputFile), line) << gen;
  }
  EXPECT_EQ(Files(dir_),
            (std::set<std::string>{"g.log", "g.log.202603100000.9", "g.log.202603100000.10", "g.log.202603100000.11"}));
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

// A restart reopens the period's file, last written before the restart: an age shorter than the
// period must not delete it.
TEST_F(RotateTest, AgeCleanupNeverDeletesTheReopenedFile) {
  service::config::Log c;
  c.OutputFile = (dir_ / "r.log").string();
  c.RotationTime = 1440;
  c.MaxAge = 60;
  now_ = Local(2026, 3, 10, 15, 0);
  std::string current = c.OutputFile + ".202603100000";
  SetMTime(current, now_ - hours(3));                          // written before the restart
  SetMTime(c.OutputFile + ".202603090000", now_ - hours(20));  // an older period: deleted
  auto w = Make(c);
  w->Write("after restart\n");
  w->WaitCleanup();
  EXPECT_EQ(Files(dir_), (std::set<std::string>{"r.log", "r.log.202603100000"}));
  EXPECT_EQ(Read(c.OutputFile), "old\nafter restart\n");
}

// Spans the clock arithmetic cannot hold are refused when the writer is made; the largest accepted
// values work, and sizes and counts take their whole range.
TEST_F(RotateTest, OutOfRangeSpansAreRefusedAtStart) {
  struct Case {
    int64_t max_age, rotation_time, rotation_size;
    uint64_t count;
    const char* error;  // nullptr: accepted
    bool old_file_kept;
  } cases[] = {
      {2147483647, 60, 0, 0, "options MaxAge must be at most 52596000 minutes (100 years), got 2147483647", false},
      {0, int64_t{1} << 62, 0, 0,
       "options RotationTime must be at most 52596000 minutes (100 years), got 4611686018427387904", false},
      {INT64_MAX, INT64_MAX, 0, 0, "options MaxAge must be at most", false},
      {52596000, 52596000, 0, 0, nullptr, true},
      {0, 60, INT64_MAX, UINT64_MAX, nullptr, true},
      {INT64_MIN, INT64_MIN, INT64_MIN, 0, nullptr, false},  // negative counts as 0: the 7-day default
  };
  int n = 0;
  for (const auto& k : cases) {
    service::config::Log c;
    c.OutputFile = (dir_ / fmt::format("o{}/x.log", n++)).string();
    c.MaxAge = k.max_age;
    c.RotationTime = k.rotation_time;
    c.RotationSize = k.rotation_size;
    c.RotationCount = k.count;
    auto made = logger::NewRotateWriter(c, [this] { return now_; }, {});
    if (k.error != nullptr) {
      ASSERT_FALSE(made) << k.max_age << " " << k.rotation_time;
      EXPECT_THAT(made.error().Message(), ::testing::StartsWith(k.error));
      // Start-up sees the same refusal.
      c.Output = "file";
      auto setup = logger::NewLogger(c);
      ASSERT_FALSE(setup);
      EXPECT_THAT(setup.error().Message(), ::testing::StartsWith(k.error));
      continue;
    }
    ASSERT_TRUE(made) << made.error().Message();
    auto dir = fs::path(c.OutputFile).parent_path();
    fs::create_directories(dir);
    // A file of 2020 stays within a 100-year age or an endless count; the file in use always stays.
    now_ = Local(2026, 3, 10, 9, 0);
    SetMTime(dir / "x.log.202001010000", Local(2020, 1, 1, 0, 0));
    (*made)->Write("kept\n");
    now_ = Local(2026, 3, 11, 9, 0);
    (*made)->Write("later\n");
    (*made)->WaitCleanup();
    EXPECT_EQ(fs::exists(dir / "x.log.202001010000"), k.old_file_kept) << k.max_age;
    EXPECT_EQ(Read(c.OutputFile).substr(Read(c.OutputFile).size() - 6), "later\n") << k.max_age;
  }
}

TEST_F(RotateTest, FailuresAreReportedNotReturned) {
  service::config::Log c;
  c.OutputFile = (dir_ / "l.log").string();
  c.RotationTime = 60;
  now_ = Local(2026, 3, 10, 10, 0);
  // A lock file left behind: the switch steps are skipped, the file is still written.
  std::ofstream(c.OutputFile + ".202603101000_lock") << "";
  auto w = Make(c);
  w->Write("kept\n");
  EXPECT_EQ(Read(c.OutputFile + ".202603101000"), "kept\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(c.OutputFile)));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], ::testing::StartsWith("failed to rotate: failed to create lock file "));

  // A file that cannot be opened: the entry is lost and reported; the writer keeps working.
  reports_.clear();
  std::ofstream(dir_ / "blocker") << "";
  service::config::Log bad;
  bad.OutputFile = (dir_ / "blocker/x.log").string();
  auto wb = Make(bad);
  wb->Write("lost\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0], ::testing::StartsWith("Failed to write to log, failed to open file "));
  auto status = wb->WriteChecked("lost\n");
  EXPECT_FALSE(status);
}

// A disk without room, stood in for by the file size limit (a write past it fails with EFBIG): the
// lines are dropped, the failure is said once, and when there is room again writing resumes and the
// loss is said with its count.
TEST_F(RotateTest, WithoutRoomLinesAreDroppedCountedAndSaidOnce) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    reports_.clear();
    service::config::Log c;
    c.OutputFile = (dir_ / (async ? "a.log" : "s.log")).string();
    c.RotationTime = 60;
    now_ = Local(2026, 3, 10, 10, 0);
    auto w = Make(c, async);
    ASSERT_TRUE(w);
    w->Write("first\n");
    w->Flush();
    const std::string file = w->CurrentFileName();
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit full = old;
    full.rlim_cur = fs::file_size(file);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 5; ++i) {
      w->Write("dropped\n");
      w->Flush();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::signal(SIGXFSZ, previous);
    w->Write("after\n");
    w->Flush();
    EXPECT_EQ(Read(file), "first\nafter\n");
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_THAT(reports_[0], ::testing::StartsWith("Failed to write to log, write "));
    EXPECT_THAT(reports_[0], ::testing::EndsWith("; lines are dropped and counted until a write succeeds"));
    EXPECT_EQ(reports_[1], "Writing to log resumed; 5 lines (40 bytes) were dropped meanwhile");
  }
}

// The writer thread keeps the rules of the synchronous writer: the period of each line is the time it
// was handed over, and the size rule is checked before every line.
TEST_F(RotateTest, AsyncWriterKeepsEveryLineAndTheRules) {
  service::config::Log c;
  c.OutputFile = (dir_ / "a.log").string();
  c.RotationTime = 60;
  c.RotationSize = 100;
  now_ = Local(2026, 3, 10, 10, 0);
  auto w = Make(c, true);
  ASSERT_TRUE(w);
  std::string first, second;
  for (int i = 0; i < 40; ++i) {
    std::string line = fmt::format("line {:04} {}\n", i, std::string(18, 'x'));  // 29 bytes
    if (i == 25) now_ = Local(2026, 3, 10, 11, 0);
    (i < 25 ? first : second) += line;
    w->Write(line);
  }
  w->Flush();
  auto joined = [&](const std::string& base) {
    std::string all = Read(base);
    EXPECT_GE(all.size(), 100u);
    EXPECT_LT(all.size(), 129u);
    for (int g = 1; fs::exists(base + "." + std::to_string(g)); ++g) {
      std::string part = Read(base + "." + std::to_string(g));
      if (fs::exists(base + "." + std::to_string(g + 1))) {
        EXPECT_GE(part.size(), 100u);
        EXPECT_LT(part.size(), 129u);
      }
      all += part;
    }
    return all;
  };
  EXPECT_EQ(joined(c.OutputFile + ".202603101000"), first);
  EXPECT_EQ(joined(c.OutputFile + ".202603101100"), second);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RotateTest, LoggerWritesThroughTheFileDestination) {
  service::config::Log c;
  c.Level = 4;
  c.Output = "file";
  c.OutputFile = (dir_ / "svc.log").string();
  c.RotationTime = 60;
  ASSERT_TRUE(logger::NewLogger(c));
  logger::WithContext().Infof("to the file");
  logger::Debugf("filtered");
  logger::Flush();
  logger::SetOutput(logger::StderrSink());
  std::string text = Read(dir_ / "svc.log");
  EXPECT_THAT(text, ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=\"to the file\" version=[^ ]*\n"));
}

}  // namespace
