#include "capture/shared_audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

#include "capture/serial_queue.h"

namespace pellix::app {
namespace {

// What one subscription holds for a coordinator that does not read: its pump runs on the GUI
// thread, which a busy machine (a compile, a video call, painting under load) holds up for
// seconds; ten seconds of audio are kept (under 4 MB of stereo at 48 kHz), counted in audio
// rather than packets, whose size the sound server chooses (10 ms here, so a count would
// bound the slack to a second or so). Beyond that the audio waits in the device (below).
constexpr std::uint64_t kSubscriptionSeconds = 10;
// Asks that found nothing, over at least half a second, which tell a subscriber that reads on
// from one held up: the pump asks once every 20 ms, so this is half a second of a reader held
// back by a full neighbour, which its recording's clock waits for. Subscribers held up together
// (one GUI thread) resume together, and the one that was fuller takes its first second of audio
// in one pass of its pump's catch-up, long before the other has asked for half a second. The
// time counts too: a pump catching up after a hold asks many times in one pass, before the
// neighbour's pump on the same thread has had its turn.
constexpr std::uint64_t kStarvedAsks = 25;
constexpr auto kStarvedFor = std::chrono::milliseconds(500);
constexpr std::size_t kPacketsPerTick = 256;

// The input's audio as its subscribers keep it.
struct SubscriberFormat {
  std::uint64_t rate = 48000;
  std::size_t frame_bytes = 4;
  std::size_t limit = 0;          // the most bytes a subscription holds
  std::size_t packet_bytes = 0;   // the most bytes one packet grows to: 100 ms
};
constexpr auto kTick = std::chrono::milliseconds(10);

struct Snapshot {
  std::string uid;
  std::string name;
  std::uint32_t sample_rate = 48000;
  bool alive = false;
  bool overflowed = false;
  bool changed = false;
};

}  // namespace

class SharedAudioSubscription;

// Everything below `queue_` is touched only on the queue.
class SharedAudioInput : public std::enable_shared_from_this<SharedAudioInput> {
 public:
  SharedAudioInput(AudioSource source, AudioCaptureHub::Make make)
      : source_(source), make_(std::move(make)) {}
  ~SharedAudioInput() {
    queue_.cancel_timer();
    if (device_) device_->stop();
  }

  AudioSource source() const { return source_; }
  SerialQueue& queue() { return queue_; }

  // A device that lost audio keeps saying so until it is closed, and every recording on it would
  // stop at once: new subscriptions get a fresh device instead.
  bool usable() {
    return !retired_ && (!device_ || (device_->is_alive() && !device_->configuration_changed() &&
                                      !device_->has_overflowed()));
  }
  CaptureResult<void> attach(std::uint64_t id, std::shared_ptr<SharedAudioSubscription> subscriber);
  void detach(std::uint64_t id);
  void drain();
  // Hands `pending_` to every subscriber, or keeps it (false) while one cannot take it and none
  // of the others is starved by the wait.
  bool offer(const SubscriberFormat& format);
  Snapshot snapshot() {
    if (!device_) return {};
    return {device_->device_uid(), device_->device_name(), device_->sample_rate(),
            device_->is_alive(),   device_->has_overflowed(), device_->configuration_changed()};
  }

 private:
  const AudioSource source_;
  const AudioCaptureHub::Make make_;
  std::shared_ptr<CaptureDevice> device_;
  std::map<std::uint64_t, std::shared_ptr<SharedAudioSubscription>> subscribers_;
  // The packet taken from the device that not every subscriber could take yet; the device holds
  // the audio after it meanwhile.
  std::optional<CapturedPCM> pending_;
  bool holding_ = false;
  bool timer_ = false;
  bool retired_ = false;
  SerialQueue queue_;  // last: its thread stops first on destruction
};

class SharedAudioSubscription final : public CaptureDevice {
 public:
  SharedAudioSubscription(std::shared_ptr<SharedAudioInput> input, std::uint64_t id)
      : input_(std::move(input)), id_(id) {}

