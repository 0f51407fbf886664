// The screen capture road through the engine's entry points with the application's own video
// and audio codecs. The video codec's clock is driven by the tests (no timer of its own), so a
// capture of seconds takes far less wall time and every frame slot is known in advance.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/screen_capture_jobs.h"
#include "core/domain/audio_chunk.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_test_support.h"
#include "storage/capture_store.h"
#include "storage/store_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pellix::platform::media {
namespace {

namespace fs = std::filesystem;
using engine::Engine;
using records::CaptureItem;
using video_testing::counter_image;

constexpr std::uint64_t kRoadMs = 1'000'000;
constexpr std::uint64_t kRoadOrigin = 7'000 * kRoadMs;
constexpr std::uint32_t kRoadWidth = 1280;
constexpr std::uint32_t kRoadHeight = 720;
constexpr std::uint64_t kLength = 10'000 * kRoadMs;
// How far an assembled video may run past the capture's duration.
constexpr double kDurationToleranceSeconds = 0.2;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PNG file of a screen image, as a screenshot source would encode it.
std::string png_of(const ScreenImage& image) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  EXPECT_NE(codec, nullptr);
  if (codec == nullptr) return {};
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->width = static_cast<int>(image.width);
  encoder->height = static_cast<int>(image.height);
  encoder->pix_fmt = AV_PIX_FMT_RGBA;
  encoder->time_base = AVRational{1, 1};
  EXPECT_GE(avcodec_open2(encoder.get(), codec, nullptr), 0);
  FramePtr frame(av_frame_alloc());
  frame->width = encoder->width;
  frame->height = encoder->height;
  frame->format = AV_PIX_FMT_RGBA;
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.get() + std::size_t{y} * image.stride;
    std::uint8_t* out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
    for (std::uint32_t x = 0; x < image.width; ++x) {  // BGRA to RGBA
      out[x * 4 + 0] = in[x * 4 + 2];
      out[x * 4 + 1] = in[x * 4 + 1];
      out[x * 4 + 2] = in[x * 4 + 0];
      out[x * 4 + 3] = in[x * 4 + 3];
    }
  }
  EXPECT_GE(avcodec_send_frame(encoder.get(), frame.get()), 0);
  avcodec_send_frame(encoder.get(), nullptr);
  PacketPtr packet(av_packet_alloc());
  std::string png;
  while (avcodec_receive_packet(encoder.get(), packet.get()) >= 0) {
    png.append(reinterpret_cast<const char*>(packet->data), packet->size);
    av_packet_unref(packet.get());
  }
  return png;
}

// A screen image whose buffer holds only `bytes` of what its rows need, placed right before a
// page that may not be read: a reader that trusts the declared size crashes at once.
ScreenImage short_image(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t readable = (bytes + page - 1) / page * page;
  void* mapped = mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    ADD_FAILURE() << "cannot map the image";
    return {};
  }
  auto* base = static_cast<std::uint8_t*>(mapped);
  EXPECT_EQ(mprotect(base + readable, page, PROT_NONE), 0);
  std::uint8_t* pixels = base + readable - bytes;
  std::fill_n(pixels, bytes, 200);
  return ScreenImage{std::shared_ptr<const std::uint8_t>(
                         pixels, [mapped, length = readable + page](const std::uint8_t*) {
                           munmap(mapped, length);
                         }),
                     bytes, width, height, width * 4};
}

// One 100 ms chunk of a 440 Hz tone for the microphone, 48 kHz mono.
domain::AudioChunk tone_chunk(const std::string& recording_id, std::uint64_t sequence) {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::uint64_t kFrames = kRate / 10;
  domain::AudioChunk chunk;
  chunk.recording_id = recording_id;
  chunk.source = records::AudioSource::Microphone;
  chunk.epoch = 1;
  chunk.sequence = sequence;
  chunk.start_time_ns = sequence * 100 * kRoadMs;
  chunk.sample_rate = kRate;
  chunk.channels = 1;
  chunk.pcm_f32_le.resize(kFrames * sizeof(float));
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    const auto at = static_cast<double>(sequence * kFrames + i);
    const float sample = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * at / kRate));
    std::memcpy(chunk.pcm_f32_le.data() + i * sizeof(float), &sample, sizeof sample);
  }
  return chunk;
}

