#pragma once
// A log file writer that begins a new file per time period (and per size, when set), keeps a link to
// the current file and deletes old files by age or count.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::logger {

// The longest MaxAge or RotationTime accepted (100 years); longer spans are refused by New.
inline constexpr std::chrono::minutes kMaxRotationSpan{36525LL * 24 * 60};

struct RotateOptions {
  std::string pattern;                    // file name with strftime fields, e.g. "logs/svc.log.%Y%m%d%H%M"
  std::string link_name;                  // kept pointing at the current file; empty for none
  std::chrono::minutes rotation_time{0};  // period length; 0: the time is not cut
  int64_t rotation_size = 0;              // bytes; 0: no limit
  std::chrono::minutes max_age{0};        // delete files older than this (0 and no count: 7 days)
  uint64_t rotation_count = 0;            // keep this many files (by period name, then generation number)
  // Current time; system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Where failures are reported; standard error when empty.
  std::function<void(std::string_view)> report;
  // Lines are handed to a writer thread that writes what has gathered in one call (the period is
  // still chosen by the time of each line). Write waits while more than `max_pending` bytes are queued;
  // nothing is dropped. Flush waits until all is written.
  bool async = false;
  size_t max_pending = 1 << 20;
};

class RotateWriter : public Sink {
 public:
  // Fails with "invalid strftime pattern: ...", "options MaxAge and RotationCount cannot be both set",
  // or "options MaxAge|RotationTime must be at most ..." beyond kMaxRotationSpan.
  static errors::Result<std::shared_ptr<RotateWriter>> New(RotateOptions options);
  ~RotateWriter() override;

  // Writes the line to the file of the current period. Failures go to the report function: a failure
  // is reported when it starts, the lines dropped meanwhile are counted, and the count is reported when
  // a write succeeds again (a full disk that gets room).
  void Write(std::string_view line) override;
  void Flush() override;
  // The same, returning the failure instead of reporting it.
  errors::Status WriteChecked(std::string_view line);

  // The file written last (empty before the first write).
  std::string CurrentFileName() const;
  // The file name the pattern gives for the period holding `t`.
  std::string FileNameAt(std::chrono::system_clock::time_point t) const;
  // The pattern with every field replaced by "*".
  const std::string& GlobPattern() const { return glob_; }
  // Waits until the last background deletion has finished.
  void WaitCleanup();

 private:
  struct Segment {
    bool field;
    std::string text;  // literal text, or the field letter
  };
  struct Chunk {
    std::string base;
    std::chrono::system_clock::time_point now;
    std::string data;
  };
  RotateWriter() = default;
  const std::string& BaseFor(std::chrono::system_clock::time_point now);
  // `written`: the bytes of `data` that reached the file, also on failure.
  errors::Status WriteChunk(const std::string& base, std::chrono::system_clock::time_point now, std::string_view data,
                            size_t& written);
  // After a write under mu_: the bytes it left unwritten are counted as lost; the loss is reported
  // once when it starts and once with its count when writing succeeds again.
  void Account(std::string_view unwritten, const errors::Status& status);
  void WriterLoop();
  errors::Status OpenNext(const std::string& base, std::chrono::system_clock::time_point now);
  void AfterOpen(const std::string& filename, int fd, std::chrono::system_clock::time_point now);
  std::pair<size_t, uint64_t> SplitGeneration(const std::string& path) const;
  void Report(std::string_view text) const;

  RotateOptions opt_;
  std::vector<Segment> segments_;
  std::string glob_;
  std::chrono::minutes max_age_{0};

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string cur_base_;
  std::string cur_file_;
  int64_t cur_size_ = 0;
  int generation_ = 0;
  int64_t cached_sec_ = INT64_MIN;
  std::string cached_base_;
  std::thread cleanup_;
  bool losing_ = false;
  int64_t lost_lines_ = 0;
  int64_t lost_bytes_ = 0;

  // Asynchronous mode: lines waiting for the writer thread.
  std::mutex qmu_;
  std::condition_variable q_ready_, q_space_, q_done_;
  std::vector<Chunk> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool sleeping_ = false;  // the writer waits for lines
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace service::logger