  AudioSource source() const override { return input_->source(); }
  std::string device_uid() const override {
    std::lock_guard lock(mutex_);
    return metadata_.uid;
  }
  std::string device_name() const override {
    std::lock_guard lock(mutex_);
    return metadata_.name;
  }
  std::uint32_t sample_rate() const override {
    std::lock_guard lock(mutex_);
    return metadata_.sample_rate;
  }
  bool is_alive() const override { return snapshot().alive; }
  bool configuration_changed() override { return snapshot().changed; }
  bool has_overflowed() const override {
    {
      std::lock_guard lock(mutex_);
      if (overflow_) return true;
    }
    return snapshot().overflowed;
  }
  CaptureResult<void> start() override {
    CaptureResult<void> attached;
    input_->queue().sync([&] { attached = input_->attach(id_, self_.lock()); });
    if (!attached) return attached;
    const Snapshot taken = snapshot();
    std::lock_guard lock(mutex_);
    metadata_ = taken;
    started_ = true;
    return {};
  }
  void stop() override {
    bool was_started = false;
    {
      std::lock_guard lock(mutex_);
      was_started = std::exchange(started_, false);
    }
    if (was_started) input_->queue().sync([&] { input_->detach(id_); });
  }
  void discard_buffered() override {
    std::lock_guard lock(mutex_);
    packets_.clear();
    buffered_ = 0;
    overflow_ = false;
  }
  CaptureResult<std::optional<CapturedPCM>> next_packet() override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    if (packets_.empty()) {
      if (dry_asks_++ == marked_asks_) first_dry_ask_ = std::chrono::steady_clock::now();
      return std::optional<CapturedPCM>();
    }
    CapturedPCM packet = std::move(packets_.front());
    packets_.pop_front();
    buffered_ -= packet.bytes.size();
    return std::optional<CapturedPCM>(std::move(packet));
  }

