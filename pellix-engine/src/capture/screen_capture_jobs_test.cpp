/*
 * Drives screen captures through a whole engine whose video codec is scripted, then checks three
 * sides of the result: the answer of the call, the stored item with its fragment rows and files,
 * and what the codec was asked to do. A test queues the fragments the codec will hand over, and a
 * checkpoint then pulls them into the library. Refusals are checked together with what they must
 * leave unchanged, since a later call builds on the same sequence, duration and open stream. The
 * full-disk tests put media files and SQLite on one shared amount of room, so that emptying it
 * fails both kinds of write.
 */
#include "capture/screen_capture_jobs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "capture/capture_service.h"
#include "capture/capture_test_support.h"
#include "storage/capture_item_edits.h"
#include "storage/full_disk_test_support.h"
#include "storage/queries.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using testing::CaptureEngineTest;
using testing::fragment;
using testing::png_bytes;
using testing::screen_start;
using testing::ScriptedVideoCodec;

// Reads in binary mode so that no byte is translated on the way. A file that cannot be opened
// gives an empty string, so comparing it with non-empty expected bytes still fails the test.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds a view of the stored fragment rows to the capture fixture. The engine, the scripted codec
// and the library helpers come from the base class.
class ScreenCaptureJobsTest : public CaptureEngineTest {
 protected:
  // Answers (sequence, end_ns) pairs in rowid order, not sequence order, so a test that compares
  // whole rows also sees the order in which the fragments were inserted.
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> fragment_rows(const std::string& id) {
    auto rows = library().with_connection([&](database::Connection& conn) {
      return storage::query_columns<std::uint64_t, std::uint64_t>(
          conn, "SELECT sequence,end_ns FROM video_fragments WHERE item_id=?1 ORDER BY rowid",
          {id});
    });
    EXPECT_TRUE(rows.has_value());
    // A failed query has already been recorded by the EXPECT above; an ASSERT cannot be used in a
    // function that returns a value, so the caller goes on with an empty list.
    return rows.value_or(std::vector<std::tuple<std::uint64_t, std::uint64_t>>{});
  }
};

TEST_F(ScreenCaptureJobsTest,
       AScreenshotIsStoredByteForByteWhileAStreamRunsAndASecondStreamIsRefused) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(stream->kind, records::CaptureKind::screen);
  EXPECT_EQ(stream->state, records::ScreenState::capturing);
  ASSERT_EQ(codec_->started().size(), 1u);
  // The item's id doubles as the codec's request id for the stream, which is how later codec calls
  // name it.
  EXPECT_EQ(codec_->started()[0].request_id, stream->id);
  EXPECT_EQ(codec_->started()[0].width, 1280u);

  auto second = engine_->start_screen(screen_start(false));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            EngineError(EngineError::InvalidState{std::string(kCaptureAlreadyActiveText)}));
  // The refused start leaves no trace: the first stream's item is still the sole one.
  EXPECT_EQ(item_count(), 1u);

  auto shot = engine_->start_screen(screen_start(true));
  ASSERT_TRUE(shot.has_value()) << shot.error().text();
  EXPECT_EQ(shot->kind, records::CaptureKind::snapshot);
  const auto png = png_bytes();
  ASSERT_TRUE(engine_->store_screen_image(shot->id, png).has_value());
  const auto stored = item(shot->id);
  ASSERT_TRUE(stored.image_path.has_value());
  EXPECT_EQ(file_text(*stored.image_path), std::string(png.begin(), png.end()));
  // Exactly one revision for the whole image save. The repeat below is judged against this number.
  EXPECT_EQ(stored.revision, shot->revision + 1);
  // One image per screenshot: the same again changes nothing, another is refused.
  ASSERT_TRUE(engine_->store_screen_image(shot->id, png).has_value());
  // An identical image is answered as a success without a write, so a caller may repeat a save
  // whose answer it lost.
  EXPECT_EQ(item(shot->id).revision, stored.revision);
  auto another = engine_->store_screen_image(shot->id, png_bytes(7));
  ASSERT_FALSE(another.has_value());
  EXPECT_EQ(another.error(),
            EngineError(EngineError::InvalidState{std::string(store::kImageAlreadyStoredText)}));
  // The refused image must not have touched the file either, so the bytes are read again and not
  // just the error.
  EXPECT_EQ(file_text(*stored.image_path), std::string(png.begin(), png.end()));
  // Nor is a file cut short taken for one.
  const auto other = engine_->start_screen(screen_start(true));
  ASSERT_TRUE(other.has_value());
  // Twenty bytes hold the 8-byte PNG signature, the first chunk's 4-byte length and 4-byte type,
  // and then just the 4-byte width. The start looks like a PNG, so a check of the signature alone
  // would let it through.
  auto cut = engine_->store_screen_image(other->id, {png.begin(), png.begin() + 20});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), EngineError(EngineError::InvalidInput{std::string(store::kInvalidPngText)}));
  EXPECT_FALSE(item(other->id).image_path.has_value());

  // The stream is open and its id is valid, so what refuses the image is the kind of the item.
  auto not_a_shot = engine_->store_screen_image(stream->id, png);
  ASSERT_FALSE(not_a_shot.has_value());
  EXPECT_EQ(not_a_shot.error(),
            EngineError(EngineError::InvalidInput{std::string(kNotScreenshotText)}));
}

