/*
 * Turns the backend's window listing into picker candidates, and candidates into stills, icons and
 * capture targets. A successful window_catalog() fills windows_, which thumbnail() and
 * application_icon() read without listing again, so both come up empty before it. target() ignores
 * that map and lists afresh. Listings and screenshots run on the global thread pool with their own
 * backend pointer; windows_ has no lock and is touched only outside those tasks.
 */
#include "platform/screen/window_preview_provider.h"

// Every awaited future is first kept in a named variable, and so is its result: GCC 12 can
// destroy the temporaries of a full expression holding a co_await twice.

#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <algorithm>
#include <cmath>

#include "app/localization.h"
#include "bridge/pool_task.h"
#include "platform/screen/screen_target.h"

namespace pellix::platform::screen {

namespace {

constexpr std::uint32_t kIconSide = 64;

app::CaptureFailure failure(std::string message) { return app::CaptureError{std::move(message)}; }

}  // namespace

std::optional<CaptureWindowCandidate> candidate_from(const WindowInfo& window,
                                                     std::int32_t own_process) {
  // An own_process of 0 turns this exclusion off, so windows whose process_id is 0 still pass.
  if (window.process_id == own_process && own_process != 0) return std::nullopt;
  if (!window.viewable || !window.normal) return std::nullopt;
  // The negated comparisons also reject a NaN side, which `<= 0` would let through.
  if (!(window.frame.width > 0) || !(window.frame.height > 0)) return std::nullopt;
  return CaptureWindowCandidate{
      .id = window.id,
      .application_id = window.process_id,
      .application_name = window.application_name,
      .title = window.title.empty() ? screen_text("screenPicker.untitledWindow") : window.title};
}

PixelSize thumbnail_size(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return {1, 1};
  // The longer side sets one scale for both: 2560 x 1440 gives 0.25 and so 640 x 360, while 300 x
  // 200 is capped at 1.0 and keeps its size.
  const double scale = std::min(kThumbnailSide / std::max(width, height), 1.0);
  // Flooring can reach 0 on very thin windows: 2560 x 2 scales to 640 x 0.5, which is raised to
  // 640 x 1.
  return {static_cast<std::uint32_t>(std::max(std::floor(scale * width), 1.0)),
          static_cast<std::uint32_t>(std::max(std::floor(scale * height), 1.0))};
}

TargetPointer make_window_target(const WindowInfo& window,
                                 const CaptureWindowCandidate& candidate) {
  // The rect is relative to the window itself, so the frame's position is dropped and later moves
  // do not matter to it.
  const ScreenRect content{0, 0, window.frame.width, window.frame.height};
  const PixelSize size = NativeScreenTarget::pixel_size(content.width, content.height, 1);
  return std::make_shared<const NativeScreenTarget>(
      ScreenContent{.kind = ScreenContent::Kind::window,
                    .display_id = 0,
                    .display_bounds = {},
                    .window_id = window.id,
                    .scale = 1},
      bridge::ScreenTarget{.kind = ScreenTargetKind::window,
                           .display_id = 0,
                           .window_id = window.id,
                           .rect = content,
                           .title = candidate.title},
      size.width, size.height);
}

NativeWindowPreviewProvider::NativeWindowPreviewProvider(std::shared_ptr<ScreenBackend> backend,
                                                         std::optional<std::int32_t> own_process)
    : backend_(std::move(backend)), own_process_(own_process.value_or(getpid())) {}

QCoro::Task<app::Async<CaptureWindowCatalog>> NativeWindowPreviewProvider::window_catalog() {
  // The task captures this local copy, not `this`, so the backend stays alive for as long as the
  // worker uses it.
  auto backend = backend_;
  auto listing =
      bridge::run_on(*QThreadPool::globalInstance(), [backend] { return backend->windows(); });
  auto listed = co_await listing;
  if (!listed) co_return std::unexpected(failure(listed.error()));
  CaptureWindowCatalog catalog;
  // Reached only past the error return, so a failed listing leaves the earlier windows usable by
  // thumbnail().
  windows_.clear();
  for (const WindowInfo& window : *listed) {
    auto candidate = candidate_from(window, own_process_);
    if (!candidate) continue;
    windows_.insert_or_assign(candidate->key(), window);
    catalog.windows.push_back(std::move(*candidate));
  }
  co_return catalog;
}

QCoro::Task<app::Async<ScreenImage>> NativeWindowPreviewProvider::thumbnail(
    CaptureWindowCandidate window) {
  auto found = windows_.find(window.key());
  if (found == windows_.end()) {
    co_return std::unexpected(failure(screen_text("screenPicker.targetUnavailable")));
  }
  // Built before the suspension below, since a window_catalog() resuming meanwhile may clear
  // windows_ and invalidate `found`.
  const TargetPointer target = make_window_target(found->second, window);
  auto backend = backend_;
  auto shooting = bridge::run_on(
      *QThreadPool::globalInstance(), [backend, target]() -> ScreenResult<ScreenImage> {
        auto image = backend->screenshot(*target, target->stream_configuration(false));
        if (!image) return image;
        // Sized from the picture actually taken, which may differ from the listed frame, and
        // scaled on the worker too.
        const PixelSize size = thumbnail_size(image->width, image->height);
        return scaled(*image, size.width, size.height);
      });
  auto shot = co_await shooting;
  if (!shot) co_return std::unexpected(failure(shot.error()));
  co_return std::move(*shot);
}

QCoro::Task<app::Async<std::optional<TargetPointer>>> NativeWindowPreviewProvider::target(
    CaptureWindowCandidate window) {
  auto backend = backend_;
  auto listing =
      bridge::run_on(*QThreadPool::globalInstance(), [backend] { return backend->windows(); });
  auto listed = co_await listing;
  if (!listed) co_return std::unexpected(failure(listed.error()));
  for (const WindowInfo& info : *listed) {
    auto candidate = candidate_from(info, own_process_);
    // The catalog's filter applies again, so a window that is no longer viewable counts as gone.
    if (!candidate || candidate->key() != window.key()) continue;
    co_return std::optional<TargetPointer>(make_window_target(info, *candidate));
  }
  // The listing worked but the window is gone: a success holding no target, distinct from the
  // failure above.
  co_return std::optional<TargetPointer>{};
}

std::optional<ScreenImage> NativeWindowPreviewProvider::application_icon(
    std::int32_t application_id) {
  // The map is sorted by process id, then window id, so the lowest window id answers; without an
  // icon there, no other window is tried.
  for (const auto& [key, window] : windows_) {
    if (key.application_id == application_id) return backend_->window_icon(window.id, kIconSide);
  }
  return std::nullopt;
}

}  // namespace pellix::platform::screen
