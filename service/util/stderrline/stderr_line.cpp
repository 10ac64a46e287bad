/*
 * Stamps text with the local time and sends it to stderr. Write builds the whole line in one
 * string before WriteRaw passes it on, so stamp and text leave in a single fwrite.
 */
#include "service/util/stderrline/stderr_line.h"

#include <cstdio>
#include <ctime>

namespace service::stderrline {

void AppendStamp(std::string& out) {
  thread_local std::time_t stamped = -1;
  thread_local char stamp[32];
  thread_local size_t stamp_len = 0;
  std::time_t now = std::time(nullptr);
  // Formatting is skipped until the second changes; the initial -1 makes a thread's first call
  // fill the buffer.
  if (now != stamped) {
    std::tm tm{};
    localtime_r(&now, &tm);
    stamp_len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    stamped = now;
  }
  out.append(stamp, stamp_len);
}

void Write(std::string_view text) {
  std::string out;
  out.reserve(32 + text.size() + 1);
  AppendStamp(out);
  out.append(text);
  if (out.back() != '\n') out.push_back('\n');
  WriteRaw(out);
}

void WriteRaw(std::string_view out) {
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace service::stderrline
