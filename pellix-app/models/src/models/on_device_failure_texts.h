#pragma once

// The media codec (FFmpeg's AAC encoder and readers) and the on-device recognizer and summarizer
// (PocketSphinx, and no summary model) word their failures once, in fixed English, below the
// window's string tables. Their texts travel through the engine as they are; the window shows
// them in its language here.

#include <QString>
#include <optional>
#include <string_view>

#include "app/string_tables.h"

namespace pellix::app {

// The text of such a failure in `language`: a codec text (FFmpeg's own words after it, in
// parentheses, are kept) becomes its "Media" entry, a recognizer's or summarizer's its "AI"
// entry. None for any other text.
std::optional<QString> on_device_failure_text(std::string_view message, DisplayLanguage language);

}  // namespace pellix::app
