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
// entry; so do the reasons the engine gives for on-device work that cannot run here, and the
// same texts behind the engine's "AI failed: " or "AI unavailable: ". None for any other text.
std::optional<QString> on_device_failure_text(std::string_view message, DisplayLanguage language);

// The sentence for a reason the engine gives for on-device work that can never run on this
// machine (it says what to do instead); none for any other reason.
std::optional<TextRef> on_device_reason(std::string_view reason);

}  // namespace pellix::app
