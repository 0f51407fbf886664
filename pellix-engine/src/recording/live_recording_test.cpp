// Live recordings driven through the engine's public calls from creation to the saved tracks,
// with the real ingest, journal and encoding jobs over a real library and the fake codec.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encoding_test_support.h"
#include "engine/engine_test_support.h"
#include "recording/recording_input.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"
#include "storage/full_disk_test_support.h"
#include "storage/loop_file_system_test_support.h"
#include "storage/queries.h"
#include "storage/read_only_library.h"
#include "storage/recording_save.h"
#include "storage/recording_store.h"
#include "timeline/live_timeline.h"

namespace pellix::engine {
namespace {

using encoding::testing::FakeAudioCodec;
using records::AudioSource;
using records::RecordingSnapshot;
using records::RecordingState;

constexpr std::uint64_t kTenthNs = 100'000'000;
constexpr std::uint64_t kTenthFrames = 4'800;

class LiveRecordingTest : public encoding::testing::EncodingTest {
 protected:
  // A stand-alone recording with its microphone open in epoch 1.
  std::string start() {
    auto created = create_recording(engine_->state(), "Live");
    EXPECT_TRUE(created) << created.error().text();
    if (!created) return {};
    id_ = created->id;
    auto opened = set_source(state(), id_,
                             records::SourceState{AudioSource::Microphone, true, true, 1, "uid",
                                                  "Microphone"},
                             0);
    EXPECT_TRUE(opened) << opened.error().text();
    return id_;
  }

  domain::AudioChunk tenth(std::uint64_t k, float value = 0.25f) const {
    return testing::microphone_tenth(id_, k, value);
  }

  // Pushes tenths [from, to), each followed by the clock tick at its end.
  void feed(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k) {
      auto pushed = push_audio(state(), tenth(k));
      ASSERT_TRUE(pushed) << k << ": " << pushed.error().text();
      ASSERT_TRUE(*pushed) << k;
      auto ticked = advance_clock(state(), id_, (k + 1) * kTenthNs);
      ASSERT_TRUE(ticked) << k << ": " << ticked.error().text();
    }
  }

  // Ends the input and returns the recording as its save left it.
  RecordingSnapshot finish(std::uint64_t end_ns) {
    auto finished = engine_->finish_input(id_, end_ns);
    EXPECT_TRUE(finished) << finished.error().text();
    return finished.value_or(RecordingSnapshot{});
  }

  // The recording once its job has ended (an interruption ends it without a finish).
  RecordingSnapshot settled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The snapshot turns Ready while the input's job still winds down; the job has ended once
      // the recording no longer holds the engine's input slot.
      auto snapshot = engine_->recording(id_);
      const bool job_ended = state().with_table(
          [&](EngineTable& table) { return !table.active_inputs.contains(id_); });
      if (snapshot && job_ended &&
          (snapshot->state == RecordingState::Ready || snapshot->state == RecordingState::Failed)) {
        return *snapshot;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the recording never settled";
    return {};
  }

  // Until the ingest, which runs behind the pushes, has journaled `frames`.
  void wait_journaled(std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = engine_->recording(id_);
      if (now && now->duration_frames >= frames) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the first second was never journaled";
  }

