// The engine client end to end, as the application uses it: only the binding and the bridge,
// the real AAC and H.264 codecs reached through the callback tables, a real library in a
// temporary folder. A recording of 10 s of two tones is saved as the three tracks the engine's
// own road test expects; a short screen capture ends as one H.264 video; a screenshot is stored.
// The library's whole reads, asked for around writes without waiting, answer as the library
// stood at their turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bindings/testing/one_pixel_png.h"
#include "bridge/ai_client.h"
#include "bridge/engine_client.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-bridge-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Probe {
  AVCodecID codec = AV_CODEC_ID_NONE;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  int sample_rate = 0;
  int channels = 0;
  int width = 0;
  int height = 0;
  double seconds = 0;
};

// Every stream of a media file as libavformat sees it.
std::vector<Probe> probe(const fs::path& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return {};
  std::vector<Probe> streams;
  if (avformat_find_stream_info(context, nullptr) >= 0) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVStream* s = context->streams[i];
      Probe p;
      p.codec = s->codecpar->codec_id;
      p.type = s->codecpar->codec_type;
      p.sample_rate = s->codecpar->sample_rate;
      p.channels = s->codecpar->ch_layout.nb_channels;
      p.width = s->codecpar->width;
      p.height = s->codecpar->height;
      if (s->duration != AV_NOPTS_VALUE) p.seconds = s->duration * av_q2d(s->time_base);
      streams.push_back(p);
    }
  }
  avformat_close_input(&context);
  return streams;
}

struct Tone {
  AudioSource source;
  std::uint16_t channels;
  double frequency;
  float amplitude;
};

std::vector<std::uint8_t> tone_pcm(const Tone& tone, std::uint64_t first, std::uint64_t frames) {
  std::vector<std::uint8_t> bytes(frames * tone.channels * 4);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * tone.frequency *
                         static_cast<double>((first + i) % 48000) / 48000.0;
    const auto sample = static_cast<float>(tone.amplitude * std::sin(phase));
    for (int c = 0; c < tone.channels; ++c, at += 4) std::memcpy(&bytes[at], &sample, 4);
  }
  return bytes;
}

using bindings::testing::kOnePixelPng;

// The whole reads a start asks for, all queued at once.
struct WholeReads {
  QFuture<std::vector<RecordingSnapshot>> recordings;
  QFuture<EngineResult<std::vector<CaptureItem>>> items;
  QFuture<EngineResult<SaveBehavior>> behavior;
  QFuture<EngineResult<std::vector<ManualInput>>> inputs;
  QFuture<EngineResult<records::AIOverview>> overview;
  QFuture<EngineResult<JobActivitySnapshot>> activity;
  QFuture<EngineResult<std::vector<InferenceTarget>>> targets;
};

WholeReads ask_whole_reads(EngineClient& client) {
  return {client.recordings(),       client.capture_items(), client.save_behavior(),
          client.manual_inputs(),    client.ai_overview(),   client.job_activity(),
          client.inference_targets()};
}

// How many of each list a set of reads answered; none for a list that failed.
struct ReadCounts {
  std::size_t recordings = 0;
  std::optional<std::size_t> items;
  std::optional<std::size_t> inputs;
};

ReadCounts read_counts_of(WholeReads& reads) {
  ReadCounts counts;
  counts.recordings = reads.recordings.result().size();
  if (auto items = reads.items.result()) counts.items = items->size();
  if (auto inputs = reads.inputs.result()) counts.inputs = inputs->size();
  return counts;
}

// The failure a call answered with; none when it answered.
template <class Future>
std::optional<EngineFailure> failure_of_call(Future future) {
  auto answer = future.result();
  if (answer) return std::nullopt;
  return answer.error();
}

// A call made once the engine has closed, and what it answered.
struct CallAfterClose {
  const char* name;
  std::optional<EngineFailure> failure;
};

void expect_all_closed(std::span<const CallAfterClose> calls) {
  for (const CallAfterClose& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.failure);
    EXPECT_EQ(c.failure->kind(), EngineFailureKind::closed) << c.failure->message();
  }
}

class EngineClientRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = EngineClient::create(
        dir_.path() / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    events_ = client_->subscribe();
  }
  void TearDown() override {
    if (!client_) return;
    events_->close();
    client_->shutdown().waitForFinished();
    client_.reset();
  }

  TempDir dir_;
  std::unique_ptr<EngineClient> client_;
  std::shared_ptr<EngineEventSubscription> events_;
};

