// A recording from the private sound server's microphone, through the shared capture hub and the
// capture coordinator into the real engine, while the coordinator's thread (the GUI thread in the
// application) is held up as a busy machine holds it: the audio waits in the capture side and
// in the sound server's stream, and none of it is lost.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <thread>

#include "capture/capture_coordinator.h"
#include "capture/shared_audio.h"
#include "capture/testing/event_loop.h"
#include "bridge/testing/bound_child.h"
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

  // Plays a steady tone of `hz` at half the full scale into `sink` for `seconds`, as a user's
  // player does (paplay, with its own large buffer); the player's pid.
  pid_t play_tone(const std::string& sink, int hz, int seconds) {
    const fs::path path = dir_ / ("tone-" + std::to_string(hz) + ".wav");
    const std::uint32_t frames = 48000U * static_cast<std::uint32_t>(seconds);
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      samples[i] = static_cast<std::int16_t>(
          std::lround(16383 * std::sin(2 * std::numbers::pi * hz * i / 48000.0)));
    }
    platform::media::testing::write_file(path,
                                         platform::media::testing::pcm16_wav(frames, samples));
    return bridge::testing::BoundChild({"paplay", "--device=" + sink, path.string()}).start();
  }

  // The system track of a recording that stopped ready and without error, decoded up to the
  // recording's end (the encoder pads its last packet); empty, with a failure, otherwise.
  static std::vector<float> saved_system_audio(
      const app::CaptureResult<std::optional<bridge::RecordingSnapshot>>& stopped) {
    if (!stopped || !*stopped) {
      ADD_FAILURE() << "the recording did not stop";
      return {};
    }
    const bridge::RecordingSnapshot& saved = **stopped;
    EXPECT_EQ(saved.state, bridge::RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    for (const auto& track : saved.tracks) {
      if (track.kind != app::TrackKind::system_audio) continue;
      auto decoded = media::testing::decode_file(track.path);
      if (decoded.samples.empty()) break;
      std::vector<float> samples = std::move(decoded.samples[0]);
      samples.resize(std::min<std::size_t>(samples.size(), saved.duration_frames));
      return samples;
    }
    ADD_FAILURE() << "no system track was saved";
    return {};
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

// A steady tone recorded over the real sound server, from a player with the large buffer a
// user's player has, sounds in every millisecond of each saved track: every sample the server
// delivered reaches the track, with no silence put in while the audio still arrives (at each
// whole second, where a block of the track is cut, is where it went missing).
TEST_F(PulseRecordingTest, ASteadyToneSoundsInEveryMillisecondOfEachSavedTrack) {
  // Sinks of their own, so that the recorded tone is the player's alone.
  ASSERT_TRUE(
      server_.pactl("load-module module-null-sink sink_name=voice_bus rate=48000 channels=1"));
  ASSERT_TRUE(server_.pactl(
      "load-module module-remap-source master=voice_bus.monitor source_name=voice "
      "source_properties=device.description=Voice"));
  ASSERT_TRUE(server_.pactl("load-module module-null-sink sink_name=room rate=48000"));
  ASSERT_TRUE(server_.pactl("set-default-sink room"));
  const pid_t voice = play_tone("voice_bus", 440, 90);
  const pid_t room = play_tone("room", 1000, 90);
  ASSERT_GT(voice, 0);
  ASSERT_GT(room, 0);
  struct Case {
    const char* name;
    app::RecordingMode mode;
    std::vector<app::TrackKind> tracks;
  };
  const Case kCases[] = {
      {"microphone", app::RecordingMode::microphone, {app::TrackKind::microphone}},
      {"system audio", app::RecordingMode::system, {app::TrackKind::system_audio}},
      {"both",
       app::RecordingMode::both,
       {app::TrackKind::microphone, app::TrackKind::system_audio}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto started = run(coordinator_->start({c.mode, "voice", {}})).result;
    ASSERT_TRUE(started) << app::description(started.error());
    app::testing::pass_time(std::chrono::seconds(21));
    auto stopped = run(coordinator_->stop()).result;
    ASSERT_TRUE(stopped && *stopped);
    const bridge::RecordingSnapshot& saved = **stopped;
    EXPECT_EQ(saved.state, bridge::RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    for (app::TrackKind kind : c.tracks) {
      const bridge::SavedTrack* track = nullptr;
      for (const auto& t : saved.tracks) {
        if (t.kind == kind) track = &t;
      }
      ASSERT_TRUE(track);
      const auto decoded = media::testing::decode_file(track->path);
      ASSERT_FALSE(decoded.samples.empty());
      const std::vector<float>& samples = decoded.samples[0];
      // The sound server's null sink renders seconds at a time until the recording's stream
      // has lowered its latency, so the tone may begin late; the encoder pads the last
      // packet beyond the recording's end.
      const auto sounding = [](float x) { return std::abs(x) > 0.25F; };
      const auto onset = static_cast<std::size_t>(
          std::find_if(samples.begin(), samples.end(), sounding) - samples.begin());
      ASSERT_LT(onset, 5U * 48000);
      const std::size_t end = std::min<std::size_t>(samples.size(), saved.duration_frames);
      ASSERT_GT(end, onset + 15U * 48000);
      const auto dips = app::testing::tone_dips(samples, 48000, onset + 48000, end);
      std::string found;
      for (const auto& dip : dips) {
        char line[64];
        std::snprintf(line, sizeof line, " %.4f s (%.1f ms)", dip.at / 48000.0,
                      dip.frames / 48.0);
        found += line;
      }
      EXPECT_TRUE(dips.empty()) << (kind == app::TrackKind::microphone ? "microphone" : "system")
                                << " track of " << samples.size() / 48000.0 << " s, "
                                << dips.size() << " dips:" << found;
    }
  }
  bridge::testing::end_child(voice);
  bridge::testing::end_child(room);
}


// The dips of a steady tone in samples[from, to), and the largest step from one sample to the
// next within 10 ms of any of them (or anywhere in it, where there is none).
struct PulseRecordingSeams {
  std::size_t longest = 0;
  float largest_step = 0;
  std::string found;
};
PulseRecordingSeams pulse_recording_seams(const std::vector<float>& samples, std::size_t from,
                                          std::size_t to) {
  PulseRecordingSeams seams;
  const auto steps = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i + 1 < std::min(to, last); ++i) {
      seams.largest_step = std::max(seams.largest_step, std::abs(samples[i + 1] - samples[i]));
    }
  };
  const auto dips = app::testing::tone_dips(samples, 48000, from, to);
  for (const auto& dip : dips) {
    seams.longest = std::max(seams.longest, dip.frames);
    steps(dip.at > from + 480 ? dip.at - 480 : from, dip.at + dip.frames + 480);
    char line[64];
    std::snprintf(line, sizeof line, " %.4f s (%.1f ms)", dip.at / 48000.0, dip.frames / 48.0);
    seams.found += line;
  }
  if (dips.empty()) steps(from, to);
  return seams;
}

// The system audio follows the default output when it changes: the old output records on
// until the new one's audio takes its place at one instant. The sound server moves the player
// of the old output along, so the old output falls silent at the change; a switch that waited
// for a device check and dropped what the old stream held left a third of a second of silence.
TEST_F(PulseRecordingTest, TheSystemAudioFollowsANewDefaultOutputAtOnce) {
  struct Case {
    const char* name;
    std::size_t longest_gap;  // frames of silence the switch may leave at most
  };
  const Case kCases[] = {{"the default output changes", 48 * 120}};
  int made = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string first = "first" + std::to_string(++made);
    const std::string second = "second" + std::to_string(made);
    for (const auto& sink : {first, second}) {
      ASSERT_TRUE(server_.pactl("load-module module-null-sink sink_name=" + sink + " rate=48000"));
    }
    // Readers of their own keep both sinks rendering steadily, as sound cards do: an idle null
    // sink renders seconds at a time, and a stream newly on its monitor would wait that long.
    std::vector<pid_t> children;
    for (const auto& sink : {first, second}) {
      children.push_back(bridge::testing::BoundChild({"parec", "--device=" + sink + ".monitor",
                                                      "--latency-msec=10", "--raw"})
                             .open(1, "/dev/null", O_WRONLY)
                             .start());
    }
    children.push_back(play_tone(first, 1000, 30));
    children.push_back(play_tone(second, 700, 30));
    for (pid_t child : children) ASSERT_GT(child, 0);
    ASSERT_TRUE(server_.pactl("set-default-sink " + first));
    ASSERT_TRUE(server_.sink_plays_steadily(first));
    ASSERT_TRUE(server_.sink_plays_steadily(second));
    auto started = run(coordinator_->start({app::RecordingMode::system, "", {}})).result;
    ASSERT_TRUE(started) << app::description(started.error());
    app::testing::pass_time(std::chrono::seconds(4));
    const double switched = coordinator_->telemetry().elapsed;
    ASSERT_TRUE(server_.pactl("set-default-sink " + second));
    app::testing::pass_time(std::chrono::seconds(4));
    auto stopped = run(coordinator_->stop()).result;
    for (pid_t child : children) bridge::testing::end_child(child);
    const std::vector<float> samples = saved_system_audio(stopped);
    const std::size_t end = samples.size();
    ASSERT_GT(end, 7U * 48000);
    using media::testing::tone_amplitude;
    const auto at = static_cast<std::size_t>(switched * 48000);
    EXPECT_GT(tone_amplitude(samples, at - 48000, 24000, 1000), 0.3);
    EXPECT_GT(tone_amplitude(samples, end - 48000, 24000, 700), 0.3);
    const PulseRecordingSeams seams = pulse_recording_seams(samples, 48000, end);
    EXPECT_LE(seams.longest, c.longest_gap)
        << "switched at " << switched << " s; dips:" << seams.found;
    // The old output falls silent where the server moved its player: that edge, and the new
    // output's sound after the silence, fade instead of stepping by where the tone was.
    const float steady = pulse_recording_seams(samples, end - 48000, end - 24000).largest_step;
    EXPECT_LT(seams.largest_step, 1.5F * steady) << "dips:" << seams.found;
  }
}

// The default output is removed while it plays, as a user unplugs a headset: the server moves the
// system audio's stream to where its default source now is. The stream is followed onto the
// remaining output's monitor, or moved on there from a microphone whose audio is never taken; the
// silence left is no longer than the server's own move, and faded at both edges. A stream the
// server ended instead was replaced by a new one a tenth of a second later, with a click at each
// edge.
TEST_F(PulseRecordingTest, RemovingTheDefaultOutputFollowsTheServersMoveWithoutAClick) {
  struct Case {
    const char* name;
    const char* default_source;  // where the server moves the stream
    std::size_t longest_gap;     // frames of silence the removal may leave at most
  };
  const Case kCases[] = {
      {"moved onto the other output's monitor", "second.monitor", 48 * 40},
      {"moved onto a microphone", "mic", 48 * 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Tones looped into each output that end with their output, each rendered steadily by a
    // reader of its own, as a sound card is.
    for (const std::string sink : {"first", "second"}) {
      ASSERT_TRUE(server_.pactl("load-module module-null-sink sink_name=" + sink + " rate=48000"));
      ASSERT_TRUE(server_.pactl("load-module module-sine-source source_name=" + sink +
                                "_tone rate=48000 frequency=1000"));
      ASSERT_TRUE(server_.pactl("load-module module-loopback source=" + sink +
                                "_tone sink=" + sink +
                                " latency_msec=20 adjust_time=0 source_dont_move=true "
                                "sink_dont_move=true"));
    }
    std::vector<pid_t> readers;
    for (const std::string sink : {"first", "second"}) {
      readers.push_back(bridge::testing::BoundChild({"parec", "--device=" + sink + ".monitor",
                                                     "--latency-msec=10", "--raw"})
                            .open(1, "/dev/null", O_WRONLY)
                            .start());
      ASSERT_GT(readers.back(), 0);
    }
    ASSERT_TRUE(server_.pactl("set-default-sink first"));
    ASSERT_TRUE(server_.pactl(std::string("set-default-source ") + c.default_source));
    ASSERT_TRUE(server_.sink_plays_steadily("first"));
    ASSERT_TRUE(server_.sink_plays_steadily("second"));
    auto started = run(coordinator_->start({app::RecordingMode::system, "", {}})).result;
    ASSERT_TRUE(started) << app::description(started.error());
    app::testing::pass_time(std::chrono::seconds(3));
    const double removed = coordinator_->telemetry().elapsed;
    ASSERT_TRUE(server_.unload_modules("sink_name=first "));
    app::testing::pass_time(std::chrono::seconds(3));
    auto stopped = run(coordinator_->stop()).result;
    for (pid_t reader : readers) bridge::testing::end_child(reader);
    (void)server_.unload_modules(
        "(module-loopback|module-sine-source|module-null-sink).*(first|second)");
    ASSERT_TRUE(server_.pactl("set-default-source mic"));
    const std::vector<float> samples = saved_system_audio(stopped);
    const std::size_t end = samples.size();
    const auto at = static_cast<std::size_t>(removed * 48000);
    ASSERT_GT(end, at + 2 * 48000);
    using media::testing::tone_amplitude;
    // The microphone's 440 Hz never reaches the system track; the other output's tone follows.
    EXPECT_LT(tone_amplitude(samples, at, end - 24000 - at, 440), 0.02);
    EXPECT_GT(tone_amplitude(samples, end - 48000, 24000, 1000), 0.3);
    // A 1 kHz tone steps at most 0.13 of its amplitude from one sample to the next; an edge of
    // silence cut hard steps by where the tone was, most often far more.
    const auto steady =
        static_cast<float>(0.1308 * tone_amplitude(samples, at - 48000, 24000, 1000));
    const PulseRecordingSeams seams = pulse_recording_seams(samples, 48000, end);
    EXPECT_LE(seams.longest, c.longest_gap)
        << "removed at " << removed << " s; dips:" << seams.found;
    EXPECT_LT(seams.largest_step, 1.5F * steady) << "dips:" << seams.found;
  }
}
}  // namespace
}  // namespace pellix::platform::pulse
