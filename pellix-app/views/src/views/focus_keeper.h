#pragma once

// Keeps the keyboard focus on a control that disables itself while its press is carried out
// (Record while a recording stops, Save while it saves): Qt hands the focus of a disabled
// control on to the next one in the window, where the user's next key would land. Once the
// control is enabled again it takes the focus back, unless the user has moved it meanwhile.

class QWidget;

namespace pellix::app {

void keep_focus_when_disabled(QWidget* control);

}  // namespace pellix::app