TEST_F(EngineClientRoad, TenSecondsOfTwoTonesSaveAsThreeAacTracks) {
  auto created = client_->create_recording("Road").result();
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;
  const Tone kTones[] = {{AudioSource::microphone, 1, 440, 0.5F},
                         {AudioSource::system_audio, 2, 1000, 0.4F}};
  for (const Tone& tone : kTones) {
    auto opened =
        client_->set_source(id, SourceState{tone.source, true, true, 1, "test", "Test"}, 0).result();
    ASSERT_TRUE(opened) << opened.error().message();
  }
  // 100 chunks of 100 ms per source, paced at 2.5 times real time so the recording's
  // input queue never fills.
  constexpr std::uint64_t kSteps = 100;
  constexpr std::uint64_t kStepNs = 100'000'000;
  constexpr std::uint64_t kStepFrames = 4800;
  for (std::uint64_t step = 0; step < kSteps; ++step) {
    for (const Tone& tone : kTones) {
      auto pushed = client_->push_audio(AudioChunk{id, tone.source, 1, step, step * kStepNs, 48000,
                                                   tone.channels,
                                                   tone_pcm(tone, step * kStepFrames, kStepFrames)});
      ASSERT_TRUE(pushed) << pushed.error().message();
      ASSERT_TRUE(*pushed);
    }
    auto ticked = client_->advance_clock(id, (step + 1) * kStepNs).result();
    ASSERT_TRUE(ticked) << ticked.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  auto saved = client_->finish_input(id, kSteps * kStepNs).result();
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->state, RecordingState::ready) << saved->error.value_or("");
  EXPECT_EQ(saved->duration_frames, 10U * 48000);
  EXPECT_DOUBLE_EQ(saved->duration(), 10.0);

  struct TrackCase {
    TrackKind kind;
    const char* file;
    int channels;
  };
  const TrackCase kTracks[] = {{TrackKind::microphone, "microphone.m4a", 1},
                               {TrackKind::system_audio, "system.m4a", 2},
                               {TrackKind::mix, "mix.m4a", 2}};
  ASSERT_EQ(saved->tracks.size(), std::size(kTracks));
  for (std::size_t i = 0; i < std::size(kTracks); ++i) {
    SCOPED_TRACE(kTracks[i].file);
    const SavedTrack& track = saved->tracks[i];
    EXPECT_EQ(track.kind, kTracks[i].kind);
    EXPECT_EQ(fs::path(track.path).filename(), kTracks[i].file);
    EXPECT_EQ(track.byte_count, fs::file_size(track.path));
    EXPECT_LE(track.frame_count > saved->duration_frames ? track.frame_count - saved->duration_frames
                                                         : saved->duration_frames - track.frame_count,
              1U);
    const auto streams = probe(track.path);
    ASSERT_EQ(streams.size(), 1U);
    EXPECT_EQ(streams[0].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(streams[0].sample_rate, 48000);
    EXPECT_EQ(streams[0].channels, kTracks[i].channels);
    EXPECT_NEAR(streams[0].seconds, 10.0, 0.05);

    auto lease = client_->acquire_media(id, kTracks[i].kind).result();
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(lease->url.toLocalFile().toStdString(), track.path);
    client_->release_media(lease->id).waitForFinished();
  }

  const auto all = client_->recordings().result();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].id, id);
  EXPECT_FALSE(all[0].is_active());
  auto activity = client_->job_activity().result();
  ASSERT_TRUE(activity) << activity.error().message();
  ASSERT_EQ(activity->groups.size(), 4U);
  EXPECT_EQ(activity->groups[0].group, JobActivityGroup::capture);

  // The stream told of the recording.
  bool saw_recording = false;
  for (int i = 0; i < 200 && !saw_recording; ++i) {
    auto update = events_->next().result();
    ASSERT_TRUE(update);
    saw_recording = update->kind == EngineUpdateKind::recording && update->recording_id == id;
  }
  EXPECT_TRUE(saw_recording);
}

// A captured image of one shade.
platform::media::ScreenPicture picture(std::uint32_t width, std::uint32_t height,
                                       std::uint8_t shade) {
  const std::size_t size = std::size_t{width} * height * 4;
  auto* pixels = new std::uint8_t[size];
  std::memset(pixels, shade, size);
  return platform::media::ScreenPicture{
      std::shared_ptr<const std::uint8_t>(pixels, std::default_delete<std::uint8_t[]>()), size,
      width, height, width * 4};
}

ScreenStart screen_start(std::uint32_t width, std::uint32_t height) {
  ScreenStart start;
  start.target.rect = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  start.target.title = "Screen";
  start.width = width;
  start.height = height;
  return start;
}

// Finishes the screen capture `id` at `end_ns`; it must end ready with one H.264 stream in its
// video. The item and that stream.
std::optional<std::pair<CaptureItem, Probe>> finish_as_video(EngineClient& client,
                                                            const std::string& id,
                                                            std::uint64_t end_ns) {
  auto finished = client.finish_screen(id, end_ns, std::nullopt).result();
  if (!finished) {
    ADD_FAILURE() << finished.error().message();
    return std::nullopt;
  }
  EXPECT_EQ(finished->state, ScreenState::ready) << finished->error.value_or("");
  if (!finished->video_path) {
    ADD_FAILURE() << "no video: " << finished->error.value_or("");
    return std::nullopt;
  }
  const auto streams = probe(*finished->video_path);
  if (streams.size() != 1U || streams[0].codec != AV_CODEC_ID_H264) {
    ADD_FAILURE() << "not one H.264 stream: " << *finished->video_path;
    return std::nullopt;
  }
  return std::pair{*finished, streams[0]};
}

