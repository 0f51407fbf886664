// Playback and the capture preview over a real engine in a temporary folder: a recording made
// through the recording section and screenshots made through the engine client are leased,
// loaded and let go; the player itself is a fake that plays nothing.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bindings/testing/one_pixel_png.h"
#include "capture/testing/event_loop.h"
#include "capture/testing/fake_capture.h"
#include "models/app_model.h"
#include "models/testing/engine_models.h"
#include "models/testing/fake_playback_driver.h"
#include "models/waveform_model.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/h264_encoder.h"
#include "platform/media/native_codecs.h"

namespace pellix::app {
namespace {

using bridge::TrackKind;
using testing::pass_until;
using testing::run;

using testing::answer_of;

PlaybackEvent event(PlaybackEvent::Kind kind, double seconds = 0) { return {kind, seconds, {}}; }

class MediaTest : public testing::ScriptedDevicesTest {
 protected:
  void SetUp() override {
    ScriptedDevicesTest::SetUp();
    if (HasFatalFailure()) return;
    model_ = std::make_unique<AppModel>(SettingsStore(dir_.filePath("settings.json")),
                                        testing::engine_startup(dir_, factory_));
    run(model_->start());
    ASSERT_TRUE(model_->is_ready());
    auto kept = answer_of(client().set_save_behavior(bridge::SaveBehavior::save));
    ASSERT_TRUE(kept);
  }
  void TearDown() override {
    if (model_) {
      EXPECT_TRUE(run(model_->prepare_for_termination()));
    }
  }
  bridge::EngineClient& client() { return *model_->client(); }

  // A saved recording of the section's microphone, with its tracks.
  bridge::RecordingSnapshot recorded() {
    run(model_->toggle_capture());
    EXPECT_TRUE(model_->recording().recording_id());
    const std::string id = model_->recording().recording_id().value_or("");
    testing::play(*factory_, std::chrono::milliseconds(600));
    run(model_->toggle_capture());
    std::optional<bridge::RecordingSnapshot> saved;
    EXPECT_TRUE(testing::play_until(*factory_, [&] {
      auto read = answer_of(client().recording(id));
      if (read && read->state == bridge::RecordingState::ready && !read->tracks.empty()) {
        saved = *read;
      }
      return saved.has_value();
    }));
    return saved.value_or(bridge::RecordingSnapshot{});
  }
  bridge::CaptureItem screenshot() {
    auto made = testing::finished_screenshot(client(), bindings::testing::kOnePixelPng);
    EXPECT_TRUE(made);
    return made.value_or(bridge::CaptureItem{});
  }

