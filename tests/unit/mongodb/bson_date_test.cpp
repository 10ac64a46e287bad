// BSON dates as text, over the whole range a BSON date can hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "service/init/mongodb/bson.h"

namespace {

using service::mongodb::FormatDate;

TEST(BsonDate, TextOverTheWholeRange) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1704164645678, "2024-01-02T03:04:05.678Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},  // a leap day of a century divisible by 400
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-000001-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+010000-01-01T00:00:00.000Z"},
      {8640000000000000, "+275760-09-13T00:00:00.000Z"},  // the last date JavaScript holds
      {-8640000000000000, "-271821-04-20T00:00:00.000Z"},
      {std::numeric_limits<int64_t>::max(), "+292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDate(c.ms), c.text) << c.ms;
}

}  // namespace