  // Pushes on from tenth `from` until the recording refuses audio, as the ingest's failure
  // closes its input.
  void push_until_refused(std::uint64_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::uint64_t k = from; std::chrono::steady_clock::now() < deadline; ++k) {
      auto pushed = push_audio(state(), tenth(k));
      if (!pushed && pushed.error() != EngineError(EngineError::InvalidState{
                                           std::string(recording::kQueueFullText)})) {
        return;
      }
      if (!advance_clock(state(), id_, (k + 1) * kTenthNs)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the recording took audio it could not keep";
  }

  // Ready, with `error`, lasting `frames`, its one track holding exactly that.
  static void expect_saved(const RecordingSnapshot& saved, std::optional<std::string> error,
                           std::uint64_t frames) {
    EXPECT_EQ(saved.state, RecordingState::Ready) << saved.error.value_or("");
    EXPECT_EQ(saved.error, error);
    EXPECT_EQ(saved.duration_frames, frames);
    ASSERT_EQ(saved.tracks.size(), 1u);
    EXPECT_EQ(FakeAudioCodec::frames_of_file(saved.tracks[0].path), frames);
  }

  std::string id_;
};

// A call that can tell its own input is broken refuses it at once, and the recording goes on to
// save everything it was given.
TEST_F(LiveRecordingTest, ABrokenClockOrFormatIsRefusedAndTheRecordingGoesOn) {
  enum class Call { clock_an_hour_on, finish_at_the_end_of_time, chunk_at_8_khz };
  struct Case {
    const char* name;
    Call call;
    std::string_view text;
  };
  const Case kCases[] = {
      {"clock jumping an hour", Call::clock_an_hour_on, recording::kClockJumpText},
      {"finish at the end of time", Call::finish_at_the_end_of_time, recording::kClockJumpText},
      {"an 8 kHz chunk in a 48 kHz epoch", Call::chunk_at_8_khz, timeline::kFormatChangedText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(start().empty());
    ASSERT_NO_FATAL_FAILURE(feed(0, 10));
    std::optional<EngineError> refused;
    switch (c.call) {
      case Call::clock_an_hour_on:
        if (auto ticked = advance_clock(state(), id_, 3'600'000'000'000); !ticked) {
          refused = ticked.error();
        }
        break;
      case Call::finish_at_the_end_of_time:
        if (auto finished = engine_->finish_input(id_, std::numeric_limits<std::uint64_t>::max());
            !finished) {
          refused = finished.error();
        }
        break;
      case Call::chunk_at_8_khz: {
        auto chunk = tenth(10);
        chunk.sample_rate = 8'000;
        chunk.pcm_f32_le.resize(800 * 4);
        if (auto pushed = push_audio(state(), chunk); !pushed) refused = pushed.error();
        break;
      }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, EngineError(EngineError::InvalidInput{std::string(c.text)}));
    EXPECT_EQ(engine_->recording(id_).value().state, RecordingState::Recording);
    ASSERT_NO_FATAL_FAILURE(feed(10, 20));
    expect_saved(finish(20 * kTenthNs), std::nullopt, 20 * kTenthFrames);
  }
}

// What only the ingest can see ends the recording as a break in the chunks does: Ready with
// everything before it and the reason stored, never Failed with nothing.
TEST_F(LiveRecordingTest, ABreakInTheAudioSavesEverythingBeforeIt) {
  struct Case {
    const char* name;
    std::int64_t shift_ns;  // the start of tenth 15 moved by this much
    EngineError pushed;     // what its push answers
    std::string reason;
  };
  const Case kCases[] = {
      {"a chunk an hour late", 3'600'000'000'000,
       EngineError::InputInterrupted{std::string(recording::kDiscontinuityText)},
       std::string(recording::kDiscontinuityReason)},
      // Later than the last start, yet 50 ms before the last chunk ended: only the timeline
      // finds the overlap.
      {"a chunk overlapping the last", -50'000'000, EngineError::InvalidInput{""},
       "Audio input interrupted: " + std::string(timeline::kTimeGapText)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(start().empty());
    ASSERT_NO_FATAL_FAILURE(feed(0, 15));
    auto late = tenth(15);
    late.start_time_ns = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(late.start_time_ns) + c.shift_ns);
    auto pushed = push_audio(state(), late);
    if (c.pushed.is<EngineError::InvalidInput>()) {
      ASSERT_TRUE(pushed) << pushed.error().text();
      EXPECT_TRUE(*pushed);
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), c.pushed);
    }
    expect_saved(settled(), c.reason, 15 * kTenthFrames);
    // The application stops the recording once its pushes meet the closed input, and interrupts
    // it with what it met: the saved recording stays as it was saved.
    ASSERT_TRUE(interrupt_recording(state(), id_, "Input is closed"));
    expect_saved(engine_->recording(id_).value(), c.reason, 15 * kTenthFrames);
    auto stored = storage::load_recording(store(), id_);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->state, RecordingState::Ready);
  }
}