TEST_F(EngineClientRoad, AShortScreenCaptureEndsAsOneH264VideoAndAScreenshotIsStored) {
  auto video = platform::media::make_native_video_codec();
  auto installed = client_->install_visual_providers(nullptr, video).result();
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(client_->set_save_behavior(SaveBehavior::save).result());

  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 240;
  const ScreenStart start = screen_start(kWidth, kHeight);
  auto started = client_->start_screen(start).result();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->kind, CaptureKind::screen);
  EXPECT_EQ(started->state, ScreenState::capturing);
  const std::string id = started->id;

  const std::uint64_t origin = video->now_ns();
  video->start_clock(id, origin);
  for (int frame = 0; frame < 45; ++frame) {
    video->submit(picture(kWidth, kHeight, static_cast<std::uint8_t>(frame * 5)), id);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    if (frame == 30) {
      auto checkpoint = client_->checkpoint_screen(id, video->now_ns() - origin).result();
      ASSERT_TRUE(checkpoint) << checkpoint.error().message();
    }
  }
  const std::uint64_t duration = video->now_ns() - origin;
  video->stop_clock(id);
  const auto finished = finish_as_video(*client_, id, duration);
  ASSERT_TRUE(finished);
  const auto& [item, stream] = *finished;
  EXPECT_EQ(stream.width, static_cast<int>(kWidth));
  EXPECT_EQ(stream.height, static_cast<int>(kHeight));
  // As long as the item says: the end measured here, or the stream's own end when its clock ran
  // on well past it (this thread may be held up between its reading and stop_clock).
  EXPECT_NEAR(stream.seconds, item.duration_ns / 1e9, 0.1);
  EXPECT_GE(item.duration_ns + 33'333'334, duration);
  // A second finish of the same item returns it unchanged.
  auto again = client_->finish_screen(id, duration, std::nullopt).result();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, item) << again->error.value_or("");

  ScreenStart shot_request = start;
  shot_request.snapshot = true;
  auto shot = client_->start_screen(shot_request).result();
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->kind, CaptureKind::snapshot);
  const std::vector<std::uint8_t>& image = kOnePixelPng;
  auto stored = client_->store_screen_image(shot->id, image).result();
  ASSERT_TRUE(stored) << stored.error().message();
  auto lease = client_->acquire_capture_media(shot->id, false).result();
  ASSERT_TRUE(lease) << lease.error().message();
  std::ifstream in(lease->url.toLocalFile().toStdString(), std::ios::binary);
  const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  EXPECT_EQ(read, image);
  client_->release_media(lease->id).waitForFinished();

  auto items = client_->capture_items().result();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2U);
  EXPECT_EQ((*items)[0].id, shot->id);
  EXPECT_EQ((*items)[1].id, id);
  // Closing the live input of a finished capture, or of nobody, changes nothing.
  client_->close_current_screen_input(id).waitForFinished();
  client_->close_current_screen_input("nobody").waitForFinished();
  EXPECT_EQ(client_->capture_items().result()->size(), 2U);
}

// A capture whose encoder thread got no time while it stopped: the caller measured the end on
// its own clock, the stream's late timer events then encoded slots past that end (or its only
// ones), and the last picture before the end is shown until the late one. Driven by hand on a
// clock that only moves when told, so the starvation is the same on every run.
TEST_F(EngineClientRoad, AScreenCaptureWhoseEncoderWasStarvedIsStillSaved) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto video = platform::media::make_native_video_codec(
      platform::media::VideoTiming{[clock] { return clock->load(); }, false});
  ASSERT_TRUE(client_->install_visual_providers(nullptr, video).result());
  ASSERT_TRUE(client_->set_save_behavior(SaveBehavior::save).result());

  constexpr std::uint64_t kSlot = 33'333'334;
  constexpr std::uint64_t kOrigin = 5'000'000'000;
  constexpr std::uint64_t kEnd = 45 * kSlot;  // 1.5 s, as the caller measured it
  struct Case {
    const char* name;
    std::vector<std::uint64_t> served;  // the slots the timer served, in order
    double seconds;                    // where the saved video ends
    double stored;                     // the item's duration
  };
  const Case kCases[] = {
      {"late events past the end", {0, 1, 2, 10, 11, 24, 60}, 61.0 / 30, 61.0 / 30},
      {"late events just past the end", {0, 1, 2, 24, 51}, 52.0 / 30, 52.0 / 30},
      // Within the slack the cut stays at the caller's end; the picture before it still shows
      // until the late one.
      {"late events within the slack", {0, 1, 2, 24, 49}, 49.0 / 30, 1.5},
      // The stream's first picture came late: past the end, or only in the finish's last slot.
      {"only events past the end", {70}, 71.0 / 30, 71.0 / 30},
      {"no event before the stop", {}, 1.5, 1.5},
      {"events stopping early", {0, 1, 2, 5}, 1.5, 1.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto started = client_->start_screen(screen_start(64, 48)).result();
    ASSERT_TRUE(started) << started.error().message();
    const std::string id = started->id;
    clock->store(kOrigin);
    video->start_clock(id, kOrigin);
    video->submit(picture(64, 48, 40), id);
    for (std::uint64_t slot : c.served) {
      video->submit(picture(64, 48, static_cast<std::uint8_t>(slot * 3)), id);
      clock->store(kOrigin + slot * kSlot);
      video->tick(id);
    }
    video->stop_clock(id);
    const auto finished = finish_as_video(*client_, id, kEnd);
    ASSERT_TRUE(finished);
    // Counted from zero: a video whose first picture came late starts with an empty edit.
    EXPECT_NEAR(finished->second.seconds, c.seconds, 0.01);
    EXPECT_NEAR(static_cast<double>(finished->first.duration_ns) / 1e9, c.stored, 0.01);
  }
}

