// The coordinator over scripted devices and a real engine: a real library in a temporary folder,
// the real AAC codec, so every chunk, epoch and source change is checked by the engine itself.

#include "capture/capture_coordinator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/localization.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "capture/testing/tone_check.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/gated_audio_codec_test_support.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using testing::run;

namespace fs = std::filesystem;
using bridge::RecordingSnapshot;
using bridge::RecordingState;
using platform::media::testing::GatedAudioCodec;
using testing::FakeDevice;
using testing::FakeFactory;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    char name[] = "/tmp/pellix-coordinator-XXXXXX";
    dir_ = mkdtemp(name);
    auto created = bridge::EngineClient::create(
        dir_ / "library", platform::media::make_native_audio_codec(), bridge::AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    factory_ = std::make_shared<FakeFactory>();
    factory_->set_microphones({{"mic-1", "Built-in", 1, true}, {"mic-2", "USB 2", 2, false}});
    coordinator_ = CaptureCoordinator::create(client_.get(), factory_);
  }
  void TearDown() override {
    if (coordinator_) (void)run(coordinator_->stop());
    coordinator_.reset();
    if (client_) client_->shutdown().waitForFinished();
    client_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts over on an engine in library `name` whose encoding the returned codec can hold up.
  std::shared_ptr<GatedAudioCodec> gated_engine(const std::string& name);

  void play(std::chrono::milliseconds duration) { testing::play(*factory_, duration); }
  template <class Done>
  bool play_until(Done done) {
    return testing::play_until(*factory_, done);
  }

  RecordingSnapshot start(CaptureSelection selection) {
    auto started = run(coordinator_->start(selection)).result;
    EXPECT_TRUE(started) << (started ? "" : description(started.error()));
    return started ? *started : RecordingSnapshot{};
  }
  RecordingSnapshot stop() {
    auto stopped = run(coordinator_->stop()).result;
    EXPECT_TRUE(stopped && *stopped) << (stopped ? "none" : description(stopped.error()));
    return stopped && *stopped ? **stopped : RecordingSnapshot{};
  }
  // Every source state the engine received, in order.
  static std::vector<bridge::SourceChange> changes_of(const RecordingSnapshot& snapshot) {
    return snapshot.changes;
  }
  static const bridge::SavedTrack* track(const RecordingSnapshot& snapshot, TrackKind kind) {
    for (const auto& t : snapshot.tracks) {
      if (t.kind == kind) return &t;
    }
    return nullptr;
  }
  static std::string text(const char* key) { return capture_error(key).message; }
  // The seconds 1 to `last` of the saved microphone track whose first half does not hold the
  // fake devices' 440 Hz tone; every one of them when the track is shorter.
  std::vector<std::size_t> quiet_seconds(const RecordingSnapshot& saved, std::size_t last) {
    const bridge::SavedTrack* microphone = track(saved, TrackKind::microphone);
    const auto decoded = microphone ? platform::media::testing::decode_file(microphone->path)
                                    : decltype(platform::media::testing::decode_file("")){};
    const std::vector<float> none;
    const auto& samples = decoded.samples.empty() ? none : decoded.samples[0];
    std::vector<std::size_t> quiet;
    for (std::size_t second = 1; second <= last; ++second) {
      if (samples.size() < second * 48000 + 24000 ||
          platform::media::testing::tone_amplitude(samples, second * 48000, 24000, 440) <= 0.3) {
        quiet.push_back(second);
      }
    }
    return quiet;
  }

  fs::path dir_;
  std::unique_ptr<bridge::EngineClient> client_;
  std::shared_ptr<FakeFactory> factory_;
  std::shared_ptr<CaptureCoordinator> coordinator_;
};

const CaptureSelection kBoth{RecordingMode::both, "", MicrophoneDisconnectPolicy::choose_again};

TEST_F(CoordinatorTest, BothSourcesOpenSystemFirstAnnounceMicrophoneFirstAndSaveTheirTones) {
  const RecordingSnapshot started = start(kBoth);
  EXPECT_EQ(started.state, RecordingState::recording);
  const auto made = factory_->made();
  ASSERT_EQ(made.size(), 2U);
  EXPECT_EQ(made[0]->source(), AudioSource::system_audio);
  EXPECT_EQ(made[1]->source(), AudioSource::microphone);
  // An empty microphone choice records the default device and says so.
  EXPECT_EQ(coordinator_->telemetry().selection.microphone_uid, "mic-1");
  play(std::chrono::milliseconds(1500));
  const CaptureTelemetry live = coordinator_->telemetry();
  EXPECT_EQ(live.recording_id, started.id);
  EXPECT_GT(live.elapsed, 1.0);
  EXPECT_NEAR(live.microphone_level, 1.0, 0.01);  // 4 x RMS of a 0.5 sine, clamped
  EXPECT_GT(live.system_level, 0.9);

  const RecordingSnapshot saved = stop();
  ASSERT_EQ(saved.state, RecordingState::ready) << saved.error.value_or("");
  EXPECT_NEAR(saved.duration(), 1.5, 0.3);
  const auto changes = changes_of(saved);
  ASSERT_GE(changes.size(), 2U);
  EXPECT_EQ(changes[0].state.source, AudioSource::microphone);
  EXPECT_EQ(changes[0].at_frame, 0U);
  EXPECT_EQ(changes[0].state.epoch, 1U);
  EXPECT_EQ(changes[0].state.device_uid, "mic-1");
  EXPECT_EQ(changes[1].state.source, AudioSource::system_audio);
  EXPECT_EQ(changes[1].at_frame, 0U);
  struct Expect {
    TrackKind kind;
    double frequency;
  };
  for (const Expect& e : {Expect{TrackKind::microphone, 440}, Expect{TrackKind::system_audio, 1000}}) {
    const bridge::SavedTrack* t = track(saved, e.kind);
    ASSERT_TRUE(t);
    const auto decoded = platform::media::testing::decode_file(t->path);
    ASSERT_FALSE(decoded.samples.empty());
    const auto& samples = decoded.samples[0];
    ASSERT_GT(samples.size(), 24000U);
    EXPECT_GT(platform::media::testing::tone_amplitude(samples, 12000, 9600, e.frequency), 0.3)
        << static_cast<int>(e.kind);
  }
  const CaptureTelemetry after = coordinator_->telemetry();
  EXPECT_FALSE(after.recording_id);
  EXPECT_EQ(after.elapsed, 0);
  EXPECT_EQ(after.microphone_level, 0);
  for (const auto& device : made) EXPECT_TRUE(device->stopped());
}

