// The whole recording road with the real AAC codec: chunks pushed as the UI pushes them,
// journaled, encoded live, assembled into tracks, and the tracks checked from outside with
// libavformat and a Goertzel filter on the decoded audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "recording/recording_ops.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/storage.h"

namespace pellix::platform::media {
namespace {

using records::AudioSource;
using records::RecordingState;
using records::TrackKind;

// The tests expect the microphone tone at 440 Hz with amplitude 0.5, the system tone at 1000 Hz
// with 0.4, and both at half those levels in the mix. Changing a tone means changing the expected
// levels and the window sizes below with it.
constexpr road::Tone kMicrophone = road::kMicrophoneTone;
constexpr road::Tone kSystem = road::kSystemTone;

// Gives each test an engine on a library directory of its own. A test either calls record(), which
// drives a whole recording to its save, or start_live(), which leaves recorder_ and feed_ open so
// that the test can interfere midway and finish by itself.
class RecordingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep tests that run at the same time in separate
    // processes out of each other's library. A directory left behind under a reused process id is
    // removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("pellix-road-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened =
        engine::Engine::open(engine::testing::config_for(dir_), testing::engine_audio_codec());
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The recorder was built on *engine_, so it goes before the engine. engine_ may be empty here,
    // when SetUp or a reopen inside a test failed, and the directory is deleted only once the
    // engine has closed its library.
    recorder_.reset();
    if (engine_) engine_->shutdown();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Records `seconds` of the tones and waits for the save the finish starts.
  records::RecordingSnapshot record(const std::vector<road::Tone>& tones, std::uint64_t seconds) {
    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value.
    // Without a feed there is nothing to go on with, so an empty snapshot is returned; after a
    // failed feed the finish still runs.
    road::RoadRecorder recorder(*engine_);
    auto feed = recorder.start("Road", tones);
    EXPECT_TRUE(feed) << feed.error().text();
    if (!feed) return {};
    auto fed = recorder.feed(*feed, seconds);
    EXPECT_TRUE(fed) << fed.error().text();
    auto saved = recorder.finish(feed->elapsed_ns());
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : records::RecordingSnapshot{};
  }

  // A live recording of both tones with `seconds` fed: recorder_ and feed_.
  void start_live(std::uint64_t seconds) {
    // A failed ASSERT here returns from this function only. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE; without that they would go on to dereference an empty recorder_ or
    // feed_.
    recorder_.emplace(*engine_);
    auto started = recorder_->start("Road", {kMicrophone, kSystem});
    ASSERT_TRUE(started) << started.error().text();
    feed_.emplace(std::move(*started));
    ASSERT_TRUE(recorder_->feed(*feed_, seconds));
  }

  std::filesystem::path recording_dir(const std::string& id) const {
    return dir_ / "recordings" / id;
  }

