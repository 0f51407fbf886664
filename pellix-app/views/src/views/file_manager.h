#pragma once

// Shows one file selected in the desktop's file manager (the freedesktop FileManager1 interface
// on the session bus), or opens its folder where no file manager offers that. The path travels as
// a URL argument, never through a shell.

#include <QString>

namespace pellix::app {

void reveal_in_file_manager(const QString& path);

}  // namespace pellix::app
