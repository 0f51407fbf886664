#pragma once

// A moment told as its distance from now in the window's language ("in 3 hours", "2 minutes
// ago", "3 時間後"), in the largest whole unit of seconds, minutes, hours and days, and when that
// text next changes, so a view on screen refreshes exactly then and an idle one never.

#include <QString>
#include <cstdint>

#include "app/string_tables.h"

namespace pellix::app {

// `at_ms` and `now_ms` in milliseconds since the epoch. The distance is cut down to whole units,
// never rounded up: 2 min 59 s ago is "2 minutes ago"; under a second either way is "now".
QString relative_time_text(std::int64_t now_ms, std::int64_t at_ms, DisplayLanguage language);

// Milliseconds from `now_ms` until `relative_time_text` of `at_ms` reads otherwise (at least 1).
std::int64_t relative_time_next_change_ms(std::int64_t now_ms, std::int64_t at_ms);

}  // namespace pellix::app