TEST_F(EngineClientRoad, TheCurrentScreenIsAskedForWithTypedRecordsTheEngineReads) {
  ASSERT_TRUE(client_->install_visual_providers(nullptr, platform::media::make_native_video_codec())
                  .result());
  auto started = client_->start_screen(screen_start(64, 48)).result();
  ASSERT_TRUE(started) << started.error().message();
  ScreenSettings settings = default_screen_settings_record();
  settings.summarize = false;
  const ScreenFrame frame{started->id, started->epoch, 1, 0, "live-frame"};
  // The frame, settings and context are read by the engine (a record it could not read would be
  // refused as an argument, unclassified); its answer is its own, classified. The running stream
  // is a live input, so the frame passes; the on-device translator then refuses a context.
  auto planned =
      client_->analyze_current_screen(frame, settings, {"a menu of a café", "keep it short"})
          .result();
  ASSERT_FALSE(planned);
  EXPECT_TRUE(planned.error().is_classified());
  EXPECT_EQ(planned.error().message(), "apple_translation_options_unsupported");
  // A frame of another epoch is no longer the current screen.
  const ScreenFrame stale{started->id, started->epoch + 1, 1, 0, "live-frame"};
  auto refused = client_->analyze_current_screen(stale, settings, {}).result();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineFailureKind::invalid_input);
  EXPECT_EQ(refused.error().message(), "Screen capture is no longer active");
  // A text that is not UTF-8 fails before the engine is called.
  auto unreadable = client_->analyze_current_screen(frame, settings, {"\xFF\xFE", ""}).result();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().is_classified());
}

// New settings reach the capture as the engine stores them; a selection the engine refuses, or a
// capture it does not know, changes nothing and comes back as its failure.
TEST_F(EngineClientRoad, ACapturesSettingsChangeAsTheEngineStoresThem) {
  ScreenStart request = screen_start(1, 1);
  request.snapshot = true;
  auto started = client_->start_screen(request).result();
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->id;
  const auto stored = [&]() -> std::optional<records::ScreenSettings> {
    auto item = client_->capture_item(id).result();
    if (!item) return std::nullopt;
    return *item->settings;
  };

  ScreenSettings settings = default_screen_settings_record();
  settings.target_language = RecognitionLanguage::english;
  settings.translate = false;
  settings.summarize = true;
  settings.summary_scope = SummaryScope::cumulative;
  auto updated = client_->update_screen_settings(id, settings).result();
  ASSERT_TRUE(updated) << updated.error().message();
  const auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->target_language, records::RecognitionLanguage::English);
  EXPECT_FALSE(after->translate);
  EXPECT_TRUE(after->summarize);
  EXPECT_EQ(after->summary_scope, records::SummaryScope::cumulative);
  EXPECT_EQ(after->template_id, settings.template_id);

  ScreenSettings fast = settings;
  fast.translation_inference.speed = InferenceSpeed::fast;
  auto refused = client_->update_screen_settings(id, fast).result();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineFailureKind::analysis) << refused.error().message();
  EXPECT_EQ(stored(), after);
  auto unknown =
      client_->update_screen_settings("8c9a4c9e-0000-4000-8000-000000000000", settings).result();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineFailureKind::not_found);
}

