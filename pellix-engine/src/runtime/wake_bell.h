#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pellix::runtime {

// Wakes every thread blocked on it with one system call, and parks them without a lock or an
// allocation: the blocked threads wait on the bell's count itself. A waiter reads the count, then
// checks its own condition, then waits for the count to move; whoever makes the condition true
// rings afterwards. The count is read before the condition, so a ring between the two is never
// slept through.
class WakeBell {
 public:
  // The count to wait on; read before looking at the condition.
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }

  // Wakes every thread waiting on a count older than the new one.
  void ring();

  // Blocks while the count is still `seen`, until `deadline`; true when the bell rang (possibly
  // before this call), false on the deadline.
  bool wait_until(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace pellix::runtime
