// A microphone that hands its audio over two seconds at a time (a bare sine source on the private
// sound server, as a large-latency device does), recorded through the window beside the system
// audio: both saved tracks must be as long as the recording and hold their tone in every tenth of
// a second, the microphone's last block included.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <algorithm>
#include <chrono>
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

// The starts (in seconds) of the tenths of a second between `skip` seconds from the start and
// `skip` from the end whose tone is weaker than half the track's typical one.
std::vector<double> block_quiet_tenths(const std::vector<float>& samples, double hz, double skip) {
  constexpr std::size_t kTenth = 4800;
  const auto skipped = static_cast<std::size_t>(skip * 48000);
  std::vector<double> amplitudes;
  for (std::size_t start = skipped; start + kTenth + skipped <= samples.size(); start += kTenth) {
    amplitudes.push_back(platform::media::testing::tone_amplitude(samples, start, kTenth, hz));
  }
  if (amplitudes.empty()) return {-1.0};
  std::vector<double> sorted = amplitudes;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double typical = sorted[sorted.size() / 2];
  std::vector<double> quiet;
  for (std::size_t i = 0; i < amplitudes.size(); ++i) {
    if (amplitudes[i] < 0.5 * typical || typical < 0.01) {
      quiet.push_back(static_cast<double>(skipped + i * kTenth) / 48000);
    }
  }
  return quiet;
}

TEST_F(WindowTest, AMicrophoneThatDeliversTwoSecondBlocksKeepsEverySecondBesideTheSystemAudio) {
  ASSERT_TRUE(
      server_.pactl("load-module module-sine-source source_name=blocks rate=48000 frequency=660 "
                    "source_properties=device.description=Blocks"));
  AppModel model(settings(), dependencies());
  MainWindow window(model, DisplayLanguage::english);
  show_started(window, model);
  RecordingModel& recording = model.recording();
  choose(find<QComboBox>(window, "recordingModePicker"), "both");
  recording.set_microphone_uid("blocks");
  recording.selection_changed();
  auto* record = find<QPushButton>(window, "recordButton");
  ASSERT_TRUE(spin_until([&] { return record->isEnabled(); }));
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

}  // namespace
}  // namespace pellix::app