TEST_F(EngineClientRoad, AScreenCaptureThatNeverGotAPictureFailsSayingSo) {
  auto video = platform::media::make_native_video_codec(
      platform::media::VideoTiming{[] { return std::uint64_t{0}; }, false});
  ASSERT_TRUE(client_->install_visual_providers(nullptr, video).result());
  ASSERT_TRUE(client_->set_save_behavior(SaveBehavior::save).result());
  auto started = client_->start_screen(screen_start(64, 48)).result();
  ASSERT_TRUE(started) << started.error().message();
  video->start_clock(started->id, 0);
  video->tick(started->id);
  video->stop_clock(started->id);
  auto finished = client_->finish_screen(started->id, 1'000'000'000, std::nullopt).result();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->state, ScreenState::failed);
  EXPECT_EQ(finished->error.value_or(""), "Video codec failed: No screen frames were captured");
  EXPECT_FALSE(finished->video_path);
}

TEST_F(EngineClientRoad, TheCaptureListShowsALiveAudioCaptureAsItIsNow) {
  auto created = client_->create_capture_recording("Live", std::nullopt).result();
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;
  const Tone tone{AudioSource::microphone, 1, 440, 0.5F};
  ASSERT_TRUE(client_->set_source(id, SourceState{tone.source, true, true, 1, "test", "Test"}, 0)
                  .result());
  constexpr std::uint64_t kSteps = 20;
  constexpr std::uint64_t kStepNs = 100'000'000;
  constexpr std::uint64_t kStepFrames = 4800;
  for (std::uint64_t step = 0; step < kSteps; ++step) {
    ASSERT_TRUE(client_->push_audio(AudioChunk{id, tone.source, 1, step, step * kStepNs, 48000, 1,
                                               tone_pcm(tone, step * kStepFrames, kStepFrames)}));
    ASSERT_TRUE(client_->advance_clock(id, (step + 1) * kStepNs).result());
  }
  // The list follows the recording as its ingest takes the audio in: read once it has taken all
  // it can, so that the page read after it sees the same recording. That is every second but the
  // last, which waits for the source's final milliseconds: its resampler gives them up with the
  // next chunk or at the end of the input.
  constexpr std::uint64_t kIngestedNs = kSteps * kStepNs - 1'000'000'000;
  auto live = client_->capture_items().result();
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       live && live->size() == 1 && (*live)[0].duration_ns < kIngestedNs &&
       std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    live = client_->capture_items().result();
  }
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->size(), 1U);
  EXPECT_EQ((*live)[0].duration_ns, kIngestedNs);
  EXPECT_EQ((*live)[0].id, id);
  EXPECT_EQ((*live)[0].kind, CaptureKind::audio);
  EXPECT_EQ((*live)[0].state, ScreenState::capturing);
  // A page of the list holds the same row, reduced to what a list shows; the screen kinds' page
  // holds nothing, and a bad page size or cursor is refused as invalid input.
  auto page = client_->capture_item_page({CaptureKind::audio}, 10, std::nullopt).result();
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 1U);
  EXPECT_EQ(page->items[0].id, id);
  EXPECT_EQ(page->items[0].title, (*live)[0].title);
  EXPECT_EQ(page->items[0].state, ScreenState::capturing);
  EXPECT_EQ(page->items[0].duration_ns, (*live)[0].duration_ns);
  EXPECT_FALSE(page->next);
  auto screens =
      client_->capture_item_page({CaptureKind::snapshot, CaptureKind::screen}, 1, std::nullopt)
          .result();
  ASSERT_TRUE(screens) << screens.error().message();
  EXPECT_TRUE(screens->items.empty());
  struct Refused {
    std::uint64_t limit;
    std::optional<std::string> cursor;
  };
  const Refused kRefused[] = {{0, std::nullopt}, {5000, std::nullopt}, {1, "x"}, {1, ""}};
  for (const Refused& r : kRefused) {
    auto refused = client_->capture_item_page({CaptureKind::audio}, r.limit, r.cursor).result();
    ASSERT_FALSE(refused) << r.limit;
    EXPECT_EQ(refused.error().kind(), EngineFailureKind::invalid_input);
  }
  auto saved = client_->finish_input(id, kSteps * kStepNs).result();
  ASSERT_TRUE(saved) << saved.error().message();
  auto listed = client_->capture_items().result();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].state, ScreenState::ready);
  // 96 000 frames at 48 kHz.
  EXPECT_EQ((*listed)[0].duration_ns, 2'000'000'000U);
}

TEST_F(EngineClientRoad, AnalysisSettingsAndTemplatesKeepWhatWasSaved) {
  auto defaults = client_->analysis_defaults().result();
  ASSERT_TRUE(defaults) << defaults.error().message();
  AnalysisSettings changed = *defaults;
  changed.transcription_timing = TranscriptionTiming::after_save;
  changed.summary_timing = SummaryTiming::automatic;
  ASSERT_TRUE(client_->set_analysis_settings(std::nullopt, changed).result());
  EXPECT_EQ(*client_->analysis_defaults().result(), changed);
  auto recording = client_->create_recording("Analysed").result();
  ASSERT_TRUE(recording) << recording.error().message();
  auto snapshot = client_->analysis(recording->id).result();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->recording_id, recording->id);
  // The dispatch pass may already have given the new recording the run its settings ask for;
  // that run belongs to it and waits for it to be saved.
  if (snapshot->transcription) {
    EXPECT_EQ(snapshot->transcription->recording_id, recording->id);
    EXPECT_EQ(snapshot->transcription->timing, TranscriptionTiming::after_save);
  }
  auto page = client_->transcript_page("no-such-run", 0, 10).result();
  EXPECT_FALSE(page);
  auto saved = client_->save_template(std::nullopt, "Standup", "List the blockers").result();
  ASSERT_TRUE(saved) << saved.error().message();
  auto listed = client_->templates().result();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(std::find(listed->begin(), listed->end(), *saved), listed->end());
  ASSERT_TRUE(client_->delete_template(saved->id).result());
}

