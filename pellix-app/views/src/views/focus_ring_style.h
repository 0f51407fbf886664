#pragma once

// The keyboard focus drawn plainly on every control: a ring in the palette's highlight colour
// around the control that has it, once the keyboard has moved the focus in its window. The
// desktop's style draws nothing on a flat tool button and a faint tint on a button, a segment or
// a combo box, which a keyboard user cannot find. Without the keyboard's focus every control
// looks as the style draws it.
// A menu's unavailable commands are reached by the keyboard too, and read as unavailable: a menu
// whose commands were all unavailable took no focus at all, so a reader went on naming the
// control behind it while the menu was open.

namespace pellix::app {

// Once per process, before the first window is shown; later calls do nothing.
void install_focus_ring_style();

}  // namespace pellix::app
