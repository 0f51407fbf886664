#pragma once

// What the command line asks before any window opens: the help or the version, printed without
// a display; an option Pellix does not know, refused with the usage; and whether the session has
// a display the window can open on, so that a start without one says so instead of aborting in
// the toolkit.

#include <QString>
#include <QStringList>
#include <optional>

#include "app/string_tables.h"

namespace pellix::app {

// An answer that ends the start: what goes to stdout and to stderr, and the exit status.
struct CommandLineExit {
  QString out;
  QString err;
  int status = 0;
};

// The arguments as the executable got them, the first being its name. The toolkit's own
// options (-platform, -style, ...) pass through to the application object.
std::optional<CommandLineExit> answer_command_line(const QStringList& arguments,
                                                   const QString& name, const QString& version,
                                                   DisplayLanguage language);

// Whether the platform the toolkit will load can open a window here: a platform that needs no
// display (offscreen, vnc, ...) always can; X11 needs a server that DISPLAY reaches, Wayland a
// compositor's socket.
bool display_found(const QStringList& arguments);

}  // namespace pellix::app