records::ScreenStart screen_start(std::uint32_t width, std::uint32_t height, bool snapshot,
                                  std::size_t title_bytes = 6, bool with_sound = false) {
  records::ScreenStart start;
  start.target.kind = records::ScreenTargetKind::display;
  start.target.rect = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  start.target.title = std::string(title_bytes, 's');
  start.snapshot = snapshot;
  start.audio = with_sound ? records::ScreenAudio::microphone : records::ScreenAudio::none;
  start.width = width;
  start.height = height;
  return start;
}

class ScreenCaptureRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeVideoCodecOptions options;
    options.clock = clock_;
    options.run_timer = false;  // the test is the timer: tick() at the moments it chooses
    options.encoder_threads = 2;
    options.before_encode = [this](std::int64_t) {
      if (hold_encoder_.load()) encoder_gate_.pass();
    };
    codec_ = std::make_shared<NativeVideoCodec>(options);
    open_engine();
  }
  // The engine on the library, as the application opens it, with the video codec lent to it.
  void open_engine() {
    auto opened = Engine::open(engine::testing::config_for(dir_.path() / "library"),
                               testing::engine_audio_codec());
    ASSERT_TRUE(opened) << opened.error().text();
    engine_.emplace(std::move(*opened));
    auto installed =
        engine_->install_visual_providers(std::make_shared<testing::VideoCodecAdapter>(codec_));
    ASSERT_TRUE(installed) << installed.error().text();
  }
  void TearDown() override {
    encoder_gate_.open();
    if (engine_) engine_->shutdown();
  }

  std::optional<CaptureItem> item(const std::string& id) {
    auto read = capture::store::item(*engine_->state()->storage(), id);
    EXPECT_TRUE(read) << read.error().text();
    return read ? std::optional(*read) : std::nullopt;
  }
  // `frames` frames of the open stream `id`, one per slot from slot `first`.
  void capture_frames(const std::string& id, std::uint32_t first, std::uint32_t frames) {
    for (std::uint32_t n = first; n < first + frames; ++n) {
      clock_->set(kRoadOrigin + n * kVideoSlotNs + 5 * kRoadMs);
      codec_->submit(counter_image(kRoadWidth, kRoadHeight, n), id);
      codec_->tick(id);
    }
  }

  void run_ten_second_capture(bool with_sound) {
    auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false, 6, with_sound));
    ASSERT_TRUE(started) << started.error().text();
    const std::string id = started->id;
    std::string sound_id;
    if (with_sound) {
      auto sound = engine_->create_capture_recording("Screen sound", id);
      ASSERT_TRUE(sound) << sound.error().text();
      sound_id = sound->id;
      ASSERT_TRUE(engine_->set_source(
          sound_id, {records::AudioSource::Microphone, true, true, 1, "mic", "Microphone"}, 0));
    }
    codec_->start_clock(id, kRoadOrigin);

    enum class Event { frame, tick, sound, checkpoint };
    std::multimap<std::uint64_t, Event> events;
    std::mt19937 random(11);
    for (std::uint64_t t = 2 * kRoadMs; t < kLength; t += (4 + random() % 70) * kRoadMs) {
      events.emplace(t, Event::frame);
    }
    for (std::uint64_t n = 0; n * kVideoTimerPeriodNs < kLength; ++n) {
      const std::uint64_t at = n * kVideoTimerPeriodNs + (random() % 6) * kRoadMs;
      if (random() % 10 != 0 && at < kLength) events.emplace(at, Event::tick);
    }
    for (std::uint64_t t = 100 * kRoadMs; with_sound && t <= kLength; t += 100 * kRoadMs) {
      events.emplace(t, Event::sound);
    }
    for (std::uint64_t t = 1'000 * kRoadMs; t < kLength; t += 1'000 * kRoadMs) {
      events.emplace(t, Event::checkpoint);
    }

    std::map<std::int64_t, std::uint32_t> expected;  // slot -> counter shown there
    std::optional<std::uint32_t> latest;
    std::int64_t last_slot = -1;
    std::uint32_t counter = 0;
    std::uint64_t chunks = 0;
    for (const auto& [at, event] : events) {
      clock_->set(kRoadOrigin + at);
      switch (event) {
        case Event::frame:
          codec_->submit(counter_image(kRoadWidth, kRoadHeight, ++counter), id);
          latest = counter;
          break;
        case Event::tick: {
          codec_->tick(id);
          const auto slot = static_cast<std::int64_t>(at / kVideoSlotNs);
          if (slot > last_slot) {
            if (latest) expected[slot] = *latest;
            last_slot = slot;
          }
          break;
        }
        case Event::sound: {
          auto pushed = engine_->push_audio(tone_chunk(sound_id, chunks++));
          ASSERT_TRUE(pushed) << pushed.error().text();
          ASSERT_TRUE(*pushed);
          ASSERT_TRUE(engine_->advance_clock(sound_id, at));
          break;
        }
        case Event::checkpoint: {
          auto checkpoint = engine_->checkpoint_screen(id, at);
          ASSERT_TRUE(checkpoint) << checkpoint.error().text();
          break;
        }
      }
    }
    codec_->stop_clock(id);
    // The final frame, one slot before the end, repeats the latest image unless a tick served it.
    if (last_slot < 299) expected[299] = *latest;

    if (with_sound) {
      // The sound is saved first: the video is only assembled with finished audio.
      auto saved = engine_->finish_input(sound_id, kLength);
      ASSERT_TRUE(saved) << saved.error().text();
      ASSERT_EQ(saved->state, records::RecordingState::Ready) << saved->error.value_or("");
    }
    auto finished = engine_->finish_screen(id, kLength);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(finished->state, records::ScreenState::ready) << finished->error.value_or("");
    ASSERT_TRUE(finished->video_path);
    const fs::path video = *finished->video_path;
    EXPECT_EQ(video, dir_.path() / "library" / "captures" / id / "video.mp4");
    const double duration = finished->duration_ns / 1e9;
    EXPECT_NEAR(duration, kLength / 1e9, kDurationToleranceSeconds);

    const auto streams = video_testing::probe_streams(video);
    ASSERT_EQ(streams.size(), with_sound ? 2u : 1u);
    const std::size_t picture_index = streams[0].type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
    const auto& pictures_track = streams[picture_index];
    EXPECT_EQ(pictures_track.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(pictures_track.width, static_cast<int>(kRoadWidth));
    EXPECT_EQ(pictures_track.height, static_cast<int>(kRoadHeight));
    EXPECT_EQ(av_cmp_q(pictures_track.frame_rate, AVRational{30, 1}), 0);
    EXPECT_NEAR(pictures_track.end_seconds, duration, kDurationToleranceSeconds);
    if (with_sound) {
      const auto& sound_track = streams[1 - picture_index];
      EXPECT_EQ(sound_track.type, AVMEDIA_TYPE_AUDIO);
      EXPECT_EQ(sound_track.codec, AV_CODEC_ID_AAC);
      EXPECT_GT(sound_track.packets, 0);
      EXPECT_NEAR(sound_track.end_seconds, duration, kDurationToleranceSeconds);
    }

    video_testing::expect_latest_pictures(video, expected);
  }

  video_testing::TempDir dir_;
  std::shared_ptr<ManualVideoClock> clock_ = std::make_shared<ManualVideoClock>(kRoadOrigin);
  // Set: the encoder waits at the gate before each frame until the gate opens. Both outlive the
  // codec, whose encoder threads use them.
  std::atomic<bool> hold_encoder_{false};
  video_testing::EncoderGate encoder_gate_;
  std::shared_ptr<NativeVideoCodec> codec_;
  std::optional<Engine> engine_;
};

