#include "capture/screen_save_async.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "capture/capture_item_edits.h"
#include "capture/capture_test_support.h"
#include "capture/screen_media.h"
#include "engine/recordings.h"
#include "storage/store_test_support.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using testing::CaptureEngineTest;
using testing::fragment;
using testing::screen_start;

constexpr std::uint64_t kSecond = 1'000'000'000;

class ScreenSaveAsyncTest : public CaptureEngineTest {
 protected:
  // A stream with two committed fragments, one second long, moved to finalizing under `claim_`.
  std::string finalizing_capture() {
    codec_->default_length = kSecond;
    auto stream = engine_->start_screen(screen_start(false));
    EXPECT_TRUE(stream.has_value());
    codec_->script({fragment(0, 0), fragment(1, kSecond)});
    EXPECT_TRUE(engine_->checkpoint_screen(stream->id, kSecond).has_value());
    auto start = store::begin_finalizing(library(), stream->id, /*retry=*/false);
    EXPECT_TRUE(start.has_value());
    claim_.emplace(std::get<media::MediaClaim>(std::move(*start)));
    return stream->id;
  }
  SaveResult<records::CaptureItem> assemble(const std::string& id,
                                            runtime::CancellationToken cancel = {}) {
    auto done = engine_->runtime()->block_on(
        assemble_video(engine_->state(), id, /*recovery=*/true, *claim_, std::move(cancel)));
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::unexpected(EngineError::Closed{}));
  }

  std::optional<media::MediaClaim> claim_;
};

TEST_F(ScreenSaveAsyncTest, TheVideoIsAssembledFromTheFragmentsAndPublished) {
  const auto id = finalizing_capture();
  auto assembled = assemble(id);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().text();
  ASSERT_TRUE(assembled->video_path.has_value());
  EXPECT_EQ(std::filesystem::path(*assembled->video_path).filename(), store::kPublishedVideoName);
  std::ifstream in(*assembled->video_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), codec_->assembled_bytes);
  EXPECT_EQ(assembled->duration_ns, kSecond);
  EXPECT_TRUE(assembled->recovered);
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  EXPECT_FALSE(codec_->assemblies()[0].audio_path.has_value());
  // The codec request was registered only for the call.
  EXPECT_TRUE(state().capture.work_of(id).empty());
}

TEST_F(ScreenSaveAsyncTest, ACancelledJobCancelsTheAssemblyAtTheCodec) {
  const auto id = finalizing_capture();
  codec_->assembly = testing::FakeVideoCodec::Assembly::hangs;
  runtime::CancellationToken cancel;
  cancel.cancel();
  auto cancelled = assemble(id, cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(),
            EngineError(EngineError::Analysis{core::AnalysisError::cancelled()}));
  ASSERT_EQ(codec_->assemblies().size(), 1u);
  const auto asked = codec_->cancelled();
  EXPECT_NE(std::find(asked.begin(), asked.end(), codec_->assemblies()[0].request_id), asked.end());
  EXPECT_FALSE(
      std::filesystem::exists(*store::media_dir(library(), id) / store::kAssemblyStagingName));
  EXPECT_FALSE(item(id).video_path.has_value());
}

TEST_F(ScreenSaveAsyncTest, AnAttachedRecordingMustBeReadyAndIsUnknownWhenNotCached) {
  const auto id = finalizing_capture();
  const std::string recording_id = "6e5d4c3b-2a19-4807-9f6e-5d4c3b2a1908";
  ASSERT_TRUE(store::update_item(library(), id, [&](records::CaptureItem& it) {
                it.audio_recording_id = recording_id;
              }).has_value());
  EXPECT_EQ(assemble(id).error(), EngineError(EngineError::NotFound{recording_id}));
  auto snapshot = storage::testing::recording_snapshot(recording_id, 1);
  snapshot.state = records::RecordingState::Finalizing;
  engine::cache_snapshot(state(), snapshot);
  EXPECT_EQ(assemble(id).error(),
            EngineError(EngineError::InvalidState{std::string(kAudioNotReadyText)}));
  EXPECT_TRUE(codec_->assemblies().empty());
}

TEST_F(ScreenSaveAsyncTest, CodecEntriesNeedAnInstalledCodec) {
  auto* runtime = engine_->runtime();
  auto finished = runtime->block_on(finish_video_stream(engine_->state(), "item", 7, {}));
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  ASSERT_EQ((*finished)->size(), 1u);
  EXPECT_EQ((**finished)[0].end_ns, 7u);

  ASSERT_TRUE(engine_->install_visual_providers(nullptr).has_value());
  const EngineError unavailable = EngineError::Analysis{
      core::AnalysisError::unavailable(std::string(edits::kVideoEncoderUnavailableText))};
  auto without = runtime->block_on(finish_video_stream(engine_->state(), "item", 7, {}));
  EXPECT_EQ(without->error(), unavailable);
  auto assembled = runtime->block_on(assemble_with_codec(engine_->state(), {}, {}));
  EXPECT_EQ(assembled->error(), unavailable);
}

}  // namespace
}  // namespace pellix::capture
