// A recording from the private sound server's microphone, through the shared capture hub and the
// capture coordinator into the real engine, while the coordinator's thread (the GUI thread in the
// application) is held up as a busy machine holds it: the audio waits in the capture side and
// in the sound server's stream, and none of it is lost.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <thread>

#include "capture/capture_coordinator.h"
#include "capture/shared_audio.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/tone_check.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/native_codecs.h"
#include "platform/pulse/pulse_capture_factory.h"
#include "platform/pulse/pulse_test_server.h"

namespace pellix::platform::pulse {
namespace {

namespace fs = std::filesystem;
using app::CaptureCoordinator;
using app::testing::run;

class PulseRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << "pulseaudio did not start";
    app::testing::core_application();
    char name[] = "/tmp/pellix-pulse-recording-XXXXXX";
    dir_ = mkdtemp(name);
    auto created = bridge::EngineClient::create(
        dir_ / "library", media::make_native_audio_codec(), bridge::AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    coordinator_ = CaptureCoordinator::create(
        client_.get(), std::make_shared<app::SharedCaptureFactory>(
                           std::make_shared<app::AudioCaptureHub>(),
                           std::make_shared<PulseCaptureFactory>()));
  }
  void TearDown() override {
    if (coordinator_) (void)run(coordinator_->stop());
    coordinator_.reset();
    if (client_) client_->shutdown().waitForFinished();
    client_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  testing::PulseTestServer server_;
  fs::path dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  std::shared_ptr<CaptureCoordinator> coordinator_;
};

TEST_F(PulseRecordingTest, SecondsOfAHeldUpCoordinatorThreadLoseNoAudio) {
  struct Case {
    const char* name;
    bool stop_at_once;  // the stop itself sends the backlog
    std::chrono::milliseconds hold;
  };
  // Longer than the engine lets audio run ahead of its clock, and many times the sound server's
  // packets that a count of them would have kept; and longer than the capture hub keeps for a
  // recording, beyond which the audio waits in the sound server's stream.
  const Case kCases[] = {{"the recording goes on", false, std::chrono::milliseconds(3500)},
                         {"a stop right after", true, std::chrono::milliseconds(3500)},
                         {"held longer than the hub keeps", false, std::chrono::seconds(13)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto started =
        run(coordinator_->start({app::RecordingMode::microphone, "mic", {}})).result;
    ASSERT_TRUE(started) << app::description(started.error());
    ASSERT_TRUE(app::testing::pass_until(
        [&] { return coordinator_->telemetry().microphone_level > 0; }));
    const double held_from = coordinator_->telemetry().elapsed;
    std::this_thread::sleep_for(c.hold);
    const double held_to = coordinator_->telemetry().elapsed;
    if (!c.stop_at_once) {
      const auto caught_up = [&] {
        const auto telemetry = coordinator_->telemetry();
        return telemetry.warning || telemetry.elapsed > held_to + 1;
      };
      ASSERT_TRUE(app::testing::pass_until(caught_up));
      const auto live = coordinator_->telemetry();
      EXPECT_EQ(live.recording_id, started->id);
      EXPECT_FALSE(live.warning) << live.warning.value_or("");
    }
    auto stopped = run(coordinator_->stop()).result;
    ASSERT_TRUE(stopped && *stopped);
    const bridge::RecordingSnapshot& saved = **stopped;
    EXPECT_EQ(saved.state, bridge::RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    EXPECT_FALSE(coordinator_->telemetry().warning)
        << coordinator_->telemetry().warning.value_or("");
    const bridge::SavedTrack* track = nullptr;
    for (const auto& t : saved.tracks) {
      if (t.kind == app::TrackKind::microphone) track = &t;
    }
    ASSERT_TRUE(track);
    const auto decoded = media::testing::decode_file(track->path);
    ASSERT_EQ(decoded.samples.size(), 1U);
    const std::vector<float>& samples = decoded.samples[0];
    // The held-up seconds hold the tone: audio dropped on the way would be silence there.
    const auto from = static_cast<std::size_t>((held_from + 0.2) * 48000);
    const auto to = static_cast<std::size_t>((held_to - 0.2) * 48000);
    ASSERT_GT(samples.size(), to);
    const std::span<const float> held = std::span(samples).subspan(from, to - from);
    const std::span<const std::uint8_t> pcm(reinterpret_cast<const std::uint8_t*>(held.data()),
                                            held.size_bytes());
    const auto tone = app::testing::measure_tone(pcm, 1, 0, 48000);
    EXPECT_NEAR(tone.frequency, 440, 25);
    // The test server's own loopback may leave short gaps on a loaded machine, not seconds.
    EXPECT_GT(tone.sounding, 0.8);
  }
}

}  // namespace
}  // namespace pellix::platform::pulse
