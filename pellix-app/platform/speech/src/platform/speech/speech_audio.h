#pragma once

// The audio the recognizer hears: any file FFmpeg can read, or the engine's 48 kHz float PCM,
// brought to 16 kHz mono 16-bit samples, the only form the English model was trained on.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace pellix::platform::speech {

inline constexpr double kSpeechRate = 16000.0;
inline constexpr double kEngineRate = 48000.0;

// Reads an audio file's first audio stream block by block as mono float samples at the file's
// own rate: the mean of its channels, the same mix downmix() gives live audio. A packet the
// decoder refuses is skipped and heard as silence of its length, so the audio after it keeps its
// place in time; a file of which nothing decodes still fails.
class AudioFileReader {
 public:
  static std::expected<std::unique_ptr<AudioFileReader>, std::string> open(
      const std::string& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int sample_rate() const;
  // The next block of samples; an empty span at the end of the file. The span stays valid until
  // the next call.
  std::expected<std::span<const float>, std::string> next();
  // How many packets the decoder refused so far.
  std::size_t skipped_packets() const;

 private:
  struct State;
  explicit AudioFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Streaming conversion of mono float samples at `input_rate` to 16 kHz 16-bit samples. The filter
// keeps its state across calls, so blocks of any size join without a seam.
class SpeechResampler {
 public:
  static std::expected<SpeechResampler, std::string> create(double input_rate);
  SpeechResampler(SpeechResampler&& other) noexcept;
  SpeechResampler& operator=(SpeechResampler&& other) noexcept;
  ~SpeechResampler();

  // Appends what the filter can give so far to `out`.
  std::expected<void, std::string> process(std::span<const float> input,
                                           std::vector<std::int16_t>& out);
  // Appends the filter's tail; the stream ends here.
  std::expected<void, std::string> flush(std::vector<std::int16_t>& out);

 private:
  SpeechResampler(soxr* resampler, double ratio) : resampler_(resampler), ratio_(ratio) {}
  soxr* resampler_ = nullptr;
  double ratio_ = 1.0;
};

// Averages the channels of interleaved little-endian float PCM into `out` (replacing it).
void downmix(std::span<const std::uint8_t> pcm, std::uint16_t channels, std::vector<float>& out);

// A whole file at 16 kHz, as the recognizer hears it.
std::expected<std::vector<std::int16_t>, std::string> read_speech_file(const std::string& path);

// Writes 16 kHz mono 16-bit samples as a plain WAV file, the form command-line recognizers read.
std::expected<void, std::string> write_speech_wav(const std::string& path,
                                                  std::span<const std::int16_t> samples);

}  // namespace pellix::platform::speech
