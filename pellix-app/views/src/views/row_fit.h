#pragma once

// Widgets that take the width their row gives them rather than the width of their longest
// text: a page, popover or sheet is then held to the width its own layout asks for, and never
// scrolls sideways or cuts its right edge for one long entry.

class QComboBox;
class QScrollArea;

namespace pellix::app {

// Lets `box` narrow down to a few characters and widen to fill its row; an entry longer than
// the box shows cut at its edge, and whole in the open list (which the
// style widens to its entries).
void fit_to_row(QComboBox* box);

// Lets `scroll` (whose widget resizes with it) scroll up and down only: it asks for the least
// width its widget needs, kept up to date as that widget's layout changes, so the window holding
// it cannot be narrowed to where its rows would be cut or scrolled sideways.
void scroll_only_vertically(QScrollArea* scroll);

}  // namespace pellix::app
