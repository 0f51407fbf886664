/*
 * Installs a zero-margin vertical layout on a widget, which must have no layout yet.
 */
#include "views/flush_column.h"

#include <QVBoxLayout>

namespace pellix::app {

QVBoxLayout* flush_column(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace pellix::app
