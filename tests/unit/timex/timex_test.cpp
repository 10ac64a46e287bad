#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <string>

namespace service::timex {
namespace {

ZonePtr Shanghai() {
  auto z = LoadZone("Asia/Shanghai");
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().Message());
  return z ? *z : UTC();
}

struct RecognitionRow {
  std::string text;
  std::string layout;  // "" when the read fails
  bool ok;
  int hour, min, sec, msec;  // msec: thousandths, or nanoseconds when above 999
  int day = 4;
};

// Every shape of text the recognition knows, read in an explicit zone (+08:00) and in a zone far
// from it (-07:00): the fields never depend on the text's Z or suffix.
TEST(Timex, RecognitionTable) {
  const RecognitionRow rows[] = {
      {"2021-03-04", "2006-01-02", true, 0, 0, 0, 0},
      {"2021-03-04 08:09:10", "2006-01-02 15:04:05", true, 8, 9, 10, 0},
      {"2021-03-04T08:09:10", "2006-01-02T15:04:05", true, 8, 9, 10, 0},
      {"2021-03-04T08:09:10Z", "2006-01-02T15:04:05Z", true, 8, 9, 10, 0},
      {"2021-03-04T08:09:10.123Z", "2006-01-02T15:04:05.000Z", true, 8, 9, 10, 123},
      {"2021-03-04T08:09:10+08:00", "2006-01-02T15:04:05+08:00", true, 8, 9, 10, 0},
      {"2021-03-04T08:09:10.123+08:00", "2006-01-02T15:04:05.000+08:00", true, 8, 9, 10, 123},
      {"2021-03-04 08:09:10.123", "2006-01-02 15:04:05", true, 8, 9, 10, 123},
      {"2021-03-04 8:09:10", "2006-01-02 15:04:05", true, 8, 9, 10, 0},
      {"2021/03/04", "2006-01-02", false, 0, 0, 0, 0},
      {"2021-3-4", "2006-01-02 15:04:05", false, 0, 0, 0, 0},
      {"2021-03-04T08:09:10 abcd", "2006-01-02T15:04:05", false, 0, 0, 0, 0},
      {"2021-02-30", "2006-01-02", false, 0, 0, 0, 0},
      // suffixes holding digits that would be elements if read as the notation stay literal
      {"2021-03-04T08:09:10+05:30", "2006-01-02T15:04:05+05:30", true, 8, 9, 10, 0},
      {"2021-03-04T08:09:10.5-01:02", "2006-01-02T15:04:05.0-01:02", true, 8, 9, 10, 500},
      {"2021-03-04T23:59:59.999999Z", "2006-01-02T15:04:05.000000Z", true, 23, 59, 59, 999999000},
      // out of range fields
      {"2021-13-04", "2006-01-02", false, 0, 0, 0, 0},
      {"2021-03-04 24:00:00", "2006-01-02 15:04:05", false, 0, 0, 0, 0},
      {"2021-03-04 08:60:00", "2006-01-02 15:04:05", false, 0, 0, 0, 0},
      {"2021-03-04 08:09:60", "2006-01-02 15:04:05", false, 0, 0, 0, 0},
      {"2020-02-29", "2006-01-02", true, 0, 0, 0, 0, 29},
      {"", "2006-01-02 15:04:05", false, 0, 0, 0, 0},
      {"2021-03-04T08:09:10.123", "2006-01-02T15:04:05", true, 8, 9, 10, 123},
  };
  for (const ZonePtr& zone : {Shanghai(), FixedZone("W7", -7 * 3600)}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.text + " in " + zone->Name());
      Layout layout = FormatTimeFormat(r.text);
      EXPECT_EQ(layout.Text(), r.layout);
      auto t = ConvertStringToTime(layout, r.text, zone);
      ASSERT_EQ(t.has_value(), r.ok) << (t ? t->Format("2006-01-02 15:04:05.999") : t.error().Message());
      if (!r.ok) continue;
      int month = r.text.substr(5, 2) == "02" ? 2 : 3;
      int year = month == 2 ? 2020 : 2021;
      Time want = Time::Date(year, month, r.day, r.hour, r.min, r.sec, r.msec > 999 ? r.msec : r.msec * 1000000, zone);
      EXPECT_TRUE(t->Equal(want)) << t->Format("2006-01-02T15:04:05.999999999Z07:00");
      EXPECT_EQ(t->Location(), zone);
      EXPECT_EQ(t->Hour(), r.hour);
    }
  }
}

