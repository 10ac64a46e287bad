/*
 * Resolves zone names, TZ values, rule strings and TZif files to shared, read-only Zone objects
 * whose Lookup maps an instant to an offset. Local passes the TZ variable to ZoneFromTZValue,
 * which tries LoadZone and then ParseRuleZone. LoadZone reads a database file through ParseTzif,
 * which may attach a Rule for instants past its table. Failures travel up as errors until
 * ZoneFromTZValue turns them into UTC.
 */
#include "service/util/timex/zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "service/util/timex/civil.h"

namespace service::timex {

namespace {

class FixedZoneImpl final : public Zone {
 public:
  // off_ copies the member name_, not the moved-from parameter, so name_ must stay declared before
  // off_.
  FixedZoneImpl(std::string name, int offset) : name_(std::move(name)), off_{offset, name_, false} {}
  const std::string& Name() const override { return name_; }
  ZoneOffset Lookup(int64_t) const override { return off_; }

 private:
  std::string name_;
  ZoneOffset off_;
};

// A rule string: standard name and offset, optionally a daylight-saving name, offset and the two
// yearly change dates.
struct Rule {
  struct When {
    char kind = 'M';  // 'J': day 1..365 without Feb 29; 'N': day 0..365; 'M': month.week.weekday
    int n = 0, m = 0, w = 0, d = 0;
    int time = 7200;  // local seconds after midnight
  };
  ZoneOffset std_off, dst_off;
  bool has_dst = false;
  When start, end;

  // Start of the change day in days since the epoch.
  static int64_t Day(const When& w, int64_t year) {
    // J days count as if February 29 did not exist, so J60 is March 1 every year; in a leap year
    // January 1 plus 59 is February 29, hence the extra day.
    if (w.kind == 'J') {
      int64_t d = DaysFromCivil(year, 1, 1) + w.n - 1;
      if (IsLeap(year) && w.n >= 60) ++d;
      return d;
    }
    if (w.kind == 'N') return DaysFromCivil(year, 1, 1) + w.n;
    int64_t first = DaysFromCivil(year, w.m, 1);
    int dow = WeekdayFromDays(first);
    // The first wanted weekday of the month plus whole weeks: for M3.2.0 in 2024, March 1 is a
    // Friday (5), so 1 + 2 + 7 gives March 10.
    int64_t day = 1 + ((w.d - dow + 7) % 7) + (w.w - 1) * 7;
    // Week 5 stands for the last such weekday and can overshoot: M10.5.0 in 2024 gives 34, which
    // steps back to October 27.
    int dim = DaysInMonth(year, w.m);
    while (day > dim) day -= 7;
    return first + day - 1;
  }

