/*
 * Exercises MP4 assembly and duration inspection through NativeVideoCodec, using real files in a
 * temporary directory. The fixture records a short H.264 stream on a hand-driven clock and writes
 * an AAC file beside it; the tests then use these two as sources. Requests go through helpers that
 * wait for the codec's callback, except in the cancellation test, which must act while an assembly
 * may still be running. Results are judged from the files themselves: probed streams, decoded
 * pictures, the inspected duration and the number of directory entries left behind.
 */
#include "platform/media/video_export_operation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/media/h264_encoder.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_test_support.h"

namespace pellix::platform::media {
namespace {

using AnalysisError = AnalysisFailure;
using video_testing::await_answer;

// Nanoseconds in one millisecond, so 2'500 * kExportMs is 2,500,000,000 ns, or 2.5 s.
constexpr std::uint64_t kExportMs = 1'000'000;
constexpr std::uint64_t kVideoLength = 3'000 * kExportMs;
// In seconds, unlike kVideoLength. The sound outlasts the 3 s video, so a cut beyond both sources
// shows each track ending at its own length.
constexpr double kAudioLength = 4.0;

// A capture's stored video (3 s of 320x240, one changing frame per slot) and a 4 s AAC file.
class VideoAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeVideoCodecOptions options;
    // With the manual clock and no timer, the stream advances by the explicit tick calls below,
    // which keeps frame times independent of the machine's speed.
    options.clock = clock_;
    options.run_timer = false;
    codec_ = std::make_unique<NativeVideoCodec>(options);
    ASSERT_TRUE(await_answer<void>([&](auto done) {
      codec_->start_stream({"video", 320, 240}, std::move(done));
    }));
    codec_->start_clock("video", 0);
    // Each picture is submitted before the clock is set to its slot and ticked, so the tick finds
    // the new picture waiting instead of the previous one.
    for (std::uint64_t slot = 0; slot * kVideoSlotNs < kVideoLength; ++slot) {
      codec_->submit(video_testing::counter_image(320, 240, static_cast<std::uint32_t>(slot)),
                     "video");
      clock_->set(slot * kVideoSlotNs);
      codec_->tick("video");
    }
    codec_->stop_clock("video");
    auto fragments = await_answer<std::vector<VideoFragment>>(
        [&](auto done) { codec_->finish("video", kVideoLength, std::move(done)); });
    ASSERT_TRUE(fragments) << fragments.error().message;
    video_testing::write_fragments(video_, *fragments);
    video_testing::write_aac_file(audio_, kAudioLength);
  }

  VideoResult<void> assemble(VideoAssembly request) {
    return await_answer<void>(
        [&](auto done) { codec_->assemble(std::move(request), std::move(done)); });
  }
  VideoResult<std::uint64_t> inspect(const std::filesystem::path& path) {
    return await_answer<std::uint64_t>(
        [&](auto done) { codec_->inspect(path.string(), std::move(done)); });
  }
  // Nothing but the named entries: no staging file left behind.
  std::size_t entries() const {
    // Counts direct children of the directory. The two sources give 2 and a finished output makes
    // 3, so a leftover staging file shows up as one too many.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                                  std::filesystem::directory_iterator()));
  }

  // Declaration order matters: the paths below are built from dir_, so it must be initialised
  // first. Members are destroyed in reverse, so codec_ goes before the clock and the directory it
  // works with.
  video_testing::TempDir dir_;
  std::filesystem::path video_ = dir_.path() / "screen.mp4";
  std::filesystem::path audio_ = dir_.path() / "sound.m4a";
  std::filesystem::path output_ = dir_.path() / "video.mp4";
  std::shared_ptr<ManualVideoClock> clock_ = std::make_shared<ManualVideoClock>();
  std::unique_ptr<NativeVideoCodec> codec_;
};