  std::filesystem::path dir_;
  // Optional so that a test can close the library and open it again, with another codec or after
  // editing it directly. Declared before recorder_, so it is also destroyed after it.
  std::optional<engine::Engine> engine_;
  std::optional<road::RoadRecorder> recorder_;
  std::optional<road::LiveFeed> feed_;
};

struct ToneLevel {
  double frequency;
  double amplitude;  // expected in every channel; 0 for a tone that must be absent
};
// One expected track: `file` is relative to the recording's directory, and `tones` may also list
// the other source's tone at amplitude 0 to prove that it did not leak in.
struct TrackCase {
  TrackKind kind;
  const char* file;
  int channels;
  std::vector<ToneLevel> tones;
};

// The level of each tone in a one-second window of every channel, away from the ends.
void expect_tones(const std::string& path, const TrackCase& expected) {
  const auto decoded = testing::decode_file(path);
  ASSERT_EQ(decoded.channels, expected.channels) << path;
  for (int c = 0; c < decoded.channels; ++c) {
    const auto& samples = decoded.samples[static_cast<std::size_t>(c)];
    // The window measured below is frames 480,000 to 528,000, so the recording must last at least
    // 11 seconds. The callers record 12 and 30.
    ASSERT_GE(samples.size(), 11U * 48000) << path;
    for (const ToneLevel& tone : expected.tones) {
      // One second at 48 kHz holds exactly 440 and 1000 periods of the two tones, so neither adds
      // to the other's reading.
      const double level = testing::tone_amplitude(samples, 10 * 48000, 48000, tone.frequency);
      if (tone.amplitude == 0) {
        EXPECT_LT(level, 0.01) << path << " channel " << c << " at " << tone.frequency << " Hz";
      } else {
        // The tolerance is relative: 0.5 passes from 0.46 to 0.54, and 0.2 from 0.184 to 0.216.
        EXPECT_NEAR(level, tone.amplitude, 0.08 * tone.amplitude)
            << path << " channel " << c << " at " << tone.frequency << " Hz";
      }
    }
  }
}

// No dropout anywhere but the ends: the power of every 25 ms window (a whole number of periods
// of each tone and of their beat) stays near the tones' (64 frames of silence take 5% of it).
void expect_no_dropouts(const std::string& path, const TrackCase& expected) {
  double power = 0;
  // A sine of amplitude A has a mean power of A * A / 2, and the powers of different tones add up
  // over whole periods. For the mix this gives 0.25 * 0.25 / 2 + 0.2 * 0.2 / 2 = 0.05125.
  for (const ToneLevel& tone : expected.tones) power += tone.amplitude * tone.amplitude / 2;
  const auto decoded = testing::decode_file(path);
  // 1200 frames are 25 ms at 48 kHz: 11 periods of 440 Hz, 25 of 1000 Hz and 14 of their 560 Hz
  // beat. Another length or tone would make the power swing from window to window without any
  // dropout.
  constexpr std::size_t kWindow = 1200;
  for (const auto& samples : decoded.samples) {
    // The first and last second are skipped, so three seconds leave at least one to scan. The
    // check also keeps the unsigned subtraction in the loop's condition from wrapping on a short
    // track.
    ASSERT_GE(samples.size(), 3U * 48000) << path;
    std::size_t dropouts = 0;
    std::size_t first = 0;
    // Windows overlap by half, so a gap of up to 600 frames lies whole inside at least one of them
    // instead of being split between two and diluted in both.
    for (std::size_t at = 48000; at + kWindow <= samples.size() - 48000; at += kWindow / 2) {
      double sum = 0;
      for (std::size_t i = at; i < at + kWindow; ++i) sum += double{samples[i]} * samples[i];
      // The limit of 4% sits just under the 5.3% that 64 silent frames take from 1200. The count
      // rises only for a window that is off, because && skips the increment otherwise, and only
      // the first such window's position is kept for the message.
      if (std::abs(sum / kWindow - power) > 0.04 * power && dropouts++ == 0) first = at;
    }
    EXPECT_EQ(dropouts, 0U) << path << ": the first at frame " << first;
  }
}

void expect_track(const records::SavedTrack& track, const std::filesystem::path& dir,
                  const TrackCase& expected, std::uint64_t duration) {
  EXPECT_EQ(track.kind, expected.kind);
  EXPECT_EQ(std::filesystem::path(track.path), dir / expected.file);
  // The library must report the exact duration, while the file itself may differ from it by one
  // frame in the probe below.
  EXPECT_EQ(track.frame_count, duration);
  EXPECT_EQ(track.byte_count, std::filesystem::file_size(dir / expected.file));
  const auto probe = road::probe_track((dir / expected.file).string());
  ASSERT_TRUE(probe) << track.path;
  EXPECT_EQ(probe->codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(probe->sample_rate, 48000);
  EXPECT_EQ(probe->channels, expected.channels);
  // Both counts are unsigned, so the smaller is taken from the larger; a plain difference would
  // wrap to a huge number when the file is one frame short.
  EXPECT_LE(probe->frames > duration ? probe->frames - duration : duration - probe->frames, 1U)
      << track.path << " holds " << probe->frames << " frames";
  expect_tones(track.path, expected);
  expect_no_dropouts(track.path, expected);
}

TEST_F(RecordingRoad, TwoSourcesSaveThreeTracksThatHoldTheirTones) {
  const auto saved = record({kMicrophone, kSystem}, 30);
  ASSERT_EQ(saved.state, RecordingState::Ready) << saved.error.value_or("");
  EXPECT_EQ(saved.duration_frames, 30U * 48000);
  // Tracks are compared by index, so their order (microphone, system audio, mix) is part of what
  // is tested. The zero amplitudes check that neither source's track holds the other's tone.
  const TrackCase kTracks[] = {
      {TrackKind::Microphone, "microphone.m4a", 1, {{440, 0.5}, {1000, 0}}},
      {TrackKind::SystemAudio, "system.m4a", 2, {{1000, 0.4}, {440, 0}}},
      {TrackKind::Mix, "mix.m4a", 2, {{440, 0.25}, {1000, 0.2}}},
  };
  ASSERT_EQ(saved.tracks.size(), std::size(kTracks));
  for (std::size_t i = 0; i < std::size(kTracks); ++i) {
    SCOPED_TRACE(kTracks[i].file);
    expect_track(saved.tracks[i], recording_dir(saved.id), kTracks[i], saved.duration_frames);
  }
}

TEST_F(RecordingRoad, SystemAudioAloneSavesOnlyItsTrack) {
  const auto saved = record({kSystem}, 12);
  ASSERT_EQ(saved.state, RecordingState::Ready) << saved.error.value_or("");
  ASSERT_EQ(saved.tracks.size(), 1U);
  expect_track(saved.tracks[0], recording_dir(saved.id),
               {TrackKind::SystemAudio, "system.m4a", 2, {{1000, 0.4}}}, saved.duration_frames);
  // The directory is searched as well as the snapshot, since a microphone or mix file could have
  // been written without being reported as a track.
  std::vector<std::string> m4a;
  for (const auto& entry : std::filesystem::directory_iterator(recording_dir(saved.id))) {
    if (entry.path().extension() == ".m4a") m4a.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(m4a, std::vector<std::string>{"system.m4a"});
}

// The level of `frequency` in channel 0 of a track over [from_s, from_s + 1 s).
double level_at(const std::string& path, std::size_t from_s, double frequency) {
  const auto decoded = testing::decode_file(path);
  // Returns -1 when the track is missing or ends before the window does: from_s = 4 needs 240,000
  // frames. A caller that expects silence must check for this, because -1 is also below any upper
  // limit.
  if (decoded.samples.empty() || decoded.samples[0].size() < (from_s + 1) * 48000) return -1;
  return testing::tone_amplitude(decoded.samples[0], from_s * 48000, 48000, frequency);
}

// Checks what every interrupted recording must still give: Ready, the reason kept, and tracks
// that hold exactly what was journaled.
void expect_saved_after_interruption(const records::RecordingSnapshot& saved,
                                     const std::string& reason, std::uint64_t duration) {
  EXPECT_EQ(saved.state, RecordingState::Ready);
  // The reason stays in the snapshot although the state is Ready; an undisturbed save leaves it
  // empty.
  EXPECT_EQ(saved.error, std::optional<std::string>(reason));
  EXPECT_EQ(saved.duration_frames, duration);
  // Three tracks means that both sources were recording when the interruption came.
  ASSERT_EQ(saved.tracks.size(), 3U);
  for (const auto& track : saved.tracks) {
    const auto probe = road::probe_track(track.path);
    ASSERT_TRUE(probe) << track.path;
    EXPECT_LE(probe->frames > duration ? probe->frames - duration : duration - probe->frames, 1U)
        << track.path;
  }
}

// The encoding work (stream files, runs, fragments) is discarded once the tracks are saved, so a
// recording costs its tracks on disk and nothing more.
TEST_F(RecordingRoad, SavedRecordingKeepsOnlyItsTracks) {
  const auto saved = record({kMicrophone, kSystem}, 2);
  ASSERT_EQ(saved.state, RecordingState::Ready) << saved.error.value_or("");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(recording_dir(saved.id))) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"microphone.m4a", "mix.m4a", "system.m4a"}));
}

