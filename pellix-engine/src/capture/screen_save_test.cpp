/*
 * Tests how a stored screen capture becomes one published video and how its media is removed
 * again. The fixture stores an item with three fragments; a save has a fake codec measure a prefix
 * file, lets it assemble into a staging file, measures that as well and publishes it as video.mp4.
 * An assembly that goes wrong is stored on the item as a failed state with its text, whereas a
 * refused save comes back as an error and leaves the item alone. Table tests take a fresh library
 * per case but keep one codec, so its recorded calls add up.
 */
#include "capture/screen_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>

#include "storage/media_retention.h"
#include "storage/screen_media.h"
#include "capture/video_codec_test_support.h"
#include "storage/store_test_support.h"

namespace pellix::capture {
namespace {

namespace fs = std::filesystem;
using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenState;
using storage::testing::failure_of;
using testing::FakeVideoCodec;

using testing::kSecond;
const CodecWatchdog kShortWatchdog{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScreenSaveTest : public storage::testing::LibraryTest {
 protected:
  // Three lengths differ, so a test can tell which one set the result: the item says 3 s, the
  // stored stream ends at 2 s and the codec reports 5 s as playable. The move to needs_recovery
  // comes last, as after an interrupted capture.
  void SetUp() override {
    LibraryTest::SetUp();
    CaptureItem item;
    item.id = "cap";
    item.kind = records::CaptureKind::screen;
    item.state = ScreenState::capturing;
    item.media_retention = MediaRetentionState::saved;
    item.duration_ns = 3 * kSecond;
    item.revision = 1;
    ASSERT_TRUE(store::insert_item(storage(), item));
    // Fields are the number, whether it is the initialisation fragment, the end time and the
    // bytes. End times count from the start of the stream, so the last one, 2 s, is where the
    // stream ends.
    const store::VideoFragment fragments[] = {
        {0, true, 0, "init"}, {1, false, kSecond, "one"}, {2, false, 2 * kSecond, "two"}};
    for (const auto& f : fragments) ASSERT_TRUE(store::append_video_fragment(storage(), "cap", f));
    set([](CaptureItem& it) { it.state = ScreenState::needs_recovery; });
    codec.default_length = 5 * kSecond;
    // The assembled file is as long as the prefix's 2 s.
    codec.lengths = {{staging().string(), 2 * kSecond}};
  }
  fs::path dir() { return data_dir() / "captures" / "cap"; }
  // The fake looks lengths up by the exact path string, so this must be spelled as the save code
  // spells it; otherwise the lookup would quietly fall back to default_length.
  fs::path staging() { return dir() / "assembled.partial.mp4"; }
  // A failed ASSERT_TRUE leaves just this helper, not the test that called it, so the test would
  // go on with the item unedited.
  void set(std::function<void(CaptureItem&)> edit) {
    ASSERT_TRUE(store::update_item(storage(), "cap", edit));
  }
  // The committed fragments: every row and its file.
  void expect_fragments_kept() {
    EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM video_fragments WHERE item_id='cap'"), 3u);
    EXPECT_EQ(read_file(dir() / "video-00000000000000000002.m4s"), "two");
  }
  CaptureItem stored() { return store::item(storage(), "cap").value(); }

  FakeVideoCodec codec;
};

TEST_F(ScreenSaveTest, SavePublishesTheAssembledVideoAndKeepsTheFragments) {
  fs::create_directories(dir());
  // The save has to clear this before the codec starts: the fake notes whether the output path
  // exists when an assembly begins, which saw_stale_output() reports below.
  std::ofstream(staging()) << "left by a killed save";
  // What a codec killed while writing leaves under its own private names; other files stay.
  std::ofstream(dir() / ".assembled.partial.mp4.Xa1b2C") << "half a video";
  std::ofstream(dir() / ".assembled.partial.mp4.q9Z8y7") << "another half";
  std::ofstream(dir() / ".assembled.partial.mp4") << "not the codec's";
  const std::string audio = (data_dir() / "recordings" / "r" / "mix.m4a").string();

  auto saved = save_screen_capture(storage(), codec, "cap", audio, kShortWatchdog);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, ScreenState::ready);
  EXPECT_EQ(saved->video_path, (dir() / "video.mp4").string());
  // Recovery caps the length at the prefix's end, below both the playable 5 s and the item's 3 s.
  EXPECT_EQ(saved->duration_ns, 2 * kSecond);
  EXPECT_TRUE(saved->recovered);
  EXPECT_EQ(saved->error, std::nullopt);
  EXPECT_EQ(*saved, stored());
  EXPECT_EQ(read_file(dir() / "video.mp4"), "assembled video");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(codec.saw_stale_output());

  const auto asked = codec.assemblies();
  // One assembly reads the prefix file and writes to the staging path. The codec is not given
  // video.mp4 as its output, so a half-written result cannot appear under the published name.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].video_path, (dir() / "video-prefix.mp4").string());
  EXPECT_EQ(asked[0].audio_path, audio);
  EXPECT_EQ(asked[0].output_path, staging().string());
  EXPECT_EQ(asked[0].duration_ns, 2 * kSecond);
  expect_fragments_kept();

  // Saved again: already ready with its video, nothing runs.
  const int inspections = codec.inspections();
  auto again = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, saved->revision);
  EXPECT_EQ(codec.inspections(), inspections);
}

// These failures happen after the save was accepted, so the call itself succeeds and the returned
// item carries the outcome: failed with a text, or ready with none. The fragments have to survive
// both outcomes, since a retry is built from them.
TEST_F(ScreenSaveTest, FailedAssemblyIsRecordedAndLosesNothing) {
  struct Case {
    const char* name;
    FakeVideoCodec::Assembly assembly;
    std::uint64_t prefix_length;
    std::uint64_t output_length;
    std::string error;  // empty: succeeds
    bool cancels;
  };
  // The save asks for 2 s, the smallest of the stream's 2 s, the item's 3 s and the playable 5 s.
  // The output may then run over by 200 ms: 2,200,000,000 ns passes and 2,200,000,001 ns is
  // refused.
  const std::uint64_t kAsked = 2 * kSecond;
  const Case cases[] = {
      {"codec fails", FakeVideoCodec::Assembly::fails, 5 * kSecond, kAsked,
       "Video codec failed: encoder crashed", false},
      {"codec hangs", FakeVideoCodec::Assembly::hangs, 5 * kSecond, kAsked,
       "Video codec failed: Video codec did not answer in time", true},
      {"nothing playable", FakeVideoCodec::Assembly::writes, 0, kAsked,
       "Invalid state: No playable video", false},
      {"empty output", FakeVideoCodec::Assembly::writes, 5 * kSecond, 0,
       "Invalid state: Invalid final video duration", false},
      {"output too long", FakeVideoCodec::Assembly::writes, 5 * kSecond, kAsked + 200'000'001,
       "Invalid state: Invalid final video duration", false},
      {"output just within slack", FakeVideoCodec::Assembly::writes, 5 * kSecond,
       kAsked + 200'000'000, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_library();
    codec.assembly = c.assembly;
    codec.lengths = {{(dir() / "video-prefix.mp4").string(), c.prefix_length},
                     {staging().string(), c.output_length}};
    const auto cancelled_before = codec.cancelled().size();

    auto saved = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->error.value_or(""), c.error);
    EXPECT_EQ(saved->state, c.error.empty() ? ScreenState::ready : ScreenState::failed);
    EXPECT_EQ(fs::exists(dir() / "video.mp4"), c.error.empty());
    // The hanging codec has already written "half" to this path when it goes silent, so the
    // timeout path has to clean up as well.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(codec.cancelled().size() - cancelled_before, c.cancels ? 1u : 0u);
    if (c.cancels) {
      EXPECT_EQ(codec.cancelled().back(), codec.assemblies().back().request_id);
    }
    expect_fragments_kept();
  }
}

// Failed is not a final state: a second save of the same item starts again from the kept
// fragments, and success clears the stored error.
TEST_F(ScreenSaveTest, AFailedSaveCanBeRetried) {
  codec.assembly = FakeVideoCodec::Assembly::fails;
  auto failed = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->state, ScreenState::failed);
  codec.assembly = FakeVideoCodec::Assembly::writes;
  auto saved = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->state, ScreenState::ready);
  EXPECT_EQ(saved->error, std::nullopt);
  EXPECT_EQ(read_file(dir() / "video.mp4"), "assembled video");
}

