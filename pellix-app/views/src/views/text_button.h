#pragma once

// A named button, check box or switch with its text from a string table.

#include "views/text.h"

namespace pellix::app {

template <class Button>
Button* text_button(const char* name, const TextRef& ref, DisplayLanguage language,
                    QWidget* parent) {
  auto* button = new Button(parent);
  button->setObjectName(name);
  set_text(button, ref, language);
  return button;
}

}  // namespace pellix::app