  ZoneOffset Lookup(int64_t t) const {
    if (!has_dst) return std_off;
    int64_t y, mo, d;
    CivilFromDays(FloorDiv(t + std_off.offset, 86400), y, mo, d);
    // Change times are read on the clock in force just before the change, so the start subtracts
    // the standard offset and the end the daylight one. EST5EDT at 02:00 thus starts at 07:00 UTC
    // and ends at 06:00 UTC.
    int64_t s = Day(start, y) * 86400 + start.time - std_off.offset;
    int64_t e = Day(end, y) * 86400 + end.time - dst_off.offset;
    // When the start falls later in the year than the end, as in the southern hemisphere, daylight
    // time is everything outside the span from e to s.
    bool in_dst = s < e ? (t >= s && t < e) : !(t >= e && t < s);
    return in_dst ? dst_off : std_off;
  }
};

// A forward-only cursor over a rule string. A failed read does not restore the position, so
// callers give up instead of trying another form.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  std::optional<std::string> Name() {
    if (Eat('<')) {
      size_t e = s_.find('>', i_);
      if (e == std::string_view::npos) return std::nullopt;
      std::string n(s_.substr(i_, e - i_));
      i_ = e + 1;
      return n;
    }
    size_t b = i_;
    while (!Done() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) ++i_;
    if (i_ - b < 3) return std::nullopt;
    return std::string(s_.substr(b, i_ - b));
  }
  // Checking the limit after each digit makes a long run of digits fail before v can overflow.
  std::optional<int> Num(int max) {
    if (Done() || Peek() < '0' || Peek() > '9') return std::nullopt;
    int v = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int> Offset(int max_hours) {
    int sign = 1;
    if (Eat('-'))
      sign = -1;
    else
      Eat('+');
    auto h = Num(max_hours);
    if (!h) return std::nullopt;
    int v = *h * 3600;
    if (Eat(':')) {
      auto m = Num(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (Eat(':')) {
        auto sec = Num(59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    return sign * v;
  }
  std::optional<Rule::When> When() {
    Rule::When w;
    if (Eat('J')) {
      w.kind = 'J';
      auto n = Num(365);
      if (!n || *n < 1) return std::nullopt;
      w.n = *n;
    } else if (Eat('M')) {
      auto m = Num(12);
      if (!m || *m < 1 || !Eat('.')) return std::nullopt;
      auto wk = Num(5);
      if (!wk || *wk < 1 || !Eat('.')) return std::nullopt;
      auto d = Num(6);
      if (!d) return std::nullopt;
      w.m = *m, w.w = *wk, w.d = *d;
    } else {
      w.kind = 'N';
      auto n = Num(365);
      if (!n) return std::nullopt;
      w.n = *n;
    }
    if (Eat('/')) {
      auto t = Offset(167);
      if (!t) return std::nullopt;
      w.time = *t;
    }
    return w;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<Rule> ParseRule(std::string_view text) {
  Parser p(text);
  Rule r;
  auto std_name = p.Name();
  if (!std_name) return std::nullopt;
  auto std_off = p.Offset(24);
  if (!std_off) return std::nullopt;
  // Rule strings count hours west of UTC as positive while ZoneOffset counts east, so "CST-8" is
  // stored as 28800.
  r.std_off = {-*std_off, *std_name, false};
  if (p.Done()) return r;
  auto dst_name = p.Name();
  if (!dst_name) return std::nullopt;
  r.has_dst = true;
  r.dst_off = {r.std_off.offset + 3600, *dst_name, true};
  if (!p.Done() && p.Peek() != ',') {
    auto off = p.Offset(24);
    if (!off) return std::nullopt;
    r.dst_off.offset = -*off;
  }
  if (p.Done()) {
    // No dates given: the customary second Sunday of March to the first Sunday of November.
    r.start = {'M', 0, 3, 2, 0, 7200};
    r.end = {'M', 0, 11, 1, 0, 7200};
    return r;
  }
  if (!p.Eat(',')) return std::nullopt;
  auto s = p.When();
  if (!s || !p.Eat(',')) return std::nullopt;
  auto e = p.When();
  if (!e || !p.Done()) return std::nullopt;
  r.start = *s;
  r.end = *e;
  return r;
}

class RuleZone final : public Zone {
 public:
  RuleZone(std::string name, Rule rule) : name_(std::move(name)), rule_(std::move(rule)) {}
  const std::string& Name() const override { return name_; }
  ZoneOffset Lookup(int64_t t) const override { return rule_.Lookup(t); }

 private:
  std::string name_;
  Rule rule_;
};

// The vectors when and type_of run in parallel: type_of[k] indexes the entry of types in force
// from when[k] on. Lookup's binary search needs when in ascending order.
class TzifZone final : public Zone {
 public:
  std::string name;
  std::vector<int64_t> when;
  std::vector<uint8_t> type_of;
  std::vector<ZoneOffset> types;
  std::optional<Rule> rule;

  const std::string& Name() const override { return name; }
  ZoneOffset Lookup(int64_t t) const override {
    if (when.empty()) return rule ? rule->Lookup(t) : First();
    if (t < when.front()) return First();
    if (t >= when.back() && rule) return rule->Lookup(t);
    // upper_bound finds the first change after t, so the one before it is in force; with changes
    // at 100 and 200, t = 150 uses entry 0. The check against front() rules out an index of -1.
    auto it = std::upper_bound(when.begin(), when.end(), t);
    return types[type_of[static_cast<size_t>(it - when.begin()) - 1]];
  }

 private:
  ZoneOffset First() const {
    for (const auto& z : types)
      if (!z.dst) return z;
    return types.empty() ? ZoneOffset{} : types.front();
  }
};

// Reads big-endian without a bounds check, so callers must have verified four bytes at `at`. The
// unsigned char casts stop bytes above 127 from sign-extending.
uint32_t Be32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

errors::Result<ZonePtr> ParseTzif(std::string name, const std::string& b) {
  auto bad = [&] { return errors::Fail("unknown time zone " + name + ": malformed zone file"); };
  if (b.size() < 44 || b.compare(0, 4, "TZif") != 0) return bad();
  auto counts = [&](size_t at, uint32_t c[6]) {
    for (size_t k = 0; k < 6; ++k) c[k] = Be32(b, at + 20 + 4 * k);
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  size_t tsize = 4;
  size_t at = 44;
  // Size of the data after a header, with times of ts bytes. It reads c by reference, so the first
  // block must be measured before the second header's counts replace it.
  auto block = [&](size_t ts) {
    return static_cast<uint64_t>(c[3]) * ts + c[3] + static_cast<uint64_t>(c[4]) * 6 + c[5] +
           static_cast<uint64_t>(c[2]) * (ts + 4) + c[1] + c[0];
  };
  // From version 2 on, a second header and block with 64-bit times follow the 32-bit block, which
  // is skipped.
  if (b[4] >= '2') {
    uint64_t skip = block(4);
    if (at + skip + 44 > b.size()) return bad();
    at += skip;
    if (b.compare(at, 4, "TZif") != 0) return bad();
    counts(at, c);
    at += 44;
    tsize = 8;
  }
  // This one check covers the reads in the loops below, and Lookup needs at least one type to
  // return.
  if (c[4] == 0 || at + block(tsize) > b.size()) return bad();
  auto z = std::make_shared<TzifZone>();
  z->name = std::move(name);
  for (uint32_t k = 0; k < c[3]; ++k) {
    int64_t t;
    if (tsize == 8)
      t = static_cast<int64_t>((static_cast<uint64_t>(Be32(b, at)) << 32) | Be32(b, at + 4));
    else
      t = static_cast<int32_t>(Be32(b, at));
    z->when.push_back(t);
    at += tsize;
  }
  for (uint32_t k = 0; k < c[3]; ++k) {
    auto idx = static_cast<uint8_t>(b[at++]);
    if (idx >= c[4]) return bad();
    z->type_of.push_back(idx);
  }
  size_t types_at = at;
  size_t chars_at = at + size_t{c[4]} * 6;
  for (uint32_t k = 0; k < c[4]; ++k) {
    size_t p = types_at + size_t{k} * 6;
    ZoneOffset o;
    o.offset = static_cast<int32_t>(Be32(b, p));
    o.dst = b[p + 4] != 0;
    auto ai = static_cast<uint8_t>(b[p + 5]);
    if (ai < c[5]) {
      std::string_view chars(b.data() + chars_at, c[5]);
      // Abbreviations share one NUL-separated pool, and ai is a byte position in it; without a
      // closing NUL the text runs to the pool's end.
      o.abbrev = std::string(chars.substr(ai, chars.find('\0', ai) - ai));
    }
    z->types.push_back(std::move(o));
  }
  // Leap seconds and flag arrays are skipped, not applied. If the rule string that follows is
  // empty or does not parse, the last change holds for later instants.
  at = chars_at + c[5] + static_cast<size_t>(c[2]) * (tsize + 4) + c[1] + c[0];
  if (tsize == 8 && at < b.size() && b[at] == '\n') {
    size_t e = b.find('\n', at + 1);
    if (e != std::string::npos && e > at + 1) z->rule = ParseRule(std::string_view(b).substr(at + 1, e - at - 1));
  }
  return ZonePtr(std::move(z));
}

errors::Result<ZonePtr> LoadFile(std::string name, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("unknown time zone " + name);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseTzif(std::move(name), data);
}

std::string ZoneDir() {
  const char* dir = std::getenv("ZONEINFO");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

}  // namespace

ZonePtr UTC() {
  static const ZonePtr kUtc = std::make_shared<FixedZoneImpl>("UTC", 0);
  return kUtc;
}

ZonePtr FixedZone(std::string name, int offset_seconds) {
  return std::make_shared<FixedZoneImpl>(std::move(name), offset_seconds);
}

errors::Result<ZonePtr> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // Names come from configuration or data: keep them inside the zone database.
  bool ok = name.front() != '/' && name.find("..") == std::string_view::npos &&
            name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  if (!ok) return errors::Fail("time: invalid location name");
  return LoadFile(std::string(name), ZoneDir() + "/" + std::string(name));
}

errors::Result<ZonePtr> ParseRuleZone(std::string_view rule) {
  auto r = ParseRule(rule);
  if (!r) return errors::Fail("unknown time zone rule " + std::string(rule));
  return ZonePtr(std::make_shared<RuleZone>(std::string(rule), std::move(*r)));
}

ZonePtr ZoneFromTZValue(const char* tz_value) {
  if (tz_value == nullptr) {
    auto z = LoadFile("Local", "/etc/localtime");
    return z ? *z : UTC();
  }
  std::string_view tz(tz_value);
  if (tz.empty()) return UTC();
  if (tz.front() == ':') tz.remove_prefix(1);
  // Handled here because LoadZone would call Local, whose static may still be initializing through
  // this very function.
  if (tz == "Local") return ZoneFromTZValue(nullptr);
  // The database goes first, so a value such as "EST5EDT" that is both a file name and a rule uses
  // the file.
  if (auto z = LoadZone(tz)) return *z;
  if (auto z = ParseRuleZone(tz)) return *z;
  return UTC();
}

ZonePtr Local() {
  static const ZonePtr kLocal = [] {
    ZonePtr z = ZoneFromTZValue(std::getenv("TZ"));
    // Present it under the name "Local" while keeping its rules.
    struct Named final : Zone {
      ZonePtr inner;
      std::string name = "Local";
      const std::string& Name() const override { return name; }
      ZoneOffset Lookup(int64_t t) const override { return inner->Lookup(t); }
    };
    // Wrapped rather than renamed, since the zone found may be the shared UTC object.
    auto n = std::make_shared<Named>();
    n->inner = std::move(z);
    return ZonePtr(std::move(n));
  }();
  return kLocal;
}

}  // namespace service::timex