TEST_F(VideoAssemblyTest, CutsVideoAndSoundToTheCaptureWithoutReencoding) {
  struct Case {
    const char* name;
    bool with_audio;
    std::uint64_t duration_ns;
    double video_end;  // seconds
  };
  // At 30 pictures a second, the 1.01 s cut lies 30.3 slots in. The picture of slot 30 is
  // therefore kept whole and the video ends at 31/30 s, about 1.033 s.
  const Case kCases[] = {
      {"with sound", true, 2'500 * kExportMs, 2.5},
      {"video only", false, 2'500 * kExportMs, 2.5},
      // The frame the cut falls in is shown for its whole slot; the sound ends at the cut.
      {"cut inside a frame", true, 1'010 * kExportMs, 31.0 / 30},
      {"longer than the sources", true, 5'000 * kExportMs, 3.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> audio;
    if (c.with_audio) audio = audio_.string();
    // The cases share one output path, so from the second on each assembly also replaces the
    // previous result, and the entry count stays at 3.
    auto assembled = assemble({"a", video_.string(), audio, output_.string(), c.duration_ns});
    ASSERT_TRUE(assembled) << assembled.error().message;
    const auto streams = video_testing::probe_streams(output_);
    ASSERT_EQ(streams.size(), c.with_audio ? 2u : 1u);
    EXPECT_EQ(streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(streams[0].width, 320);
    EXPECT_NEAR(streams[0].end_seconds, c.video_end, 1e-3);
    const auto duration = inspect(output_);
    ASSERT_TRUE(duration) << duration.error().message;
    EXPECT_NEAR(static_cast<double>(*duration), c.video_end * 1e9, 1e6);
    if (c.with_audio) {
      EXPECT_EQ(streams[1].codec, AV_CODEC_ID_AAC);
      // For the 5 s request this gives min(5.0, 4.0) = 4.0 s, while the video track, and so the
      // inspected duration, still ends at 3.0 s.
      const double audio_end = std::min(c.duration_ns / 1e9, kAudioLength);
      // AAC packets hold 1024 samples and are copied whole, so the end may miss the cut by one
      // packet: 1024 / 48,000 is about 21.3 ms, plus 1 ms for timestamp rounding.
      EXPECT_NEAR(streams[1].end_seconds, audio_end, 1024 / 48'000.0 + 1e-3);
    }
    // The pictures are the stream's own: the counter of each slot survives the copy.
    const auto pictures = video_testing::decode_pictures(output_);
    ASSERT_FALSE(pictures.empty());
    // Subtracting 1e-9 stops floating-point error from pushing a whole number up to the next one:
    // 31.0 / 30 * 30 must give 31, not 32. The 2.5 s cases expect 75 pictures.
    EXPECT_EQ(pictures.size(), static_cast<std::size_t>(std::ceil(c.video_end * 30 - 1e-9)));
    EXPECT_EQ(entries(), 3u);
  }
}

TEST_F(VideoAssemblyTest, ReplacesOnlyARegularFileAtTheOutputPath) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    bool refused;
  };
  // The symbolic link case points here. The stream is closed at the end of its own block, so the
  // text is on disk before any case runs.
  const auto keep = dir_.path() / "keep.txt";
  { std::ofstream(keep) << "precious"; }
  const Case kCases[] = {
      {"earlier file", [](const auto& p) { std::ofstream(p) << "old"; }, false},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, true},
      {"symbolic link", [&](const auto& p) { std::filesystem::create_symlink(keep, p); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto output = dir_.path() / (std::string(c.name) + ".mp4");
    c.prepare(output);
    auto assembled = assemble({"r", video_.string(), std::nullopt, output.string(), kVideoLength});
    if (!c.refused) {
      ASSERT_TRUE(assembled) << assembled.error().message;
      // A readable duration proves that the text "old" gave way to a real movie.
      EXPECT_TRUE(inspect(output));
      continue;
    }
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error(), AnalysisError::failed(kOutputNotRegularFileText));
  }
  // A refusal must leave what it found: the directory is still there, and the link's target still
  // holds its text.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "directory.mp4"));
  std::string kept;
  std::ifstream(keep) >> kept;
  EXPECT_EQ(kept, "precious");
}

TEST_F(VideoAssemblyTest, RefusesSourcesWithoutTheirTrack) {
  struct Case {
    const char* name;
    std::filesystem::path video;
    std::optional<std::filesystem::path> audio;
    std::optional<std::string> text;  // none: FFmpeg's own text
  };
  // The sources are swapped into the wrong roles: the recorded video has no audio track, and the
  // AAC file has no video track.
  const Case kCases[] = {
      {"audio file without sound", video_, video_, kMediaTrackMissingText},
      {"video file without picture", audio_, std::nullopt, kMediaTrackMissingText},
      {"missing video file", dir_.path() / "absent.mp4", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> audio;
    if (c.audio) audio = c.audio->string();
    auto assembled = assemble({"m", c.video.string(), audio, output_.string(), kVideoLength});
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error().kind, AnalysisError::Kind::failed);
    if (c.text) {
      EXPECT_EQ(assembled.error().message, *c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(output_));
    // Only the two sources remain, so a failed assembly leaves neither an output nor a staging
    // file.
    EXPECT_EQ(entries(), 2u);
  }
}

TEST_F(VideoAssemblyTest, InspectsTheEndOfTheVideoTrack) {
  const auto garbage = dir_.path() / "garbage.mp4";
  { std::ofstream(garbage) << "not a movie at all"; }
  // An H.264 track without a single sample (fragmented, so that the track is written at all).
  const auto empty = dir_.path() / "empty.mp4";
  {
    // The encoder is opened only to supply codec parameters for the track; no picture is ever sent
    // to it.
    auto encoder = open_h264_encoder({64, 64, 1});
    ASSERT_TRUE(encoder);
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "mp4", empty.c_str()), 0);
    // From here the smart pointer owns the context, which covers the early returns of the ASSERT
    // lines below; raw stays in use as a plain alias.
    OutputFormatPtr muxer(raw);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(stream->codecpar, encoder->get());
    stream->time_base = AVRational{1, kVideoTimeBase};
    ASSERT_GE(avio_open(&raw->pb, empty.c_str(), AVIO_FLAG_WRITE), 0);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
    ASSERT_GE(avformat_write_header(raw, &options), 0);
    // avformat_write_header leaves options it did not consume in the dictionary, so the caller
    // still has to free it.
    av_dict_free(&options);
    ASSERT_GE(av_write_trailer(raw), 0);
  }
  struct Case {
    std::filesystem::path path;
    std::optional<std::uint64_t> duration;
    // With neither a duration nor a text, as for the garbage file, any failure is accepted,
    // because the wording is not fixed here.
    std::optional<std::string> text;
  };
  const Case kCases[] = {
      {video_, kVideoLength, std::nullopt},
      {audio_, std::nullopt, kVideoTrackMissingText},
      {empty, std::nullopt, kNoPlayableDurationText},
      {garbage, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.filename().string());
    const auto duration = inspect(c.path);
    if (c.duration) {
      ASSERT_TRUE(duration) << duration.error().message;
      // Compared exactly, unlike the 1 ms tolerance for assembled files: the recorded track must
      // end at precisely 3,000,000,000 ns.
      EXPECT_EQ(*duration, *c.duration);
      continue;
    }
    ASSERT_FALSE(duration);
    if (c.text) {
      EXPECT_EQ(duration.error(), AnalysisError::failed(*c.text));
    }
  }
}

TEST_F(VideoAssemblyTest, AVideoWhoseFirstPictureCameLateEndsWhereItsLastPictureEnds) {
  // The capture's first picture reached the stream only at 1 s, so its video starts there; the
  // capture ends at 1.5 s.
  ASSERT_TRUE(await_answer<void>([&](auto done) {
    codec_->start_stream({"late", 320, 240}, std::move(done));
  }));
  codec_->start_clock("late", 0);
  // Slots 30 to 44 are 15 pictures; the last one ends at 45/30 = 1.5 s, which is kEnd. The shared
  // clock steps back here from where SetUp left it.
  for (std::uint64_t slot = 30; slot < 45; ++slot) {
    codec_->submit(video_testing::counter_image(320, 240, static_cast<std::uint32_t>(slot)),
                   "late");
    clock_->set(slot * kVideoSlotNs);
    codec_->tick("late");
  }
  codec_->stop_clock("late");
  constexpr std::uint64_t kEnd = 1'500 * kExportMs;
  auto fragments = await_answer<std::vector<VideoFragment>>(
      [&](auto done) { codec_->finish("late", kEnd, std::move(done)); });
  ASSERT_TRUE(fragments) << fragments.error().message;
  const auto late = dir_.path() / "late.mp4";
  video_testing::write_fragments(late, *fragments);
  auto assembled = assemble({"a", late.string(), audio_.string(), output_.string(), kEnd});
  ASSERT_TRUE(assembled) << assembled.error().message;
  // The pictures span only 0.5 s, yet both files must report 1.5 s. Shifting timestamps to start
  // at zero during the copy would fail here.
  for (const auto& path : {late, output_}) {
    SCOPED_TRACE(path.filename().string());
    const auto duration = inspect(path);
    ASSERT_TRUE(duration) << duration.error().message;
    EXPECT_NEAR(static_cast<double>(*duration), static_cast<double>(kEnd), 1e6);
  }
}

TEST_F(VideoAssemblyTest, CancelAnswersOnlyAfterTheAssemblyEnded) {
  // The callback shares ownership of the promise, so it stays valid even if a failed ASSERT leaves
  // the test before the assembly answers.
  auto promise = std::make_shared<std::promise<VideoResult<void>>>();
  auto assembled = promise->get_future();
  codec_->assemble({"x", video_.string(), audio_.string(), output_.string(), kVideoLength},
                   [promise](auto result) { promise->set_value(std::move(result)); });
  ASSERT_TRUE(await_answer<void>([&](auto done) { codec_->cancel("x", std::move(done)); }));
  // Whichever won the race, the assembly has answered by the time cancel does.
  ASSERT_EQ(assembled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto result = assembled.get();
  if (!result) {
    EXPECT_EQ(result.error(), AnalysisError::cancelled());
    EXPECT_FALSE(std::filesystem::exists(output_));
  }
  // If the assembly finished first, its output joins the two sources; if the cancel won, only the
  // sources remain.
  EXPECT_EQ(entries(), result ? 3u : 2u);
  // The id stays refused.
  auto again = assemble({"x", video_.string(), std::nullopt, output_.string(), kVideoLength});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AnalysisError::cancelled());
}

}  // namespace
}  // namespace pellix::platform::media