TEST_F(CoordinatorTest, StartRefusesWhatCannotRecordAndLeavesNothingOpen) {
  // No microphone at all.
  factory_->set_microphones({});
  auto missing = run(coordinator_->start({RecordingMode::microphone, "", {}})).result;
  ASSERT_FALSE(missing);
  EXPECT_EQ(description(missing.error()), text("captureCoordinator.microphoneMissing"));
  EXPECT_TRUE(factory_->made().empty());
  EXPECT_FALSE(coordinator_->mutating());
  // System audio asks for no microphone and keeps the empty choice.
  start({RecordingMode::system, "", {}});
  EXPECT_EQ(coordinator_->telemetry().selection.microphone_uid, "");
  ASSERT_EQ(factory_->made().size(), 1U);
  // A second start while one runs.
  auto again = run(coordinator_->start({RecordingMode::system, "", {}})).result;
  ASSERT_FALSE(again);
  EXPECT_EQ(description(again.error()), text("captureCoordinator.starting"));
  play(std::chrono::milliseconds(300));
  stop();
  // A microphone nobody has fails the start after system audio opened, which is closed again.
  auto failing = run(coordinator_->start({RecordingMode::both, "nope", {}})).result;
  ASSERT_FALSE(failing);
  EXPECT_EQ(description(failing.error()), text("captureCoordinator.microphoneMissing"));
  for (const auto& device : factory_->made()) EXPECT_TRUE(device->stopped());
}

TEST_F(CoordinatorTest, ConcurrentStopsShareOneFinishAndAStopWithoutRecordingIsNone) {
  auto none = run(coordinator_->stop()).result;
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  start({RecordingMode::microphone, "mic-2", {}});
  play(std::chrono::milliseconds(400));
  auto first = coordinator_->stop();
  auto second = coordinator_->stop();
  auto a = run(std::move(first)).result;
  auto b = run(std::move(second)).result;
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);
  // The next recording goes on with the next epoch of the microphone.
  start({RecordingMode::microphone, "mic-2", {}});
  play(std::chrono::milliseconds(300));
  const RecordingSnapshot next = stop();
  ASSERT_FALSE(next.changes.empty());
  EXPECT_EQ(next.changes[0].state.epoch, 2U);
}

TEST_F(CoordinatorTest, AStopDuringStartFinishesAndDeletesTheNewRecording) {
  auto starting = coordinator_->start(kBoth);
  auto stopping = coordinator_->stop();
  auto started = run(std::move(starting)).result;
  ASSERT_FALSE(started);
  EXPECT_TRUE(is_cancelled(started.error()));
  auto stopped = run(std::move(stopping)).result;
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  for (const auto& device : factory_->made()) EXPECT_TRUE(device->stopped());
  EXPECT_TRUE(client_->recordings().result().empty());
  EXPECT_FALSE(coordinator_->mutating());
}

TEST_F(CoordinatorTest, ALostMicrophoneUnderChooseAgainIsAnnouncedUnavailableAndLeftMissing) {
  start(kBoth);
  play(std::chrono::milliseconds(600));
  auto microphone = factory_->live(AudioSource::microphone);
  auto system = factory_->live(AudioSource::system_audio);
  ASSERT_TRUE(microphone && system);
  microphone->alive = false;
  ASSERT_TRUE(play_until([&] {
    return coordinator_->telemetry().warning == text("captureCoordinator.disconnected");
  }));
  play(std::chrono::milliseconds(800));
  EXPECT_EQ(factory_->live(AudioSource::system_audio), system);  // untouched
  EXPECT_FALSE(factory_->live(AudioSource::microphone));
  const RecordingSnapshot saved = stop();
  ASSERT_EQ(saved.state, RecordingState::ready) << saved.error.value_or("");
  bool announced = false;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::microphone && change.state.epoch == 2) {
      announced = change.state.enabled && !change.state.available && change.at_frame > 0;
    }
  }
  EXPECT_TRUE(announced);
  // The microphone track holds the tone before the loss and silence after it.
  const auto decoded = platform::media::testing::decode_file(track(saved, TrackKind::microphone)->path);
  const auto& samples = decoded.samples.at(0);
  ASSERT_GT(samples.size(), 48000U);
  EXPECT_GT(platform::media::testing::tone_amplitude(samples, 4800, 9600, 440), 0.3);
  EXPECT_LT(platform::media::testing::tone_amplitude(samples, samples.size() - 12000, 9600, 440),
            0.01);
}

