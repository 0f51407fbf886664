#include "models/relative_time.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace pellix::app {
namespace {

constexpr std::int64_t kRelativeSecondMs = 1000;
constexpr std::int64_t kRelativeMinuteMs = 60 * kRelativeSecondMs;
constexpr std::int64_t kRelativeHourMs = 60 * kRelativeMinuteMs;
constexpr std::int64_t kRelativeDayMs = 24 * kRelativeHourMs;

struct RelativeUnit {
  std::int64_t ms;
  URelativeDateTimeUnit unit;
};

// The largest unit of which the distance holds at least one; none under a second.
const RelativeUnit* relative_unit(std::int64_t distance_ms) {
  static constexpr RelativeUnit kUnits[] = {{kRelativeDayMs, UDAT_REL_UNIT_DAY},
                                            {kRelativeHourMs, UDAT_REL_UNIT_HOUR},
                                            {kRelativeMinuteMs, UDAT_REL_UNIT_MINUTE},
                                            {kRelativeSecondMs, UDAT_REL_UNIT_SECOND}};
  for (const RelativeUnit& unit : kUnits) {
    if (distance_ms >= unit.ms) return &unit;
  }
  return nullptr;
}

std::int64_t relative_distance(std::int64_t now_ms, std::int64_t at_ms) {
  return at_ms >= now_ms ? at_ms - now_ms : now_ms - at_ms;
}

}  // namespace

QString relative_time_text(std::int64_t now_ms, std::int64_t at_ms, DisplayLanguage language) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(language == DisplayLanguage::japanese ? "ja" : "en");
  // Made per call: the formatter is not safe to share between threads, and a view asks at most
  // once per change of its text.
  icu::RelativeDateTimeFormatter formatter(locale, status);
  if (U_FAILURE(status)) return {};
  const std::int64_t distance = relative_distance(now_ms, at_ms);
  icu::UnicodeString text;
  if (const RelativeUnit* unit = relative_unit(distance)) {
    const double count = static_cast<double>(distance / unit->ms);
    formatter.formatNumeric(at_ms >= now_ms ? count : -count, unit->unit, text, status);
  } else {
    formatter.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, text, status);
  }
  if (U_FAILURE(status)) return {};
  return QString::fromUtf16(text.getBuffer(), text.length());
}

std::int64_t relative_time_next_change_ms(std::int64_t now_ms, std::int64_t at_ms) {
  const std::int64_t distance = relative_distance(now_ms, at_ms);
  const RelativeUnit* unit = relative_unit(distance);
  const std::int64_t step = unit ? unit->ms : kRelativeSecondMs;
  if (at_ms < now_ms) {
    // Past: the distance grows, and the text changes when it reaches the next whole unit.
    return (distance / step + 1) * step - distance;
  }
  // Future: the distance shrinks, and the text changes once it falls below its whole units
  // (for "now", once the moment has passed by a whole second).
  if (!unit) return distance + kRelativeSecondMs;
  return distance - distance / step * step + 1;
}

}  // namespace pellix::app