TEST_F(ScreenCaptureJobsTest, StartLimitsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    bool snapshot;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t title_bytes;
    double rect_width;
    std::string_view refused;  // empty: accepted
  };
  // The accepted rows sit on the limits: 3840 a side, a 1024-byte title, 1x1 for a screenshot and
  // 2x2 for a stream. Most refused rows go one step past a single limit, such as 3841 or 1025, so
  // that the error can be traced to that field.
  const Case kCases[] = {
      {true, 3840, 3840, 1024, 10, ""},
      {true, 1, 1, 0, 10, ""},
      {false, 2, 2, 0, 10, ""},
      {true, 0, 720, 5, 10, store::kInvalidDimensionsText},
      {true, 1280, 0, 5, 10, store::kInvalidDimensionsText},
      {true, 3841, 720, 5, 10, store::kInvalidDimensionsText},
      {true, 1280, 3841, 5, 10, store::kInvalidDimensionsText},
      {true, 1280, 720, 5, 0, store::kInvalidDimensionsText},
      {true, 1280, 720, 1025, 10, store::kTitleTooLongText},
      {false, 1280, 720, 1025, 10, store::kTitleTooLongText},
      {false, 1, 1, 5, 10, store::kInvalidVideoDimensionsText},
      {false, 1280, 1, 5, 10, store::kInvalidVideoDimensionsText},
  };
  // Grows with accepted starts only and ends at 3. The accepted 2x2 stream is never finished, so
  // the later stream rows meet an open stream and must still answer InvalidInput, which shows that
  // the input is checked before the slot.
  std::size_t expected_items = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.snapshot ? "snapshot " : "stream ") << c.width << "x"
                                      << c.height << " title " << c.title_bytes << " rect "
                                      << c.rect_width);
    auto start = screen_start(c.snapshot, c.width, c.height, std::string(c.title_bytes, 'a'));
    // A width of 0 makes the rectangle itself bad while the pixel dimensions stay valid, so the
    // two checks are told apart.
    start.target.rect.width = c.rect_width;
    auto started = engine_->start_screen(start);
    EXPECT_EQ(started.has_value(), c.refused.empty());
    if (started) {
      ++expected_items;
    } else {
      EXPECT_EQ(started.error(), EngineError(EngineError::InvalidInput{std::string(c.refused)}));
    }
    EXPECT_EQ(item_count(), expected_items);
  }
}

