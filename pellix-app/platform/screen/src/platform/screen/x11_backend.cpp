#include "platform/screen/x11_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/screen/x11_connection.h"

namespace pellix::platform::screen {

namespace {

using x11::Connection;
using x11::PixelRect;
using x11::ShmSegment;

// After Composite starts keeping a window's picture, the picture holds what was on screen at its
// place (a covering window included) until the application repaints on the exposure the
// redirect caused; a one-off picture waits that long for it.
constexpr auto kRepaintAfterRedirect = std::chrono::milliseconds(150);
// How far past a window's frame a compositing manager's shadow may reach (xfwm4's spreads about
// a dozen pixels, offset a few more).
constexpr std::int32_t kCompositorShadowReach = 32;

// A display or window being reconfigured (a new resolution, a window mid-resize) fails a read or
// two while the server's answers disagree with each other; a stream reports its content
// unavailable only once reads have failed for this long.
constexpr auto kSettleAfterChange = std::chrono::milliseconds(500);

// How long a starting stream waits for its first picture; a server slower than that delivers it
// later, like any other.
constexpr auto kFirstCaptureLimit = std::chrono::seconds(2);

PixelRect to_pixels(const ScreenRect& rect) {
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height) || rect.width < 1 || rect.height < 1) {
    return {};
  }
  return {static_cast<std::int32_t>(std::floor(rect.x)),
          static_cast<std::int32_t>(std::floor(rect.y)),
          static_cast<std::uint32_t>(std::min(rect.width, 65535.0)),
          static_cast<std::uint32_t>(std::min(rect.height, 65535.0))};
}

bool empty_region(const NativeScreenTarget& target, const StreamConfiguration& configuration) {
  return configuration.source_rect && to_pixels(*configuration.source_rect).empty() &&
         target.content().kind == ScreenContent::Kind::display;
}

// Where the target's pixels are now, and how to read them; shared by streams and screenshots.
class Capturer {
 public:
  Capturer(Connection& connection, const NativeScreenTarget& target,
           const StreamConfiguration& configuration)
      : connection_(connection),
        content_(target.content()),
        source_rect_(configuration.source_rect),
        shows_cursor_(configuration.shows_cursor),
        display_bounds_(to_pixels(content_.display_bounds)) {}

  ~Capturer() {
    connection_.free_pixmap(pixmap_);
    if (redirected_) connection_.unredirect(content_.window_id);
  }
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Starts keeping a window's picture; true when that began just now.
  bool prepare() {
    if (content_.kind != ScreenContent::Kind::window || redirected_) return false;
    redirected_ = connection_.redirect(content_.window_id);
    return redirected_;
  }
  void watch_changes() {
    if (content_.kind == ScreenContent::Kind::display) connection_.watch_screen_changes();
  }
  // After a failed read: the display's place and the screen's size are asked again.
  void forget_geometry() { root_known_ = false; }

  // The size of the next picture, or why there is none.
  ScreenResult<PixelRect> area() {
    if (connection_.broken()) return std::unexpected(kDisplayServerLostText);
    if (content_.kind == ScreenContent::Kind::window) {
      if (!connection_.window_viewable(content_.window_id)) {
        return std::unexpected(kContentUnavailableText);
      }
      auto rect = connection_.window_rect(content_.window_id);
      if (!rect || rect->empty()) return std::unexpected(kContentUnavailableText);
      return *rect;
    }
    if (connection_.screen_changed() || !root_known_) {
      root_known_ = true;
      root_ = connection_.root_rect();
      display_missing_ = true;
      if (auto displays = connection_.displays()) {
        for (const DisplayInfo& display : *displays) {
          if (display.id != content_.display_id) continue;
          display_bounds_ = to_pixels(display.bounds);
          display_missing_ = false;
        }
      }
    }
    if (display_missing_) return std::unexpected(kContentUnavailableText);
    PixelRect area = display_bounds_;
    if (source_rect_) {
      const PixelRect region = to_pixels(*source_rect_);
      area = x11::intersect(
          {display_bounds_.x + region.x, display_bounds_.y + region.y, region.width, region.height},
          display_bounds_);
    }
    area = x11::intersect(area, root_);
    if (area.empty()) return std::unexpected(kContentUnavailableText);
    return area;
  }

