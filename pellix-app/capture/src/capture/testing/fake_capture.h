#pragma once

// The one fake of the capture device contract, for tests that cannot have a sound server's
// timing under their control: devices that the test feeds, kills or reconfigures at will, made by
// a factory whose microphone list the test scripts. Started devices can be fed a tone in real time
// on the host clock.

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <vector>

#include "capture/capture_device.h"

namespace pellix::app::testing {

inline std::uint64_t fake_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

class FakeDevice final : public CaptureDevice {
 public:
  FakeDevice(AudioSource source, std::string uid, std::string name, std::uint32_t rate)
      : source_(source), uid_(std::move(uid)), name_(std::move(name)), rate_(rate) {}

  AudioSource source() const override { return source_; }
  std::string device_uid() const override { return uid_; }
  std::string device_name() const override { return name_; }
  std::uint32_t sample_rate() const override { return rate_; }
  bool is_alive() const override { return alive; }
  bool has_overflowed() const override { return overflow; }
  bool configuration_changed() override { return changed || !alive; }
  CaptureResult<void> start() override {
    std::lock_guard lock(mutex_);
    if (start_error) return std::unexpected(*start_error);
    started_ = true;
    fed_until_ = fake_now_ns() + first_audio_delay_ns;
    phase_ = first_phase_frames;
    silent_until_ = fed_until_ + first_silence_ns;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  void discard_buffered() override {
    std::lock_guard lock(mutex_);
    packets_.clear();
    overflow = false;
  }
  CaptureResult<std::optional<CapturedPCM>> next_packet() override {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return std::optional<CapturedPCM>();
    CapturedPCM packet = std::move(packets_.front());
    packets_.pop_front();
    return std::optional<CapturedPCM>(std::move(packet));
  }

  void push(CapturedPCM packet) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
  }
  // Adds the tone's frames from where the last feed ended up to now, in one packet of at most
  // `most_ns` (a device that hands a backlog over in bursts).
  void feed_tone(double frequency, float amplitude,
                 std::uint64_t most_ns = std::numeric_limits<std::uint64_t>::max()) {
    std::lock_guard lock(mutex_);
    if (!started_ || stopped_ || !alive) return;
    const std::uint64_t now = fake_now_ns();
    if (now <= fed_until_) return;
    const std::uint64_t frames = std::min(now - fed_until_, most_ns) * rate_ / 1'000'000'000ULL;
    if (frames == 0) return;
    const int channels = source_ == AudioSource::microphone ? 1 : 2;
    CapturedPCM packet{fed_until_, std::vector<std::uint8_t>(frames * channels * 4)};
    for (std::uint64_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>((phase_ + i) % rate_) / rate_;
      const bool quiet = muted || fed_until_ + i * 1'000'000'000ULL / rate_ < silent_until_;
      const auto x =
          quiet ? 0.0F
                : static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
      for (int c = 0; c < channels; ++c) std::memcpy(&packet.bytes[(i * channels + c) * 4], &x, 4);
    }
    phase_ += frames;
    fed_until_ += frames * 1'000'000'000ULL / rate_;
    packets_.push_back(std::move(packet));
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // How far behind the present the audio handed over so far ends: a backlog still in the
  // device, not yet given to whoever reads it.
  std::uint64_t behind_ns() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = fake_now_ns();
    return now > fed_until_ ? now - fed_until_ : 0;
  }
  // The packets not yet taken.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

  // A sound server's stream has its first audio this long after its start (set before it).
  std::uint64_t first_audio_delay_ns = 0;
  // Its first audio is this long of zeros, as a new stream on a sound server may begin.
  std::uint64_t first_silence_ns = 0;
  // Where the tone is at the device's first frame, in frames.
  std::uint64_t first_phase_frames = 0;
  // Its output plays nothing: the tone's frames are zeros.
  std::atomic<bool> muted{false};
  std::atomic<bool> alive{true};
  std::atomic<bool> changed{false};
  std::atomic<bool> overflow{false};
  std::optional<CaptureError> start_error;

