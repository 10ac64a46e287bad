/*
 * Collects folders and finds the configuration file in them. AddDir makes each folder absolute and
 * tidy before storing it, and Find then tries the folders in the order they were added, so an
 * earlier folder wins whatever the extension.
 */
#include "internal/app/config/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/app/config/formats.h"

namespace tabfill::config::detail {

namespace {

// Follows symbolic links and accepts whatever exists and is not a directory.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Works on the text alone, without resolving links: "/a/./b//../c" gives "/a/c". A ".." at the
// root is dropped, a leading one in a relative path is kept, and an empty path becomes ".".
std::string CleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? p.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.empty()) out.push_back('.');  // not out = ".": g++ 12 reports a false -Wrestrict here
  return out;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  return CleanPath(cwd + "/" + dir);
}

}  // namespace

void Search::AddDir(const std::string& d) {
  std::string abs = Absolute(d);
  // Compared after cleaning, so "conf" and "./conf/" count as one folder, at its first position.
  for (const auto& x : dirs)
    if (x == abs) return;
  dirs.push_back(abs);
}

std::optional<std::string> Search::Find() const {
  for (const auto& d : dirs) {
    std::string base = d == "/" ? "/" + name : d + "/" + name;
    for (const auto& ext : KnownExtensions()) {
      std::string candidate = base;
      candidate += '.';
      candidate += ext;
      if (IsRegularFile(candidate)) return candidate;
    }
    // The bare name is tried only after the known extensions.
    if (IsRegularFile(base)) return base;
  }
  return std::nullopt;
}

std::string Search::DirList() const {
  std::string s = "[";
  for (size_t i = 0; i < dirs.size(); ++i) s += (i ? " " : "") + dirs[i];
  return s + "]";
}

}  // namespace tabfill::config::detail
