#pragma once

// The pop-up that chooses a capture's microphone by its device id, shared by every capture
// settings form. A choice that names no listed device stays visible as an entry of its own ("no
// microphone", or "disconnected" for a remembered one), so the picker never shows a microphone
// the capture would not use.

#include <QComboBox>
#include <functional>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "capture/capture_types.h"
#include "models/capture_controls.h"

namespace pellix::app {

class MicrophonePicker : public QComboBox {
  Q_OBJECT

 public:
  explicit MicrophonePicker(DisplayLanguage language, QWidget* parent = nullptr);
  // The picker's label, for the form that places it.
  static TextRef label();
  // Shows `devices` in their order with `selection` chosen.
  void show_choices(const std::vector<MicrophoneDevice>& devices, const std::string& selection);

  // The device id the user chose; never called while the picker is being refilled.
  std::function<void(const std::string&)> on_choose;

 private:
  DisplayLanguage language_;
  std::vector<MicrophoneChoice> shown_;
};

}  // namespace pellix::app