TEST_F(CoordinatorTest, ALostMicrophoneUnderUseDefaultSwitchesToTheDefaultDevice) {
  start({RecordingMode::microphone, "mic-2", MicrophoneDisconnectPolicy::use_default});
  play(std::chrono::milliseconds(400));
  factory_->live(AudioSource::microphone)->alive = false;
  factory_->set_microphones({{"mic-1", "Built-in", 1, true}});
  ASSERT_TRUE(play_until(
      [&] { return coordinator_->telemetry().selection.microphone_uid == "mic-1"; }));
  auto replacement = factory_->live(AudioSource::microphone);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->device_uid(), "mic-1");
  EXPECT_FALSE(coordinator_->telemetry().warning);
  play(std::chrono::milliseconds(400));
  const RecordingSnapshot saved = stop();
  ASSERT_EQ(saved.state, RecordingState::ready) << saved.error.value_or("");
  bridge::SourceState last;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::microphone) last = change.state;
  }
  EXPECT_EQ(last.device_uid, "mic-1");
  EXPECT_TRUE(last.available);
  EXPECT_EQ(last.epoch, 3U);
}

TEST_F(CoordinatorTest, ChangesAddAndDropSourcesWithFreshEpochs) {
  // Without a recording a change only stores the selection.
  ASSERT_TRUE(run(coordinator_->change(kBoth, true)).result);
  EXPECT_EQ(coordinator_->telemetry().selection, kBoth);
  EXPECT_TRUE(factory_->made().empty());

  start({RecordingMode::microphone, "mic-1", {}});
  play(std::chrono::milliseconds(300));
  auto microphone = factory_->live(AudioSource::microphone);
  ASSERT_TRUE(run(coordinator_->change({RecordingMode::both, "mic-1", {}}, true)).result);
  EXPECT_EQ(factory_->live(AudioSource::microphone), microphone);  // kept
  ASSERT_TRUE(factory_->live(AudioSource::system_audio));
  play(std::chrono::milliseconds(300));
  ASSERT_TRUE(run(coordinator_->change({RecordingMode::microphone, "mic-1", {}}, true)).result);
  EXPECT_FALSE(factory_->live(AudioSource::system_audio));
  // A microphone nobody has fails before anything is stopped.
  auto missing = run(coordinator_->change({RecordingMode::microphone, "gone", {}}, true)).result;
  ASSERT_FALSE(missing);
  EXPECT_EQ(description(missing.error()), text("captureCoordinator.microphoneMissing"));
  EXPECT_EQ(factory_->live(AudioSource::microphone), microphone);
  play(std::chrono::milliseconds(300));
  const RecordingSnapshot saved = stop();
  ASSERT_EQ(saved.state, RecordingState::ready) << saved.error.value_or("");
  std::vector<bridge::SourceState> system;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::system_audio) system.push_back(change.state);
  }
  ASSERT_EQ(system.size(), 2U);
  EXPECT_TRUE(system[0].enabled && system[0].available);
  EXPECT_EQ(system[0].epoch, 1U);
  EXPECT_FALSE(system[1].enabled);
  EXPECT_EQ(system[1].epoch, 2U);
  EXPECT_TRUE(system[1].device_uid.empty());
}

