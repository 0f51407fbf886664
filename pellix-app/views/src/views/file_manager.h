#pragma once

// Shows one file selected in the desktop's file manager (the freedesktop FileManager1 interface
// on the session bus), or opens its folder through the desktop's launcher where no file manager
// offers that. The path travels as a URL argument, never through a shell.

#include <QString>

namespace pellix::app {

// False when neither a file manager nor a launcher took the file: nothing opened, and the
// caller has to say so.
bool reveal_in_file_manager(const QString& path);

}  // namespace pellix::app
