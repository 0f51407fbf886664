// Waveforms: the bins a decoded track folds into, the lanes a recording draws, a real file read
// from disk, the model's requests, cache and stale results over a scripted reader, and the
// geometry the view draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include "capture/testing/event_loop.h"
#include "models/waveform.h"
#include "models/waveform_model.h"
#include "platform/media/damaged_audio_test_support.h"

namespace pellix::app {
namespace {

using bridge::RecordingSnapshot;
using bridge::RecordingState;
using bridge::SavedTrack;
using bridge::TrackKind;

// The path may stay empty where the scripted reader answers, since it opens no file.
SavedTrack saved(TrackKind kind, std::uint64_t frames = 48000, std::string path = {}) {
  return SavedTrack{kind, std::move(path), frames, frames * 2};
}

// The default tracks draw one lane, the microphone's, because the mix is left out beside another
// track. Two calls with the same id and tracks ask for the same waveform.
RecordingSnapshot ready_recording(std::string id, std::vector<SavedTrack> tracks = {saved(TrackKind::microphone), saved(TrackKind::mix)}) {
  RecordingSnapshot recording;
  recording.id = std::move(id);
  recording.state = RecordingState::ready;
  recording.duration_frames = 48000;
  recording.tracks = std::move(tracks);
  recording.revision = 1;
  return recording;
}

std::vector<TrackKind> kinds_of(const std::vector<SavedTrack>& tracks) {
  std::vector<TrackKind> kinds;
  for (const auto& track : tracks) kinds.push_back(track.kind);
  return kinds;
}

TEST(WaveformKey, DrawsEveryTrackButTheMixAndTheMixOnlyWhenAlone) {
  struct Case {
    std::vector<TrackKind> stored;
    std::vector<TrackKind> drawn;
  };
  const Case kCases[] = {
      {{TrackKind::microphone, TrackKind::system_audio, TrackKind::mix},
       {TrackKind::microphone, TrackKind::system_audio}},
      {{TrackKind::mix}, {TrackKind::mix}},
      {{}, {}},
      {{TrackKind::system_audio, TrackKind::mix}, {TrackKind::system_audio}},
  };
  for (const Case& c : kCases) {
    RecordingSnapshot recording = ready_recording("r", {});
    for (TrackKind kind : c.stored) recording.tracks.push_back(saved(kind));
    EXPECT_EQ(kinds_of(WaveformKey::drawable_tracks(recording)), c.drawn);
    EXPECT_EQ(WaveformKey::of(recording).tracks.size(), c.drawn.size());
  }
}

TEST(WaveformAccumulator, KeepsAtMost4096BinsAndClampsSamples) {
  // The bin count is the frame count up to 4096: no frames give no bins, and ten million frames
  // still give 4096.
  EXPECT_EQ(WaveformAccumulator(0).take().size(), 0U);
  EXPECT_EQ(WaveformAccumulator(1000).take().size(), 1000U);
  EXPECT_EQ(WaveformAccumulator(10'000'000).take().size(), 4096U);

  WaveformAccumulator accumulator(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float samples[] = {1.5F, -0.25F, nan, 0.5F, -3.0F, 0.1F};
  // Six samples in two channels are three frames: 1.5 and -0.25, NaN and 0.5, -3.0 and 0.1. Values
  // out of range are cut to 1.0 and -1.0, and the fourth bin gets no frame and stays flat.
  accumulator.add(samples, 2, 48000, 0);
  // Bins start at zero, so a bin that saw only 0.5 has the minimum 0, not 0.5.
  const auto bins = accumulator.take();
  ASSERT_EQ(bins.size(), 4U);
  EXPECT_EQ(bins[0], (WaveformBin{-0.25F, 1.0F}));  // both channels of a frame share its bin
  EXPECT_EQ(bins[1], (WaveformBin{0, 0.5F}));       // NaN leaves the bin as it was
  EXPECT_EQ(bins[2], (WaveformBin{-1.0F, 0.1F}));
  EXPECT_EQ(bins[3], (WaveformBin{0, 0}));
}

TEST(WaveformAccumulator, PlacesFramesOnThe48kHzTimeline) {
  // A 44.1 kHz buffer starting at 0 s: its frame 44100 lands at 48000, the middle of 96000.
  {
    // 96000 frames over 4096 bins are 23.4375 frames a bin, and 48000 / 23.4375 is exactly 2048.
    WaveformAccumulator accumulator(96000);
    std::vector<float> samples(44101, 0.0F);
    samples[44100] = 0.7F;
    accumulator.add(samples, 1, 44100, 0);
    const auto bins = accumulator.take();
    EXPECT_EQ(bins[2048].maximum, 0.7F);
    // Without the rate conversion frame 44100 would fall into bin 1881; a smaller rounding slip
    // would show in the neighbour checked here.
    EXPECT_EQ(bins[2047].maximum, 0.0F);
  }
  // Starting at -0.5 s, only frames from position 0 on count.
  {
    WaveformAccumulator accumulator(100);
    // The start is frame -24000, so of 24010 samples the last ten land on positions 0 to 9. With
    // 100 frames there is one bin per frame, and bins 10 on stay silent.
    std::vector<float> samples(24010, 0.9F);
    accumulator.add(samples, 1, 48000, *WaveformAccumulator::start_frame(-0.5));
    const auto bins = accumulator.take();
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bins[i].maximum, 0.9F) << i;
    for (std::size_t i = 10; i < 100; ++i) EXPECT_EQ(bins[i].maximum, 0.0F) << i;
  }
  // Frames at or past the recorded length are dropped, not piled into the last bin.
  {
    WaveformAccumulator accumulator(10);
    std::vector<float> samples(20, 0.0F);
    samples[15] = 0.8F;
    accumulator.add(samples, 1, 48000, 0);
    for (const WaveformBin& bin : accumulator.take()) EXPECT_EQ(bin.maximum, 0.0F);
  }
}

TEST(WaveformAccumulator, StartFrameRoundsHalvesAwayAndRefusesUnusableTimes) {
  struct Case {
    double seconds;
    std::optional<std::int64_t> frame;
  };
  // The seconds are multiplied by 48000 and rounded. The largest case comes to 2^63 as a double,
  // one more than a signed 64-bit integer holds, so it is refused like NaN and infinity.
  const Case kCases[] = {
      {0.5, 24000},
      {-0.5, -24000},
      {1.0 / 96000, 1},  // half a frame rounds away from zero
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {192153584101141.16, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(WaveformAccumulator::start_frame(c.seconds), c.frame) << c.seconds;
}

// A mono 16-bit WAV file of a 1 kHz tone at `amplitude`.
void write_tone(const std::string& path, std::uint32_t rate, std::uint32_t frames, double amplitude) {
  // The fields go out in the host's byte order, so the host has to be little-endian, as the format
  // is. Leaving the function closes the stream, so a reader finds the whole file.
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 are 36, and 48000
  // frames of 2 bytes make it 96036.
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // An amplitude of 0.5 peaks at 16384, since 16383.5 rounds away from zero. The amplitude must
    // not exceed 1, or the value leaves the 16-bit range.
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 1000 * i / rate)))));
  }
}

