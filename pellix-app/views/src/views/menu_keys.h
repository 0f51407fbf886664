#pragma once

// The desktop's keys for menus where Qt has none: Shift+F10 opens the focused control's context
// menu as the Menu key does (a keyboard without one has only this key), and F10 opens the menu
// bar's first menu. A menu opened from the keyboard comes with its first item chosen.

namespace pellix::app {

// Once per process, with the accessibility; later calls do nothing.
void install_menu_keys();

}  // namespace pellix::app
