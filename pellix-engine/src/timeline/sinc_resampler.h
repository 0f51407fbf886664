#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Band-limited sample-rate conversion for live audio: fixed blocks of 256 input frames per
// channel in, a varying number of converted frames out, with a ratio that may drift around its
// nominal value so that a source can be kept on the recording clock without dropping or
// inserting samples.
//
// Each converted frame is a 128-tap windowed-sinc interpolation (cutoff 0.95 of the lower of the
// two Nyquist frequencies, squared Blackman-Harris window). The filter is tabulated at 128
// fractional phases; a frame between two phases interpolates their taps linearly.
//
// Timing: the converter behaves as if one block of silence had preceded its first input, so the
// first latency_frames() converted frames carry only that silence, and converted frame
// latency_frames() + k lines up with input frame k / ratio. A frame is emitted once the input
// reaches 64 frames past it, so the converted output trails the input by delay() frames.
namespace pellix::timeline {

inline constexpr std::size_t kBlockFrames = 256;
inline constexpr std::size_t kSincLength = 128;
inline constexpr std::size_t kSincOversampling = 128;
inline constexpr double kSincCutoff = 0.95;
// The ratio may move this factor away from its nominal value, in either direction.
inline constexpr double kMaxRatioDrift = 1.002;
inline constexpr std::size_t kMaxResamplerChannels = 8;

inline constexpr std::string_view kResamplerSetupText =
    "Resampler needs a ratio from 1/256 to 256 and 1 to 8 channels";
inline constexpr std::string_view kResamplerRatioText =
    "Resampler ratio is outside the allowed range";
inline constexpr std::string_view kResamplerBlockText =
    "Resampler input must be 256 frames for every channel";

class SincResampler {
 public:
  // `ratio` is output frames per input frame (48000 / 44100 for 44.1 kHz to 48 kHz).
  static std::expected<SincResampler, std::string> create(double ratio, std::size_t channels);

  // Moves the ratio towards `target`: the change is spread evenly over the next block.
  std::expected<void, std::string> set_ratio(double target);

  // Converts one block: `input` holds one pointer per channel to kBlockFrames samples. The
  // converted frames are appended to `output` (one vector per channel); returns their count.
  std::expected<std::size_t, std::string> process(std::span<const float* const> input,
                                                  std::span<std::vector<float>> output);

  std::size_t channels() const { return channels_; }
  double nominal_ratio() const { return nominal_; }
  double ratio() const { return ratio_; }
  double target_ratio() const { return target_; }
  // Converted frames that stand for the silence before the first input: the nearest integer to
  // kBlockFrames × nominal ratio.
  std::uint64_t latency_frames() const { return latency_; }
  // How far the emitted output trails the input, in converted frames.
  double delay() const { return static_cast<double>(kSincLength) * ratio_ * 0.5; }
  // Most frames one block can produce; what a caller reserves per block.
  std::size_t max_frames_per_block() const;

 private:
  SincResampler(double ratio, std::size_t channels);

  double nominal_;
  double ratio_;
  double target_;
  std::size_t channels_;
  std::uint64_t latency_;
  // Position of the next converted frame, in input frames from the start of the window.
  double position_;
  // Per fractional phase, its kSincLength taps followed by their step to the next phase.
  std::vector<float> table_;
  std::vector<float> window_;  // channels_ × kWindow samples, channel after channel
};

}  // namespace pellix::timeline
