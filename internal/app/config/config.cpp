// Loading: the file search, parsing, overrides and decoding in order, and the process-wide record.
#include "internal/app/config/config.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "internal/app/config/decode.h"
#include "internal/app/config/env.h"
#include "internal/app/config/formats.h"
#include "internal/app/config/search.h"
#include "service/util/formatx/sprintf.h"
#include "service/util/stderrline/stderr_line.h"

namespace tabfill::config {

Config C;

namespace {

// The vector is made on first use and never freed, so the reference PutBack returns stays valid
// even while other static objects are destroyed at exit.
std::vector<std::string>& MustLoadPutBack() {
  static auto* v = new std::vector<std::string>();
  return *v;
}

// A configuration file is read up to this size.
constexpr size_t kMaxFileBytes = std::size_t{16} << 20;

std::unexpected<LoadError> Fatal(std::string cause) {
  return std::unexpected(LoadError{"Fatal error config file: ", std::move(cause)});
}

}  // namespace

// Each path is found, parsed and decoded into the same record in turn, so a later file changes
// just the settings it names. The first failure ends the load and leaves `out` with what was
// decoded before it. With no paths, only the ranges are checked.
std::expected<void, LoadError> Load(const std::vector<std::string>& paths, Config& out,
                                    std::vector<std::string>* put_back) {
  detail::Search r;
  for (const auto& p : paths) {
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return Fatal(fmt::format("config file name {} has no extension to choose its format by (.json, .yaml, .toml)",
                               service::formatx::Quote(file)));
    }
    // For "/etc/app/config.yaml" the folder is "/etc/app/", the name "config" and the format
    // "yaml". An empty part keeps what an earlier path set, since `r` lives across the loop.
    std::string base = file.substr(0, dot);
    std::string ext = file.substr(dot + 1);
    if (!base.empty()) r.name = base;
    if (!ext.empty()) r.format = ext;
    if (!dir.empty()) r.AddDir(dir);

    auto found = r.Find();
    if (!found) {
      return Fatal(service::formatx::Sprintf("Config File %q Not Found in %q", r.name, r.DirList()));
    }
    if (!IsSupportedFormat(r.format)) {
      return Fatal(service::formatx::Sprintf("Unsupported Config Type %q", r.format));
    }
    std::ifstream in(*found, std::ios::binary);
    // Read to the end or just past the bound: a path to an endless file (a device, a pipe) ends here.
    std::string text;
    std::array<char, 65536> chunk{};
    while (in && text.size() <= kMaxFileBytes) {
      in.read(chunk.data(), chunk.size());
      text.append(chunk.data(), static_cast<size_t>(in.gcount()));
    }
    // Reading the last, short chunk sets the end and fail bits together. Clearing them here leaves
    // a failed stream to mean that the file could not be opened or read.
    if (in.eof() && !in.bad()) in.clear();
    if (!in || in.bad()) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc (2.32 on) keeps the text of strerror per thread
      return Fatal(fmt::format("open {}: {}", *found, std::strerror(errno ? errno : EIO)));
    }
    if (text.size() > kMaxFileBytes) {
      return Fatal(fmt::format("{} is larger than {} MiB", *found, kMaxFileBytes >> 20));
    }
    auto tree = ParseConfigText(text, r.format);
    if (!tree) return Fatal(service::formatx::Sprintf("While parsing config: %s", tree.error().Message()));

    auto errs = detail::Decode(detail::ApplyEnv(*tree), out);
    if (!errs.empty()) {
      std::string cause = fmt::format("{} error(s) decoding: ", errs.size());
      for (size_t i = 0; i < errs.size(); ++i) cause += (i ? "; " : "") + errs[i];
      return std::unexpected(LoadError{"unable to decode into struct: ", cause});
    }
  }
  // Ranges are checked once, after the last file, so a bad value that a later file replaces gives
  // no message.
  auto ranges = detail::CheckRanges(out);
  if (put_back) put_back->insert(put_back->end(), ranges.begin(), ranges.end());
  return {};
}

const std::vector<std::string>& PutBack() { return MustLoadPutBack(); }

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto r = Load(paths, C, &MustLoadPutBack());
    if (r) return;
    // _Exit runs no exit handlers or static destructors and need not flush stdio, so what is
    // buffered for standard output is written first.
    std::fflush(stdout);
    service::stderrline::Write(r.error().Text());
    std::_Exit(1);
  });
}

}  // namespace tabfill::config
