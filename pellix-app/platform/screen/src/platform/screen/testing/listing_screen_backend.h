#pragma once

// A display system for the picker and flow tests that lists what the test says and captures
// nothing: the displays it holds now (a test plugs and unplugs them, from any thread), no windows
// of other applications, and every screenshot or stream refused with the refusal the test sets
// (unavailable content, or the portal's answer to a declined sharing dialog). It counts how often
// the displays and its window offer were asked for; a test changes the offer, and the backend
// tells its watch.

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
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
  bool captures_windows() override {
    ++offer_reads_;
    return captures_windows_;
  }
  std::unique_ptr<QObject> watch_window_offer(std::function<void()> changed) override {
    offer_changed_ = std::move(changed);
    auto watch = std::make_unique<QObject>();
    QObject::connect(watch.get(), &QObject::destroyed, [this] { offer_changed_ = nullptr; });
    return watch;
  }
  ScreenResult<ScreenImage> screenshot(const NativeScreenTarget&,
                                       const StreamConfiguration&) override {
    return std::unexpected(refusal());
  }
  ScreenResult<std::unique_ptr<ScreenStream>> start_stream(const NativeScreenTarget&,
                                                           const StreamConfiguration&,
                                                           StreamCallbacks) override {
    return std::unexpected(refusal());
  }

  // On the watch's thread.
  void change_window_offer(bool captures) {
    captures_windows_ = captures;
    if (offer_changed_) offer_changed_();
  }
  int offer_reads() const { return offer_reads_; }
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
  std::atomic<bool> captures_windows_;
  std::atomic<int> offer_reads_{0};
  std::function<void()> offer_changed_;
};

}  // namespace pellix::platform::screen::testing
