#pragma once
// Recognition of the date and time texts found in task data.
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/timex/time.h"
#include "service/util/timex/zone.h"

namespace service::timex {

inline constexpr std::string_view kDateLayout = "2006-01-02";
inline constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateTimeTLayout = "2006-01-02T15:04:05";

// Guesses the layout of a date or date-time text from its length and its letters "T" and "Z". A
// copied zone suffix and the letter Z are literal text: they must be present but do not change the
// moment read. Never fails; a text of another shape gets a layout that will not match it.
Layout FormatTimeFormat(std::string_view text);

// Reads text with the layout in the given zone (the zone is never taken from the text).
errors::Result<Time> ConvertStringToTime(const Layout& layout, std::string_view text, const ZonePtr& zone);

}  // namespace service::timex
