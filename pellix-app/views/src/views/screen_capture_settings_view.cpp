/*
 * Builds a form of capture settings and keeps it in step with the capture model. The user's picks
 * go straight to the model's setters, and the model's changed signals run sync(), which sets the
 * controls from the model, so the widgets hold no settings of their own. The combo boxes carry
 * enum values as item data, and that data, not the row number, travels in both directions. The
 * kind given at construction decides which rows exist and which part of sync() runs.
 */
#include "views/screen_capture_settings_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QStandardItemModel>

#include "models/screen_controls.h"
#include "models/screen_labels.h"
#include "views/accessibility.h"
#include "views/microphone_picker.h"
#include "views/text.h"

namespace pellix::app {
namespace {

constexpr ScreenshotTargetMode kScreenshotTargets[] = {ScreenshotTargetMode::region,
                                                       ScreenshotTargetMode::display};
constexpr VideoTargetMode kVideoTargets[] = {VideoTargetMode::region, VideoTargetMode::window,
                                             VideoTargetMode::application};
constexpr bridge::ScreenAudio kAudios[] = {bridge::ScreenAudio::none,
                                           bridge::ScreenAudio::microphone,
                                           bridge::ScreenAudio::system, bridge::ScreenAudio::both};

// No backend is a state with its own text. Any kind other than x11 is named as the portal, so a
// further BackendKind would need its own branch here.
TextRef system_title(const std::optional<platform::screen::BackendKind>& kind) {
  if (!kind) return screen_text("screenControls.backendNone");
  return *kind == platform::screen::BackendKind::x11 ? screen_text("screenControls.backendX11")
                                                     : screen_text("screenControls.backendPortal");
}

// N is deduced from the array, so a value added there gets its row without other changes. The item
// data keeps the enum as an int, for findData() and the activated handlers.
template <class E, std::size_t N>
void fill(QComboBox* box, const E (&values)[N], DisplayLanguage language) {
  for (std::size_t i = 0; i < N; ++i) {
    box->addItem(resolve_text(title(values[i]), language), static_cast<int>(values[i]));
  }
  tag(box, title(values[0]));
}

}  // namespace

ScreenCaptureSettingsView::ScreenCaptureSettingsView(AppModel& model, CaptureSettingsKind kind,
                                                     DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), kind_(kind), language_(language) {
  setObjectName(kind == CaptureSettingsKind::screenshot ? "screenshotSettings" : "videoSettings");
  auto* form = new QFormLayout(this);
  ScreenCaptureModel& screen = model_.screen();
  target_ = new QComboBox(this);
  target_->setObjectName("screenTargetPicker");
  form->addRow(text_label(screen_text("screenControls.target"), language_, this), target_);
  if (kind_ == CaptureSettingsKind::screenshot) {
    fill(target_, kScreenshotTargets, language_);
    // activated fires for the user's picks and not for setCurrentIndex(), so sync() can move the
    // row without the value coming back here as a change. The combo boxes therefore need no
    // syncing_ check.
    connect(target_, &QComboBox::activated, this, [this](int index) {
      model_.screen().set_screenshot_target(
          static_cast<ScreenshotTargetMode>(target_->itemData(index).toInt()));
    });
  } else {
    fill(target_, kVideoTargets, language_);
    application_note_ =
        text_label(screen_text("screenPicker.applicationDescription"), language_, this);
    application_note_->setObjectName("applicationNote");
    caption_style(application_note_);
    form->addRow(application_note_);
    window_note_ = new QLabel(this);
    window_note_->setObjectName("windowCaptureNote");
    window_note_->setWordWrap(true);
    caption_style(window_note_);
    form->addRow(window_note_);
    audio_ = new QComboBox(this);
    audio_->setObjectName("screenAudioPicker");
    fill(audio_, kAudios, language_);
    form->addRow(text_label(screen_text("screenControls.audio"), language_, this), audio_);
    microphone_ = new MicrophonePicker(language_, this);
    microphone_->setObjectName("screenMicrophonePicker");
    microphone_label_ = text_label(MicrophonePicker::label(), language_, this);
    form->addRow(microphone_label_, microphone_);
    cursor_ = new QCheckBox(this);
    cursor_->setObjectName("screenCursorToggle");
    set_text(cursor_, screen_text("screenControls.showsCursor"), language_);
    form->addRow(cursor_);
    connect(target_, &QComboBox::activated, this, [this](int index) {
      model_.screen().set_video_target(
          static_cast<VideoTargetMode>(target_->itemData(index).toInt()));
    });
    connect(audio_, &QComboBox::activated, this, [this](int index) {
      model_.screen().set_screen_audio(
          static_cast<bridge::ScreenAudio>(audio_->itemData(index).toInt()));
    });
    // A choice reported while sync() is refilling the picker is not the user's, so it is not
    // written to the model.
    microphone_->on_choose = [this](const std::string& uid) {
      if (!syncing_) model_.screen().set_microphone_uid(uid);
    };
    // toggled also fires when setChecked() changes the state, so without the flag sync() would
    // send the model's own value back to it.
    connect(cursor_, &QCheckBox::toggled, this, [this](bool on) {
      if (!syncing_) model_.screen().set_shows_cursor(on);
    });
  }
  // Which display system the captures come from: X11, or the Wayland desktop portal.
  system_ = new QLabel(this);
  system_->setObjectName("screenCaptureSystem");
  form->addRow(text_label(screen_text("screenControls.backend"), language_, this), system_);
  label_form_fields(this);
  connect(&screen, &ScreenCaptureModel::changed, this, &ScreenCaptureSettingsView::sync);
  // The microphone list comes from the AppModel and the other values from the screen model, so
  // both signals are needed.
  connect(&model_, &AppModel::changed, this, &ScreenCaptureSettingsView::sync);
  sync();
}

void ScreenCaptureSettingsView::sync() {
  // Both ways out of this method clear the flag again; left set, it would make the checkbox and
  // the microphone picker drop the user's changes.
  syncing_ = true;
  const ScreenCaptureModel& screen = model_.screen();
  set_text(system_, system_title(screen.capture_system()), language_);
  // The screenshot form ends here: the note, audio, microphone and cursor pointers used below are
  // null for this kind.
  if (kind_ == CaptureSettingsKind::screenshot) {
    target_->setCurrentIndex(target_->findData(static_cast<int>(screen.screenshot_target())));
    target_->setEnabled(screenshot_settings_enabled(screen));
    syncing_ = false;
    return;
  }
  const bool enabled = video_settings_enabled(screen);
  target_->setCurrentIndex(target_->findData(static_cast<int>(screen.video_target())));
  application_note_->setVisible(screen.video_target() == VideoTargetMode::application);
  // A QComboBox uses a QStandardItemModel unless given another, and its items can be disabled one
  // by one. A target that is not offered stays listed but cannot be picked.
  if (auto* targets = qobject_cast<QStandardItemModel*>(target_->model())) {
    for (int row = 0; row < targets->rowCount(); ++row) {
      targets->item(row)->setEnabled(video_target_offered(
          screen, static_cast<VideoTargetMode>(target_->itemData(row).toInt())));
    }
  }
  const std::optional<TextRef> window_note = video_target_note(screen);
  if (window_note) set_text(window_note_, *window_note, language_);
  window_note_->setVisible(window_note.has_value());
  audio_->setCurrentIndex(audio_->findData(static_cast<int>(screen.screen_audio())));
  const bool uses_microphone = screen.screen_audio() == bridge::ScreenAudio::microphone ||
                               screen.screen_audio() == bridge::ScreenAudio::both;
  microphone_label_->setVisible(uses_microphone);
  microphone_->setVisible(uses_microphone);
  microphone_->show_choices(model_.microphones(), screen.microphone_uid());
  cursor_->setChecked(screen.shows_cursor());
  // Turns the whole video form on or off. The flags of the single target rows are separate, so a
  // target that is not offered stays disabled when the box is enabled again.
  for (QWidget* control : {static_cast<QWidget*>(target_), static_cast<QWidget*>(audio_),
                           static_cast<QWidget*>(microphone_), static_cast<QWidget*>(cursor_)}) {
    control->setEnabled(enabled);
  }
  syncing_ = false;
}

}  // namespace pellix::app

#include "moc_screen_capture_settings_view.cpp"