// A 1280x720 capture runs for 10 s of capture time: frames at an irregular rate, a frame timer
// that runs late and now and then misses an event, a checkpoint every second and, with sound, a
// tone in 100 ms chunks. Stopped and saved, it is one video.mp4 as long as the capture, with the
// H.264 video at 30 fps (and the AAC sound), in which every slot shows the image that was latest
// at that slot.
TEST_F(ScreenCaptureRoadTest, CaptureEndsAsOneVideoShowingTheLatestImageOfEachSlot) {
  run_ten_second_capture(false);
}

TEST_F(ScreenCaptureRoadTest, CaptureWithSoundEndsAsOneVideoWithBothTracks) {
  run_ten_second_capture(true);
}

// The encoder starts slowly (its first frame takes twelve slots' time): the capture goes on, a
// checkpoint finds only the initialization segment, and the saved video still has every slot of
// its first second, each with its own picture.
TEST_F(ScreenCaptureRoadTest, TheEncodersSlowStartCostsTheVideoNoSlot) {
  hold_encoder_ = true;
  auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->id;
  codec_->start_clock(id, kRoadOrigin);
  capture_frames(id, 0, 12);
  ASSERT_TRUE(encoder_gate_.wait_entered(1));
  EXPECT_EQ(encoder_gate_.entered(), 1) << "the slots waited for the encoder";
  ASSERT_TRUE(engine_->checkpoint_screen(id, 12 * kVideoSlotNs));
  encoder_gate_.open();
  capture_frames(id, 12, 48);
  codec_->stop_clock(id);
  auto finished = engine_->finish_screen(id, 60 * kVideoSlotNs);
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_EQ(finished->state, records::ScreenState::ready) << finished->error.value_or("");
  std::map<std::int64_t, std::uint32_t> expected;
  for (std::uint32_t n = 0; n < 60; ++n) expected[n] = n;
  video_testing::expect_latest_pictures(*finished->video_path, expected);
}