TEST(WaveformReading, AFileIsDecodedIntoItsBinsAndAnythingElseFails) {
  QTemporaryDir dir;
  const std::string tone = dir.filePath("tone.wav").toStdString();
  write_tone(tone, 48000, 48000, 0.5);
  ReadControl control;
  auto lane = read_track_waveform(tone, TrackKind::microphone, 48000, control);
  ASSERT_TRUE(lane) << description(lane.error());
  EXPECT_EQ(lane->kind, TrackKind::microphone);
  ASSERT_EQ(lane->bins.size(), 4096U);
  // A bin spans about 12 frames, a quarter of the tone's period: 8 bins hold its peaks.
  for (std::size_t i = 0; i + 8 <= lane->bins.size(); i += 512) {
    float hi = 0;
    float lo = 0;
    for (std::size_t b = i; b < i + 8; ++b) {
      hi = std::max(hi, lane->bins[b].maximum);
      lo = std::min(lo, lane->bins[b].minimum);
    }
    EXPECT_NEAR(hi, 0.5, 0.05) << i;
    EXPECT_NEAR(lo, -0.5, 0.05) << i;
  }
  // A length of 0 still reads the file, into no bins.
  auto empty = read_track_waveform(tone, TrackKind::microphone, 0, control);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bins.empty());

  const std::string text = dir.filePath("notes.txt").toStdString();
  std::ofstream(text) << "not audio";
  auto failed = read_track_waveform(text, TrackKind::mix, 100, control);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<CaptureError>(failed.error()));

  // The file and the arguments are those of the first read, which succeeded, so only the
  // cancellation can make this one fail, and it must be told apart from a decoding error.
  control.cancel();
  auto cancelled = read_track_waveform(tone, TrackKind::microphone, 48000, control);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is_cancelled(cancelled.error()));
}

