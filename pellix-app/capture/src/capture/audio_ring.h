#pragma once

// Carries captured audio from the real-time audio callback to an ordinary thread. One writer (the
// callback) and one reader; no locks, and the write side neither allocates nor calls into the
// system: every slot's memory exists from construction on. The ring keeps the device's native
// audio as it came, buffer by buffer ("planes"); converting it is the reader's work.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pellix::app {

// One buffer of a callback: `data` may be null, which stands for `byte_size` bytes of silence.
struct AudioBufferRef {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  const void* data = nullptr;
};

// The reader's copy of one packet.
struct RawAudioPacket {
  std::uint64_t host_time = 0;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> channel_counts;
  std::vector<std::uint8_t> bytes;  // the planes back to back
};

class AudioRing {
 public:
  // `count` slots of `capacity` bytes, each with room for `planes` buffers.
  AudioRing(std::size_t capacity, std::size_t planes, std::size_t count);

  // The producer's side, real-time safe. Drops the whole callback and sets overflow when the
  // ring is full, the callback has too many buffers, the host time is 0, or the buffers do not
  // fit one slot; an empty callback publishes nothing and is no overflow.
  void write(std::span<const AudioBufferRef> buffers, std::uint64_t host_time);
  // The producer's side: how many packets could be published now. Only the reader frees slots,
  // so the writer may count on that many.
  std::size_t room() const;

  // The consumer's side: the oldest packet, or none.
  std::optional<RawAudioPacket> read();

  // Shared flags: overflow is set by the writer and cleared by the reader's discard;
  // configuration_changed is set by device listeners and cleared by the configuration check.
  std::atomic<bool> overflow{false};
  std::atomic<bool> configuration_changed{false};

  std::size_t capacity() const { return capacity_; }
  std::size_t planes() const { return planes_; }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> memory;
    std::uint64_t host_time = 0;
    std::size_t byte_count = 0;
    std::size_t plane_count = 0;
    std::unique_ptr<std::uint32_t[]> sizes;
    std::unique_ptr<std::uint32_t[]> channels;
  };

  std::vector<Slot> slots_;
  std::size_t capacity_;
  std::size_t planes_;
  // Packets published (only the writer stores) and consumed (only the reader stores). Their
  // difference stays between 0 and the slot count; packet k lives in slot k mod count.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
};

}  // namespace pellix::app
