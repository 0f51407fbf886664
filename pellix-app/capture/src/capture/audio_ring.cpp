/*
 * Passes audio packets between two threads through a fixed set of slots, with two ever-growing
 * counters instead of a lock. The writer fills the slot after the last published one and then
 * raises written_; the reader copies the oldest slot out and then raises read_. Each side stores
 * its own counter and sees the other's progress through an acquire load paired with a release
 * store, so the two never touch one slot's contents at once.
 */
#include "capture/audio_ring.h"

#include <cstring>

namespace pellix::app {

AudioRing::AudioRing(std::size_t capacity, std::size_t planes, std::size_t count)
    : capacity_(capacity), planes_(planes) {
  slots_.resize(count);
  for (Slot& slot : slots_) {
    slot.memory = std::make_unique<std::uint8_t[]>(capacity);
    slot.sizes = std::make_unique<std::uint32_t[]>(planes);
    slot.channels = std::make_unique<std::uint32_t[]>(planes);
  }
}

void AudioRing::write(std::span<const AudioBufferRef> buffers, std::uint64_t host_time) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // Pairs with the release store in read(): once a slot counts as free here, the reader's copy out
  // of it has finished.
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  // The empty check also keeps the modulo below from dividing by zero.
  if (slots_.empty() || written - read >= slots_.size()) {
    overflow.store(true, std::memory_order_release);
    return;
  }
  if (buffers.size() > planes_ || host_time == 0) {
    overflow.store(true, std::memory_order_release);
    return;
  }
  Slot& slot = slots_[written % slots_.size()];
  std::size_t offset = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const AudioBufferRef& buffer = buffers[i];
    if (offset + buffer.byte_size > capacity_) {
      // Nothing partial is ever published: the slot stays free for the next callback.
      overflow.store(true, std::memory_order_release);
      return;
    }
    if (buffer.data != nullptr) {
      std::memcpy(slot.memory.get() + offset, buffer.data, buffer.byte_size);
    } else {
      std::memset(slot.memory.get() + offset, 0, buffer.byte_size);
    }
    slot.sizes[i] = buffer.byte_size;
    slot.channels[i] = buffer.channels;
    offset += buffer.byte_size;
  }
  // The sizes stored above stay unseen, because written_ has not moved.
  if (buffers.empty() || offset == 0) return;
  slot.host_time = host_time;
  slot.byte_count = offset;
  slot.plane_count = buffers.size();
  written_.store(written + 1, std::memory_order_release);
}

std::size_t AudioRing::room() const {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_.load(std::memory_order_acquire);
  return slots_.size() - static_cast<std::size_t>(written - read);
}

std::optional<RawAudioPacket> AudioRing::read() {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  if (read >= written) return std::nullopt;
  const Slot& slot = slots_[read % slots_.size()];
  RawAudioPacket packet;
  packet.host_time = slot.host_time;
  packet.sizes.assign(slot.sizes.get(), slot.sizes.get() + slot.plane_count);
  packet.channel_counts.assign(slot.channels.get(), slot.channels.get() + slot.plane_count);
  packet.bytes.assign(slot.memory.get(), slot.memory.get() + slot.byte_count);
  // Must follow the copies: stored earlier, it would let the writer refill the slot while it is
  // still being read.
  read_.store(read + 1, std::memory_order_release);
  return packet;
}

}  // namespace pellix::app