TEST_F(EngineClientRoad, ProvidersStylesAndManualInputsAnswerAsRecords) {
  auto snapshots = client_->provider_snapshots().result();
  ASSERT_TRUE(snapshots) << snapshots.error().message();
  ASSERT_FALSE(snapshots->empty());
  EXPECT_EQ(snapshots->front().id, "apple");
  auto login = client_->begin_provider_login("opencode-go").result();
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), EngineFailureKind::analysis);
  auto key = client_->set_provider_api_key(ApiKeyProvider::command_code, "short").result();
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find("provider_invalid_api_key"), std::string::npos);

  auto style = client_->save_translation_style(std::nullopt, "Plain", "Use plain words").result();
  ASSERT_TRUE(style) << style.error().message();
  EXPECT_EQ(style->name, "Plain");
  EXPECT_EQ(style->body, "Use plain words");
  EXPECT_FALSE(style->is_builtin);
  auto styles = client_->translation_styles().result();
  ASSERT_TRUE(styles) << styles.error().message();
  EXPECT_TRUE(std::any_of(styles->begin(), styles->end(),
                          [&](const TranslationStyle& s) { return s.id == style->id; }));

  auto input = client_->create_manual_input().result();
  ASSERT_TRUE(input) << input.error().message();
  const std::string owner = input->id;
  // Without a document provider installed, an import is refused by the engine's own code.
  const fs::path file = dir_.path() / "notes.txt";
  std::ofstream(file) << "Hello from a text file\n";
  auto attachment =
      client_->import_manual_file(owner, "notes.txt", ManualFileKind::text, file).result();
  ASSERT_FALSE(attachment);
  EXPECT_EQ(attachment.error().message(), "AI unavailable: manual_document_provider_unavailable");
  auto decided = client_->resolve_manual_retention(owner, "no-such-file", true, false).result();
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().kind(), EngineFailureKind::not_found) << decided.error().message();
  auto snapshot = client_->manual_snapshot(owner).result();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->input.id, owner);
  ASSERT_TRUE(client_->delete_manual_input(owner).result());
  auto gone = client_->manual_snapshot(owner).result();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineFailureKind::not_found);
  client_->cancel_manual_imports(owner).waitForFinished();
}

TEST_F(EngineClientRoad, AMediaDecisionKeepsTheCaptureAndItsScreenStateReadsAsARecord) {
  ASSERT_TRUE(client_->set_save_behavior(SaveBehavior::ask).result());
  ScreenStart request;
  request.target.rect = {0, 0, 1, 1};
  request.target.title = "Screen";
  request.snapshot = true;
  request.width = 1;
  request.height = 1;
  const auto shot = [&] {
    auto started = client_->start_screen(request).result();
    EXPECT_TRUE(started) << started.error().message();
    return started ? started->id : std::string();
  };
  const std::string kept = shot();
  const std::string dropped = shot();
  const std::string open = shot();
  for (const std::string& id : {kept, dropped}) {
    auto stored = client_->store_screen_image(id, kOnePixelPng).result();
    ASSERT_TRUE(stored) << stored.error().message();
    auto finished = client_->finish_screen(id, 0, std::nullopt).result();
    ASSERT_TRUE(finished) << finished.error().message();
  }
  const auto item = [&](const std::string& id) {
    auto items = client_->capture_items().result();
    EXPECT_TRUE(items);
    for (const CaptureItem& i : *items) {
      if (i.id == id) return std::optional<CaptureItem>(i);
    }
    return std::optional<CaptureItem>();
  };

  // Keeping twice keeps once; discarding with `remember` leaves the item listed and makes later
  // captures discard.
  for (int round = 0; round < 2; ++round) {
    auto decided = client_->resolve_media_retention(kept, true, false).result();
    ASSERT_TRUE(decided) << decided.error().message();
  }
  EXPECT_EQ(item(kept)->media_retention, MediaRetentionState::saved);
  EXPECT_EQ(item(kept)->retention, RetentionState::saved);
  ASSERT_TRUE(client_->resolve_media_retention(dropped, false, true).result());
  const auto gone = item(dropped);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(keeps_media(gone->media_retention));
  EXPECT_EQ(gone->retention, RetentionState::saved);
  EXPECT_EQ(*client_->save_behavior().result(), SaveBehavior::discard);

  struct Case {
    const char* name;
    std::string id;
    bool save;
    EngineFailureKind kind;
    std::string message;
  };
  const Case kCases[] = {
      {"keep after discard", dropped, true, EngineFailureKind::invalid_state,
       "Capture media was discarded"},
      {"still capturing", open, true, EngineFailureKind::invalid_state, "Capture has not finished"},
      {"unknown id", "8c9a4c9e-0000-4000-8000-000000000000", true, EngineFailureKind::not_found, ""},
  };
  // A store runs away from the client's thread; its failure still reaches the caller.
  auto lost = client_->store_screen_image("8c9a4c9e-0000-4000-8000-000000000000", kOnePixelPng)
                  .result();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), EngineFailureKind::not_found);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto refused = client_->resolve_media_retention(c.id, c.save, false).result();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message(), c.message);
    }
  }
  EXPECT_EQ(item(open)->state, ScreenState::capturing);

  auto snapshot = client_->screen_snapshot(kept).result();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->item.id, kept);
  auto unknown = client_->screen_snapshot("8c9a4c9e-0000-4000-8000-000000000000").result();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineFailureKind::not_found);

  const VisualJobRequest not_visual{kept, AIKind::transcription, SummaryScope::current,
                                    std::nullopt, false};
  // A capture started with the default settings can have its saved image read.
  const VisualJobRequest recognition{kept, AIKind::recognition, SummaryScope::current,
                                     ScreenFrame{kept, 1, 1, 0, "saved-media"}, false};
  auto queued = client_->submit_visual_job(recognition).result();
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->owner_id, kept);
  EXPECT_EQ(queued->kind, AIKind::recognition);
  auto job = client_->submit_visual_job(not_visual).result();
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), EngineFailureKind::invalid_input);
  EXPECT_EQ(job.error().message(), "Invalid visual operation");
  // The current screen of a capture that has ended is not analysed; a string that is not UTF-8
  // fails before the engine is called.
  const ScreenFrame ended{kept, 1, 1, 0, "live-frame"};
  auto plan = client_->analyze_current_screen(ended, default_screen_settings_record(), {}).result();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), EngineFailureKind::invalid_input);
  const VisualJobRequest bad_owner{std::string("\xFF\xFE"), AIKind::recognition,
                                   SummaryScope::current, std::nullopt, false};
  auto bad_text = client_->submit_visual_job(bad_owner).result();
  ASSERT_FALSE(bad_text);
  EXPECT_FALSE(bad_text.error().is_classified());
  // So does a window title of bad bytes from the system, starting a capture or moving one.
  ScreenStart bad_title;
  bad_title.target.kind = ScreenTargetKind::window;
  bad_title.target.window_id = 7;
  bad_title.target.title = "Editor \xFF\xFE";
  auto refused_start = client_->start_screen(bad_title).result();
  ASSERT_FALSE(refused_start);
  EXPECT_FALSE(refused_start.error().is_classified());
  auto refused_move = client_->change_screen_target(kept, bad_title.target).result();
  ASSERT_FALSE(refused_move);
  EXPECT_FALSE(refused_move.error().is_classified());

  client_->shutdown().waitForFinished();
  auto closed = client_->resolve_media_retention(kept, true, false).result();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineFailureKind::closed);
}

