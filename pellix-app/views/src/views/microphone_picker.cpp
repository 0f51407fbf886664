#include "views/microphone_picker.h"

#include "views/text.h"

namespace pellix::app {

MicrophonePicker::MicrophonePicker(DisplayLanguage language, QWidget* parent)
    : QComboBox(parent), language_(language) {
  setObjectName("microphonePicker");
  setAccessibleName(resolve_text(label(), language_));
  // The choices are the sound server's device names, the user's own data.
  setProperty(kDataProperty, true);
  // Only a choice made by the user is a choice: a refill moves the current index too.
  connect(this, &QComboBox::activated, this, [this](int index) {
    if (on_choose) on_choose(itemData(index).toString().toStdString());
  });
}

TextRef MicrophonePicker::label() {
  return text_ref("Recording", "captureControls.microphone.label");
}

void MicrophonePicker::show_choices(const std::vector<MicrophoneDevice>& devices,
                                    const std::string& selection) {
  auto choices = microphone_choices(devices, selection);
  // Rebuilt only when the entries change, so a poll never closes an open list.
  if (choices != shown_ || count() == 0) {
    shown_ = std::move(choices);
    clear();
    for (const MicrophoneChoice& choice : shown_) {
      addItem(choice.placeholder ? resolve_text(*choice.placeholder, language_)
                                 : QString::fromStdString(choice.name),
              QString::fromStdString(choice.id));
    }
    if (!shown_.empty() && shown_.front().placeholder) tag(this, *shown_.front().placeholder);
  }
  setCurrentIndex(findData(QString::fromStdString(selection)));
}

}  // namespace pellix::app

#include "moc_microphone_picker.cpp"
