#include "views/screen_target_picker.h"

#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QScreen>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <charconv>

#include "platform/screen/frame_store_reader.h"
#include "platform/screen/portal_request.h"
#include "platform/screen/window_preview_provider.h"
#include "views/application_window_picker_panel.h"
#include "views/region_selection.h"
#include "views/screen_choice_panel.h"

namespace pellix::app {
namespace {

namespace screen = platform::screen;

// The display server is asked off the GUI thread: a server that hangs must not freeze the window.
// Every awaited task or future here is first kept in a named variable, and so is its result: GCC
// 12 can destroy the temporaries of a full expression holding a co_await twice. A lambda holding
// the backend, destroyed twice, let go of the backend one more time at each listing, until a
// screenshot on a pool thread called into the freed backend.
QCoro::Task<screen::ScreenResult<std::vector<screen::DisplayInfo>>> list_displays(
    std::shared_ptr<screen::ScreenBackend> backend) {
  auto listing = QtConcurrent::run([backend] { return backend->displays(); });
  auto listed = co_await listing;
  co_return listed;
}

// The displays' pictures through the desktop portal's Screenshot interface, for the region
// overlay to show what lies under it; a null picture for a display that gave none. Never by a
// cast: that would ask the user to share the screen before a region is even chosen.
QCoro::Task<std::vector<QImage>> picker_portal_display_pictures(
    std::shared_ptr<screen::ScreenBackend> backend, std::vector<screen::DisplayInfo> displays) {
  auto shooting = QtConcurrent::run([backend, displays] {
    std::vector<QImage> pictures(displays.size());
    if (screen::portal_interface_version(QStringLiteral("org.freedesktop.portal.Screenshot")) ==
        0) {
      return pictures;
    }
    for (std::size_t i = 0; i < displays.size(); ++i) {
      const screen::TargetPointer target = screen::make_display_target(displays[i]);
      auto shot = backend->screenshot(*target, target->stream_configuration(false));
      // A copy of its own: the backend's buffer goes with the shot.
      if (shot) pictures[i] = screen::shared_qimage(*shot).copy();
    }
    return pictures;
  });
  auto shot = co_await shooting;
  co_return shot;
}

// Display points per Qt pixel on the primary screen, by the session's rule.
double screen_picker_ratio(const std::optional<screen::BackendKind>& system) {
  const QScreen* primary = QGuiApplication::primaryScreen();
  return screen::display_points_per_qt_pixel(system.value_or(screen::BackendKind::x11),
                                             primary ? primary->devicePixelRatio() : 1.0);
}

// Where Qt places a window covering `bounds` (display points).
QRect logical(const screen::ScreenRect& bounds, double ratio) {
  return QRect(static_cast<int>(bounds.x / ratio), static_cast<int>(bounds.y / ratio),
               static_cast<int>(bounds.width / ratio), static_cast<int>(bounds.height / ratio));
}

// A display id as the choice panel hands it back: decimal, 32 bits; none for anything else.
std::optional<std::uint32_t> display_id_of(const std::string& text) {
  std::uint32_t id = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return id;
}

std::string display_title(const screen::DisplayInfo& display) {
  return display.name + " (" + std::to_string(static_cast<long long>(display.bounds.width)) +
         " × " + std::to_string(static_cast<long long>(display.bounds.height)) + ")";
}

}  // namespace

ScreenTargetPicker::ScreenTargetPicker(ScreenCaptureModel& model, DisplayLanguage language,
                                       QWidget* window)
    : QObject(window),
      model_(model),
      language_(language),
      window_(window),
      choices_(new ScreenChoicePanel(language, window)),
      application_windows_(new ApplicationWindowPickerPanel(language, window)) {
  model_.set_picker(this);
}

ScreenTargetPicker::~ScreenTargetPicker() {
  cancel();
  if (model_.picker() == this) model_.set_picker(nullptr);
}

void ScreenTargetPicker::cancel() {
  ++generation_;
  if (region_) region_->finish(std::unexpected(RegionFailure{}));
  choices_->finish({ScreenChoiceResult::Kind::cancelled, {}});
  application_windows_->finish(std::nullopt);
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_target(ScreenTargetRequest request) {
  cancel();
  if (!model_.backend()) {
    co_return TargetSelectionFailure::failure(platform::screen::kNoDisplayServerText);
  }
  std::optional<QCoro::Task<TargetSelection>> selecting;
  switch (request) {
    case ScreenTargetRequest::region:
      selecting.emplace(select_region());
      break;
    case ScreenTargetRequest::display:
      selecting.emplace(select_display());
      break;
    case ScreenTargetRequest::window:
    case ScreenTargetRequest::application:
      // A Wayland client can list no other application's windows: the portal's chooser picks
      // one when the capture starts.
      if (model_.capture_system() == screen::BackendKind::wayland_portal) {
        selecting.emplace(select_portal_window());
      } else if (request == ScreenTargetRequest::window) {
        selecting.emplace(select_window());
      } else {
        selecting.emplace(select_from_window_panel(WindowPickerScope::application));
      }
      break;
  }
  if (selecting) {
    TargetSelection selected = co_await *selecting;
    co_return selected;
  }
  co_return TargetSelectionFailure::cancellation();
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_region() {
  const std::uint64_t generation = generation_;
  const QPointer<ScreenTargetPicker> self(this);
  auto listing = list_displays(model_.backend());
  auto listed = co_await listing;
  if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
  if (!listed) co_return TargetSelectionFailure::failure(listed.error());
  const double ratio = screen_picker_ratio(model_.capture_system());
  std::vector<RegionDisplay> covered;
  for (const screen::DisplayInfo& display : *listed) {
    covered.push_back({display.id, logical(display.bounds, ratio), {}});
  }
  // A Wayland compositor lets no application grab the screen, and draws nothing under the
  // overlay: its picture is taken before the overlay opens, as the user still sees it.
  if (model_.capture_system() == screen::BackendKind::wayland_portal) {
    auto shooting = picker_portal_display_pictures(model_.backend(), *listed);
    auto pictures = co_await shooting;
    if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
    for (std::size_t i = 0; i < covered.size() && i < pictures.size(); ++i) {
      covered[i].picture = std::move(pictures[i]);
    }
  }
  auto* controller = new RegionSelectionController(language_, this);
  region_ = controller;
  auto choosing = controller->select(std::move(covered));
  const RegionResult chosen = co_await choosing;
  controller->deleteLater();
  if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
  if (!chosen) {
    if (chosen.error().cancelled) co_return TargetSelectionFailure::cancellation();
    co_return TargetSelectionFailure::failure(chosen.error().message);
  }
  // The user may have taken their time over the drag: the display is looked up as it is now, so
  // one unplugged meanwhile is said as such and one moved or resized is captured where it is.
  auto relisting = list_displays(model_.backend());
  auto now = co_await relisting;
  if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
  if (!now) co_return TargetSelectionFailure::failure(now.error());
  const auto display = std::find_if(now->begin(), now->end(),
                                    [&](const auto& d) { return d.id == chosen->display_id; });
  if (display == now->end()) co_return unavailable();
  // The overlay answers in Qt's points; the region target wants the display's points.
  const QRectF r = chosen->rect;
  co_return screen::make_region_target(
      *display,
      screen::ScreenRect{r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio},
      text_of("screenTarget.region"));
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_display() {
  const std::uint64_t generation = generation_;
  const QPointer<ScreenTargetPicker> self(this);
  // Once a chosen display went missing, the panel stays up even for a single display left: the
  // user is told why and confirms the one that remains.
  std::optional<TextRef> message;
  while (true) {
    auto listing = list_displays(model_.backend());
    auto listed = co_await listing;
    if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
    if (!listed) co_return TargetSelectionFailure::failure(listed.error());
    if (listed->size() == 1 && !message) {
      co_return screen::make_display_target(listed->front(), display_target_title(*listed, 0));
    }
    std::vector<screen::ScreenChoice> choices;
    for (const screen::DisplayInfo& display : *listed) {
      choices.push_back({std::to_string(display.id), display_title(display), {}});
    }
    auto asking =
        choices_->select(screen_text("screenTarget.display"), std::move(choices), false, message);
    const ScreenChoiceResult answer = co_await asking;
    if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
    if (answer.kind == ScreenChoiceResult::Kind::cancelled) {
      co_return TargetSelectionFailure::cancellation();
    }
    if (answer.kind != ScreenChoiceResult::Kind::chosen) continue;
    const auto id = display_id_of(answer.id);
    if (!id) continue;
    // The list the panel showed may be stale by now: the display is taken as it is at Choose.
    auto relisting = list_displays(model_.backend());
    auto now = co_await relisting;
    if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
    if (!now) co_return TargetSelectionFailure::failure(now.error());
    for (std::size_t i = 0; i < now->size(); ++i) {
      if ((*now)[i].id == *id) {
        co_return screen::make_display_target((*now)[i], display_target_title(*now, i));
      }
    }
    message = screen_text("screenPicker.targetUnavailable");
  }
}

TargetSelectionFailure ScreenTargetPicker::unavailable() const {
  return TargetSelectionFailure::failure(text_of("screenPicker.targetUnavailable"));
}

std::string ScreenTargetPicker::text_of(const char* key) const {
  return resolve_text(screen_text(key), language_).toStdString();
}

std::string ScreenTargetPicker::display_target_title(
    const std::vector<screen::DisplayInfo>& displays, std::size_t index) const {
  // An output's name ("HDMI-1", "screen") is the display server's, not a word of the window's
  // language: it only tells several displays apart.
  const std::string display = text_of("screenTarget.display");
  if (displays.size() < 2 || displays[index].name.empty()) return display;
  return display + " (" + displays[index].name + ")";
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_window() {
  auto selecting = select_from_window_panel(WindowPickerScope::every_window);
  TargetSelection selected = co_await selecting;
  co_return selected;
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_portal_window() {
  const std::uint64_t generation = generation_;
  const QPointer<ScreenTargetPicker> self(this);
  struct PortalWindowOffer {
    bool offered = false;
    screen::ScreenResult<std::vector<screen::DisplayInfo>> displays;
  };
  auto asking = QtConcurrent::run([backend = model_.backend()] {
    PortalWindowOffer offer{backend->captures_windows(), {}};
    if (offer.offered) offer.displays = backend->displays();
    return offer;
  });
  const PortalWindowOffer offer = co_await asking;
  if (!self || generation != generation_) co_return TargetSelectionFailure::cancellation();
  // Said here, before a capture item exists, rather than as the portal's refusal at start.
  if (!offer.offered) {
    co_return TargetSelectionFailure::failure(
        resolve_text(screen_text("screenPicker.windowCaptureUnavailable"), language_)
            .toStdString());
  }
  if (!offer.displays) co_return TargetSelectionFailure::failure(offer.displays.error());
  if (offer.displays->empty()) {
    co_return TargetSelectionFailure::failure(
        resolve_text(screen_text(kNoDisplaysKey), language_).toStdString());
  }
  // The window the portal's chooser picks is not known yet: the frames are sized for the largest
  // display, so that any window fits.
  const auto pixels = [](const screen::DisplayInfo& d) {
    return d.bounds.width * d.bounds.height * d.scale * d.scale;
  };
  co_return screen::make_portal_window_target(
      *std::max_element(offer.displays->begin(), offer.displays->end(),
                        [&](const auto& a, const auto& b) { return pixels(a) < pixels(b); }));
}

QCoro::Task<TargetSelection> ScreenTargetPicker::select_from_window_panel(WindowPickerScope scope) {
  const std::uint64_t generation = generation_;
  const QPointer<ScreenTargetPicker> self(this);
  auto selecting = application_windows_->select(
      std::make_shared<screen::NativeWindowPreviewProvider>(model_.backend()), scope);
  auto target = co_await selecting;
  if (!self || generation != generation_ || !target) {
    co_return TargetSelectionFailure::cancellation();
  }
  co_return *target;
}

}  // namespace pellix::app

#include "moc_screen_target_picker.cpp"