TEST_F(RecordingRoad, BrokenSequenceStopsTheRecordingAndSavesWhatCameBefore) {
  ASSERT_NO_FATAL_FAILURE(start_live(2));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;

  auto step = feed.next();
  // Skipping one sequence number makes a gap in the first source's chunks. The step's other chunks
  // are never sent.
  step.chunks[0].sequence += 1;
  const auto pushed = engine::push_audio(*engine_->state(), step.chunks[0]);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), engine::EngineError(engine::EngineError::InputInterrupted{
                                std::string(recording::kDiscontinuityText)}));

  // No finish is requested here: the refused push alone must end the recording and start its save.
  // The expected 96,000 frames are the two seconds fed before it, with nothing from the refused
  // chunk.
  const auto saved = recorder.settled();
  ASSERT_TRUE(saved) << saved.error().text();
  expect_saved_after_interruption(*saved, std::string(recording::kDiscontinuityReason), 2 * 48000);
}

TEST_F(RecordingRoad, OverlongChunkIsRefusedAndTheRecordingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_live(2));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;
  const std::string id = recorder.id();

  // The chunk comes from a second feed, so the recording's own feed does not advance and can go on
  // afterwards as if nothing had been sent.
  road::LiveFeed probe_feed(id, {kSystem});
  auto overlong = probe_feed.next().chunks[0];
  // Two seconds at 4800 frames a chunk are 20 chunks, so counting from 0 the next number is 20.
  // With the number and the time in line, the length is the only thing wrong with the chunk.
  overlong.sequence = 20;
  overlong.start_time_ns = feed.elapsed_ns();
  // One more stereo frame: two channels of four bytes each, all zero.
  overlong.pcm_f32_le.resize(overlong.pcm_f32_le.size() + 2 * 4, 0);  // 4801 frames
  const auto pushed = engine::push_audio(*engine_->state(), overlong);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), engine::EngineError(engine::EngineError::InvalidInput{
                                std::string(domain::AudioChunk::kTooLong)}));

  ASSERT_TRUE(recorder.feed(feed, 2));
  const auto saved = recorder.finish(feed.elapsed_ns());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, RecordingState::Ready);
  EXPECT_EQ(saved->error, std::nullopt);
  // Two seconds before the refusal and two after it: the refused chunk used up neither a sequence
  // number nor any time.
  EXPECT_EQ(saved->duration_frames, 4U * 48000);
}