TEST_F(ScreenCaptureRoadTest, AScreenshotIsStoredBesideARunningStreamAndASecondStreamIsRefused) {
  auto stream = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  ASSERT_TRUE(stream) << stream.error().text();
  codec_->start_clock(stream->id, kRoadOrigin);
  capture_frames(stream->id, 0, 70);
  ASSERT_TRUE(engine_->checkpoint_screen(stream->id, 70 * kVideoSlotNs));

  auto second = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "Invalid state: " + std::string(capture::kCaptureAlreadyActiveText));

  auto shot = engine_->start_screen(screen_start(640, 480, true));
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(shot->kind, records::CaptureKind::snapshot);
  const std::string png = png_of(counter_image(640, 480, 4242));
  ASSERT_TRUE(engine_->store_screen_image(shot->id, {png.begin(), png.end()}));
  const auto stored = item(shot->id);
  ASSERT_TRUE(stored && stored->image_path);
  EXPECT_EQ(fs::path(*stored->image_path),
            dir_.path() / "library" / "captures" / shot->id / "image.png");
  EXPECT_EQ(read_file(*stored->image_path), png);

  // The stream went on undisturbed: its fragments keep coming and are stored in order.
  capture_frames(stream->id, 70, 70);
  ASSERT_TRUE(engine_->checkpoint_screen(stream->id, 140 * kVideoSlotNs));
  const auto fragments =
      storage::testing::with_db(*engine_->state()->storage(), [&](database::Connection& conn) {
        return conn.query_value<std::uint64_t>(
            "SELECT count(*) FROM video_fragments WHERE item_id=?1", {stream->id});
      });
  ASSERT_TRUE(fragments);
  EXPECT_GE(*fragments, 3u);  // the initialization segment and two 2 s segments
}

