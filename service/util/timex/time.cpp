/*
 * Formats and parses times by a layout that is split into tokens beforehand. Layout::Append uses
 * ElementAt to cut layout text into elements and literals, and Format and Parse then walk that
 * token list. A Time built by FromUnix holds Unix seconds, nanoseconds from 0 to 999999999 and a
 * zone; calendar fields are worked out on demand from the zone's offset and the day arithmetic in
 * civil.h. Parse first collects the fields, then checks them against each other, and last decides
 * which zone applies.
 */
#include "service/util/timex/time.h"

#include <chrono>
#include <cstdlib>

#include "service/util/formatx/sprintf.h"
#include "service/util/timex/civil.h"

namespace service::timex {

namespace {

using Elem = Layout::Elem;

// Index 0 is January, so the 1-based month is shifted by one when printing and when reading.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, to match WeekdayFromDays.
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
// Lets ElementAt reject "Jan" and "Mon" inside longer words: "Month" stays literal text.
bool StartsLower(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

struct Chunk {
  Elem elem;
  size_t len;
  // Set for fractions only: the number of 0s or 9s, without the point.
  int digits = 0;
};

// The element starting at layout[i], if any.
bool ElementAt(std::string_view l, size_t i, Chunk& c) {
  // substr stops at the end of the layout, so a pattern longer than the rest compares unequal
  // instead of reading past it.
  auto has = [&](std::string_view p) { return l.substr(i, p.size()) == p; };
  switch (l[i]) {
    case 'J':
      if (has("January")) return c = {Elem::kLongMonth, 7}, true;
      if (has("Jan") && !StartsLower(l, i + 3)) return c = {Elem::kMonth, 3}, true;
      return false;
    case 'M':
      if (has("Monday")) return c = {Elem::kLongWeekDay, 6}, true;
      if (has("Mon") && !StartsLower(l, i + 3)) return c = {Elem::kWeekDay, 3}, true;
      if (has("MST")) return c = {Elem::kTZ, 3}, true;
      return false;
    case '0':
      if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
        // "01" to "06" pick entries 0 to 5. "002" does not get here, because its second character
        // is 0, and is tried below.
        constexpr Elem kElems[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                   Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
        return c = {kElems[l[i + 1] - '1'], 2}, true;
      }
      if (has("002")) return c = {Elem::kZeroYearDay, 3}, true;
      return false;
    case '1':
      if (has("15")) return c = {Elem::kHour, 2}, true;
      // A "1" that does not start "15" is an element even next to other digits: "10" gives the
      // month and then a literal "0". Text that must keep such characters belongs in
      // AppendLiteral.
      return c = {Elem::kNumMonth, 1}, true;
    case '2':
      if (has("2006")) return c = {Elem::kLongYear, 4}, true;
      return c = {Elem::kDay, 1}, true;
    case '_':
      // "_2006" is a literal "_" and a year; the caller sees "_" as literal here.
      if (has("_2") && !has("_2006")) return c = {Elem::kUnderDay, 2}, true;
      if (has("__2")) return c = {Elem::kUnderYearDay, 3}, true;
      return false;
    case '3': return c = {Elem::kHour12, 1}, true;
    case '4': return c = {Elem::kMinute, 1}, true;
    case '5': return c = {Elem::kSecond, 1}, true;
    case 'P':
      if (has("PM")) return c = {Elem::kPM, 2}, true;
      return false;
    case 'p':
      if (has("pm")) return c = {Elem::kLowerPM, 2}, true;
      return false;
    case '-':
      // Longer forms come before their own prefixes. If "-07" were tested first, "-0700" would
      // become a short offset followed by a literal "00". The "Z" forms below follow the same
      // order.
      if (has("-07:00:00")) return c = {Elem::kNumColonSecondsTZ, 9}, true;
      if (has("-070000")) return c = {Elem::kNumSecondsTZ, 7}, true;
      if (has("-0700")) return c = {Elem::kNumTZ, 5}, true;
      if (has("-07:00")) return c = {Elem::kNumColonTZ, 6}, true;
      if (has("-07")) return c = {Elem::kNumShortTZ, 3}, true;
      return false;
    case 'Z':
      if (has("Z07:00:00")) return c = {Elem::kISO8601ColonSecondsTZ, 9}, true;
      if (has("Z070000")) return c = {Elem::kISO8601SecondsTZ, 7}, true;
      if (has("Z0700")) return c = {Elem::kISO8601TZ, 5}, true;
      if (has("Z07:00")) return c = {Elem::kISO8601ColonTZ, 6}, true;
      if (has("Z07")) return c = {Elem::kISO8601ShortTZ, 3}, true;
      return false;
    case '.':
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        char ch = l[i + 1];
        size_t j = i + 1;
        while (j < l.size() && l[j] == ch) ++j;
        // A run followed by another digit is no fraction: ".000" gives length 4 and 3 digits,
        // while in ".0005" the point is literal and scanning goes on after it.
        if (!IsDigit(l, j)) {
          c = {ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j - i, static_cast<int>(j - i - 1)};
          return true;
        }
      }
      return false;
    default: return false;
  }
}

// width counts digits without the sign, so -5 at width 4 gives "-0005"; width 0 means no padding.
void AppendInt(std::string& b, int64_t v, int width) {
  if (v < 0) {
    b += '-';
    v = -v;
  }
  std::string d = std::to_string(v);
  for (int k = static_cast<int>(d.size()); k < width; ++k) b += '0';
  b += d;
}

void AppendPadded(std::string& b, int64_t v, int width, char pad) {
  std::string d = std::to_string(v);
  for (int k = static_cast<int>(d.size()); k < width; ++k) b += pad;
  b += d;
}

void AppendFraction(std::string& b, char sep, int nsec, int digits, bool trim) {
  char buf[10];
  // Filled from the last digit backwards so that leading zeros are kept: 5000000 becomes
  // "005000000". The buffer has no terminator, hence the append by length below.
  for (int k = 8, v = nsec; k >= 0; --k, v /= 10) buf[k] = static_cast<char>('0' + v % 10);
  int n = digits < 9 ? digits : 9;
  // Digits are cut off, not rounded. With 120000000 ns and three digits the result is ".120", or
  // ".12" when trimmed; a trimmed zero writes nothing, not even the separator.
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  b += sep;
  b.append(buf, n);
  if (!trim)
    for (int k = n; k < digits; ++k) b += '0';
}

// Case-insensitive prefix match against a table of names; returns the index or -1.
int LookupName(const char* const* names, int count, std::string_view& value) {
  // The first match in table order wins, and value moves past the name only on a match. Only ASCII
  // letters are folded.
  for (int k = 0; k < count; ++k) {
    std::string_view n(names[k]);
    if (value.size() < n.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < n.size() && eq; ++j) {
      char a = value[j], c = n[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      eq = a == c;
    }
    if (eq) {
      value.remove_prefix(n.size());
      return k;
    }
  }
  return -1;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& v, bool fixed, int& out) {
  // Two digits are taken whenever two are there, even when not fixed: "12" gives 12, and "1:"
  // gives 1 and leaves ":". On failure v and out are unchanged.
  if (!IsDigit(v, 0)) return false;
  if (!IsDigit(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& v, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && IsDigit(v, i); ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  v.remove_prefix(i);
  return true;
}

// Nanoseconds from a point and digits (only the first nine digits count).
bool ParseNanos(std::string_view v, size_t nbytes, int& out) {
  // nbytes includes the point, and at least one digit must follow it. Callers check that v holds
  // enough characters.
  if (nbytes < 2 || v[0] != '.') return false;
  int n = 0, k = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigit(v, i)) return false;
    // Nine digits reach at most 999999999, which fits an int. Later digits must still be digits
    // but are dropped.
    if (k < 9) n = n * 10 + (v[i] - '0'), ++k;
  }
  // Missing places count as zeros: ".5" gives 500000000.
  for (; k < 9; ++k) n *= 10;
  out = n;
  return true;
}

// Every character of a literal must be present unchanged.
bool SkipLiteral(std::string_view& value, std::string_view prefix) {
  if (value.substr(0, prefix.size()) != prefix) return false;
  value.remove_prefix(prefix.size());
  return true;
}

// A zone abbreviation ("CST", "CEST", "UTC", "GMT+8", "+03"); its length, or 0.
size_t ZoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  // Returns the position after a sign and one or two hour digits starting at `at`. Without a sign
  // it returns `at` itself, so plain "GMT" has length 3 and "GMT+8" length 5. A sign without
  // digits, or hours above 23, give 0 and so reject the name.
  auto signed_hours = [&](size_t at) -> size_t {
    if (at >= v.size() || (v[at] != '+' && v[at] != '-')) return at;
    size_t j = at + 1;
    int h = 0;
    while (IsDigit(v, j) && j < at + 3) h = h * 10 + (v[j++] - '0');
    if (j == at + 1 || h > 23) return 0;
    return j;
  };
  if (v.substr(0, 3) == "GMT") return signed_hours(3);
  if (v[0] == '+' || v[0] == '-') return signed_hours(0);
  size_t n = 0;
  while (n < v.size() && v[n] >= 'A' && v[n] <= 'Z') ++n;
  // The whole run of capitals is judged: three letters pass as they are, while four or five need a
  // final "T", with "WITA" as the exception. Six or more are rejected instead of being cut short.
  switch (n) {
    case 3: return 3;
    case 4: return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

}  // namespace

// ---- Layout ----

void Layout::AddLiteral(std::string_view text) {
  if (text.empty()) return;
  // Neighbouring literals are merged, also across calls, so Parse compares them in one step.
  if (!tokens_.empty() && tokens_.back().elem == Elem::kLiteral) {
    tokens_.back().text += text;
  } else {
    tokens_.push_back({Elem::kLiteral, std::string(text), 0});
  }
}

Layout& Layout::Append(std::string_view l) {
  text_ += l;
  // lit marks where literal text not yet stored begins, and i is the scan position. "2006-01"
  // gives a year, the literal "-" and a month. Each call is scanned by itself, so "Ja" followed by
  // "n" in a second call stays literal.
  size_t lit = 0;
  for (size_t i = 0; i < l.size();) {
    Chunk c;
    if (ElementAt(l, i, c)) {
      AddLiteral(l.substr(lit, i - lit));
      tokens_.push_back({c.elem, std::string(l.substr(i, c.len)), c.digits});
      i += c.len;
      lit = i;
    } else {
      ++i;
    }
  }
  AddLiteral(l.substr(lit));
  return *this;
}

// The text is not scanned, so "Jan" or "2" added here is written and matched as it stands.
Layout& Layout::AppendLiteral(std::string_view text) {
  text_ += text;
  AddLiteral(text);
  return *this;
}

// ---- Time ----

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds, ZonePtr zone) {
  Time t;
  // Whole seconds are carried out of the nanoseconds and the rest is kept non-negative: 10 s and
  // -1 ns become 9 s and 999999999 ns. Civil and the fraction output rely on that range.
  seconds += FloorDiv(nanoseconds, 1000000000);
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(FloorMod(nanoseconds, 1000000000));
  t.zone_ = zone ? std::move(zone) : UTC();
  return t;
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int nsec, ZonePtr zone) {
  if (!zone) zone = UTC();
  // Months outside 1 to 12 move the year: month 0 is December of the year before, and month 13 is
  // January of the next.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  m0 = FloorMod(m0, 12);
  // Days and times of day may also run past their range, since they are simply added up: January
  // 32 becomes February 1.
  int64_t local = DaysFromCivil(year, m0 + 1, 1) * 86400 + (static_cast<int64_t>(day) - 1) * 86400 +
                  static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec + FloorDiv(nsec, 1000000000);
  // Lookup takes UTC seconds, but only the local time is known yet, so the local value serves as a
  // first guess and the result is looked up again. If the offset rises from 3600 to 7200 at
  // 1000000, local 1005000 first gives 997800, where the offset is 3600, and so ends as 1001400.
  int off = zone->Lookup(local).offset;
  int64_t unix = local - off;
  int off2 = zone->Lookup(unix).offset;
  if (off2 != off) unix = local - off2;
  return FromUnix(unix, FloorMod(nsec, 1000000000), std::move(zone));
}

Time Time::Now(ZonePtr zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return FromUnix(0, ns.count(), std::move(zone));
}

Time::Fields Time::Civil() const {
  int64_t local = sec_ + zone_->Lookup(sec_).offset;
  // The offset is added before the split so that the date is the zone's own. Floor division keeps
  // times before 1970 right: local second -1 is day -1 at 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = FloorMod(local, 86400);
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  Fields f;
  f.year = y;
  f.month = static_cast<int>(m);
  f.day = static_cast<int>(d);
  f.hour = static_cast<int>(secs / 3600);
  f.min = static_cast<int>(secs / 60 % 60);
  f.sec = static_cast<int>(secs % 60);
  f.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  f.wday = WeekdayFromDays(days);
  return f;
}

// These accessors repeat the zone lookup and the calendar conversion on every call, so reading
// several fields converts several times.
int64_t Time::Year() const { return Civil().year; }
int Time::Month() const { return Civil().month; }
int Time::Day() const { return Civil().day; }
int Time::Hour() const { return Civil().hour; }
int Time::Minute() const { return Civil().min; }
int Time::Second() const { return Civil().sec; }
int Time::YearDay() const { return Civil().yday; }
int Time::Weekday() const { return Civil().wday; }

// The instant stays the same; only the fields derived from it change.
Time Time::In(ZonePtr zone) const { return FromUnix(sec_, nsec_, std::move(zone)); }

std::string Time::Format(const Layout& layout) const {
  Fields f = Civil();
  ZoneOffset zo = zone_->Lookup(sec_);
  std::string b;
  b.reserve(layout.Text().size() + 10);
  for (const auto& t : layout.Tokens()) {
    switch (t.elem) {
      case Elem::kLiteral: b += t.text; break;
      case Elem::kLongYear: AppendInt(b, f.year, 4); break;
      // FloorMod keeps the result within 0 to 99 for negative years too: 2024 gives 24, and -1
      // gives 99.
      case Elem::kYear: AppendInt(b, FloorMod(f.year, 100), 2); break;
      case Elem::kLongMonth: b += kLongMonths[f.month - 1]; break;
      case Elem::kMonth: b += kShortMonths[f.month - 1]; break;
      case Elem::kNumMonth: AppendInt(b, f.month, 0); break;
      case Elem::kZeroMonth: AppendInt(b, f.month, 2); break;
      case Elem::kLongWeekDay: b += kLongDays[f.wday]; break;
      case Elem::kWeekDay: b += kShortDays[f.wday]; break;
      case Elem::kDay: AppendInt(b, f.day, 0); break;
      case Elem::kUnderDay: AppendPadded(b, f.day, 2, ' '); break;
      case Elem::kZeroDay: AppendInt(b, f.day, 2); break;
      case Elem::kUnderYearDay: AppendPadded(b, f.yday, 3, ' '); break;
      case Elem::kZeroYearDay: AppendInt(b, f.yday, 3); break;
      case Elem::kHour: AppendInt(b, f.hour, 2); break;
      // Hours 0 and 12 both print as 12, and 13 prints as 1.
      case Elem::kHour12: AppendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 0); break;
      case Elem::kZeroHour12: AppendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 2); break;
      case Elem::kMinute: AppendInt(b, f.min, 0); break;
      case Elem::kZeroMinute: AppendInt(b, f.min, 2); break;
      case Elem::kSecond: AppendInt(b, f.sec, 0); break;
      case Elem::kZeroSecond: AppendInt(b, f.sec, 2); break;
      case Elem::kPM: b += f.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kLowerPM: b += f.hour >= 12 ? "pm" : "am"; break;
      case Elem::kFracSecond0: AppendFraction(b, t.text[0], nsec_, t.digits, false); break;
      case Elem::kFracSecond9: AppendFraction(b, t.text[0], nsec_, t.digits, true); break;
      case Elem::kTZ:
        if (!zo.abbrev.empty()) {
          b += zo.abbrev;
        } else {
          // Without an abbreviation the offset stands in as hours and minutes: -12600 s gives -210
          // minutes and "-0330". The sign is written first so that both parts can be printed
          // unsigned.
          int z = zo.offset / 60;
          b += z < 0 ? '-' : '+';
          z = std::abs(z);
          AppendInt(b, z / 60, 2);
          AppendInt(b, z % 60, 2);
        }
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601SecondsTZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ColonSecondsTZ:
      case Elem::kNumTZ:
      case Elem::kNumSecondsTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ: {
        // The token's text and kind carry the variant, so one branch serves all the offset forms:
        // 19800 s prints as "+0530", "+05:30" or "+05". "Z" depends on the offset being 0, not on
        // the zone's name.
        bool iso = t.text[0] == 'Z';
        if (iso && zo.offset == 0) {
          b += 'Z';
          break;
        }
        int abs = std::abs(zo.offset);
        b += zo.offset < 0 ? '-' : '+';
        AppendInt(b, abs / 3600, 2);
        bool colon = t.text.find(':') != std::string::npos;
        bool shortf = t.elem == Elem::kNumShortTZ || t.elem == Elem::kISO8601ShortTZ;
        if (!shortf) {
          if (colon) b += ':';
          AppendInt(b, abs / 60 % 60, 2);
        }
        if (t.elem == Elem::kNumSecondsTZ || t.elem == Elem::kISO8601SecondsTZ || t.elem == Elem::kNumColonSecondsTZ ||
            t.elem == Elem::kISO8601ColonSecondsTZ) {
          if (colon) b += ':';
          AppendInt(b, abs % 60, 2);
        }
        break;
      }
    }
  }
  return b;
}

