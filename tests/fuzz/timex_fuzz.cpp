// Time texts and layouts. The input picks a mode:
//   0: guessed layout of a text (FormatTimeFormat) read with ConvertStringToTime in a fixed zone;
//   1: a layout (first line) read against a text (rest), and a moment read written back;
//   2: a layout's own text read back gives the same layout, and a moment written with a layout
//      that keeps every field reads back as the same instant;
//   3: a zone rule string.
#include <cstring>

#include "service/util/timex/timex.h"
#include "tests/fuzz/fuzz_input.h"

namespace {
using namespace service::timex;

const char* const kExactLayouts[] = {
    "2006-01-02T15:04:05.999999999Z07:00",
    "2006-01-02 15:04:05.000000000 -0700",
    "Monday, 02-Jan-2006 15:04:05.999999999 -07:00:00",
    "20060102150405.000000000Z070000",
    "002 2006 15h04m05s .000000000 -07:00",
};

int64_t Read64(std::string_view& in) {
  int64_t v = 0;
  size_t n = std::min<size_t>(8, in.size());
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto text = tabfill::fuzz::AsText(data + 1, size - 1);
  static const ZonePtr shanghai = FixedZone("CST", 8 * 3600);
  switch (data[0] % 4) {
    case 0: {
      Layout layout = FormatTimeFormat(text);
      auto t = ConvertStringToTime(layout, text, shanghai);
      if (t) (void)t->Format(layout);
      break;
    }
    case 1: {
      auto [notation, value] = tabfill::fuzz::SplitLine(text);
      Layout layout(notation);
      auto t = Parse(layout, value, shanghai);
      // No read-back check here: with numbers of varying width side by side ("24-2" read from "206-2"
      // and written as "26-2") a layout need not read its own output.
      if (t) (void)t->Format(layout);
      break;
    }
    case 2: {
      auto [notation, rest] = tabfill::fuzz::SplitLine(text);
      Layout layout(notation);
      if (!(Layout(layout.Text()) == layout)) tabfill::fuzz::Violation("a layout's text reads differently", notation);
      (void)Time::FromUnix(Read64(rest) % (int64_t{1} << 40), 0, shanghai).Format(layout);
      // Years 0..9999 and zone offsets in whole minutes within +-23:59 are what the exact layouts carry.
      int64_t sec = Read64(rest) % int64_t{253402300799};
      if (sec < -62135596800) sec = -62135596800;
      int64_t nsec = Read64(rest) % 1000000000;
      if (nsec < 0) nsec = -nsec;
      int offset = static_cast<int>(Read64(rest) % (24 * 60)) * 60;
      auto zone = FixedZone("", offset);
      Time t = Time::FromUnix(sec, nsec, zone);
      for (const char* exact : kExactLayouts) {
        Layout l(exact);
        std::string written = t.Format(l);
        auto back = Parse(l, written, UTC());
        if (!back) tabfill::fuzz::Violation("a written moment does not read back", written);
        if (!back->Equal(t)) tabfill::fuzz::Violation("a written moment reads back as another instant", written);
      }
      break;
    }
    case 3: {
      auto zone = ParseRuleZone(text);
      if (zone) (void)(*zone)->Lookup(Read64(text) % (int64_t{1} << 40));
      break;
    }
  }
  return 0;
}
