#pragma once

// The manual editor's small popovers: the translation style, the translation context, the
// import help and the analysis settings (which models translate and summarize, with the
// translation options and the summary template). They keep nothing of their own: every choice
// goes straight into the manual model's composer settings or its draft, and a change made
// elsewhere shows at once.

#include <QFrame>
#include <functional>

#include "app/string_tables.h"

namespace pellix::app {

class AppModel;

// The one popover of the manual page that may be open.
enum class ManualInputPopover : unsigned char { settings, style, context, import_help };

// Opens the popover of `kind` under `anchor`; `closed` runs once when it is gone, whichever way
// it went (a click outside, Escape, `close()` of the frame, or its anchor going away).
QFrame* open_manual_popover(ManualInputPopover kind, AppModel& app, DisplayLanguage language,
                            QWidget* anchor, std::function<void()> closed);

}  // namespace pellix::app
