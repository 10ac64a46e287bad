/*
 * Picks a layout from the text's length once T and Z are looked for; digits and separators are
 * checked only later, when Parse runs the text against it.
 */
#include "service/util/timex/timex.h"

#include <string>

namespace service::timex {

namespace {

// A fraction of exactly `digits` digits: "." followed by that many zeros.
std::string Fraction(size_t digits) {
  std::string f(digits + 1, '0');
  f[0] = '.';
  return f;
}

}  // namespace

Layout FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 10) return Layout(kDateLayout);
  Layout base(text.find('T') != std::string_view::npos ? kDateTimeTLayout : kDateTimeLayout);
  if (text.find('Z') != std::string_view::npos) {
    if (n == 20) return base.AppendLiteral("Z");
    if (n < 22) return base;
    // Date and time take 19 characters, the point and Z two more, so a 24-character text gets
    // three fraction digits.
    return base.Append(Fraction(n - 21)).AppendLiteral("Z");
  }
  if (n == 25) return base.AppendLiteral(text.substr(n - 6));
  if (n < 27) return base;
  return base.Append(Fraction(n - 26)).AppendLiteral(text.substr(n - 6));
}

errors::Result<Time> ConvertStringToTime(const Layout& layout, std::string_view text, const ZonePtr& zone) {
  return Parse(layout, text, zone);
}

}  // namespace service::timex
