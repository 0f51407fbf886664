#pragma once

// A display system for the picker tests that lists what the test says and captures nothing: the
// displays it holds now (a test plugs and unplugs them, from any thread), no windows of other
// applications, and every screenshot or stream refused as unavailable. It counts how often the
// displays were asked for.

#include <mutex>
#include <vector>

#include "platform/screen/screen_backend.h"

namespace pellix::app::testing {

class ListingScreenBackend : public platform::screen::ScreenBackend {
 public:
  explicit ListingScreenBackend(platform::screen::BackendKind kind,
                                std::vector<platform::screen::DisplayInfo> displays = {},
                                bool captures_windows = true)
      : kind_(kind), displays_(std::move(displays)), captures_windows_(captures_windows) {}

  platform::screen::BackendKind kind() const override { return kind_; }
  platform::screen::ScreenResult<std::vector<platform::screen::DisplayInfo>> displays() override {
    std::lock_guard hold(lock_);
    ++asked_;
    return displays_;
  }
  platform::screen::ScreenResult<std::vector<platform::screen::WindowInfo>> windows() override {
    return std::vector<platform::screen::WindowInfo>{};
  }
  std::optional<platform::screen::ScreenImage> window_icon(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::screen::ScreenRect> window_frame(std::uint32_t) override {
    return std::nullopt;
  }
  bool captures_windows() override { return captures_windows_; }
  platform::screen::ScreenResult<platform::screen::ScreenImage> screenshot(
      const platform::screen::NativeScreenTarget&,
      const platform::screen::StreamConfiguration&) override {
    return std::unexpected(platform::screen::kContentUnavailableText);
  }
  platform::screen::ScreenResult<std::unique_ptr<platform::screen::ScreenStream>> start_stream(
      const platform::screen::NativeScreenTarget&, const platform::screen::StreamConfiguration&,
      platform::screen::StreamCallbacks) override {
    return std::unexpected(platform::screen::kContentUnavailableText);
  }

  void plug(std::vector<platform::screen::DisplayInfo> displays) {
    std::lock_guard hold(lock_);
    displays_ = std::move(displays);
  }
  int asked() {
    std::lock_guard hold(lock_);
    return asked_;
  }

 private:
  platform::screen::BackendKind kind_;
  std::mutex lock_;
  std::vector<platform::screen::DisplayInfo> displays_;  // guarded by lock_
  int asked_ = 0;                                        // guarded by lock_
  bool captures_windows_;
};

}  // namespace pellix::app::testing