TEST(Timex, ReaderErrorTexts) {
  auto z = FixedZone("X", 0);
  struct Row {
    std::string text;
    std::string want;
  } rows[] = {
      {"2021/03/04", R"(parsing time "2021/03/04" as "2006-01-02": cannot parse "/03/04" as "-")"},
      {"2021-3-4", R"(parsing time "2021-3-4" as "2006-01-02 15:04:05": cannot parse "3-4" as "01")"},
      {"2021-03-04T08:09:10 abcd", R"(parsing time "2021-03-04T08:09:10 abcd": extra text: " abcd")"},
      {"2021-02-30", R"(parsing time "2021-02-30": day out of range)"},
      {"2021-13-04", R"(parsing time "2021-13-04": month out of range)"},
      {"20x1-03-04", R"(parsing time "20x1-03-04" as "2006-01-02": cannot parse "20x1-03-04" as "2006")"},
  };
  for (const auto& r : rows) {
    auto t = ConvertStringToTime(FormatTimeFormat(r.text), r.text, z);
    ASSERT_FALSE(t.has_value()) << r.text;
    EXPECT_EQ(t.error().Message(), r.want);
  }
}

// Formatting the reference moment with a layout gives the layout back, for every element.
TEST(Layout, ReferenceMomentWritesEveryElementAsItself) {
  Time ref = Time::Date(2006, 1, 2, 15, 4, 5, 0, FixedZone("MST", -7 * 3600));
  const char* layouts[] = {
      "Mon Jan 2 15:04:05 MST 2006", "Monday, 02-Jan-06 15:04:05 MST", "January 2, 2006 3:04:05 PM",
      "2006-01-02T15:04:05-07:00",   "02 Jan 06 15:04 -0700",          "-07 -070000 -07:00:00",
      "03:04:05pm 1/2/06 002",
  };
  for (const char* l : layouts) EXPECT_EQ(ref.Format(l), l);
  // padded and "Z" forms write the reference moment in their own way
  EXPECT_EQ(ref.Format("Jan _2 __2"), "Jan  2   2");
  EXPECT_EQ(ref.Format("Z07 Z0700 Z070000 Z07:00 Z07:00:00"), "-07 -0700 -070000 -07:00 -07:00:00");
}

TEST(Layout, WriterForms) {
  auto sh = Shanghai();
  Time t = Time::Date(2021, 3, 4, 8, 9, 10, 120000000, sh);
  struct Row {
    std::string layout;
    std::string want;
  } rows[] = {
      {"2006-01-02 15:04:05", "2021-03-04 08:09:10"},
      {"2006-01-02T15:04:05.000Z07:00", "2021-03-04T08:09:10.120+08:00"},
      {"2006-01-02T15:04:05.999", "2021-03-04T08:09:10.12"},
      {"15:04:05,000000", "08:09:10,000000"},  // a comma is no fraction: the zeros are literal
      {"3:4:5 PM pm Monday Mon January Jan", "8:9:10 AM am Thursday Thu March Mar"},
      {"_2|2|02|1|01|06|002|__2", " 4|4|04|3|03|21|063| 63"},
      {"MST -0700 Z07:00", "CST +0800 +08:00"},
      {"Month Jana", "Month Jana"},  // "Mon" and "Jan" before a lower-case letter are not names
      {"_2006", "_2021"},
  };
  for (const auto& r : rows) EXPECT_EQ(t.Format(r.layout), r.want) << r.layout;

  Time whole = Time::Date(2021, 12, 31, 23, 0, 0, 0, UTC());
  EXPECT_EQ(whole.Format("2006-01-02T15:04:05.999Z07:00 03PM 002"), "2021-12-31T23:00:00Z 11PM 365");
  EXPECT_EQ(whole.In(FixedZone("", 5 * 3600 + 1800)).Format("2006-01-02 15:04 MST"), "2022-01-01 04:30 +0530");
  EXPECT_EQ(Time::Date(2021, 1, 1, 0, 0, 0, 0, UTC()).Format("3:04 PM"), "12:00 AM");
}

