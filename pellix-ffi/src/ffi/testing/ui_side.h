#pragma once

// What a test of the C interface does as the UI side: buffers made and given back, and futures
// polled to their end from the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "ffi/engine_buffers.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {

using Bytes = std::vector<std::uint8_t>;

inline EngineBuffer buffer_of(const Bytes& bytes) {
  return make_buffer(std::span<const std::uint8_t>(bytes));
}
inline void drop(EngineBuffer buffer) {
  EngineCallStatus status{};
  if (buffer.data != nullptr) engine_buffer_free(buffer, &status);
}
inline void drop_status(EngineCallStatus& status) {
  drop(status.error_buf);
  status = EngineCallStatus{};
}

// Polls a future to its end from this thread and completes it.
struct Drive {
  static void continuation(std::uint64_t data, std::int8_t code) {
    auto* self = reinterpret_cast<Drive*>(data);
    std::lock_guard lock(self->mutex);
    self->codes.push_back(code);
    self->changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int8_t> codes;
  std::size_t polls = 0;

  void poll(std::uint64_t future) {
    ++polls;
    engine_future_poll_buffer(future, &continuation, reinterpret_cast<std::uint64_t>(this));
  }

  // Polls until ready; true when it became ready within the time.
  bool until_ready(std::uint64_t future) {
    for (int round = 0; round < 1000; ++round) {
      std::size_t seen;
      {
        std::lock_guard lock(mutex);
        seen = codes.size();
      }
      poll(future);
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return codes.size() > seen; })) {
        return false;
      }
      if (codes.back() == 0) return true;
    }
    return false;
  }
};

}  // namespace pellix::ffi::testing