TEST_F(CoordinatorTest, PumpFailuresStopTheRecordingWithTheirReason) {
  struct Case {
    const char* name;
    const char* key;
    std::function<void(FakeDevice&)> break_it;
  };
  const Case kCases[] = {
      {"overflow", "captureCoordinator.overflow", [](FakeDevice& d) { d.overflow = true; }},
      {"too many packets", "captureCoordinator.drainFailed",
       [](FakeDevice& d) {
         // 300 packets of 10 ms that end now, most from before the recording began.
         const std::uint64_t now = testing::fake_now_ns();
         for (std::uint64_t i = 0; i < 300; ++i) {
           d.push(CapturedPCM{now - (300 - i) * 10'000'000, std::vector<std::uint8_t>(480 * 4)});
         }
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start({RecordingMode::microphone, "mic-1", {}});
    play(std::chrono::milliseconds(200));
    c.break_it(*factory_->live(AudioSource::microphone));
    ASSERT_TRUE(play_until([&] { return !coordinator_->telemetry().recording_id; }));
    EXPECT_EQ(coordinator_->telemetry().warning, text(c.key));
    // A start while that stop still finishes is refused; a stop joins it and gets its snapshot.
    auto refused = run(coordinator_->start({RecordingMode::microphone, "mic-1", {}})).result;
    auto joined = run(coordinator_->stop()).result;
    ASSERT_TRUE(joined && *joined);
    EXPECT_NE((*joined)->state, RecordingState::recording);
    if (!refused) {
      EXPECT_EQ(description(refused.error()), text("captureCoordinator.starting"));
    }
  }
}

// The user stops right after the thread was held longer than the device could hold: the pump
// never ran in between, and the saved recording still says audio was lost.
TEST_F(CoordinatorTest, AStopBeforeThePumpSawTheDevicesLossSavesTheLossAsItsReason) {
  start({RecordingMode::microphone, "mic-1", {}});
  play(std::chrono::milliseconds(200));
  factory_->live(AudioSource::microphone)->overflow = true;
  auto stopped = run(coordinator_->stop()).result;
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(coordinator_->telemetry().warning, text("captureCoordinator.overflow"));
  EXPECT_EQ((*stopped)->error.value_or(""), text("captureCoordinator.overflow"));
}

TEST_F(CoordinatorTest, AudioThatPiledUpWhileThePumpWasHeldReachesTheEngineAndTheRecordingGoesOn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    // The most audio the device hands over at each 10 ms feed after the hold: a sound server's
    // stream gives its backlog in bursts, slower than the pump's catch-up would pass it.
    std::uint64_t burst_ns;
  };
  const Case kCases[] = {
      {"handed over at once", std::chrono::milliseconds(3200),
       std::numeric_limits<std::uint64_t>::max()},
      {"handed over in bursts", std::chrono::milliseconds(7200), 150'000'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RecordingSnapshot started = start({RecordingMode::microphone, "mic-1", {}});
    play(std::chrono::milliseconds(500));
    // The thread of the coordinator is held up for longer than the engine lets audio run ahead
    // of its clock, while the device goes on capturing.
    std::this_thread::sleep_for(c.hold);
    factory_->feed(440, 1000, c.burst_ns);
    testing::play(*factory_, std::chrono::milliseconds(800), c.burst_ns);
    // The device has handed all of it over: on a loaded machine its bursts can still be coming
    // in after the clock has passed the hold.
    const std::shared_ptr<testing::FakeDevice> device =
        factory_->live(AudioSource::microphone);
    ASSERT_TRUE(device);
    ASSERT_TRUE(testing::pass_until([&] {
      factory_->feed(440, 1000, c.burst_ns);
      return device->behind_ns() < 100'000'000 &&
             coordinator_->telemetry().elapsed * 1000 > c.hold.count() + 700;
    }));
    const CaptureTelemetry live = coordinator_->telemetry();
    EXPECT_EQ(live.recording_id, started.id);
    EXPECT_FALSE(live.warning) << live.warning.value_or("");
    const RecordingSnapshot saved = stop();
    ASSERT_EQ(saved.state, RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    // Nothing of the backlog was lost: the tone runs through the held-up seconds.
    const auto held_seconds = static_cast<std::size_t>(c.hold.count() / 1000);
    EXPECT_EQ(quiet_seconds(saved, held_seconds), std::vector<std::size_t>{});
  }
}

std::shared_ptr<GatedAudioCodec> CoordinatorTest::gated_engine(const std::string& name) {
  if (coordinator_) (void)run(coordinator_->stop());
  coordinator_.reset();
  client_->shutdown().waitForFinished();
  auto codec = std::make_shared<GatedAudioCodec>(platform::media::make_native_audio_codec());
  auto created = bridge::EngineClient::create(dir_ / name, codec, bridge::AppEnvironment::dev);
  EXPECT_TRUE(created) << created.error().message();
  client_ = created ? std::move(*created) : nullptr;
  coordinator_ = CaptureCoordinator::create(client_.get(), factory_);
  return codec;
}

// The engine cannot take audio for seconds (its encoding held up): it refuses chunks and clock
// ticks for back-pressure, which says nothing was queued. The recording goes on, and once the
// engine takes audio again every held-up second reaches the saved track; a stop while it is still
// held up waits for it too.
TEST_F(CoordinatorTest, AudioTheEngineWasTooBusyToTakeReachesItOnceItCan) {
  struct Case {
    const char* name;
    bool stop_while_busy;
  };
  const Case kCases[] = {{"the recording goes on", false}, {"a stop while it is busy", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto codec = gated_engine(c.name);
    ASSERT_TRUE(client_);
    const RecordingSnapshot started = start({RecordingMode::microphone, "mic-1", {}});
    play(std::chrono::milliseconds(300));
    codec->shut();
    // Longer than the engine lets what it was given run ahead of its encoding (ten seconds),
    // and than its one-second wait for room.
    play(std::chrono::milliseconds(12000));
    if (c.stop_while_busy) {
      QTimer::singleShot(std::chrono::milliseconds(1500), [codec] { codec->open(); });
    } else {
      codec->open();
      play(std::chrono::milliseconds(1500));
      const CaptureTelemetry live = coordinator_->telemetry();
      EXPECT_EQ(live.recording_id, started.id);
      EXPECT_FALSE(live.warning) << live.warning.value_or("");
    }
    const RecordingSnapshot saved = stop();
    ASSERT_EQ(saved.state, RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    EXPECT_FALSE(coordinator_->telemetry().warning)
        << coordinator_->telemetry().warning.value_or("");
    // Every whole second held up, the last one before a stop right after them included.
    EXPECT_EQ(quiet_seconds(saved, 11), std::vector<std::size_t>{});
  }
}

// While the engine cannot take audio, the thread of the coordinator (the window's) goes on
// serving its events: a chunk the engine refuses for back-pressure is refused at once and sent
// again a pump period later, never waited for in the engine. Measured against the engine's own
// wait for room, made meanwhile by the client's thread for a clock tick it refuses (nothing
// queued): a loop that sat in such waits itself would fire a 10 ms timer a few times in each.
// A stop the engine then stays too busy for ends the recording with the reason once the stop's
// patience is over.
TEST_F(CoordinatorTest, TheEventLoopRunsWhileTheEngineIsTooBusyAndAStopItNeverTakesSaysWhy) {
  auto codec = gated_engine("held up");
  ASSERT_TRUE(client_);
  const RecordingSnapshot started = start({RecordingMode::microphone, "mic-1", {}});
  play(std::chrono::milliseconds(300));
  codec->shut();
  // Longer than the engine lets what it was given run ahead of its encoding (ten seconds).
  play(std::chrono::milliseconds(12000));

  int served = 0;
  QTimer window;
  QObject::connect(&window, &QTimer::timeout, [&] {
    ++served;
    factory_->feed(440, 1000);
  });
  window.start(10);
  constexpr int kEngineWaits = 3;
  for (int k = 0; k < kEngineWaits; ++k) {
    auto waited = client_->advance_clock(started.id, 0);
    ASSERT_TRUE(testing::pass_until([&] { return waited.isFinished(); }));
    const auto answer = waited.result();
    ASSERT_FALSE(answer) << "the engine took a tick while its encoding was held up";
    ASSERT_TRUE(is_engine_busy(answer.error())) << answer.error().message();
  }
  window.stop();
  // A pump waiting on the engine holds the loop for each of its waits: two or three ticks get in
  // between. A loop that keeps running serves about a hundred a wait; a tenth of that leaves room
  // for a loaded machine.
  EXPECT_GE(served, 10 * kEngineWaits) << "the timer fired " << served << " times during "
                                       << kEngineWaits << " of the engine's waits";

  // The codec opens only once the stop has given up on the engine and said why.
  const std::string reason = engine_message(kEngineQueueFullText);
  QTimer opener;
  QObject::connect(&opener, &QTimer::timeout, [&] {
    if (coordinator_->telemetry().warning == reason) codec->open();
  });
  opener.start(50);
  auto stopped = run(coordinator_->stop()).result;
  opener.stop();
  codec->open();
  ASSERT_TRUE(stopped && *stopped) << (stopped ? "none" : description(stopped.error()));
  EXPECT_EQ((*stopped)->error, reason);
  EXPECT_EQ(coordinator_->telemetry().warning, reason);
  EXPECT_EQ(reason, localized("Audio", "engineMessage.queueFull").toStdString());
}

// The window's other calls to the engine (a read, an edit, a delete) share the client's thread
// with the pump's clock ticks. While the engine is too busy for a tick (its encoding held up, the
// microphone giving nothing, so the pump only ticks), a read of the recordings still answers at
// once: measured against the engine's own wait for room, which the client's thread makes for a
// waiting tick it refuses. A pump whose ticks waited in the engine would keep nearly every read
// for most of such a wait.
TEST_F(CoordinatorTest, AReadAnswersWhileTheEngineIsTooBusyForThePumpsClockTicks) {
  auto codec = gated_engine("ticks held up");
  ASSERT_TRUE(client_);
  const RecordingSnapshot started = start({RecordingMode::microphone, "mic-1", {}});
  play(std::chrono::milliseconds(300));
  codec->shut();
  // Nothing is fed from now on: the pump's ticks alone run the clock ten seconds past the encoding.
  const auto refused_for_room = [&](QFuture<bridge::EngineResult<void>> ticked) {
    if (!testing::pass_until([&] { return ticked.isFinished(); })) return false;
    const auto answer = ticked.result();
    return !answer && is_engine_busy(answer.error());
  };
  bool busy = false;
  for (int k = 0; k < 60 && !busy; ++k) {
    testing::pass_time(std::chrono::milliseconds(500));
    busy = refused_for_room(client_->try_advance_clock(started.id, 0));
  }
  ASSERT_TRUE(busy) << "the engine kept taking ticks while its encoding was held up";

  const auto since = [](std::chrono::steady_clock::time_point asked) {
    return std::chrono::steady_clock::now() - asked;
  };
  const auto waited_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(refused_for_room(client_->advance_clock(started.id, 0)));
  const auto engine_wait = since(waited_from);

  constexpr int kReads = 10;
  int slow = 0;
  for (int k = 0; k < kReads; ++k) {
    testing::pass_time(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    auto listed = client_->recordings();
    ASSERT_TRUE(testing::pass_until([&] { return listed.isFinished(); }));
    EXPECT_EQ(listed.result().size(), 1U);
    if (since(asked) * 4 >= engine_wait) ++slow;
  }
  EXPECT_LT(slow, kReads / 2) << slow << " of " << kReads
                              << " reads took a quarter of the engine's wait for room or more";
  codec->open();
  EXPECT_EQ(coordinator_->telemetry().recording_id, started.id);
  EXPECT_FALSE(coordinator_->telemetry().warning) << coordinator_->telemetry().warning.value_or("");
}

TEST_F(CoordinatorTest, AnInputTheEngineEndedShowsTheEnginesReasonInTheInterfaceLanguage) {
  const RecordingSnapshot started = start({RecordingMode::microphone, "mic-1", {}});
  play(std::chrono::milliseconds(300));
  // The engine's own road stops the recording with its fixed text (as its ingest does).
  const std::string reason = "Audio input interrupted: 音声の時刻が録音時計から離れています";
  auto interrupting = client_->interrupt_recording(started.id, reason);
  interrupting.waitForFinished();
  ASSERT_TRUE(interrupting.result());
  ASSERT_TRUE(play_until([&] { return !coordinator_->telemetry().recording_id; }));
  // The stop the pump asked for: joined while it runs, or, on a machine slow to get here, already
  // over, when the engine holds what it saved.
  auto joined = run(coordinator_->stop()).result;
  ASSERT_TRUE(joined) << description(joined.error());
  std::optional<RecordingSnapshot> saved = *joined;
  if (!saved) {
    auto listing = client_->recordings();
    listing.waitForFinished();
    for (const RecordingSnapshot& recording : listing.result()) {
      if (recording.id == started.id) saved = recording;
    }
  }
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->error, reason);
  // Not the closed input the pump met next, and not in the engine's language.
  EXPECT_EQ(coordinator_->telemetry().warning,
            localized("Audio", "engineMessage.clockDrift").toStdString());
  EXPECT_EQ(engine_message(reason), localized("Audio", "engineMessage.clockDrift").toStdString());
  EXPECT_EQ(engine_message("disk full"), "disk full");
  // A full disk is said whichever write met it; other storage failures keep their own text.
  EXPECT_EQ(engine_message("Storage failed: ライブラリのディスクに空きがありません"),
            localized("Audio", "engineMessage.diskFull").toStdString());
  EXPECT_EQ(engine_message("Storage failed: disk I/O error"), "Storage failed: disk I/O error");
  // A disk turned read-only under the recording is said as such, with what is kept.
  EXPECT_EQ(
      engine_message("Storage failed: 書き込み中にライブラリのディスクが読み取り専用になりました"),
      localized("Audio", "engineMessage.libraryTurnedReadOnly").toStdString());
  for (const auto& [language, said] :
       {std::pair{DisplayLanguage::english, "became read-only while recording"},
        std::pair{DisplayLanguage::japanese, "録音中にライブラリのディスクが読み取り専用"}}) {
    EXPECT_NE(resolve_text(text_ref("Audio", "engineMessage.libraryTurnedReadOnly"), language)
                  .toStdString()
                  .find(said),
              std::string::npos);
  }
}

// A microphone that hands its audio over two seconds at a time, as a device with a large latency
// does, beside system audio that comes on time: each block arrives after the engine's usual clock
// has passed most of it, and the last one only after the stop.
TEST_F(CoordinatorTest, AMicrophoneThatHandsOverTwoSecondBlocksKeepsEverySecondOfBothSources) {
  std::uint64_t last_block = testing::fake_now_ns();
  QTimer feeder;
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    const std::uint64_t now = testing::fake_now_ns();
    const bool block_due = now - last_block >= 2'000'000'000;
    if (block_due) last_block = now;
    for (const auto& device : factory_->made()) {
      const bool microphone = device->source() == AudioSource::microphone;
      if (!microphone || block_due) device->feed_tone(microphone ? 440 : 1000, 0.5F);
    }
  });
  feeder.start(10);
  // The recording's time zero falls inside the start, its end inside the stop.
  const auto starting = std::chrono::steady_clock::now();
  const RecordingSnapshot started = start(kBoth);
  const auto running = std::chrono::steady_clock::now();
  testing::pass_time(std::chrono::milliseconds(7300));
  const auto stopping = std::chrono::steady_clock::now();
  const auto seconds = [](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count();
  };
  EXPECT_FALSE(coordinator_->telemetry().warning) << coordinator_->telemetry().warning.value_or("");
  const RecordingSnapshot saved = stop();
  feeder.stop();
  ASSERT_EQ(saved.id, started.id);
  ASSERT_EQ(saved.state, RecordingState::ready);
  EXPECT_FALSE(saved.error) << saved.error.value_or("");
  EXPECT_GT(saved.duration(), seconds(running, stopping) - 0.1);
  EXPECT_LT(saved.duration(), seconds(starting, stopping) + 0.1);
  struct BlockTrack {
    TrackKind kind;
    double hz;
  };
  const BlockTrack kTracks[] = {{TrackKind::microphone, 440}, {TrackKind::system_audio, 1000}};
  for (const BlockTrack& expected : kTracks) {
    SCOPED_TRACE(bridge::raw_value(expected.kind));
    const auto decoded = platform::media::testing::decode_file(track(saved, expected.kind)->path);
    const auto& samples = decoded.samples.at(0);
    EXPECT_NEAR(static_cast<double>(samples.size()) / 48000, saved.duration(), 0.1);
    // Every tenth of a second holds the tone, the first and last fifth aside.
    std::vector<std::size_t> quiet;
    for (std::size_t at = 9600; at + 4800 + 9600 <= samples.size(); at += 4800) {
      if (platform::media::testing::tone_amplitude(samples, at, 4800, expected.hz) < 0.25) {
        quiet.push_back(at / 4800);
      }
    }
    EXPECT_EQ(quiet, std::vector<std::size_t>{});
  }
}

// Feeds the factory's devices every 10 ms: "mic-1" hands its tone over two seconds at a time, as
// a device with a large latency does, "mic-2" and system audio theirs at once.
constexpr double kSwitchBlockHz = 440;
constexpr double kSwitchNextHz = 660;
void switch_feed(QTimer& feeder, FakeFactory& factory) {
  auto last_block = std::make_shared<std::uint64_t>(testing::fake_now_ns());
  QObject::connect(&feeder, &QTimer::timeout, [&factory, last_block] {
    const std::uint64_t now = testing::fake_now_ns();
    const bool block_due = now - *last_block >= 2'000'000'000;
    if (block_due) *last_block = now;
    for (const auto& device : factory.made()) {
      if (device->source() == AudioSource::system_audio) {
        device->feed_tone(1000, 0.5F);
      } else if (device->device_uid() == "mic-2") {
        device->feed_tone(kSwitchNextHz, 0.5F);
      } else if (block_due) {
        device->feed_tone(kSwitchBlockHz, 0.5F);
      }
    }
  });
  feeder.start(10);
}

// The tenths of a second of the track that miss their tone: `before_hz` before `switch_frame`,
// `after_hz` from there (the tenth the switch falls in, and the first and last fifth, aside).
std::vector<std::size_t> switch_quiet_tenths(const bridge::SavedTrack& saved, double before_hz,
                                             double after_hz, std::uint64_t switch_frame) {
  const auto decoded = platform::media::testing::decode_file(saved.path);
  const auto& samples = decoded.samples.at(0);
  std::vector<std::size_t> quiet;
  for (std::size_t at = 9600; at + 4800 + 9600 <= samples.size(); at += 4800) {
    if (at < switch_frame && at + 4800 > switch_frame) continue;
    const double hz = at < switch_frame ? before_hz : after_hz;
    if (platform::media::testing::tone_amplitude(samples, at, 4800, hz) < 0.25) {
      quiet.push_back(at / 4800);
    }
  }
  return quiet;
}

// The user picks another microphone while the one recording hands its audio over two seconds at a
// time: the switch falls inside a block, whose audio up to the switch is still owed. The old
// microphone's tone must run up to the switch and the new one's from there, with no gap, and the
// recording goes on without a warning.
TEST_F(CoordinatorTest, ASwitchAwayFromABlockMicrophoneKeepsWhatItStillOwedUpToTheSwitch) {
  QTimer feeder;
  switch_feed(feeder, *factory_);
  const RecordingSnapshot started = start({RecordingMode::both, "mic-1", {}});
  auto blocks = factory_->live(AudioSource::microphone);
  ASSERT_TRUE(blocks);
  // A second and a bit into the second block.
  testing::pass_time(std::chrono::milliseconds(3200));
  auto switched = run(coordinator_->change({RecordingMode::both, "mic-2", {}}, true)).result;
  ASSERT_TRUE(switched) << description(switched.error());
  EXPECT_TRUE(blocks->stopped());
  ASSERT_TRUE(factory_->live(AudioSource::microphone));
  EXPECT_EQ(factory_->live(AudioSource::microphone)->device_uid(), "mic-2");
  testing::pass_time(std::chrono::milliseconds(2500));
  EXPECT_EQ(coordinator_->telemetry().recording_id, started.id);
  EXPECT_FALSE(coordinator_->telemetry().warning) << coordinator_->telemetry().warning.value_or("");
  const RecordingSnapshot saved = stop();
  feeder.stop();
  ASSERT_EQ(saved.state, RecordingState::ready);
  EXPECT_FALSE(saved.error) << saved.error.value_or("");

  std::optional<std::uint64_t> switch_frame;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::microphone && change.state.device_uid == "mic-2") {
      switch_frame = change.at_frame;
    }
  }
  ASSERT_TRUE(switch_frame);
  EXPECT_GT(*switch_frame, 3U * 48000);
  EXPECT_EQ(switch_quiet_tenths(*track(saved, TrackKind::microphone), kSwitchBlockHz, kSwitchNextHz,
                                *switch_frame),
            std::vector<std::size_t>{});
  EXPECT_EQ(switch_quiet_tenths(*track(saved, TrackKind::system_audio), 1000, 1000, *switch_frame),
            std::vector<std::size_t>{});
}

// The default output changes while both outputs play, and the new output's stream has its first
// audio only a while after its start, as a sound server's has (25 ms on PipeWire), or begins with
// the server's zeros (PulseAudio): the old output is recorded on until the new one's sound, so
// the system track does not fall silent at the switch.
TEST_F(CoordinatorTest, ANewDefaultOutputWhoseStreamStartsLateLeavesNoSilenceAtTheSwitch) {
  struct Case {
    const char* name;
    std::uint64_t first_audio_delay_ns;
    std::uint64_t first_silence_ns;
  };
  const Case kCases[] = {
      {"no audio at first", 60'000'000, 0},
      {"zeros at first", 0, 40'000'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    factory_->first_audio_delay_ns = 0;
    factory_->first_silence_ns = 0;
    const std::size_t made_before = factory_->made().size();
    start({RecordingMode::system, "", {}});
    testing::play(*factory_, std::chrono::milliseconds(1500));
    const auto old_output = factory_->live(AudioSource::system_audio);
    ASSERT_TRUE(old_output);
    factory_->first_audio_delay_ns = c.first_audio_delay_ns;
    factory_->first_silence_ns = c.first_silence_ns;
    old_output->changed = true;
    ASSERT_TRUE(testing::play_until(*factory_, [&] { return old_output->stopped(); }));
    testing::play(*factory_, std::chrono::milliseconds(1500));
    const RecordingSnapshot saved = stop();
    ASSERT_EQ(saved.state, RecordingState::ready);
    EXPECT_FALSE(saved.error) << saved.error.value_or("");
    ASSERT_EQ(factory_->made().size(), made_before + 2);
    const auto decoded =
        platform::media::testing::decode_file(track(saved, TrackKind::system_audio)->path);
    const auto& samples = decoded.samples.at(0);
    ASSERT_GT(samples.size(), 48000U * 5 / 2);
    std::string dips;
    for (const auto& dip : testing::tone_dips(samples, 48000, 24000, samples.size() - 24000)) {
      dips += " " + std::to_string(dip.at) + " (" + std::to_string(dip.frames) + " frames)";
    }
    EXPECT_EQ(dips, "");
  }
}

// The default output changes after the old one fell silent (its players went with the default):
// the new output's tone, at its peak where the switch lets it in, fades in instead of stepping
// from silence to full, which clicks.
TEST_F(CoordinatorTest, ANewDefaultOutputAfterSilenceFadesInAtTheSwitch) {
  start({RecordingMode::system, "", {}});
  testing::play(*factory_, std::chrono::milliseconds(1500));
  const auto old_output = factory_->live(AudioSource::system_audio);
  ASSERT_TRUE(old_output);
  old_output->muted = true;
  testing::play(*factory_, std::chrono::milliseconds(300));
  // A quarter of the 1 kHz tone's period: it begins at its peak.
  factory_->first_phase_frames = 12;
  factory_->first_audio_delay_ns = 30'000'000;
  old_output->changed = true;
  ASSERT_TRUE(testing::play_until(*factory_, [&] { return old_output->stopped(); }));
  testing::play(*factory_, std::chrono::milliseconds(1000));
  const RecordingSnapshot saved = stop();
  ASSERT_EQ(saved.state, RecordingState::ready);
  std::optional<std::uint64_t> switch_frame;
  for (const auto& change : saved.changes) {
    if (change.state.source == AudioSource::system_audio) switch_frame = change.at_frame;
  }
  ASSERT_TRUE(switch_frame);
  const auto decoded =
      platform::media::testing::decode_file(track(saved, TrackKind::system_audio)->path);
  const auto& samples = decoded.samples.at(0);
  ASSERT_GT(samples.size(), *switch_frame + 48000 / 2);
  const auto largest_step = [&](std::size_t from, std::size_t to) {
    float largest = 0;
    for (std::size_t i = from; i + 1 < to; ++i) {
      largest = std::max(largest, std::abs(samples[i + 1] - samples[i]));
    }
    return largest;
  };
  const float tone_step = largest_step(*switch_frame + 4800, *switch_frame + 24000);
  ASSERT_GT(tone_step, 0.05F);
  EXPECT_LE(largest_step(*switch_frame - 480, *switch_frame + 960), 1.5F * tone_step);
}

// A stop while a switch still waits for the block microphone: the switch is called off and the
// old microphone records up to the stop, its last block included.
TEST_F(CoordinatorTest, AStopDuringASwitchThatWaitsForABlockMicrophoneKeepsItToTheEnd) {
  QTimer feeder;
  switch_feed(feeder, *factory_);
  start({RecordingMode::microphone, "mic-1", {}});
  const auto running = std::chrono::steady_clock::now();
  testing::pass_time(std::chrono::milliseconds(3200));
  auto switching = coordinator_->change({RecordingMode::microphone, "mic-2", {}}, true);
  testing::pass_time(std::chrono::milliseconds(500));
  const auto stopping = std::chrono::steady_clock::now();
  const RecordingSnapshot saved = stop();
  auto switched = run(std::move(switching)).result;
  feeder.stop();
  ASSERT_FALSE(switched);
  EXPECT_TRUE(is_cancelled(switched.error()));
  ASSERT_EQ(saved.state, RecordingState::ready);
  EXPECT_FALSE(saved.error) << saved.error.value_or("");
  EXPECT_GT(saved.duration(), std::chrono::duration<double>(stopping - running).count() - 0.1);
  for (const auto& change : saved.changes) EXPECT_NE(change.state.device_uid, "mic-2");
  EXPECT_EQ(
      switch_quiet_tenths(*track(saved, TrackKind::microphone), kSwitchBlockHz, kSwitchBlockHz, 0),
      std::vector<std::size_t>{});
  for (const auto& device : factory_->made()) EXPECT_TRUE(device->stopped());
}
}  // namespace
}  // namespace pellix::app
