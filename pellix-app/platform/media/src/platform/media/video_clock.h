#pragma once

#include <atomic>
#include <cstdint>

namespace pellix::platform::media {

// The host clock that frame slots are measured on, in nanoseconds. The frame source reads the
// origin from the same clock.
class VideoClock {
 public:
  virtual ~VideoClock() = default;
  virtual std::uint64_t now_ns() const = 0;
};

// CLOCK_MONOTONIC, the clock of the capture side's timestamps.
class MonotonicVideoClock final : public VideoClock {
 public:
  std::uint64_t now_ns() const override;
};

// A clock that only moves when told to: drives frame slots deterministically.
class ManualVideoClock final : public VideoClock {
 public:
  explicit ManualVideoClock(std::uint64_t start_ns = 0) : now_(start_ns) {}
  std::uint64_t now_ns() const override { return now_.load(std::memory_order_acquire); }
  void set(std::uint64_t now_ns) { now_.store(now_ns, std::memory_order_release); }
  void advance(std::uint64_t delta_ns) { now_.fetch_add(delta_ns, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace pellix::platform::media