// Holds every thread of the engine's blocking pool, so that the ingest cannot store a block and
// stops taking commands from the input queue.
class BlockingPoolHold {
 public:
  BlockingPoolHold(asio::thread_pool& pool, int threads) {
    // Each task holds its own copy of the shared future, so one set_value wakes them all, and
    // after waking they touch no member of this object.
    const std::shared_future<void> release = release_.get_future().share();
    for (int i = 0; i < threads; ++i) {
      asio::post(pool, [this, release] {
        {
          std::lock_guard lock(mutex_);
          ++held_;
        }
        changed_.notify_all();
        release.wait();
      });
    }
    std::unique_lock lock(mutex_);
    // A waiting task keeps its thread, so `threads` tasks counted at once must sit on that many
    // different threads. The wait is bounded, and all_held() tells whether it succeeded.
    all_held_ = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ == threads; });
  }
  // Also lets the pool go when a failed ASSERT leaves the test early; otherwise the engine's
  // shutdown in TearDown would meet threads that are still blocked.
  ~BlockingPoolHold() { release(); }
  bool all_held() const { return all_held_; }
  void release() {
    // Setting a promise twice throws, and the test releases by hand before the destructor does so
    // again.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;  // guarded by mutex_
  bool all_held_ = false;
  bool released_ = false;
};