TEST(Layout, ReaderRoundTripsAndZones) {
  auto sh = Shanghai();
  Time t = Time::Date(2021, 3, 4, 20, 9, 10, 123456789, sh);
  const char* layouts[] = {
      "2006-01-02T15:04:05.999999999Z07:00",          "Mon Jan _2 15:04:05.000000000 MST 2006",
      "Monday, 02-Jan-06 03:04:05.999999999PM -0700", "2006 002 15:04:05.000000000 -07:00:00",
      "January 2 2006 3:4:5.000000000 pm Z070000",
  };
  for (const char* l : layouts) {
    std::string text = t.Format(l);
    auto back = Parse(l, text, sh);
    ASSERT_TRUE(back.has_value()) << l << ": " << back.error().Message();
    EXPECT_TRUE(back->Equal(t)) << l << " " << text << " -> " << back->Format(layouts[0]);
  }
  // an offset in the text names the instant; the given zone is kept when it has that offset
  auto r = Parse("2006-01-02T15:04:05Z07:00", "2021-03-04T08:09:10+08:00", sh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Location(), sh);
  EXPECT_EQ(r->Unix(), Time::Date(2021, 3, 4, 0, 9, 10, 0, UTC()).Unix());
  r = Parse("2006-01-02T15:04:05Z07:00", "2021-03-04T08:09:10Z", sh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Location()->Name(), "UTC");
  r = Parse("2006-01-02T15:04:05Z07:00", "2021-03-04T08:09:10-03:30", sh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Offset().offset, -(3 * 3600 + 1800));
  EXPECT_EQ(r->Hour(), 8);
  // a zone abbreviation the zone uses keeps the zone
  r = Parse("2006-01-02 15:04 MST", "2021-03-04 08:09 CST", sh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Location(), sh);
  // fraction forms
  EXPECT_EQ(Parse("15:04:05.999", "08:09:10", UTC())->Nanosecond(), 0);
  EXPECT_FALSE(Parse("15:04:05.000", "08:09:10.25", UTC()).has_value());
  // 12-hour clock and names
  EXPECT_EQ(Parse("3:04 PM", "12:30 AM", UTC())->Hour(), 0);
  EXPECT_EQ(Parse("3:04 PM", "12:30 PM", UTC())->Hour(), 12);
  EXPECT_EQ(Parse("3:04 PM", "1:30 PM", UTC())->Hour(), 13);
  EXPECT_EQ(Parse("Jan 2 2006", "sep 9 2021", UTC())->Month(), 9);
  EXPECT_FALSE(Parse("3:04 PM", "13:30 PM", UTC()).has_value());
  EXPECT_FALSE(Parse("Jan 2 2006", "Foo 9 2021", UTC()).has_value());
  // day of the year must agree with month and day
  EXPECT_EQ(Parse("2006 002", "2020 366", UTC())->Day(), 31);
  EXPECT_FALSE(Parse("2006 002", "2021 366", UTC()).has_value());
  EXPECT_FALSE(Parse("2006-01-02 002", "2021-01-05 004", UTC()).has_value());
}

// A fraction is a point and digits, and every literal character (a space included) must be there
// exactly once: a comma fraction or doubled space fails in every shape, both through the guessed
// layout and through layouts given directly.
TEST(Layout, CommaIsNoPointAndLiteralsAreExact) {
  const char* guessed[] = {
      "2021-03-04 08:09:10,123",        // space date-time, fraction read after the seconds
      "2021-03-04T08:09:10,123",        // T date-time, same
      "2021-03-04T08:09:10,123Z",       // fraction of 3 digits, literal Z
      "2021-03-04T08:09:10,1Z",         // fraction of 1 digit, literal Z
      "2021-03-04T08:09:10,123+08:00",  // fraction of 3 digits, copied suffix
      "2021-03-04 08:09:10,123456+08:00",
      "2021-03-04  8:09:10",  // two spaces where the layout has one
      "2021-03-04  08:09:10",
      "2021-03-04 08:09:10 ",  // a trailing space is left over
  };
  for (const char* text : guessed) {
    auto t = ConvertStringToTime(FormatTimeFormat(text), text, UTC());
    EXPECT_FALSE(t.has_value()) << text << " read as " << t->Format("2006-01-02 15:04:05.999999999");
  }

  struct Row {
    const char* layout;
    const char* text;
    bool ok;
    int nsec;
  } rows[] = {
      {"15:04:05", "08:09:10.25", true, 250000000},
      {"15:04:05", "08:09:10,25", false, 0},
      {"15:04:05.000", "08:09:10.250", true, 250000000},
      {"15:04:05.000", "08:09:10,250", false, 0},
      {"15:04:05.999", "08:09:10,25", false, 0},
      {"15:04:05,000", "08:09:10,000", true, 0},  // literal text, read as itself
      {"15:04:05,000", "08:09:10,250", false, 0},
      {"2006-01-02 15:04", "2021-03-04   08:09", false, 0},
      {"2006-01-02  15:04", "2021-03-04  08:09", true, 0},
      {"2006-01-02  15:04", "2021-03-04 08:09", false, 0},
      {"Jan _2 2006", "Mar  4 2021", true, 0},  // the padded day takes its own pad
      {"Jan _2 2006", "Mar   4 2021", false, 0},
  };
  for (const auto& r : rows) {
    auto t = Parse(r.layout, r.text, UTC());
    ASSERT_EQ(t.has_value(), r.ok) << r.layout << " / " << r.text << ": "
                                   << (t ? t->Format("15:04:05.999999999") : t.error().Message());
    if (r.ok) {
      EXPECT_EQ(t->Nanosecond(), r.nsec) << r.layout << " / " << r.text;
    }
  }
}

