#pragma once

// What a test of the C interface does as the UI side: buffers made and given back, and futures
// polled to their end from the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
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

// Polls a call's future until ready, completes it into `status` and frees it; a buffer result
// comes back through `text`. False when the future did not become ready.
inline bool finish_future(std::uint64_t future, bool buffer, EngineCallStatus* status,
                          std::string* text) {
  Drive drive;
  if (!drive.until_ready(future)) return false;
  if (buffer) {
    const EngineBuffer out = engine_future_complete_buffer(future, status);
    if (out.data != nullptr) text->assign(reinterpret_cast<const char*>(out.data), out.len);
    drop(out);
    engine_future_free_buffer(future);
  } else {
    engine_future_complete_void(future, status);
    engine_future_free_void(future);
  }
  return true;
}

}  // namespace pellix::ffi::testing