// Pushing faster than the encoder meets back-pressure: the chunk is refused for now, the
// recording goes on, and the same chunk goes through once the encoder has caught up.
TEST_F(LiveRecordingTest, PushingFasterThanTheEncoderIsHeldBackNotStopped) {
  encoding::ScopedCodecDeadlines patient(
      encoding::CodecDeadlines{std::chrono::seconds(60), std::chrono::seconds(60),
                               std::chrono::seconds(2)});
  ASSERT_FALSE(start().empty());
  // The encoder takes the audio but delivers nothing durable: it falls behind.
  codec_->hang(FakeAudioCodec::Op::kTake, true);
  std::optional<EngineError> refused;
  bool tick_refused = false;
  std::uint64_t k = 0;
  while (k < 400 && !refused) {
    auto pushed = push_audio(state(), tenth(k));
    if (!pushed) {
      refused = pushed.error();
    } else if (auto ticked = advance_clock(state(), id_, (k + 1) * kTenthNs); !ticked) {
      refused = ticked.error();
      tick_refused = true;
    } else {
      ++k;
    }
  }
  ASSERT_TRUE(refused) << "nothing held the pushes back";
  EXPECT_EQ(*refused,
            EngineError(EngineError::InvalidState{std::string(recording::kQueueFullText)}));
  // Ten seconds beyond what the encoder holds, well before its thirty-second stop.
  EXPECT_GE(k, 90u);
  EXPECT_LE(k, 110u);
  auto now = engine_->recording(id_).value();
  EXPECT_EQ(now.state, RecordingState::Recording);
  EXPECT_EQ(now.error, std::nullopt);

  // The encoder catches up; the caller sends the refused command again, as often as it is still
  // refused while the queue drains, and goes on.
  codec_->unhang(FakeAudioCodec::Op::kTake);
  codec_->release_parked();
  const auto resend = [](const auto& send) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto sent = send();
    while (!sent && sent.error() == EngineError(EngineError::InvalidState{
                                        std::string(recording::kQueueFullText)}) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sent = send();
    }
    return sent;
  };
  if (!tick_refused) {
    auto resent = resend([&] { return push_audio(state(), tenth(k)); });
    ASSERT_TRUE(resent) << resent.error().text();
  }
  auto ticked = resend([&] { return advance_clock(state(), id_, (k + 1) * kTenthNs); });
  ASSERT_TRUE(ticked) << ticked.error().text();
  for (std::uint64_t next = k + 1; next < k + 11; ++next) {
    auto pushed = resend([&] { return push_audio(state(), tenth(next)); });
    ASSERT_TRUE(pushed) << next << ": " << pushed.error().text();
    ASSERT_TRUE(*pushed) << next;
    auto advanced = resend([&] { return advance_clock(state(), id_, (next + 1) * kTenthNs); });
    ASSERT_TRUE(advanced) << next << ": " << advanced.error().text();
  }
  expect_saved(finish((k + 11) * kTenthNs), std::nullopt, (k + 11) * kTenthFrames);
}

// A chunk of absurd but finite samples is refused like a NaN, and the recording goes on.
TEST_F(LiveRecordingTest, SamplesBeyondAnyAudioAreRefusedAtTheDoor) {
  ASSERT_FALSE(start().empty());
  ASSERT_NO_FATAL_FAILURE(feed(0, 10));
  auto pushed = push_audio(state(), tenth(10, 3.0e38f));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), EngineError(EngineError::InvalidInput{
                                std::string(domain::AudioChunk::kSampleOutOfRange)}));
  ASSERT_NO_FATAL_FAILURE(feed(10, 20));
  expect_saved(finish(20 * kTenthNs), std::nullopt, 20 * kTenthFrames);
}

