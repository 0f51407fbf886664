// A microphone that hands its audio over two seconds at a time (a bare sine source on the private
// sound server, as a large-latency device does), recorded through the window beside the system
// audio: both saved tracks must be as long as the recording and hold their tone in every tenth of
// a second, the microphone's last block included, and also when the user switches from it to
// another microphone mid-recording.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "views/testing/window_test.h"

namespace pellix::app {
namespace {

using bridge::RecordingState;
using bridge::TrackKind;
using testing::spin;
using testing::spin_until;
using testing::WindowTest;

using BlockClock = std::chrono::steady_clock;

double block_seconds_between(BlockClock::time_point from, BlockClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The starts (in seconds) of the tenths of a second wholly within samples [from, to) whose tone is
// weaker than half the typical one of that stretch.
std::vector<double> block_quiet_tenths_within(const std::vector<float>& samples, double hz,
                                              std::size_t from, std::size_t to) {
  constexpr std::size_t kTenth = 4800;
  std::vector<double> amplitudes;
  for (std::size_t start = from; start + kTenth <= std::min(to, samples.size()); start += kTenth) {
    amplitudes.push_back(platform::media::testing::tone_amplitude(samples, start, kTenth, hz));
  }
  if (amplitudes.empty()) return {-1.0};
  std::vector<double> sorted = amplitudes;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double typical = sorted[sorted.size() / 2];
  std::vector<double> quiet;
  for (std::size_t i = 0; i < amplitudes.size(); ++i) {
    if (amplitudes[i] < 0.5 * typical || typical < 0.01) {
      quiet.push_back(static_cast<double>(from + i * kTenth) / 48000);
    }
  }
  return quiet;
}

// The same between `skip` seconds from the start and `skip` from the end.
std::vector<double> block_quiet_tenths(const std::vector<float>& samples, double hz, double skip) {
  const auto skipped = static_cast<std::size_t>(skip * 48000);
  if (samples.size() < 2 * skipped) return {-1.0};
  return block_quiet_tenths_within(samples, hz, skipped, samples.size() - skipped);
}

// A bare sine source on the sound server, which renders two seconds at a time.
constexpr const char* kBlockSource =
    "load-module module-sine-source source_name=blocks rate=48000 frequency=660 "
    "source_properties=device.description=Blocks";

// Sets the window to record both sources with the block source as its microphone; its record
// button once enabled, or none.
QPushButton* block_ready_to_record(MainWindow& window, RecordingModel& recording) {
  auto* mode = window.findChild<QComboBox*>("recordingModePicker");
  const int both = mode ? mode->findData(QStringLiteral("both")) : -1;
  if (both < 0) return nullptr;
  mode->setCurrentIndex(both);
  emit mode->activated(both);
  recording.set_microphone_uid("blocks");
  recording.selection_changed();
  auto* record = window.findChild<QPushButton*>("workspaceCaptureButton");
  return record && spin_until([&] { return record->isEnabled(); }) ? record : nullptr;
}

// The texts the window shows that a user of the English window must never see there: the engine's
// own words for a closed input, or any Japanese.
std::vector<std::string> block_foreign_texts(QWidget& window) {
  std::vector<QString> shown;
  for (auto* label : window.findChildren<QLabel*>()) {
    if (label->isVisible()) shown.push_back(label->text());
  }
  for (auto* button : window.findChildren<QAbstractButton*>()) {
    if (button->isVisible()) shown.push_back(button->text() + button->toolTip());
  }
  std::vector<std::string> foreign;
  for (const QString& text : shown) {
    const bool japanese = std::any_of(text.begin(), text.end(), [](QChar c) {
      return c.unicode() >= 0x3040 && c.unicode() <= 0x9fff;
    });
    if (japanese || text.contains("Input is closed")) foreign.push_back(text.toStdString());
  }
  return foreign;
}

TEST_F(WindowTest, AMicrophoneThatDeliversTwoSecondBlocksKeepsEverySecondBesideTheSystemAudio) {
  ASSERT_TRUE(server_.pactl(kBlockSource));
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  RecordingModel& recording = model.recording();
  QPushButton* record = block_ready_to_record(window, recording);
  ASSERT_TRUE(record);
  ASSERT_TRUE(server_.sink_plays_steadily()) << "the system tone does not play steadily";
  // The recording's time zero falls between the click and its id showing.
  const auto clicked = BlockClock::now();
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  const auto started = BlockClock::now();
  ASSERT_EQ(recording.microphone_uid(), "blocks");
  // Long enough for several blocks; the stop falls inside a block, whose rest is still owed.
  spin(std::chrono::milliseconds(7300));
  const auto stopped = BlockClock::now();
  record->click();
  ASSERT_TRUE(spin_until([&] { return testing::only_recording_ready(recording); }));
  const bridge::RecordingSnapshot saved = recording.recordings()[0];
  EXPECT_FALSE(saved.error) << saved.error.value_or("");
  EXPECT_GT(saved.duration(), block_seconds_between(started, stopped) - 0.1);
  EXPECT_LT(saved.duration(), block_seconds_between(clicked, stopped) + 0.1);

  struct TrackCase {
    TrackKind kind;
    double hz;
  };
  const TrackCase kTracks[] = {{TrackKind::microphone, 660}, {TrackKind::system_audio, 1000}};
  for (const TrackCase& track : kTracks) {
    SCOPED_TRACE(bridge::raw_value(track.kind));
    const auto samples = track_samples(saved, track.kind);
    EXPECT_NEAR(static_cast<double>(samples.size()) / 48000, saved.duration(), 0.1);
    // The first and last fifth of a second may be partial where a device started or stopped.
    EXPECT_EQ(block_quiet_tenths(samples, track.hz, 0.2), std::vector<double>{});
  }
  close_window(window);
}

// The user picks the ordinary microphone while recording from the block one: the switch falls
// inside a block whose audio up to the switch is still owed. The recording goes on, says nothing
// failed, and its microphone track holds the block microphone's tone in every tenth of a second up
// to the switch and the other's from there; Record is offered again after the stop.
TEST_F(WindowTest, SwitchingAwayFromABlockMicrophoneMidRecordingKeepsBothTonesWithoutAGap) {
  ASSERT_TRUE(server_.pactl(kBlockSource));
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  RecordingModel& recording = model.recording();
  QPushButton* record = block_ready_to_record(window, recording);
  ASSERT_TRUE(record);
  // Both tones are checked from the recording's first fifth of a second on: the system tone must
  // already flow into its sink then.
  ASSERT_TRUE(server_.sink_plays_steadily()) << "the system tone does not play steadily";
  record->click();
  ASSERT_TRUE(spin_until([&] { return recording.recording_id().has_value(); }));
  const std::string id = *recording.recording_id();
  // Past the first block, so that what the switch owes is a part of a later one.
  spin(std::chrono::milliseconds(3300));
  choose(find<QComboBox>(window, "microphonePicker"), "mic");
  ASSERT_TRUE(spin_until([&] { return !recording.is_changing(); }));
  EXPECT_EQ(recording.microphone_uid(), "mic");
  spin(std::chrono::milliseconds(2500));
  EXPECT_EQ(recording.recording_id(), std::optional<std::string>(id));
  EXPECT_FALSE(recording.error_message());
  EXPECT_FALSE(recording.capture_warning()) << recording.capture_warning().value_or("");
  EXPECT_EQ(block_foreign_texts(window), std::vector<std::string>{});
  record->click();
  ASSERT_TRUE(spin_until([&] {
    const auto& all = recording.recordings();
    return all.size() == 1 && all[0].state == RecordingState::ready;
  }));
  const bridge::RecordingSnapshot saved = recording.recordings()[0];
  EXPECT_FALSE(saved.error) << saved.error.value_or("");
  EXPECT_TRUE(spin_until([&] { return record->isEnabled(); }));
  EXPECT_FALSE(find<QWidget>(window, "recordingIssueBanner")->isVisible());
  EXPECT_EQ(block_foreign_texts(window), std::vector<std::string>{});

  std::optional<std::uint64_t> switch_frame;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::microphone && change.state.device_uid == "mic") {
      switch_frame = change.at_frame;
    }
  }
  ASSERT_TRUE(switch_frame);
  const auto switched = static_cast<std::size_t>(*switch_frame);
  const auto microphone = track_samples(saved, TrackKind::microphone);
  ASSERT_GT(microphone.size(), switched + 48000);
  constexpr std::size_t kFifth = 9600;
  EXPECT_EQ(block_quiet_tenths_within(microphone, 660, kFifth, switched), std::vector<double>{});
  EXPECT_EQ(block_quiet_tenths_within(microphone, 440, switched + 4800, microphone.size() - kFifth),
            std::vector<double>{});
  const auto system = track_samples(saved, TrackKind::system_audio);
  EXPECT_EQ(block_quiet_tenths(system, 1000, 0.2), std::vector<double>{});
  close_window(window);
}

}  // namespace
}  // namespace pellix::app
