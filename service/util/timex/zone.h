#pragma once
// Time zones: fixed offsets, zones of the system's zone database (TZif files with their rule
// string for times past the last listed change), and the process's local zone.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service::timex {

struct ZoneOffset {
  int offset = 0;      // seconds east of UTC
  std::string abbrev;  // such as "CST"; may be empty
  bool dst = false;
};

class Zone {
 public:
  virtual ~Zone() = default;
  virtual const std::string& Name() const = 0;
  // The offset in effect at an instant (seconds since the epoch).
  virtual ZoneOffset Lookup(int64_t unix_seconds) const = 0;
};
using ZonePtr = std::shared_ptr<const Zone>;

ZonePtr UTC();
ZonePtr FixedZone(std::string name, int offset_seconds);
// A zone of the system's database by name ("Asia/Shanghai"); "UTC" and "Local" are understood.
errors::Result<ZonePtr> LoadZone(std::string_view name);
// A rule string such as "CST-8" or "EST5EDT,M3.2.0,M11.1.0".
errors::Result<ZonePtr> ParseRuleZone(std::string_view rule);
// The zone a TZ variable's value names: empty or unset -> the system zone (/etc/localtime); a
// name (with or without a leading ":") -> the database zone; otherwise a rule string. UTC when
// nothing can be read.
ZonePtr ZoneFromTZValue(const char* tz_value);
// The process's local zone (from TZ at first use), loaded once.
ZonePtr Local();

}  // namespace service::timex