// At 11025 Hz a tenth of a second is 1102.5 frames: 1103-frame chunks pass, and a recording
// ended at the nominal time lasts exactly what the chunks held.
TEST_F(LiveRecordingTest, ChunksOfRatesWithoutWholeTenthsKeepTheirExactLength) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t per_chunk;
    std::uint64_t total;  // frames pushed
    std::uint64_t end_ns;  // the caller's end: the nominal time, a little after the last frame
  };
  const Case kCases[] = {
      {11'025, 1'103, 110, 10'000'000},          // 0.01 s: 478.9 frames
      {11'025, 1'103, 5'512, 500'000'000},       // 0.5 s: 23 997.8 frames
      {22'050, 2'205, 220, 10'000'000},          // 478.9 frames
      {11'025, 1'103, 33'075, 3'000'000'000},    // whole seconds stay whole
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.total);
    ASSERT_FALSE(start().empty());
    std::uint64_t pushed = 0;
    for (std::uint64_t seq = 0; pushed < c.total; ++seq) {
      const std::uint64_t n = std::min(c.per_chunk, c.total - pushed);
      auto chunk = tenth(0);
      chunk.sequence = seq;
      chunk.start_time_ns = pushed * 1'000'000'000 / c.rate;
      chunk.sample_rate = c.rate;
      chunk.pcm_f32_le.resize(n * 4);
      auto sent = push_audio(state(), chunk);
      ASSERT_TRUE(sent) << sent.error().text();
      pushed += n;
      ASSERT_TRUE(advance_clock(state(), id_, pushed * 1'000'000'000 / c.rate));
    }
    expect_saved(finish(c.end_ns), std::nullopt, c.total * 48'000 / c.rate);
  }
}

// A library whose disk fills up while it records: its media writes and its SQLite files draw on
// one room, which the test empties.
class LiveRecordingOnAFullDiskTest : public LiveRecordingTest {
 protected:
  LiveRecordingOnAFullDiskTest() {
    // The file system is confined to a folder that must be there.
    std::filesystem::create_directories(library_dir());
    file_system_ = std::make_shared<storage::testing::RoomLimitedFileSystem>(library_dir(), room_);
  }

  // What a program filling the disk leaves the library: the log's room copied out and given
  // back first, so that the library's next commit needs room it does not have.
  void fill_the_disk() {
    auto copied = store().with_connection([](database::Connection& conn) {
      return storage::stored(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
    ASSERT_TRUE(copied) << copied.error().text();
    room_->set(0);
  }

  std::vector<std::string> work_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(library_dir())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::shared_ptr<storage::testing::DiskRoom> room_ =
      std::make_shared<storage::testing::DiskRoom>(std::int64_t{1} << 30);
  storage::testing::RoomLimitedSqlite sqlite_{room_};
};

const std::string kDiskFull = EngineError(EngineError::Storage{std::string(kDiskFullText)}).text();

// The disk fills up a second into the recording. The write that finds no room ends it, with the
// full disk as its reason; the library's reserve gives the room to store that end, so that the
// recording does not go on looking as if it ran. Whether what was journaled is saved at once
// depends on which write met the full disk first: the journal's next block (the interruption
// saves what was journaled) or the encoder's (the save fails, and is tried again once there is
// room). Either way it is saved. The next recording makes the reserve again.
TEST_F(LiveRecordingOnAFullDiskTest, TheRecordingEndsWithTheFullDiskAsItsReasonAndIsSaved) {
  ASSERT_TRUE(store().space_reserve().held());
  ASSERT_FALSE(start().empty());
  ASSERT_NO_FATAL_FAILURE(feed(0, 15));
  ASSERT_NO_FATAL_FAILURE(wait_journaled(kTenthFrames * 10));
  ASSERT_NO_FATAL_FAILURE(fill_the_disk());
  ASSERT_NO_FATAL_FAILURE(push_until_refused(15));

  const RecordingSnapshot ended = settled();
  EXPECT_EQ(ended.error, kDiskFull);
  auto stored = storage::load_recording(store(), id_);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->state, ended.state);
  EXPECT_EQ(stored->error, kDiskFull);
  EXPECT_FALSE(store().space_reserve().held());
  for (const std::string& name : work_files()) {
    EXPECT_FALSE(name.ends_with(".partial")) << "the refused block left " << name;
  }

  room_->set(std::int64_t{1} << 30);
  std::optional<std::string> reason = kDiskFull;  // it stopped early, for that reason
  if (ended.state == RecordingState::Failed) {
    // Refused while the failed save's job is still winding down, as a second click would be.
    auto retried = engine_->retry_save(id_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!retried && retried.error().message() == storage::kAlreadySavingText &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      retried = engine_->retry_save(id_);
    }
    ASSERT_TRUE(retried) << retried.error().text();
    reason.reset();  // a save made whole says nothing of what failed before
  }
  // At least the second journaled before the disk filled; more when the encoder met the full
  // disk first and the ingest's last block then had the reserve's room.
  const RecordingSnapshot saved = settled();
  EXPECT_GE(saved.duration_frames, kTenthFrames * 10);
  expect_saved(saved, reason, saved.duration_frames);

  const std::string first = id_;
  ASSERT_FALSE(start().empty());
  EXPECT_NE(id_, first);
  EXPECT_TRUE(store().space_reserve().held());
}

// The disk fills while audio the clock has not reached yet waits to be cut: the block the disk
// refuses ends the recording, and the audio after it is not journaled, though the reserve given
// back makes room for it. Journaled, it left a hole before it that no save could read across
// ("PCM recovery gap"), and the whole recording was lost, in this run and after a restart. Once
// there is room again, the second before the refused block is saved, with the full disk as the
// reason its end is missing, and a failed save leaves no empty stream files behind.
TEST_F(LiveRecordingOnAFullDiskTest, TheBlockTheDiskRefusedEndsTheRecordingAndTheRestIsSaved) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "saved after a restart" : "saved in the same run");
    room_->set(std::int64_t{1} << 30);
    ASSERT_FALSE(start().empty());
    ASSERT_NO_FATAL_FAILURE(feed(0, 15));
    ASSERT_NO_FATAL_FAILURE(wait_journaled(kTenthFrames * 10));
    auto input = recording_input(state(), id_);
    ASSERT_TRUE(input);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The encoder is idle, its fragments stored up to the last whole AAC frame of the second.
    while ((*input)->encoded_end_frame.load() < kTenthFrames * 10 / 1024 * 1024 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NO_FATAL_FAILURE(fill_the_disk());
    // Half a second beyond the block the next tick cuts.
    for (std::uint64_t k = 15; k < 25; ++k) {
      auto pushed = push_audio(state(), tenth(k));
      ASSERT_TRUE(pushed && *pushed) << k;
    }
    ASSERT_TRUE(advance_clock(state(), id_, 20 * kTenthNs));

    const RecordingSnapshot ended = settled();
    EXPECT_EQ(ended.error, kDiskFull);
    auto journal_end = storage::journal_end(store(), id_);
    ASSERT_TRUE(journal_end) << journal_end.error().text();
    EXPECT_LE(*journal_end, kTenthFrames * 10) << "audio after the refused block was journaled";

    room_->set(std::int64_t{1} << 30);
    if (ended.state == RecordingState::Failed) {
      if (restart) {
        engine_->shutdown();
        engine_.reset();
        SetUp();
        ASSERT_TRUE(engine_);
      }
      auto retried = engine_->retry_save(id_);
      const auto retry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!retried && retried.error().message() == storage::kAlreadySavingText &&
             std::chrono::steady_clock::now() < retry_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        retried = engine_->retry_save(id_);
      }
      ASSERT_TRUE(retried) << retried.error().text();
    }
    const RecordingSnapshot saved = settled();
    EXPECT_EQ(saved.state, RecordingState::Ready) << saved.error.value_or("");
    EXPECT_EQ(saved.duration_frames, kTenthFrames * 10);
    ASSERT_EQ(saved.tracks.size(), 1u);
    EXPECT_EQ(FakeAudioCodec::frames_of_file(saved.tracks[0].path), kTenthFrames * 10);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(library_dir())) {
      if (entry.is_regular_file() && entry.path().extension() == ".mp4") {
        EXPECT_GT(entry.file_size(), 0u) << "a failed save left " << entry.path();
      }
    }
  }
}