// An ingest that cannot keep up fills the queue: the caller is held back (a refusal it may
// send again), never stopped, and nothing it sent is lost.
TEST_F(RecordingRoad, FullQueueHoldsTheCallerBackAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_live(2));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;
  const std::string id = recorder.id();

  BlockingPoolHold hold(engine_->state()->blocking_pool(),
                        static_cast<int>(runtime::kBlockingThreads));
  ASSERT_TRUE(hold.all_held());
  std::optional<engine::EngineError> refused;
  // The refused step is kept with the number of its chunks that went in. If its second chunk is
  // refused, sent_of_step is 1 and the resend starts with that chunk, so no sequence number is
  // sent twice or skipped.
  std::optional<road::LiveStep> held_step;
  std::size_t sent_of_step = 0;
  // Three commands a step: the queue's 128 places and the one block the ingest takes before it
  // stalls are gone well within 100 steps.
  for (int i = 0; i < 100 && !refused; ++i) {
    held_step = feed.next();
    sent_of_step = 0;
    for (const auto& chunk : held_step->chunks) {
      auto pushed = engine::push_audio(*engine_->state(), chunk);
      if (!pushed) {
        refused = pushed.error();
        break;
      }
      ++sent_of_step;
    }
    if (!refused) {
      auto ticked = engine::advance_clock(*engine_->state(), id, held_step->clock_ns);
      // The clock command takes a place in the same queue and can be the one refused. sent_of_step
      // then equals the number of chunks, and only the clock is sent again below.
      if (!ticked) refused = ticked.error();
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  EXPECT_EQ(*refused, engine::EngineError(engine::EngineError::InvalidState{
                          std::string(recording::kQueueFullText)}));
  EXPECT_EQ(engine_->recording(id).value().state, RecordingState::Recording);
  // The release has to come before the resend: while the pool is held, the ingest takes nothing
  // from the queue and the same command would be refused again.
  hold.release();

  // The rest of the held step goes again, then the recording runs on to its end.
  for (std::size_t c = sent_of_step; c < held_step->chunks.size(); ++c) {
    auto pushed = engine::push_audio(*engine_->state(), held_step->chunks[c]);
    ASSERT_TRUE(pushed) << pushed.error().text();
  }
  ASSERT_TRUE(engine::advance_clock(*engine_->state(), id, held_step->clock_ns));
  ASSERT_TRUE(recorder.feed(feed, 2));
  const auto saved = recorder.finish(feed.elapsed_ns());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, RecordingState::Ready) << saved->error.value_or("");
  EXPECT_EQ(saved->error, std::nullopt);
  // How many steps fit before the refusal is not fixed, so the expected length comes from the
  // feed's own time. Multiplying before dividing keeps the fraction: 6.9 s gives 331,200 frames.
  EXPECT_EQ(saved->duration_frames, road::kEngineRate * feed.elapsed_ns() / 1'000'000'000);
}

// Samples the AAC encoder refuses never reach it: a live chunk of them is refused at the door,
// and a journal that holds them (left by a build that took them) still saves on a retry, the
// good audio around them kept.
TEST_F(RecordingRoad, SamplesTheEncoderRefusesNeverMakeARecordingUnsaveable) {
  ASSERT_NO_FATAL_FAILURE(start_live(2));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;
  auto step = feed.next();
  // A copy is spoiled, so the untouched chunk can be sent afterwards under the same sequence
  // number. That it is then accepted shows that the refusal did not use up the number.
  auto loud = step.chunks[0];
  // Close to the largest float but still finite, so a check for infinities and NaN alone would not
  // catch it.
  const float huge = 3.0e38f;
  for (std::size_t i = 0; i + 4 <= loud.pcm_f32_le.size(); i += 4) {
    std::memcpy(&loud.pcm_f32_le[i], &huge, 4);
  }
  const auto pushed = engine::push_audio(*engine_->state(), loud);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), engine::EngineError(engine::EngineError::InvalidInput{
                                std::string(domain::AudioChunk::kSampleOutOfRange)}));
  for (const auto& chunk : step.chunks) ASSERT_TRUE(engine::push_audio(*engine_->state(), chunk));
  ASSERT_TRUE(engine::advance_clock(*engine_->state(), recorder.id(), step.clock_ns));
  ASSERT_TRUE(recorder.feed(feed, 1));
  const auto saved = recorder.finish(feed.elapsed_ns());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, RecordingState::Ready) << saved->error.value_or("");

  // A failed recording whose journal holds a second of them between two good seconds.
  recorder_.reset();
  engine_->shutdown();
  engine_.reset();
  const std::string id = "5d0c7a52-3c1e-4b5e-9f0a-00000000beef";
  {
    auto library = storage::open(dir_, records::AppEnvironment::local);
    ASSERT_TRUE(library) << library.error().text();
    records::RecordingSnapshot failed;
    failed.id = id;
    failed.title = "Loud";
    failed.state = RecordingState::Failed;
    failed.error = "Audio codec failed: The audio encoder refused the samples.";
    failed.duration_frames = 3 * road::kEngineRate;
    failed.sources = {records::SourceState{AudioSource::Microphone, true, true, 1, "u", "Mic"},
                      records::SourceState{AudioSource::SystemAudio, false, false, 0, {}, {}}};
    // Only the microphone counts as used, which is why the retry below must give a single track,
    // without system audio or a mix.
    failed.used_sources = {AudioSource::Microphone};
    failed.revision = 1;
    ASSERT_TRUE(storage::upsert_recording(**library, failed));
    for (std::uint64_t s = 0; s < 3; ++s) {
      journal::PcmBlock block;
      // One block per second, laid end to end: they start at frames 0, 48,000 and 96,000, and
      // together fill the duration given in the snapshot.
      block.start_frame = s * road::kEngineRate;
      const auto pcm = road::tone_pcm({AudioSource::Microphone, 48000, 1, 440, 0.5F},
                                      block.start_frame, road::kEngineRate);
      // Mono floats, sized before the copy: 48,000 samples take the 192,000 bytes that the
      // generated tone holds.
      block.microphone.resize(road::kEngineRate);
      std::memcpy(block.microphone.data(), pcm.data(), pcm.size());
      if (s == 1) std::fill(block.microphone.begin(), block.microphone.end(), huge);
      // System audio has two samples per frame and is journaled as silence, although its source is
      // off.
      block.system.assign(2 * road::kEngineRate, 0.0f);
      ASSERT_TRUE(storage::append_journal(**library, id, block));
    }
    storage::close(**library);
  }
  auto reopened =
      engine::Engine::open(engine::testing::config_for(dir_), testing::engine_audio_codec());
  ASSERT_TRUE(reopened) << reopened.error().text();
  engine_.emplace(std::move(*reopened));
  const auto retried = engine_->retry_save(id);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->state, RecordingState::Ready) << retried->error.value_or("");
  ASSERT_EQ(retried->tracks.size(), 1U);
  EXPECT_NEAR(level_at(retried->tracks[0].path, 0, 440), 0.5, 0.04);
  // The window from second 2 needs 144,000 decoded frames, so this also shows that the bad second
  // kept its place in time and was not cut out. What it sounds like is not checked.
  EXPECT_NEAR(level_at(retried->tracks[0].path, 2, 440), 0.5, 0.04);
}

