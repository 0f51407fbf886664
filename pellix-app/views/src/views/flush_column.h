#pragma once

// A column that lays its widgets out edge to edge: the parent (a card, a popover, a pane) draws
// its own padding, so the layout adds none of its own.

class QVBoxLayout;
class QWidget;

namespace pellix::app {

// A vertical layout on `widget` with no margins and `spacing` between its items.
QVBoxLayout* flush_column(QWidget* widget, int spacing);

}  // namespace pellix::app
