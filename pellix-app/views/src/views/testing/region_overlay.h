#pragma once

// The region overlay a screenshot or a video of a region opens, as the window tests find it.

#include <QApplication>

#include "views/region_selection.h"

namespace pellix::app::testing {

// The overlay on screen still waiting for a drag; none while there is none.
inline RegionSelectionView* open_region_overlay() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* view = qobject_cast<RegionSelectionView*>(widget);
    if (view && view->isVisible() && !view->finished()) return view;
  }
  return nullptr;
}

}  // namespace pellix::app::testing
