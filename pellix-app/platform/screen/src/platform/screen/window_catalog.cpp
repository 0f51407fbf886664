/*
 * Orders applications by title, then by id text, so entries with different ids never compare as
 * equivalent.
 */
#include "platform/screen/window_catalog.h"

namespace pellix::platform::screen {

bool application_before(const CaptureApplicationChoice& a, const CaptureApplicationChoice& b) {
  if (a.title != b.title) return a.title < b.title;
  return std::to_string(a.id) < std::to_string(b.id);
}

}  // namespace pellix::platform::screen