// Refusals come back as errors, unlike a failed assembly, which is stored on the item. The whole
// item is compared before and after, so a changed state, error or revision would show.
TEST_F(ScreenSaveTest, RefusedSavesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(CaptureItem&)> edit;
    std::string id;
    std::string failure;
  };
  const Case cases[] = {
      {"still capturing", [](CaptureItem& it) { it.state = ScreenState::capturing; }, "cap",
       "Invalid state: Capture input is still open"},
      {"discarded", [](CaptureItem& it) { it.media_retention = MediaRetentionState::discard_pending; },
       "cap", "Invalid state: Capture media was discarded"},
      {"unknown item", [](CaptureItem&) {}, "nobody", "Not found: nobody"},
      {"id escaping the library", [](CaptureItem&) {}, "../cap",
       "Invalid input: Invalid library item id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_library();
    set(c.edit);
    const CaptureItem before = stored();
    EXPECT_EQ(failure_of(save_screen_capture(storage(), codec, c.id, std::nullopt, kShortWatchdog)),
              c.failure);
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(codec.assemblies().empty());
  }
}

TEST_F(ScreenSaveTest, StoppedAssemblyIsCancelledAtTheCodec) {
  codec.assembly = FakeVideoCodec::Assembly::hangs;
  auto claim = store::begin_media_write(storage(), "cap");
  ASSERT_TRUE(claim);
  std::stop_source stop;
  stop.request_stop();
  // With 20 s limits the watchdog cannot be what ends the wait; under kShortWatchdog the 200 ms
  // timeout could get there first with a different error.
  const CodecWatchdog patient{std::chrono::seconds(20), std::chrono::seconds(20)};
  // The prefix is measured at once; the assembly that never answers is what the stop cancels.
  auto result = assemble_video(storage(), codec, "cap", true, std::nullopt, *claim, patient,
                               stop.get_token());
  EXPECT_EQ(failure_of(result), "AI cancelled");
  EXPECT_EQ(codec.cancelled().size(), 1u);
  EXPECT_FALSE(fs::exists(dir() / "video.mp4"));
  expect_fragments_kept();
}