TEST_F(RecordingRoad, SourceSwitchedOffAndOnLeavesSilenceBetweenInItsTrack) {
  ASSERT_NO_FATAL_FAILURE(start_live(3));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;
  const std::string id = recorder.id();

  ASSERT_TRUE(recorder.change_source(AudioSource::Microphone, 2, false, feed.elapsed_ns()));
  // The feed is switched right after the recorder and with the same epoch number, so that the
  // chunks it makes next match what the engine now expects.
  feed.begin_epoch(AudioSource::Microphone, 2, false);
  // A chunk still in flight from the closed epoch is dropped, not an error.
  road::LiveFeed late(id, {kMicrophone});
  auto stale = late.next().chunks[0];
  // The number that would have come next in the old epoch after three seconds, so being late is
  // the only thing wrong with the chunk.
  stale.sequence = 30;
  stale.start_time_ns = feed.elapsed_ns();
  const auto dropped = engine::push_audio(*engine_->state(), stale);
  ASSERT_TRUE(dropped) << dropped.error().text();
  // A push has three outcomes: true when the chunk is taken, false when it is dropped without
  // harm, and an error when it is refused.
  EXPECT_FALSE(*dropped);
  ASSERT_TRUE(recorder.feed(feed, 3));

  ASSERT_TRUE(recorder.change_source(AudioSource::Microphone, 3, true, feed.elapsed_ns()));
  feed.begin_epoch(AudioSource::Microphone, 3, true);
  ASSERT_TRUE(recorder.feed(feed, 3));
  const auto saved = recorder.finish(feed.elapsed_ns());
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->state, RecordingState::Ready) << saved->error.value_or("");
  // The recording lasts all nine seconds although the microphone delivered only six of them.
  EXPECT_EQ(saved->duration_frames, 9U * 48000);
  ASSERT_EQ(saved->tracks.size(), 3U);
  EXPECT_EQ(saved->changes.size(), 4U);

  struct Window {
    std::size_t track;
    std::size_t from_s;
    double frequency;
    double amplitude;
  };
  // The microphone changes at 3 s and 6 s. Windows starting at 1, 4 and 7 s cover the middle
  // second of each phase, a full second away from either switch.
  const Window kWindows[] = {
      {0, 1, 440, 0.5},  {0, 4, 440, 0}, {0, 7, 440, 0.5},   // microphone: on, off, on
      {1, 4, 1000, 0.4},                                     // system audio throughout
      {2, 1, 440, 0.25}, {2, 4, 440, 0}, {2, 4, 1000, 0.2},  // the mix follows both
  };
  for (const Window& w : kWindows) {
    const double level = level_at(saved->tracks[w.track].path, w.from_s, w.frequency);
    const std::string where = saved->tracks[w.track].path + " at " + std::to_string(w.from_s) +
                              " s, " + std::to_string(w.frequency) + " Hz";
    if (w.amplitude == 0) {
      // level_at answers -1 for a track that is too short, which would otherwise pass as silence.
      EXPECT_GE(level, 0) << where;
      EXPECT_LT(level, 0.01) << where;
    } else {
      EXPECT_NEAR(level, w.amplitude, 0.08 * w.amplitude) << where;
    }
  }
}