// A disk that has no room even for the reserve's worth (another program took it back): the end
// cannot be stored, yet the recording ends in this run, failed with the full disk, and takes
// no more audio. Its stored row stays unfinished, and once there is room the next open's
// recovery saves the second that was journaled.
TEST_F(LiveRecordingOnAFullDiskTest, AnEndTheDiskCannotTakeStillEndsTheRecording) {
  ASSERT_FALSE(start().empty());
  ASSERT_NO_FATAL_FAILURE(feed(0, 15));
  ASSERT_NO_FATAL_FAILURE(wait_journaled(kTenthFrames * 10));
  ASSERT_TRUE(store().space_reserve().release());
  ASSERT_NO_FATAL_FAILURE(fill_the_disk());
  ASSERT_NO_FATAL_FAILURE(push_until_refused(15));

  const RecordingSnapshot ended = settled();
  EXPECT_EQ(ended.state, RecordingState::Failed);
  EXPECT_EQ(ended.error, kDiskFull);
  auto input = recording_input(state(), id_);
  EXPECT_FALSE(input);
  auto stored = storage::load_recording(store(), id_);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_NE(stored->state, RecordingState::Failed);
  EXPECT_NE(stored->state, RecordingState::Ready);

  room_->set(std::int64_t{1} << 30);
  engine_->shutdown();
  engine_.reset();
  SetUp();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->recover_pending());
  const RecordingSnapshot recovered = settled();
  EXPECT_EQ(recovered.state, RecordingState::Ready) << recovered.error.value_or("");
  EXPECT_EQ(recovered.duration_frames, kTenthFrames * 10);
}

