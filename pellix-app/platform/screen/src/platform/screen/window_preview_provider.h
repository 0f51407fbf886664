#pragma once

// The application window picker's source of windows: which windows of other applications can be
// captured now, what one of them looks like (a small still), and the capture target of the one
// the user chose, resolved against the windows as they are at that moment. The picker model only
// ever talks to this interface. Operations are coroutines for the GUI thread; the display
// server's calls run on worker threads.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "capture/capture_error.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_image.h"
#include "platform/screen/screen_target.h"
#include "platform/screen/window_catalog.h"

namespace pellix::platform::screen {

// Longest side of a thumbnail, in pixels.
inline constexpr std::uint32_t kThumbnailSide = 640;

class WindowPreviewProviding {
 public:
  virtual ~WindowPreviewProviding() = default;
  // One candidate per capturable window, in the display server's order.
  virtual QCoro::Task<app::Async<CaptureWindowCatalog>> window_catalog() = 0;
  // Of a window of the last catalog; a window that catalog did not hold fails with the
  // "screenPicker.targetUnavailable" text.
  virtual QCoro::Task<app::Async<ScreenImage>> thumbnail(CaptureWindowCandidate window) = 0;
  // None when the window (same process and window id) is no longer there.
  virtual QCoro::Task<app::Async<std::optional<TargetPointer>>> target(
      CaptureWindowCandidate window) = 0;
  // The icon of an application of the last catalog (its first window's), when it has one.
  virtual std::optional<ScreenImage> application_icon(std::int32_t application_id) = 0;
};

// A window of the listing becomes a candidate only when it is another process's (`own_process`
// is never offered), viewable, a normal application window and not empty; an empty title
// becomes the "screenPicker.untitledWindow" text.
std::optional<CaptureWindowCandidate> candidate_from(const WindowInfo& window,
                                                     std::int32_t own_process);

// At most kThumbnailSide on the longer side, never enlarged, each side at least 1; 1 x 1 for a
// size that is not finite and positive.
PixelSize thumbnail_size(double width, double height);

// The target of one window: kind window, display id 0, the window id, its content rect at 0, 0
// and its title.
TargetPointer make_window_target(const WindowInfo& window, const CaptureWindowCandidate& candidate);

class NativeWindowPreviewProvider final : public WindowPreviewProviding {
 public:
  // `own_process` defaults to this process.
  explicit NativeWindowPreviewProvider(std::shared_ptr<ScreenBackend> backend,
                                       std::optional<std::int32_t> own_process = std::nullopt);

  QCoro::Task<app::Async<CaptureWindowCatalog>> window_catalog() override;
  QCoro::Task<app::Async<ScreenImage>> thumbnail(CaptureWindowCandidate window) override;
  QCoro::Task<app::Async<std::optional<TargetPointer>>> target(
      CaptureWindowCandidate window) override;
  std::optional<ScreenImage> application_icon(std::int32_t application_id) override;

 private:
  std::shared_ptr<ScreenBackend> backend_;
  std::int32_t own_process_;
  // The windows of the last successful catalog; replaced whole by the next one.
  std::map<CaptureWindowKey, WindowInfo> windows_;
};

}  // namespace pellix::platform::screen