  std::unique_ptr<AppModel> model_;
};

TEST_F(MediaTest, OnlyTheLatestPlayLoadsAndItsEventsAloneCount) {
  const bridge::RecordingSnapshot recording = recorded();
  ASSERT_FALSE(recording.tracks.empty());
  auto owned = std::make_unique<testing::FakePlaybackDriver>();
  testing::FakePlaybackDriver& driver = *owned;
  PlaybackModel playback(std::move(owned));
  const auto target = PlaybackTarget::audio(recording.id, TrackKind::microphone);

  // Without a lease provider, or for a retired owner, nothing happens.
  run(playback.play(target, "Talk", 2, 0, true));
  EXPECT_TRUE(driver.loads.empty());
  playback.attach(&client());
  run(playback.retire(recording.id));
  run(playback.play(target, "Talk", 2, 0, true));
  EXPECT_TRUE(driver.loads.empty());
  EXPECT_FALSE(playback.is_loading());
  playback.release_retired(recording.id);

  // Two plays in a row: the first one's lease, unless it came before the second play began,
  // arrives stale and goes back; the second is what stays loaded.
  auto first = playback.play(target, "Again", 2, 1, true);
  auto second = playback.play(target, "Talk", 2, 0.5, true);
  run(std::move(first));
  run(std::move(second));
  ASSERT_GE(driver.loads.size(), 1U);
  EXPECT_EQ(playback.target(), target);
  EXPECT_EQ(playback.title(), "Talk");
  EXPECT_TRUE(playback.holds_lease());
  EXPECT_EQ(playback.loads_in_flight(), 0U);
  EXPECT_FALSE(playback.is_loading());
  EXPECT_TRUE(playback.is_playing());
  EXPECT_TRUE(driver.playing);
  EXPECT_DOUBLE_EQ(playback.position(), 0.5);

  // Starting lasts until the player moves past where it was asked to start: the echo of the
  // start's seek is no sign of sound; a pause ends it, and playing on starts it again.
  struct StartCase {
    const char* step;
    bool toggle;
    double reported;  // a position the player reports, when it is not the toggle
    bool starting;
  };
  EXPECT_TRUE(playback.is_starting());
  const StartCase kStartCases[] = {
      {"echo of the seek", false, 0.5, true},
      {"moved", false, 0.6, false},
      {"paused", true, 0, false},
      {"played on", true, 0, true},
      {"moved again", false, 0.7, false},
  };
  for (const StartCase& c : kStartCases) {
    if (c.toggle) {
      playback.toggle_playback();
    } else {
      driver.report(event(PlaybackEvent::Kind::position, c.reported));
    }
    EXPECT_EQ(playback.is_starting(), c.starting) << c.step;
  }

  // Positions stay within the duration; the end rewinds on the next play.
  driver.report(event(PlaybackEvent::Kind::position, 7));
  EXPECT_DOUBLE_EQ(playback.position(), 2);
  driver.report(event(PlaybackEvent::Kind::ended));
  EXPECT_FALSE(playback.is_playing());
  playback.toggle_playback();
  EXPECT_TRUE(playback.is_playing());
  EXPECT_DOUBLE_EQ(playback.position(), 0);
  struct Case {
    double to;
    double position;
  };
  for (const Case c : {Case{-5, 0}, Case{1.25, 1.25}, Case{99, 2}}) {
    playback.seek(c.to);
    EXPECT_DOUBLE_EQ(playback.position(), c.position) << c.to;
  }

  // A replaced player's events are dropped; a failure of the current one stops and stays.
  const std::size_t replaced = driver.loads.size() - 1;
  run(playback.play(target, "Talk", -3, 0, false));
  ASSERT_EQ(driver.loads.size(), replaced + 2);
  EXPECT_DOUBLE_EQ(playback.duration(), 0);  // a negative duration counts as none
  driver.report(event(PlaybackEvent::Kind::failed), static_cast<int>(replaced));
  EXPECT_FALSE(playback.error());
  driver.report({PlaybackEvent::Kind::failed, 0,
                 PresentationIssue{text_ref("Media", "recordingPlayer.failed"), std::nullopt}});
  ASSERT_TRUE(playback.error());
  EXPECT_TRUE(playback.failed());
  EXPECT_FALSE(playback.is_playing());
  // The failed player is never told to play again: the toggle loads the file afresh.
  const std::size_t failed_loads = driver.loads.size();
  playback.toggle_playback();
  ASSERT_TRUE(pass_until([&] { return driver.loads.size() == failed_loads + 1; }));
  ASSERT_TRUE(pass_until([&] { return playback.loads_in_flight() == 0; }));
  EXPECT_FALSE(playback.failed());
  EXPECT_FALSE(playback.error());
  EXPECT_TRUE(playback.is_playing());
  EXPECT_TRUE(driver.playing);
  EXPECT_EQ(playback.target(), target);

  run(playback.stop());
  EXPECT_FALSE(playback.target());
  EXPECT_FALSE(playback.holds_lease());
  EXPECT_FALSE(playback.error());
}

// A player that stops moving while it plays (its pipeline lost on a busy machine) is shown as
// starting again and a fresh player of the file is started where it stands, twice at most before
// it moves again; once it moves, it runs. A pause is no stall, and neither is a player that keeps
// moving; one that stands still when played on after a pause is.
TEST_F(MediaTest, AStalledPlayerShowsAsStartingAndIsStartedAgainWhereItStands) {
  const bridge::RecordingSnapshot recording = recorded();
  ASSERT_FALSE(recording.tracks.empty());
  auto owned = std::make_unique<testing::FakePlaybackDriver>();
  testing::FakePlaybackDriver& driver = *owned;
  PlaybackModel playback(std::move(owned));
  playback.attach(&client());
  run(playback.play(PlaybackTarget::audio(recording.id, TrackKind::microphone), "Talk", 60, 0,
                    true));
  ASSERT_EQ(driver.plays, 1);
  // Moving steadily, in steps shorter than the limit: never restarted.
  double at = 0;
  for (int step = 0; step < 6; ++step) {
    at += 0.5;
    driver.report(event(PlaybackEvent::Kind::position, at));
    testing::pass_time(PlaybackModel::kStallLimit / 5);
  }
  EXPECT_EQ(driver.plays, 1);
  EXPECT_FALSE(playback.is_starting());

  // Standing still: starting again, sought to where it stands and played, by a fresh player.
  ASSERT_TRUE(pass_until([&] { return driver.plays == 2; }));
  ASSERT_EQ(driver.loads.size(), 2U);
  EXPECT_EQ(driver.loads.back().file, driver.loads.front().file);
  EXPECT_TRUE(playback.is_starting());
  EXPECT_TRUE(playback.is_playing());
  ASSERT_FALSE(driver.seeks.empty());
  EXPECT_DOUBLE_EQ(driver.seeks.back(), at);
  driver.report(event(PlaybackEvent::Kind::position, at));
  EXPECT_TRUE(playback.is_starting());
  driver.report(event(PlaybackEvent::Kind::position, at + 0.1));
  EXPECT_FALSE(playback.is_starting());

  // Standing still again, and again after the restart: restarted once more, then left alone,
  // still starting.
  const int restarted = driver.plays;
  const std::size_t sought = driver.seeks.size();
  driver.report(event(PlaybackEvent::Kind::position, at + 0.2));
  ASSERT_FALSE(playback.is_starting());
  ASSERT_TRUE(pass_until([&] { return driver.plays == restarted + PlaybackModel::kRestarts; }));
  ASSERT_TRUE(playback.is_starting());
  testing::pass_time(PlaybackModel::kStallLimit + std::chrono::milliseconds(500));
  EXPECT_EQ(driver.plays, restarted + PlaybackModel::kRestarts);
  EXPECT_EQ(driver.seeks.size(), sought + PlaybackModel::kRestarts);
  EXPECT_DOUBLE_EQ(driver.seeks.back(), at + 0.2);
  EXPECT_TRUE(playback.is_starting());
  driver.report(event(PlaybackEvent::Kind::position, at + 0.3));
  EXPECT_FALSE(playback.is_starting());

  // Paused, it may stand still for good.
  playback.toggle_playback();
  const int plays = driver.plays;
  testing::pass_time(PlaybackModel::kStallLimit + std::chrono::milliseconds(500));
  EXPECT_EQ(driver.plays, plays);
  EXPECT_FALSE(playback.is_starting());

  // Played on, a pipeline that does not come back from the pause is replaced by a fresh player
  // where it stands; it runs as soon as it moves.
  playback.toggle_playback();
  ASSERT_EQ(driver.plays, plays + 1);
  EXPECT_TRUE(playback.is_starting());
  const std::size_t loaded = driver.loads.size();
  ASSERT_TRUE(pass_until([&] { return driver.plays == plays + 2; }));
  EXPECT_EQ(driver.loads.size(), loaded + 1);
  EXPECT_DOUBLE_EQ(driver.seeks.back(), at + 0.3);
  driver.report(event(PlaybackEvent::Kind::position, at + 0.4));
  EXPECT_FALSE(playback.is_starting());
  run(playback.stop());
}

// A first play whose player never moves from where it was asked to start (Qt gave up its video
// surface while the GUI thread was held, which leaves the player silent without an error) is
// started again where it stands, as a stalled one is, by a fresh player of the same file.
// One that fails within the wait shows its error and is not.
TEST_F(MediaTest, AFirstPlayThatNeverStartsIsStartedAgainWhereItStands) {
  const bridge::RecordingSnapshot recording = recorded();
  ASSERT_FALSE(recording.tracks.empty());
  const auto target = PlaybackTarget::audio(recording.id, TrackKind::microphone);
  constexpr double kFrom = 1.5;
  struct Case {
    const char* name;
    std::optional<PlaybackEvent::Kind> reported;
    double at;
    bool restarted;
  };
  const Case kCases[] = {
      {"silent", std::nullopt, 0, true},
      {"echo of the start alone", PlaybackEvent::Kind::position, kFrom, true},
      {"failed", PlaybackEvent::Kind::failed, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<testing::FakePlaybackDriver>();
    testing::FakePlaybackDriver& driver = *owned;
    PlaybackModel playback(std::move(owned));
    playback.attach(&client());
    run(playback.play(target, "Talk", 60, kFrom, true));
    ASSERT_EQ(driver.plays, 1);
    ASSERT_TRUE(playback.is_starting());
    const std::size_t sought = driver.seeks.size();
    const bool failed = c.reported == PlaybackEvent::Kind::failed;
    if (c.reported) {
      driver.report({*c.reported, c.at,
                     failed ? std::optional(PresentationIssue{
                                  text_ref("Media", "recordingPlayer.failed"), std::nullopt})
                            : std::nullopt});
    }
    if (!c.restarted) {
      testing::pass_time(PlaybackModel::kStallLimit + std::chrono::milliseconds(500));
      EXPECT_EQ(driver.plays, 1);
      EXPECT_EQ(driver.loads.size(), 1U);
      EXPECT_EQ(driver.seeks.size(), sought);
      EXPECT_FALSE(playback.is_starting());
      EXPECT_EQ(playback.failed(), failed);
      EXPECT_EQ(playback.error().has_value(), failed);
      EXPECT_EQ(playback.is_playing(), !failed);
      continue;
    }
    // The stuck player has not finished loading: a fresh one takes the same file.
    ASSERT_TRUE(pass_until([&] { return driver.plays == 2; }));
    ASSERT_EQ(driver.loads.size(), 2U);
    EXPECT_EQ(driver.loads.back().file, driver.loads.front().file);
    ASSERT_EQ(driver.seeks.size(), sought + 1);
    EXPECT_DOUBLE_EQ(driver.seeks.back(), kFrom);
    EXPECT_TRUE(playback.is_starting());
    EXPECT_TRUE(playback.is_playing());
    EXPECT_FALSE(playback.error());
    // Restarts that did not bring it back are not repeated for ever: it shows as starting until
    // it moves.
    ASSERT_TRUE(pass_until([&] { return driver.plays == 1 + PlaybackModel::kRestarts; }));
    testing::pass_time(PlaybackModel::kStallLimit + std::chrono::milliseconds(500));
    EXPECT_EQ(driver.plays, 1 + PlaybackModel::kRestarts);
    EXPECT_EQ(driver.loads.size(), 1U + PlaybackModel::kRestarts);
    EXPECT_TRUE(playback.is_starting());
    driver.report(event(PlaybackEvent::Kind::position, kFrom + 0.1));
    EXPECT_FALSE(playback.is_starting());
    EXPECT_TRUE(playback.is_playing());
    run(playback.stop());
  }
}

// The platform's player on a track it cannot decode: the failure reaches the model, which stops
// showing it as playing; the next toggle tries a new player rather than the failed one.
TEST_F(MediaTest, AFileThePlayerCannotDecodeFailsVisiblyAndTheNextToggleLoadsAfresh) {
  const bridge::RecordingSnapshot recording = recorded();
  ASSERT_FALSE(recording.tracks.empty());
  const bridge::SavedTrack& track = recording.tracks.front();
  {
    // Same name and size class, but bytes no demuxer or decoder takes.
    std::FILE* file = std::fopen(track.path.c_str(), "wb");
    ASSERT_TRUE(file);
    const std::string junk(64 * 1024, '\x5a');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
    std::fclose(file);
  }
  PlaybackModel playback;
  playback.attach(&client());
  const auto target = PlaybackTarget::audio(recording.id, track.kind);
  run(playback.play(target, "Talk", recording.duration(), 0, true));
  ASSERT_EQ(playback.target(), target);
  ASSERT_TRUE(pass_until([&] { return playback.failed(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(playback.error());
  EXPECT_EQ(playback.error()->message, text_ref("Media", "recordingPlayer.failed"));
  EXPECT_FALSE(playback.is_playing());

  // A fresh load clears the old failure before the new player reports its own.
  bool cleared = false;
  // Gone before the player is: a change it announces while it is destroyed finds no watch.
  QObject watching;
  QObject::connect(&playback, &PlaybackModel::changed, &watching, [&] {
    if (!playback.failed()) cleared = true;
  });
  playback.toggle_playback();
  ASSERT_TRUE(
      pass_until([&] { return cleared && playback.loads_in_flight() == 0 && playback.failed(); },
                 std::chrono::seconds(20)));
  EXPECT_FALSE(playback.is_playing());
  EXPECT_TRUE(playback.holds_lease());
  run(playback.stop());
  EXPECT_FALSE(playback.holds_lease());
}

// A kept recording whose file went from the library says which file is missing, in both
// languages, and the player never sees it: its backend would answer with GStreamer's words.
TEST_F(MediaTest, AMissingFileIsNamedAndNeverReachesThePlayer) {
  const bridge::RecordingSnapshot recording = recorded();
  ASSERT_FALSE(recording.tracks.empty());
  const bridge::SavedTrack& track = recording.tracks.front();
  ASSERT_TRUE(std::filesystem::remove(track.path));
  auto owned = std::make_unique<testing::FakePlaybackDriver>();
  testing::FakePlaybackDriver& driver = *owned;
  PlaybackModel playback(std::move(owned));
  playback.attach(&client());
  run(playback.play(PlaybackTarget::audio(recording.id, track.kind), "Talk", recording.duration(),
                    0, true));
  EXPECT_TRUE(driver.loads.empty());
  EXPECT_FALSE(playback.is_playing());
  EXPECT_FALSE(playback.holds_lease());
  ASSERT_TRUE(playback.error());
  const QString file = QString::fromStdString(track.path);
  EXPECT_EQ(playback.error()->message, text_ref("Media", "recordingPlayer.fileMissing", {file}));
  for (const DisplayLanguage language : {DisplayLanguage::english, DisplayLanguage::japanese}) {
    const QString shown = resolve_text(playback.error()->message, language);
    EXPECT_TRUE(shown.contains(file)) << shown.toStdString();
    EXPECT_NE(shown, file) << shown.toStdString();
  }

  // Its waveform says so too, in the window's words, where the decoder's named no file.
  WaveformModel waveform(nullptr);
  waveform.attach(&client());
  waveform.load(&recording, false);
  ASSERT_TRUE(pass_until([&] { return waveform.error().has_value(); }));
  EXPECT_EQ(waveform.error()->message, text_ref("Workspace", "workspace.waveformFailed"));
  EXPECT_EQ(waveform.error()->details, localized("Media", "recordingPlayer.fileMissing", {file}));
  waveform.attach(nullptr);
}

TEST_F(MediaTest, StopAndRetireWaitForTheLoadInFlightAndAnUnknownOwnerFailsVisibly) {
  const bridge::RecordingSnapshot recording = recorded();
  auto owned = std::make_unique<testing::FakePlaybackDriver>();
  testing::FakePlaybackDriver& driver = *owned;
  PlaybackModel playback(std::move(owned));
  playback.attach(&client());
  const auto target = PlaybackTarget::audio(recording.id, TrackKind::microphone);

  // Whether the lease has come by the time the stop runs or not, nothing stays loaded.
  auto playing = playback.play(target, "Talk", 2, 0, true);
  run(playback.stop());
  EXPECT_EQ(playback.loads_in_flight(), 0U);
  run(std::move(playing));
  EXPECT_FALSE(playback.target());
  EXPECT_FALSE(playback.holds_lease());

  playing = playback.play(target, "Talk", 2, 0, true);
  run(playback.retire(recording.id));
  EXPECT_EQ(playback.loads_in_flight(), 0U);
  run(std::move(playing));
  EXPECT_FALSE(playback.target());
  const std::size_t loads = driver.loads.size();
  run(playback.play(target, "Talk", 2, 0, true));
  EXPECT_EQ(driver.loads.size(), loads);  // retired: not even leased
  playback.release_retired(recording.id);
  run(playback.play(target, "Talk", 2, 0, true));
  EXPECT_EQ(driver.loads.size(), loads + 1);
  EXPECT_EQ(playback.target(), target);
  // Retiring the loaded owner unloads it and gives its lease back.
  run(playback.retire(recording.id));
  EXPECT_FALSE(playback.target());
  EXPECT_FALSE(playback.holds_lease());

  run(playback.play(PlaybackTarget::audio("6a1f0f8e-0000-4000-8000-000000000000", TrackKind::mix),
                    "Gone", 2, 0, true));
  EXPECT_TRUE(playback.error());
  EXPECT_FALSE(playback.is_loading());
  EXPECT_FALSE(playback.target());
}

TEST_F(MediaTest, ThePreviewShowsTheLatestCaptureAndEmptiesOnlyForItsOwner) {
  const bridge::CaptureItem first = screenshot();
  const bridge::CaptureItem second = screenshot();
  ASSERT_TRUE(first.image_path);
  CapturePreview preview;
  // Before a loader is there the preview stays blank, and the same item is not read later.
  preview.load(first);
  EXPECT_EQ(preview.owner(), first.id);
  EXPECT_FALSE(preview.is_loading());
  preview.attach(&client());
  preview.load(first);
  EXPECT_FALSE(preview.is_loading());

  preview.clear_desired();
  preview.load(first);
  // The read started: it still runs, or (the engine and the reading thread both answered before
  // the first wait of the load) its picture is already there.
  EXPECT_TRUE(preview.is_loading() || !preview.image().isNull());
  // The second overtakes the first: only its picture shows, without an error.
  preview.load(second);
  ASSERT_TRUE(pass_until([&] { return !preview.is_loading(); }));
  EXPECT_EQ(preview.owner(), second.id);
  EXPECT_EQ(preview.image().size(), QSize(1, 1));
  EXPECT_FALSE(preview.error());

  run(preview.clear(first.id));  // another owner: nothing changes
  EXPECT_EQ(preview.owner(), second.id);
  // A clear while a read runs returns once it has ended, and leaves the preview empty.
  preview.load(first);
  run(preview.clear());
  EXPECT_FALSE(preview.owner());
  EXPECT_TRUE(preview.image().isNull());
  EXPECT_FALSE(preview.is_loading());
  testing::pass_time(std::chrono::milliseconds(100));
  EXPECT_FALSE(preview.owner());

}

// The engine stores only images, but a file can still be damaged on disk.
class DamagedFiles : public PreviewReading {
 public:
  QCoro::Task<Async<PreviewPayload>> read(bridge::CaptureItem,
                                          std::shared_ptr<ReadControl>) override {
    co_return Async<PreviewPayload>(PreviewPayload{QByteArray("not png"), {}});
  }
};

TEST(CapturePreviewTest, BytesThatAreNoImageShowThePreviewsFailure) {
  testing::core_application();
  CapturePreview preview(std::make_shared<DamagedFiles>());
  bridge::CaptureItem item;
  item.id = "a";
  item.image_path = "/captures/a/image.png";
  preview.load(item);
  ASSERT_TRUE(pass_until([&] { return !preview.is_loading(); }));
  ASSERT_TRUE(preview.error());
  EXPECT_EQ(preview.error()->message, text_ref("Workspace", "workspace.previewFailed"));
  EXPECT_FALSE(preview.error()->details);
  EXPECT_EQ(preview.owner(), "a");
}

}  // namespace
}  // namespace pellix::app

namespace pellix::app {
namespace {

// Writes `frames` solid pictures of luma `value`: H.264 in MP4 as a screen video is, or, for a
// size H.264 cannot take (odd sides), lossless FFV1 in Matroska.
void write_video(const std::string& path, int width, int height, std::uint8_t value, int frames) {
  namespace media = platform::media;
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics would bury the test's output
  const bool h264 = width % 2 == 0 && height % 2 == 0;
  media::CodecContextPtr encoder;
  if (h264) {
    auto opened = media::open_h264_encoder({width, height, 1});
    ASSERT_TRUE(opened) << media::av_error_text(opened.error());
    encoder = std::move(*opened);
  } else {
    const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    ASSERT_TRUE(ffv1);
    encoder.reset(avcodec_alloc_context3(ffv1));
    ASSERT_TRUE(encoder);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, media::kVideoTimeBase};
    ASSERT_GE(avcodec_open2(encoder.get(), ffv1, nullptr), 0);
  }
  AVFormatContext* raw = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, h264 ? "mp4" : "matroska", path.c_str()),
            0);
  media::OutputFormatPtr output(raw);
  AVStream* stream = avformat_new_stream(raw, nullptr);
  ASSERT_TRUE(stream);
  ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, encoder.get()), 0);
  stream->time_base = {1, media::kVideoTimeBase};
  ASSERT_GE(avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(raw, nullptr), 0);
  media::FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  media::PacketPtr packet(av_packet_alloc());
  const auto drain = [&] {
    while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(raw, packet.get());
    }
  };
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  for (int i = 0; i < frames; ++i) {
    ASSERT_GE(av_frame_make_writable(frame.get()), 0);
    for (int y = 0; y < height; ++y) memset(frame->data[0] + y * frame->linesize[0], value, width);
    for (int plane : {1, 2}) {
      for (int y = 0; y < chroma_height; ++y) {
        memset(frame->data[plane] + y * frame->linesize[plane], 128, chroma_width);
      }
    }
    frame->pts = i * media::kVideoFrameTicks;
    ASSERT_GE(avcodec_send_frame(encoder.get(), frame.get()), 0);
    drain();
  }
  avcodec_send_frame(encoder.get(), nullptr);
  drain();
  ASSERT_GE(av_write_trailer(raw), 0);
}

TEST(CapturePreviewTest, AVideosFirstFrameIsReadWithinItsBoundsAndACancelStopsTheRead) {
  QTemporaryDir dir;
  struct Case {
    int width;
    int height;
    QSize expected;
  };
  // Sides that are no multiple of the scaler's vector steps, odd ones, the smallest, and one
  // scaled down: the scaler writes whole blocks of pixels past each row and, for an odd height,
  // a row past the last.
  const Case kCases[] = {{64, 48, QSize(64, 48)},     {300, 300, QSize(300, 300)},
                         {301, 199, QSize(301, 199)}, {1, 1, QSize(1, 1)},
                         {2, 2, QSize(2, 2)},         {3200, 1200, QSize(1600, 600)},
                         {4096, 2160, QSize(1600, 844)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const bool even = c.width % 2 == 0 && c.height % 2 == 0;
    const std::string path = dir.filePath(QString("video-%1x%2.%3")
                                              .arg(c.width)
                                              .arg(c.height)
                                              .arg(even ? "mp4" : "mkv"))
                                 .toStdString();
    write_video(path, c.width, c.height, 200, 3);
    ReadControl control;
    auto frame = read_first_frame(path, control);
    ASSERT_TRUE(frame) << description(frame.error());
    EXPECT_EQ(frame->size(), c.expected);
    // Video luma 200 of 16..235 is 214 of 0..255, up to the last pixel of the last row.
    const QSize size = c.expected;
    for (const QPoint at : {QPoint(0, 0), QPoint(size.width() / 2, size.height() / 2),
                            QPoint(size.width() - 1, size.height() - 1)}) {
      EXPECT_NEAR(qGray(frame->pixel(at)), 214, 6) << at.x() << "," << at.y();
    }
    control.cancel();
    auto cancelled = read_first_frame(path, control);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(cancelled.error()));
  }
  ReadControl control;
  auto missing = read_first_frame(dir.filePath("none.mp4").toStdString(), control);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<CaptureError>(missing.error()));
}

}  // namespace
}  // namespace pellix::app
