/*
 * Answers each query from three values fixed at construction, so a picker sees the same displays
 * however often it asks. Nothing changes those values afterwards, and the methods take no lock.
 */
#pragma once

// A display server for the screen pickers' tests: it lists the displays it was given, offers
// window capture or not, lists no windows and captures nothing.

#include <utility>
#include <vector>

#include "platform/screen/screen_backend.h"

namespace pellix::app::testing {

class FixedScreenBackend final : public platform::screen::ScreenBackend {
 public:
  // The list is taken by value and moved in, so later changes to the caller's vector do not reach
  // the backend.
  FixedScreenBackend(platform::screen::BackendKind kind,
                     std::vector<platform::screen::DisplayInfo> displays, bool offers_windows)
      : kind_(kind), displays_(std::move(displays)), offers_windows_(offers_windows) {}

  platform::screen::BackendKind kind() const override { return kind_; }
  platform::screen::ScreenResult<std::vector<platform::screen::DisplayInfo>> displays() override {
    // Returns a copy; an empty list still counts as success, not as an error.
    return displays_;
  }
  platform::screen::ScreenResult<std::vector<platform::screen::WindowInfo>> windows() override {
    // A successful empty list even when `captures_windows()` is true, so offering window capture
    // and having windows to list stay independent.
    return std::vector<platform::screen::WindowInfo>{};
  }
  std::optional<platform::screen::ScreenImage> window_icon(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::screen::ScreenRect> window_frame(std::uint32_t) override {
    return std::nullopt;
  }
  bool captures_windows() override { return offers_windows_; }
  platform::screen::ScreenResult<platform::screen::ScreenImage> screenshot(
      const platform::screen::NativeScreenTarget&,
      const platform::screen::StreamConfiguration&) override {
    return std::unexpected(platform::screen::kContentUnavailableText);
  }
  platform::screen::ScreenResult<std::unique_ptr<platform::screen::ScreenStream>> start_stream(
      const platform::screen::NativeScreenTarget&, const platform::screen::StreamConfiguration&,
      platform::screen::StreamCallbacks) override {
    // Fails at once whatever the target; the callbacks are dropped uncalled, so the returned error
    // is the only signal.
    return std::unexpected(platform::screen::kContentUnavailableText);
  }

 private:
  platform::screen::BackendKind kind_;
  std::vector<platform::screen::DisplayInfo> displays_;
  bool offers_windows_;
};

}  // namespace pellix::app::testing
