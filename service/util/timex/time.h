#pragma once
// Moments (an instant with the zone its fields are read in) and layouts in the reference-moment
// notation: a layout is the text the moment Mon Jan 2 15:04:05 MST 2006 would show.
//
// Elements: "2006" "06" year; "01" "1" "Jan" "January" month; "02" "2" "_2" day; "002" "__2" day of
// the year; "Mon" "Monday" weekday; "15" hour; "03" "3" hour on the 12-hour clock with "PM"/"pm";
// "04" "4" minute; "05" "5" second; ".000" a fraction of exactly that many digits; ".999" a fraction
// with trailing zeros dropped (a comma is never a fraction's point); "MST" zone abbreviation;
// "-0700" "-07:00" "-07" "-070000" "-07:00:00" numeric offsets; the same with "Z" in place of "-"
// write "Z" for UTC.
// Every other character stands for itself and is read only as itself (one space reads one space).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/timex/zone.h"

namespace service::timex {

class Layout {
 public:
  enum class Elem {
    kLiteral,
    kLongMonth,
    kMonth,
    kNumMonth,
    kZeroMonth,
    kLongWeekDay,
    kWeekDay,
    kDay,
    kUnderDay,
    kZeroDay,
    kUnderYearDay,
    kZeroYearDay,
    kHour,
    kHour12,
    kZeroHour12,
    kMinute,
    kZeroMinute,
    kSecond,
    kZeroSecond,
    kLongYear,
    kYear,
    kPM,
    kLowerPM,
    kTZ,
    kISO8601TZ,
    kISO8601SecondsTZ,
    kISO8601ShortTZ,
    kISO8601ColonTZ,
    kISO8601ColonSecondsTZ,
    kNumTZ,
    kNumSecondsTZ,
    kNumShortTZ,
    kNumColonTZ,
    kNumColonSecondsTZ,
    kFracSecond0,
    kFracSecond9,
  };
  struct Token {
    Elem elem = Elem::kLiteral;
    std::string text;  // as written in the layout
    int digits = 0;    // for fractions
    bool operator==(const Token&) const = default;
  };

  Layout() = default;
  Layout(std::string_view notation) { Append(notation); }  // NOLINT: layouts are written as text
  Layout(const char* notation) : Layout(std::string_view(notation)) {}
  Layout(const std::string& notation) : Layout(std::string_view(notation)) {}

  // Adds text in the notation.
  Layout& Append(std::string_view notation);
  // Adds text that is matched and written unchanged, never read as elements.
  Layout& AppendLiteral(std::string_view text);

  // The layout's text (literal parts as given).
  const std::string& Text() const { return text_; }
  const std::vector<Token>& Tokens() const { return tokens_; }
  bool operator==(const Layout& o) const { return tokens_ == o.tokens_; }

 private:
  void AddLiteral(std::string_view text);
  std::string text_;
  std::vector<Token> tokens_;
};

class Time {
 public:
  Time() : zone_(UTC()) {}  // the epoch, in UTC
  static Time FromUnix(int64_t seconds, int64_t nanoseconds, ZonePtr zone = UTC());
  // Fields beyond their range carry over (month 13 is January of the next year). When the local
  // time does not exist or exists twice, one of the candidate offsets is used.
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int nsec, ZonePtr zone);
  static Time Now(ZonePtr zone = Local());

  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Nanosecond() const { return nsec_; }
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 = Sunday
  ZoneOffset Offset() const { return zone_->Lookup(sec_); }
  const ZonePtr& Location() const { return zone_; }
  Time In(ZonePtr zone) const;

  std::string Format(const Layout& layout) const;

  // Same instant (zones may differ).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }

 private:
  struct Fields {
    int64_t year;
    int month, day, hour, min, sec, yday, wday;
  };
  Fields Civil() const;
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  ZonePtr zone_;
};

// Reads text against a layout; fields are taken in `zone` unless the text carries a zone element
// the layout asks for. Missing fields are zero (January 1st of year 0 when no date is read).
errors::Result<Time> Parse(const Layout& layout, std::string_view text, const ZonePtr& zone);

}  // namespace service::timex
