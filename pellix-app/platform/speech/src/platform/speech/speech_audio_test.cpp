/*
 * Checks that recorded files reach the recognizer as the same mono mix as live audio, and that
 * damage to a file stays local and quiet. Tests synthesize tones as float PCM, save them as 16-bit
 * WAV or AAC under a per-test directory, then read them back both block by block and through the
 * complete 16 kHz conversion. Expected values come from running downmix() on the original PCM,
 * from a separate decode of the saved file, or from the known tone levels. The damage tests
 * overwrite saved AAC files before reading, so each write must be finished before a reader opens
 * the path.
 */
#include "platform/speech/speech_audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/media/audio_file_reader.h"
#include "platform/media/audio_test_support.h"
#include "platform/media/damaged_audio_test_support.h"
#include "platform/speech/speech_test_support.h"

namespace pellix::platform::speech {
namespace {

namespace fs = std::filesystem;

// Two seconds at 48 kHz, 96,000 frames per channel. It divides by 3, so the 16 kHz result has a
// whole length of 32,000 samples.
constexpr std::size_t kFrames = 2 * 48000;

// The process id and the test name in the path keep tests running in parallel out of each other's
// files.
class SpeechAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellix-speech-audio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run skips TearDown, and process ids get reused, so leftovers may exist under this
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A stereo tone pair as the engine hands system audio over: interleaved little-endian float,
// each sample already on the 16-bit grid so that a 16-bit file holds it exactly.
std::vector<std::uint8_t> stereo_pcm(float left_level, double left_hz, float right_level,
                                     double right_hz) {
  std::vector<std::uint8_t> pcm(kFrames * 2 * sizeof(float));
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    // Scaling by 32767 but dividing by 32768 keeps a level of 1.0 at 32767/32768. Dividing by
    // 32767 would give 1.0, which write_wav16 would turn into 32768, one past the 16-bit range.
    const auto on_grid = [&](float level, double hz) {
      return static_cast<float>(
          std::round(level * std::sin(2 * std::numbers::pi * hz * t) * 32767.0) / 32768.0);
    };
    const float pair[2] = {on_grid(left_level, left_hz), on_grid(right_level, right_hz)};
    std::memcpy(&pcm[i * sizeof pair], pair, sizeof pair);
  }
  return pcm;
}

// `index` counts single samples, not frames: the right channel of frame 3 is index 7. The copy
// avoids reading a float through a byte pointer.
float sample_at(const std::vector<std::uint8_t>& pcm, std::size_t index) {
  float value = 0;
  std::memcpy(&value, &pcm[index * sizeof value], sizeof value);
  return value;
}

void write_wav16(const fs::path& path, const std::vector<std::uint8_t>& pcm) {
  std::ofstream out(path, std::ios::binary);
  // Emits the lowest byte first, as WAV requires, whatever the byte order of the machine.
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
  };
  // Four-byte floats become two-byte integers, so 768,000 bytes of PCM give 384,000 bytes of data.
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() / 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36.
  put(36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  out.write("data", 4);
  put(data_bytes, 4);
  for (std::size_t i = 0; i < pcm.size() / sizeof(float); ++i) {
    // Multiplying by 32768 recovers the exact integer stereo_pcm chose. The unsigned cast keeps a
    // negative sample's two's complement bits, so -1 is written as FF FF.
    put(static_cast<std::uint16_t>(std::lround(sample_at(pcm, i) * 32768.0F)), 2);
  }
}

// The AAC track the recorder saves for system audio.
void write_aac(const fs::path& path, std::vector<std::uint8_t> pcm) {
  media::testing::write_aac_track(path, std::move(pcm));
}

TEST_F(SpeechAudioTest, StereoFileIsHeardAsTheMeanOfItsChannelsLikeLiveAudio) {
  struct Case {
    const char* name;
    bool aac;
    float left_level;
    double left_hz;
    float right_level;
    double right_hz;
  };
  // Equal loud channels expose a wrong mix: weighting each by 0.707 would give 0.97 * 1.414 = 1.37
  // and clip, while the mean stays at 0.97. Different tones show that both channels are present at
  // half their level.
  const Case kCases[] = {
      {"equal channels near full scale", false, 0.97F, 440, 0.97F, 440},
      {"different channels", false, 0.8F, 440, 0.3F, 1000},
      {"saved track, equal channels near full scale", true, 0.97F, 440, 0.97F, 440},
      {"saved track, different channels", true, 0.8F, 440, 0.3F, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pcm = stereo_pcm(c.left_level, c.left_hz, c.right_level, c.right_hz);
    const fs::path path = dir_ / (std::string(c.name) + (c.aac ? ".m4a" : ".wav"));
    if (c.aac) {
      write_aac(path, pcm);
    } else {
      write_wav16(path, pcm);
    }
    const auto heard = testing::read_speech(path.string());
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->rate, 48000U);
    ASSERT_EQ(heard->samples.size(), kFrames);

    // What the live road hears from the same audio.
    std::vector<float> live;
    downmix(pcm, 2, live);
    if (c.aac) {
      // The codec changes the samples; the mix must still be the mean of what it decodes, at
      // the live level within the codec's loss (a mix 3 dB too loud is 41% over).
      const auto decoded = media::testing::decode_file(path.string());
      ASSERT_EQ(decoded.channels, 2);
      ASSERT_GE(decoded.samples[0].size(), kFrames);
      for (std::size_t i = 0; i < kFrames; ++i) {
        const float mean = (decoded.samples[0][i] + decoded.samples[1][i]) / 2;
        ASSERT_NEAR(heard->samples[i], mean, 1e-6) << "sample " << i;
      }
      // With equal frequencies both halves add up, 0.485 + 0.485 = 0.97, and the same check just
      // runs twice. With different ones the expected levels are 0.4 and 0.15, so the tolerances
      // are 0.04 and 0.015.
      for (const double hz : {c.left_hz, c.right_hz}) {
        const double expected = (c.left_hz == hz ? c.left_level : 0.0F) / 2 +
                                (c.right_hz == hz ? c.right_level : 0.0F) / 2;
        EXPECT_NEAR(media::testing::tone_amplitude(heard->samples, 4800, 48000, hz),
                    media::testing::tone_amplitude(live, 4800, 48000, hz), 0.1 * expected);
      }
    } else {
      for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_NEAR(heard->samples[i], live[i], 1e-6) << "sample " << i;
      }
    }

    // The recognizer's 16-bit samples keep the tone's level, short of the rails.
    const auto speech = read_speech_file(path.string());
    ASSERT_TRUE(speech) << speech.error();
    const auto [low, high] = std::minmax_element(speech->begin(), speech->end());
    // Negating as a double matters: 32768 does not fit in 16 bits. A sample on either rail, 32767
    // or -32768, gives a peak that fails the strict comparison below.
    const double peak = std::max(-static_cast<double>(*low), static_cast<double>(*high)) / 32768.0;
    EXPECT_LT(peak, 32767.0 / 32768.0);
    // Lossy coding can move individual peaks, so the tight bound of 2% over the mean level applies
    // to the WAV cases alone.
    if (!c.aac) {
      EXPECT_LT(peak, 1.02 * (c.left_level + c.right_level) / 2);
    }
  }
}