  // `touch_up` changes the picture before the pointer is drawn over it.
  ScreenResult<ScreenImage> grab(
      const PixelRect& area, const std::shared_ptr<ShmSegment>& segment,
      const std::function<void(ScreenImage&, const PixelRect&)>& touch_up = {}) {
    std::optional<ScreenImage> image;
    if (content_.kind == ScreenContent::Kind::window && redirected_) {
      if (pixmap_ == 0 || pixmap_width_ != area.width || pixmap_height_ != area.height) {
        connection_.free_pixmap(pixmap_);
        pixmap_ = connection_.window_pixmap(content_.window_id);
        pixmap_width_ = area.width;
        pixmap_height_ = area.height;
      }
      if (pixmap_ != 0) image = connection_.grab(pixmap_, {0, 0, area.width, area.height}, segment);
      if (!image) {
        // Resized between the size and the picture: named again next time.
        connection_.free_pixmap(pixmap_);
        pixmap_ = 0;
      }
    } else {
      // Without Composite a window is read where it shows on screen.
      image = connection_.grab(connection_.root(), x11::intersect(area, connection_.root_rect()),
                               segment);
    }
    if (!image) {
      return std::unexpected(connection_.broken() ? kDisplayServerLostText
                                                  : kContentUnavailableText);
    }
    if (touch_up) touch_up(*image, area);
    if (shows_cursor_) connection_.draw_cursor(*image, area);
    return std::move(*image);
  }

 private:
  Connection& connection_;
  ScreenContent content_;
  std::optional<ScreenRect> source_rect_;
  bool shows_cursor_;
  PixelRect display_bounds_;
  PixelRect root_;
  bool root_known_ = false;
  bool display_missing_ = false;
  bool redirected_ = false;
  xcb_pixmap_t pixmap_ = 0;
  std::uint32_t pixmap_width_ = 0;
  std::uint32_t pixmap_height_ = 0;
};

// A display's picture without one process's windows. X draws every window into the one picture
// of the screen, so where those windows are, the picture is drawn again: the bare desktop
// first (the root window's background, as the server paints it), then the pictures Composite keeps
// of the windows around them, bottom of the stack first. Nothing is unmapped: the user's windows do
// not flicker, and no window manager sees a window go and come back. A stream looks again before
// each frame, since windows move, come and go; while none of the process's windows is over the
// captured area a frame costs one look at the window list and nothing more.
class LeftOutWindows {
 public:
  LeftOutWindows(Connection& connection, std::int32_t process)
      : connection_(connection), process_(connection.has_composite() ? process : 0) {
    if (process_ != 0 && connection_.composited()) margin_ = kCompositorShadowReach;
  }
  ~LeftOutWindows() {
    for (const Under& under : under_) connection_.unredirect(under.top.id);
  }
  LeftOutWindows(const LeftOutWindows&) = delete;
  LeftOutWindows& operator=(const LeftOutWindows&) = delete;

  // Where the process's windows over `area` are now; the windows under them start being kept
  // (and those no longer under one are given back). True when there is anything to leave out.
  bool look(const PixelRect& area) {
    holes_.clear();
    if (process_ == 0) return false;
    const std::vector<x11::TopLevel> tops = connection_.top_levels(process_, &known_);
    for (const x11::TopLevel& top : tops) {
      if (!top.own) continue;
      const PixelRect hole = widened(top.outer);
      if (!x11::intersect(hole, area).empty()) holes_.push_back(hole);
    }
    std::vector<Under> under;
    for (const x11::TopLevel& top : tops) {
      if (top.own || holes_.empty() || !covers_a_hole(top.outer)) continue;
      const auto kept = std::ranges::find(under_, top.id, [](const Under& u) { return u.top.id; });
      if (kept != under_.end()) {
        under.push_back({top, kept->since});
        kept->top.id = 0;
      } else if (connection_.redirect(top.id)) {
        under.push_back({top, std::chrono::steady_clock::now()});
      }
    }
    for (const Under& gone : under_) {
      if (gone.top.id != 0) connection_.unredirect(gone.top.id);
    }
    under_ = std::move(under);
    return !holes_.empty();
  }