// The real codec, with every assembly held back until the test lets it through.
class HeldAssemblyCodec final : public ::pellix::media::ForeignAudioCodec {
 public:
  using Completion = ::pellix::media::CodecCompletion<void>;
  using Fragments = ::pellix::media::CodecCompletion<std::vector<::pellix::media::EncodedFragment>>;
  // Everything but assemble() goes straight to the inner codec, so recording and live encoding run
  // as usual and only the save's last stage stops.
  explicit HeldAssemblyCodec(std::shared_ptr<::pellix::media::ForeignAudioCodec> inner)
      : inner_(std::move(inner)) {}

  void start_stream(::pellix::media::EncoderConfig config, Completion done) override {
    inner_->start_stream(std::move(config), std::move(done));
  }
  void append(std::string id, std::vector<std::uint8_t> pcm, Completion done) override {
    inner_->append(std::move(id), std::move(pcm), std::move(done));
  }
  void take_fragments(std::string id, Fragments done) override {
    inner_->take_fragments(std::move(id), std::move(done));
  }
  void finish(std::string id, Fragments done) override {
    inner_->finish(std::move(id), std::move(done));
  }
  void cancel(std::string id, Completion done) override {
    inner_->cancel(std::move(id), std::move(done));
  }
  void inspect(std::string path, ::pellix::media::CodecCompletion<std::uint64_t> done) override {
    inner_->inspect(std::move(path), std::move(done));
  }
  void assemble(::pellix::media::AssemblyRequest request, Completion done) override {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        // The request is parked together with its completion. As that has not been called, the
        // engine sees an assembly that is still running.
        waiting_.emplace_back(std::move(request), std::move(done));
        reached_.notify_all();
        return;
      }
    }
    // Called without the lock, so that a slow assembly or its completion cannot block another call
    // on mutex_.
    inner_->assemble(std::move(request), std::move(done));
  }

  bool wait_held() {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, std::chrono::seconds(60), [&] { return !waiting_.empty(); });
  }
  void let_through() {
    std::vector<std::pair<::pellix::media::AssemblyRequest, Completion>> waiting;
    {
      std::lock_guard lock(mutex_);
      // The flag and the list change under one lock: a request either is in the list taken here or
      // finds held_ false and passes straight through, so none is left waiting. The parked ones
      // then run outside the lock.
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& [request, done] : waiting) inner_->assemble(std::move(request), std::move(done));
  }

 private:
  std::shared_ptr<::pellix::media::ForeignAudioCodec> inner_;
  std::mutex mutex_;
  std::condition_variable reached_;
  bool held_ = true;                                             // guarded by mutex_
  std::vector<std::pair<::pellix::media::AssemblyRequest, Completion>>
      waiting_;  // guarded by mutex_
};

