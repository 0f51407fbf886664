#pragma once

// The keyboard focus drawn plainly on every control: a ring in the palette's highlight colour
// around the control that has it, once the keyboard has moved the focus in its window. The
// desktop's style draws nothing on a flat tool button and a faint tint on a button, a segment or
// a combo box, which a keyboard user cannot find. Without the keyboard's focus every control
// looks as the style draws it.

namespace pellix::app {

// Once per process, before the first window is shown; later calls do nothing.
void install_focus_ring_style();

}  // namespace pellix::app
