/*
 * Builds a form of pickers that keeps no selection of its own: the recording model holds the
 * values, and the widgets mirror them. A user's pick is turned back into a typed value, written to
 * the model and then announced or saved there. In the other direction, the model's changed signal
 * runs one refresh that rewrites the pickers' selections and availability. A shared flag marks
 * that refresh, so the pickers' handlers ignore anything it triggers.
 */
#include "views/recording_settings_view.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include "models/capture_controls.h"
#include "views/accessibility.h"
#include "views/microphone_picker.h"
#include "views/text.h"

namespace pellix::app {

// The model is held by reference and used by the handlers for as long as the view lives, so it
// must outlive the view.
RecordingSettingsView::RecordingSettingsView(RecordingModel& model, DisplayLanguage language,
                                             bool compact, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("recordingSettings");
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  mode_ = new QComboBox(this);
  mode_->setObjectName("recordingModePicker");
  for (RecordingMode mode : kRecordingModes) {
    // The raw value travels as item data beside the translated text, so handlers and sync()
    // identify a mode independently of language and row order.
    mode_->addItem(resolve_text(title(mode), language_), QString::fromUtf8(raw_value(mode)));
  }
  tag(mode_, title(RecordingMode::microphone));
  form->addRow(text_label(text_ref("Recording", "captureControls.source.label"), language_, this), mode_);
  microphone_ = new MicrophonePicker(language_, this);
  form->addRow(text_label(MicrophonePicker::label(), language_, this), microphone_);
  // In the compact form policy_ stays null, which is why later uses test it first.
  if (!compact) {
    policy_ = new QComboBox(this);
    policy_->setObjectName("disconnectPolicyPicker");
    for (MicrophoneDisconnectPolicy policy : kDisconnectPolicies) {
      policy_->addItem(resolve_text(title(policy), language_), QString::fromUtf8(raw_value(policy)));
    }
    tag(policy_, title(MicrophoneDisconnectPolicy::choose_again));
    form->addRow(
        text_label(text_ref("Recording", "captureControls.disconnectPolicy.label"), language_, this),
        policy_);
  }
  reconnect_ = new QPushButton(this);
  reconnect_->setObjectName("reconnectCapture");
  set_text(reconnect_, text_ref("Recording", "captureControls.reconnect"), language_);
  form->addRow(reconnect_);
  label_form_fields(this);

  // The new value goes into the model first, so the pickers and their rules follow at once;
  // the model then applies it to a running recording or only stores it.
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    const auto mode = recording_mode_from_raw(mode_->itemData(index).toString().toStdString());
    // Item data that names no known mode leaves the model untouched.
    if (!mode) return;
    model_.set_mode(*mode);
    model_.selection_changed();
  });
  microphone_->on_choose = [this](const std::string& uid) {
    if (syncing_) return;
    model_.set_microphone_uid(uid);
    model_.selection_changed();
  };
  if (policy_) {
    connect(policy_, &QComboBox::activated, this, [this](int index) {
      if (syncing_) return;
      const auto policy =
          disconnect_policy_from_raw(policy_->itemData(index).toString().toStdString());
      if (!policy) return;
      // Unlike the mode and microphone, the policy does not go through selection_changed(): it is
      // set, saved and pushed in separate calls.
      model_.set_disconnect_policy(*policy);
      model_.save_preferences();
      model_.push_disconnect_policy(*policy);
    });
  }
  // Hands the unchanged selection to the running capture again.
  connect(reconnect_, &QPushButton::clicked, this, [this] { model_.selection_changed(); });
  connect(&model_, &RecordingModel::changed, this, &RecordingSettingsView::sync);
  // The signal reports only later changes, so the first fill is done by hand.
  sync();
}

void RecordingSettingsView::sync() {
  syncing_ = true;
  // findData gives -1 for a value not in the list, and setCurrentIndex(-1) then leaves the box
  // with nothing selected.
  mode_->setCurrentIndex(mode_->findData(QString::fromUtf8(raw_value(model_.mode()))));
  if (policy_) {
    policy_->setCurrentIndex(
        policy_->findData(QString::fromUtf8(raw_value(model_.disconnect_policy()))));
  }
  microphone_->show_choices(model_.microphones(), model_.microphone_uid());
  const RecordingSettingsState controls = recording_settings_state(model_);
  mode_->setEnabled(controls.mode_enabled);
  microphone_->setEnabled(controls.microphone_enabled);
  reconnect_->setVisible(controls.shows_reconnect);
  syncing_ = false;
}

}  // namespace pellix::app

#include "moc_recording_settings_view.cpp"
