#pragma once

// A display system for the picker and flow tests that lists what the test says and captures
// nothing: the displays it holds now (a test plugs and unplugs them, from any thread), no windows
// of other applications, and every screenshot or stream refused with the refusal the test sets
// (unavailable content, or the portal's answer to a declined sharing dialog). It counts how often
// the displays were asked for.

#include <mutex>
#include <string>
#include <vector>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen::testing {

class ListingScreenBackend : public ScreenBackend {
 public:
  explicit ListingScreenBackend(BackendKind kind, std::vector<DisplayInfo> displays = {},
                                bool captures_windows = true)
      : kind_(kind), displays_(std::move(displays)), captures_windows_(captures_windows) {}

  BackendKind kind() const override { return kind_; }
  ScreenResult<std::vector<DisplayInfo>> displays() override {
    std::lock_guard hold(lock_);
    ++asked_;
    return displays_;
  }
  ScreenResult<std::vector<WindowInfo>> windows() override { return std::vector<WindowInfo>{}; }
  std::optional<ScreenImage> window_icon(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<ScreenRect> window_frame(std::uint32_t) override { return std::nullopt; }
  bool captures_windows() override { return captures_windows_; }
  ScreenResult<ScreenImage> screenshot(const NativeScreenTarget&,
                                       const StreamConfiguration&) override {
    return std::unexpected(refusal());
  }
  ScreenResult<std::unique_ptr<ScreenStream>> start_stream(const NativeScreenTarget&,
                                                           const StreamConfiguration&,
                                                           StreamCallbacks) override {
    return std::unexpected(refusal());
  }

  void plug(std::vector<DisplayInfo> displays) {
    std::lock_guard hold(lock_);
    displays_ = std::move(displays);
  }
  int asked() {
    std::lock_guard hold(lock_);
    return asked_;
  }
  void refuse_with(std::string refusal) {
    std::lock_guard hold(lock_);
    refusal_ = std::move(refusal);
  }
  std::string refusal() {
    std::lock_guard hold(lock_);
    return refusal_;
  }

 private:
  BackendKind kind_;
  std::mutex lock_;
  std::vector<DisplayInfo> displays_;              // guarded by lock_
  int asked_ = 0;                                  // guarded by lock_
  std::string refusal_ = kContentUnavailableText;  // guarded by lock_
  bool captures_windows_;
};

}  // namespace pellix::platform::screen::testing