TEST(WaveformReading, ARefusedPacketDrawsAsSilenceInItsPlaceAndTheRestWhereItWas) {
  QTemporaryDir dir;
  constexpr std::uint64_t kFrames = 2 * 48000;
  // Each call writes the same two seconds of tone under its own name. The check inside is an
  // EXPECT because a fatal assertion cannot be used in a lambda that returns a value.
  const auto lane_of = [&](const std::string& name, bool damaged, bool every_packet) {
    const std::string path = dir.filePath(QString::fromStdString(name + ".m4a")).toStdString();
    platform::media::testing::write_aac_track(
        path, platform::media::testing::sine_pcm(0, kFrames, 2, 440, 0.5F));
    if (damaged) {
      EXPECT_GT(platform::media::testing::damage_audio_packets(path, every_packet), 10U);
    }
    ReadControl control;
    return read_track_waveform(path, TrackKind::system_audio, kFrames, control);
  };
  // AAC is lossy, so the damaged lane is compared with a decoded undamaged copy and not with the
  // tone itself.
  const auto whole = lane_of("whole", false, false);
  ASSERT_TRUE(whole) << description(whole.error());
  ASSERT_EQ(whole->bins.size(), 4096U);

  const auto damaged = lane_of("damaged", true, false);
  ASSERT_TRUE(damaged) << description(damaged.error());
  ASSERT_EQ(damaged->bins.size(), 4096U);
  // Only the bins near the refused packet differ from the whole file's: the audio after it is
  // drawn at its own time, not moved up into the hole.
  std::size_t first = 0;
  while (first < 4096 && damaged->bins[first] == whole->bins[first]) ++first;
  // Ends one past the last differing bin. The loop stops at the first differing bin, so equal
  // lanes leave an empty range, and the assertion that follows fails: a damaged file must differ
  // somewhere.
  std::size_t last = 4096;
  while (last > first && damaged->bins[last - 1] == whole->bins[last - 1]) --last;
  ASSERT_LT(first, last);
  // The limits are bins 1638 and 2457, the middle fifth of the lane. Audio moved up into the hole
  // would make bins differ towards the end and break the upper one.
  EXPECT_GT(first, 4096U * 4 / 10);
  EXPECT_LT(last, 4096U * 6 / 10);
  // At most three packets of 1024 frames are touched, a bin holding about 23 frames.
  EXPECT_LE(last - first, 3U * 1024 * 4096 / kFrames + 2);
  // Inside, the packet itself draws as silence: a run of flat bins where the tone was.
  std::size_t flat = 0;
  std::size_t longest_flat = 0;
  for (std::size_t b = first; b < last; ++b) {
    flat = damaged->bins[b] == WaveformBin{} ? flat + 1 : 0;
    longest_flat = std::max(longest_flat, flat);
    EXPECT_NE(whole->bins[b], WaveformBin{}) << b;
  }
  // A packet of 1024 frames covers about 43 bins; asking for 30 leaves room at both edges.
  EXPECT_GE(longest_flat, 30U);

  // A file of which nothing decodes still fails, with the decoder's text.
  const auto refused = lane_of("refused", true, true);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<CaptureError>(refused.error()));
  EXPECT_TRUE(std::get<CaptureError>(refused.error()).message.starts_with("decode: "))
      << description(refused.error());
}

