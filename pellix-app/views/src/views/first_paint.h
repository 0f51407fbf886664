#pragma once

// Work that should wait until a shown window has painted once: what the user sees first is the
// window, not the wait for that work. Lives on the GUI thread.

#include <chrono>
#include <functional>

class QWidget;

namespace pellix::app {

// Runs `then` once, from the event loop, just after `window` first paints, or after `at_most`
// when it has not painted by then: a window mapped on another desktop paints only once looked at,
// and its work must not wait for that. Nothing runs once the window is gone.
void after_first_paint(QWidget& window, std::chrono::milliseconds at_most,
                       std::function<void()> then);

}  // namespace pellix::app