// A start the engine or the encoder could not take is refused before any item or codec stream
// exists, each with its own text: a side of 1 pixel rounds down to none in the video.
TEST_F(ScreenCaptureRoadTest, StartRefusesSizesTheEngineOrTheEncoderCannotTake) {
  struct Case {
    const char* name;
    records::ScreenStart start;
    std::string_view error;
  };
  const Case cases[] = {
      {"zero width", screen_start(0, 720, false), capture::store::kInvalidDimensionsText},
      {"too wide", screen_start(3841, 720, false), capture::store::kInvalidDimensionsText},
      {"too tall", screen_start(1280, 3841, false), capture::store::kInvalidDimensionsText},
      {"title too long", screen_start(1280, 720, false, 1025), capture::store::kTitleTooLongText},
      {"one pixel wide", screen_start(1, 720, false), capture::store::kInvalidVideoDimensionsText},
      {"one pixel square", screen_start(1, 1, false), capture::store::kInvalidVideoDimensionsText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = engine_->start_screen(c.start);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "Invalid input: " + std::string(c.error));
  }
  auto items = capture::store::items(*engine_->state()->storage());
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());

  auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false, 1024));
  EXPECT_TRUE(started) << started.error().text();
}

// A stream stopped before the screen gave it any image has no video: the encoder refuses to
// finish it, the item is settled failed with the encoder's error, and the next stream may start.
TEST_F(ScreenCaptureRoadTest,
       AStreamStoppedBeforeAnyImageFailsWithTheEncodersErrorAndFreesTheSlot) {
  auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  ASSERT_TRUE(started) << started.error().text();
  codec_->start_clock(started->id, kRoadOrigin);
  for (std::uint64_t n = 0; n < 10; ++n) {  // the timer runs, the screen sends nothing
    clock_->set(kRoadOrigin + n * kVideoSlotNs);
    codec_->tick(started->id);
  }
  codec_->stop_clock(started->id);
  auto finished = engine_->finish_screen(started->id, 10 * kVideoSlotNs);
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->state, records::ScreenState::failed);
  EXPECT_EQ(finished->error, "Video codec failed: " + std::string(kNoScreenFramesText));
  EXPECT_EQ(finished->video_path, std::nullopt);

  auto next = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  EXPECT_TRUE(next) << next.error().text();
}

// A frame whose buffer is shorter than its rows need is refused where it enters the codec: the
// stream goes on with the image before it, and nothing reads past the buffer.
TEST_F(ScreenCaptureRoadTest, AFrameShorterThanItsDeclaredSizeIsRefusedAndTheStreamGoesOn) {
  auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->id;
  codec_->start_clock(id, kRoadOrigin);
  capture_frames(id, 0, 2);
  const std::size_t rows = std::size_t{kRoadWidth} * 4 * kRoadHeight;
  for (const std::size_t bytes : {rows / 2, rows - 1}) {
    const auto short_one = short_image(kRoadWidth, kRoadHeight, bytes);
    ASSERT_FALSE(short_one.usable());
    codec_->submit(short_one, id);
  }
  clock_->set(kRoadOrigin + 2 * kVideoSlotNs + 5 * kRoadMs);
  codec_->tick(id);  // shows the last image that was whole
  capture_frames(id, 3, 3);
  codec_->stop_clock(id);
  auto finished = engine_->finish_screen(id, 6 * kVideoSlotNs);
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_EQ(finished->state, records::ScreenState::ready) << finished->error.value_or("");
  video_testing::expect_latest_pictures(*finished->video_path,
                                        {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 5}});
}