TEST_F(EngineClientRoad, EngineErrorsKeepTheirKindAndMessage) {
  struct Case {
    const char* name;
    EngineResult<RecordingSnapshot> result;
    EngineFailureKind kind;
    std::string message;
  };
  const Case kCases[] = {
      {"empty title", client_->create_recording("  ").result(), EngineFailureKind::invalid_input,
       "Recording title is empty"},
      {"unknown id", client_->recording("nope").result(), EngineFailureKind::not_found, "nope"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), c.kind);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  client_->shutdown().waitForFinished();
  auto closed = client_->create_recording("Late").result();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineFailureKind::closed);
  EXPECT_EQ(closed.error().message(), "Engine is closed");
  EXPECT_TRUE(client_->recordings().result().empty());
}

// The AI operations as the UI layer reads them: typed records from the real engine, and the AI
// client's own rules (dropped run and job records, a retry that reads the overview only once the
// retry went through).
TEST_F(EngineClientRoad, TheAIOverviewAndTheProvidersAnswerAsRecords) {
  const AIClient ai(*client_);
  const std::vector<records::AICapability> told = {
      {records::AIKind::transcription, records::AvailabilityState::needs_setup, "speech_languages"},
      {records::AIKind::summary, records::AvailabilityState::available, std::nullopt}};
  ASSERT_TRUE(ai.set_capabilities(told).result());
  auto overview = ai.overview().result();
  ASSERT_TRUE(overview) << overview.error().message();
  // The engine reports what it was told, and its providers as the provider list gives them.
  for (const auto& capability : told) {
    EXPECT_NE(std::find(overview->capabilities.begin(), overview->capabilities.end(), capability),
              overview->capabilities.end());
  }
  auto providers = client_->provider_snapshots().result();
  ASSERT_TRUE(providers) << providers.error().message();
  EXPECT_EQ(overview->providers, *providers);

  auto one = client_->provider_snapshot("opencode-go").result();
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->id, "opencode-go");
  EXPECT_FALSE(provider_available(*one));
  auto targets = client_->inference_targets().result();
  ASSERT_TRUE(targets) << targets.error().message();
  for (const auto& target : *targets) {
    EXPECT_EQ(target_id(target), target.provider_id + ":" + target.model.id);
  }

  struct Case {
    const char* name;
    QFuture<EngineResult<ProviderSnapshot>> answer;
  };
  Case unknown[] = {{"snapshot", client_->provider_snapshot("no-such-provider")},
                    {"refresh", client_->refresh_provider("no-such-provider")}};
  for (auto& c : unknown) {
    SCOPED_TRACE(c.name);
    auto refused = c.answer.result();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_classified()) << refused.error().message();
  }
}

TEST_F(EngineClientRoad, AIWorkOnAMissingRecordingOrJobIsRefusedAndARefusedRetryReadsNoOverview) {
  const AIClient ai(*client_);
  const std::string missing = "8c9a4c9e-0000-4000-8000-000000000000";
  auto transcribed = ai.transcribe(missing, false).result();
  ASSERT_FALSE(transcribed);
  EXPECT_EQ(transcribed.error().kind(), EngineFailureKind::not_found);
  auto summarized = ai.summarize(missing, std::nullopt, false).result();
  ASSERT_FALSE(summarized);
  EXPECT_EQ(summarized.error().kind(), EngineFailureKind::not_found);
  auto retried = ai.retry_job(missing).result();
  ASSERT_FALSE(retried);
  EXPECT_TRUE(retried.error().is_classified()) << retried.error().message();
}