// ---- reading ----

errors::Result<Time> Parse(const Layout& layout, std::string_view text, const ZonePtr& zone_in) {
  ZonePtr zone = zone_in ? zone_in : UTC();
  std::string_view value = text;
  auto bad = [&](std::string_view rest, std::string_view elem) {
    return errors::Fail(
        formatx::Sprintf("parsing time %q as %q: cannot parse %q as %q", text, layout.Text(), rest, elem));
  };
  auto range = [&](std::string_view what) {
    return errors::Fail(formatx::Sprintf("parsing time %q: %s out of range", text, what));
  };

  int64_t year = 0;
  // -1 marks a month, day or day of year that was not read, which the checks after the loop depend
  // on. The rest default to zero, so a layout with only a time of day gives January 1 of year 0.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm = false, am = false, utc = false;
  bool have_offset = false;
  int zone_offset = 0;
  std::string zone_name;
  bool have_name = false;

  const auto& toks = layout.Tokens();
  for (size_t k = 0; k < toks.size(); ++k) {
    const auto& t = toks[k];
    // Kept for the error text: a reader may already have moved value, for example past a padding
    // space, when the element fails.
    std::string_view before = value;
    switch (t.elem) {
      case Elem::kLiteral:
        if (!SkipLiteral(value, t.text)) return bad(before, t.text);
        break;
      case Elem::kLongYear: {
        if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) || !IsDigit(value, 3))
          return bad(before, t.text);
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      }
      case Elem::kYear: {
        int y;
        if (!GetNum(value, true, y)) return bad(before, t.text);
        // 69 to 99 fall in the 1900s and 0 to 68 in the 2000s: "69" is 1969 and "68" is 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Elem::kLongMonth:
      case Elem::kMonth: {
        int m = t.elem == Elem::kLongMonth ? LookupName(kLongMonths, 12, value) : LookupName(kShortMonths, 12, value);
        if (m < 0) return bad(before, t.text);
        month = m + 1;
        break;
      }
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        if (!GetNum(value, t.elem == Elem::kZeroMonth, month)) return bad(before, t.text);
        if (month < 1 || month > 12) return range("month");
        break;
      case Elem::kLongWeekDay:
      case Elem::kWeekDay: {
        // The name must be a known one, but it is then dropped; the weekday of the result follows
        // from the date.
        int d = t.elem == Elem::kLongWeekDay ? LookupName(kLongDays, 7, value) : LookupName(kShortDays, 7, value);
        if (d < 0) return bad(before, t.text);
        break;
      }
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        if (t.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (!GetNum(value, t.elem == Elem::kZeroDay, day)) return bad(before, t.text);
        // Only a rough bound, since the month and year may come later in the text; the month's
        // real length is checked after the loop.
        if (day < 1 || day > 31) return range("day");
        break;
      case Elem::kUnderYearDay:
      case Elem::kZeroYearDay:
        for (int s = 0; s < 2 && t.elem == Elem::kUnderYearDay && !value.empty() && value[0] == ' '; ++s)
          value.remove_prefix(1);
        if (!GetNum3(value, t.elem == Elem::kZeroYearDay, yday)) return bad(before, t.text);
        if (yday < 1 || yday > 366) return range("day-of-year");
        break;
      case Elem::kHour:
        // One digit is enough here, so "9" is read although Format would write "09".
        if (!GetNum(value, false, hour)) return bad(before, t.text);
        if (hour > 23) return range("hour");
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        if (!GetNum(value, t.elem == Elem::kZeroHour12, hour)) return bad(before, t.text);
        if (hour > 12) return range("hour");
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        if (!GetNum(value, t.elem == Elem::kZeroMinute, min)) return bad(before, t.text);
        if (min > 59) return range("minute");
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        if (!GetNum(value, t.elem == Elem::kZeroSecond, sec)) return bad(before, t.text);
        if (sec > 59) return range("second");
        // A fraction right after the seconds is read even when the layout has none, unless the
        // layout's next element is a fraction.
        if (value.size() >= 2 && value[0] == '.' && IsDigit(value, 1)) {
          // Literals in between are passed over, and the first other element decides.
          bool next_frac = false;
          for (size_t j = k + 1; j < toks.size(); ++j) {
            if (toks[j].elem == Elem::kLiteral) continue;
            next_frac = toks[j].elem == Elem::kFracSecond0 || toks[j].elem == Elem::kFracSecond9;
            break;
          }
          // This leaves the switch, with the fraction still in value for its own token. Otherwise
          // it is taken here: "07.25" read by "05" gives 7 s and 250000000 ns.
          if (next_frac) break;
          size_t n = 2;
          while (IsDigit(value, n)) ++n;
          ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kLowerPM: {
        if (value.size() < 2) return bad(before, t.text);
        std::string_view p = value.substr(0, 2);
        // The layout's case is binding: "PM" accepts "AM" and "PM" but not "am". The hour is
        // adjusted after the loop, because the marker may stand before it.
        bool upper = t.elem == Elem::kPM;
        if (p == (upper ? "PM" : "pm"))
          pm = true;
        else if (p == (upper ? "AM" : "am"))
          am = true;
        else
          return bad(before, t.text);
        value.remove_prefix(2);
        break;
      }
      case Elem::kFracSecond0: {
        // Exactly as many digits as the layout has zeros are taken; a further digit is left for
        // the next token.
        size_t n = 1 + static_cast<size_t>(t.digits);
        if (value.size() < n || !ParseNanos(value, n, nsec)) return bad(before, t.text);
        value.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond9: {
        if (value.size() < 2 || value[0] != '.' || !IsDigit(value, 1)) break;  // omitted
        // The number of 9s does not limit reading: a layout of ".9" also takes ".123456".
        size_t n = 2;
        while (IsDigit(value, n)) ++n;
        ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case Elem::kTZ: {
        // Tested before other names because it sets utc, which later takes precedence over the
        // zone argument.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ZoneNameLength(value);
        if (n == 0) return bad(before, t.text);
        zone_name = std::string(value.substr(0, n));
        have_name = true;
        value.remove_prefix(n);
        break;
      }
      default: {
        // Numeric offsets, with "Z" standing for UTC in the ISO forms.
        bool iso = t.text[0] == 'Z';
        if (iso && !value.empty() && value[0] == 'Z') {
          utc = true;
          value.remove_prefix(1);
          break;
        }
        bool colon = t.text.find(':') != std::string::npos;
        bool shortf = t.elem == Elem::kNumShortTZ || t.elem == Elem::kISO8601ShortTZ;
        bool secs = t.elem == Elem::kNumSecondsTZ || t.elem == Elem::kISO8601SecondsTZ ||
                    t.elem == Elem::kNumColonSecondsTZ || t.elem == Elem::kISO8601ColonSecondsTZ;
        if (value.empty() || (value[0] != '+' && value[0] != '-')) return bad(before, t.text);
        int sign = value[0] == '-' ? -1 : 1;
        // The offset is read from a copy, and value moves on only once all its parts have been
        // read and are in range.
        std::string_view v = value.substr(1);
        int hh = 0, mm = 0, ss = 0;
        if (!GetNum(v, true, hh)) return bad(before, t.text);
        if (!shortf) {
          if (colon && (v.empty() || v[0] != ':')) return bad(before, t.text);
          if (colon) v.remove_prefix(1);
          if (!GetNum(v, true, mm)) return bad(before, t.text);
        }
        if (secs) {
          if (colon && (v.empty() || v[0] != ':')) return bad(before, t.text);
          if (colon) v.remove_prefix(1);
          if (!GetNum(v, true, ss)) return bad(before, t.text);
        }
        if (hh > 24) return range("time zone offset hour");
        if (mm > 60) return range("time zone offset minute");
        if (ss > 60) return range("time zone offset second");
        // The sign covers all the parts: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
        zone_offset = sign * (hh * 3600 + mm * 60 + ss);
        have_offset = true;
        value = v;
        break;
      }
    }
  }
  if (!value.empty()) {
    return errors::Fail(formatx::Sprintf("parsing time %q: extra text: %q", text, value));
  }
  // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13. Hours of 13 and more, read by a 24-hour
  // element, stay as they are.
  if (pm && hour < 12)
    hour += 12;
  else if (am && hour == 12)
    hour = 0;

  if (yday >= 0) {
    // Has to wait for the year: day 366 passes only in a leap year. The number is then turned into
    // a date, so day 60 of 2024 is February 29, and a month or day that was also read must agree
    // with it.
    if (yday > (IsLeap(year) ? 366 : 365)) return range("day-of-year");
    int64_t y, m, d;
    CivilFromDays(DaysFromCivil(year, 1, 1) + yday - 1, y, m, d);
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return range("day-of-year");
    month = static_cast<int>(m);
    day = static_cast<int>(d);
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Catches what the bound of 31 let through, such as February 30. month is 1 to 12 by now, as
  // DaysInMonth needs.
  if (day > DaysInMonth(year, month)) return range("day");

  // The order of these branches is the precedence: a UTC mark, then a numeric offset, then a zone
  // name, then the zone argument. A name read together with an offset has no effect.
  if (utc) return Time::Date(year, month, day, hour, min, sec, nsec, UTC());
  if (have_offset) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, UTC());
    // The fields were first placed as if they were UTC, so taking the offset away gives the
    // instant: 12:00 at 28800 s is 04:00 UTC.
    t = Time::FromUnix(t.Unix() - zone_offset, t.Nanosecond(), zone);
    // The caller's zone is kept when it has this very offset at that instant; otherwise the result
    // gets a fixed zone without a name.
    if (zone->Lookup(t.Unix()).offset == zone_offset) return t;
    return t.In(FixedZone("", zone_offset));
  }
  if (have_name) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, zone);
    // The name counts as the caller's zone only if that zone uses it at the resulting instant, so
    // a summer name on a winter date does not match.
    if (t.Offset().abbrev == zone_name) return t;
    int off = 0;
    std::string_view n = zone_name;
    if (n.substr(0, 3) == "GMT") n.remove_prefix(3);
    // Only names with a sign carry an offset: "GMT+8" loses its "GMT" and gives 8 * 3600 = 28800.
    // Other names keep offset 0 and are attached to the result as read.
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) off = std::atoi(std::string(n).c_str()) * 3600;
    Time u = Time::Date(year, month, day, hour, min, sec, nsec, UTC());
    return Time::FromUnix(u.Unix() - off, u.Nanosecond(), FixedZone(zone_name, off));
  }
  return Time::Date(year, month, day, hour, min, sec, nsec, zone);
}

}  // namespace service::timex