TEST_F(RecordingRoad, DeletedDuringItsSaveLeavesNoTrackAndIsPurgedAtNextOpen) {
  engine_->shutdown();
  engine_.reset();
  // SetUp opened the engine with the plain codec, so it is closed and opened again with this one.
  // The test keeps its own pointer to control the hold.
  auto codec = std::make_shared<HeldAssemblyCodec>(testing::engine_audio_codec());
  auto opened = engine::Engine::open(engine::testing::config_for(dir_), codec);
  ASSERT_TRUE(opened) << opened.error().text();
  engine_.emplace(std::move(*opened));

  ASSERT_NO_FATAL_FAILURE(start_live(3));
  road::RoadRecorder& recorder = *recorder_;
  road::LiveFeed& feed = *feed_;
  const std::string id = recorder.id();
  // The finish is started on the engine's executor and not waited for, because it cannot end while
  // the assembly is held and this thread is the one that must let it through.
  auto finishing = asio::co_spawn(engine_->runtime()->executor(),
                                  engine::finish_input(engine_->state(), id, feed.elapsed_ns()),
                                  asio::use_future);
  ASSERT_TRUE(codec->wait_held()) << "the save never reached its assembly";

  // Deleting only after wait_held() puts the deletion in the middle of the save; any earlier, the
  // save might not have begun its assembly.
  ASSERT_TRUE(engine::delete_recording(*engine_->state(), id));
  codec->let_through();
  // Waiting with a limit first makes a stuck save fail the test instead of hanging it in get().
  // The finish's result is not checked, since the recording is gone by then.
  ASSERT_EQ(finishing.wait_for(road::kRoadLimit), std::future_status::ready);
  finishing.get();
  EXPECT_FALSE(engine_->recording(id));
  EXPECT_TRUE(engine_->recordings().empty());
  // Only the tracks must be absent at this point, even though the assembly was let through after
  // the deletion. The directory itself is checked after the next open.
  for (const char* name : {"microphone.m4a", "system.m4a", "mix.m4a"}) {
    EXPECT_FALSE(std::filesystem::exists(recording_dir(id) / name)) << name;
  }

  engine_->shutdown();
  engine_.reset();
  // Opened with the plain codec again. This open must clear away what the deletion left on disk,
  // so the directory is expected to be gone as soon as it returns.
  auto reopened =
      engine::Engine::open(engine::testing::config_for(dir_), testing::engine_audio_codec());
  ASSERT_TRUE(reopened) << reopened.error().text();
  engine_.emplace(std::move(*reopened));
  EXPECT_TRUE(engine_->recordings().empty());
  EXPECT_FALSE(std::filesystem::exists(recording_dir(id)));
}

}  // namespace
}  // namespace pellix::platform::media