TEST_F(ScreenSaveTest, OutsideRecoveryTheItemsDurationLimitsTheVideoUnlessTheStreamRanOnPastIt) {
  // The stored stream ends at 2 s (its last fragment); the codec finds 5 s playable.
  struct Case {
    const char* name;
    std::uint64_t item_duration;
    std::uint64_t assembled;
  };
  // Stream end minus item duration decides. 2.0 s - 1.8 s is exactly 200 ms, so the item's 1.8 s
  // holds; one nanosecond less on the item makes the gap 200,000,001 ns and the stream's 2 s is
  // used. With an item of 3 s the stream's 2 s end is no cap, unlike in recovery, and 3 s is below
  // the playable 5 s.
  const Case cases[] = {
      {"stream ending near the item's end", 1'900'000'000, 1'900'000'000},
      {"stream ending at the slack", 1'800'000'000, 1'800'000'000},
      {"stream running on past the slack", 1'799'999'999, 2 * kSecond},
      // An encoder starved while the capture stopped served its late slots past the end the
      // caller measured; its pictures up to its own end are kept, and the save succeeds.
      {"starved stream", 1'500'000'000, 2 * kSecond},
      {"stream ending before the item", 3 * kSecond, 3 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_library();
    // The claim lives inside the loop body, so it is released before the next case replaces the
    // library it belongs to.
    auto claim = store::begin_media_write(storage(), "cap");
    ASSERT_TRUE(claim);
    set([&](CaptureItem& it) { it.duration_ns = c.item_duration; });
    codec.lengths = {{staging().string(), c.assembled}};
    const auto asked_before = codec.assemblies().size();
    auto item =
        assemble_video(storage(), codec, "cap", false, std::nullopt, *claim, kShortWatchdog);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->duration_ns, c.assembled);
    EXPECT_FALSE(item->recovered);
    ASSERT_EQ(codec.assemblies().size(), asked_before + 1);
    EXPECT_EQ(codec.assemblies().back().duration_ns, c.assembled);
  }
}

TEST(AssemblyAudioTest, TrackFollowsTheSourcesUsedAndNeedsAReadyRecording) {
  using records::AudioSource;
  using records::TrackKind;
  struct Case {
    std::vector<AudioSource> used;
    records::RecordingState state;
    std::string result;
  };
  // Both sources give the mix and the microphone alone gives its own track. The system track
  // serves for system audio alone and also for an empty list.
  const Case cases[] = {
      {{AudioSource::Microphone, AudioSource::SystemAudio}, records::RecordingState::Ready, "mix"},
      {{AudioSource::Microphone}, records::RecordingState::Ready, "mic"},
      {{AudioSource::SystemAudio}, records::RecordingState::Ready, "system"},
      {{}, records::RecordingState::Ready, "system"},
      {{AudioSource::Microphone}, records::RecordingState::Finalizing,
       "Invalid state: Associated audio must finish or be recovered before saving the video"},
  };
  for (const Case& c : cases) {
    records::RecordingSnapshot recording = storage::testing::recording_snapshot("r");
    recording.state = c.state;
    recording.used_sources = c.used;
    recording.tracks = {{TrackKind::Microphone, "mic", 1, 1},
                        {TrackKind::SystemAudio, "system", 1, 1},
                        {TrackKind::Mix, "mix", 1, 1}};
    auto path = assembly_audio_path(recording);
    EXPECT_EQ(path ? *path : path.error().text(), c.result);
  }
  records::RecordingSnapshot without = storage::testing::recording_snapshot("r");
  without.state = records::RecordingState::Ready;
  EXPECT_EQ(failure_of(assembly_audio_path(without)),
            "Invalid state: Associated audio track is missing");
}

TEST_F(ScreenSaveTest, RemovalLeavesNoMediaBehind) {
  auto saved = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(remove_capture_media(storage(), "cap"));
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(store::stored_item(storage(), "cap").value(), std::nullopt);
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM video_fragments WHERE item_id='cap'"), 0u);
  // Repeating it, or naming an item that never was, is harmless.
  EXPECT_TRUE(remove_capture_media(storage(), "cap"));
  EXPECT_TRUE(remove_capture_media(storage(), "nobody"));
  // Joined to the captures directory, ".." would name the library directory itself, so it has to
  // be refused before anything is deleted.
  EXPECT_EQ(failure_of(remove_capture_media(storage(), "..")),
            "Invalid input: Invalid library item id");
}

// Removal of discarded media runs apart from the decision and waits for claims on the item. Unlike
// remove_capture_media it keeps the item's row, which ends as discarded.
TEST_F(ScreenSaveTest, DiscardedMediaIsRemovedOnceQuiet) {
  auto saved = save_screen_capture(storage(), codec, "cap", std::nullopt, kShortWatchdog);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(store::decide_media_retention(storage(), "cap", false, false));
  {
    auto reader = store::begin_media_write(storage(), "cap");
    ASSERT_TRUE(reader);
    auto waiting = run_media_removal(storage(), "cap");
    ASSERT_TRUE(waiting) << waiting.error().text();
    // False within a success means not yet: the open claim holds the removal back and the files
    // stay. The claim ends with this block, so the same call goes through afterwards.
    EXPECT_FALSE(*waiting);
    EXPECT_TRUE(fs::exists(dir() / "video.mp4"));
  }
  auto removed = run_media_removal(storage(), "cap");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(stored().media_retention, MediaRetentionState::discarded);
  EXPECT_EQ(value<std::uint64_t>("SELECT count(*) FROM video_fragments WHERE item_id='cap'"), 0u);
}

}  // namespace
}  // namespace pellix::capture