  // Some window under a hole was redirected so lately that its picture may still hold what
  // covered it.
  bool waits_for_repaint() const {
    return std::ranges::any_of(under_, [](const Under& u) { return !repainted(u); });
  }

  // Draws the holes of `image`, which shows `area` of the root window, again; a window whose
  // picture may not be its own yet is left out of this picture.
  void fill(ScreenImage& image, const PixelRect& area) {
    // Only pictures this connection made and nobody else holds yet are drawn into.
    auto* pixels = const_cast<std::uint8_t*>(image.pixels.get());
    const auto paste = [&](const PixelRect& part, const ScreenImage* piece) {
      for (std::uint32_t row = 0; row < part.height; ++row) {
        std::uint8_t* to = pixels + std::size_t{part.y - area.y + row} * image.stride +
                           std::size_t{static_cast<std::uint32_t>(part.x - area.x)} * 4;
        if (piece) {
          std::memcpy(to, piece->pixels.get() + std::size_t{row} * piece->stride,
                      std::size_t{part.width} * 4);
        } else {
          std::memset(to, 0, std::size_t{part.width} * 4);
        }
      }
    };
    for (const PixelRect& hole : holes_) {
      const PixelRect shown = x11::intersect(hole, area);
      if (shown.empty()) continue;
      // A window beneath that covers the whole hole hides the desktop there: it is not read,
      // which a video of a maximized window under the app's pays each frame otherwise.
      const bool hidden = std::ranges::any_of(under_, [&](const Under& under) {
        return repainted(under) && x11::intersect(under.top.outer, shown) == shown;
      });
      const auto bare = hidden ? std::nullopt : desktop(shown);
      paste(shown, bare ? &*bare : nullptr);
      for (const Under& under : under_) {
        const x11::TopLevel& top = under.top;
        const PixelRect part = x11::intersect(top.outer, shown);
        if (part.empty() || !repainted(under)) continue;
        const xcb_pixmap_t pixmap = connection_.window_pixmap(top.id);
        if (pixmap == 0) continue;
        const auto piece = connection_.grab(
            pixmap, {part.x - top.outer.x, part.y - top.outer.y, part.width, part.height});
        connection_.free_pixmap(pixmap);
        if (piece) paste(part, &*piece);
      }
    }
  }

 private:
  struct Under {
    x11::TopLevel top;
    std::chrono::steady_clock::time_point since;  // when its picture began to be kept
  };
  // The bare desktop over `shown` of the screen; none (black) where it cannot be had.
  std::optional<ScreenImage> desktop(const PixelRect& shown) {
    if (auto painted = connection_.root_painting(shown)) return painted;
    // Under a compositing manager, the wallpaper its setter names, which such managers draw.
    // One smaller than the screen is tiled; such a one, or one that is gone, cannot be read at
    // root coordinates and leaves the desktop black.
    const xcb_pixmap_t wallpaper = connection_.root_background();
    return wallpaper != 0 ? connection_.grab(wallpaper, shown) : std::nullopt;
  }
  static bool repainted(const Under& under) {
    return std::chrono::steady_clock::now() - under.since >= kRepaintAfterRedirect;
  }
  // A compositing manager's shadow around the window is drawn over what lies beneath, outside
  // the frame: it goes with the window.
  PixelRect widened(const PixelRect& rect) const {
    if (margin_ == 0) return rect;
    return {rect.x - margin_, rect.y - margin_,
            rect.width + 2 * static_cast<std::uint32_t>(margin_),
            rect.height + 2 * static_cast<std::uint32_t>(margin_)};
  }
  bool covers_a_hole(const PixelRect& rect) const {
    return std::ranges::any_of(
        holes_, [&](const PixelRect& hole) { return !x11::intersect(hole, rect).empty(); });
  }

  Connection& connection_;
  std::int32_t process_;
  std::int32_t margin_ = 0;
  Connection::OwnWindows known_;
  std::vector<PixelRect> holes_;
  std::vector<Under> under_;
};

