#pragma once

// The screen side's display services (X11, the desktop portal, PipeWire, the video stream) word
// their failures once, in fixed English, below the window's string tables: they travel as a
// request's failure and as a capture's stored error. The window shows them in its language here.

#include <QString>
#include <optional>
#include <string_view>

#include "app/string_tables.h"

namespace pellix::app {

// The text of such a failure in `language`, also behind the engine's kind prefix a stored error
// carries (a capture's failure is no AI work); words the service added after its own text (": "
// and the reason) are kept. None for any other text.
std::optional<QString> screen_failure_text(std::string_view message, DisplayLanguage language);

}  // namespace pellix::app