// The application quits while a capture runs: the engine's shutdown commits what the encoder
// holds, as a finish does, so the next open recovers a video with every frame the capture had
// encoded, not only the ones the last checkpoint had taken.
TEST_F(ScreenCaptureRoadTest, AShutdownMidCaptureKeepsEveryEncodedFrameForTheNextOpen) {
  constexpr std::uint32_t kFramesPerCheckpoint = 8;  // about every 250 ms
  for (const std::uint32_t frames : {30u, 126u, 156u}) {  // 1.0, 4.2 and 5.2 s
    SCOPED_TRACE(::testing::Message() << frames << " frames");
    auto started = engine_->start_screen(screen_start(kRoadWidth, kRoadHeight, false));
    ASSERT_TRUE(started) << started.error().text();
    const std::string id = started->id;
    codec_->start_clock(id, kRoadOrigin);
    for (std::uint32_t n = 0; n < frames; ++n) {
      capture_frames(id, n, 1);
      if (n % kFramesPerCheckpoint == kFramesPerCheckpoint - 1) {
        ASSERT_TRUE(engine_->checkpoint_screen(id, (n + 1) * kVideoSlotNs));
      }
    }
    engine_->shutdown();
    engine_.reset();

    open_engine();
    auto recovered = engine_->recover_captures();
    ASSERT_TRUE(recovered) << recovered.error().text();
    const auto saved = item(id);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->state, records::ScreenState::ready) << saved->error.value_or("");
    ASSERT_TRUE(saved->video_path);
    const auto pictures = video_testing::decode_pictures(*saved->video_path);
    ASSERT_EQ(pictures.size(), frames);
    for (std::uint32_t n = 0; n < frames; ++n) {
      EXPECT_EQ(std::lround(pictures[n].seconds * 30), n);
      EXPECT_EQ(pictures[n].counter(), n);
    }
  }
}

// Where a capture ends, its last frame is shown for a whole slot like every other: the video
// track ends at the end of the slot the capture ended in, not a fraction of a millisecond after
// the last frame began, and the file lasts as long as its video.
TEST_F(ScreenCaptureRoadTest, TheLastFrameLastsItsWholeSlotWhereverTheCaptureEnds) {
  constexpr std::uint64_t kThirdMs = 333'333;
  struct Case {
    const char* name;
    std::uint32_t frames;  // one per slot from slot 0
    std::uint64_t end_ns;
  };
  const Case kCases[] = {
      {"ends on a slot boundary", 150, 5'000 * kRoadMs},
      {"ends just after its last frame began", 151, 5'000 * kRoadMs + kThirdMs},
      {"ends just after a slot began that got no frame", 150, 5'000 * kRoadMs + kThirdMs},
      {"a minute long", 1'831, 61'000 * kRoadMs + kThirdMs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto started = engine_->start_screen(screen_start(640, 480, false));
    ASSERT_TRUE(started) << started.error().text();
    const std::string id = started->id;
    codec_->start_clock(id, kRoadOrigin);
    codec_->submit(video_testing::solid_image(640, 480, 90), id);  // a still screen
    for (std::uint32_t n = 0; n < c.frames; ++n) {
      clock_->set(kRoadOrigin + n * kVideoSlotNs + 5 * kRoadMs);
      codec_->tick(id);
      if (n % 30 == 29) {
        ASSERT_TRUE(engine_->checkpoint_screen(id, (n + 1) * kVideoSlotNs));
      }
    }
    codec_->stop_clock(id);
    auto finished = engine_->finish_screen(id, c.end_ns);
    ASSERT_TRUE(finished) << finished.error().text();
    ASSERT_TRUE(finished->video_path) << finished->error.value_or("");

    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, finished->video_path->c_str(), nullptr, nullptr), 0);
    InputFormatPtr input(raw);
    ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
    ASSERT_EQ(raw->nb_streams, 1u);
    const AVRational base = raw->streams[0]->time_base;
    PacketPtr packet(av_packet_alloc());
    std::int64_t last_pts = -1;
    std::int64_t last_duration = 0;
    while (av_read_frame(raw, packet.get()) >= 0) {
      last_pts = packet->pts;
      last_duration = packet->duration;
      av_packet_unref(packet.get());
    }
    const auto slots = static_cast<std::int64_t>((c.end_ns + kVideoSlotNs - 1) / kVideoSlotNs);
    EXPECT_EQ(av_rescale_q(last_pts, base, AVRational{1, 30}), slots - 1);
    EXPECT_EQ(av_rescale_q(last_duration, base, AVRational{1, 30}), 1);
    const double track_end = av_q2d(base) * static_cast<double>(last_pts + last_duration);
    EXPECT_GE(track_end, c.end_ns / 1e9);
    EXPECT_NEAR(static_cast<double>(raw->duration) / AV_TIME_BASE, track_end, 0.001);
  }
}

}  // namespace
}  // namespace pellix::platform::media