// Everything written on standard error while `run` runs.
template <class Run>
std::string standard_error_of(const fs::path& capture, Run&& run) {
  // Text buffered earlier must leave before the descriptor is switched, or it would land in the
  // capture. Switching the descriptor itself also catches C libraries that write to stderr
  // directly.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  run();
  // Flushed again while the descriptor still points at the capture file, otherwise buffered output
  // would escape to the restored stream.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(capture);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SpeechAudioTest, ADamagedFileIsReadWithoutFfmpegWritingOnStandardError) {
  const fs::path path = dir_ / "damaged.m4a";
  write_aac(path, stereo_pcm(0.5F, 440, 0.5F, 440));
  // Garbage over the middle of the audio data, where the packets lie.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(fs::file_size(path));
  // A fixed seed gives the same garbage sequence on each run.
  std::mt19937 random(3);
  file.seekp(size / 3);
  for (std::streamoff i = 0; i < size / 3; ++i) file.put(static_cast<char>(random()));
  // Closing pushes buffered garbage to the file before the readers open it.
  file.close();

  // Both results are ignored because random damage may or may not leave something decodable; what
  // counts is that neither the speech reader nor the media reader prints.
  const std::string said = standard_error_of(dir_ / "stderr.txt", [&] {
    (void)read_speech_file(path.string());
    std::atomic<bool> cancelled{false};
    (void)media::read_audio_file(path.string(), cancelled, [](const media::PcmBuffer&) {});
  });
  EXPECT_EQ(said, "");
}

TEST_F(SpeechAudioTest, APacketTheDecoderRefusesIsSkippedAndTheAudioAfterItIsHeardInPlace) {
  struct Case {
    const char* name;
    bool every_packet;  // otherwise the one in the middle
  };
  const Case kCases[] = {
      {"one damaged packet in the middle", false},
      {"nothing decodable", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.name) + ".m4a");
    write_aac(path, stereo_pcm(0.5F, 440, 0.5F, 440));
    ASSERT_GT(media::testing::damage_audio_packets(path, c.every_packet), 10U);

    auto reader = AudioFileReader::open(path.string());
    ASSERT_TRUE(reader) << reader.error();
    std::vector<float> heard;
    std::string failure;
    // An error and an empty block both end the loop, but only the error fills `failure`. Blocks
    // are copied out because the next call invalidates the span.
    for (;;) {
      const auto block = (*reader)->next();
      if (!block) {
        failure = block.error();
        break;
      }
      if (block->empty()) break;
      heard.insert(heard.end(), block->begin(), block->end());
    }
    EXPECT_GE((*reader)->skipped_packets(), 1U);
    const auto whole = read_speech_file(path.string());
    if (c.every_packet) {
      EXPECT_TRUE(failure.starts_with("Cannot decode the audio")) << failure;
      ASSERT_FALSE(whole);
      EXPECT_TRUE(whole.error().starts_with("Cannot decode the audio")) << whole.error();
      continue;
    }
    ASSERT_EQ(failure, "");
    // The file keeps its length, and the tone after the damage is where it was.
    ASSERT_EQ(heard.size(), kFrames);
    // One window lies before the damage and two after it, starting at frames 4,800, 72,000 and
    // 86,400. Each spans 4,800 frames, exactly 44 periods of 440 Hz, and the mean of two equal 0.5
    // tones is again 0.5.
    for (const std::size_t from : {std::size_t{4800}, kFrames * 3 / 4, kFrames - 9600}) {
      EXPECT_NEAR(media::testing::tone_amplitude(heard, from, 4800, 440), 0.5, 0.05)
          << "at " << from;
    }
    ASSERT_TRUE(whole) << whole.error();
    // 96,000 / 3 = 32,000 exactly: the skipped packet's silence and the resampler's flushed tail
    // must both be counted in.
    EXPECT_EQ(whole->size(), kFrames / 3);
  }
}

}  // namespace
}  // namespace pellix::platform::speech