// A library on a file system of its own, which the test turns read-only while it records.
class LiveRecordingOnADiskTurnedReadOnlyTest : public LiveRecordingTest {
 protected:
  void SetUp() override {
    if (auto problem = disk_.mount(dir_.path() / "disk.img", library_dir())) {
      GTEST_SKIP() << "no loop file system here: " << *problem;
    }
    LiveRecordingTest::SetUp();
  }
  void TearDown() override {
    LiveRecordingTest::TearDown();
    engine_.reset();
    disk_.unmount();
  }

  storage::testing::LoopFileSystem disk_;
};

// The disk turns read-only a second into the recording, as the kernel turns a disk read-only
// after an error on it: whichever write meets it first (the journal's SQLite commit, a media
// file's flush), the recording ends with the library's turned-read-only text as its reason, the
// one the window tells with what is kept, never the system's bare "Input/output error" or SQLite's
// I/O failure. The application then ends the recording with the closed input's text, and the
// engine's first reason stays. Once the disk is repaired, the next open saves what was journaled.
TEST_F(LiveRecordingOnADiskTurnedReadOnlyTest, TheRecordingEndsSayingSoAndIsSavedOnceRepaired) {
  ASSERT_FALSE(start().empty());
  ASSERT_NO_FATAL_FAILURE(feed(0, 15));
  ASSERT_NO_FATAL_FAILURE(wait_journaled(kTenthFrames * 10));
  ASSERT_TRUE(disk_.turn_read_only());
  ASSERT_NO_FATAL_FAILURE(push_until_refused(15));

  const std::string reason =
      EngineError(EngineError::Storage{std::string(storage::kLibraryTurnedReadOnlyText)}).text();
  const RecordingSnapshot ended = settled();
  EXPECT_EQ(ended.error, reason);
  (void)interrupt_recording(state(), id_, std::string(recording::kInputClosedText));
  (void)engine_->finish_input(id_, 25 * kTenthNs);
  EXPECT_EQ(engine_->recording(id_).value().error, reason);

  engine_->shutdown();
  engine_.reset();
  ASSERT_TRUE(disk_.repair_and_remount());
  LiveRecordingTest::SetUp();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->recover_pending());
  const RecordingSnapshot recovered = settled();
  EXPECT_EQ(recovered.state, RecordingState::Ready) << recovered.error.value_or("");
  EXPECT_GE(recovered.duration_frames, kTenthFrames * 10);
}
}  // namespace
}  // namespace pellix::engine
