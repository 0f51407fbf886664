#pragma once

// The cancellation token of one screen request (a screenshot, a video start, a current-screen
// analysis). Every request makes a new one and hands it to the coordinators, which stop their
// work at their next check once it is invalidated; a token is never reset.

#include <atomic>

namespace pellix::platform::screen {

class ScreenRequestControl {
 public:
  void invalidate() { invalidated_.store(true, std::memory_order_release); }
  bool invalidated() const { return invalidated_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> invalidated_{false};
};

}  // namespace pellix::platform::screen
