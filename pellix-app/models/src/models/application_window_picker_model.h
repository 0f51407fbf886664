#pragma once

// The state behind the panel in which the user picks one window of one application: the
// catalog of capturable windows grouped by application, the chosen application's windows as
// cards with thumbnails captured lazily (only for cards on screen, at most two at a time), one
// selected window, and on confirmation the capture target of that window.
//
// GUI thread only. Late answers are made harmless by the generation counter checked after every
// await, never by cancelling: a thumbnail capture in flight always runs to its end. After
// invalidate() (a confirmed target, or the panel closing) every request is ignored; close()
// returns once nothing is in flight any more.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "platform/screen/screen_image.h"
#include "platform/screen/screen_target.h"
#include "platform/screen/window_catalog.h"
#include "platform/screen/window_preview_provider.h"

namespace pellix::app {

namespace screen = platform::screen;

struct ThumbnailLoading {
  bool operator==(const ThumbnailLoading&) const = default;
};
struct ThumbnailUnavailable {
  bool operator==(const ThumbnailUnavailable&) const = default;
};
// Ready (the image), loading (a capture was started), or unavailable (it failed).
using WindowThumbnail = std::variant<screen::ScreenImage, ThumbnailLoading, ThumbnailUnavailable>;

// Which windows the cards show: those of the chosen application, or every capturable window at
// once (the "window" target mode, where the user looks for a window, not an application).
enum class WindowPickerScope : std::uint8_t { application, every_window };

// The headline of a failed listing, "screenPicker.loadFailed" (table Screen).
TextRef picker_load_failed_headline();
// "screenPicker.targetUnavailable" (table Screen).
TextRef picker_target_unavailable_headline();

class ApplicationWindowPickerModel : public ObservedModel {
  Q_OBJECT

 public:
  explicit ApplicationWindowPickerModel(std::shared_ptr<screen::WindowPreviewProviding> provider,
                                        WindowPickerScope scope = WindowPickerScope::application,
                                        QObject* parent = nullptr);
  ~ApplicationWindowPickerModel() override;

  const screen::CaptureWindowCatalog& catalog() const { return catalog_; }
  WindowPickerScope scope() const { return scope_; }
  std::optional<std::int32_t> application_id() const { return application_id_; }
  std::optional<screen::CaptureWindowKey> selected_key() const { return selected_key_; }
  const std::map<screen::CaptureWindowKey, WindowThumbnail>& thumbnails() const {
    return thumbnails_;
  }
  const std::map<std::int32_t, screen::ScreenImage>& icons() const { return icons_; }
  bool is_loading() const { return is_loading_; }
  bool is_confirming() const { return is_confirming_; }
  const std::optional<PresentationIssue>& issue() const { return issue_; }
  bool closed() const { return closed_; }

  // The selected application's windows by title, equal titles by window id; with every window in
  // scope, all of them by application in the picker's order, then the same way.
  std::vector<screen::CaptureWindowCandidate> windows() const;
  // One entry per application of the catalog, in the picker's application order.
  std::vector<screen::CaptureApplicationChoice> applications() const;
  bool can_confirm() const;

  QCoro::Task<> reload();
  void select_application(std::optional<std::int32_t> id);
  void select(screen::CaptureWindowKey key);
  // Arrow keys: from the selection by `offset`, held at the first and last window; with no
  // selection the first window.
  void move_selection(int offset);
  // A card came into view or left it.
  void update_visibility(screen::CaptureWindowKey key, bool visible);
  // The chosen window's target, or none (nothing chosen, the window gone, a failure: see
  // issue()). A target closes the model.
  QCoro::Task<std::optional<screen::TargetPointer>> confirm();
  void invalidate();
  QCoro::Task<> close();

  // Thumbnail captures in flight (tests).
  std::size_t workers_running() const { return workers_.size(); }

 private:
  struct Waiter;
  QCoro::Task<> load_catalog(bool keeping_issue);
  void schedule_thumbnails();
  QCoro::Task<> run_worker(std::uint64_t id, std::int64_t generation,
                           screen::CaptureWindowCandidate candidate);
  void finish_confirming();
  void resume_waiters();
  void set_issue(std::optional<PresentationIssue> issue);

  std::shared_ptr<screen::WindowPreviewProviding> provider_;
  WindowPickerScope scope_;
  screen::CaptureWindowCatalog catalog_;
  std::optional<std::int32_t> application_id_;
  std::optional<screen::CaptureWindowKey> selected_key_;
  std::map<screen::CaptureWindowKey, WindowThumbnail> thumbnails_;
  std::map<std::int32_t, screen::ScreenImage> icons_;
  bool is_loading_ = false;
  bool is_confirming_ = false;
  std::optional<PresentationIssue> issue_;
  bool closed_ = false;

  std::int64_t generation_ = 0;
  std::set<screen::CaptureWindowKey> visible_;
  std::uint64_t next_worker_ = 0;
  std::set<std::uint64_t> workers_;
  std::int64_t operations_ = 0;
  std::vector<std::shared_ptr<Waiter>> thumbnail_waiters_;
  std::vector<std::shared_ptr<Waiter>> idle_waiters_;
};

}  // namespace pellix::app