// A reader whose reads take `delay` and answer with one bin per lane, or with `failure`.
class ScriptedReader : public WaveformReading {
 public:
  QCoro::Task<Async<WaveformLanes>> read(RecordingSnapshot recording,
                                        std::shared_ptr<ReadControl> control) override {
    // Counted before the wait, so a read that is cancelled later still shows in the count and the
    // list of ids.
    ++reads;
    read_ids.push_back(recording.id);
    auto waiting = QCoro::sleepFor(delay);
    co_await waiting;
    // Looked at only after the whole delay: a cancelled read ends no sooner, so the model has to
    // cope with one that is still running. Cancellation comes before a scripted failure.
    if (control->is_cancelled()) co_return Async<WaveformLanes>(std::unexpected(Cancelled{}));
    if (failure) co_return Async<WaveformLanes>(std::unexpected(*failure));
    WaveformLanes lanes;
    for (const auto& track : WaveformKey::drawable_tracks(recording)) {
      lanes.push_back({track.kind, track.frame_count, {{-0.5F, 0.5F}}});
    }
    co_return Async<WaveformLanes>(std::move(lanes));
  }

  int reads = 0;
  std::vector<std::string> read_ids;
  std::chrono::milliseconds delay{30};
  std::optional<CaptureFailure> failure;
};

class WaveformModelTest : public ::testing::Test {
 protected:
  // Timers and event loops need the Qt application object. The fixture's members are built before
  // this runs.
  void SetUp() override { testing::core_application(); }

  static void wait(std::chrono::milliseconds duration) {
    // Runs an event loop for the time instead of sleeping, because the reader's timer and the
    // model's coroutine go on only while events are handled.
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
  }
  bool settle() {
    // Waits at most 100 times 10 ms, about a second, and reports a read that never ends as false
    // instead of hanging the test.
    for (int i = 0; i < 100 && model_.is_loading(); ++i) wait(std::chrono::milliseconds(10));
    return !model_.is_loading();
  }
  void show(const RecordingSnapshot& recording) {
    model_.load(&recording, false);
    // A failed assertion leaves only this helper; the test itself goes on.
    ASSERT_TRUE(settle());
  }

  std::shared_ptr<ScriptedReader> reader_ = std::make_shared<ScriptedReader>();
  WaveformModel model_{reader_};
};

TEST_F(WaveformModelTest, AskingTwiceForTheSameRecordingReadsItOnce) {
  const RecordingSnapshot recording = ready_recording("a");
  model_.load(&recording, false);
  model_.load(&recording, false);
  EXPECT_TRUE(model_.is_loading());
  ASSERT_TRUE(settle());
  EXPECT_EQ(reader_->reads, 1);
  EXPECT_EQ(model_.owner_id(), "a");
  ASSERT_EQ(model_.tracks().size(), 1U);
  EXPECT_EQ(model_.tracks()[0].kind, TrackKind::microphone);
  // New content under the same id is read again.
  RecordingSnapshot changed = recording;
  changed.revision = 2;
  show(changed);
  EXPECT_EQ(reader_->reads, 2);
}

TEST_F(WaveformModelTest, RecordingsNotReadyOrBeingDeletedClearTheWaveform) {
  const RecordingSnapshot recording = ready_recording("a");
  show(recording);
  for (RecordingState state : {RecordingState::recording, RecordingState::finalizing,
                               RecordingState::needs_recovery, RecordingState::failed}) {
    // Brings the lanes back before each state, so the check for empty tracks cannot pass on what
    // the round before left behind.
    show(recording);
    RecordingSnapshot other = recording;
    other.state = state;
    model_.load(&other, false);
    EXPECT_TRUE(model_.tracks().empty());
    EXPECT_EQ(model_.owner_id(), "a");
    EXPECT_FALSE(model_.is_loading());
  }
  show(recording);
  model_.load(&recording, true);
  EXPECT_TRUE(model_.tracks().empty());
  model_.load(nullptr, false);
  EXPECT_FALSE(model_.owner_id());
}

TEST_F(WaveformModelTest, TheLastFourWaveformsAreServedFromTheCache) {
  std::vector<RecordingSnapshot> recordings;
  for (const char* id : {"1", "2", "3", "4", "5"}) recordings.push_back(ready_recording(id));
  for (const auto& recording : recordings) show(recording);
  // The fifth result pushed out the first: the cache holds 2, 3, 4, 5, oldest first.
  EXPECT_EQ(reader_->reads, 5);
  show(recordings[3]);  // cached
  EXPECT_EQ(reader_->reads, 5);
  EXPECT_FALSE(model_.tracks().empty());
  show(recordings[0]);  // dropped as the oldest
  EXPECT_EQ(reader_->reads, 6);
  // "4" became the newest when shown again, so reading "1" dropped "2", not "4".
  show(recordings[3]);
  EXPECT_EQ(reader_->reads, 6);
  // The order is now 3, 5, 1, 4, so 2 has to be read again.
  show(recordings[1]);
  EXPECT_EQ(reader_->reads, 7);
}

