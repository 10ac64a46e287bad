// Configuration readers. The first byte picks the format; the rest is the file's text. A text that
// parses is also loaded as a file into the configuration record and printed.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/app/config/config.h"
#include "internal/app/config/formats.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabfill::config;
  static const char* const kFormats[] = {"json", "yaml", "toml", "env", "ini", "properties"};
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tabfill-config-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  if (size == 0) return 0;
  const char* format = kFormats[data[0] % std::size(kFormats)];
  auto text = tabfill::fuzz::AsText(data + 1, size - 1);
  auto tree = ParseConfigText(text, format);
  if (!tree) return 0;
  std::string path = (dir / (std::string("fuzz.") + format)).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  Config c;
  if (Load({path}, c)) (void)MarshalMasked(c);
  return 0;
}