class X11Stream final : public ScreenStream {
 public:
  X11Stream(std::unique_ptr<Connection> connection,
            std::shared_ptr<const NativeScreenTarget> target, StreamConfiguration configuration,
            StreamCallbacks callbacks)
      : connection_(std::move(connection)),
        target_(std::move(target)),
        configuration_(std::move(configuration)),
        callbacks_(std::move(callbacks)) {
    thread_ = std::thread([this] { run(); });
  }
  ~X11Stream() override { stop(); }

  void stop() override {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Returns once the first capture was tried (delivered or not), or after `limit`: a stream
  // that has started has its first picture on the way.
  void wait_for_first_capture(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    wake_.wait_for(hold, limit, [this] { return first_tried_ || stopping_; });
  }
  std::uint64_t frames_delivered() const override { return delivered_.load(); }
  std::uint64_t frames_skipped() const override { return skipped_.load(); }

 private:
  void run() {
    Capturer capturer(*connection_, *target_, configuration_);
    capturer.prepare();
    capturer.watch_changes();
    const ScreenContent& content = target_->content();
    LeftOutWindows left_out(
        *connection_, content.kind == ScreenContent::Kind::display ? content.left_out_process : 0);
    // Each picture goes out in a buffer of its own; one the receiver still holds is never
    // written, so there is one more buffer than pictures in flight.
    std::vector<std::shared_ptr<ShmSegment>> pool(
        std::max<std::uint32_t>(configuration_.queue_depth, 1) + 1);
    const auto interval = std::chrono::nanoseconds(
        std::max<std::uint64_t>(configuration_.minimum_frame_interval_ns, 1'000'000));
    auto next = std::chrono::steady_clock::now();
    std::string reported;
    // When the reads began to fail; the epoch while they succeed.
    std::chrono::steady_clock::time_point failing_since{};
    bool first = true;
    while (true) {
      {
        std::unique_lock hold(lock_);
        wake_.wait_until(hold, next, [this] { return stopping_; });
        if (stopping_) return;
      }
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (now > next) {
        // Late: the slots missed are skipped, never caught up in a burst.
        const auto behind = (now - next) / interval + 1;
        skipped_ += static_cast<std::uint64_t>(behind);
        next += behind * interval;
      }
      auto result = capture(capturer, left_out, pool);
      if (result) {
        reported.clear();
        failing_since = {};
        ++delivered_;
        if (callbacks_.frame) callbacks_.frame(std::move(*result));
      }
      if (std::exchange(first, false)) {
        {
          std::lock_guard hold(lock_);
          first_tried_ = true;
        }
        wake_.notify_all();
      }
      if (result) continue;
      if (result.error().empty()) {
        ++skipped_;
        continue;
      }
      if (result.error() != kDisplayServerLostText) {
        capturer.forget_geometry();
        if (failing_since == std::chrono::steady_clock::time_point{}) failing_since = now;
        if (now - failing_since < kSettleAfterChange) {
          ++skipped_;
          continue;
        }
      }
      if (result.error() != reported) {
        reported = result.error();
        if (callbacks_.failed) callbacks_.failed(reported);
      }
    }
  }

  // A picture, an empty error when this slot is skipped, or why the content cannot be read.
  ScreenResult<ScreenImage> capture(Capturer& capturer, LeftOutWindows& left_out,
                                    std::vector<std::shared_ptr<ShmSegment>>& pool) {
    auto area = capturer.area();
    if (!area) return std::unexpected(area.error());
    const std::size_t bytes = std::size_t{area->width} * area->height * 4;
    std::shared_ptr<ShmSegment>* free = nullptr;
    for (auto& segment : pool) {
      if (!segment || segment.use_count() == 1) {
        free = &segment;
        break;
      }
    }
    if (free == nullptr) return std::unexpected(std::string{});
    if (!*free || (*free)->size() < bytes) {
      // The image of a segment that was too small may still be held elsewhere; the mapping
      // lives on with it.
      *free = connection_->make_segment(bytes);
    }
    if (!left_out.look(*area)) return capturer.grab(*area, *free);
    return capturer.grab(*area, *free, [&left_out](ScreenImage& image, const PixelRect& shown) {
      left_out.fill(image, shown);
    });
  }

  std::unique_ptr<Connection> connection_;
  std::shared_ptr<const NativeScreenTarget> target_;
  StreamConfiguration configuration_;
  StreamCallbacks callbacks_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;     // guarded by lock_
  bool first_tried_ = false;  // guarded by lock_
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::thread thread_;  // last: started once every field above is ready
};

class X11Backend final : public ScreenBackend {
 public:
  explicit X11Backend(std::unique_ptr<Connection> connection, std::string display)
      : connection_(std::move(connection)), display_(std::move(display)) {}