TEST(Zone, DatabaseRulesAndTZValues) {
  auto ny = LoadZone("America/New_York");
  ASSERT_TRUE(ny.has_value());
  int64_t summer = Time::Date(2021, 7, 1, 12, 0, 0, 0, UTC()).Unix();
  int64_t winter = Time::Date(2021, 1, 1, 12, 0, 0, 0, UTC()).Unix();
  int64_t far_summer = Time::Date(2100, 7, 1, 12, 0, 0, 0, UTC()).Unix();  // past the listed changes
  EXPECT_EQ((*ny)->Lookup(summer).offset, -4 * 3600);
  EXPECT_EQ((*ny)->Lookup(summer).abbrev, "EDT");
  EXPECT_EQ((*ny)->Lookup(winter).abbrev, "EST");
  EXPECT_EQ((*ny)->Lookup(far_summer).abbrev, "EDT");
  // the day of the change: 2021-03-14 02:00 EST
  int64_t change = Time::Date(2021, 3, 14, 7, 0, 0, 0, UTC()).Unix();
  EXPECT_EQ((*ny)->Lookup(change - 1).offset, -5 * 3600);
  EXPECT_EQ((*ny)->Lookup(change).offset, -4 * 3600);

  auto rule = ParseRuleZone("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule.has_value());
  for (int64_t t : {summer, winter, far_summer, change - 1, change})
    EXPECT_EQ((*rule)->Lookup(t).offset, (*ny)->Lookup(t).offset) << t;
  auto south = ParseRuleZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(south.has_value());
  EXPECT_EQ((*south)->Lookup(winter).offset, 11 * 3600);
  EXPECT_EQ((*south)->Lookup(summer).offset, 10 * 3600);
  auto odd = ParseRuleZone("<+0530>-5:30");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ((*odd)->Lookup(summer).offset, 5 * 3600 + 1800);
  EXPECT_EQ((*odd)->Lookup(summer).abbrev, "+0530");
  EXPECT_FALSE(ParseRuleZone("E5").has_value());
  EXPECT_FALSE(ParseRuleZone("EST5EDT,M13.1.0,M11.1.0").has_value());

  EXPECT_EQ(Shanghai()->Lookup(summer).offset, 8 * 3600);
  EXPECT_EQ(Shanghai()->Lookup(summer).abbrev, "CST");
  EXPECT_FALSE(LoadZone("../../etc/passwd").has_value());
  EXPECT_FALSE(LoadZone("/etc/localtime").has_value());
  EXPECT_FALSE(LoadZone("No/Such_Zone").has_value());

  EXPECT_EQ(ZoneFromTZValue("Asia/Shanghai")->Lookup(summer).offset, 8 * 3600);
  EXPECT_EQ(ZoneFromTZValue(":Asia/Shanghai")->Lookup(summer).offset, 8 * 3600);
  EXPECT_EQ(ZoneFromTZValue("CST-8")->Lookup(summer).offset, 8 * 3600);
  EXPECT_EQ(ZoneFromTZValue("")->Lookup(summer).offset, 0);
  EXPECT_EQ(ZoneFromTZValue("garbage!")->Lookup(summer).offset, 0);
  EXPECT_EQ(Local()->Name(), "Local");
}

TEST(Time, CivilFieldsAcrossZonesAndCarry) {
  Time t = Time::FromUnix(1614816550, 0, UTC());  // 2021-03-04 00:09:10 UTC
  EXPECT_EQ(t.Format("2006-01-02 15:04:05 Monday 002"), "2021-03-04 00:09:10 Thursday 063");
  EXPECT_EQ(t.In(FixedZone("", -3600)).Format("2006-01-02 15:04:05"), "2021-03-03 23:09:10");
  EXPECT_TRUE(Time::Date(2021, 13, 1, 0, 0, 0, 0, UTC()).Equal(Time::Date(2022, 1, 1, 0, 0, 0, 0, UTC())));
  EXPECT_TRUE(Time::Date(2021, 3, 1, 0, 0, -1, 0, UTC()).Equal(Time::Date(2021, 2, 28, 23, 59, 59, 0, UTC())));
  EXPECT_EQ(Time::FromUnix(-1, 0, UTC()).Format("2006-01-02 15:04:05"), "1969-12-31 23:59:59");
  EXPECT_EQ(Time::Date(1600, 2, 29, 0, 0, 0, 0, UTC()).Format("2006-01-02 Mon"), "1600-02-29 Tue");
}

}  // namespace
}  // namespace service::timex
