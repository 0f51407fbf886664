#include "platform/screen/wayland_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/screen/pipewire_stream.h"
#include "platform/screen/portal_screencast.h"
#include "platform/screen/wayland_outputs.h"

namespace pellix::platform::screen {

namespace {

const QString kScreenshotInterface = QStringLiteral("org.freedesktop.portal.Screenshot");
// How long a cast may take to show its first frame when it stands in for a screenshot.
constexpr auto kCastScreenshotLimit = std::chrono::seconds(10);

std::string wayland_failure_text(const PortalFailure& failure) {
  return failure.declined ? kScreenSharingDeclinedText : failure.message;
}

// The Response code of a request the user ended, or with no dialog to end, the portal itself.
constexpr unsigned kPortalResponseCancelled = 1;

std::string screenshot_failure_text(const PortalFailure& failure) {
  if (!failure.response) return failure.message;
  return *failure.response == kPortalResponseCancelled ? kPortalScreenshotFailedText
                                                       : kPortalScreenshotRefusedText;
}

// The portal saved the picture for Pellix's request alone (KDE's into the user's Pictures): once
// Pellix holds its copy the file goes, so that a capture discarded later leaves nothing behind.
// Only a plain file is removed; a link is not followed to whatever it names.
QImage take_portal_picture(const QString& path) {
  QImage picture;
  if (!picture.load(path)) return picture;
  struct stat status {};
  const QByteArray native = QFile::encodeName(path);
  if (lstat(native.constData(), &status) == 0 && S_ISREG(status.st_mode)) {
    unlink(native.constData());
  }
  return picture;
}

bool wayland_empty_region(const StreamConfiguration& configuration) {
  if (!configuration.source_rect) return false;
  const ScreenRect& rect = *configuration.source_rect;
  return !std::isfinite(rect.width) || !std::isfinite(rect.height) || rect.width < 1 ||
         rect.height < 1;
}

// The part of the display to keep, as fractions of the display: the region, or all of it.
std::optional<ScreenRect> wayland_crop(const NativeScreenTarget& target,
                                       const StreamConfiguration& configuration) {
  const ScreenRect& bounds = target.content().display_bounds;
  if (!configuration.source_rect || bounds.width <= 0 || bounds.height <= 0) return std::nullopt;
  const ScreenRect& rect = *configuration.source_rect;
  return ScreenRect{rect.x / bounds.width, rect.y / bounds.height, rect.width / bounds.width,
                    rect.height / bounds.height};
}

// The portal's screenshot shows the whole desktop; the target's display (and region) is cut
// out of it, in the picture's pixels.
ScreenResult<ScreenImage> wayland_cut(const ScreenImage& desktop, const NativeScreenTarget& target,
                                      const std::vector<DisplayInfo>& displays,
                                      const StreamConfiguration& configuration) {
  double left = 0, top = 0, right = 0, bottom = 0;
  for (const DisplayInfo& display : displays) {
    left = std::min(left, display.bounds.x);
    top = std::min(top, display.bounds.y);
    right = std::max(right, display.bounds.x + display.bounds.width);
    bottom = std::max(bottom, display.bounds.y + display.bounds.height);
  }
  ScreenRect area = target.content().display_bounds;
  if (configuration.source_rect) {
    area = {area.x + configuration.source_rect->x, area.y + configuration.source_rect->y,
            configuration.source_rect->width, configuration.source_rect->height};
  }
  if (right <= left || bottom <= top) return deep_copy(desktop);
  const double sx = desktop.width / (right - left);
  const double sy = desktop.height / (bottom - top);
  const auto x = static_cast<std::int64_t>(std::floor((area.x - left) * sx));
  const auto y = static_cast<std::int64_t>(std::floor((area.y - top) * sy));
  const auto w = static_cast<std::uint32_t>(std::max(0.0, std::round(area.width * sx)));
  const auto h = static_cast<std::uint32_t>(std::max(0.0, std::round(area.height * sy)));
  auto cut = crop(desktop, x, y, w, h);
  if (!cut || !cut->usable()) return std::unexpected(kContentUnavailableText);
  return cut;
}

class WaylandPortalBackend final : public ScreenBackend {
 public:
  WaylandPortalBackend(std::string wayland_display, PortalTokenKeeper tokens)
      : wayland_display_(std::move(wayland_display)), tokens_(std::move(tokens)) {}

  BackendKind kind() const override { return BackendKind::wayland_portal; }