TEST_F(ScreenCaptureJobsTest, CheckpointsStoreFragmentsInOrderAndRefuseBrokenOnes) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const std::string id = stream->id;
  // The arguments of fragment are its sequence, its end in nanoseconds and, where given, its size
  // in bytes. One batch is queued for each of the two checkpoints below.
  codec_->script({fragment(0, 0), fragment(1, 500'000'000)});
  codec_->script({fragment(2, 1'000'000'000, 64)});
  ASSERT_TRUE(engine_->checkpoint_screen(id, 600'000'000).has_value());
  ASSERT_TRUE(engine_->checkpoint_screen(id, 1'100'000'000).has_value());
  using Row = std::tuple<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(fragment_rows(id), (std::vector<Row>{{0, 0}, {1, 500'000'000}, {2, 1'000'000'000}}));
  const auto dir = *store::media_dir(library(), id);
  // Built again from the same arguments, as the scripted one was moved into the codec's queue; the
  // file must hold these 64 bytes.
  const auto third = fragment(2, 1'000'000'000, 64);
  EXPECT_EQ(file_text(store::video_fragment_path(dir, 2)),
            std::string(third.bytes.begin(), third.bytes.end()));
  // The duration is the one the checkpoint was given, 1.1 s, and not the 1.0 s at which the last
  // fragment ends.
  EXPECT_EQ(item(id).duration_ns, 1'100'000'000u);

  struct Case {
    const char* name;
    std::vector<media::VideoFragment> batch;
    EngineError error;
  };
  // Three fragments are stored and the last, sequence 2, ends at 1.0 s. The next must therefore be
  // sequence 3: a 4 leaves a gap, and a 3 ending at 0.9 s runs backwards. The two size cases have
  // a fitting sequence and time, so only their byte count, 0 or one over the maximum, can refuse
  // them.
  const Case kCases[] = {
      {"gap",
       {fragment(4, 2'000'000'000)},
       EngineError::InvalidInput{std::string(store::kOutOfOrderFragmentText)}},
      {"time goes back",
       {fragment(3, 900'000'000)},
       EngineError::InvalidInput{std::string(store::kOutOfOrderFragmentText)}},
      {"empty",
       {fragment(3, 2'000'000'000, 0)},
       EngineError::InvalidInput{std::string(store::kInvalidFragmentSizeText)}},
      {"too large",
       {fragment(3, 2'000'000'000, store::kMaxVideoFragmentBytes + 1)},
       EngineError::InvalidInput{std::string(store::kInvalidFragmentSizeText)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codec_->script(c.batch);
    // 2.1 s lies beyond the recorded 1.1 s and beyond each scripted fragment, so the duration
    // check passes and the refusal comes from the fragment. As nothing is stored, sequence 3 is
    // still the next one in each round.
    auto refused = engine_->checkpoint_screen(id, 2'100'000'000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(fragment_rows(id).size(), 3u);
    // A refused batch records no duration either.
    EXPECT_EQ(item(id).duration_ns, 1'100'000'000u);
  }

  // The first refusal ends the batch: what came before it stays, nothing after it is stored.
  codec_->script(
      {fragment(3, 1'500'000'000), fragment(5, 1'600'000'000), fragment(4, 1'700'000'000)});
  EXPECT_FALSE(engine_->checkpoint_screen(id, 2'000'000'000).has_value());
  // Three rows plus fragment 3. Fragment 5 is refused because 4 is due, and the 4 behind it is not
  // stored although it would have fitted.
  EXPECT_EQ(fragment_rows(id).size(), 4u);

  // An id that was never started gets the same answer as a stream that has ended.
  auto unknown = engine_->checkpoint_screen("7b3f0c1e-0000-4000-8000-000000000000", 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            EngineError(EngineError::InvalidState{std::string(kNoLongerActiveText)}));
}

// Capture time only runs forward and stays within what a video can hold: a checkpoint that
// goes back or beyond is refused before the codec is asked for anything, and so is a finish
// beyond; the capture runs on untouched.
TEST_F(ScreenCaptureJobsTest, CheckpointDurationsGoOnlyForwardAndStayInRange) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const std::string id = stream->id;
  codec_->script({fragment(0, 0)});
  ASSERT_TRUE(engine_->checkpoint_screen(id, 1'100'000'000).has_value());
  codec_->script({fragment(1, 1'000'000'000)});  // waits for the next accepted checkpoint

  struct Case {
    const char* name;
    std::uint64_t duration_ns;
    std::string_view error;
  };
  // The first row is one nanosecond short of the recorded 1.1 s. The third is one past the largest
  // signed 64-bit value, the first duration out of range. The last one would turn negative if it
  // were converted to signed before the check.
  const Case kCases[] = {
      {"back", 1'099'999'999, kDurationWentBackText},
      {"back to zero", 0, kDurationWentBackText},
      {"beyond any video", std::uint64_t{kMaxCaptureDurationNs} + 1, kDurationOutOfRangeText},
      {"the largest value", UINT64_MAX, kDurationOutOfRangeText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = engine_->checkpoint_screen(id, c.duration_ns);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError(EngineError::InvalidInput{std::string(c.error)}));
    EXPECT_EQ(item(id).duration_ns, 1'100'000'000u);
    EXPECT_EQ(fragment_rows(id).size(), 1u);
  }
  // The finish is refused before it changes the state, so the stream can still be checkpointed
  // afterwards.
  auto finish_beyond = engine_->finish_screen(id, UINT64_MAX);
  ASSERT_FALSE(finish_beyond.has_value());
  EXPECT_EQ(finish_beyond.error(),
            EngineError(EngineError::InvalidInput{std::string(kDurationOutOfRangeText)}));
  EXPECT_EQ(item(id).state, records::ScreenState::capturing);

  // The same duration again is no step back, and the capture goes on.
  ASSERT_TRUE(engine_->checkpoint_screen(id, 1'100'000'000).has_value());
  // The fragment scripted before the refusals arrives now. Had a refused checkpoint taken it from
  // the codec, it would have been lost and the count would still be 1.
  EXPECT_EQ(fragment_rows(id).size(), 2u);
  // The limit itself is allowed; the refused row above was one more.
  ASSERT_TRUE(engine_->checkpoint_screen(id, std::uint64_t{kMaxCaptureDurationNs}).has_value());
}

TEST_F(ScreenCaptureJobsTest, AStreamThatCannotOpenItsEncoderIsLeftFailedAndFreesTheSlot) {
  // Short limits let the hanging codec run into the watchdog after a tenth of a second. They have
  // to be set before the first start.
  state().capture().set_codec_watchdog(
      CodecWatchdog{std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
  struct Case {
    const char* name;
    std::optional<ScriptedVideoCodec::Start> codec;  // none: no codec installed
    // The item stores the codec's failure as the codec's, not as AI work; the start answers the
    // binding's own error.
    std::string item_error;
    std::string start_error;
  };
  const Case kCases[] = {
      {"no codec", std::nullopt, std::string(edits::kVideoEncoderUnavailableText),
       "AI unavailable: " + std::string(edits::kVideoEncoderUnavailableText)},
      {"codec fails", ScriptedVideoCodec::Start::fails, "Video codec failed: no encoder session",
       "AI failed: no encoder session"},
      {"codec hangs", ScriptedVideoCodec::Start::hangs,
       "Video codec failed: " + std::string(kVideoCodecTimeoutText),
       "AI failed: " + std::string(kVideoCodecTimeoutText)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ScriptedVideoCodec> codec;
    if (c.codec) {
      codec = std::make_shared<ScriptedVideoCodec>();
      codec->start = *c.codec;
    }
    // A null codec stands for none installed. Installing again in each round replaces the codec of
    // the round before.
    ASSERT_TRUE(engine_->install_visual_providers(codec).has_value());
    auto started = engine_->start_screen(screen_start(false));
    ASSERT_FALSE(started.has_value());
    ASSERT_TRUE(started.error().is<EngineError::Analysis>()) << started.error().text();
    auto items = store::items(library());
    ASSERT_TRUE(items.has_value());
    // Each round leaves one more failed item, so the front of the list has to be the newest; the
    // error text compared below differs from round to round.
    const auto& failed = items->front();
    EXPECT_EQ(failed.state, records::ScreenState::failed);
    EXPECT_EQ(failed.media_retention, records::MediaRetentionState::awaiting_decision);
    EXPECT_EQ(failed.error, c.item_error);
    EXPECT_EQ(started.error().text(), c.start_error);
    if (codec) {
      // Whatever the codec set up for the stream is cancelled.
      const auto cancelled = codec->cancelled();
      EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), failed.id), cancelled.end());
    }
    // A failed start must give its entry back, or the next round would be refused as a second
    // stream and not with the codec's error.
    EXPECT_TRUE(state().capture().with_tables(
        [](const CaptureService::Tables& tables) { return tables.active_captures.empty(); }));
  }
  // The slot is free again for a stream that opens.
  ASSERT_TRUE(engine_->install_visual_providers(codec_).has_value());
  EXPECT_TRUE(engine_->start_screen(screen_start(false)).has_value());
}

TEST_F(ScreenCaptureJobsTest, AStreamSavedAsDiscardOpensNoEncoderAndStoresNoFragments) {
  ASSERT_TRUE(engine_->set_save_behavior(records::SaveBehavior::discard).has_value());
  // With no codec a stream that keeps its video fails to start, as the test above shows. This
  // start succeeding proves that a discarded stream never needs one.
  ASSERT_TRUE(engine_->install_visual_providers(nullptr).has_value());
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(stream->save_behavior, records::SaveBehavior::discard);
  ASSERT_TRUE(engine_->checkpoint_screen(stream->id, 42).has_value());
  EXPECT_TRUE(fragment_rows(stream->id).empty());
  // The duration is recorded even though there is no codec to ask and no fragment to store.
  EXPECT_EQ(item(stream->id).duration_ns, 42u);

  auto shot = engine_->start_screen(screen_start(true));
  ASSERT_TRUE(shot.has_value());
  // The save of a discarded screenshot answers success, so its caller needs no special case; the
  // checks below show that neither a path nor a file came of it.
  ASSERT_TRUE(engine_->store_screen_image(shot->id, png_bytes()).has_value());
  EXPECT_FALSE(item(shot->id).image_path.has_value());
  EXPECT_FALSE(std::filesystem::exists(*store::media_dir(library(), shot->id) / store::kImageName));
}

// A shutdown stops an open stream as its finish would, but leaves the assembly to the next open:
// the encoder gives up what it holds (its stream ended where the last checkpoint left it), the
// last fragments are stored after the checkpointed ones, and the item needs recovery.
TEST_F(ScreenCaptureJobsTest, ShutdownCommitsWhatAnOpenStreamsEncoderHoldsAndLeavesItForRecovery) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const std::string id = stream->id;
  // The stream's job stays registered while it runs.
  EXPECT_TRUE(state().jobs()->has_job(id, jobs::JobKind::kScreenCapture));
  codec_->script({fragment(0, 0), fragment(1, 2'000'000'000)});
  ASSERT_TRUE(engine_->checkpoint_screen(id, 3'000'000'000).has_value());
  // What the encoder still holds is handed over by its finish call and not by a checkpoint, so
  // these two can arrive only through the shutdown.
  codec_->last_fragments = {fragment(2, 4'000'000'000), fragment(3, 4'200'000'000)};
  // Keeps the engine state alive past the shutdown, so that the job registry can still be asked
  // about the capture.
  auto keep = engine_->state();
  engine_->shutdown();
  EXPECT_FALSE(keep->jobs()->has_job(id, jobs::JobKind::kScreenCapture));
  const auto finishes = codec_->finishes();
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].request_id, id);
  // The stream is ended at the 3.0 s of the last checkpoint, although the fragments it then gives
  // up reach 4.2 s.
  EXPECT_EQ(finishes[0].duration_ns, 3'000'000'000u);
  // Both references go before the same library folder is opened a second time below.
  engine_.reset();
  keep.reset();

  auto reopened = storage::open(dir_.path() / "library", records::AppEnvironment::local);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto stopped = store::item(**reopened, id);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, records::ScreenState::needs_recovery);
  auto rows = (*reopened)->with_connection([&](database::Connection& conn) {
    return storage::query_columns<std::uint64_t, std::uint64_t>(
        conn, "SELECT sequence,end_ns FROM video_fragments WHERE item_id=?1 ORDER BY sequence",
        {id});
  });
  ASSERT_TRUE(rows.has_value());
  using Row = std::tuple<std::uint64_t, std::uint64_t>;
  // Fragments ending after the recorded 3.0 s are kept, and their sequences follow on from the
  // checkpointed 0 and 1.
  EXPECT_EQ(*rows, (std::vector<Row>{{0, 0}, {1, 2'000'000'000}, {2, 4'000'000'000},
                                     {3, 4'200'000'000}}));
  storage::close(**reopened);
}

// A screen recording whose library's disk fills up: its media writes and SQLite's draw on one
// room, which the test empties.
class ScreenCaptureOnAFullDiskTest : public ScreenCaptureJobsTest {
 protected:
  // The folder must exist before the limited file system is set on it. GoogleTest runs a fixture's
  // constructor before its SetUp, so the replacement is in place by then.
  ScreenCaptureOnAFullDiskTest() {
    std::filesystem::create_directories(library_dir());
    file_system_ = std::make_shared<storage::testing::RoomLimitedFileSystem>(library_dir(), room_);
  }

  // Starts with 1 GiB. It has to stay declared above sqlite_, which is built from it: members are
  // initialised in the order of their declaration.
  std::shared_ptr<storage::testing::DiskRoom> room_ =
      std::make_shared<storage::testing::DiskRoom>(std::int64_t{1} << 30);
  storage::testing::RoomLimitedSqlite sqlite_{room_};
};

// The checkpoint that finds the disk full fails, saying so; the finish the window then asks for
// still ends the capture, with the reserve's room for its states, and frees the capture's slot.
// A capture started once the disk has room again has the reserve's room for its end too.
TEST_F(ScreenCaptureOnAFullDiskTest, AStreamWhoseDiskFillsUpEndsAndFreesItsSlot) {
  // Both rounds use the same engine, so the second one starts after the reserve was spent and
  // shows that a new start sets it up again.
  for (const char* run : {"the first capture", "a capture after a disk that filled"}) {
    SCOPED_TRACE(run);
    room_->set(std::int64_t{1} << 30);
    auto stream = engine_->start_screen(screen_start(false));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    const std::string id = stream->id;
    codec_->script({fragment(0, 0), fragment(1, 500'000'000)});
    ASSERT_TRUE(engine_->checkpoint_screen(id, 600'000'000).has_value());

    // The log's room copied out and given back first, so that the next commit needs room.
    auto copied = library().with_connection([](database::Connection& conn) {
      // TRUNCATE cuts the log file to zero length. Other checkpoint modes can leave the file at
      // its size, and the next commit could then overwrite old frames without asking the disk for
      // room.
      return storage::stored(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
    ASSERT_TRUE(copied) << copied.error().text();
    // Emptied after the log was cut, since the checkpoint itself may have to write to the database
    // file.
    room_->set(0);
    codec_->script({fragment(2, 1'000'000'000, 4096)});
    auto refused = engine_->checkpoint_screen(id, 1'100'000'000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(engine::is_disk_full(refused.error())) << refused.error().text();

    // The checkpoint's error is passed on as the reason the capture ended, as the window would do.
    auto finished = engine_->finish_screen(id, 1'100'000'000, refused.error().text());
    ASSERT_TRUE(finished.has_value()) << finished.error().text();
    // The answered item and the stored one are both checked, so an end that was reported but not
    // written would show. The final state is left open; it just may not be one of a capture still
    // at work.
    for (const records::CaptureItem& ended : {*finished, item(id)}) {
      EXPECT_NE(ended.state, records::ScreenState::capturing);
      EXPECT_NE(ended.state, records::ScreenState::finalizing);
    }
    // The reserve was given up to make room for the end states, and the full disk cannot have
    // refilled it.
    EXPECT_FALSE(library().space_reserve().held());
    EXPECT_TRUE(state().capture().with_tables(
        [&](const CaptureService::Tables& tables) { return tables.running_captures.empty(); }));
  }

  room_->set(std::int64_t{1} << 30);
  auto next = engine_->start_screen(screen_start(false));
  EXPECT_TRUE(next.has_value()) << next.error().text();
}

// With no room even for the reserve's worth, the finish cannot store the capture's end and says
// so; the capture's work still ends in this run, and the item is left as stored, capturing, for
// the next open to recover.
TEST_F(ScreenCaptureOnAFullDiskTest, AFinishTheDiskCannotStoreStillFreesTheSlot) {
  auto stream = engine_->start_screen(screen_start(false));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const std::string id = stream->id;
  // Given up beforehand, so that the finish has nothing left to free. The room is emptied
  // afterwards, which also takes away what this release gave back.
  ASSERT_TRUE(library().space_reserve().release());
  auto copied = library().with_connection([](database::Connection& conn) {
    return storage::stored(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  });
  ASSERT_TRUE(copied) << copied.error().text();
  room_->set(0);

  auto finished = engine_->finish_screen(id, 1'100'000'000);
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(engine::is_disk_full(finished.error())) << finished.error().text();
  // Reading needs no room, so the item can still be looked up; it shows the last state that was
  // committed.
  EXPECT_EQ(item(id).state, records::ScreenState::capturing);
  // The table of running jobs is emptied even though the stored state still says capturing: the
  // slot follows the work in this run, not the item.
  EXPECT_TRUE(state().capture().with_tables(
      [&](const CaptureService::Tables& tables) { return tables.running_captures.empty(); }));
}

}  // namespace
}  // namespace pellix::capture
