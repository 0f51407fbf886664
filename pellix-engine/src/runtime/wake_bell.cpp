#include "runtime/wake_bell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace pellix::runtime {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the count's own word");

std::uint32_t* wake_bell_word(const std::atomic<std::uint32_t>& count) {
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&count));
}

}  // namespace

void WakeBell::ring() {
  count_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, wake_bell_word(count_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeBell::wait_until(std::uint32_t seen,
                          std::chrono::steady_clock::time_point deadline) const {
  // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET's absolute deadline is read on.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  const std::int64_t ns = since_epoch.count() < 0 ? 0 : since_epoch.count();
  const timespec until{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                       .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  while (count_.load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Returns at once when the count has already moved (EAGAIN); a signal (EINTR) or a wake-up
    // meant for an older count just loops.
    const long rc = syscall(SYS_futex, wake_bell_word(count_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                            &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) return count_.load(std::memory_order_acquire) != seen;
  }
  return true;
}

}  // namespace pellix::runtime
