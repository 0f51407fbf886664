#include "models/relative_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellix::app {
namespace {

// The test's distances in milliseconds, from the standard durations.
template <class Duration>
constexpr std::int64_t in_ms(Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}
constexpr std::int64_t kSecond = in_ms(std::chrono::seconds(1));
constexpr std::int64_t kMinute = in_ms(std::chrono::minutes(1));
constexpr std::int64_t kHour = in_ms(std::chrono::hours(1));
constexpr std::int64_t kDay = in_ms(std::chrono::days(1));

// Each distance (instant minus now) reads in the largest whole unit, cut down, in the window's
// language, and says when it next reads otherwise: the view's clock wakes exactly then.
TEST(RelativeTime, ReadsTheDistanceInWholeUnitsAndKnowsWhenItChanges) {
  struct Case {
    std::int64_t distance;
    DisplayLanguage language;
    const char* shown;
    std::int64_t next_change;
  };
  using L = DisplayLanguage;
  const Case kCases[] = {
      {3 * kHour + 40 * kMinute, L::english, "in 3 hours", 40 * kMinute + 1},
      {3 * kHour, L::english, "in 3 hours", 1},
      {-(2 * kMinute + 59 * kSecond), L::english, "2 minutes ago", kSecond},
      {-2 * kMinute, L::english, "2 minutes ago", kMinute},
      {30 * kSecond + 500, L::english, "in 30 seconds", 501},
      {-kSecond, L::english, "1 second ago", kSecond},
      {kMinute, L::english, "in 1 minute", 1},
      {kMinute - 1, L::english, "in 59 seconds", kSecond},
      {7 * kDay + kHour, L::english, "in 7 days", kHour + 1},
      {-kDay, L::english, "1 day ago", kDay},
      {400, L::english, "now", 1400},
      {-400, L::english, "now", 600},
      {0, L::english, "now", kSecond},
      {3 * kHour + 40 * kMinute, L::japanese, "3 時間後", 40 * kMinute + 1},
      {-(2 * kMinute + 59 * kSecond), L::japanese, "2 分前", kSecond},
      {30 * kSecond, L::japanese, "30 秒後", 1},
      {-7 * kDay, L::japanese, "7 日前", kDay},
      {0, L::japanese, "今", kSecond},
  };
  // Any moment will do as now: the texts depend on the distance alone.
  constexpr std::int64_t kNow = 1'766'000'000'000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.distance << (c.language == L::english ? " en" : " ja"));
    EXPECT_EQ(relative_time_text(kNow, kNow + c.distance, c.language).toStdString(), c.shown);
    EXPECT_EQ(relative_time_next_change_ms(kNow, kNow + c.distance), c.next_change);
    // The text holds until then and has changed at that moment.
    const std::int64_t later = kNow + c.next_change;
    const auto shown_at = [&](std::int64_t now) {
      return relative_time_text(now, kNow + c.distance, c.language).toStdString();
    };
    EXPECT_EQ(shown_at(later - 1), c.shown);
    EXPECT_NE(shown_at(later), c.shown);
  }
}

}  // namespace
}  // namespace pellix::app
