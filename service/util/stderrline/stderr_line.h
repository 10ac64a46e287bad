#pragma once
// Lines written straight to standard error, each starting with the local date and time
// ("2006/01/02 15:04:05 "), as the process prints them before and beside its logger.
#include <string>
#include <string_view>

namespace service::stderrline {

// Appends the stamp; it is made at most once per second and thread.
void AppendStamp(std::string& out);
// Writes `text` after the stamp, ending it with a newline if it has none, in one write, and flushes.
void Write(std::string_view text);
// Writes `out` as it stands, in one write, and flushes.
void WriteRaw(std::string_view out);

}  // namespace service::stderrline