 private:
  const AudioSource source_;
  const std::string uid_;
  const std::string name_;
  const std::uint32_t rate_;
  mutable std::mutex mutex_;
  std::deque<CapturedPCM> packets_;
  bool started_ = false;
  bool stopped_ = false;
  std::uint64_t fed_until_ = 0;
  std::uint64_t silent_until_ = 0;
  std::uint64_t phase_ = 0;
};

class FakeFactory final : public CaptureFactory {
 public:
  CaptureResult<std::vector<MicrophoneDevice>> microphones() override {
    std::lock_guard lock(mutex_);
    return microphones_;
  }
  CaptureResult<void> request_microphone_access() override { return {}; }
  CaptureResult<std::shared_ptr<CaptureDevice>> make_microphone(
      const MicrophoneDevice& device) override {
    return make(AudioSource::microphone, device.id, device.name);
  }
  CaptureResult<std::shared_ptr<CaptureDevice>> make_system_audio() override {
    return make(AudioSource::system_audio, "speakers.monitor", "System audio");
  }
  std::uint64_t host_time_ns() const override { return fake_now_ns(); }

  // As a sound server does, a change of the list is announced to the watch.
  void set_microphones(std::vector<MicrophoneDevice> devices) {
    {
      std::lock_guard lock(mutex_);
      microphones_ = std::move(devices);
    }
    std::lock_guard watching(watch_mutex_);
    if (watch_) watch_();
  }
  void watch_devices(std::function<void()> changed) override {
    std::lock_guard watching(watch_mutex_);
    watch_ = std::move(changed);
  }
  // Every device made so far, in the order made.
  std::vector<std::shared_ptr<FakeDevice>> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  // The newest live device of a source, or none.
  std::shared_ptr<FakeDevice> live(AudioSource source) const {
    std::lock_guard lock(mutex_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->source() == source && (*it)->started() && !(*it)->stopped()) return *it;
    }
    return nullptr;
  }
  // Feeds every live device: the microphone one tone, system audio another.
  void feed(double microphone_hz, double system_hz,
            std::uint64_t most_ns = std::numeric_limits<std::uint64_t>::max()) {
    for (const auto& device : made()) {
      device->feed_tone(device->source() == AudioSource::microphone ? microphone_hz : system_hz,
                        0.5F, most_ns);
    }
  }
  // The next device made refuses to start with this error.
  void fail_next_start(CaptureError error) {
    std::lock_guard lock(mutex_);
    next_start_error_ = std::move(error);
  }
  std::uint32_t rate = 48000;
  // The first audio delay, leading zeros and tone phase of each device made from now on.
  std::uint64_t first_audio_delay_ns = 0;
  std::uint64_t first_silence_ns = 0;
  std::uint64_t first_phase_frames = 0;

 private:
  CaptureResult<std::shared_ptr<CaptureDevice>> make(AudioSource source, std::string uid,
                                                     std::string name) {
    auto device = std::make_shared<FakeDevice>(source, std::move(uid), std::move(name), rate);
    std::lock_guard lock(mutex_);
    device->start_error = std::exchange(next_start_error_, std::nullopt);
    device->first_audio_delay_ns = first_audio_delay_ns;
    device->first_phase_frames = first_phase_frames;
    device->first_silence_ns = first_silence_ns;
    made_.push_back(device);
    return std::shared_ptr<CaptureDevice>(device);
  }
  mutable std::mutex mutex_;
  // Held across a call of the watch, so that no call comes after the one that stops it returns.
  std::mutex watch_mutex_;
  std::function<void()> watch_;
  std::vector<MicrophoneDevice> microphones_;
  std::vector<std::shared_ptr<FakeDevice>> made_;
  std::optional<CaptureError> next_start_error_;
};

}  // namespace pellix::app::testing
