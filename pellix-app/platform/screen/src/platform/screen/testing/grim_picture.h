#pragma once

// The session compositor's output as grim reads it (test_tools/wayland_session.sh names it in
// PELLIX_WAYLAND_OUTPUT): the reference picture of what a Wayland desktop shows.

#include <QByteArray>
#include <QImage>
#include <cstdio>

namespace pellix::platform::screen::testing {

// 0xffRRGGBB words; null when grim cannot read the output.
inline QImage grim_output_picture() {
  const QByteArray command = "grim -t ppm -o '" + qgetenv("PELLIX_WAYLAND_OUTPUT") + "' -";
  FILE* pipe = popen(command.constData(), "r");
  if (pipe == nullptr) return {};
  QByteArray bytes;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    bytes.append(chunk, static_cast<qsizetype>(n));
  }
  if (pclose(pipe) != 0) return {};
  return QImage::fromData(bytes, "PPM").convertToFormat(QImage::Format_RGB32);
}

}  // namespace pellix::platform::screen::testing
