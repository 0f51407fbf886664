#pragma once

// The X11 desktop's startup notification for a start that another instance takes over: the
// launcher (a menu, a panel) gave the later process a startup id and shows a busy cursor or a
// "starting" entry until the window for that id says it is there. The later process shows no
// window, so the running instance takes the id on: its window carries it, is activated with the
// launch's time (the window manager lets a window the user just asked for take the focus), and
// the notification is ended for the launcher.

#include <xcb/xcb.h>

#include <QByteArray>

namespace pellix::app {

// The launch's time in a startup id ("..._TIME<n>"), or XCB_CURRENT_TIME where it has none.
xcb_timestamp_t startup_id_time(const QByteArray& startup_id);

// The startup-notification message that ends the launch `startup_id`, as the freedesktop
// protocol writes it: "remove: ID=<id>", the id quoted where it holds a space, a quote or a
// backslash.
QByteArray startup_removal(const QByteArray& startup_id);

// Gives top-level `window` the launch `startup_id` (its _NET_STARTUP_ID), asks the window
// manager to activate it at the launch's time and ends the launch's notification.
void take_over_startup(xcb_connection_t* connection, xcb_window_t window,
                       const QByteArray& startup_id);

}  // namespace pellix::app