  BackendKind kind() const override { return BackendKind::x11; }

  ScreenResult<std::vector<DisplayInfo>> displays() override {
    std::lock_guard hold(lock_);
    return connection_->displays();
  }
  ScreenResult<std::vector<WindowInfo>> windows() override {
    std::lock_guard hold(lock_);
    return connection_->windows();
  }
  std::optional<ScreenImage> window_icon(std::uint32_t window_id, std::uint32_t side) override {
    std::lock_guard hold(lock_);
    return connection_->window_icon(window_id, side);
  }
  std::optional<ScreenRect> window_frame(std::uint32_t window_id) override {
    std::lock_guard hold(lock_);
    auto rect = connection_->window_rect(window_id);
    if (!rect) return std::nullopt;
    return ScreenRect{static_cast<double>(rect->x), static_cast<double>(rect->y),
                      static_cast<double>(rect->width), static_cast<double>(rect->height)};
  }

  ScreenResult<ScreenImage> screenshot(const NativeScreenTarget& target,
                                       const StreamConfiguration& configuration) override {
    if (empty_region(target, configuration)) return std::unexpected(kEmptyRegionText);
    std::unique_lock hold(lock_);
    Capturer capturer(*connection_, target, configuration);
    const bool display = target.content().kind == ScreenContent::Kind::display;
    LeftOutWindows left_out(*connection_, display ? target.content().left_out_process : 0);
    auto area = capturer.area();
    if (!area) return std::unexpected(area.error());
    const bool leaves_out = left_out.look(*area);
    if (capturer.prepare() || left_out.waits_for_repaint()) {
      hold.unlock();
      std::this_thread::sleep_for(kRepaintAfterRedirect);
      hold.lock();
    }
    area = capturer.area();
    if (!area) return std::unexpected(area.error());
    // Through the socket: the picture then owns its memory and outlives this call.
    if (!leaves_out) return capturer.grab(*area, nullptr);
    return capturer.grab(*area, nullptr, [&left_out](ScreenImage& image, const PixelRect& shown) {
      left_out.fill(image, shown);
    });
  }

  ScreenResult<std::unique_ptr<ScreenStream>> start_stream(const NativeScreenTarget& target,
                                                           const StreamConfiguration& configuration,
                                                           StreamCallbacks callbacks) override {
    if (empty_region(target, configuration)) return std::unexpected(kEmptyRegionText);
    auto connection = Connection::open(display_.empty() ? nullptr : display_.c_str());
    if (!connection) return std::unexpected(connection.error());
    {
      // The content must be there when the capture starts; later losses are the stream's.
      Capturer check(**connection, target, configuration);
      auto area = check.area();
      if (!area) return std::unexpected(area.error());
    }
    auto stream = std::make_unique<X11Stream>(std::move(*connection),
                                              std::make_shared<const NativeScreenTarget>(target),
                                              configuration, std::move(callbacks));
    stream->wait_for_first_capture(kFirstCaptureLimit);
    return stream;
  }

 private:
  std::mutex lock_;
  std::unique_ptr<Connection> connection_;  // guarded by lock_
  std::string display_;
};

}  // namespace

ScreenResult<std::shared_ptr<ScreenBackend>> make_x11_backend(const std::string& display) {
  auto connection = Connection::open(display.empty() ? nullptr : display.c_str());
  if (!connection) return std::unexpected(connection.error());
  return std::make_shared<X11Backend>(std::move(*connection), display);
}

}  // namespace pellix::platform::screen