  // On the input's queue.
  // One that lost audio already is waited for no longer: its recording ends on that loss.
  bool has_room(const CapturedPCM& packet, const SubscriberFormat& format) const {
    std::lock_guard lock(mutex_);
    return overflow_ || fits(packet, format);
  }
  // Starts counting the asks that find nothing.
  void mark() {
    std::lock_guard lock(mutex_);
    marked_asks_ = dry_asks_;
  }
  bool starved() const {
    std::lock_guard lock(mutex_);
    return dry_asks_ >= marked_asks_ + kStarvedAsks &&
           std::chrono::steady_clock::now() - first_dry_ask_ >= kStarvedFor;
  }
  void deliver(const CapturedPCM& packet, const SubscriberFormat& format) {
    std::lock_guard lock(mutex_);
    // After a loss nothing more is taken until the coordinator discards: its recording ends with
    // the audio up to the loss, not with a later stretch behind a hole.
    if (overflow_ || !fits(packet, format)) {
      overflow_ = true;
      return;
    }
    buffered_ += packet.bytes.size();
    // Audio that continues the last packet waiting joins it, up to 100 ms: a sound server that
    // hands over fragments of a few milliseconds would otherwise leave a coordinator that was
    // held up more packets than it takes in one pass, and the engine a chunk for each.
    if (!packets_.empty()) {
      CapturedPCM& last = packets_.back();
      const std::uint64_t frames = last.bytes.size() / format.frame_bytes;
      const std::uint64_t follows = last.host_ns + frames * 1'000'000'000ULL / format.rate;
      const std::uint64_t frame_ns = 1'000'000'000ULL / format.rate + 1;
      const bool continues = packet.host_ns + frame_ns > follows && packet.host_ns < follows + frame_ns;
      if (continues && last.bytes.size() % format.frame_bytes == 0 &&
          last.bytes.size() + packet.bytes.size() <= format.packet_bytes) {
        last.bytes.insert(last.bytes.end(), packet.bytes.begin(), packet.bytes.end());
        return;
      }
    }
    packets_.push_back(packet);
  }
  void fail(const CaptureFailure& failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  std::weak_ptr<SharedAudioSubscription> self_;

 private:
  // Under mutex_. An empty list always takes a packet, so that one larger than the limit is not
  // lost.
  bool fits(const CapturedPCM& packet, const SubscriberFormat& format) const {
    return packets_.empty() || buffered_ + packet.bytes.size() <= format.limit;
  }
  Snapshot snapshot() const {
    Snapshot taken;
    input_->queue().sync([&] { taken = input_->snapshot(); });
    return taken;
  }

  const std::shared_ptr<SharedAudioInput> input_;
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<CapturedPCM> packets_;
  std::size_t buffered_ = 0;  // the bytes of packets_
  bool overflow_ = false;
  std::uint64_t dry_asks_ = 0;
  std::uint64_t marked_asks_ = 0;
  // When the first ask since the mark found nothing.
  std::chrono::steady_clock::time_point first_dry_ask_;
  std::optional<CaptureFailure> failure_;
  bool started_ = false;
  Snapshot metadata_;
};

CaptureResult<void> SharedAudioInput::attach(std::uint64_t id,
                                             std::shared_ptr<SharedAudioSubscription> subscriber) {
  if (subscribers_.contains(id)) return {};
  if (!device_) {
    auto made = make_();
    if (!made) return std::unexpected(made.error());
    if (auto started = (*made)->start(); !started) {
      (*made)->stop();
      return started;
    }
    device_ = std::move(*made);
  }
  if (holding_) subscriber->mark();
  subscribers_[id] = std::move(subscriber);
  if (!timer_) {
    timer_ = true;
    std::weak_ptr<SharedAudioInput> weak = weak_from_this();
    queue_.start_timer(kTick, [weak] {
      // A released input is not kept alive by its own timer.
      if (auto input = weak.lock()) input->drain();
    });
  }
  return {};
}

void SharedAudioInput::drain() {
  if (!device_) return;
  SubscriberFormat format;
  format.rate = std::max<std::uint32_t>(device_->sample_rate(), 1);
  format.frame_bytes = (source_ == AudioSource::microphone ? 1 : 2) * 4;
  format.limit = kSubscriptionSeconds * format.rate * format.frame_bytes;
  format.packet_bytes = (format.rate / 10) * format.frame_bytes;
  for (std::size_t i = 0; i < kPacketsPerTick; ++i) {
    if (!pending_) {
      auto next = device_->next_packet();
      if (!next) {
        for (auto& [id, subscriber] : subscribers_) subscriber->fail(next.error());
        return;
      }
      if (!*next) return;
      pending_ = std::move(**next);
    }
    if (!offer(format)) return;
  }
}

// A subscriber that is full leaves the audio in the device, whose own buffer (the sound
// server's stream) holds seconds more, rather than losing it: on one held-up GUI thread every
// recording is held up alike, and all of them get everything once it runs again. The wait
// ends as soon as another subscriber reads on and runs dry, so that one consumer that does not
// read never stalls the others: it alone overflows, as it would have at once. Held back too
// long, the device itself overflows and every subscriber hears of it.
bool SharedAudioInput::offer(const SubscriberFormat& format) {
  const bool full = std::any_of(subscribers_.begin(), subscribers_.end(), [&](const auto& entry) {
    return !entry.second->has_room(*pending_, format);
  });
  if (full) {
    if (!holding_) {
      holding_ = true;
      for (auto& [id, subscriber] : subscribers_) subscriber->mark();
      return false;
    }
    const bool starving =
        std::any_of(subscribers_.begin(), subscribers_.end(), [&](const auto& entry) {
          return entry.second->has_room(*pending_, format) && entry.second->starved();
        });
    if (!starving) return false;
  }
  holding_ = false;
  for (auto& [id, subscriber] : subscribers_) subscriber->deliver(*pending_, format);
  pending_.reset();
  return true;
}

void SharedAudioInput::detach(std::uint64_t id) {
  // What was captured up to now reaches every subscriber, the leaving one too, as far as it
  // takes it; what it did not take the others get still.
  drain();
  subscribers_.erase(id);
  if (!subscribers_.empty()) {
    drain();
    return;
  }
  retired_ = true;
  pending_.reset();
  queue_.cancel_timer();
  timer_ = false;
  if (device_) device_->stop();
  device_.reset();
}

std::shared_ptr<AudioCaptureHub> AudioCaptureHub::shared() {
  static std::shared_ptr<AudioCaptureHub> hub = std::make_shared<AudioCaptureHub>();
  return hub;
}

std::shared_ptr<CaptureDevice> AudioCaptureHub::subscription(const std::string& key,
                                                             AudioSource source, Make make) {
  static std::atomic<std::uint64_t> next_id{1};
  std::shared_ptr<SharedAudioInput> input;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      bool usable = false;
      found->second->queue().sync([&] { usable = found->second->usable(); });
      if (usable) input = found->second;
    }
    if (!input) {
      input = std::make_shared<SharedAudioInput>(source, std::move(make));
      entries_[key] = input;
    }
  }
  auto subscription = std::make_shared<SharedAudioSubscription>(input, next_id++);
  subscription->self_ = subscription;
  return subscription;
}

CaptureResult<std::shared_ptr<CaptureDevice>> SharedCaptureFactory::make_microphone(
    const MicrophoneDevice& device) {
  std::shared_ptr<CaptureFactory> base = base_;
  return hub_->subscription("microphone:" + device.id, AudioSource::microphone,
                            [base, device] { return base->make_microphone(device); });
}

CaptureResult<std::shared_ptr<CaptureDevice>> SharedCaptureFactory::make_system_audio() {
  std::shared_ptr<CaptureFactory> base = base_;
  return hub_->subscription("system", AudioSource::system_audio,
                            [base] { return base->make_system_audio(); });
}

}  // namespace pellix::app
