// The toolbar's capture settings popovers on the real window: the microphone chosen there is the
// one the recording records (a private PulseAudio server with two microphones of different
// tones), and the video popover's translation context is the one the screen analysis is given.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "models/app_model.h"
#include "platform/media/audio_test_support.h"
#include "views/capture_settings_button.h"
#include "views/main_window.h"
#include "views/testing/live_window.h"
#include "views/testing/window_application.h"
#include "views/text.h"
#include "views/workspace_settings_view.h"

namespace pellix::app {
namespace {

namespace fs = std::filesystem;
using testing::spin;
using testing::spin_until;

// A second microphone "desk" with a 660 Hz tone, paced like a real device as the server's "mic"
// (440 Hz) is: a sine looped into a null sink whose monitor is remapped into a source.
constexpr const char* kDeskMicrophone[] = {
    "load-module module-null-sink sink_name=desk_bus rate=48000 channels=1",
    "load-module module-sine-source source_name=desk_tone rate=48000 frequency=660",
    "load-module module-loopback source=desk_tone sink=desk_bus latency_msec=20 adjust_time=0 "
    "source_dont_move=true sink_dont_move=true",
    "load-module module-remap-source master=desk_bus.monitor source_name=desk "
    "source_properties=device.description=Desk"};

QWidget* open_popover(MainWindow& window, const char* button_name) {
  auto* button = window.findChild<CaptureSettingsButton*>(button_name);
  EXPECT_TRUE(button) << button_name;
  if (!button) return nullptr;
  if (!button->popover()) button->click();
  return button->popover();
}

void choose_microphone(QComboBox* picker, const QString& uid) {
  const int index = picker->findData(uid);
  ASSERT_GE(index, 0) << uid.toStdString();
  picker->setCurrentIndex(index);
  emit picker->activated(index);
}

class WorkspaceMicrophonePicker : public testing::LiveWindowTest {};

TEST_F(WorkspaceMicrophonePicker, TheToolbarsChoiceIsRecordedAndAGoneSourceShowsAsDisconnected) {
  platform::pulse::testing::PulseTestServer& server = server_;
  for (const char* line : kDeskMicrophone) ASSERT_TRUE(server.pactl(line)) << line;
  // Its sink renders seconds at a time until the loopback has lowered its latency.
  ASSERT_TRUE(spin_until([&] { return server.sink_latency_us() <= 200'000; }));
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  model.workspace().set_section(WorkspaceSection::recording);
  RecordingModel& recording = model.recording();
  ASSERT_TRUE(spin_until([&] {
    return std::ranges::any_of(recording.microphones(),
                               [](const MicrophoneDevice& d) { return d.id == "desk"; });
  }));
  ASSERT_EQ(recording.microphone_uid(), "mic");

  // Chosen in the toolbar's popover: the section's own picker and the saved choice follow.
  QWidget* popover = open_popover(window, "recordingSettingsButton");
  ASSERT_TRUE(popover);
  auto* picker = popover->findChild<QComboBox*>("microphonePicker");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->currentData().toString(), "mic");
  choose_microphone(picker, "desk");
  EXPECT_EQ(recording.microphone_uid(), "desk");
  for (auto* shown : window.findChildren<QComboBox*>("microphonePicker")) {
    EXPECT_EQ(shown->currentText(), "Desk");
  }
  EXPECT_EQ(SettingsStore(dir_.filePath("settings.json")).string("recording.microphone"),
            QStringLiteral("desk"));
  window.findChild<CaptureSettingsButton*>("recordingSettingsButton")->click();  // closes it

  // The engine records that microphone: its tone, not the other one's.
  auto* record = window.findChild<QPushButton*>("workspaceCaptureButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  record_audio(model, *recording.recording_id(), 2);
  record->click();
  ASSERT_TRUE(spin_until([&] {
    const auto& all = recording.recordings();
    return all.size() == 1 && all[0].state == bridge::RecordingState::ready;
  }));
  std::vector<float> samples;
  for (const auto& track : recording.recordings()[0].tracks) {
    if (track.kind != bridge::TrackKind::microphone) continue;
    auto decoded = platform::media::testing::decode_file(track.path);
    if (!decoded.samples.empty()) samples = decoded.samples[0];
  }
  ASSERT_GT(samples.size(), 48000U);
  using platform::media::testing::tone_amplitude;
  const std::size_t middle = samples.size() / 2 - 6000;
  EXPECT_GT(tone_amplitude(samples, middle, 12000, 660), 0.05);
  EXPECT_LT(tone_amplitude(samples, middle, 12000, 440), 0.01);

  // The microphone goes away: the popover names the choice as disconnected, first, and offers
  // the others; Record waits for a microphone that is there.
  ASSERT_TRUE(server.remove_source("desk"));
  ASSERT_TRUE(spin_until([&] {
    return std::ranges::none_of(recording.microphones(),
                                [](const MicrophoneDevice& d) { return d.id == "desk"; });
  }));
  popover = open_popover(window, "recordingSettingsButton");
  ASSERT_TRUE(popover);
  picker = popover->findChild<QComboBox*>("microphonePicker");
  ASSERT_TRUE(picker);
  const QString disconnected = resolve_text(
      text_ref("Recording", "captureControls.microphone.disconnected"), DisplayLanguage::english);
  ASSERT_TRUE(spin_until([&] { return picker->itemText(0) == disconnected; }));
  EXPECT_EQ(picker->currentIndex(), 0);
  EXPECT_EQ(picker->itemData(0).toString(), "desk");
  EXPECT_GE(picker->findData(QStringLiteral("mic")), 1);
  EXPECT_FALSE(record->isEnabled());
  // Choosing a microphone that is there replaces the placeholder.
  choose_microphone(picker, "mic");
  EXPECT_EQ(picker->findText(disconnected), -1);
  EXPECT_TRUE(spin_until([&] { return record->isEnabled(); }));

  // The saved recording is still undecided: with nobody to ask it keeps waiting, and the engine
  // is shut down without the question. (Closing the window here as well started a second
  // preparation beside this one, which sometimes reached the question and waited on it.)
  model.library().shutdown_choice = nullptr;
  EXPECT_TRUE(testing::terminates(model));
}

// The video popover's context editor: shown only for a translation a context can travel with,
// and what is typed there is the context the next analysis of the current screen is given.
TEST(WorkspaceVideoSettings, TheTranslationContextTypedThereIsTheScreenAnalysisContext) {
  testing::application();
  QTemporaryDir dir;
  AppStartupDependencies startup;
  startup.directory = [] { return fs::path("/nonexistent"); };
  startup.make_client =
      [](const fs::path&) -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    return std::unexpected(bridge::EngineFailure::failed("not in this test"));
  };
  AppModel model(SettingsStore(dir.filePath("settings.json")), startup);
  ScreenCaptureModel& screen = model.screen();
  WorkspaceSettingsView page(model, CaptureSettingsKind::video, {}, DisplayLanguage::english);
  page.show();
  auto* context = page.findChild<QWidget*>("screenTranslationContext");
  ASSERT_TRUE(context);

  struct Case {
    bool translate;
    const char* provider;
    bool shown;
  };
  const Case kCases[] = {
      {true, "apple", false}, {true, "openai", true}, {true, "", true}, {false, "openai", false}};
  for (const Case& c : kCases) {
    bridge::ScreenSettings settings = screen.settings();
    settings.translate = c.translate;
    settings.translation_inference.provider = c.provider;
    screen.set_settings(settings);
    EXPECT_EQ(context->isVisible(), c.shown) << c.translate << " '" << c.provider << "'";
  }

  // Turned on from the popover's own toggle, the editor comes at once.
  bridge::ScreenSettings settings = screen.settings();
  settings.translate = false;
  settings.translation_inference.provider = "openai";
  screen.set_settings(settings);
  page.findChild<QCheckBox*>("screenAutoTranslationToggle")->click();
  EXPECT_TRUE(screen.settings().translate);
  ASSERT_TRUE(context->isVisible());

  auto* hint = context->findChild<QPlainTextEdit*>("translationHint");
  auto* additional = context->findChild<QPlainTextEdit*>("translationAdditionalInstruction");
  ASSERT_TRUE(hint && additional);
  QTest::keyClicks(hint, "Slides of a chemistry lecture");
  QTest::keyClicks(additional, "Keep formulas as they are");
  EXPECT_EQ(screen.current_translation_context().hint, "Slides of a chemistry lecture");
  EXPECT_EQ(screen.current_translation_context().additional_instruction,
            "Keep formulas as they are");
  // Set elsewhere (a new capture starts with none), the editor shows it.
  screen.set_current_translation_context({});
  EXPECT_TRUE(hint->toPlainText().isEmpty());
  EXPECT_TRUE(additional->toPlainText().isEmpty());
  // A context past the limit is kept whole, with the warning.
  QTest::keyClicks(hint, QString(2001, QLatin1Char('h')));
  EXPECT_EQ(screen.current_translation_context().hint.size(), 2001U);
  EXPECT_TRUE(page.findChild<QLabel*>("translationContextTooLong")->isVisible());
}

// Where the display system captures no single windows (a portal offering monitors only), the
// video targets offer no window and say so beside the choice, in the window's language; the
// region stays chosen by keyboard.
TEST(WorkspaceVideoSettings, OfferNoWindowTargetWhereTheDesktopCapturesNoWindows) {
  testing::application();
  QTemporaryDir dir;
  AppStartupDependencies startup;
  startup.directory = [] { return fs::path("/nonexistent"); };
  startup.make_client =
      [](const fs::path&) -> bridge::EngineResult<std::unique_ptr<bridge::EngineClient>> {
    return std::unexpected(bridge::EngineFailure::failed("not in this test"));
  };
  struct Case {
    DisplayLanguage language;
    const char* note;
  };
  const Case kCases[] = {
      {DisplayLanguage::english, "This desktop offers no window capture. Record a region instead."},
      {DisplayLanguage::japanese,
       "このデスクトップではウインドウをキャプチャできません。代わりに範囲を録画してください。"}};
  for (const Case& c : kCases) {
    AppModel model(SettingsStore(dir.filePath("settings.json")), startup);
    ScreenCaptureModel& screen = model.screen();
    WorkspaceSettingsView page(model, CaptureSettingsKind::video, {}, c.language);
    page.show();
    auto* targets = page.findChild<QComboBox*>("screenTargetPicker");
    auto* note = page.findChild<QLabel*>("windowCaptureNote");
    ASSERT_TRUE(targets && note);
    const auto offered = [&](VideoTargetMode mode) {
      const int row = targets->findData(static_cast<int>(mode));
      return row >= 0 &&
             (targets->model()->flags(targets->model()->index(row, 0)) & Qt::ItemIsEnabled) != 0;
    };
    EXPECT_TRUE(offered(VideoTargetMode::window));
    EXPECT_TRUE(offered(VideoTargetMode::application));
    EXPECT_FALSE(note->isVisible());

    screen.set_captures_windows(false);
    EXPECT_TRUE(offered(VideoTargetMode::region));
    EXPECT_FALSE(offered(VideoTargetMode::window));
    EXPECT_FALSE(offered(VideoTargetMode::application));
    ASSERT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QString::fromUtf8(c.note));
    // The keyboard passes over what is not offered.
    screen.set_video_target(VideoTargetMode::region);
    targets->setFocus();
    QTest::keyClick(targets, Qt::Key_Down);
    EXPECT_EQ(screen.video_target(), VideoTargetMode::region);
  }
}

}  // namespace
}  // namespace pellix::app