  ScreenResult<std::vector<DisplayInfo>> displays() override {
    return wayland_outputs(wayland_display_);
  }
  ScreenResult<std::vector<WindowInfo>> windows() override { return std::vector<WindowInfo>{}; }
  std::optional<ScreenImage> window_icon(std::uint32_t, std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<ScreenRect> window_frame(std::uint32_t) override { return std::nullopt; }
  bool captures_windows() override { return portal_offers_windows(); }
  // A portal that starts after the application, or is restarted with another backend, offers
  // what it offers then.
  std::unique_ptr<QObject> watch_window_offer(std::function<void()> changed) override {
    return watch_portal(std::move(changed));
  }

  ScreenResult<ScreenImage> screenshot(const NativeScreenTarget& target,
                                       const StreamConfiguration& configuration) override {
    if (wayland_empty_region(configuration)) return std::unexpected(kEmptyRegionText);
    // The Screenshot interface pictures the whole desktop, never one window; portals without it
    // (a wlroots desktop with only its own backend) still share the screen. The picture is then
    // one frame of a cast, which for a window the portal's chooser picks.
    if (target.content().kind == ScreenContent::Kind::window ||
        portal_interface_version(kScreenshotInterface) == 0) {
      return cast_screenshot(target, configuration);
    }
    auto answer = portal_request(kScreenshotInterface, QStringLiteral("Screenshot"), {QString()},
                                 {{QStringLiteral("interactive"), false}});
    if (!answer) return std::unexpected(screenshot_failure_text(answer.error()));
    const QUrl uri(answer->value(QStringLiteral("uri")).toString());
    QImage picture;
    if (uri.isLocalFile()) picture = take_portal_picture(uri.toLocalFile());
    if (picture.isNull()) return std::unexpected(kCouldNotCreateScreenshotText);
    // 0xffRRGGBB words: bytes B, G, R, A on this little-endian machine.
    picture = picture.convertToFormat(QImage::Format_RGB32);
    auto held = std::make_shared<QImage>(std::move(picture));
    const ScreenImage desktop{
        .pixels = std::shared_ptr<const std::uint8_t>(held, held->constBits()),
        .size = static_cast<std::size_t>(held->sizeInBytes()),
        .width = static_cast<std::uint32_t>(held->width()),
        .height = static_cast<std::uint32_t>(held->height()),
        .stride = static_cast<std::uint32_t>(held->bytesPerLine())};
    auto displays = wayland_outputs(wayland_display_);
    return wayland_cut(desktop, target, displays ? *displays : std::vector<DisplayInfo>{},
                       configuration);
  }

  ScreenResult<ScreenImage> cast_screenshot(const NativeScreenTarget& target,
                                            const StreamConfiguration& configuration) {
    struct FirstFrame {
      std::mutex lock;
      std::condition_variable arrived;
      std::optional<ScreenResult<ScreenImage>> result;  // guarded by lock
    };
    auto first = std::make_shared<FirstFrame>();
    const auto settle = [first](ScreenResult<ScreenImage> result) {
      std::lock_guard hold(first->lock);
      if (first->result) return;
      first->result = std::move(result);
      first->arrived.notify_all();
    };
    auto stream = start_stream(
        target, configuration,
        {[settle](ScreenImage frame) { settle(deep_copy(frame)); },
         [settle](std::string reason) { settle(std::unexpected(std::move(reason))); }});
    if (!stream) return std::unexpected(stream.error());
    std::optional<ScreenResult<ScreenImage>> result;
    {
      std::unique_lock hold(first->lock);
      first->arrived.wait_for(hold, kCastScreenshotLimit,
                              [&] { return first->result.has_value(); });
      result = first->result;
    }
    (*stream)->stop();
    if (!result) return std::unexpected(kContentUnavailableText);
    return *result;
  }

  ScreenResult<std::unique_ptr<ScreenStream>> start_stream(const NativeScreenTarget& target,
                                                           const StreamConfiguration& configuration,
                                                           StreamCallbacks callbacks) override {
    if (wayland_empty_region(configuration)) return std::unexpected(kEmptyRegionText);
    const bool window = target.content().kind == ScreenContent::Kind::window;
    const PortalSource source = window ? PortalSource::window : PortalSource::monitor;
    PortalCastOptions options{
        .window = window, .shows_cursor = configuration.shows_cursor, .restore_token = {}};
    if (tokens_.load) options.restore_token = tokens_.load(source);
    auto cast = PortalScreenCast::open(options);
    if (!cast) {
      // A token that brought back another kind of source would do so again: the next request of
      // the kind shows the chooser.
      if (tokens_.save && cast.error().message == kOtherSourceSharedText) tokens_.save(source, {});
      return std::unexpected(wayland_failure_text(cast.error()));
    }
    // A token is good for one session: the new one replaces it.
    if (tokens_.save && !(*cast)->restore_token().empty()) {
      tokens_.save(source, (*cast)->restore_token());
    }
    auto remote = (*cast)->open_pipewire_remote();
    if (!remote) return std::unexpected(wayland_failure_text(remote.error()));
    const std::uint32_t node = (*cast)->streams().front().node;
    return open_pipewire_stream(
        *remote,
        {.node = node,
         .crop = wayland_crop(target, configuration),
         .minimum_frame_interval_ns = configuration.minimum_frame_interval_ns,
         .queue_depth = configuration.queue_depth,
         .keep_alive = std::shared_ptr<PortalScreenCast>(std::move(*cast))},
        std::move(callbacks));
  }

 private:
  std::string wayland_display_;
  PortalTokenKeeper tokens_;
};

}  // namespace

ScreenResult<std::shared_ptr<ScreenBackend>> make_wayland_backend(
    const std::string& wayland_display, PortalTokenKeeper tokens) {
  auto outputs = wayland_outputs(wayland_display);
  if (!outputs) return std::unexpected(outputs.error());
  return std::make_shared<WaylandPortalBackend>(wayland_display, std::move(tokens));
}

}  // namespace pellix::platform::screen
