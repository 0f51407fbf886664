#pragma once

// Opens a web page in the user's browser through the desktop's launcher (xdg-open), the address
// as one argument, never through a shell. The launcher's exit tells whether anything opened.

#include <functional>

class QUrl;

namespace pellix::app {

// Starts the launcher for `url`; true once it is on its way. `not_opened` runs later, on the
// calling thread, when no launcher could be started or the launcher ended at once with a
// failure because nothing on this desktop opens web pages (xdg-open ends with 3 then).
bool open_in_browser(const QUrl& url, std::function<void()> not_opened);

}  // namespace pellix::app
