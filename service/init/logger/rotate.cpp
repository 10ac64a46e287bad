/*
 * Writes log lines to files whose names come from a time pattern, and switches files when the name
 * changes or the size limit is reached. Write either calls WriteChunk directly under mu_ or queues
 * the line under qmu_ for WriterLoop, which later calls WriteChunk in batches. WriteChunk opens
 * files through OpenNext, and AfterOpen then moves the link and starts a thread that deletes old
 * files. mu_ guards the open file and the loss counters, qmu_ the queue, and no thread holds both
 * at once.
 */
#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "service/util/formatx/sprintf.h"
#include "service/util/thread/thread.h"

namespace service::logger {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The conversion letters New accepts. The modifiers E and O are not among them, so a field is one
// letter and FileNameAt can build its format from it.
constexpr std::string_view kFields = "AaBbCcDdeFHIjklMmnpRrSTtUuVvWwXxYyZz";

// NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) keeps the text of strerror per thread
std::string ErrnoText(int e) { return std::strerror(e); }

// Day zero for counting periods. It was a Monday in the calendar used here, so a period of 10080
// minutes (one week) starts on Mondays.
const std::chrono::sys_days& Year1() {
  using namespace std::chrono;
  static const sys_days kOrigin = year{1} / January / 1;
  return kOrigin;
}

// The local wall time of `t` cut to the start of its period, periods counted on the local wall clock
// from the start of year 1.
std::tm PeriodStart(Clock::time_point t, std::chrono::minutes period) {
  using namespace std::chrono;
  std::time_t tt = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  // Without a period the time stays uncut, so the pattern alone decides how often the name
  // changes: with %M as its finest field, once a minute.
  if (period.count() <= 0) return local;
  sys_days today = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                   day{static_cast<unsigned>(local.tm_mday)};
  int64_t wall =
      (today - Year1()).count() * 86400 + int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 + local.tm_sec;
  int64_t step = static_cast<int64_t>(period.count()) * 60;
  // With a 60 minute period, 14:37:25 loses 37 * 60 + 25 = 2245 seconds and becomes 14:00:00.
  wall -= wall % step;
  sys_days d = Year1() + days{wall / 86400};
  year_month_day ymd{d};
  std::tm out = local;  // keeps the zone of `t` for %z and %Z
  out.tm_year = static_cast<int>(ymd.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int64_t sec = wall % 86400;
  out.tm_hour = static_cast<int>(sec / 3600);
  out.tm_min = static_cast<int>(sec / 60 % 60);
  out.tm_sec = static_cast<int>(sec % 60);
  // The cut can land on an earlier day, so the weekday and the day of the year are worked out
  // again for fields such as %a and %j.
  out.tm_wday = static_cast<int>(weekday{d}.c_encoding());
  out.tm_yday = static_cast<int>((d - sys_days{ymd.year() / January / 1}).count());
  return out;
}

// An empty dir stands for the working directory and needs nothing. Whatever already exists at the
// path is accepted; if it is not a directory, the later open fails and reports it.
bool MakeDirs(const std::string& dir, std::string& err) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return true;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    err = fmt::format("failed to create directory {}: {}", dir, ec.message());
    return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "logs/a.log" gives "logs", "/a.log" gives "/", and a bare "a.log" gives an empty string.
std::string DirOf(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return "";
  return p == 0 ? "/" : path.substr(0, p);
}

}  // namespace

// Splits the pattern into segments and derives the glob from them. "logs/a.%H.log" becomes the
// literal "logs/a.", the field H and the literal ".log", with the glob "logs/a.*.log".
errors::Result<std::shared_ptr<RotateWriter>> RotateWriter::New(RotateOptions o) {
  std::shared_ptr<RotateWriter> w(new RotateWriter());
  // Compile the pattern: literal runs and fields.
  std::string lit;
  for (size_t i = 0; i < o.pattern.size(); ++i) {
    char c = o.pattern[i];
    if (c != '%') {
      lit += c;
      continue;
    }
    if (i + 1 >= o.pattern.size()) {
      return errors::Fail("invalid strftime pattern: stray % at the end of the pattern");
    }
    char f = o.pattern[++i];
    if (f == '%') {
      lit += '%';
      continue;
    }
    if (kFields.find(f) == std::string_view::npos) {
      return errors::Fail(
          formatx::Sprintf("invalid strftime pattern: unknown time format directive: %q", std::string("%") + f));
    }
    // These two stand for fixed characters, so they join the literal text and do not become "*" in
    // the glob.
    if (f == 'n' || f == 't') {
      lit += f == 'n' ? '\n' : '\t';
      continue;
    }
    // A moved-from string has an unspecified value, so it is cleared before it collects the next
    // run.
    if (!lit.empty()) w->segments_.push_back({false, std::move(lit)}), lit.clear();
    w->segments_.push_back({true, std::string(1, f)});
  }
  if (!lit.empty()) w->segments_.push_back({false, std::move(lit)});
  for (const auto& s : w->segments_) {
    if (s.field) {
      w->glob_ += '*';
      continue;
    }
    for (char c : s.text) {
      // Escaped so that literal text matches only itself in glob and fnmatch; otherwise a "*" in a
      // directory name could widen what gets deleted.
      if (c == '*' || c == '?' || c == '[' || c == '\\') w->glob_ += '\\';
      w->glob_ += c;
    }
  }

  // Negative settings count as 0 from here on, so a negative max_age together with a
  // rotation_count passes the check below.
  if (o.rotation_time.count() < 0) o.rotation_time = std::chrono::minutes(0);
  if (o.rotation_size < 0) o.rotation_size = 0;
  if (o.max_age.count() < 0) o.max_age = std::chrono::minutes(0);
  if (o.max_age.count() > 0 && o.rotation_count > 0) {
    return errors::Fail("options MaxAge and RotationCount cannot be both set");
  }
  // Longer spans would overflow the clock arithmetic of periods and ages.
  for (auto [name, value] : {std::pair{"MaxAge", o.max_age}, std::pair{"RotationTime", o.rotation_time}}) {
    if (value > kMaxRotationSpan) {
      return errors::Fail(fmt::format("options {} must be at most {} minutes (100 years), got {}", name,
                                      kMaxRotationSpan.count(), value.count()));
    }
  }
  w->max_age_ = o.max_age;
  // With a count alone, max_age_ stays 0 and is not used, because AfterOpen then selects by count.
  if (o.max_age.count() == 0 && o.rotation_count == 0) w->max_age_ = std::chrono::hours(24 * 7);
  if (!o.clock) o.clock = [] { return Clock::now(); };
  w->opt_ = std::move(o);
  return w;
}

// The writer thread is joined first: until it ends it may still open files, start cleanup_ and use
// fd_. WriterLoop returns only once the queue is empty, so lines already queued are still written
// out.
RotateWriter::~RotateWriter() {
  if (writer_.joinable()) {
    {
      // stop_ changes under qmu_, so the writer cannot test it, miss the change and then sleep
      // through the notification.
      std::lock_guard lk(qmu_);
      stop_ = true;
      sleeping_ = false;
    }
    q_ready_.notify_all();
    writer_.join();
  }
  if (cleanup_.joinable()) cleanup_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Runs with mu_ held by the caller, so a report function must not call a method that locks mu_,
// such as CurrentFileName; it would deadlock.
void RotateWriter::Report(std::string_view text) const {
  if (opt_.report) {
    opt_.report(text);
    return;
  }
  std::string line(text);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}

// Reads only the options and segments, which New sets before it hands out the writer, so no lock
// is needed.
std::string RotateWriter::FileNameAt(Clock::time_point t) const {
  std::tm tm = PeriodStart(t, opt_.rotation_time);
  std::string out;
  char buf[128];
  for (const auto& s : segments_) {
    if (!s.field) {
      out += s.text;
      continue;
    }
    char fmt[3] = {'%', s.text[0], 0};
    // A field may expand to nothing, as %p does in some locales; n is then 0 and nothing is
    // appended.
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    out.append(buf, n);
  }
  return out;
}

std::string RotateWriter::CurrentFileName() const {
  std::lock_guard lk(mu_);
  return cur_file_;
}

// Joins under mu_ because AfterOpen replaces cleanup_ under the same lock. The deletion thread
// takes no lock, so the join can finish, but file writes wait meanwhile.
void RotateWriter::WaitCleanup() {
  std::lock_guard lk(mu_);
  if (cleanup_.joinable()) cleanup_.join();
}

// Keeps the last name for a whole second, as no accepted field is finer than that. The cache is
// guarded by mu_ in direct mode and by qmu_ in asynchronous mode; the mode is fixed in New, so the
// two never mix.
const std::string& RotateWriter::BaseFor(Clock::time_point now) {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cached_sec_) {
    cached_base_ = FileNameAt(now);
    cached_sec_ = sec;
  }
  return cached_base_;
}

void RotateWriter::Write(std::string_view line) {
  if (!opt_.async) {
    std::lock_guard lk(mu_);
    Clock::time_point now = opt_.clock();
    size_t written = 0;
    auto s = WriteChunk(BaseFor(now), now, line, written);
    Account(line.substr(written), s);
    return;
  }
  std::unique_lock lk(qmu_);
  // The limit is tested before the line is added, so the queue can pass max_pending by one line,
  // and a line longer than the limit still gets in. max_pending must be above 0, or this wait
  // never ends.
  q_space_.wait(lk, [&] { return queued_bytes_ < opt_.max_pending; });
  // The thread starts with the first line, so a writer that is never used has none to stop.
  if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
  Clock::time_point now = opt_.clock();
  const std::string& base = BaseFor(now);
  // Only the last chunk is extended, which keeps the lines in order. A new name starts a new
  // chunk, so lines queued around a period change still reach the file of their own time.
  if (queue_.empty() || queue_.back().base != base) {
    queue_.push_back(Chunk{base, now, std::string()});
  } else {
    // The chunk carries the time of its latest line, which AfterOpen uses to judge the age of
    // files.
    queue_.back().now = now;
  }
  queue_.back().data.append(line);
  queued_bytes_ += line.size();
  // Clearing the flag here lets the following calls skip the notification until the writer goes to
  // sleep again.
  bool wake = sleeping_;  // one wake-up per batch
  sleeping_ = false;
  lk.unlock();
  if (wake) q_ready_.notify_one();
}

// Swaps the whole queue for an empty vector and writes it with qmu_ released, so callers can go on
// queueing during disk writes.
void RotateWriter::WriterLoop() {
  service::util::SetCurrentThreadName("tf-log-write");
  std::vector<Chunk> batch;
  std::unique_lock lk(qmu_);
  while (true) {
    if (!stop_ && queue_.empty()) {
      sleeping_ = true;
      q_ready_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      sleeping_ = false;
    }
    // stop_ alone does not end the loop; what is still queued goes out first.
    if (queue_.empty() && stop_) return;
    batch.swap(queue_);
    queued_bytes_ = 0;
    // Set before qmu_ is released; otherwise Flush could see an empty queue and return while this
    // batch is still unwritten.
    writing_ = true;
    lk.unlock();
    q_space_.notify_all();
    for (const auto& c : batch) {
      // Locked for each chunk, so CurrentFileName and WaitCleanup can get in between two chunks.
      std::lock_guard flk(mu_);
      size_t written = 0;
      auto s = WriteChunk(c.base, c.now, c.data, written);
      Account(std::string_view(c.data).substr(written), s);
    }
    batch.clear();
    lk.lock();
    writing_ = false;
    q_done_.notify_all();
  }
}

// Direct mode buffers nothing, so there is nothing to wait for. Otherwise this returns when the
// lines have been passed to write; it does not sync the disk.
void RotateWriter::Flush() {
  if (!opt_.async) return;
  std::unique_lock lk(qmu_);
  q_done_.wait(lk, [&] { return queue_.empty() && !writing_; });
}

// In asynchronous mode the result is Ok as soon as the line is queued, and a later failure goes to
// the report function. In direct mode the loss counters are left alone.
errors::Status RotateWriter::WriteChecked(std::string_view line) {
  if (opt_.async) {
    Write(line);
    return errors::Ok();
  }
  std::lock_guard lk(mu_);
  Clock::time_point now = opt_.clock();
  size_t written = 0;
  return WriteChunk(BaseFor(now), now, line, written);
}

void RotateWriter::Account(std::string_view unwritten, const errors::Status& status) {
  if (status) {
    if (!losing_) return;
    losing_ = false;
    Report(fmt::format("Writing to log resumed; {} lines ({} bytes) were dropped meanwhile", lost_lines_, lost_bytes_));
    lost_lines_ = 0;
    lost_bytes_ = 0;
    return;
  }
  const auto lines = std::count(unwritten.begin(), unwritten.end(), '\n');
  // A remainder of "b\nc\n" counts as 2 lines and 4 bytes; "tail" has no newline but still counts
  // as 1 line.
  lost_lines_ += std::max<int64_t>(lines, unwritten.empty() ? 0 : 1);
  lost_bytes_ += static_cast<int64_t>(unwritten.size());
  if (losing_) return;
  losing_ = true;
  Report("Failed to write to log, " + status.error().Message() +
         "; lines are dropped and counted until a write succeeds");
}

// Writes whole lines; before each line the file is switched when the period changed or the size rule
// applies, so consecutive lines that stay in one file go out in one call.
errors::Status RotateWriter::WriteChunk(const std::string& base, Clock::time_point now, std::string_view data,
                                        size_t& written) {
  size_t pos = 0;
  written = 0;
  while (pos < data.size()) {
    // Tested before writing, so a file may pass the limit by its last line, but a line is not
    // split over two files because of its size.
    bool size_rule = opt_.rotation_size > 0 && cur_size_ >= opt_.rotation_size;
    if (fd_ < 0 || base != cur_base_ || size_rule) {
      // On failure `written` still holds what went out earlier, and the open file's state is
      // unchanged, so the next write tries to open again.
      if (auto s = OpenNext(base, now); !s) return s;
    }
    size_t end = data.size();
    if (opt_.rotation_size > 0) {
      // Lines up to and including the one that makes the file reach the size.
      int64_t size = cur_size_;
      size_t p = pos;
      // With a limit of 100, a file at 90 and lines of 8 bytes, the size runs 98, then 106: two
      // lines go here and the third opens the next file.
      while (p < data.size() && size < opt_.rotation_size) {
        size_t nl = data.find('\n', p);
        size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
        size += static_cast<int64_t>(next - p);
        p = next;
      }
      end = p;
    }
    while (pos < end) {
      // write may take only part of the data; the loop goes on from there, and `written` follows
      // so that Account counts just the rest.
      ssize_t n = ::write(fd_, data.data() + pos, end - pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(fmt::format("write {}: {}", cur_file_, ErrnoText(errno)));
      }
      pos += static_cast<size_t>(n);
      written = pos;
      cur_size_ += n;
    }
  }
  return errors::Ok();
}

// A new period begins with the plain name, and a file already there is appended to, as after a
// restart. For a full file the name gets a number: "a.log", then "a.log.1", then "a.log.2".
errors::Status RotateWriter::OpenNext(const std::string& base, Clock::time_point now) {
  std::string filename = base;
  int generation = 0;
  if (fd_ >= 0 && base == cur_base_) {
    // Same period, size reached: the next generation whose file does not exist yet.
    generation = generation_ + 1;
    while (true) {
      filename = base + "." + std::to_string(generation);
      struct stat st {};
      if (::stat(filename.c_str(), &st) != 0) break;
      ++generation;
    }
  }
  std::string err;
  if (!MakeDirs(DirOf(filename), err)) return errors::Fail(err);
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(fmt::format("failed to open file {}: {}", filename, ErrnoText(errno)));
  struct stat st {};
  // Bytes already in the file count towards the limit. If it is full already, WriteChunk writes
  // nothing, loops and comes back here for a numbered file.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  AfterOpen(filename, fd, now);
  // The old file is closed only after the new one is open, and the fields change together, so an
  // early return above leaves them consistent.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  cur_base_ = base;
  cur_file_ = filename;
  cur_size_ = size;
  generation_ = generation;
  return errors::Ok();
}

// Lock file, link to the new file, deletion of old files. Failures are reported; the new file is used
// all the same.
void RotateWriter::AfterOpen(const std::string& filename, int fd, Clock::time_point now) {
  std::string lockfn = filename + "_lock";
  // O_EXCL lets one creator succeed for each name, so of several processes switching to the same
  // file at the same moment one does the link and the deletion.
  int lock = ::open(lockfn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock < 0) {
    Report(fmt::format("failed to rotate: failed to create lock file {}: {}", lockfn, ErrnoText(errno)));
    return;
  }
  // Releases the lock on each of the returns below.
  struct Unlock {
    int fd;
    std::string path;
    ~Unlock() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } unlock{lock, lockfn};

  if (!opt_.link_name.empty()) {
    std::string tmp = filename + "_symlink";
    std::string dest = filename;
    std::string link_dir = DirOf(opt_.link_name);
    std::string file_dir = DirOf(filename);
    if (link_dir == file_dir) {
      // A link target is resolved from the link's own directory, so the bare name is enough: link
      // "logs/a" and file "logs/a.7" give "a.7". In the other branch a relative path would point
      // to the wrong place, hence the absolute one.
      dest = filename.substr(file_dir.empty() ? 0 : file_dir.size() + (file_dir == "/" ? 0 : 1));
    } else {
      std::error_code ec;
      fs::path abs = fs::absolute(filename, ec);
      if (!ec) dest = abs.string();
    }
    ::unlink(tmp.c_str());  // a leftover of an interrupted switch
    if (::symlink(dest.c_str(), tmp.c_str()) != 0) {
      Report(fmt::format("failed to rotate: failed to create new symlink {}: {}", tmp, ErrnoText(errno)));
      return;
    }
    std::string err;
    if (!MakeDirs(link_dir, err)) {
      ::unlink(tmp.c_str());
      Report("failed to rotate: " + err);
      return;
    }
    // rename replaces the old link in one step, so a reader finds either the old or the new target
    // and never a missing link.
    if (::rename(tmp.c_str(), opt_.link_name.c_str()) != 0) {
      // Saved first, because unlink may overwrite errno.
      int e = errno;
      ::unlink(tmp.c_str());
      Report(fmt::format("failed to rotate: failed to rename new symlink {}: {}", opt_.link_name, ErrnoText(e)));
      return;
    }
  }

  // Candidates: files matching the pattern, except lock files, temporary links and the file just
  // opened (found by its inode, so whatever name leads to it).
  struct stat open_st {};
  bool have_open = ::fstat(fd, &open_st) == 0;
  std::vector<std::string> candidates;
  glob_t g{};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): without GLOB_TILDE glob reads no environment or user database
  if (::glob(glob_.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      if (EndsWith(path, "_lock") || EndsWith(path, "_symlink")) continue;
      if (opt_.rotation_count > 0) {
        struct stat ls {};
        // lstat sees the link itself; a link that matches the pattern must not take one of the
        // places to keep.
        if (::lstat(path.c_str(), &ls) != 0 || S_ISLNK(ls.st_mode)) continue;
      } else {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (have_open && st.st_dev == open_st.st_dev && st.st_ino == open_st.st_ino) continue;
        auto mtime = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        // A file exactly max_age_ old is still kept.
        if (mtime >= now - max_age_) continue;
      }
      candidates.push_back(std::move(path));
    }
  }
  ::globfree(&g);
  if (opt_.rotation_count > 0) {
    // Oldest first: by period name, then by generation number (".10" after ".9").
    struct Keyed {
      std::string path;
      size_t base_len;
      uint64_t generation;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(candidates.size());
    for (auto& path : candidates) {
      auto [base_len, generation] = SplitGeneration(path);
      keyed.push_back({std::move(path), base_len, generation});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      // Names are compared as text, so the order follows time only if the pattern's fields sort
      // that way, as %Y%m%d does.
      int c = a.path.compare(0, a.base_len, b.path, 0, b.base_len);
      return c != 0 ? c < 0 : a.generation < b.generation;
    });
    candidates.clear();
    if (keyed.size() <= opt_.rotation_count) return;
    // The oldest come first, so cutting the tail spares the newest: 5 files with a count of 3
    // leave the first 2 for deletion.
    keyed.resize(keyed.size() - opt_.rotation_count);
    for (auto& k : keyed) {
      struct stat st {};
      // The file just opened can sort among the oldest, for instance after the clock was set back,
      // and must not be deleted.
      if (have_open && ::stat(k.path.c_str(), &st) == 0 && st.st_dev == open_st.st_dev && st.st_ino == open_st.st_ino) {
        continue;
      }
      candidates.push_back(std::move(k.path));
    }
  }
  if (candidates.empty()) return;
  // Assigning to a thread that is still joinable ends the process, so the previous deletion is
  // waited for.
  if (cleanup_.joinable()) cleanup_.join();
  // The thread owns its list and touches no member, so it needs no lock.
  cleanup_ = std::thread([list = std::move(candidates)] {
    service::util::SetCurrentThreadName("tf-log-clean");
    for (const auto& p : list) ::unlink(p.c_str());
  });
}

// Splits "<name>.N", where <name> itself matches the pattern, into the length of <name> and N; a
// plain period file is (its whole length, 0).
std::pair<size_t, uint64_t> RotateWriter::SplitGeneration(const std::string& path) const {
  size_t dot = path.rfind('.');
  // 19 digits fit in uint64_t, so the sum below cannot overflow.
  if (dot == std::string::npos || dot + 1 >= path.size() || path.size() - dot - 1 > 19) return {path.size(), 0};
  uint64_t n = 0;
  for (size_t i = dot + 1; i < path.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return {path.size(), 0};
    n = n * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  // With the pattern "a.log.%H", "a.log.07.3" has the matching prefix "a.log.07" and gives (8, 3).
  // For "a.log.07" the prefix "a.log" does not match, so 07 is part of the name and the result is
  // (8, 0).
  if (::fnmatch(glob_.c_str(), path.substr(0, dot).c_str(), 0) != 0) return {path.size(), 0};
  return {dot, n};
}

}  // namespace service::logger