TEST_F(EngineClientRoad, AfterShutdownEveryAIAndProviderCallFailsAsClosed) {
  events_->close();
  client_->shutdown().waitForFinished();
  const AIClient ai(*client_);
  const CallAfterClose kCases[] = {
      {"overview", failure_of_call(ai.overview())},
      {"capabilities", failure_of_call(ai.set_capabilities({}))},
      {"transcribe", failure_of_call(ai.transcribe("r", false))},
      {"summarize", failure_of_call(ai.summarize("r", "general", true))},
      {"retry", failure_of_call(ai.retry_job("j"))},
      {"providers", failure_of_call(client_->provider_snapshots())},
      {"provider", failure_of_call(client_->provider_snapshot("codex"))},
      {"targets", failure_of_call(client_->inference_targets())},
      {"refresh", failure_of_call(client_->refresh_provider("codex"))},
      {"login", failure_of_call(client_->begin_provider_login("claude-code"))},
      {"screen", failure_of_call(client_->screen_snapshot("c"))},
  };
  expect_all_closed(kCases);
  client_.reset();
}

TEST_F(EngineClientRoad, EachReadSeesTheWritesAskedForBeforeItAndNoneAfter) {
  auto stored = client_->save_behavior().result();
  ASSERT_TRUE(stored) << stored.error().message();
  const SaveBehavior changed =
      *stored == SaveBehavior::discard ? SaveBehavior::save : SaveBehavior::discard;
  // Nothing waited for in between: the reads before the writes run beside each other, as do
  // those after them.
  WholeReads before = ask_whole_reads(*client_);
  auto recording = client_->create_capture_recording("Asked for between the reads", std::nullopt);
  auto input = client_->create_manual_input();
  auto behavior = client_->set_save_behavior(changed);
  WholeReads after = ask_whole_reads(*client_);
  // One live recording at a time: the write after them is a second manual input.
  auto second = client_->create_manual_input();
  WholeReads last = ask_whole_reads(*client_);

  ASSERT_TRUE(recording.result()) << recording.result().error().message();
  ASSERT_TRUE(input.result()) << input.result().error().message();
  ASSERT_TRUE(behavior.result()) << behavior.result().error().message();
  ASSERT_TRUE(second.result()) << second.result().error().message();
  struct Case {
    const char* name;
    WholeReads* reads;
    std::size_t recordings;
    std::size_t inputs;
    SaveBehavior behavior;
  };
  const Case kCases[] = {
      {"before the writes", &before, 0, 0, *stored},
      {"after the writes", &after, 1, 1, changed},
      {"after the second input", &last, 1, 2, changed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadCounts counts = read_counts_of(*c.reads);
    EXPECT_EQ(counts.recordings, c.recordings);
    EXPECT_EQ(counts.items, c.recordings);
    EXPECT_EQ(counts.inputs, c.inputs);
    auto read_behavior = c.reads->behavior.result();
    ASSERT_TRUE(read_behavior) << read_behavior.error().message();
    EXPECT_EQ(*read_behavior, c.behavior);
    for (const auto& failure :
         {failure_of_call(c.reads->overview), failure_of_call(c.reads->activity),
          failure_of_call(c.reads->targets)}) {
      EXPECT_FALSE(failure) << failure->message();
    }
  }
  const auto inputs = last.inputs.result();
  ASSERT_TRUE(inputs && inputs->size() == 2U);
  EXPECT_EQ((*inputs)[0].id, second.result()->id);
  EXPECT_EQ((*inputs)[1].id, input.result()->id);
}

TEST_F(EngineClientRoad, ReadsQueuedBeforeAShutdownAnswerAndThoseAfterItFailAsClosed) {
  events_->close();
  ASSERT_TRUE(client_->create_capture_recording("Listed", std::nullopt).result());
  WholeReads before = ask_whole_reads(*client_);
  // The shutdown's turn waits for the reads before it; it ends once the engine has begun to
  // close, so only the reads asked for once it has closed are sure to find it closed.
  client_->shutdown().waitForFinished();
  WholeReads after = ask_whole_reads(*client_);
  auto write_after = client_->set_save_behavior(SaveBehavior::save);

  const ReadCounts counts = read_counts_of(before);
  EXPECT_EQ(counts.recordings, 1U);
  EXPECT_EQ(counts.items, 1U);
  EXPECT_EQ(counts.inputs, 0U);
  for (const auto& failure : {failure_of_call(before.behavior), failure_of_call(before.overview),
                              failure_of_call(before.activity), failure_of_call(before.targets)}) {
    EXPECT_FALSE(failure) << failure->message();
  }
  // Failing side by side, and the write behind them still has its turn.
  const CallAfterClose kFailed[] = {
      {"items", failure_of_call(after.items)},       {"behavior", failure_of_call(after.behavior)},
      {"inputs", failure_of_call(after.inputs)},     {"overview", failure_of_call(after.overview)},
      {"activity", failure_of_call(after.activity)}, {"targets", failure_of_call(after.targets)},
      {"write", failure_of_call(write_after)},
  };
  expect_all_closed(kFailed);
  client_.reset();
}

}  // namespace
}  // namespace pellix::bridge