TEST_F(WaveformModelTest, SwitchingMidReadNeverPublishesTheOldRecording) {
  reader_->delay = std::chrono::milliseconds(100);
  const RecordingSnapshot first = ready_recording("first");
  const RecordingSnapshot second = ready_recording("second", {saved(TrackKind::system_audio)});
  model_.load(&first, false);
  // Handling events for 20 of the 100 ms puts the switch in the middle of the first read.
  wait(std::chrono::milliseconds(20));
  model_.load(&second, false);
  ASSERT_TRUE(settle());
  EXPECT_EQ(model_.owner_id(), "second");
  ASSERT_EQ(model_.tracks().size(), 1U);
  EXPECT_EQ(model_.tracks()[0].kind, TrackKind::system_audio);
  EXPECT_EQ(reader_->read_ids, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WaveformModelTest, AFailureShowsOnceAndIsReadAgainOnlyAfterTheRetryClearsTheKey) {
  reader_->failure = CaptureFailure(CaptureError{"bad file"});
  const RecordingSnapshot recording = ready_recording("a");
  show(recording);
  ASSERT_TRUE(model_.error());
  EXPECT_EQ(model_.error()->message, text_ref("Workspace", "workspace.waveformFailed"));
  EXPECT_EQ(model_.error()->details, QString("bad file"));
  // The failed key is still the wanted one, so a repeated request, as on each poll tick, does not
  // read the bad file again.
  model_.load(&recording, false);
  EXPECT_EQ(reader_->reads, 1);
  reader_->failure.reset();
  model_.clear_desired();
  show(recording);
  EXPECT_EQ(reader_->reads, 2);
  EXPECT_FALSE(model_.error());
  EXPECT_FALSE(model_.tracks().empty());
}

TEST_F(WaveformModelTest, StopClearsOnlyItsOwnRecordingAndRetiredOnesStayBlank) {
  const RecordingSnapshot recording = ready_recording("a");
  show(recording);
  testing::run(model_.stop(std::string("other")));
  EXPECT_FALSE(model_.tracks().empty());
  testing::run(model_.retire("a"));
  EXPECT_TRUE(model_.tracks().empty());
  EXPECT_FALSE(model_.owner_id());
  model_.load(&recording, false);
  EXPECT_FALSE(model_.is_loading());
  EXPECT_TRUE(model_.tracks().empty());
  // The lanes of a were read before, and not even that earlier result is shown while it is
  // retired; no second read starts.
  EXPECT_EQ(reader_->reads, 1);
}

TEST_F(WaveformModelTest, AStopDuringAReadWaitsForItAndPublishesNothing) {
  reader_->delay = std::chrono::milliseconds(80);
  const RecordingSnapshot recording = ready_recording("a");
  model_.load(&recording, false);
  // No id means stopping whatever is read. The flag must be down by the time stop has finished.
  testing::run(model_.stop(std::nullopt));
  EXPECT_FALSE(model_.is_loading());
  // Longer than the 80 ms the read takes, so a late result would have shown by now.
  wait(std::chrono::milliseconds(120));
  EXPECT_TRUE(model_.tracks().empty());
  EXPECT_FALSE(model_.owner_id());
}

TEST(WaveformArea, TheFirstCaseThatAppliesDecides) {
  auto reader = std::make_shared<ScriptedReader>();
  reader->delay = std::chrono::milliseconds(1);
  testing::core_application();
  WaveformModel shown(reader);
  const RecordingSnapshot a = ready_recording("a");
  shown.load(&a, false);
  for (int i = 0; i < 100 && shown.is_loading(); ++i) testing::run(QCoro::sleepFor(std::chrono::milliseconds(5)));
  WaveformModel empty;
  RecordingSnapshot recording = a;
  recording.state = RecordingState::recording;
  EXPECT_EQ(waveform_area(a, false, shown, false), WaveformArea::no_audio);
  // The id is still a, so the model's lanes would fit as well; the recording's state comes first.
  EXPECT_EQ(waveform_area(recording, true, shown, true), WaveformArea::after_recording);
  EXPECT_EQ(waveform_area(a, true, shown, false), WaveformArea::waveform);
  // The model's lanes belong to a and say nothing about b. Whether b is put off or shows nothing
  // depends here on the running capture alone.
  EXPECT_EQ(waveform_area(ready_recording("b"), true, shown, false), WaveformArea::nothing);
  EXPECT_EQ(waveform_area(ready_recording("b"), true, shown, true), WaveformArea::deferred);
  EXPECT_EQ(waveform_area(a, true, empty, false), WaveformArea::nothing);
}

TEST(EffectiveTrack, FallsBackToTheMixThenTheFirstSavedTrack) {
  struct Case {
    std::vector<TrackKind> saved;
    TrackKind chosen;
    TrackKind effective;
  };
  // In the second case the chosen mix is not saved, so the first track, the microphone, is taken;
  // in the third the mix replaces the missing microphone.
  const Case kCases[] = {
      {{TrackKind::microphone, TrackKind::system_audio, TrackKind::mix}, TrackKind::system_audio,
       TrackKind::system_audio},
      {{TrackKind::microphone, TrackKind::system_audio}, TrackKind::mix, TrackKind::microphone},
      {{TrackKind::system_audio, TrackKind::mix}, TrackKind::microphone, TrackKind::mix},
      {{}, TrackKind::microphone, TrackKind::mix},
  };
  for (const Case& c : kCases) {
    RecordingSnapshot recording = ready_recording("r", {});
    for (TrackKind kind : c.saved) recording.tracks.push_back(saved(kind));
    EXPECT_EQ(effective_track(recording, c.chosen), c.effective);
  }
}

TEST(WaveformDrawing, OneSegmentPerThreePointColumnAtLeastOnePointTall) {
  const std::vector<WaveformBin> ten(10, WaveformBin{-0.25F, 0.5F});
  // Narrower than 6 points: one column over every bin.
  EXPECT_EQ(waveform_segments(ten, 5, 86).size(), 1U);
  EXPECT_TRUE(waveform_segments({}, 300, 86).empty());
  EXPECT_TRUE(waveform_segments(ten, std::numeric_limits<double>::quiet_NaN(), 86).empty());
  const auto segments = waveform_segments(ten, 300, 86);
  ASSERT_EQ(segments.size(), 100U);
  // Columns are 3 points wide, so the first one's middle is 1.5. The middle line is 43: 43 - 0.5 *
  // 43 is 21.5 and 43 + 0.25 * 43 is 53.75.
  EXPECT_DOUBLE_EQ(segments[0].x, 1.5);
  EXPECT_DOUBLE_EQ(segments[0].top, 21.5);
  EXPECT_DOUBLE_EQ(segments[0].bottom, 53.75);
  // 10 bins over 100 columns: each bin spans 10 adjacent columns.
  std::vector<WaveformBin> steps(10);
  // Bin 3 alone reaches full height, so exactly columns 30 to 39 touch the top edge.
  steps[3] = {0, 1.0F};
  const auto stepped = waveform_segments(steps, 300, 86);
  for (std::size_t i = 0; i < stepped.size(); ++i) {
    EXPECT_EQ(stepped[i].top == 0.0, i >= 30 && i < 40) << i;
  }
  // Silence draws 1-point ticks on the middle line.
  for (const auto& segment : waveform_segments(std::vector<WaveformBin>(4096), 300, 86)) {
    EXPECT_DOUBLE_EQ(segment.top, 42.5);
    EXPECT_DOUBLE_EQ(segment.bottom, 43.5);
  }
}

TEST(WaveformDrawing, ThePlayheadStaysOnTheCanvas) {
  struct Case {
    std::optional<double> position;
    double duration;
    std::optional<double> x;
  };
  // The position's share of the duration times the width: 5 of 10 on 300 points is 150. Positions
  // outside are held at the edges 0 and 300, and a duration of 0 or no position gives no playhead.
  const Case kCases[] = {
      {std::nullopt, 10, std::nullopt}, {5, 0, std::nullopt}, {5, 10, 150.0},
      {20, 10, 300.0},                  {-1, 10, 0.0},
  };
  for (const Case& c : kCases) EXPECT_EQ(playhead_x(c.position, c.duration, 300), c.x);
}

}  // namespace
}  // namespace pellix::app
